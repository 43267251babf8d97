#pragma once
// The launcher's one screen: header, step line, the two game tiles and, below
// them, the game panel of the selected game.
#include <cstddef>
#include <string_view>

#include "launcher/draw.h"
#include "launcher/game_state.h"

namespace orvanta {
struct LauncherApp;

// Rectangle of tile `index` (0 or 1) in the panel's content rectangle.
Rect tile_rect(const Rect& content, std::size_t index);

// Number of shade bands over the lower 62 % of a tile, and band `band`'s
// rectangle and straight alpha (0 for the first two, 223 for the last).
inline constexpr int SHADE_BANDS = 28;
Rect shade_band_rect(const Rect& tile, int band);
int shade_band_alpha(int band);

// Texture coordinates that make a tex_w x tex_h picture cover `tile`,
// cropped evenly on its long side.
struct UvRect {
  ImVec2 uv0;
  ImVec2 uv1;
};
UvRect cover_uv(const Rect& tile, float tex_w, float tex_h);

// The word a tile shows for a phase (empty for Idle) and its colour.
std::string_view phase_word(GamePhase phase);
ImU32 phase_color(GamePhase phase);

// Paints the whole window for this frame inside a full-window panel and
// selects the tile the player clicks.
void draw_main_screen(LauncherApp& app);

}  // namespace orvanta
