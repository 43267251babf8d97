// Keyboard focus on the main screen: Tab order, the focus ring, and the keys
// that activate the focused tile or button.
#include "launcher/focus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "gui/headless_ui.h"
#include "launcher/app.h"
#include "launcher/game_panel.h"
#include "launcher/main_screen.h"
#include "support/process.h"

namespace orvanta::test {
namespace {

constexpr int KEY_SPACE = 32;
constexpr int KEY_RIGHT = 262;

enum class Item { Tile0, Tile1, Play, Check };

class KeyboardFocus : public testing::Test {
 protected:
  void SetUp() override {
    for (GameState& game : app.games) {
      game.phase = GamePhase::Ready;
      game.status = "Up to date - version 1.0.0";
    }
    // A started check runs nothing.
    auto runs = this->runs;
    app.runner = [runs](EventSender, std::filesystem::path, std::optional<std::string>, std::string) { ++*runs; };
    layout = panel_layout(content, tile_rect(content, 0).y1);
    frame();
  }

  Rect rect_of(Item item) const {
    switch (item) {
      case Item::Tile0:
        return tile_rect(content, 0);
      case Item::Tile1:
        return tile_rect(content, 1);
      case Item::Play:
        return layout.primary_button;
      case Item::Check:
        break;
    }
    return layout.secondary_button;
  }

  Frame frame(std::optional<ImVec2> mouse = std::nullopt) { return ui.frame(draw, mouse); }
  // A key pressed for one frame (returned) and released in the next.
  Frame press(int key, bool shift = false) {
    Frame f = ui.frame_with(draw, [&](ImGuiIO& io) {
      io.KeysDown[key] = true;
      io.KeyShift = shift;
    });
    frame();
    return f;
  }

  // Where the ring is drawn in `f`: the bounds of its colour's shapes.
  static std::vector<ImDrawVert> ring(const Frame& f) { return f.shapes(COLOR_FOCUS_RING, Rect{0, 0, 900, 600}); }

  void expect_ring_around(const Frame& f, Item item) {
    const auto vertices = ring(f);
    ASSERT_FALSE(vertices.empty());
    // A 2-point line along the outline FOCUS_RING_GAP outside the item.
    expect_rect(bounds(vertices), grow(rect_of(item), FOCUS_RING_GAP + FOCUS_RING_WIDTH / 2), 0.01f);
  }

