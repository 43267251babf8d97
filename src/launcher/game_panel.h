#pragma once
// The panel of the selected game under the tiles: its details, progress,
// status and buttons.
#include "launcher/draw.h"

namespace orvanta {
struct LauncherApp;

// Draws the panel below `tile_bottom` inside `content` (the full-window
// panel's content rectangle); may start a check or the game.
void draw_game_panel(LauncherApp& app, const Rect& content, float tile_bottom);

}  // namespace orvanta
