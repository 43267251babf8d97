#pragma once
// Per-game state owned by the UI thread, the start of an update check on a
// worker thread, and the per-frame application of the worker's events.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "updater/events.h"

namespace orvanta {

enum class GamePhase : std::uint8_t { Idle = 0, Updating = 1, Ready = 2, Error = 3, ComingSoon = 4 };

struct GameState {
  std::filesystem::path install_dir;
  std::optional<std::string> installed_version;
  std::optional<std::string> installed_label;
  GamePhase phase = GamePhase::Idle;
  std::string status;
  float progress = 0.0f;
  std::vector<std::string> log;
  std::optional<EventReceiver> events;
};

inline constexpr std::chrono::milliseconds REDRAW_INTERVAL{80};

// What a worker thread runs: run_update in production, a scripted run in tests.
using UpdateRunner = std::function<void(EventSender, std::filesystem::path, std::optional<std::string>, std::string)>;

// The state of GAMES[index] as found on disk: install folder and markers.
GameState load_game_state(std::size_t index);

// Resets games[index] to Updating and starts a detached worker running
// `runner` (empty: run_update). `wake`, when given, runs on the worker's
// thread for its first event after drain_events found the queue empty, so
// that a loop waiting for input can draw it. A thread that cannot be created
// ends the program ("failed to spawn thread: ...").
void start_check(std::span<GameState> games, std::size_t index, const UpdateRunner& runner = {},
                 const std::function<void()>& wake = {});

// start_check with a full verification for its run: every file of the game
// is read and hashed, whatever its verified-state record says. `runner`
// empty: run_update with UpdateOptions::verify_all.
void start_full_verification(std::span<GameState> games, std::size_t index, const UpdateRunner& runner = {},
                             const std::function<void()>& wake = {});

// Applies every pending event of every game in send order and drops the queue
// of a game that is no longer Updating. Returns true while any game had an
// open queue: the caller then draws another frame REDRAW_INTERVAL from now.
bool drain_events(std::span<GameState> games);

}  // namespace orvanta
