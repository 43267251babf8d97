#include "launcher/log_view.h"

#include <imgui.h>

#include <string>

#include "updater/text_escape.h"

namespace orvanta {

void draw_log_view(const Rect& area, std::span<const GameState> games, std::size_t selected) {
  // A size of zero or less would ask ImGui for "the rest of the window".
  if (!(area.width() > 0 && area.height() > 0)) return;
  ImGui::SetCursorScreenPos(ImVec2(area.x0, area.y0));
  // One identity for both games: they share the scroll position.
  ImGui::BeginChild("log", ImVec2(area.width(), area.height()), false, ImGuiWindowFlags_NoBackground);
  ImGui::PushFont(font_for(Family::Monospace, 13));
  ImGui::PushStyleColor(ImGuiCol_Text, COLOR_TEXT_SECONDARY);
  ImGui::PushTextWrapPos(0.0f);
  // Lines quote the server (paths, labels, error texts): each is escaped on
  // its way to the screen, without a copy when there is nothing to escape.
  std::string storage;
  for (const std::string& line : games[selected].log) {
    const std::string_view shown = escaped_view(line, storage);
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  }
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  // At the end (or with everything in sight) the view follows new lines;
  // once scrolled up it stays put until scrolled back down.
  if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
}

}  // namespace orvanta
