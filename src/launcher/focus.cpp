#include "launcher/focus.h"

#include <imgui_internal.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace orvanta {
namespace {

// The focusable items of the last frame and of this one, in the order they
// were drawn, which is reading order: tiles left to right, then the buttons
// top to bottom. Tab picks its target from the last frame's list, as the
// items of this frame are only known once drawn. UI thread only; the lists
// belong to one ImGui context and start over with another.
struct TabOrder {
  ImGuiContext* context = nullptr;
  int frame = -1;
  std::vector<ImGuiID> last;
  std::vector<ImGuiID> current;
  ImGuiID target = 0;
};
TabOrder g_order;

ImGuiID tab_target(const std::vector<ImGuiID>& items) {
  const ImGuiIO& io = ImGui::GetIO();
  if (items.empty() || io.KeyCtrl || io.KeyAlt || !ImGui::IsKeyPressed(KEY_TAB, true)) return 0;
  const bool back = io.KeyShift;
  // A hidden focus (at start, or after a click) is no place to go on from:
  // the first Tab shows the focus on the first item, Shift+Tab on the last.
  const auto at =
      GImGui->NavDisableHighlight ? items.end() : std::find(items.begin(), items.end(), ImGui::GetFocusID());
  if (at == items.end()) return back ? items.back() : items.front();
  const auto n = static_cast<std::ptrdiff_t>(items.size());
  std::ptrdiff_t i = (at - items.begin()) + (back ? n - 1 : 1);
  return items[static_cast<std::size_t>(i % n)];
}

void start_frame_if_new() {
  ImGuiContext* context = ImGui::GetCurrentContext();
  const int frame = ImGui::GetFrameCount();
  if (g_order.context != context) {
    g_order = TabOrder{};
    g_order.context = context;
  }
  if (g_order.frame == frame) return;
  if (g_order.frame == frame - 1) {
    g_order.last.swap(g_order.current);
  } else {
    g_order.last.clear();
  }
  g_order.current.clear();
  g_order.frame = frame;
  g_order.target = tab_target(g_order.last);
}

bool enter_pressed() { return ImGui::IsKeyPressed(KEY_ENTER, false) || ImGui::IsKeyPressed(KEY_KEYPAD_ENTER, false); }

}  // namespace

bool focusable_item() {
  start_frame_if_new();
  ImGuiContext& g = *GImGui;
  const ImGuiID id = g.LastItemData.ID;
  if (id == 0) return false;
  g_order.current.push_back(id);
  // A Tab moves the focus at the frame's first item, so that no item drawn
  // before the target still shows it.
  if (g_order.target != 0) {
    const ImGuiID target = std::exchange(g_order.target, 0);
    if (target == id) {
      ImGui::SetFocusID(id, g.CurrentWindow);
    } else {
      // Its place is filled in when it is drawn, later in this frame.
      g.NavWindow = g.CurrentWindow;
      ImGui::SetNavID(target, ImGuiNavLayer_Main, g.CurrentWindow->DC.NavFocusScopeIdCurrent, ImRect());
    }
    // As after an arrow key: the focus is shown and the pointer's hover
    // waits until the pointer moves.
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
    return false;
  }
  // Space acts through Dear ImGui only while the focus is shown and nothing
  // is held; Enter follows the same rule.
  return item_has_visible_focus() && g.ActiveId == 0 && enter_pressed();
}

bool menu_key_pressed() {
  return ImGui::IsKeyPressed(KEY_MENU, false) || (ImGui::GetIO().KeyShift && ImGui::IsKeyPressed(KEY_F10, false));
}

bool item_has_visible_focus() {
  const ImGuiContext& g = *GImGui;
  return g.LastItemData.ID != 0 && g.NavId == g.LastItemData.ID && !g.NavDisableHighlight;
}

bool item_pointer_hovered() {
  const ImGuiContext& g = *GImGui;
  if (g.NavDisableMouseHover && !g.NavDisableHighlight) return false;
  return ImGui::IsItemHovered();
}

void draw_focus_ring(ImDrawList* draw, const Rect& rect) {
  const Rect ring{rect.x0 - FOCUS_RING_GAP, rect.y0 - FOCUS_RING_GAP, rect.x1 + FOCUS_RING_GAP,
                  rect.y1 + FOCUS_RING_GAP};
  auto points = chamfer_outline(ring);
  draw->AddPolyline(points.data(), static_cast<int>(points.size()), COLOR_FOCUS_RING, ImDrawFlags_Closed,
                    FOCUS_RING_WIDTH);
}

}  // namespace orvanta
