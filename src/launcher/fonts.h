#pragma once
// The launcher's typefaces: DejaVu Sans Bold ("bold", also the proportional
// face), DejaVu Sans Condensed Bold Oblique ("display") and DejaVu Sans Mono
// (the log), compiled into the program.
//
// Dear ImGui has no font families, only fonts baked at one pixel size each.
// A family here is a set of bakes, one per size the screen uses; drawing code
// asks font_for() and passes its size in points to ImDrawList::AddText.
#include <imgui.h>

namespace orvanta {

enum class Family {
  Bold,          // DejaVu Sans Bold alone
  Display,       // DejaVu Sans Condensed Bold Oblique
  Proportional,  // DejaVu Sans Bold with ImGui's default font as fallback
  Monospace,     // DejaVu Sans Mono, for the log
};

// Point sizes baked for each family, ascending. Sizes in between are drawn
// from the next larger bake (scaled down by ImGui).
struct BakedSizes {
  const float* sizes;
  int count;
};
BakedSizes baked_sizes(Family family);

// Adds every bake to `atlas` at `content_scale` pixels per point, labelled
// for font_for(). The font bytes are referenced, not copied. Returns the
// proportional font at 13 points, for ImGui's own widgets.
ImFont* register_fonts(ImFontAtlas& atlas, float content_scale);

// The same on the current ImGui context, which also makes the proportional
// font ImGui's default and scales widget text back to points. Call once,
// before the first frame.
void register_fonts(float content_scale);

// The bake of `family` that serves `size` points: the smallest baked size not
// below it, else the largest. Falls back to the current font when no fonts
// were registered on the current context's atlas.
ImFont* font_for(Family family, float size);

}  // namespace orvanta
