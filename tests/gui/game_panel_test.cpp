// The game panel drawn headlessly (geometry, buttons by phase, label fitting,
// progress, status, banner), its actions, the log view and F2, and PLAY
// through an injected environment.
#include "launcher/game_panel.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gui/headless_ui.h"
#include "launcher/app.h"
#include "launcher/launch.h"
#include "launcher/log_view.h"
#include "launcher/main_screen.h"
#include "platform/platform.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "updater/catalogue.h"
#include "updater/text_escape.h"

namespace orvanta::test {
namespace {

// Matches the packed colour exactly and keeps the drawing order. It separates one text from
// another when the probed area holds both, as the status line's strip also holds part of the
// orange banner.
std::vector<ImDrawVert> with_color(const std::vector<ImDrawVert>& vertices, ImU32 color) {
  std::vector<ImDrawVert> out;
  for (const ImDrawVert& v : vertices) {
    if (v.col == color) out.push_back(v);
  }
  return out;
}

// Gives 0 both for no vertices and for mixed colours, so comparing the result with a real colour
// checks two things at once: something was drawn there, and all of it in that colour.
ImU32 only_color(const std::vector<ImDrawVert>& vertices) {
  if (vertices.empty()) return 0;
  for (const ImDrawVert& v : vertices) {
    if (v.col != vertices.front().col) return 0;
  }
  return vertices.front().col;
}

// Every vertex of the frame strictly inside `area`, shapes and glyphs alike.
std::size_t vertices_inside(const Frame& f, const Rect& area) {
  // The comparisons are strict, so vertices lying exactly on the border of `area` are not counted.
  // A neighbouring shape that merely touches the edge therefore does not spoil a check for an
  // empty area.
  std::size_t n = 0;
  for (const DrawnCmd& cmd : f.cmds) {
    for (const ImDrawVert& v : cmd.vertices) {
      if (v.pos.x > area.x0 && v.pos.x < area.x1 && v.pos.y > area.y0 && v.pos.y < area.y1) ++n;
    }
  }
  return n;
}

// The one child window (the log view) of the context, if it exists.
ImGuiWindow* log_window() {
  // Dear ImGui copies Active into WasActive when a frame begins, so a view is found once it was
  // also drawn in the frame before the current one. Draw at least two frames with the log on
  // before calling this.
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if ((w->Flags & ImGuiWindowFlags_ChildWindow) != 0 && w->WasActive) return w;
  }
  return nullptr;
}

// What PLAY did to the world, recorded by the injected environment.
struct PlayRecord {
  // A plain int, though the injected check runs on a thread of its own: the tests read checks and
  // releases_path only after finish_play_check() has seen the answer. A test that reads them
  // earlier would race with that thread.
  int checks = 0;  // release checks made
  std::string releases_path;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> starts;  // exe, working folder
  int exits = 0;
  std::atomic<int> update_runs = 0;  // counted on the check's worker thread
};

// Drives the whole main screen in a 900x600 headless context, with both games Ready and installed
// in temporary folders. Clicks go through the real drawing code into app, while the callbacks in
// app.play and app.runner are replaced by ones that record their calls and answer with pending and
// start_result. A test sets those two, clicks, calls finish_play_check(), and then reads record
// and app.games.
class GamePanel : public testing::Test {
 protected:
  void SetUp() override {
    // PlayTable calls SetUp() again for each row after replacing record and dirs, so everything
    // here has to be rebuilt from the current members. The logs and the selected game are not
    // reset; the rows set those themselves.
    for (std::size_t i = 0; i < app.games.size(); ++i) {
      app.games[i].install_dir = dirs[i]->path();
      app.games[i].phase = GamePhase::Ready;
      app.games[i].installed_version = "1.4.0";
      app.games[i].installed_label = "Season 4";
      app.games[i].status = "Up to date - version Season 4";
      app.games[i].progress = 1.0f;
    }
    // Checks started here never run the real update run.
    auto record = this->record;
    // Captures the shared record and not `this`: the run is on a worker thread, and its copy of
    // the pointer keeps the counter alive however late it gets there.
    app.runner = [record](EventSender, std::filesystem::path, std::optional<std::string>, std::string) {
      ++record->update_runs;
    };
    // `pending` is read when the check runs, not when the callback is installed, so a test can set
    // it after SetUp() but has to do so before it presses PLAY.
    app.play.pending_update = [this, record](const GameEntry& entry, const GameState&) {
      ++record->checks;
      record->releases_path = std::string(entry.releases_path);
      return pending;
    };
    // The attempt is recorded before the result is returned, so a start that fails counts in
    // `starts` as well. What tells success from failure is `exits`.
    app.play.start = [this, record](const std::filesystem::path& exe, const std::filesystem::path& dir) {
      record->starts.emplace_back(exe, dir);
      return start_result;
    };
    // Counts instead of ending the process, so the test carries on after a PLAY that would close
    // the launcher.
    app.play.exit = [record] { ++record->exits; };
    layout = panel_layout(content, tile_rect(content, 0).y1);
  }

  // Builds the path and creates nothing. PLAY finds an executable only where a test has written
  // one, which is how the missing-executable case is made.
  std::filesystem::path exe(std::size_t i) const { return dirs[i]->path() / std::string(GAMES[i].exe_name); }

  // PLAY's check runs on a thread of its own: waits for its answer and acts
  // on it as the frame loop's update() does.
  void finish_play_check() {
    // finish_play() returns true while the check is under way, so it is polled until it returns
    // false; by then it has also acted on the answer. With no check started, the first poll
    // already succeeds. A timeout leaves this helper, not the calling test.
    ASSERT_TRUE(eventually([&] { return !finish_play(app); }, std::chrono::seconds(5)));
  }

  Frame frame(std::optional<ImVec2> mouse = std::nullopt, bool down = false) { return ui.frame(draw, mouse, down); }
  Frame click(ImVec2 at) { return ui.click(draw, at); }
  // The key is down for this one frame and no release follows. Two calls in a row therefore look
  // like a key being held; put a frame() between them to get a second press.
  Frame press_key(int key) {
    return ui.frame_with(draw, [key](ImGuiIO& io) { io.KeysDown[key] = true; });
  }

