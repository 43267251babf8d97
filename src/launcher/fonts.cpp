#include "launcher/fonts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "orvanta_fonts.h"

namespace orvanta {
namespace {

// The screen's sizes in points. "bold" covers every half point from 9 to 13
// because a button label shrinks in 0.5 steps from 13 down to 9 until it fits.
constexpr float BOLD_SIZES[] = {9, 9.5f, 10, 10.5f, 11, 11.5f, 12, 12.5f, 13, 15, 17};
constexpr float DISPLAY_SIZES[] = {24, 30};
constexpr float PROPORTIONAL_SIZES[] = {12.5f, 13};
constexpr float MONOSPACE_SIZES[] = {13};

// Fixed labels and titles: Latin-1, and the start of General Punctuation
// for the hair space (U+200A) that letter spacing puts between characters.
// Every family carries U+FFFD: ImGui draws a missing character with the
// font's own replacement glyph when the font has one, and with its "?" only
// when it has none.
constexpr ImWchar LABEL_RANGES[] = {0x0020, 0x00FF, 0x2000, 0x2027, 0xFFFD, 0xFFFD, 0};
// Values from outside (install folders, release labels, error texts) may be
// in any European script DejaVu covers.
constexpr ImWchar TEXT_RANGES[] = {0x0020, 0x017F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000,
                                   0x206F, 0x20A0, 0x20CF, 0xFFFD, 0xFFFD, 0};

// Two horizontal samples per pixel keep small text evenly spaced; ImGui's
// default of three makes the atlas half as large again for no visible gain.
constexpr int OVERSAMPLE_H = 2;

const char* family_name(Family family) {
  switch (family) {
    case Family::Bold:
      return "bold";
    case Family::Display:
      return "display";
    case Family::Proportional:
      return "proportional";
    case Family::Monospace:
      break;
  }
  return "monospace";
}

// Each bake is labelled "<family> <size>" in its ImFontConfig, so a lookup
// needs no table beside the atlas and can never see fonts of a destroyed one.
void label(ImFontConfig& cfg, Family family, float size) {
  std::snprintf(cfg.Name, sizeof(cfg.Name), "%s %g", family_name(family), static_cast<double>(size));
}

bool read_label(const ImFont* font, Family family, float& size) {
  if (font == nullptr || font->ConfigData == nullptr) return false;
  const char* name = font->ConfigData->Name;
  const char* word = family_name(family);
  std::size_t n = std::strlen(word);
  if (std::strncmp(name, word, n) != 0 || name[n] != ' ') return false;
  char* end = nullptr;
  size = std::strtof(name + n + 1, &end);
  return end != name + n + 1 && *end == '\0';
}

ImFont* add_face(ImFontAtlas& atlas, Family family, float size, float pixels, const unsigned char* data,
                 std::size_t bytes, const ImWchar* ranges) {
  ImFontConfig cfg;
  label(cfg, family, size);
  cfg.FontDataOwnedByAtlas = false;  // the bytes are the program's own constant data
  cfg.FontNo = 0;
  cfg.OversampleH = OVERSAMPLE_H;
  // ImGui never writes to font data it does not own.
  return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data), static_cast<int>(bytes), pixels, &cfg, ranges);
}

void merge_default_font(ImFontAtlas& atlas, float pixels) {
  ImFontConfig cfg;
  std::snprintf(cfg.Name, sizeof(cfg.Name), "default fallback");
  cfg.MergeMode = true;
  cfg.SizePixels = pixels;
  cfg.OversampleH = cfg.OversampleV = 1;
  cfg.PixelSnapH = true;
  atlas.AddFontDefault(&cfg);
}

}  // namespace

BakedSizes baked_sizes(Family family) {
  switch (family) {
    case Family::Bold:
      return {BOLD_SIZES, static_cast<int>(std::size(BOLD_SIZES))};
    case Family::Display:
      return {DISPLAY_SIZES, static_cast<int>(std::size(DISPLAY_SIZES))};
    case Family::Proportional:
      return {PROPORTIONAL_SIZES, static_cast<int>(std::size(PROPORTIONAL_SIZES))};
    case Family::Monospace:
      break;
  }
  return {MONOSPACE_SIZES, static_cast<int>(std::size(MONOSPACE_SIZES))};
}

ImFont* register_fonts(ImFontAtlas& atlas, float content_scale) {
  if (!(content_scale > 0.0f)) content_scale = 1.0f;
  ImFont* widget_font = nullptr;
  for (Family family : {Family::Proportional, Family::Bold, Family::Display, Family::Monospace}) {
    BakedSizes sizes = baked_sizes(family);
    for (int i = 0; i < sizes.count; ++i) {
      float size = sizes.sizes[i];
      float pixels = size * content_scale;
      switch (family) {
        case Family::Proportional:
          if (ImFont* font = add_face(atlas, family, size, pixels, FONT_BOLD, FONT_BOLD_SIZE, TEXT_RANGES);
              size == 13) {
            widget_font = font;
          }
          merge_default_font(atlas, pixels);
          break;
        case Family::Bold:
          add_face(atlas, family, size, pixels, FONT_BOLD, FONT_BOLD_SIZE, LABEL_RANGES);
          break;
        case Family::Display:
          add_face(atlas, family, size, pixels, FONT_DISPLAY, FONT_DISPLAY_SIZE, LABEL_RANGES);
          break;
        case Family::Monospace:
          // The log shows the same outside texts as the panel's values, so
          // it covers the same scripts.
          add_face(atlas, family, size, pixels, FONT_MONO, FONT_MONO_SIZE, TEXT_RANGES);
          break;
      }
    }
  }
  return widget_font;
}

void register_fonts(float content_scale) {
  if (!(content_scale > 0.0f)) content_scale = 1.0f;
  ImGuiIO& io = ImGui::GetIO();
  io.FontDefault = register_fonts(*io.Fonts, content_scale);
  // Fonts are baked in pixels; widgets lay out in points.
  io.FontGlobalScale = 1.0f / content_scale;
}

ImFont* font_for(Family family, float size) {
  if (ImGui::GetCurrentContext() == nullptr) return nullptr;
  ImFont* best = nullptr;
  float best_size = 0;
  bool best_fits = false;
  for (ImFont* font : ImGui::GetIO().Fonts->Fonts) {
    float baked = 0;
    if (!read_label(font, family, baked)) continue;
    bool fits = baked >= size;
    // Prefer the smallest bake that is large enough, else the largest one.
    bool better =
        best == nullptr || (fits && (!best_fits || baked < best_size)) || (!fits && !best_fits && baked > best_size);
    if (better) {
      best = font;
      best_size = baked;
      best_fits = fits;
    }
  }
  return best ? best : ImGui::GetFont();
}

}  // namespace orvanta
