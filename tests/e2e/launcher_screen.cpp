#include "e2e/launcher_screen.h"

#include <imgui.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <thread>
#include <utility>

#include "launcher/fonts.h"
#include "launcher/game_panel.h"
#include "launcher/main_screen.h"
#include "support/temp_dir.h"

namespace orvanta::test {

ProcessOptions launcher_options(const std::filesystem::path& home, const std::string& display) {
  ProcessOptions o;
  o.argv = {ORVANTA_LAUNCHER_EXE};
  // The one-at-a-time lock in the test's own folder (made private by
  // mkdtemp), not in the cache folder of whoever runs the tests.
  o.set_env = {{"LOCALAPPDATA", home.string()},
               {"XDG_RUNTIME_DIR", home.string()},
               {"ORVANTA_DOWNLOAD_BASE_URL", "https://127.0.0.1:9"},
               {"ORVANTA_DOWNLOAD_PASSWORD", ""}};
  if (!display.empty()) o.set_env["DISPLAY"] = display;
  return o;
}
namespace {

using namespace std::chrono_literals;

constexpr Rect WINDOW{0, 0, 900, 600};

PanelLayout layout() { return panel_layout(WINDOW, tile_rect(WINDOW, 0).y1); }

bool near(Pixel p, Pixel q, int tolerance) {
  return std::abs(p.r - q.r) <= tolerance && std::abs(p.g - q.g) <= tolerance && std::abs(p.b - q.b) <= tolerance;
}

template <class F>
void for_each_pixel(const Image& shot, const Rect& area, F f) {
  const int x0 = std::max(0, static_cast<int>(area.x0)), y0 = std::max(0, static_cast<int>(area.y0));
  const int x1 = std::min(shot.width, static_cast<int>(area.x1)), y1 = std::min(shot.height, static_cast<int>(area.y1));
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) f(x, pixel_at(shot, x, y));
  }
}

}  // namespace

Rect tile_on_screen(std::size_t index) { return tile_rect(WINDOW, index); }
Rect play_button_on_screen() { return layout().primary_button; }
Rect check_button_on_screen() { return layout().secondary_button; }

Rect status_line_on_screen() {
  // One line of 12.5-point text centred 108 points below the panel's top,
  // from the text column to the button column.
  const PanelLayout l = layout();
  const float centre = l.panel.y0 + 108;
  return {l.text_x - 2, centre - 8, l.primary_button.x0, centre + 8};
}

Pixel pixel_at(const Image& shot, int x, int y) {
  const std::uint8_t* p = &shot.rgba[(static_cast<std::size_t>(y) * shot.width + x) * 4];
  return {p[0], p[1], p[2]};
}

int count_near(const Image& shot, const Rect& area, Pixel colour, int tolerance) {
  int n = 0;
  for_each_pixel(shot, area, [&](int, Pixel p) { n += near(p, colour, tolerance) ? 1 : 0; });
  return n;
}

int count_where(const Image& shot, const Rect& area, const std::function<bool(Pixel)>& match) {
  int n = 0;
  for_each_pixel(shot, area, [&](int, Pixel p) { n += match(p) ? 1 : 0; });
  return n;
}

Columns columns_near(const Image& shot, const Rect& area, Pixel colour, int tolerance) {
  Columns c;
  for_each_pixel(shot, area, [&](int x, Pixel p) {
    if (!near(p, colour, tolerance)) return;
    c.first = c.first < 0 ? x : std::min(c.first, x);
    c.last = std::max(c.last, x);
  });
  return c;
}

TileWord tile_word(const Image& shot, std::size_t index) {
  // The word is right-aligned 16 points inside the tile, its middle 20
  // points above the bottom; the longest, "COMING SOON", is under 130 wide.
  const Rect tile = tile_on_screen(index);
  const Rect word{tile.x1 - 150, tile.y1 - 28, tile.x1 - 12, tile.y1 - 12};
  struct Look {
    TileWord word;
    Pixel colour;
  };
  constexpr Look looks[] = {{TileWord::Updating, {0xff, 0xb1, 0x40}},
                            {TileWord::Ready, {0x62, 0xdc, 0x89}},
                            {TileWord::Error, {0xff, 0x76, 0x6d}},
                            {TileWord::ComingSoon, {0x98, 0xa0, 0xaa}}};
  TileWord best = TileWord::None;
  int best_count = 12;  // a few glyph stems at least, not a stray pixel of the picture
  for (const Look& look : looks) {
    const int n = count_near(shot, word, look.colour, 36);
    if (n > best_count) {
      best = look.word;
      best_count = n;
    }
  }
  return best;
}

bool tile_selected(const Image& shot, std::size_t index) {
  // The left edge between the corner cuts: #ff8200 two points wide when
  // selected, a one-point #4a525d or #ffb140 line otherwise.
  const Rect tile = tile_on_screen(index);
  const Rect edge{tile.x0 - 1, tile.y0 + 20, tile.x0 + 3, tile.y1 - 20};
  return count_near(shot, edge, {0xff, 0x82, 0x00}, 30) > static_cast<int>(edge.height());
}