  // Held by pointer so that PlayTable can swap in empty folders. These members down to
  // start_result stand before app, so they are destroyed after it and outlive the callbacks it
  // holds.
  std::unique_ptr<TempDir> dirs[2] = {std::make_unique<TempDir>(), std::make_unique<TempDir>()};
  std::shared_ptr<PlayRecord> record = std::make_shared<PlayRecord>();
  // The default answer lists no files, so PLAY goes straight on to start the game; start_result is
  // likewise a success until a test changes it.
  Result<PendingUpdate> pending = PendingUpdate{};
  Result<void> start_result;
  LauncherApp app;
  HeadlessUi ui{ImVec2(900, 600)};
  const Rect content{0, 0, 900, 600};
  PanelLayout layout;
  // Keys are handled before the screen is drawn, so a switch such as F2 already shows in the frame
  // of the key press.
  std::function<void()> draw = [this] {
    handle_keys(app);
    draw_main_screen(app);
  };
};

TEST_F(GamePanel, GeometryAtTheDefaultWindowSize) {
  // Tiles end at 96 + 314 = 410; the panel is 16 below them.
  expect_rect(layout.panel, Rect{22, 426, 878, 578});
  EXPECT_FLOAT_EQ(layout.panel.height(), 152);
  // The text column and the buttons share an inset of 18 from the panel: 22 + 18 = 40 on the left,
  // 878 - 18 = 860 on the right, and 426 + 18 = 444 for the top of PLAY.
  EXPECT_FLOAT_EQ(layout.text_x, 40);
  expect_rect(layout.primary_button, Rect{680, 444, 860, 490});
  // The second button follows 10 below the first, 490 + 10 = 500, and has the same width of 180,
  // so both columns of edges line up.
  expect_rect(layout.secondary_button, Rect{680, 500, 860, 530});
  expect_rect(layout.progress_track, Rect{40, 512, 660, 520});  // 20 short of the buttons
  expect_rect(layout.log_area, Rect{40, 548, 664, 568});
  EXPECT_FLOAT_EQ(layout.log_area.height(), 20);

  const Rect banner = banner_block(layout);
  EXPECT_FLOAT_EQ(banner.y0, layout.secondary_button.y1 + 6);
  EXPECT_NEAR((banner.x0 + banner.x1) / 2, 770, 1e-3);  // centred on the button column
  EXPECT_LE(banner.width(), BANNER_WRAP);
  EXPECT_GT(banner.height(), 2 * text_size(Family::Bold, 11.5f, "N").y);  // it wraps: three lines or more

  Frame f = frame();
  expect_rect(bounds(f.shapes(COLOR_PANEL_FILL, grow(layout.panel, 1))), layout.panel);
  // The accent strip starts where the top-left corner cut ends.
  expect_rect(bounds(f.shapes(COLOR_ACCENT, Rect{22, 420, 878, 430})), Rect{34, 426, 34 + 0.34f * 856, 428});
  // The search area is 2 larger than the block on each side, so glyphs that overhang it are still
  // found and the bounds below can measure by how much.
  const auto banner_glyphs = with_color(f.glyphs(grow(banner, 2)), COLOR_ACCENT);
  ASSERT_FALSE(banner_glyphs.empty());
  const Rect drawn = bounds(banner_glyphs);
  EXPECT_GE(drawn.y0, banner.y0);
  EXPECT_LE(drawn.y1, banner.y1 + 2);      // descenders reach below the line boxes
  EXPECT_NEAR(drawn.x0, banner.x0, 1.5f);  // lines start at the block's left edge
  EXPECT_LE(drawn.x1, banner.x1 + 0.5f);
}

TEST_F(GamePanel, RowsShowServerVersionAndFolder) {
  struct Case {
    const char* what;
    std::optional<std::string> label;
    // The vertical centre of the row. Rows are 20 apart and the probes reach 9 up and down, so the
    // text of the next row stays out of the measurement.
    float y;
    ImU32 color;
    std::string value;
  };
  // The panel draws UTF-8, so the expected text is the folder converted the same way and not the
  // path's native form.
  const std::string folder = platform::path_to_utf8(app.games[0].install_dir);
  const Case cases[] = {
      {"server", "Season 4", 448, COLOR_ACCENT_LIGHT, GAMES[0].server_address},
      {"version", "Season 4", 468, COLOR_TEXT, "Season 4"},
      {"not installed", std::nullopt, 468, COLOR_TEXT, "not installed"},
      {"folder", "Season 4", 488, COLOR_TEXT_SECONDARY, folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app.games[0].installed_label = c.label;
    Frame f = frame();
    // Labels in #98a0aa at x = 40, values in their colour from x = 132.
    const auto labels = f.glyphs(Rect{38, c.y - 9, 130, c.y + 9});
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(only_color(labels), COLOR_TEXT_SECONDARY);
    EXPECT_NEAR(bounds(labels).x0, 40, 1.5f);
    // Starts just left of the value column at 132 and stops at 678, before the buttons at 680, so
    // neither the label nor a button's text gets into the colour check.
    const auto values = f.glyphs(Rect{131, c.y - 9, 678, c.y + 9});
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(only_color(values), c.color);
    const Rect b = bounds(values);
    EXPECT_NEAR(b.x0, 132, 1.5f);
    // The glyphs carry no text, so the value is recognised by its width: it must equal the
    // measured width of the expected string. The tolerance covers the blank margins inside the
    // first and last glyph.
    EXPECT_NEAR(b.x1 - b.x0, text_size(Family::Proportional, 12.5f, c.value).x, 2.5f);
    EXPECT_NEAR((b.y0 + b.y1) / 2, c.y, 2.5f);
  }
}

TEST_F(GamePanel, ButtonsFollowThePhase) {
  struct Case {
    GamePhase phase;
    const char* primary_label;
    bool primary_enabled, check_enabled;
    ImU32 primary_fill, primary_edge, primary_text;
    ImU32 check_text;
  };
  // PLAY is enabled in Ready alone, and CHECK FOR UPDATES is disabled in Updating alone.
  // ComingSoon leaves the check enabled, which is how a later release can be noticed.
  const Case cases[] = {
      {GamePhase::Idle, "PLAY", false, true, COLOR_BUTTON_FILL, COLOR_RULE, COLOR_TEXT_SECONDARY, COLOR_TEXT},
      {GamePhase::Updating, "UPDATING", false, false, COLOR_BUTTON_FILL, COLOR_RULE, COLOR_TEXT_SECONDARY,
       COLOR_TEXT_SECONDARY},
      {GamePhase::Ready, "PLAY", true, true, COLOR_ACCENT, COLOR_ACCENT_LIGHT, COLOR_PRIMARY_TEXT, COLOR_TEXT},
      {GamePhase::Error, "PLAY", false, true, COLOR_BUTTON_FILL, COLOR_RULE, COLOR_TEXT_SECONDARY, COLOR_TEXT},
      {GamePhase::ComingSoon, "SOON", false, true, COLOR_BUTTON_FILL, COLOR_RULE, COLOR_TEXT_SECONDARY, COLOR_TEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.primary_label + std::string(" ") + std::to_string(static_cast<int>(c.phase)));
    // The decision is tested first as a plain function of the phase, then again through the drawn
    // colours, so a failure shows whether the table or the drawing is wrong.
    const ButtonStates s = button_states(c.phase);
    EXPECT_EQ(s.primary_label, c.primary_label);
    EXPECT_EQ(s.primary_enabled, c.primary_enabled);
    EXPECT_EQ(s.check_enabled, c.check_enabled);

    app.games[0].phase = c.phase;
    Frame f = frame();
    const Rect& pb = layout.primary_button;
    expect_rect(bounds(f.shapes(c.primary_fill, pb)), pb);
    // The outline runs along the button's border, so the area is grown by 1 to take in its outer
    // vertices.
    EXPECT_FALSE(f.shapes(c.primary_edge, grow(pb, 1)).empty());
    const auto label = f.glyphs(pb);
    ASSERT_FALSE(label.empty());
    EXPECT_EQ(only_color(label), c.primary_text);
    // The label is the phase's word at 17 points, centred.
    const Rect lb = bounds(label);
    EXPECT_NEAR(lb.width(), text_size(Family::Bold, 17, spaced_text(c.primary_label)).x, 2.5f);
    EXPECT_NEAR((lb.x0 + lb.x1) / 2, centre(pb).x, 1.5f);

    const Rect& sb = layout.secondary_button;
    expect_rect(bounds(f.shapes(COLOR_BUTTON_FILL, sb)), sb);
    EXPECT_FALSE(f.shapes(COLOR_RULE, grow(sb, 1)).empty());
    EXPECT_EQ(only_color(f.glyphs(sb)), c.check_text);
  }
}

TEST_F(GamePanel, HoverLightsOnlyEnabledButtons) {
  struct Case {
    const char* what;
    GamePhase phase;
    // Which button the pointer rests on: true for PLAY, false for CHECK FOR UPDATES.
    bool primary;
    ImU32 fill, edge, text;
    ImGuiMouseCursor cursor;
  };
  // Error is used twice because it has one button of either kind: CHECK FOR UPDATES must light up
  // there while PLAY must not. The disabled rows expect the resting colours, so any trace of hover
  // fails them.
  const Case cases[] = {
      {"PLAY enabled", GamePhase::Ready, true, COLOR_ACCENT_LIGHT, COLOR_PRIMARY_HOVER_EDGE, COLOR_PRIMARY_TEXT,
       ImGuiMouseCursor_Hand},
      {"CHECK enabled", GamePhase::Error, false, COLOR_SECONDARY_HOVER_FILL, COLOR_ACCENT, COLOR_ACCENT_LIGHT,
       ImGuiMouseCursor_Hand},
      {"PLAY disabled", GamePhase::Error, true, COLOR_BUTTON_FILL, COLOR_RULE, COLOR_TEXT_SECONDARY,
       ImGuiMouseCursor_Arrow},
      {"UPDATING", GamePhase::Updating, true, COLOR_BUTTON_FILL, COLOR_RULE, COLOR_TEXT_SECONDARY,
       ImGuiMouseCursor_Arrow},
      {"CHECK while updating", GamePhase::Updating, false, COLOR_BUTTON_FILL, COLOR_RULE, COLOR_TEXT_SECONDARY,
       ImGuiMouseCursor_Arrow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app.games[0].phase = c.phase;
    const Rect& r = c.primary ? layout.primary_button : layout.secondary_button;
    Frame f = frame(centre(r));
    expect_rect(bounds(f.shapes(c.fill, r)), r);
    EXPECT_FALSE(f.shapes(c.edge, grow(r, 1)).empty());
    EXPECT_EQ(only_color(f.glyphs(r)), c.text);
    EXPECT_EQ(f.cursor, c.cursor);
  }
}

TEST_F(GamePanel, LabelsShrinkInHalfPointsUntilTheyFit) {
  // The 180 of the button less 24 on either side. The same room serves PLAY's labels, as both
  // buttons are equally wide.
  const float room = layout.secondary_button.width() - 48;  // 132
  const std::string check = spaced_text("CHECK FOR UPDATES");
  // Starting at 13, the size goes down through 12.5, 12 and 11.5 and stops at 11, the first at
  // which the text is no wider than 132.
  const float size = fit_label_size(check, 13, room);
  // With DejaVu Sans Bold, whose hair space is narrow, that is 11 points.
  EXPECT_NEAR(size, 11, 0.01f);
  EXPECT_LE(text_size(Family::Bold, size, check).x, room);
  // Half a point more would be too wide, so the size found is the largest that fits and not just
  // one that fits.
  EXPECT_GT(text_size(Family::Bold, size + 0.5f, check).x, room);

  // Short labels fit at their starting size and must come back unchanged; fitting never enlarges
  // or shrinks them.
  EXPECT_FLOAT_EQ(fit_label_size(spaced_text("PLAY"), 17, room), 17);
  EXPECT_FLOAT_EQ(fit_label_size(spaced_text("UPDATING"), 17, room), 17);
  // Never below 9, even when the text is still too wide there.
  const std::string wide = spaced_text("CHECK FOR UPDATES AND MUCH MORE");
  EXPECT_FLOAT_EQ(fit_label_size(wide, 13, room), 9);
  EXPECT_GT(text_size(Family::Bold, 9, wide).x, room);

  // Drawn at that size, centred in the button.
  const auto glyphs = frame().glyphs(layout.secondary_button);
  ASSERT_FALSE(glyphs.empty());
  const Rect b = bounds(glyphs);
  EXPECT_NEAR(b.width(), text_size(Family::Bold, size, check).x, 2.0f);
  EXPECT_NEAR((b.x0 + b.x1) / 2, centre(layout.secondary_button).x, 1.0f);
  EXPECT_NEAR((b.y0 + b.y1) / 2, centre(layout.secondary_button).y, 2.0f);
}

TEST_F(GamePanel, ProgressBarIsFullWhenReadyAndClamped) {
  struct Case {
    GamePhase phase;
    float progress;
    float fraction;
  };
  // Ready shows a full bar whatever the stored value, so 0.3 becomes 1. In the other phases the
  // value is held between 0 and 1: 1.7 gives 1, -0.5 gives 0, and NaN, which would fail an
  // ordinary range comparison, gives 0 as well.
  const Case cases[] = {
      {GamePhase::Ready, 0.3f, 1},         {GamePhase::Updating, 0.25f, 0.25f},
      {GamePhase::Updating, 1.7f, 1},      {GamePhase::Error, -0.5f, 0},
      {GamePhase::ComingSoon, 0.6f, 0.6f}, {GamePhase::Updating, std::numeric_limits<float>::quiet_NaN(), 0},
  };
  const Rect& track = layout.progress_track;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.phase) << " " << c.progress);
    EXPECT_FLOAT_EQ(progress_fraction(c.phase, c.progress), c.fraction);
    app.games[0].phase = c.phase;
    app.games[0].progress = c.progress;
    Frame f = frame();
    expect_rect(bounds(f.shapes(COLOR_PROGRESS_TRACK, track)), track);
    auto fill = f.shapes(COLOR_ACCENT, track);
    // At 0 no rectangle is drawn at all, so there are no bounds to compare and the row ends here.
    if (c.fraction == 0) {
      EXPECT_TRUE(fill.empty());
      continue;
    }
    // The fill grows from the left at full height. The track is 620 wide, so a progress of 0.25
    // fills 155 of it, from 40 to 195.
    expect_rect(bounds(fill), Rect{track.x0, track.y0, track.x0 + track.width() * c.fraction, track.y1});
  }
}

