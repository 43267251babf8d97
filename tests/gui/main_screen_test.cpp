// The main screen drawn headlessly: tile geometry, pictures, shade, outlines,
// hover and selection, the logo and the phase words.
#include "launcher/main_screen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "gui/headless_ui.h"
#include "launcher/app.h"

namespace orvanta::test {
namespace {

const auto TILE0 = reinterpret_cast<ImTextureID>(std::uintptr_t{0x10});
const auto TILE1 = reinterpret_cast<ImTextureID>(std::uintptr_t{0x11});
const auto LOGO = reinterpret_cast<ImTextureID>(std::uintptr_t{0x12});

ImU32 only_color(const std::vector<ImDrawVert>& vertices) {
  if (vertices.empty()) return 0;
  for (const ImDrawVert& v : vertices) {
    if (v.col != vertices.front().col) return 0;
  }
  return vertices.front().col;
}

class MainScreen : public testing::Test {
 protected:
  void SetUp() override {
    app.tile_textures[0] = Texture{TILE0, 880, 520, nullptr};
    app.tile_textures[1] = Texture{TILE1, 880, 520, nullptr};
    app.logo_texture = Texture{LOGO, 512, 256, nullptr};
  }

  void open(ImVec2 display) {
    ui = std::make_unique<HeadlessUi>(display);
    content = Rect{0, 0, display.x, display.y};
  }

  Frame frame(std::optional<ImVec2> mouse = std::nullopt, bool down = false) {
    return ui->frame([this] { draw_main_screen(app); }, mouse, down);
  }

  // The closed outline of tile i: colour and stroke width, from the bounds of
  // its vertices (the stroke is centred on the tile's edge).
  struct Outline {
    ImU32 color = 0;
    float width = 0;
  };
  Outline outline(const Frame& f, std::size_t i) {
    Rect tile = tile_rect(content, i);
    for (ImU32 color : {COLOR_ACCENT, COLOR_ACCENT_LIGHT, COLOR_RULE}) {
      auto v = f.shapes(color, grow(tile, 2));
      if (v.empty()) continue;
      Rect b = bounds(v);
      return {color, b.width() - tile.width()};
    }
    return {};
  }

  LauncherApp app;
  std::unique_ptr<HeadlessUi> ui;
  Rect content;
};

TEST_F(MainScreen, TilesShareTheWidthAndTakeTheExtraHeight) {
  struct Case {
    float w, h;
    float tile_w, tile_h;
  };
  const Case cases[] = {
      {900, 600, 420, 314},   // the window's size at start
      {760, 520, 350, 234},   // its minimum size
      {1200, 900, 570, 614},  // enlarged: all extra height goes to the tiles
      {900, 400, 420, 150},   // too low: the tiles keep 150 points
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    open(ImVec2(c.w, c.h));
    Frame f = frame();
    const Rect expected[] = {{22, 96, 22 + c.tile_w, 96 + c.tile_h},
                             {22 + c.tile_w + 16, 96, 22 + 2 * c.tile_w + 16, 96 + c.tile_h}};
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      expect_rect(tile_rect(content, i), expected[i]);
      // The picture covers the whole tile.
      expect_rect(bounds(f.textured(i == 0 ? TILE0 : TILE1)), expected[i]);
    }
  }
}

TEST_F(MainScreen, PictureIsCroppedEvenlyOnItsLongSide) {
  struct Case {
    float tile_w, tile_h, tex_w, tex_h;
    float u, v;
  };
  const Case cases[] = {
      {420, 314, 880, 520, 0.104806f, 0},  // 880 x 520 scaled by 314/520 loses 10.5 % each side
      {420, 314, 420, 314, 0, 0},          // the tile's own aspect ratio: shown whole
      {420, 314, 840, 628, 0, 0},
      {420, 314, 400, 600, 0, 0.250794f},  // a tall picture loses top and bottom
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tex_w << " x " << c.tex_h);
    UvRect uv = cover_uv(Rect{0, 0, c.tile_w, c.tile_h}, c.tex_w, c.tex_h);
    EXPECT_NEAR(uv.uv0.x, c.u, 1e-5);
    EXPECT_NEAR(uv.uv0.y, c.v, 1e-5);
    EXPECT_NEAR(uv.uv1.x, 1 - c.u, 1e-5);
    EXPECT_NEAR(uv.uv1.y, 1 - c.v, 1e-5);
  }