  LauncherApp app;
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  HeadlessUi ui{ImVec2(900, 600)};
  const Rect content{0, 0, 900, 600};
  PanelLayout layout;
  std::function<void()> draw = [this] {
    handle_keys(app);
    draw_main_screen(app);
  };
};

TEST_F(KeyboardFocus, TabWalksTheEnabledItemsInReadingOrder) {
  struct Case {
    const char* name;
    GamePhase phase;
    bool back;
    std::vector<Item> order;  // after each press, wrapping round at the end
  };
  const Case cases[] = {
      {"Ready, Tab", GamePhase::Ready, false, {Item::Tile0, Item::Tile1, Item::Play, Item::Check, Item::Tile0}},
      {"Ready, Shift+Tab", GamePhase::Ready, true, {Item::Check, Item::Play, Item::Tile1, Item::Tile0, Item::Check}},
      // Disabled buttons are passed over.
      {"Updating", GamePhase::Updating, false, {Item::Tile0, Item::Tile1, Item::Tile0}},
      {"Coming soon", GamePhase::ComingSoon, false, {Item::Tile0, Item::Tile1, Item::Check, Item::Tile0}},
      {"Error, Shift+Tab", GamePhase::Error, true, {Item::Check, Item::Tile1, Item::Tile0, Item::Check}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessUi fresh{ImVec2(900, 600)};  // no focus yet
    for (GameState& game : app.games) game.phase = c.phase;
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      SCOPED_TRACE(i);
      const Frame f = fresh.frame_with(draw, [&](ImGuiIO& io) {
        io.KeysDown[KEY_TAB] = true;
        io.KeyShift = c.back;
      });
      expect_ring_around(f, c.order[i]);  // in the frame of the key press
      fresh.frame(draw);
    }
  }
}

TEST_F(KeyboardFocus, TheRingShowsOnlyWhileTheKeyboardMovedTheFocus) {
  EXPECT_TRUE(ring(frame()).empty());
  // A click focuses the tile for the keyboard, but shows no ring.
  ui.click(draw, centre(rect_of(Item::Tile1)));
  EXPECT_EQ(app.selected, 1u);
  EXPECT_TRUE(ring(frame(centre(rect_of(Item::Tile1)))).empty());
  // Tab shows it, from the first item on.
  expect_ring_around(press(KEY_TAB), Item::Tile0);
  expect_ring_around(frame(), Item::Tile0);  // and it stays
  // The arrow keys move it too (Dear ImGui moves it a frame later).
  press(KEY_RIGHT);
  expect_ring_around(frame(), Item::Tile1);
  ui.click(draw, centre(rect_of(Item::Tile0)));
  EXPECT_TRUE(ring(frame(centre(rect_of(Item::Tile0)))).empty());
  press(KEY_RIGHT);
  EXPECT_FALSE(ring(frame()).empty());
}

// Focus is not hover: a focused tile keeps its resting outline (hover has its
// own light orange), a focused button its resting fill.
TEST_F(KeyboardFocus, AFocusedItemDoesNotLookHovered) {
  const Rect tile1 = rect_of(Item::Tile1);
  Frame f = press(KEY_TAB);
  f = press(KEY_TAB);
  expect_ring_around(f, Item::Tile1);
  EXPECT_TRUE(f.shapes(COLOR_ACCENT_LIGHT, grow(tile1, 2)).empty());
  EXPECT_FALSE(f.shapes(COLOR_RULE, grow(tile1, 2)).empty());

  press(KEY_TAB);
  f = press(KEY_TAB);
  expect_ring_around(f, Item::Check);
  const Rect check = rect_of(Item::Check);
  EXPECT_FALSE(f.shapes(COLOR_BUTTON_FILL, check).empty());
  EXPECT_TRUE(f.shapes(COLOR_SECONDARY_HOVER_FILL, check).empty());
  EXPECT_NE(f.cursor, ImGuiMouseCursor_Hand);
}

TEST_F(KeyboardFocus, EnterAndKeypadEnterActivateAsSpaceDoes) {
  struct Case {
    const char* name;
    int key;
  };
  const Case cases[] = {{"Space", KEY_SPACE}, {"Enter", KEY_ENTER}, {"keypad Enter", KEY_KEYPAD_ENTER}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessUi fresh{ImVec2(900, 600)};
    auto tap = [&](int key) {
      fresh.frame_with(draw, [&](ImGuiIO& io) { io.KeysDown[key] = true; });
      fresh.frame(draw);
    };
    app.selected = 0;
    for (GameState& game : app.games) game.phase = GamePhase::Ready;
    fresh.frame(draw);
    tap(KEY_TAB);
    tap(KEY_TAB);  // the second tile
    tap(c.key);
    EXPECT_EQ(app.selected, 1u);

    tap(KEY_TAB);
    tap(KEY_TAB);  // CHECK FOR UPDATES
    const int before = *runs;
    tap(c.key);
    EXPECT_EQ(app.games[1].phase, GamePhase::Updating);
    EXPECT_TRUE(eventually([&] { return *runs == before + 1; }, std::chrono::seconds(10)));
  }
}

// The full verification is there for the keyboard too: with the focus on
// CHECK FOR UPDATES, the Menu key or Shift+F10 opens its menu just below it
// with the focus on the item; Enter or Space chooses it, Escape closes it.
TEST_F(KeyboardFocus, TheMenuKeyOrShiftF10OpensTheCheckMenuWithTheFocusOnItsItem) {
  constexpr int KEY_ESCAPE = 256;
  struct Case {
    const char* name;
    int key;
    bool shift;
    bool opens;
    int then;  // the next key
    bool verifies;
  };
  const Case cases[] = {
      {"Menu, then Enter", KEY_MENU, false, true, KEY_ENTER, true},
      {"Shift+F10, then Space", KEY_F10, true, true, KEY_SPACE, true},
      {"Menu, then Escape", KEY_MENU, false, true, KEY_ESCAPE, false},
      {"F10 alone", KEY_F10, false, false, KEY_ESCAPE, false},
  };
  const Rect check = rect_of(Item::Check);
  const Rect item{check.x0, check.y1 + 4, check.x1, check.y1 + 4 + check.height()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verifies = std::make_shared<std::atomic<int>>(0);
    app.verify_runner = [verifies](EventSender, std::filesystem::path, std::optional<std::string>, std::string) {
      ++*verifies;
    };
    HeadlessUi fresh{ImVec2(900, 600)};
    auto tap = [&](int key, bool shift = false) {
      fresh.frame_with(draw, [&](ImGuiIO& io) {
        io.KeysDown[key] = true;
        io.KeyShift = shift;
      });
      return fresh.frame(draw);
    };
    app.selected = 0;
    for (GameState& game : app.games) game.phase = GamePhase::Ready;
    fresh.frame(draw);
    for (int i = 0; i < 4; ++i) tap(KEY_TAB);  // the tiles, PLAY, CHECK FOR UPDATES
    tap(c.key, c.shift);
    const Frame f = fresh.frame(draw);
    const auto ring_of_item = f.shapes(COLOR_FOCUS_RING, grow(item, FOCUS_RING_GAP + FOCUS_RING_WIDTH));
    if (c.opens) {
      ASSERT_FALSE(ring_of_item.empty()) << "the menu's item, with the focus on it";
      expect_rect(bounds(ring_of_item), grow(item, FOCUS_RING_GAP + FOCUS_RING_WIDTH / 2), 0.01f);
    } else {
      EXPECT_TRUE(f.shapes(COLOR_BUTTON_FILL, item).empty()) << "no menu";
    }
    EXPECT_EQ(app.games[0].phase, GamePhase::Ready);  // nothing starts before the item is chosen

    tap(c.then);
    fresh.frame(draw);
    EXPECT_EQ(app.games[0].phase, c.verifies ? GamePhase::Updating : GamePhase::Ready);
    if (c.verifies) {
      EXPECT_TRUE(eventually([&] { return *verifies == 1; }, std::chrono::seconds(5)));
    }
    EXPECT_EQ(*runs, 0) << "never the plain check";
    // The menu is closed.
    EXPECT_TRUE(fresh.frame(draw).shapes(COLOR_BUTTON_FILL, item).empty());
  }
}

TEST_F(KeyboardFocus, KeysDoNothingWhileTheFocusIsHidden) {
  // The click leaves the keyboard focus on the second tile, hidden.
  ui.click(draw, centre(rect_of(Item::Tile1)));
  app.selected = 0;
  for (int key : {KEY_SPACE, KEY_ENTER, KEY_KEYPAD_ENTER}) {
    SCOPED_TRACE(key);
    press(key);
    EXPECT_EQ(app.selected, 0u);
  }
}

}  // namespace
}  // namespace orvanta::test
