/*
 * Loads a game's state from disk, runs its update check on a detached thread and feeds the results
 * back into that state. Starting a check puts the game in Updating and splits a channel: the
 * worker takes the sending end, the state keeps the receiving end. The worker gets copies of the
 * folder and version, so GameState needs no lock while one thread both starts checks and drains
 * events. A Done event ends Updating, and the queue is then dropped.
 */
#include "launcher/game_state.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "updater/catalogue.h"
#include "updater/install/update_run.h"

namespace orvanta {
namespace {

void apply(GameState& g, UpdateEvent& ev) {
  if (auto* s = std::get_if<event::Status>(&ev)) {
    g.status = std::move(s->text);
  } else if (auto* p = std::get_if<event::Progress>(&ev)) {
    g.progress = p->fraction;
  } else if (auto* l = std::get_if<event::Log>(&ev)) {
    g.log.push_back(std::move(l->line));
  } else if (auto* d = std::get_if<event::Done>(&ev)) {
    if (d->outcome) {
      std::string version = std::move(*d->outcome);
      // Must come before `version` is moved from, since the version stands in when there is no
      // label marker.
      std::string label = read_marker(label_marker_path(g.install_dir)).value_or(version);
      g.installed_version = std::move(version);
      g.status = "Up to date - version " + label;
      g.installed_label = std::move(label);
      g.progress = 1.0f;
      g.phase = GamePhase::Ready;
    } else {
      std::string& text = d->outcome.error();
      // Only the run knows whether the release check itself got a 404; the
      // text may hold those digits for any other reason (a port, a name).
      if (d->not_released) {
        g.status = "Coming soon - not released yet";
        g.phase = GamePhase::ComingSoon;
      } else {
        // The log line copies the text, so it has to precede the move into the status.
        g.log.push_back("ERROR: " + text);
        g.status = std::move(text);
        g.phase = GamePhase::Error;
      }
    }
  }
}

// Both kinds of check: the state reset, then the run on a detached thread.
void start_run(std::span<GameState> games, std::size_t index, const UpdateRunner& runner,
               const std::function<void()>& wake, bool verify_all) {
  auto [tx, rx] = make_channel<UpdateEvent>(wake);
  GameState& g = games[index];
  // Replacing the receiver drops an earlier run's queue, so its late events cannot reach this
  // game.
  g.events = std::move(rx);
  g.phase = GamePhase::Updating;
  g.progress = 0.0f;
  g.log.clear();
  g.status = "Checking for updates...";
  // A copy, because the thread takes it by move. `verify_all` reaches only the default run below;
  // a given runner is not told of it.
  UpdateRunner run = runner;
  if (!run) {
    run = [verify_all](EventSender events, std::filesystem::path dir, std::optional<std::string> version,
                       std::string releases_path) {
      UpdateOptions options;
      options.verify_all = verify_all;
      run_update(std::move(events), std::move(dir), std::move(version), std::move(releases_path), options);
    };
  }
  try {
    std::thread(std::move(run), std::move(tx), g.install_dir, g.installed_version,
                std::string(GAMES[index].releases_path))
        .detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
}

}  // namespace

GameState load_game_state(std::size_t index) {
  GameState g;
  g.install_dir = install_dir_for(GAMES[index]);
  g.installed_version = read_marker(version_marker_path(g.install_dir));
  g.installed_label = read_marker(label_marker_path(g.install_dir));
  // With neither marker on disk both stay empty.
  if (!g.installed_label) g.installed_label = g.installed_version;
  return g;
}

void start_check(std::span<GameState> games, std::size_t index, const UpdateRunner& runner,
                 const std::function<void()>& wake) {
  start_run(games, index, runner, wake, false);
}

void start_full_verification(std::span<GameState> games, std::size_t index, const UpdateRunner& runner,
                             const std::function<void()>& wake) {
  start_run(games, index, runner, wake, true);
}

bool drain_events(std::span<GameState> games) {
  bool any_open = false;
  for (GameState& g : games) {
    if (!g.events) continue;
    UpdateEvent ev;
    while (g.events->try_receive(ev) == ReceiveStatus::Item) apply(g, ev);
    any_open = true;
    // Tested after the queue is emptied. `any_open` is already set, so the frame that applies Done
    // still asks for one more.
    if (g.phase != GamePhase::Updating) g.events.reset();
  }
  return any_open;
}

}  // namespace orvanta
