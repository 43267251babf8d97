#include "launcher/main_screen.h"

#include <imgui.h>

#include "launcher/app.h"
#include "launcher/catalogue.h"

namespace orvanta {

void draw_main_screen(LauncherApp& app) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0x08, 0x09, 0x0c, 0xff));
  ImGui::Begin("##main", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  for (std::size_t i = 0; i < app.games.size(); ++i) {
    ImGui::Text("%.*s: %s", static_cast<int>(GAMES[i].title.size()), GAMES[i].title.data(),
                app.games[i].status.c_str());
  }
  ImGui::End();
}

}  // namespace orvanta
