#pragma once
// The launcher's typefaces: DejaVu Sans Bold ("bold", also the proportional
// face) and DejaVu Sans Condensed Bold Oblique ("display").
namespace orvanta {

// Installs the fonts on the current ImGui context, baked for `content_scale`
// pixels per point. Call once, before the first frame.
void register_fonts(float content_scale);

}  // namespace orvanta
