#pragma once
// Colours, shapes and text placement shared by everything drawn on the main
// screen. Coordinates are logical points, x to the right and y downwards.
#include <imgui.h>

#include <array>
#include <string>
#include <string_view>

#include "launcher/fonts.h"

namespace orvanta {

// The palette, as IM_COL32 values (opaque unless noted).
inline constexpr ImU32 COLOR_BACKGROUND = IM_COL32(0x08, 0x09, 0x0c, 0xff);  // window, tile corner cuts
inline constexpr ImU32 COLOR_PANEL_FILL = IM_COL32(0x15, 0x19, 0x1f, 0xff);
inline constexpr ImU32 COLOR_PROGRESS_TRACK = IM_COL32(0x0d, 0x10, 0x15, 0xff);
inline constexpr ImU32 COLOR_RULE = IM_COL32(0x4a, 0x52, 0x5d, 0xff);  // rules, idle outlines, box edges
inline constexpr ImU32 COLOR_TEXT = IM_COL32(0xf4, 0xf5, 0xf7, 0xff);
inline constexpr ImU32 COLOR_TEXT_SECONDARY = IM_COL32(0x98, 0xa0, 0xaa, 0xff);
inline constexpr ImU32 COLOR_ACCENT = IM_COL32(0xff, 0x82, 0x00, 0xff);        // selection, progress, banner
inline constexpr ImU32 COLOR_ACCENT_LIGHT = IM_COL32(0xff, 0xb1, 0x40, 0xff);  // hover, numbers, server, UPDATING
inline constexpr ImU32 COLOR_READY = IM_COL32(0x62, 0xdc, 0x89, 0xff);
inline constexpr ImU32 COLOR_ERROR = IM_COL32(0xff, 0x76, 0x6d, 0xff);
inline constexpr ImU32 COLOR_TILE_DIM = IM_COL32(0x96, 0x96, 0x96, 0xff);  // picture of a tile at rest
inline constexpr ImU32 COLOR_WHITE = IM_COL32(0xff, 0xff, 0xff, 0xff);
inline constexpr ImU32 COLOR_BUTTON_FILL = IM_COL32(0x25, 0x2a, 0x31, 0xff);
inline constexpr ImU32 COLOR_SECONDARY_HOVER_FILL = IM_COL32(0x4a, 0x3a, 0x12, 0xff);
inline constexpr ImU32 COLOR_PRIMARY_HOVER_EDGE = IM_COL32(0xff, 0xd4, 0x89, 0xff);
inline constexpr ImU32 COLOR_PRIMARY_TEXT = IM_COL32(0x15, 0x15, 0x15, 0xff);
// The tile shade's colour; its alpha varies per band.
inline constexpr ImU32 shade_color(int alpha) { return IM_COL32(4, 6, 9, alpha); }

// Size of the corner cut of tiles, the game panel and buttons.
inline constexpr float CHAMFER = 12.0f;

struct Rect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float width() const { return x1 - x0; }
  float height() const { return y1 - y0; }
  bool operator==(const Rect&) const = default;
};

// Letter spacing: the characters of `text` with one U+200A HAIR SPACE between
// each two neighbours. Bytes that are not valid UTF-8 count as one character each.
std::string spaced_text(std::string_view text);

// The rectangle with its top-left and bottom-right corners cut off by
// CHAMFER, clockwise on screen from the end of the top-left cut.
std::array<ImVec2, 6> chamfer_outline(const Rect& rect);

// A filled chamfered box with a 1-point edge.
void draw_chamfer_box(ImDrawList* draw, const Rect& rect, ImU32 fill, ImU32 edge);

enum class Anchor { LeftCentre, RightCentre, Centre };

// Width and height of `text` on one line in `family` at `size` points, as
// draw_text draws it.
ImVec2 text_size(Family family, float size, std::string_view text);

// Draws `text` on one line, without wrapping, placed by `anchor` at `at`
// (left edge, right edge or middle horizontally; vertical centre at at.y).
// Control characters, bidirectional controls and bytes that are no UTF-8 are
// drawn escaped (escape_control_characters), never handed to ImGui.
void draw_text(ImDrawList* draw, Family family, float size, ImVec2 at, Anchor anchor, ImU32 color,
               std::string_view text);

}  // namespace orvanta
