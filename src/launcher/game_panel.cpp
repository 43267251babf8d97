#include "launcher/game_panel.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <string>

#include "launcher/app_state.h"
#include "launcher/focus.h"
#include "launcher/launch.h"
#include "launcher/log_view.h"
#include "platform/platform.h"
#include "updater/catalogue.h"

namespace orvanta {
namespace {

constexpr float MARGIN = 22;       // sides and bottom of the panel
constexpr float BELOW_TILES = 16;  // gap between the tiles and the panel
constexpr float INSET = 18;        // text column and button column from the panel's edges
constexpr float BUTTON_WIDTH = 180;
constexpr float LABEL_PADDING = 48;  // a label keeps 24 points clear on each side
constexpr float SMALLEST_LABEL = 9;
constexpr float LABEL_STEP = 0.5f;
// Used both to measure the banner in banner_block and to draw it, so that the block matches the
// text.
constexpr float BANNER_SIZE = 11.5f;

}  // namespace

PanelLayout panel_layout(const Rect& c, float tile_bottom) {
  const float t = tile_bottom + BELOW_TILES;
  const float l = c.x0 + MARGIN, r = c.x1 - MARGIN, b = c.y1 - MARGIN;
  const float pw = r - l;
  const float bx0 = r - INSET - BUTTON_WIDTH, bx1 = r - INSET;
  PanelLayout layout;
  layout.panel = {l, t, r, b};
  layout.text_x = l + INSET;
  layout.primary_button = {bx0, t + 18, bx1, t + 64};
  layout.secondary_button = {bx0, t + 74, bx1, t + 104};
  // 236 is both insets, the button width and a gap of 20, so the track ends 20 points left of the
  // buttons. With l = 22 and r = 858 the track runs from 40 to 640 and the buttons from 660 to
  // 840.
  layout.progress_track = {l + INSET, t + 86, l + INSET + pw - 236, t + 94};
  layout.log_area = {l + INSET, t + 122, bx0 - 16, b - 10};
  return layout;
}

// The values are the primary label, whether it is enabled, and whether a check may start. Updating
// blocks the check button, so a press cannot start a second run of a game while one is under way.
// After an error PLAY stays disabled until a check succeeds.
ButtonStates button_states(GamePhase phase) {
  switch (phase) {
    case GamePhase::Updating:
      return {"UPDATING", false, false};
    case GamePhase::Ready:
      return {"PLAY", true, true};
    case GamePhase::ComingSoon:
      return {"SOON", false, true};
    case GamePhase::Idle:
    case GamePhase::Error:
      break;
  }
  return {"PLAY", false, true};
}

float progress_fraction(GamePhase phase, float progress) {
  if (phase == GamePhase::Ready) return 1.0f;
  if (progress > 1.0f) return 1.0f;
  // NaN fails both comparisons and ends up as 0, like a negative value, so the fill never leaves
  // the track.
  return progress >= 0.0f ? progress : 0.0f;
}

ButtonStyle button_style(bool primary, bool enabled, bool hovered) {
  const float size = primary ? 17.0f : 13.0f;
  // Disabled wins over hovered and primary for the colours; only the starting label size still
  // follows primary.
  if (!enabled) return {COLOR_BUTTON_FILL, COLOR_RULE, COLOR_TEXT_SECONDARY, size};
  if (primary) {
    return hovered ? ButtonStyle{COLOR_ACCENT_LIGHT, COLOR_PRIMARY_HOVER_EDGE, COLOR_PRIMARY_TEXT, size}
                   : ButtonStyle{COLOR_ACCENT, COLOR_ACCENT_LIGHT, COLOR_PRIMARY_TEXT, size};
  }
  return hovered ? ButtonStyle{COLOR_SECONDARY_HOVER_FILL, COLOR_ACCENT, COLOR_ACCENT_LIGHT, size}
                 : ButtonStyle{COLOR_BUTTON_FILL, COLOR_RULE, COLOR_TEXT, size};
}

// Tries sizes half a point apart, such as 13, 12.5 and 12, until the text fits. The floor wins
// over the width: a label too wide even at 9 is returned as 9 and eats into the padding. With no
// font the text measures 0, so a start size of at least 9 is kept.
float fit_label_size(std::string_view text, float start_size, float max_width) {
  float size = start_size;
  while (text_size(Family::Bold, size, text).x > max_width && size > SMALLEST_LABEL) {
    size -= LABEL_STEP;
  }
  return size < SMALLEST_LABEL ? SMALLEST_LABEL : size;
}

void draw_info_row(ImDrawList* draw, float x, float y, std::string_view label, std::string_view value, ImU32 color) {
  draw_text(draw, Family::Bold, 10.5f, ImVec2(x, y), Anchor::LeftCentre, COLOR_TEXT_SECONDARY, spaced_text(label));
  draw_text(draw, Family::Proportional, 12.5f, ImVec2(x + 92, y), Anchor::LeftCentre, color, value);
}

bool draw_button(const Rect& rect, std::string_view label, bool primary, bool enabled) {
  // The label is the identity, so a button whose label changes is a new
  // button: a press that began on UPDATING never completes on PLAY.
  const std::string id(label);
  ImGui::SetCursorScreenPos(ImVec2(rect.x0, rect.y0));
  if (!enabled) ImGui::BeginDisabled();
  bool clicked = ImGui::InvisibleButton(id.c_str(), ImVec2(rect.width(), rect.height()));
  bool hovered = false;
  bool focus_ring = false;
  if (enabled) {
    // These calls read ImGui's last item, so no other item may be submitted between the button and
    // them. A disabled button is not recorded, which makes Tab skip it.
    clicked |= focusable_item();
    hovered = item_pointer_hovered();
    focus_ring = item_has_visible_focus();
  }
  if (!enabled) ImGui::EndDisabled();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

  const ButtonStyle style = button_style(primary, enabled, hovered);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw_chamfer_box(draw, rect, style.fill, style.edge);
  const std::string text = spaced_text(label);
  // Fitted on the spaced text, which is wider than the plain label and is what gets drawn. A
  // button 180 wide leaves 132 for it.
  const float size = fit_label_size(text, style.start_size, rect.width() - LABEL_PADDING);
  draw_text(draw, Family::Bold, size, ImVec2((rect.x0 + rect.x1) / 2, (rect.y0 + rect.y1) / 2), Anchor::Centre,
            style.text, text);
  if (focus_ring) draw_focus_ring(draw, rect);
  return enabled && clicked;
}

namespace {

// The menu of CHECK FOR UPDATES: opened by a right click on the enabled
// button, or by the Menu key or Shift+F10 while the keyboard focus is on it;
// closed by a click anywhere else, Escape or its item. Called right after the
// button is drawn (the last item).
void draw_check_menu(LauncherApp& app, std::size_t index, const Rect& button, bool enabled) {
  const bool by_pointer = enabled && ImGui::IsWindowHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Right) &&
                          ImGui::IsMouseHoveringRect(ImVec2(button.x0, button.y0), ImVec2(button.x1, button.y1));
  const bool by_keyboard = enabled && !by_pointer && item_has_visible_focus() && menu_key_pressed();
  ImGuiStorage* storage = ImGui::GetStateStorage();
  if (by_pointer || by_keyboard) {
    ImGui::OpenPopup(VERIFY_MENU_ID);
    // At the pointer, or from the keyboard just below the button; kept
    // inside the window, and held there while it is open (ImGui would move a
    // popup clear of the pointer once it has its size).
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const ImVec2 at = by_pointer ? ImGui::GetIO().MousePos : ImVec2(button.x0, button.y1 + 4);
    storage->SetFloat(ImGui::GetID("##verify-menu-x"), std::max(0.0f, std::min(at.x, display.x - button.width())));
    storage->SetFloat(ImGui::GetID("##verify-menu-y"), std::max(0.0f, std::min(at.y, display.y - button.height())));
    // Opened from the keyboard, Dear ImGui's navigation puts the focus on
    // its item: Enter or Space chooses it, Escape closes the menu.
  }
  if (ImGui::IsPopupOpen(VERIFY_MENU_ID)) {
    ImGui::SetNextWindowPos(
        ImVec2(storage->GetFloat(ImGui::GetID("##verify-menu-x")), storage->GetFloat(ImGui::GetID("##verify-menu-y"))));
  }
  // The item draws all of the menu: no frame, padding or background of ImGui's.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_PopupBg, IM_COL32(0, 0, 0, 0));
  const bool open = ImGui::BeginPopup(VERIFY_MENU_ID);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  if (!open) return;
  const ImVec2 at = ImGui::GetWindowPos();
  const Rect item{at.x, at.y, at.x + button.width(), at.y + button.height()};
  // A check begun since the menu opened (PLAY found files to fetch) makes
  // the item do nothing.
  const bool can_start = app.games[index].phase != GamePhase::Updating;
  if (draw_button(item, VERIFY_ALL_LABEL, false, can_start)) {
    start_full_verification(app, index);
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

}  // namespace

// Centres the wrapped text as a block under the buttons: buttons from 660 to 840 and text 150 wide
// give a left edge of 675. Without a font the extent is zero and the block shrinks to a point.
Rect banner_block(const PanelLayout& layout) {
  const Rect& button = layout.secondary_button;
  ImVec2 extent(0, 0);
  if (ImFont* font = font_for(Family::Bold, BANNER_SIZE)) {
    extent = font->CalcTextSizeA(BANNER_SIZE, FLT_MAX, BANNER_WRAP, BANNER_TEXT.data(),
                                 BANNER_TEXT.data() + BANNER_TEXT.size());
  }
  const float left = (button.x0 + button.x1) / 2 - extent.x / 2;
  const float top = layout.panel.y0 + 110;
  return {left, top, left + extent.x, top + extent.y};
}

void draw_game_panel(LauncherApp& app, const Rect& content, float tile_bottom) {
  const std::size_t index = app.selected;
  GameState& game = app.games[index];
  const GameEntry& entry = GAMES[index];
  // Read once: both buttons of this frame follow the phase as it was before
  // a click below changes it.
  const GamePhase phase = game.phase;
  const ButtonStates states = button_states(phase);

  const PanelLayout layout = panel_layout(content, tile_bottom);
  const Rect& p = layout.panel;
  const float t = p.y0;
  const float x = layout.text_x;
  ImDrawList* draw = ImGui::GetWindowDrawList();

  draw_chamfer_box(draw, p, COLOR_PANEL_FILL, COLOR_RULE);
  draw->AddRectFilled(ImVec2(p.x0 + CHAMFER, t), ImVec2(p.x0 + CHAMFER + 0.34f * p.width(), t + 2), COLOR_ACCENT);

  draw_info_row(draw, x, t + 22, "SERVER", entry.server_address, COLOR_ACCENT_LIGHT);
  draw_info_row(draw, x, t + 42, "VERSION", game.installed_label ? *game.installed_label : "not installed", COLOR_TEXT);
  draw_info_row(draw, x, t + 62, "FOLDER", platform::path_to_utf8(game.install_dir), COLOR_TEXT_SECONDARY);

  const Rect& track = layout.progress_track;
  draw->AddRectFilled(ImVec2(track.x0, track.y0), ImVec2(track.x1, track.y1), COLOR_PROGRESS_TRACK);
  const float fill = track.width() * progress_fraction(phase, game.progress);
  if (fill > 0) draw->AddRectFilled(ImVec2(track.x0, track.y0), ImVec2(track.x0 + fill, track.y1), COLOR_ACCENT);

  draw_text(draw, Family::Proportional, 12.5f, ImVec2(x, t + 108), Anchor::LeftCentre,
            phase == GamePhase::Error ? COLOR_ERROR : COLOR_TEXT, game.status);

  if (draw_button(layout.primary_button, states.primary_label, true, states.primary_enabled)) {
    play_selected_game(app);
  }
  if (draw_button(layout.secondary_button, "CHECK FOR UPDATES", false, states.check_enabled)) {
    start_check(app, index);
  }
  draw_check_menu(app, index, layout.secondary_button, states.check_enabled);

  const Rect banner = banner_block(layout);
  draw->AddText(font_for(Family::Bold, BANNER_SIZE), BANNER_SIZE, ImVec2(banner.x0, banner.y0), COLOR_ACCENT,
                BANNER_TEXT.data(), BANNER_TEXT.data() + BANNER_TEXT.size(), BANNER_WRAP);

  if (app.show_log && !game.log.empty()) draw_log_view(layout.log_area, app.games, index);
}

}  // namespace orvanta
