#include "launcher/fonts.h"

#include <imgui.h>

namespace orvanta {

void register_fonts(float content_scale) {
  ImGuiIO& io = ImGui::GetIO();
  ImFontConfig cfg;
  cfg.SizePixels = 13.0f * content_scale;
  io.Fonts->AddFontDefault(&cfg);
  io.FontGlobalScale = 1.0f / content_scale;
}

}  // namespace orvanta
