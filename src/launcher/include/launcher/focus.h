#pragma once
// Keyboard focus on the screen's tiles and buttons. Dear ImGui moves the
// focus with the arrow keys and activates it with Space; this adds Tab and
// Shift+Tab in reading order, Enter and keypad Enter beside Space, and a ring
// that shows where the focus is while the keyboard moved it.
#include <imgui.h>

#include "launcher/draw.h"

namespace orvanta {

// Keys as the GLFW backend stores them in io.KeysDown.
inline constexpr int KEY_TAB = 258;
inline constexpr int KEY_ENTER = 257;
inline constexpr int KEY_KEYPAD_ENTER = 335;
inline constexpr int KEY_F10 = 299;
inline constexpr int KEY_MENU = 348;

// Blue: apart from the orange of selection and the light orange of hover.
inline constexpr ImU32 COLOR_FOCUS_RING = IM_COL32(0x5a, 0xc8, 0xfa, 0xff);
inline constexpr float FOCUS_RING_WIDTH = 2.0f;
// The ring runs this far outside the item, clear of its own outline.
inline constexpr float FOCUS_RING_GAP = 4.0f;

// Call right after a focusable, enabled item (the last item of the current
// window) in reading order. Records it for Tab, moves the focus onto it when
// a Tab of this frame leads to it, and returns true when Enter or keypad
// Enter activated it in this frame.
bool focusable_item();

// Whether this frame brought the keys that open the menu of the item that
// has the focus: the Menu key, or Shift+F10.
bool menu_key_pressed();

// Whether the last item holds the keyboard focus and the focus is shown: it
// was moved by the keyboard and no click has hidden it since.
bool item_has_visible_focus();

// Whether the pointer hovers the last item. Dear ImGui reports a focused item
// as hovered while the keyboard drives the focus; this does not.
bool item_pointer_hovered();

// The 2-point ring around `rect`, chamfered like the tiles and buttons.
void draw_focus_ring(ImDrawList* draw, const Rect& rect);

}  // namespace orvanta