  // The same crop on screen, in a 420 x 314 tile.
  open(ImVec2(900, 600));
  auto v = frame().textured(TILE0);
  ASSERT_EQ(v.size(), 4u);
  float u0 = 1, u1 = 0, v0 = 1, v1 = 0;
  for (const ImDrawVert& p : v) {
    u0 = std::min(u0, p.uv.x), u1 = std::max(u1, p.uv.x);
    v0 = std::min(v0, p.uv.y), v1 = std::max(v1, p.uv.y);
  }
  EXPECT_NEAR(u0, 0.104806f, 1e-5);
  EXPECT_NEAR(u1, 0.895194f, 1e-5);
  EXPECT_NEAR(v0, 0, 1e-6);
  EXPECT_NEAR(v1, 1, 1e-6);
}

TEST_F(MainScreen, ShadeDarkensTheLowerPartInTwentyEightBands) {
  struct Case {
    int band, alpha;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {2, 1}, {14, 60}, {27, 223}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.band);
    EXPECT_EQ(shade_band_alpha(c.band), c.alpha);
  }

  open(ImVec2(900, 600));
  Frame f = frame();
  const Rect tile = tile_rect(content, 0);
  int drawn = 0;
  for (int b = 0; b < SHADE_BANDS; ++b) {
    SCOPED_TRACE(b);
    auto v = f.shapes(shade_color(shade_band_alpha(b)), grow(tile, 1.5f));
    if (shade_band_alpha(b) == 0) {
      EXPECT_TRUE(v.empty());  // nothing to see
      continue;
    }
    ++drawn;
    expect_rect(bounds(v), shade_band_rect(tile, b), 0.01f);
    if (b > 2) {
      EXPECT_GT(shade_band_alpha(b), shade_band_alpha(b - 1));
    }
  }
  EXPECT_EQ(drawn, 26);
  // The top 38 % stays clear; the last band reaches one point past the
  // bottom. Bands meet without overlapping: a shared row would be shaded
  // twice and show as a dark line.
  EXPECT_NEAR(shade_band_rect(tile, 0).y0, tile.y0 + 0.38f * 314, 1e-3);
  EXPECT_NEAR(shade_band_rect(tile, 27).y1, tile.y1 + 1, 1e-3);
  for (int b = 0; b + 1 < SHADE_BANDS; ++b) {
    SCOPED_TRACE(b);
    EXPECT_FLOAT_EQ(shade_band_rect(tile, b).y1, shade_band_rect(tile, b + 1).y0);
    EXPECT_NEAR(shade_band_rect(tile, b).height(), 0.62f * 314 / SHADE_BANDS, 1e-3);
  }
}

TEST_F(MainScreen, CornersAreCutWithTheBackgroundColour) {
  open(ImVec2(900, 600));
  Frame f = frame();
  const Rect tile = tile_rect(content, 1);
  expect_rect(bounds(f.shapes(COLOR_BACKGROUND, Rect{tile.x0, tile.y0, tile.x0 + 12, tile.y0 + 12})),
              Rect{tile.x0, tile.y0, tile.x0 + 12, tile.y0 + 12});
  expect_rect(bounds(f.shapes(COLOR_BACKGROUND, Rect{tile.x1 - 12, tile.y1 - 12, tile.x1, tile.y1})),
              Rect{tile.x1 - 12, tile.y1 - 12, tile.x1, tile.y1});
}

