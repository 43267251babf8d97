// The log in the real window at a content scale of 1.5: a release label with
// a dash and a Cyrillic word is drawn with its own letters in the log's
// monospace face, not as a row of "?".
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/launcher_screen.h"
#include "launcher/fonts.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/release_signer.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"

namespace orvanta::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr float SCALE = 1.5f;
// The log area of a 900 x 600 window, in pixels at SCALE.
constexpr Rect LOG_AREA{40 * SCALE, 548 * SCALE, 664 * SCALE, 568 * SCALE};
// "Server version {label} ({released})": the label begins at cell 15.
const std::string LABEL = "Весна – ready?";
constexpr int FIRST_LABEL_CELL = 15;

// The width of one cell of the log's face in pixels at SCALE, as the launcher
// lays it out.
float cell_width() {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::SetCurrentContext(context);
  ImGui::GetIO().IniFilename = nullptr;
  register_fonts(SCALE);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  const float cell = font_for(Family::Monospace, 13)->FindGlyph('W')->AdvanceX;
  ImGui::DestroyContext(context);
  ImGui::SetCurrentContext(previous);
  return cell;
}

// Ink of one pixel over the dark panel: how far it is from the panel's fill.
int ink(const Image& shot, int x, int y) {
  const Pixel p = pixel_at(shot, x, y);
  return std::abs(p.r - 0x15) + std::abs(p.g - 0x19) + std::abs(p.b - 0x1f);
}

// The ink of cell `index` of the log's top line, as rows of pixels.
std::vector<int> cell(const Image& shot, float width, int index) {
  std::vector<int> out;
  const int x0 = static_cast<int>(std::lround(LOG_AREA.x0 + width * static_cast<float>(index)));
  const int y0 = static_cast<int>(LOG_AREA.y0);
  for (int y = y0; y < y0 + static_cast<int>(13 * SCALE) + 1; ++y) {
    for (int x = x0; x < x0 + static_cast<int>(width); ++x) out.push_back(ink(shot, x, y));
  }
  return out;
}

long difference(const std::vector<int>& a, const std::vector<int>& b) {
  long sum = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) sum += std::abs(a[i] - b[i]);
  return sum;
}

long total(const std::vector<int>& a) {
  long sum = 0;
  for (int v : a) sum += v;
  return sum;
}

// The rightmost column with ink in the log's top line; -1 for none.
int last_ink_column(const Image& shot) {
  int last = -1;
  for (int y = static_cast<int>(LOG_AREA.y0); y < static_cast<int>(LOG_AREA.y0 + 13 * SCALE); ++y) {
    for (int x = static_cast<int>(LOG_AREA.x0); x < static_cast<int>(LOG_AREA.x1); ++x) {
      if (ink(shot, x, y) > 150) last = std::max(last, x);
    }
  }
  return last;
}

TEST(LogOnScreen, ALabelWithADashAndACyrillicWordKeepsItsLettersAtScale1_5) {
  Xvfb x(2000, 1400);
  ProcessOptions dpi;
  dpi.argv = {"/bin/sh", "-c", "echo 'Xft.dpi: 144' | xrdb -merge -nocpp"};
  dpi.set_env = {{"DISPLAY", x.display()}};
  ASSERT_EQ(run_command(dpi, nullptr, 20s), 0);

  NginxServer nginx;
  ReleaseSigner signer;
  ReleaseRecipe recipe;
  recipe.label = LABEL;
  recipe.files = {ReleaseFile::text("Orvanta Racing.exe", "#!/bin/sh\n")};
  publish_release(nginx.root(), signer, recipe);

  TempDir home;
  ProcessOptions o = launcher_options(home.path(), x.display());
  const Settings s = nginx.settings();
  o.set_env["ORVANTA_DOWNLOAD_BASE_URL"] = s.download_base_url;
  o.set_env["ORVANTA_DOWNLOAD_USER"] = s.download_user;
  o.set_env["ORVANTA_DOWNLOAD_PASSWORD"] = s.download_password;
  o.set_env["ORVANTA_RELEASE_PUBLIC_KEY"] = signer.public_key_hex();
  o.set_env["ORVANTA_CA_FILE"] = *s.ca_file;
  o.stdout_file = o.stderr_file = home / "launcher.log";
  Process launcher(o);
  LauncherWindow window(x.display(), home.path());
  ASSERT_TRUE(window.find(launcher, 30s)) << read_file(home / "launcher.log");

  // Once the check is done, every line of it is in the log.
  const fs::path installed = home / "Orvanta Racing Reborn";
  ASSERT_TRUE(eventually([&] { return fs::exists(installed / ".ovr_version") || !launcher.running(); }, 30s));
  ASSERT_TRUE(launcher.running()) << read_file(home / "launcher.log");

  // F2 shows the log: pressed again while the log area is empty, in case the
  // window had not taken the keyboard yet. Then the wheel
  // over the log scrolls it to its first line, the one with the label.
  window.point_at(LOG_AREA.x0 + 100, LOG_AREA.y0 + 10);
  const float width = cell_width();
  const int line_end = static_cast<int>(LOG_AREA.x0 + width * 40);  // the label line is 42 cells long
  std::optional<Image> shot;
  bool scrolled_up = false;  // far more wheel turns than the log is long
  ASSERT_TRUE(eventually(
      [&] {
        shot = window.shoot();
        if (!shot || shot->width != 1350) return false;
        const int end = last_ink_column(*shot);
        if (scrolled_up && end > line_end) return true;
        if (end < 0) {
          window.press("F2");
        } else {
          window.xdotool({"click", "--repeat", "10", "4"});
          scrolled_up = true;
        }
        return false;
      },
      30s))
      << read_file(home / "launcher.log");
  fs::create_directories(fs::path(ORVANTA_BINARY_DIR) / "e2e-shots");
  fs::copy_file(home / "shot.png", fs::path(ORVANTA_BINARY_DIR) / "e2e-shots/log-at-1.5.png",
                fs::copy_options::overwrite_existing);

  // "Server version Весна – ready?": the "e" of cells 1 and 4 are one glyph
  // at two places, which is how alike two equal glyphs look here.
  const long same = difference(cell(*shot, width, 1), cell(*shot, width, 4));
  const auto question = cell(*shot, width, FIRST_LABEL_CELL + 13);
  ASSERT_GT(total(question), 0) << "no \"?\" where the label ends";
  struct Case {
    const char* letter;
    int index;
  };
  const Case cases[] = {{"В", 0}, {"е", 1}, {"с", 2}, {"н", 3}, {"а", 4}, {"–", 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letter);
    const auto letter = cell(*shot, width, FIRST_LABEL_CELL + c.index);
    EXPECT_GT(total(letter), 0);
    EXPECT_GT(difference(letter, question), 3 * same + 1000);
  }
}

}  // namespace
}  // namespace orvanta::test
