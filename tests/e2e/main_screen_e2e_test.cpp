// The main screen as the player sees it: the real launcher under Xvfb,
// photographed, and a few pixels read back from the photograph.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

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

Pixel at(const Image& image, int x, int y) {
  const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
  return {p[0], p[1], p[2]};
}

bool near(Pixel p, Pixel q, int tolerance) {
  return std::abs(p.r - q.r) <= tolerance && std::abs(p.g - q.g) <= tolerance && std::abs(p.b - q.b) <= tolerance;
}

TEST(MainScreenOnScreen, ShowsTheTilesTheirPicturesAndTheLogo) {
  Xvfb x;
  TempDir home;
  ProcessOptions o = launcher_options(home.path(), x.display());
  o.stdout_file = o.stderr_file = home / "launcher.log";
  Process launcher(o);
  LauncherWindow window(x.display(), home.path());
  ASSERT_TRUE(window.find(launcher, 30s)) << read_file(home / "launcher.log");

  // Both checks fail at once against the closed port; once both tiles say
  // so, the screen rests.
  ASSERT_TRUE(tiles_show(window, TileWord::Error, TileWord::Error, 30s));
  auto image = window.shoot();
  ASSERT_TRUE(image) << "no screenshot";
  ASSERT_EQ(image->width, 900);
  ASSERT_EQ(image->height, 600);

  // Background below the game panel, in its 22-point bottom margin.
  EXPECT_TRUE(near(at(*image, 450, 580), {0x08, 0x09, 0x0c}, 1));
  // The first tile is selected: a 2-point #ff8200 outline on its left edge.
  EXPECT_TRUE(near(at(*image, 21, 250), {0xff, 0x82, 0x00}, 24));
  EXPECT_TRUE(near(at(*image, 22, 250), {0xff, 0x82, 0x00}, 24));

  // Its picture fills the tile's clear upper part.
  int drawn = 0, total = 0;
  for (int y = 110; y < 200; y += 3) {
    for (int xx = 40; xx < 420; xx += 3) {
      ++total;
      if (!near(at(*image, xx, y), {0x08, 0x09, 0x0c}, 6)) ++drawn;
    }
  }
  EXPECT_GT(drawn, total * 3 / 4);

  // The second tile rests dimmed (#969696 tint), so only the logo drawn over
  // it in full colour has bright orange: look for it where it belongs.
  int bright = 0;
  for (int y = 108; y < 217; ++y) {
    for (int xx = 646; xx < 864; ++xx) {
      Pixel p = at(*image, xx, y);
      if (p.r > 200 && p.g > 100 && p.b < 90) ++bright;
    }
  }
  EXPECT_GT(bright, 1000);
  int bright_elsewhere = 0;
  for (int y = 230; y < 300; ++y) {
    for (int xx = 470; xx < 870; ++xx) {
      Pixel p = at(*image, xx, y);
      if (p.r > 200 && p.g > 100 && p.b < 90) ++bright_elsewhere;
    }
  }
  EXPECT_EQ(bright_elsewhere, 0);
}

}  // namespace
}  // namespace orvanta::test