TEST_F(MainScreen, RestingTilesAreDimmedExceptTheSelectedOne) {
  open(ImVec2(900, 600));
  Frame f = frame(ImVec2(450, 60));  // over the header, not a tile
  EXPECT_EQ(f.cursor, ImGuiMouseCursor_Arrow);
  EXPECT_EQ(only_color(f.textured(TILE0)), COLOR_WHITE);
  EXPECT_EQ(only_color(f.textured(TILE1)), COLOR_TILE_DIM);
  Outline o0 = outline(f, 0), o1 = outline(f, 1);
  EXPECT_EQ(o0.color, COLOR_ACCENT);
  EXPECT_NEAR(o0.width, 2, 1e-3);
  EXPECT_EQ(o1.color, COLOR_RULE);
  EXPECT_NEAR(o1.width, 1, 1e-3);
}

TEST_F(MainScreen, HoveringATileLightsItUpAndShowsTheHand) {
  open(ImVec2(900, 600));
  Frame f = frame(centre(tile_rect(content, 1)));
  EXPECT_EQ(f.cursor, ImGuiMouseCursor_Hand);
  EXPECT_EQ(only_color(f.textured(TILE1)), COLOR_WHITE);
  Outline o1 = outline(f, 1);
  EXPECT_EQ(o1.color, COLOR_ACCENT_LIGHT);
  EXPECT_NEAR(o1.width, 1, 1e-3);
  EXPECT_EQ(app.selected, 0u);

  // The selected tile keeps its selection outline while hovered.
  f = frame(centre(tile_rect(content, 0)));
  EXPECT_EQ(f.cursor, ImGuiMouseCursor_Hand);
  Outline o0 = outline(f, 0);
  EXPECT_EQ(o0.color, COLOR_ACCENT);
  EXPECT_NEAR(o0.width, 2, 1e-3);
  EXPECT_EQ(outline(f, 1).color, COLOR_RULE);
}

TEST_F(MainScreen, AClickSelectsTheOtherTileInTheSameFrame) {
  open(ImVec2(900, 600));
  const ImVec2 at = centre(tile_rect(content, 1));
  frame(at);
  Frame pressed = frame(at, true);
  EXPECT_EQ(app.selected, 0u);  // a click registers on release
  Frame released = frame(at, false);
  EXPECT_EQ(app.selected, 1u);
  Outline o1 = outline(released, 1);
  EXPECT_EQ(o1.color, COLOR_ACCENT);
  EXPECT_NEAR(o1.width, 2, 1e-3);
  // Tile 0 was drawn before the click in that frame; from the next frame on
  // it rests.
  Frame next = frame(at);
  EXPECT_EQ(outline(next, 0).color, COLOR_RULE);
  EXPECT_EQ(only_color(next.textured(TILE0)), COLOR_TILE_DIM);
  EXPECT_EQ(outline(next, 1).color, COLOR_ACCENT);

  // Clicking the selected tile again keeps it selected; the first is reachable again.
  ui->click([this] { draw_main_screen(app); }, at);
  EXPECT_EQ(app.selected, 1u);
  ui->click([this] { draw_main_screen(app); }, centre(tile_rect(content, 0)));
  EXPECT_EQ(app.selected, 0u);
}

TEST_F(MainScreen, APressThatEndsOutsideTheTileSelectsNothing) {
  open(ImVec2(900, 600));
  const ImVec2 at = centre(tile_rect(content, 1));
  frame(at);
  frame(at, true);
  frame(ImVec2(450, 60), true);
  frame(ImVec2(450, 60), false);
  EXPECT_EQ(app.selected, 0u);
}

