#pragma once
// The application state driven once per frame on the UI thread.
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

#include "launcher/game_state.h"
#include "launcher/launch.h"
#include "launcher/texture.h"

namespace orvanta {

inline constexpr const char* APP_NAME = "Orvanta Launcher";

struct LauncherApp {
  std::optional<Texture> logo_texture;
  std::array<GameState, 2> games;
  // The tile picture of each game, kept apart from the game state, which the
  // worker's events drive and which needs no GPU.
  std::array<std::optional<Texture>, 2> tile_textures;
  std::size_t selected = 0;
  bool show_log = false;
  // Side effects that tests replace: the update run of every check (empty:
  // run_update) and what PLAY does beyond the game state.
  UpdateRunner runner;
  PlayEnvironment play;
};

// F2 as the window backend reports it: the GLFW key code, under which the
// GLFW backend stores the key in io.KeysDown.
inline constexpr int KEY_F2 = 291;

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

// start_check of games[index] with the app's runner.
void start_check(LauncherApp& app, std::size_t index);

// F2 turns the log view on and off.
void handle_keys(LauncherApp& app);

// One frame: events, keys, missing textures, then the main screen. Returns
// true when another frame is wanted REDRAW_INTERVAL from now.
bool update(LauncherApp& app);

}  // namespace orvanta
