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
