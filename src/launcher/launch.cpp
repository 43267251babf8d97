#include "launcher/launch.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/platform.h"
#include "updater/catalogue.h"
#include "updater/descriptors/release_check.h"
#include "updater/install/replace.h"
#include "updater/install/verify.h"

namespace orvanta {

PendingUpdate pending_update_of(const Manifest& manifest, const std::filesystem::path& install_dir) {
  PendingUpdate pending;
  pending.files = files_to_download(manifest.files, install_dir);
  pending.release = manifest.label.value_or(manifest.version);
  return pending;
}

Result<PendingUpdate> pending_update(const GameEntry& entry, const GameState& game) {
  try {
    auto manifest = check_release(entry.releases_path, game.installed_version);
    if (!manifest) return fail(std::move(manifest).error());
    return pending_update_of(*manifest, game.install_dir);
  } catch (const std::bad_alloc&) {
    return fail("out of memory - the update check was stopped");
  }
}

void end_launcher() {
  // Running workers end with the process; what they downloaded stays in its
  // part file for the next run. A replacement in flight (the launcher's own
  // program renamed aside, the new one not yet in its place) ends first.
  exit_after_replacements(0);
}

void play_selected_game(LauncherApp& app) {
  const std::size_t i = app.selected;
  GameState& game = app.games[i];
  const GameEntry& entry = GAMES[i];
  const std::filesystem::path exe = game.install_dir / platform::path_from_utf8(entry.exe_name);

  // Anything that keeps the file's information from being read counts as
  // missing: the player is told where the game was expected.
  if (!platform::file_info(exe)) {
    game.status = "Not found: " + platform::path_to_utf8(exe);
    game.phase = GamePhase::Error;
    return;
  }

  auto pending = app.play.pending_update ? app.play.pending_update(entry, game) : pending_update(entry, game);
  if (!pending) {
    // An unreachable server must not keep an installed game from starting.
    game.log.push_back("Update check skipped: " + pending.error());
  } else if (!pending->files.empty()) {
    start_check(app, i);  // clears the log first
    game.log.push_back("Version " + pending->release + " is available -- updating first.");
    return;
  }
  start_game(game, exe, app.play);
}

void start_game(GameState& game, const std::filesystem::path& exe, const PlayEnvironment& env) {
  auto started = env.start ? env.start(exe, game.install_dir) : platform::start_process(exe, game.install_dir);
  if (!started) {
    game.status = "Launch failed: " + started.error();
    game.phase = GamePhase::Error;
    return;
  }
  if (env.exit) {
    env.exit();
  } else {
    end_launcher();
  }
}

}  // namespace orvanta
