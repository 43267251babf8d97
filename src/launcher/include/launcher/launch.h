#pragma once
// PLAY: make sure the selected game is present and current, then start it and
// end the launcher.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "launcher/app_state.h"
#include "updater/descriptors/descriptors.h"

namespace orvanta {

// What the server's current release would still have to download.
struct PendingUpdate {
  std::vector<FileEntry> files;  // missing or differing locally, manifest order
  std::string release;           // the release's label, else its version
};

// The files of `manifest` that `install_dir` lacks or holds damaged, and the
// name the player knows the release by. A file that the folder's
// verified-state record vouches for costs one metadata query; the others
// are read and hashed (check_installed_files).
PendingUpdate pending_update_of(const Manifest& manifest, const std::filesystem::path& install_dir);

// The release check and local verification of a game: blocking; the check's
// error text when it fails.
[[nodiscard]] Result<PendingUpdate> pending_update(const GameEntry& entry, const GameState& game);

// Ends the launcher at once with exit code 0 after flushing the standard
// streams: no frame, no window shutdown, no join of worker threads; only a
// replacement in flight is let finish (exit_after_replacements).
[[noreturn]] void end_launcher();

// PLAY for app.games[app.selected]. An executable that is missing is told
// at once: status "Not found: {path}", phase Error, nothing else. Otherwise
// the release check and the verification start on a thread of their own
// (app.play_check), and the window goes on drawing; finish_play acts on
// their answer. While one is under way, PLAY does nothing more.
void play_selected_game(LauncherApp& app);

// What PLAY does once its check has answered, on the UI thread:
// - check failed: log "Update check skipped: {error}" and start the game;
// - files to download: a new check, then the log line
//   "Version {label or version} is available -- updating first.";
// - nothing to download: start the game.
// A game no longer Ready by then (the player started a check meanwhile) is
// left as it is. Returns true while the check is still under way: the caller
// draws another frame soon (its end also wakes the window through app.wake).
bool finish_play(LauncherApp& app);

// Starts `exe` with the game's install folder as working directory. On
// failure: status "Launch failed: {system error}" and phase Error. On success
// the launcher ends (env.exit) before this returns.
void start_game(GameState& game, const std::filesystem::path& exe, const PlayEnvironment& env = {});

}  // namespace orvanta
