#pragma once
// The application state driven once per frame on the UI thread.
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

#include "launcher/game_state.h"
#include "launcher/texture.h"

namespace orvanta {

inline constexpr const char* APP_NAME = "Orvanta Launcher";

struct LauncherApp {
  std::optional<Texture> logo_texture;
  std::array<GameState, 2> games;
  std::size_t selected = 0;
  bool show_log = false;
};

// What the frame loop needs from the platform side, so that the app can run
// headlessly in tests with an injected update run and no GL.
struct AppEnvironment {
  float content_scale = 1.0f;  // fonts are baked at this many pixels per point
  bool register_fonts = true;
  UpdateRunner runner;  // empty: run_update
};

// Registers the fonts, loads both games' states and starts both checks
// (game 0 first). Never fails.
LauncherApp create_app(const AppEnvironment& env = {});

// One frame: events, missing textures, then the main screen. Returns true
// when another frame is wanted REDRAW_INTERVAL from now.
bool update(LauncherApp& app);

}  // namespace orvanta