TEST_F(GamePanel, StatusLineOnOneLineAndRedOnError) {
  struct Case {
    GamePhase phase;
    std::string status;
    ImU32 color;
  };
  const std::string long_status =
      "download.example: the server closed the connection after 1,048,576 of 4,194,304 bytes - will resume";
  const Case cases[] = {
      {GamePhase::Updating, "Checking for updates...", COLOR_TEXT},
      {GamePhase::Error, "SIGNATURE INVALID for /releases/latest.json - refusing to continue", COLOR_ERROR},
      {GamePhase::ComingSoon, "Coming soon - not released yet", COLOR_TEXT},
      // Too wide for the text column: neither wrapped nor shortened.
      {GamePhase::Error, long_status, COLOR_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    app.games[0].phase = c.phase;
    app.games[0].status = c.status;
    // The strip runs to the window's right edge and not just to the end of the text column, so
    // that the long status can be measured where it runs on past the column.
    auto glyphs = frame().glyphs(Rect{38, 526, 900, 546});
    ASSERT_FALSE(glyphs.empty());
    // The banner begins at 530 + 6 = 536 under the buttons and so reaches into this strip. Keeping
    // the status colour alone stops its glyphs from widening the bounds.
    glyphs = with_color(glyphs, c.color);
    const Rect b = bounds(glyphs);
    EXPECT_NEAR(b.x0, 40, 1.5f);
    EXPECT_NEAR(b.width(), text_size(Family::Proportional, 12.5f, c.status).x, 2.5f);
    EXPECT_NEAR((b.y0 + b.y1) / 2, 534, 2.5f);
    EXPECT_LT(b.height(), 14);  // one line
  }
}

// The screen is one of the exits of server text: what ImGui gets is the
// escaped text, one glyph per character of it (blanks draw none), on one
// line; a raw ESC, line end or stray byte would reach the font as a glyph of
// its own or a new line.
TEST_F(GamePanel, ServerTextReachesTheScreenEscaped) {
  // A glyph is a quad of 4 vertices. Counting chars equals counting characters here because the
  // escaped text is pure ASCII; the raw string must not be passed in.
  auto visible_glyphs = [](std::string_view text) {
    return 4 * static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return c != ' '; }));
  };
  // The literal is split because a hex escape takes in every hex digit that follows: "\x9b2J" in
  // one piece would be read as the escape 9b2. The text mixes stray bytes, a line end, an ESC, and
  // U+202E, which reverses the reading direction.
  const std::string hostile =
      "Bad Header: \x9b"
      "2J\x9b"
      "31mFORGED\n\x1b[2Jdone: ok \xe2\x80\xae"
      "9.9.9\xff";
  const std::string shown = escape_control_characters(hostile);
  ASSERT_EQ(shown, "Bad Header: \\x9b2J\\x9b31mFORGED\\u{a}\\u{1b}[2Jdone: ok \\u{202e}9.9.9\\xff");

  app.games[0].phase = GamePhase::Error;
  // The raw text goes into the state as it came; the escaping takes place on the way to the font,
  // so a test of the state would not see it.
  app.games[0].status = hostile;
  const auto status = with_color(frame().glyphs(Rect{38, 526, 900, 546}), COLOR_ERROR);
  EXPECT_EQ(status.size(), visible_glyphs(shown));
  const Rect b = bounds(status);
  EXPECT_NEAR(b.width(), text_size(Family::Proportional, 12.5f, shown).x, 2.5f);
  EXPECT_LT(b.height(), 14);  // one line
  // text_size() measures the raw string as if it were escaped. Measuring and drawing therefore
  // agree, and a layout based on the measured width fits what appears.
  EXPECT_FLOAT_EQ(text_size(Family::Proportional, 12.5f, hostile).x, text_size(Family::Proportional, 12.5f, shown).x);

  app.show_log = true;
  app.games[0].log = {"ERROR: " + hostile};
  const auto log = frame().glyphs(layout.log_area);
  EXPECT_EQ(log.size(), visible_glyphs("ERROR: " + shown));
}

