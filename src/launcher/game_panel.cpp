#include "launcher/game_panel.h"

namespace orvanta {

// Not drawn yet: the panel's details, progress bar and buttons come next.
void draw_game_panel(LauncherApp& /*app*/, const Rect& /*content*/, float /*tile_bottom*/) {}

}  // namespace orvanta
