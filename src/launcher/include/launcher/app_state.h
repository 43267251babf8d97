#pragma once
// The application state that the screen's parts share: the games, the
// selection, the textures and the side effects tests replace. It sits below
// every part of the window, so that the parts depend on it and never on the
// frame loop (app.h) that calls them.
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/result.h"
#include "launcher/game_state.h"
#include "launcher/texture.h"

namespace orvanta {
struct GameEntry;
struct PendingUpdate;

inline constexpr const char* APP_NAME = "Orvanta Launcher";

// F2 as the window backend reports it: the GLFW key code, under which the
// GLFW backend stores the key in io.KeysDown.
inline constexpr int KEY_F2 = 291;

// The blocking steps and process effects of PLAY. Empty members are the real
// ones (launch.h); tests set them so that nothing touches the network or ends.
struct PlayEnvironment {
  // The release check and local verification of a game: pending_update.
  std::function<Result<PendingUpdate>(const GameEntry&, const GameState&)> pending_update;
  // Starts an executable with no arguments in a working directory, without
  // waiting; the system's error text when it cannot: platform::start_process.
  std::function<Result<void>(const std::filesystem::path& exe, const std::filesystem::path& working_dir)> start;
  // Ends the launcher: end_launcher.
  std::function<void()> exit;
};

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
  // Wakes the frame loop from its wait for input when a worker has news
  // (empty: nothing to wake).
  std::function<void()> wake;
};

// start_check of games[index] with the app's runner and waker.
inline void start_check(LauncherApp& app, std::size_t index) { start_check(app.games, index, app.runner, app.wake); }

}  // namespace orvanta
