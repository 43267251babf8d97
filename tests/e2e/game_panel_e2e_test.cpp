// The game panel in the real window under Xvfb: the failed checks' status in
// red, F2 through the real keyboard path (GLFW key codes), and a tile chosen
// with the keyboard alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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

struct Pixel {
  int r, g, b;
};

class PanelOnScreen : public testing::Test {
 protected:
  void SetUp() override {
    ProcessOptions o = launcher_options(home.path(), x.display());
    o.stdout_file = o.stderr_file = home / "launcher.log";
    launcher.emplace(o);
    ASSERT_TRUE(eventually(
        [&] {
          std::string ids = tool({"/usr/bin/xdotool", "search", "--name", "^Orvanta Launcher$"});
          id = ids.substr(0, ids.find('\n'));
          return !id.empty() || !launcher->running();
        },
        30s));
    ASSERT_TRUE(launcher->running()) << read_file(home / "launcher.log");
    // Both checks fail at once against the closed port.
    std::this_thread::sleep_for(2s);
    // Keys reach the focused window through XTEST; the pointer must have
    // entered the window for the backend to follow it.
    tool({"/usr/bin/xdotool", "windowfocus", "--sync", id});
    tool({"/usr/bin/xdotool", "mousemove", "--window", id, "450", "20"});
  }

  std::string tool(std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.set_env = {{"DISPLAY", x.display()}};
    std::string out;
    run_command(o, &out, 20s);
    return out;
  }

  // Held for a while like a finger would: a press and release that reach the
  // window between two frames leave no trace in ImGui's key state.
  void key(const char* name) {
    tool({"/usr/bin/xdotool", "keydown", name});
    std::this_thread::sleep_for(200ms);
    tool({"/usr/bin/xdotool", "keyup", name});
    std::this_thread::sleep_for(200ms);
  }

  Image shoot() {
    std::this_thread::sleep_for(500ms);
    const auto shot = home / "shot.png";
    tool({"/usr/bin/import", "-window", id, "png:" + shot.string()});
    std::string bytes = read_file(shot);
    auto image = decode_picture(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(image) << "no screenshot";
    return image ? *image : Image{};
  }

  static Pixel at(const Image& image, int x, int y) {
    const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
    return {p[0], p[1], p[2]};
  }

  static int count(const Image& image, int x0, int y0, int x1, int y1, const std::function<bool(Pixel)>& match) {
    int n = 0;
    for (int y = y0; y < y1 && y < image.height; ++y) {
      for (int x = x0; x < x1 && x < image.width; ++x) n += match(at(image, x, y)) ? 1 : 0;
    }
    return n;
  }

  // Text pixels of the status line (#ff766d) and of the log (#98a0aa),
  // strong enough to be a glyph's stem rather than its soft edge.
  static bool reddish(Pixel p) { return p.r > 180 && p.g > 70 && p.g < 140 && p.b < 130; }
  static bool greyish(Pixel p) { return p.r > 100 && p.g > p.r && p.b > p.g && p.b - p.r < 30; }

  Xvfb x;
  TempDir home;
  std::optional<Process> launcher;
  std::string id;
};

TEST_F(PanelOnScreen, StatusInRedAndF2TogglesTheLog) {
  Image image = shoot();
  ASSERT_EQ(image.width, 900);
  ASSERT_EQ(image.height, 600);
  // The panel's fill between the rows and the buttons.
  Pixel fill = at(image, 600, 460);
  EXPECT_TRUE(std::abs(fill.r - 0x15) <= 2 && std::abs(fill.g - 0x19) <= 2 && std::abs(fill.b - 0x1f) <= 2);
  EXPECT_GT(count(image, 40, 526, 660, 542, reddish), 40);  // the error as the status line
  EXPECT_EQ(count(image, 40, 548, 664, 568, greyish), 0);   // no log view yet

  key("F2");
  image = shoot();
  EXPECT_GT(count(image, 40, 548, 664, 568, greyish), 40);  // "ERROR: ..." in the log view

  key("F2");
  image = shoot();
  EXPECT_EQ(count(image, 40, 548, 664, 568, greyish), 0);
}

TEST_F(PanelOnScreen, TheKeyboardAloneSelectsTheSecondTile) {
  auto orange = [](Pixel p) { return p.r > 230 && p.g > 100 && p.g < 160 && p.b < 40; };
  Image image = shoot();
  // The second tile's left edge: a 1-point grey outline at rest.
  EXPECT_EQ(count(image, 457, 200, 460, 300, orange), 0);

  key("Right");  // focus enters the screen at the first tile
  key("Right");  // and moves to the second
  key("space");
  image = shoot();
  EXPECT_GT(count(image, 457, 200, 460, 300, orange), 150);  // its 2-point selection outline
  EXPECT_EQ(count(image, 20, 200, 23, 300, orange), 0);
}

}  // namespace
}  // namespace orvanta::test
