// The embedded DejaVu faces and the bakes drawing code picks from.
#include "launcher/fonts.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "gui/headless_ui.h"
#include "launcher/draw.h"
#include "launcher/game_state.h"
#include "launcher/log_view.h"
#include "orvanta_assets.h"
#include "orvanta_fonts.h"

namespace orvanta::test {
namespace {

// Checks which baked font the launcher hands out for a family and size, and what the glyphs of
// that font look like once drawn. Every test creates a HeadlessUi before it calls font_for or
// text_size, because both answer from the fonts of the current context. The tests either look a
// glyph up in the returned font or draw a frame and measure the vertices that come back. Sizes are
// given in points, and a context with a higher content scale bakes more pixels for the same point
// size.
TEST(Fonts, EmbeddedFacesAreDejaVu237WithTheHairSpace) {
  EXPECT_EQ(FONT_BOLD_SIZE, 708920u);
  EXPECT_EQ(FONT_DISPLAY_SIZE, 614068u);
  HeadlessUi ui;
  struct Case {
    Family family;
    float size;
  };
  const Case cases[] = {{Family::Bold, 11}, {Family::Display, 24}, {Family::Proportional, 12.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.family));
    ImFont* font = font_for(c.family, c.size);
    ASSERT_NE(font, nullptr);
    // The lookup without fallback returns null for a character the face lacks. FindGlyph would
    // return the replacement glyph instead, and the width checks below would then measure the
    // wrong character.
    const ImFontGlyph* hair = font->FindGlyphNoFallback(0x200A);
    ASSERT_NE(hair, nullptr);
    EXPECT_GT(hair->AdvanceX, 0);
    // A hair space as wide as an ordinary one would spread the spaced labels too far to fit their
    // buttons.
    EXPECT_LT(hair->AdvanceX, font->FindGlyphNoFallback(' ')->AdvanceX);
  }
  // Two different faces: the condensed oblique is narrower.
  EXPECT_LT(text_size(Family::Display, 24, "ORVANTA").x, text_size(Family::Bold, 24, "ORVANTA").x);
}

TEST(Fonts, EachSizeIsServedByTheNearestBakeNotSmallerThanIt) {
  HeadlessUi ui;
  struct Case {
    Family family;
    float asked, baked;
  };
  // An exact bake wins. Otherwise the next larger one is taken, so 14 gives 15 and 16.5 gives 17.
  // Past the largest bake the largest serves, so 40 gives 17, and below the smallest the smallest
  // does, so 5 gives 9.
  const Case cases[] = {
      {Family::Bold, 11, 11},
      {Family::Bold, 10.5f, 10.5f},
      {Family::Bold, 9, 9},
      {Family::Bold, 9.5f, 9.5f},
      {Family::Bold, 16.5f, 17},
      {Family::Bold, 14, 15},
      {Family::Bold, 40, 17},
      {Family::Bold, 5, 9},
      {Family::Display, 30, 30},
      {Family::Display, 24, 24},
      {Family::Proportional, 12.5f, 12.5f},
      {Family::Monospace, 13, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.family) << " at " << c.asked);
    ImFont* font = font_for(c.family, c.asked);
    ASSERT_NE(font, nullptr);
    EXPECT_FLOAT_EQ(font->FontSize, c.baked);
  }
  // Dear ImGui uses FontDefault for text drawn without a pushed font, so such text comes out in
  // the proportional face.
  EXPECT_EQ(ImGui::GetIO().FontDefault, font_for(Family::Proportional, 13));
}

TEST(Fonts, TextKeepsItsSizeInPointsOnAHighDpiScreen) {
  const std::string text = spaced_text("CHECK FOR UPDATES");
  // Declared outside the block because the first context must be gone before the second one is
  // made, while its measured width is still needed.
  float at_1x = 0;
  {
    HeadlessUi ui(ImVec2(900, 600), 1.0f);
    at_1x = text_size(Family::Bold, 13, text).x;
  }
  HeadlessUi ui(ImVec2(900, 600), 2.0f);
  // At scale 2 the 13-point font is baked at 26 pixels, and the global scale of 0.5 checked below
  // brings 26 back to 13 points.
  EXPECT_FLOAT_EQ(font_for(Family::Bold, 13)->FontSize, 26);
  EXPECT_NEAR(text_size(Family::Bold, 13, text).x, at_1x, 1.0f);
  EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 0.5f);
}

TEST(Fonts, ProportionalTextCoversOtherScriptsOfFolderNames) {
  HeadlessUi ui;
  ImFont* font = font_for(Family::Proportional, 12.5f);
  // One sample for each script or range: é, Ł, Cyrillic Ж, Greek Ω and the ellipsis.
  for (ImWchar c : {ImWchar(0x00e9), ImWchar(0x0141), ImWchar(0x0416), ImWchar(0x03a9), ImWchar(0x2026)}) {
    SCOPED_TRACE(c);
    EXPECT_NE(font->FindGlyphNoFallback(c), nullptr);
  }
}

