// The game panel in the real window under Xvfb: the failed checks' status in
// red, F2 through the real keyboard path (GLFW key codes), and a tile chosen
// with the keyboard alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "launcher/textures.h"
#include "launcher_screen.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace orvanta::test {
namespace {

using namespace std::chrono_literals;

class PanelOnScreen : public testing::Test {
 protected:
  void SetUp() override {
    ProcessOptions o = launcher_options(home.path(), x.display());
    o.stdout_file = o.stderr_file = home / "launcher.log";
    launcher.emplace(o);
    ASSERT_TRUE(window.find(*launcher, 30s)) << read_file(home / "launcher.log");
    // Both checks fail at once against the closed port: the selected game's
    // failure turns up as its status line.
    ASSERT_TRUE(shows([](const Image& image) {
      return count_where(image, {40, 526, 660, 542}, reddish) > 40;
    })) << read_file(home / "launcher.log");
  }

  bool shows(const std::function<bool(const Image&)>& seen) { return window.shows(seen, last_shot, 20s); }

  // Text pixels of the status line (#ff766d) and of the log (#98a0aa),
  // strong enough to be a glyph's stem rather than its soft edge.
  static bool reddish(Pixel p) { return p.r > 180 && p.g > 70 && p.g < 140 && p.b < 130; }
  static bool greyish(Pixel p) { return p.r > 100 && p.g > p.r && p.b > p.g && p.b - p.r < 30; }

  Xvfb x;
  TempDir home;
  std::optional<Process> launcher;
  LauncherWindow window{x.display(), home.path()};
  Image last_shot;
};

TEST_F(PanelOnScreen, StatusInRedAndF2TogglesTheLog) {
  const auto log_lines = [](const Image& image) { return count_where(image, {40, 548, 664, 568}, greyish); };
  const Image image = last_shot;  // the error as the status line
  ASSERT_EQ(image.width, 900);
  ASSERT_EQ(image.height, 600);
  // The panel's fill between the rows and the buttons.
  Pixel fill = pixel_at(image, 600, 460);
  EXPECT_TRUE(std::abs(fill.r - 0x15) <= 2 && std::abs(fill.g - 0x19) <= 2 && std::abs(fill.b - 0x1f) <= 2);
  EXPECT_EQ(log_lines(image), 0);  // no log view yet

  window.press("F2");
  EXPECT_TRUE(shows([&](const Image& shot) { return log_lines(shot) > 40; })) << "\"ERROR: ...\" in the log view";

  window.press("F2");
  EXPECT_TRUE(shows([&](const Image& shot) { return log_lines(shot) == 0; })) << "the log view gone again";
}

TEST_F(PanelOnScreen, TheKeyboardAloneSelectsTheSecondTile) {
  auto orange = [](Pixel p) { return p.r > 230 && p.g > 100 && p.g < 160 && p.b < 40; };
  // The second tile's left edge: a 1-point grey outline at rest.
  EXPECT_EQ(count_where(last_shot, {457, 200, 460, 300}, orange), 0);

  window.press("Right");  // focus enters the screen at the first tile
  window.press("Right");  // and moves to the second
  window.press("space");
  // Its 2-point selection outline, and none left on the first.
  EXPECT_TRUE(shows([&](const Image& shot) { return count_where(shot, {457, 200, 460, 300}, orange) > 150; }));
  EXPECT_EQ(count_where(last_shot, {20, 200, 23, 300}, orange), 0);
}

}  // namespace
}  // namespace orvanta::test
