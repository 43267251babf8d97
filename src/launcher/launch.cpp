#include "launcher/launch.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "updater/catalogue.h"
#include "updater/descriptors/release_check.h"
#include "updater/install/replace.h"
#include "updater/install/update_run.h"

namespace orvanta {

PendingUpdate pending_update_of(const Manifest& manifest, const std::filesystem::path& install_dir) {
  PendingUpdate pending;
  pending.files = check_installed_files(manifest.files, install_dir);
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

namespace {

std::filesystem::path executable_of(const GameState& game, const GameEntry& entry) {
  return game.install_dir / platform::path_from_utf8(entry.exe_name);
}

// What PLAY does with its check's answer.
void act_on(LauncherApp& app, std::size_t i, Result<PendingUpdate>& pending) {
  GameState& game = app.games[i];
  if (!pending) {
    // An unreachable server must not keep an installed game from starting.
    game.log.push_back("Update check skipped: " + pending.error());
  } else if (!pending->files.empty()) {
    start_check(app, i);  // clears the log first
    game.log.push_back("Version " + pending->release + " is available -- updating first.");
    return;
  }
  start_game(game, executable_of(game, GAMES[i]), app.play);
}

}  // namespace

void play_selected_game(LauncherApp& app) {
  if (app.play_check) return;
  const std::size_t i = app.selected;
  GameState& game = app.games[i];
  const GameEntry& entry = GAMES[i];
  const std::filesystem::path exe = executable_of(game, entry);

  // Anything that keeps the file's information from being read counts as
  // missing: the player is told where the game was expected.
  if (!platform::file_info(exe)) {
    game.status = "Not found: " + platform::path_to_utf8(exe);
    game.phase = GamePhase::Error;
    return;
  }

  // The check has copies of what it needs; the game's state stays the UI
  // thread's.
  GameState copy;
  copy.install_dir = game.install_dir;
  copy.installed_version = game.installed_version;
  copy.installed_label = game.installed_label;
  auto [tx, rx] = make_channel<Result<PendingUpdate>>(app.wake_at_once ? app.wake_at_once : app.wake);
  auto check = [tx = std::move(tx), &entry, copy = std::move(copy), fn = app.play.pending_update]() mutable {
    tx.send(fn ? fn(entry, copy) : pending_update(entry, copy));
  };
  try {
    std::thread(std::move(check)).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the check runs here, as it must run somewhere.
    auto pending = app.play.pending_update ? app.play.pending_update(entry, game) : pending_update(entry, game);
    act_on(app, i, pending);
    return;
  }
  app.play_check = PlayCheck{i, std::move(rx)};
}

bool finish_play(LauncherApp& app) {
  if (!app.play_check) return false;
  Result<PendingUpdate> pending = fail(std::string());
  const ReceiveStatus got = app.play_check->result.try_receive(pending);
  if (got == ReceiveStatus::Empty) return true;
  const std::size_t i = app.play_check->game;
  app.play_check.reset();
  // A check that ended without an answer (it cannot: pending_update catches
  // what it throws) leaves the game as it is. So does a check the player
  // started meanwhile: its answer comes first.
  if (got == ReceiveStatus::Item && app.games[i].phase == GamePhase::Ready) act_on(app, i, pending);
  return false;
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