TEST(DrawText, AnchorsPlaceTheLineAroundThePoint) {
  HeadlessUi ui;
  const float width = text_size(Family::Bold, 17, "READY").x;
  struct Case {
    Anchor anchor;
    float left;
  };
  // The point is (300, 200) in each case. It is the left end, the right end or the middle of the
  // line, so the left edge moves back by nothing, the whole width or half of it.
  const Case cases[] = {
      {Anchor::LeftCentre, 300}, {Anchor::RightCentre, 300 - width}, {Anchor::Centre, 300 - width / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.anchor));
    Frame f = ui.frame([&] {
      draw_text(ImGui::GetForegroundDrawList(), Family::Bold, 17, ImVec2(300, 200), c.anchor, COLOR_TEXT, "READY");
    });
    // The text is all this frame draws, so the bounds of the glyphs in the whole window are the
    // bounds of the line. The tolerances allow for ink that does not fill its advance exactly.
    Rect b = bounds(f.glyphs(Rect{0, 0, 900, 600}));
    EXPECT_NEAR(b.x0, c.left, 1.5f);
    EXPECT_NEAR(b.x1, c.left + width, 1.5f);
    EXPECT_NEAR((b.y0 + b.y1) / 2, 200, 1.0f);
  }
}

TEST(Fonts, EveryFamilyDrawsAMissingCharacterAsItsOwnReplacementGlyph) {
  HeadlessUi ui;
  struct Case {
    const char* name;
    Family family;
    float size;
  };
  const Case cases[] = {{"bold", Family::Bold, 11},
                        {"display", Family::Display, 24},
                        {"proportional", Family::Proportional, 12.5f},
                        {"monospace", Family::Monospace, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImFont* font = font_for(c.family, c.size);
    ASSERT_NE(font, nullptr);
    ASSERT_NE(font->FallbackGlyph, nullptr);
    EXPECT_EQ(font->FallbackChar, 0xFFFD);
    EXPECT_EQ(font->FallbackGlyph->Codepoint, 0xFFFDu);
    // A CJK character is in none of the ranges.
    EXPECT_EQ(font->FindGlyph(0x4E2D), font->FallbackGlyph);
    // The question mark must stay a glyph of its own, or a real "?" in a text could not be told
    // from a missing character.
    EXPECT_NE(font->FindGlyph('?'), font->FallbackGlyph);
  }
}

TEST(Fonts, TheLogIsDejaVuSansMonoCoveringTheScriptsOfTheOtherTexts) {
  EXPECT_EQ(FONT_MONO_SIZE, 343140u);
  HeadlessUi ui;
  ImFont* mono = font_for(Family::Monospace, 13);
  ASSERT_NE(mono, nullptr);
  // In a monospaced face one character gives the cell width, and the others are compared with it.
  const float cell = mono->FindGlyphNoFallback('W')->AdvanceX;
  // Cyrillic, Greek, Latin Extended, the en dash and the ellipsis, each one cell wide.
  for (ImWchar c :
       {ImWchar('i'), ImWchar(0x0416), ImWchar(0x03a9), ImWchar(0x0141), ImWchar(0x2013), ImWchar(0x2026)}) {
    SCOPED_TRACE(c);
    const ImFontGlyph* glyph = mono->FindGlyphNoFallback(c);
    ASSERT_NE(glyph, nullptr);
    EXPECT_FLOAT_EQ(glyph->AdvanceX, cell);
  }
}

// The log line of a label with a dash and a Cyrillic word, at the content
// scales of common screens: every character is its own glyph (the only "?"
// drawn is the label's own), and the line, descenders included, lies inside
// the 20-point log area.
TEST(Fonts, LogLinesKeepTheirCharactersAndDescendersAtEveryScale) {
  const std::string line = "Server version Весна – gjpqy ready? (2026-03-01)";
  const Rect area{40, 548, 664, 568};  // the log area of a 900 x 600 window
  for (float scale : {1.0f, 1.25f, 1.5f, 2.0f}) {
    SCOPED_TRACE(scale);
    HeadlessUi ui(ImVec2(900, 600), scale);
    std::array<GameState, 2> games;
    games[0].log = {line};
    Frame f;
    // Dear ImGui lays a window out from the content size measured in the frame before, so the
    // second frame is the one examined.
    for (int i = 0; i < 2; ++i) {
      f = ui.frame([&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(900, 600));
        ImGui::Begin("##test", nullptr, ImGuiWindowFlags_NoDecoration);
        draw_log_view(area, games, 0);
        ImGui::End();
      });
    }
    // Glyphs are collected from 20 points around the area too, so that a line sticking out is
    // caught by the bounds below and not left out of them.
    const auto glyphs = f.glyphs(grow(area, 20));
    ASSERT_FALSE(glyphs.empty());
    const Rect b = bounds(glyphs);
    EXPECT_GE(b.y0, area.y0);
    EXPECT_LE(b.y1, area.y1);
    const ImFontGlyph* question = font_for(Family::Monospace, 13)->FindGlyphNoFallback('?');
    const ImFontGlyph* replacement = font_for(Family::Monospace, 13)->FallbackGlyph;
    int questions = 0, replacements = 0;
    for (const ImDrawVert& v : glyphs) {
      // A glyph is a quad with one vertex at its top left texture corner, so matching U0 and V0
      // counts each drawn character once.
      questions += v.uv.x == question->U0 && v.uv.y == question->V0;
      replacements += v.uv.x == replacement->U0 && v.uv.y == replacement->V0;
    }
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(replacements, 0);
  }
}

}  // namespace
}  // namespace orvanta::test
