#pragma once
namespace orvanta {
struct LauncherApp;

// Paints the whole window for this frame inside a full-window panel.
void draw_main_screen(LauncherApp& app);

}  // namespace orvanta