std::ostream& operator<<(std::ostream& out, TileWord word) {
  switch (word) {
    case TileWord::None:
      return out << "no word";
    case TileWord::Updating:
      return out << "UPDATING";
    case TileWord::Ready:
      return out << "READY";
    case TileWord::Error:
      return out << "ERROR";
    case TileWord::ComingSoon:
      return out << "COMING SOON";
  }
  return out;
}

float status_text_width(std::string_view text) {
  // A context of the test's own, with the launcher's fonts, used only to lay
  // text out; it is never drawn.
  static ImGuiContext* context = [] {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGuiContext* c = ImGui::CreateContext();
    ImGui::SetCurrentContext(c);
    ImGui::GetIO().IniFilename = nullptr;
    register_fonts(1.0f);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ImGui::SetCurrentContext(previous);
    return c;
  }();
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(context);
  const float width = text_size(Family::Proportional, 12.5f, text).x;
  ImGui::SetCurrentContext(previous);
  return width;
}

std::string first_window_id(const std::string& out) {
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    const std::string line = out.substr(at, end - at);
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return line;
    at = end + 1;
  }
  return {};
}

LauncherWindow::LauncherWindow(std::string display, std::filesystem::path scratch)
    : display_(std::move(display)), scratch_(std::move(scratch)) {}

std::string xdotool(const std::string& display, std::vector<std::string> args) {
  ProcessOptions o;
  o.argv = {"/usr/bin/xdotool"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.set_env = {{"DISPLAY", display}};
  std::string out;
  run_command(o, &out, 20s);
  return out;
}

std::string LauncherWindow::xdotool(std::vector<std::string> args) { return test::xdotool(display_, std::move(args)); }

bool LauncherWindow::find(Process& owner, std::chrono::milliseconds timeout) {
  const bool found = eventually(
      [&] {
        const std::string ids = xdotool({"search", "--name", "^Orvanta Launcher$"});
        id_ = first_window_id(ids);
        return !id_.empty() || !owner.running();
      },
      timeout);
  if (!found || id_.empty() || !owner.running()) return false;
  // Until the window is mapped it can be neither focused nor entered. The
  // mapped one is taken: under wine a first window of that name may go away
  // before the real one appears.
  if (!eventually(
          [&] {
            const std::string ids = xdotool({"search", "--onlyvisible", "--name", "^Orvanta Launcher$"});
            id_ = first_window_id(ids);
            return !id_.empty();
          },
          timeout)) {
    return false;
  }
  xdotool({"windowfocus", "--sync", id_});
  input_ = std::make_unique<WindowInput>(display_, std::stoul(id_));
  if (!input_->active()) return false;
  point_at(450, 20);
  return true;
}

void LauncherWindow::point_at(float x, float y) {
  if (input_) {
    input_->move_pointer(static_cast<int>(x), static_cast<int>(y));
    return;
  }
  xdotool({"mousemove", "--window", id_, std::to_string(static_cast<int>(x)), std::to_string(static_cast<int>(y))});
}

void LauncherWindow::click(const Rect& area) {
  // Hovered when the press arrives, held down for a frame before it goes up.
  if (!input_) return;
  point_at((area.x0 + area.x1) / 2, (area.y0 + area.y1) / 2);
  input_->button(1, true);
  input_->button(1, false);
}

void LauncherWindow::press(const std::string& key) {
  if (!input_) return;
  input_->key(key, true);
  input_->key(key, false);
}

bool LauncherWindow::shows(const std::function<bool(const Image&)>& seen, Image& last,
                           std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        auto shot = shoot();
        if (!shot) return false;
        last = std::move(*shot);
        return seen(last);
      },
      timeout);
}

std::optional<Image> LauncherWindow::shoot() {
  const auto file = scratch_ / "shot.png";
  std::filesystem::remove(file);
  ProcessOptions o;
  o.argv = {"/usr/bin/import", "-window", id_, "png:" + file.string()};
  o.set_env = {{"DISPLAY", display_}};
  std::string out;
  if (run_command(o, &out, 20s) != 0 || !std::filesystem::exists(file)) {
    // Under wine the window taken may be one that went away while the real
    // one was made: the next photograph is taken of the window mapped now.
    const std::string ids = xdotool({"search", "--onlyvisible", "--name", "^Orvanta Launcher$"});
    if (const std::string id = first_window_id(ids); !id.empty() && id != id_) {
      id_ = id;
      input_ = std::make_unique<WindowInput>(display_, std::stoul(id_));
    }
    return std::nullopt;
  }
  const std::string bytes = read_file(file);
  return decode_picture(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

::testing::AssertionResult tiles_show(LauncherWindow& window, TileWord first, TileWord second,
                                      std::chrono::milliseconds timeout) {
  TileWord seen_first = TileWord::None, seen_second = TileWord::None;
  bool ok = eventually(
      [&] {
        auto shot = window.shoot();
        if (!shot) return false;
        seen_first = tile_word(*shot, 0);
        seen_second = tile_word(*shot, 1);
        return seen_first == first && seen_second == second;
      },
      timeout);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "first tile: " << seen_first << ", second tile: " << seen_second;
}

}  // namespace orvanta::test