TEST_F(GamePanel, CheckForUpdatesStartsACheckButTheFrameKeepsItsPhase) {
  // Error has the check enabled and leaves a status and a log behind, so the test can see both
  // being replaced when the new check starts.
  app.games[0].phase = GamePhase::Error;
  app.games[0].log = {"ERROR: no route to host"};
  Frame f = click(centre(layout.secondary_button));
  EXPECT_EQ(app.games[0].phase, GamePhase::Updating);
  EXPECT_EQ(app.games[0].status, "Checking for updates...");
  EXPECT_TRUE(app.games[0].log.empty());
  // The phase changes within the click, but the runner is called on a worker thread, so its count
  // has to be waited for.
  EXPECT_TRUE(eventually([&] { return record->update_runs == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(app.games[1].phase, GamePhase::Ready);  // only the selected game
  // Drawn from the phase before the click: CHECK FOR UPDATES still lit.
  EXPECT_EQ(only_color(f.glyphs(layout.secondary_button)), COLOR_ACCENT_LIGHT);
  EXPECT_EQ(only_color(f.glyphs(layout.primary_button)), COLOR_TEXT_SECONDARY);

  // The next frame shows the new phase; a second click does nothing.
  f = click(centre(layout.secondary_button));
  EXPECT_EQ(only_color(f.glyphs(layout.secondary_button)), COLOR_TEXT_SECONDARY);
  EXPECT_EQ(f.cursor, ImGuiMouseCursor_Arrow);
  // That nothing happens can only be shown by waiting: a second run started by mistake gets 100 ms
  // to show up in the counter.
  EXPECT_FALSE(eventually([&] { return record->update_runs > 1; }, std::chrono::milliseconds(100)));
}

TEST_F(GamePanel, PlayWithFilesPendingUpdatesInsteadAndTheFrameKeepsItsPhase) {
  std::filesystem::create_directories(app.games[1].install_dir);
  // The executable has to exist, or PLAY would end in Error before it asked for pending updates.
  write_file(exe(1), "game");
  app.selected = 1;
  // One differing file is enough to turn PLAY into an update; the release name goes into the log
  // line about it.
  pending = PendingUpdate{{FileEntry{"data/track.pak", 3, std::string(64, 'a')}}, "Season 5"};

  Frame f = click(centre(layout.primary_button));
  finish_play_check();
  EXPECT_EQ(record->checks, 1);
  // The path of the second game, which shows that the check was given the selected game's entry
  // and not the first one.
  EXPECT_EQ(record->releases_path, "/releases-ovb");
  EXPECT_TRUE(record->starts.empty());
  EXPECT_EQ(app.games[1].phase, GamePhase::Updating);
  // In the click frame both buttons still show Ready.
  EXPECT_EQ(only_color(f.glyphs(layout.primary_button)), COLOR_PRIMARY_TEXT);
  expect_rect(bounds(f.shapes(COLOR_ACCENT_LIGHT, layout.primary_button)), layout.primary_button);
  EXPECT_EQ(only_color(f.glyphs(layout.secondary_button)), COLOR_TEXT);

  f = frame(centre(layout.primary_button));
  const Rect label = bounds(f.glyphs(layout.primary_button));
  EXPECT_NEAR(label.width(), text_size(Family::Bold, 17, spaced_text("UPDATING")).x, 2.5f);
  EXPECT_EQ(only_color(f.glyphs(layout.secondary_button)), COLOR_TEXT_SECONDARY);
}

TEST_F(GamePanel, PlayStartsTheGameOnClickAndEndsTheLauncher) {
  write_file(exe(0), "game");
  click(centre(layout.primary_button));
  finish_play_check();
  ASSERT_EQ(record->starts.size(), 1u);
  EXPECT_EQ(record->starts[0].first, exe(0));
  EXPECT_EQ(record->starts[0].second, app.games[0].install_dir);
  EXPECT_EQ(record->exits, 1);
}

// Each row is one way through PLAY. The executable is looked for first, and without it no check is
// made. A failed check is logged and the game starts anyway, so the player can play offline;
// pending files start an update instead of the game. The launcher exits only after a successful
// start. When check and start both fail, the log keeps the first error and the status shows the
// second.
TEST_F(GamePanel, PlayTable) {
  struct Case {
    const char* what;
    std::size_t selected;
    bool exe_present;
    Result<PendingUpdate> pending;
    Result<void> start;
    // Afterwards:
    GamePhase phase;
    const char* status;  // nullptr: "Not found: " and the executable's path
    std::vector<std::string> log;
    int checks;
    bool started;
    bool exited;
  };
  // A line from earlier work shows what happens to the log: most rows keep it, while starting an
  // update clears it before the new version is announced.
  const std::vector<std::string> old_log = {"  verified data/track.pak"};
  const Case cases[] = {
      {"executable missing", 0, false, PendingUpdate{}, {}, GamePhase::Error, nullptr, old_log, 0, false, false},
      {"check fails",
       1,
       true,
       fail("GET /releases-ovb/latest.json: Couldn't connect to server"),
       {},
       GamePhase::Ready,
       "Up to date - version Season 4",
       {old_log[0], "Update check skipped: GET /releases-ovb/latest.json: Couldn't connect to server"},
       1,
       true,
       true},
      {"files pending",
       0,
       true,
       PendingUpdate{{FileEntry{"bin/game.dll", 9, std::string(64, '0')}}, "Season 5"},
       {},
       GamePhase::Updating,
       "Checking for updates...",
       {"Version Season 5 is available -- updating first."},
       1,
       false,
       false},
      {"nothing pending",
       1,
       true,
       PendingUpdate{},
       {},
       GamePhase::Ready,
       "Up to date - version Season 4",
       old_log,
       1,
       true,
       true},
      {"start fails", 0, true, PendingUpdate{}, fail("Permission denied (os error 13)"), GamePhase::Error,
       "Launch failed: Permission denied (os error 13)", old_log, 1, true, false},
      {"check and start fail",
       0,
       true,
       fail("manifest version does not match latest.json"),
       fail("Exec format error (os error 8)"),
       GamePhase::Error,
       "Launch failed: Exec format error (os error 8)",
       {old_log[0], "Update check skipped: manifest version does not match latest.json"},
       1,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new record and not a reset one: a worker left from an earlier row still holds the old
    // record and cannot count into this row. The new folders likewise hold no executable from
    // before. SetUp() has to come after both, since it captures the one and copies the paths of
    // the other.
    record = std::make_shared<PlayRecord>();
    dirs[0] = std::make_unique<TempDir>();
    dirs[1] = std::make_unique<TempDir>();
    SetUp();
    app.selected = c.selected;
    app.games[c.selected].log = old_log;
    if (c.exe_present) write_file(exe(c.selected), "game");
    pending = c.pending;
    start_result = c.start;

    play_selected_game(app);
    finish_play_check();

    const GameState& g = app.games[c.selected];
    EXPECT_EQ(g.phase, c.phase);
    // The missing-file message holds the path of a folder created for this row, so it cannot stand
    // in the table and is put together here.
    EXPECT_EQ(g.status, c.status ? c.status : "Not found: " + platform::path_to_utf8(exe(c.selected)));
    EXPECT_EQ(g.log, c.log);
    EXPECT_EQ(record->checks, c.checks);
    if (c.checks > 0) {
      EXPECT_EQ(record->releases_path, GAMES[c.selected].releases_path);
    }
    ASSERT_EQ(record->starts.size(), c.started ? 1u : 0u);
    if (c.started) {
      EXPECT_EQ(record->starts[0].first, exe(c.selected));
      EXPECT_EQ(record->starts[0].second, g.install_dir);
    }
    EXPECT_EQ(record->exits, c.exited ? 1 : 0);
    // Only a pending update starts a check (with the app's runner).
    EXPECT_EQ(eventually([&] { return record->update_runs > 0; },
                         std::chrono::milliseconds(c.phase == GamePhase::Updating ? 5000 : 50)),
              c.phase == GamePhase::Updating);
    // The other game is never touched.
    EXPECT_EQ(app.games[1 - c.selected].phase, GamePhase::Ready);
  }
}

// A check of PLAY that answers only when the test lets it, counting its calls.
struct HeldCheck {
  // `released` is initialised from `release`, so the two must stay in this order. The test opens
  // the gate once with set_value(), and a second call would throw. Until then finish_play() keeps
  // reporting a check under way, so finish_play_check() would time out.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Raised before the wait, so a call that is still held back is counted too.
  std::atomic<int> calls = 0;
};

TEST_F(GamePanel, PlaysCheckRunsBesideTheWindowAndPlayMeanwhileDoesNothingMore) {
  write_file(exe(0), "game");
  auto held = std::make_shared<HeldCheck>();
  // Replaces the fixture's callback, so the calls are counted in `held` and not in record. The
  // folder is captured by value, and the thread never has to read the fixture.
  app.play.pending_update = [held, dir = dirs[0]->path()](const GameEntry& entry, const GameState& g) {
    ++held->calls;
    // The check's own copies of what it needs.
    EXPECT_EQ(entry.releases_path, "/releases");
    EXPECT_EQ(g.install_dir, dir);
    EXPECT_EQ(g.installed_version, "1.4.0");
    held->released.wait();
    return Result<PendingUpdate>(PendingUpdate{});
  };

  click(centre(layout.primary_button));
  // The answer is still held back here, so a click that waited for it would never have returned.
  ASSERT_TRUE(app.play_check.has_value());
  // The window goes on drawing, with PLAY as it was, while the check runs.
  for (int i = 0; i < 3; ++i) {
    Frame f = frame(centre(layout.primary_button));
    EXPECT_EQ(only_color(f.glyphs(layout.primary_button)), COLOR_PRIMARY_TEXT);
    EXPECT_EQ(f.cursor, ImGuiMouseCursor_Hand);
    EXPECT_TRUE(finish_play(app));  // still under way: another frame is wanted
  }
  EXPECT_EQ(app.games[0].phase, GamePhase::Ready);
  EXPECT_EQ(app.games[0].status, "Up to date - version Season 4");
  // Its effect is judged at the end: one call and one start mean that this click neither queued
  // another check nor replaced the first.
  click(centre(layout.primary_button));  // a second PLAY while the first is under way

  held->release.set_value();
  finish_play_check();
  EXPECT_EQ(held->calls, 1);
  ASSERT_EQ(record->starts.size(), 1u);
  EXPECT_EQ(record->starts[0].first, exe(0));
  EXPECT_EQ(record->exits, 1);
  EXPECT_FALSE(app.play_check.has_value());
}

TEST_F(GamePanel, ACheckStartedWhilePlaysCheckRunsGoesFirstAndTheGameIsNotStarted) {
  write_file(exe(0), "game");
  auto held = std::make_shared<HeldCheck>();
  app.play.pending_update = [held](const GameEntry&, const GameState&) {
    ++held->calls;
    held->released.wait();
    return Result<PendingUpdate>(PendingUpdate{});
  };
  click(centre(layout.primary_button));
  // CHECK FOR UPDATES stays enabled while PLAY's check runs, because the phase is still Ready.
  // This click moves it to Updating before PLAY has its answer.
  click(centre(layout.secondary_button));
  EXPECT_EQ(app.games[0].phase, GamePhase::Updating);

  held->release.set_value();
  // The answer says that nothing is pending, which would otherwise start the game. It has to be
  // dropped now, or the game would run while its files are being updated.
  finish_play_check();
  EXPECT_TRUE(record->starts.empty());
  EXPECT_EQ(record->exits, 0);
  EXPECT_EQ(app.games[0].phase, GamePhase::Updating);
  EXPECT_EQ(app.games[0].status, "Checking for updates...");
  EXPECT_TRUE(app.games[0].log.empty());
  EXPECT_TRUE(eventually([&] { return record->update_runs == 1; }, std::chrono::seconds(5)));
}

TEST_F(GamePanel, ARightClickOnCheckForUpdatesOffersAFullVerification) {
  auto verify_runs = std::make_shared<std::atomic<int>>(0);
  app.verify_runner = [verify_runs](EventSender, std::filesystem::path, std::optional<std::string>, std::string) {
    ++*verify_runs;
  };
  // The menu opens where the pointer is: its item is a secondary button of
  // CHECK FOR UPDATES' size, its top left corner there.
  const ImVec2 at(layout.secondary_button.x0 + 4, layout.secondary_button.y0 + 4);
  // With the pointer at (684, 504) the item covers 684 to 864 by 504 to 534. The button under it
  // ends at 860, so a strip 4 wide sticks out on the right, and only there can the menu be told
  // apart from the button.
  const Rect item{at.x, at.y, at.x + layout.secondary_button.width(), at.y + layout.secondary_button.height()};
  // Presses the right button in one frame and lets it go in the next, with the pointer in the same
  // place for both. The frame returned is that of the release.
  auto right_click = [&](ImVec2 where) {
    ui.frame_with(draw, [](ImGuiIO& io) { io.MouseDown[1] = true; }, where);
    return ui.frame_with(draw, [](ImGuiIO& io) { io.MouseDown[1] = false; }, where);
  };

  right_click(at);
  frame(at);  // the menu's first frame lays it out unseen
  Frame f = frame(at);
  // Hovered: the secondary button's hover colours, drawn over the panel.
  expect_rect(bounds(f.shapes(COLOR_SECONDARY_HOVER_FILL, grow(item, 1))), item);
  std::vector<ImDrawVert> label;
  // The button beneath is still part of the frame's drawing, so its label lies in this area as
  // well. Only the item is hovered, and its light colour picks out its own label.
  for (const ImDrawVert& v : f.glyphs(item)) {
    if (v.col == COLOR_ACCENT_LIGHT) label.push_back(v);
  }
  const std::string text = spaced_text(VERIFY_ALL_LABEL);
  EXPECT_NEAR(bounds(label).width(),
              text_size(Family::Bold, fit_label_size(text, 13, item.width() - 48), text).x, 2.5f);
  EXPECT_EQ(f.cursor, ImGuiMouseCursor_Hand);
  EXPECT_EQ(app.games[0].phase, GamePhase::Ready);  // nothing starts before the item is chosen

  click(centre(item));
  EXPECT_EQ(app.games[0].phase, GamePhase::Updating);
  EXPECT_EQ(app.games[0].status, "Checking for updates...");
  EXPECT_TRUE(eventually([&] { return *verify_runs == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(record->update_runs, 0);  // the full verification's run, not the plain check's
  // The item's right end lies past CHECK FOR UPDATES: whatever is drawn
  // there belongs to the menu.
  const Rect menu_end{layout.secondary_button.x1 + 1, item.y0 - 1, item.x1 + 1, item.y1 + 1};
  f = frame(at);
  EXPECT_TRUE(f.shapes(COLOR_SECONDARY_HOVER_FILL, menu_end).empty());  // the menu closed

  // Updating: CHECK FOR UPDATES is disabled, and so is its menu.
  right_click(at);
  // The same two frames that showed the menu before, so a menu opened by mistake would be visible
  // in the second one.
  frame(at);
  f = frame(at);
  EXPECT_TRUE(f.shapes(COLOR_SECONDARY_HOVER_FILL, menu_end).empty());
  EXPECT_TRUE(f.shapes(COLOR_BUTTON_FILL, menu_end).empty());
  EXPECT_FALSE(eventually([&] { return *verify_runs > 1; }, std::chrono::milliseconds(100)));
}

TEST_F(GamePanel, TheMenuClosesUnusedOnAClickElsewhere) {
  auto verify_runs = std::make_shared<std::atomic<int>>(0);
  app.verify_runner = [verify_runs](EventSender, std::filesystem::path, std::optional<std::string>, std::string) {
    ++*verify_runs;
  };
  const ImVec2 at(layout.secondary_button.x0 + 4, layout.secondary_button.y0 + 4);
  const Rect item{at.x, at.y, at.x + layout.secondary_button.width(), at.y + layout.secondary_button.height()};
  ui.frame_with(draw, [](ImGuiIO& io) { io.MouseDown[1] = true; }, at);
  ui.frame_with(draw, [](ImGuiIO& io) { io.MouseDown[1] = false; }, at);
  frame(at);
  const Rect menu_end{layout.secondary_button.x1 + 1, item.y0 - 1, item.x1 + 1, item.y1 + 1};
  Frame f = frame(at);
  // Makes sure the menu was open to begin with; without this the empty strip after the click would
  // prove nothing.
  ASSERT_FALSE(f.shapes(COLOR_SECONDARY_HOVER_FILL, menu_end).empty());

  click(ImVec2(300, 20));  // the header: nothing there
  f = frame(at);
  EXPECT_TRUE(f.shapes(COLOR_SECONDARY_HOVER_FILL, menu_end).empty());
  // Both fills are looked for because an item left open would have one or the other, depending on
  // whether it counts as hovered.
  EXPECT_TRUE(f.shapes(COLOR_BUTTON_FILL, menu_end).empty());
  EXPECT_EQ(app.games[0].phase, GamePhase::Ready);
  EXPECT_FALSE(eventually([&] { return *verify_runs > 0; }, std::chrono::milliseconds(100)));
}

TEST_F(GamePanel, PendingUpdateNamesTheReleaseAndListsWhatDiffers) {
  // SHA-256 of "abc".
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  write_file(dirs[0]->path() / "data" / "ok.pak", "abc");
  // As long as the expected content, 3 bytes, so the size does not give it away and only the hash
  // shows that the file differs.
  write_file(dirs[0]->path() / "data" / "changed.pak", "abd");
  Manifest m;
  m.version = "1.5.0";
  // The intact file comes first and must be left out; the changed and the missing one must be
  // reported in the manifest's order.
  m.files = {{"data/ok.pak", 3, abc}, {"data/changed.pak", 3, abc}, {"data/missing.pak", 3, abc}};

  PendingUpdate p = pending_update_of(m, dirs[0]->path());
  EXPECT_EQ(p.release, "1.5.0");  // no label: the version
  ASSERT_EQ(p.files.size(), 2u);
  EXPECT_EQ(p.files[0].path, "data/changed.pak");
  EXPECT_EQ(p.files[1].path, "data/missing.pak");

  // A label takes precedence over the version in the name of the release. Cutting the list down to
  // the intact file then gives an empty result, the case in which PLAY starts the game.
  m.label = "Season 5";
  m.files.resize(1);
  p = pending_update_of(m, dirs[0]->path());
  EXPECT_EQ(p.release, "Season 5");
  EXPECT_TRUE(p.files.empty());
}

#ifndef _WIN32
// Relies on a shell script being executable through its first line, so it is built for systems
// other than Windows.
TEST_F(GamePanel, TheRealStartRunsTheGameInItsInstallFolder) {
  // A stand-in game that writes where it was started.
  const std::filesystem::path out = dirs[1]->path() / "started-in";
  // The output goes to an absolute path in the other game's folder, so the file is found there
  // even if the script was started in the wrong place.
  write_file(exe(0), "#!/bin/sh\npwd > '" + out.string() + "'\n");
  // A newly written file has no execute permission, and the start would be refused without it.
  std::filesystem::permissions(exe(0), std::filesystem::perms::owner_all);
  // Takes the default start function and nothing else. The check and the exit stay injected, so no
  // server is asked and the test process survives the PLAY.
  app.play.start = PlayEnvironment{}.start;

  play_selected_game(app);
  finish_play_check();

  EXPECT_EQ(record->exits, 1);
  std::string written;
  ASSERT_TRUE(eventually(
      [&] {
        if (std::filesystem::exists(out)) written = read_file(out);
        // The shell creates the file before pwd writes to it, so its existence is not enough. The
        // closing line end shows that the whole path has arrived.
        return !written.empty() && written.back() == '\n';
      },
      std::chrono::seconds(5)));
  written.pop_back();
  // The temporary folder may be reached through a symbolic link while the script reports the
  // resolved path, so the expected folder is resolved as well.
  EXPECT_EQ(std::filesystem::path(written), std::filesystem::canonical(app.games[0].install_dir));
}
#endif

TEST_F(GamePanel, LogViewOnlyWithTheSwitchOnAndLinesToShow) {
  struct Case {
    bool show_log;
    std::vector<std::string> log;
    bool drawn;
  };
  const Case cases[] = {
      {false, {}, false},
      {false, {"  verified data/track.pak"}, false},
      {true, {}, false},  // no empty box either
      {true, {"ERROR: no route to host"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.show_log << " " << c.log.size());
    app.show_log = c.show_log;
    app.games[0].log = c.log;
    Frame f = frame();
    if (!c.drawn) {
      // Counts shapes as well as glyphs, so a background or border drawn without any text would be
      // noticed too.
      EXPECT_EQ(vertices_inside(f, layout.log_area), 0u);
      continue;
    }
    const auto glyphs = f.glyphs(layout.log_area);
    ASSERT_FALSE(glyphs.empty());
    EXPECT_EQ(only_color(glyphs), COLOR_TEXT_SECONDARY);
    EXPECT_NEAR(bounds(glyphs).x0, layout.log_area.x0, 2.0f);
  }
}

TEST_F(GamePanel, F2TurnsTheLogViewOnAndOff) {
  EXPECT_FALSE(app.show_log);
  // The view stays hidden while the log is empty, even when switched on, so a line is needed for
  // the switch to have a visible effect.
  app.games[0].log = {"  verified data/track.pak"};
  EXPECT_TRUE(frame().glyphs(layout.log_area).empty());

  Frame f = press_key(KEY_F2);
  EXPECT_TRUE(app.show_log);
  EXPECT_FALSE(f.glyphs(layout.log_area).empty());  // in the same frame
  press_key(KEY_F2);                                // held: no repeat
  EXPECT_TRUE(app.show_log);
  frame();  // released
  f = press_key(KEY_F2);
  EXPECT_FALSE(app.show_log);
  EXPECT_TRUE(f.glyphs(layout.log_area).empty());

  // Another key does nothing.
  press_key(KEY_F2 + 1);
  EXPECT_FALSE(app.show_log);
}

TEST_F(GamePanel, LogViewKeepsToTheEndUntilScrolledUp) {
  app.show_log = true;
  // Six lines are far more than the 20 pixels of the area can show, so there is something to
  // scroll.
  for (int i = 0; i < 6; ++i) app.games[0].log.push_back("line " + std::to_string(i));
  // Dear ImGui learns the height of the content from the frame before and applies a requested
  // scroll position in a later one, so a single frame would still show the old values.
  for (int i = 0; i < 3; ++i) frame();
  // The pointer may be kept for the rest of the test: the context keeps a window once it has been
  // created and updates it in place.
  ImGuiWindow* view = log_window();
  ASSERT_NE(view, nullptr);
  EXPECT_FLOAT_EQ(view->Size.x, layout.log_area.width());  // fills the area
  EXPECT_FLOAT_EQ(view->Size.y, layout.log_area.height());
  // With nothing to scroll, position and maximum would both be 0 and the comparison below would
  // hold by itself.
  ASSERT_GT(view->ScrollMax.y, 0);
  EXPECT_FLOAT_EQ(view->Scroll.y, view->ScrollMax.y);
  EXPECT_FLOAT_EQ(view->ScrollMax.x, 0);  // never sideways

  // At the end, a new line scrolls into sight.
  const float before = view->ScrollMax.y;
  app.games[0].log.push_back("line 6");
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_GT(view->ScrollMax.y, before);
  EXPECT_FLOAT_EQ(view->Scroll.y, view->ScrollMax.y);

  // Scrolled up by the player, it stays where it is as lines arrive.
  ui.frame_with(
      draw, [](ImGuiIO& io) { io.MouseWheel = 1; }, centre(layout.log_area));
  frame();
  // Taken as the reference after one more frame, when the wheel's movement has been applied. It
  // must be short of the end, or the view would go on following new lines.
  const float scrolled = view->Scroll.y;
  EXPECT_LT(scrolled, view->ScrollMax.y);
  app.games[0].log.push_back("line 7");
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_FLOAT_EQ(view->Scroll.y, scrolled);

  // Scrolled back to the end, it follows again.
  ui.frame_with(
      draw, [](ImGuiIO& io) { io.MouseWheel = -20; }, centre(layout.log_area));
  // Twenty wheel steps down go well past the end and are stopped there, so the view is at the end
  // again before this line arrives.
  app.games[0].log.push_back("line 8");
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_FLOAT_EQ(view->Scroll.y, view->ScrollMax.y);

  // Both games share the view's scroll position.
  app.selected = 1;
  // Gives the second game the same lines, so that only the selection changes. The same window
  // pointer then shows that the view is not created once per game.
  app.games[1].log = app.games[0].log;
  frame();
  EXPECT_EQ(log_window(), view);
}

TEST_F(GamePanel, LongLogLinesWrapInsideTheView) {
  // Has no blank to break at, so the view has to break inside the word; wrapping at blanks alone
  // would let it run out of the area.
  const std::string line(80, 'W');
  app.games[0].log = {line};
  const Rect area{100, 100, 300, 300};
  Frame f;
  for (int i = 0; i < 2; ++i) {
    // Draws the log view alone in a plain window that covers the screen, instead of through
    // `draw`. That allows an area of its own choosing, 200 wide, independent of the panel's
    // layout.
    f = ui.frame([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(900, 600));
      ImGui::Begin("##test", nullptr, ImGuiWindowFlags_NoDecoration);
      draw_log_view(area, app.games, 0);
      ImGui::End();
    });
  }
  // Looks 50 beyond the area on all sides, so that characters drawn outside it are included in the
  // bounds and fail the checks below.
  const auto glyphs = f.glyphs(grow(area, 50));
  EXPECT_EQ(glyphs.size(), 4 * line.size());  // not one character cut
  const Rect b = bounds(glyphs);
  // A "W" of DejaVu Sans Mono reaches a fraction of a pixel past its cell.
  EXPECT_GE(b.x0, area.x0 - 0.5f);
  EXPECT_LE(b.x1, area.x1 + 0.5f);
  EXPECT_GT(b.height(), 2 * text_size(Family::Monospace, 13, "W").y);  // three lines
}

}  // namespace
}  // namespace orvanta::test
