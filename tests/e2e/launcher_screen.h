#pragma once
#include <gtest/gtest.h>
// The real launcher's window under Xvfb as a player meets it: found by its
// title, pointed at and clicked through XTEST, and photographed.
// There is no machine-readable state in the window, so what it shows is read
// back from the colours of a photograph at the places the screen's layout
// puts things in a 900 x 600 window.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/draw.h"
#include "launcher/textures.h"
#include "support/process.h"
#include "support/x11.h"

namespace orvanta::test {

// The launcher binary with its installs in `home` and a download server where
// nothing listens (the checks fail at once and no real server is contacted);
// `display` is set when given.
ProcessOptions launcher_options(const std::filesystem::path& home, const std::string& display = "");

// Places in the window at its start size of 900 x 600 points (1 pixel each
// on a plain Xvfb display).
Rect tile_on_screen(std::size_t index);
Rect play_button_on_screen();
Rect check_button_on_screen();
Rect status_line_on_screen();

struct Pixel {
  int r = 0, g = 0, b = 0;
};
Pixel pixel_at(const Image& shot, int x, int y);

// Pixels within `tolerance` of `colour` in each channel, inside `area`.
int count_near(const Image& shot, const Rect& area, Pixel colour, int tolerance);
// Pixels inside `area` for which `match` holds.
int count_where(const Image& shot, const Rect& area, const std::function<bool(Pixel)>& match);

// The columns from the leftmost to the rightmost pixel near `colour` in
// `area`; both -1 when there is none.
struct Columns {
  int first = -1;
  int last = -1;
};
Columns columns_near(const Image& shot, const Rect& area, Pixel colour, int tolerance);

// The word a tile shows for its game's phase, told by its colour: "UPDATING"
// #ffb140, "READY" #62dc89, "ERROR" #ff766d, "COMING SOON" #98a0aa.
enum class TileWord { None, Updating, Ready, Error, ComingSoon };
TileWord tile_word(const Image& shot, std::size_t index);
std::ostream& operator<<(std::ostream& out, TileWord word);

// Whether the tile has the 2-point orange outline of the selected game.
bool tile_selected(const Image& shot, std::size_t index);

inline constexpr Pixel STATUS_RED{0xff, 0x76, 0x6d};
inline constexpr Pixel STATUS_WHITE{0xf4, 0xf5, 0xf7};

// Width in points of `text` on the status line (the proportional face at
// 12.5 points), laid out as the launcher lays it out.
float status_text_width(std::string_view text);

// The first window id in the output of `xdotool search`, which may also
// carry warnings and X errors (a window that went away while it looked):
// empty when there is none.
std::string first_window_id(const std::string& out);

// One launcher window on one display.
// Runs xdotool with `args` on `display` and returns its output.
std::string xdotool(const std::string& display, std::vector<std::string> args);

class LauncherWindow {
 public:
  // `scratch` is a folder for the photographs.
  LauncherWindow(std::string display, std::filesystem::path scratch);

  // Waits until a window titled "Orvanta Launcher" exists; false when
  // `owner` ends first or the time runs out. Then the pointer is moved into
  // it (the toolkit follows the pointer only once it has entered) and the
  // window gets the keyboard.
  bool find(Process& owner, std::chrono::milliseconds timeout);
  const std::string& id() const { return id_; }

  // Each input below returns once the window has drawn frames with it
  // (WindowInput): a press and release that both arrive between two frames
  // leave no trace in the toolkit's state.
  void point_at(float x, float y);
  // Moves to the middle of `area`, presses the primary button there and
  // releases it.
  void click(const Rect& area);
  // Presses and releases the key named `key` (an X keysym name such as
  // "F2", "Right", "space").
  void press(const std::string& key);

  // A photograph of the window; none when it could not be taken.
  std::optional<Image> shoot();
  // Photographs the window until `seen` holds for a photograph, which is then
  // kept in `last`; false when `timeout` runs out first.
  bool shows(const std::function<bool(const Image&)>& seen, Image& last, std::chrono::milliseconds timeout);

  // Runs xdotool with `args` on this display and returns its output.
  std::string xdotool(std::vector<std::string> args);

 private:
  std::string display_;
  std::filesystem::path scratch_;
  std::string id_;
  std::unique_ptr<WindowInput> input_;
};

// Waits until the first tile shows `first` and the second `second`; on time-out
// the failure names what the tiles showed last.
::testing::AssertionResult tiles_show(LauncherWindow& window, TileWord first, TileWord second,
                                      std::chrono::milliseconds timeout);

}  // namespace orvanta::test
