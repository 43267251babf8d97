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
#include "updater/channel.h"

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
  // The release check and local verification of a game: pending_update. It
  // runs on a thread of its own, with a copy of the game's install folder
  // and installed version.
  std::function<Result<PendingUpdate>(const GameEntry&, const GameState&)> pending_update;
  // Starts an executable with no arguments in a working directory, without
  // waiting; the system's error text when it cannot: platform::start_process.
  std::function<Result<void>(const std::filesystem::path& exe, const std::filesystem::path& working_dir)> start;
  // Ends the launcher: end_launcher.
  std::function<void()> exit;
};

// PLAY's check of one game under way on a thread of its own, so that the
// window keeps answering while the server is asked and the files looked at.
struct PlayCheck {
  std::size_t game = 0;
  Receiver<Result<PendingUpdate>> result;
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
  // The run of a full verification the player asked for (empty: run_update
  // reading every file, UpdateOptions::verify_all).
  UpdateRunner verify_runner;
  // PLAY's check while it runs (play_selected_game, finish_play).
  std::optional<PlayCheck> play_check;
  // Wakes the frame loop from its wait for input when a worker has news
  // (empty: nothing to wake).
  std::function<void()> wake;
  // The same for news the player waits for, PLAY's answer: the frame comes
  // at once even when one is already scheduled (empty: `wake`).
  std::function<void()> wake_at_once;
};

// start_check of games[index] with the app's runner and waker.
inline void start_check(LauncherApp& app, std::size_t index) { start_check(app.games, index, app.runner, app.wake); }

// start_full_verification of games[index] with the app's verify_runner and waker.
inline void start_full_verification(LauncherApp& app, std::size_t index) {
  start_full_verification(app.games, index, app.verify_runner, app.wake);
}

}  // namespace orvanta
