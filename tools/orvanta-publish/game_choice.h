#pragma once
// Which of the launcher's games a release or a check is for. The releases
// paths and executables come from the launcher's own catalogue, so that a
// release lands where a launcher looks and holds what PLAY starts.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "command_line.h"

namespace orvanta::publish {

struct GameChoice {
  std::string releases_path;
  std::optional<std::size_t> game;  // none for a custom path of no game
};

// From --game (0, 1 or a game's title in any case), --releases-path and
// --custom-path; at least one of the first two is given. A releases path that
// no game of the catalogue has is refused unless `custom_path`, and so is one
// that is not the chosen game's. Every text begins with the option it is about.
[[nodiscard]] Result<GameChoice> choose_game(std::optional<std::string_view> game,
                                             std::optional<std::string_view> releases_path, bool custom_path);

// The launcher's own releases: LAUNCHER_RELEASES_PATH, the path launchers of
// this build ask, or `releases_path` when it is that one or `custom_path` is
// given. A game's releases path is refused even so: launchers would install
// the launcher into that game's folder.
[[nodiscard]] Result<GameChoice> choose_launcher(std::optional<std::string_view> releases_path, bool custom_path);

// The releases path a command names: the launcher's with `launcher`, else a
// game's (choose_game); one of `game` and `releases_path` is given unless
// `launcher`.
[[nodiscard]] Result<GameChoice> choose_releases_path(std::optional<std::string_view> game,
                                                      std::optional<std::string_view> releases_path, bool custom_path,
                                                      bool launcher);

// A releases path with what it holds, for headings: "ORVANTA RACING
// (/releases)", "the launcher (/releases-launcher)".
struct NamedReleasesPath {
  std::string releases_path;
  std::string name;
};

// Every releases path that launchers of this build ask: the games' in the
// catalogue's order, then the launcher's own.
std::vector<NamedReleasesPath> every_releases_path();

// The releases paths of a check's options (--game, --releases-path,
// --custom-path, --launcher): the one they name, without a name, or every
// releases path when they name none.
[[nodiscard]] Result<std::vector<NamedReleasesPath>> chosen_releases_paths(const ParsedArgs& args);

// What a check of releases (verify, upload) is told: the release key
// (chosen_public_key) and the releases paths (chosen_releases_paths).
struct CheckTarget {
  std::string public_key;
  std::vector<NamedReleasesPath> paths;
};
[[nodiscard]] Result<CheckTarget> chosen_check_target(const ParsedArgs& args);

// The launcher's program file for --platform ("windows" or "linux", none:
// windows), or "--platform {}: windows or linux".
[[nodiscard]] Result<std::string_view> launcher_program_for(std::optional<std::string_view> platform);

// A launcher build must hold `program` at its top, or every launcher would
// install it and go on starting the old one. Fails with "{build}: no
// "{program}" at the top of the build - ...".
[[nodiscard]] Result<void> check_launcher_program(std::string_view program, std::string_view build,
                                                  const std::vector<std::string>& files);

// The game's executable must be at the top of the build, or a launcher would
// install the release and PLAY would find nothing to start. `files` are the
// build's release paths. Fails with "{build}: no "{exe}" at the top of the build - ...".
[[nodiscard]] Result<void> check_game_executable(std::size_t game, std::string_view build,
                                                 const std::vector<std::string>& files);

}  // namespace orvanta::publish
