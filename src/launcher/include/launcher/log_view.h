#pragma once
// The selected game's log as a scrolling list inside the game panel.
#include <cstddef>
#include <span>

#include "launcher/draw.h"
#include "launcher/game_state.h"

namespace orvanta {

// A child region filling `area` in the current window, clipped to it, that
// scrolls vertically and keeps to the end while it is there. One wrapped
// monospace line per log line of games[selected]. The scroll position belongs
// to the region, not to the game.
void draw_log_view(const Rect& area, std::span<const GameState> games, std::size_t selected);

}  // namespace orvanta
