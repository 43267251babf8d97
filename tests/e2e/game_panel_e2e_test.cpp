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
    // Keys reach the focused window through XTEST; the pointer must have
    // entered the window for the backend to follow it.
    tool({"/usr/bin/xdotool", "windowfocus", "--sync", id});
    tool({"/usr/bin/xdotool", "mousemove", "--window", id, "450", "20"});
    // Both checks fail at once against the closed port: the selected game's
    // failure turns up as its status line.
    ASSERT_TRUE(shows([](const Image& image) { return count(image, 40, 526, 660, 542, reddish) > 40; }))
        << read_file(home / "launcher.log");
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

  // A photograph of the window; none while it cannot be taken.
  std::optional<Image> shoot() {
    const auto shot = home / "shot.png";
    std::filesystem::remove(shot);
    tool({"/usr/bin/import", "-window", id, "png:" + shot.string()});
    if (!std::filesystem::exists(shot)) return std::nullopt;
    std::string bytes = read_file(shot);
    return decode_picture(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  }

  // Photographs the window until `seen` holds for the photograph, which is
  // then kept in `last_shot`; false after 20 seconds.
  bool shows(const std::function<bool(const Image&)>& seen) {
    return eventually(
        [&] {
          auto image = shoot();
          if (!image) return false;
          last_shot = std::move(*image);
          return seen(last_shot);
        },
        20s);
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
  Image last_shot;
};

TEST_F(PanelOnScreen, StatusInRedAndF2TogglesTheLog) {
  const auto log_lines = [](const Image& image) { return count(image, 40, 548, 664, 568, greyish); };
  const Image image = last_shot;  // the error as the status line
  ASSERT_EQ(image.width, 900);
  ASSERT_EQ(image.height, 600);
  // The panel's fill between the rows and the buttons.
  Pixel fill = at(image, 600, 460);
  EXPECT_TRUE(std::abs(fill.r - 0x15) <= 2 && std::abs(fill.g - 0x19) <= 2 && std::abs(fill.b - 0x1f) <= 2);
  EXPECT_EQ(log_lines(image), 0);  // no log view yet

  key("F2");
  EXPECT_TRUE(shows([&](const Image& shot) { return log_lines(shot) > 40; })) << "\"ERROR: ...\" in the log view";

  key("F2");
  EXPECT_TRUE(shows([&](const Image& shot) { return log_lines(shot) == 0; })) << "the log view gone again";
}

TEST_F(PanelOnScreen, TheKeyboardAloneSelectsTheSecondTile) {
  auto orange = [](Pixel p) { return p.r > 230 && p.g > 100 && p.g < 160 && p.b < 40; };
  // The second tile's left edge: a 1-point grey outline at rest.
  EXPECT_EQ(count(last_shot, 457, 200, 460, 300, orange), 0);

  key("Right");  // focus enters the screen at the first tile
  key("Right");  // and moves to the second
  key("space");
  // Its 2-point selection outline, and none left on the first.
  EXPECT_TRUE(shows([&](const Image& shot) { return count(shot, 457, 200, 460, 300, orange) > 150; }));
  EXPECT_EQ(count(last_shot, 20, 200, 23, 300, orange), 0);
}

}  // namespace
}  // namespace orvanta::test