TEST_F(MainScreen, PhaseWordSitsAtTheBottomRightInItsColour) {
  struct Case {
    GamePhase phase;
    const char* word;
    ImU32 color;
  };
  const Case cases[] = {
      {GamePhase::Idle, "", 0},
      {GamePhase::Updating, "UPDATING", COLOR_ACCENT_LIGHT},
      {GamePhase::Ready, "READY", COLOR_READY},
      {GamePhase::Error, "ERROR", COLOR_ERROR},
      {GamePhase::ComingSoon, "COMING SOON", COLOR_TEXT_SECONDARY},
  };
  open(ImVec2(900, 600));
  const Rect tile = tile_rect(content, 0);
  const Rect area{tile.x1 - 150, tile.y1 - 32, tile.x1, tile.y1 - 8};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(phase_word(c.phase), c.word);
    app.games[0].phase = c.phase;
    auto glyphs = frame().glyphs(area);
    if (c.color == 0) {
      EXPECT_TRUE(glyphs.empty());
      continue;
    }
    ASSERT_FALSE(glyphs.empty());
    EXPECT_EQ(only_color(glyphs), c.color);
    Rect b = bounds(glyphs);
    float width = text_size(Family::Bold, 11, spaced_text(c.word)).x;
    EXPECT_NEAR(b.x1, tile.x1 - 16, 1.5f);  // anchored right at x1 - 16
    EXPECT_NEAR(b.x0, tile.x1 - 16 - width, 1.5f);
    EXPECT_NEAR((b.y0 + b.y1) / 2, tile.y1 - 20, 1.5f);
  }
}

TEST_F(MainScreen, LogoOnlyOnTheSecondTile) {
  struct Case {
    float w, h;
  };
  const Case cases[] = {{900, 600}, {760, 520}, {1400, 700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    open(ImVec2(c.w, c.h));
    Frame f = frame();
    auto v = f.textured(LOGO);
    ASSERT_EQ(v.size(), 4u);  // one picture
    const Rect tile = tile_rect(content, 1);
    float g = std::min(0.52f * tile.width(), 260.0f);
    expect_rect(bounds(v), Rect{tile.x1 - 14 - g, tile.y0 + 12, tile.x1 - 14, tile.y0 + 12 + g / 2}, 0.01f);
    EXPECT_EQ(only_color(v), COLOR_WHITE);
  }

  // Without a logo texture nothing stands in for it.
  app.logo_texture.reset();
  EXPECT_TRUE(frame().textured(LOGO).empty());
}

TEST_F(MainScreen, MissingPicturesLeaveShadeOutlineAndTexts) {
  app.tile_textures[0].reset();
  open(ImVec2(900, 600));
  Frame f = frame();
  EXPECT_TRUE(f.textured(TILE0).empty());
  EXPECT_EQ(outline(f, 0).color, COLOR_ACCENT);
  const Rect tile = tile_rect(content, 0);
  EXPECT_FALSE(f.shapes(shade_color(223), grow(tile, 1.5f)).empty());
  EXPECT_FALSE(f.glyphs(Rect{tile.x0, tile.y1 - 60, tile.x0 + 250, tile.y1}).empty());
}

TEST_F(MainScreen, HeaderTextsAndRule) {
  open(ImVec2(900, 600));
  Frame f = frame();
  // The rule spans the window on pixel row 40 (ImGui draws lines through
  // pixel centres).
  expect_rect(bounds(f.shapes(COLOR_RULE, Rect{-1, 38, 901, 42})), Rect{0.5f, 40, 900.5f, 41});
  struct Case {
    const char* what;
    Rect area;
    ImU32 color;
    float left, right;  // expected extent; NAN when not fixed
  };
  const float step_w = text_size(Family::Bold, 11, spaced_text("01 SELECT GAME / 02 UPDATE / 03 PLAY")).x;
  const Case cases[] = {
      {"title", Rect{0, 0, 400, 38}, COLOR_TEXT, 22, NAN},
      {"steps", Rect{450, 0, 900, 38}, COLOR_TEXT_SECONDARY, 900 - 22 - step_w, 878},
      {"heading", Rect{0, 45, 400, 94}, COLOR_TEXT, 22, NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = f.glyphs(c.area);
    ASSERT_FALSE(g.empty());
    EXPECT_EQ(only_color(g), c.color);
    Rect b = bounds(g);
    EXPECT_NEAR(b.x0, c.left, 2.0f);
    if (!std::isnan(c.right)) {
      EXPECT_NEAR(b.x1, c.right, 1.5f);
    }
  }
}

}  // namespace
}  // namespace orvanta::test
