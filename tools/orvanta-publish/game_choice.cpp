/*
 * Turns the options about games and releases paths into the path a command works on, and turns
 * down a combination that would put a release where the wrong launcher, or none, looks for it.
 * choose_releases_path hands over to choose_launcher or choose_game, which both look a given path
 * up in GAMES through game_of_path. A check of releases enters at chosen_check_target, which
 * settles the public key and then the paths. The two program checks work on a build's list of
 * files alone. Nothing is kept between calls, and a refusal comes back as the text of a Result.
 */
#include "game_choice.h"

#include <algorithm>

#include "key_file.h"
#include "updater/catalogue.h"
#include "updater/self_update/self_update.h"
#include "updater/settings.h"
#include "updater/text_escape.h"

namespace orvanta::publish {
namespace {

// Compares the whole text as it stands, so "/releases/" is not "/releases" and gives none.
std::optional<std::size_t> game_of_path(std::string_view releases_path) {
  for (std::size_t i = 0; i < GAMES.size(); ++i) {
    if (releases_path == GAMES[i].releases_path) return i;
  }
  return std::nullopt;
}

std::string catalogue_paths() {
  std::string out;
  for (std::size_t i = 0; i < GAMES.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::string(GAMES[i].releases_path) + " for " + std::string(GAMES[i].title);
  }
  return out;
}

// Gives the index beside the title because --game takes either: 0 or "ORVANTA RACING", 1 or
// "ORVANTA BRIMLO".
std::string catalogue_games() {
  std::string out;
  for (std::size_t i = 0; i < GAMES.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(i) + " or \"" + std::string(GAMES[i].title) + "\"";
  }
  return out;
}

}  // namespace

Result<GameChoice> choose_game(std::optional<std::string_view> game, std::optional<std::string_view> releases_path,
                               bool custom_path) {
  GameChoice choice;
  if (game) {
    choice.game = game_by_name(*game);
    if (!choice.game) {
      return fail("--game " + escape_control_characters(*game) + ": not one of the launcher's games - " +
                  catalogue_games());
    }
  }
  // Without a path, `game` must have been given, and an unknown name has already returned above,
  // so choice.game holds an index here.
  if (!releases_path) {
    choice.releases_path = std::string(GAMES[*choice.game].releases_path);
    return choice;
  }
  choice.releases_path = std::string(*releases_path);
  // Returns before the catalogue is asked: a custom path is neither matched to a game nor compared
  // with --game's. choice.game stays what --game named, or none, even when the path is one of the
  // catalogue's.
  if (custom_path) return choice;
  const auto owner = game_of_path(*releases_path);
  if (!owner) {
    return fail("--releases-path " + escape_control_characters(*releases_path) +
                ": no game of the launcher asks there (" + catalogue_paths() +
                ") - add --custom-path to use it all the same");
  }
  // With --game 1 and game 0's path, owner is 0 and the two differ, so the call fails. With the
  // path alone there is nothing to compare, and the owner becomes the game below.
  if (choice.game && *choice.game != *owner) {
    return fail("--releases-path " + escape_control_characters(*releases_path) + ": that is " +
                std::string(GAMES[*owner].title) + "'s, not " + std::string(GAMES[*choice.game].title) + "'s (" +
                std::string(GAMES[*choice.game].releases_path) + ")");
  }
  choice.game = owner;
  return choice;
}

Result<GameChoice> choose_launcher(std::optional<std::string_view> releases_path, bool custom_path) {
  GameChoice choice;
  choice.releases_path = std::string(releases_path.value_or(LAUNCHER_RELEASES_PATH));
  // Stands before the test of custom_path, so that option cannot lift this refusal. choice.game
  // stays none for a launcher release.
  if (const auto owner = game_of_path(choice.releases_path)) {
    return fail("--releases-path " + escape_control_characters(choice.releases_path) + ": that is " +
                std::string(GAMES[*owner].title) + "'s - a launcher release has a path of its own (" +
                std::string(LAUNCHER_RELEASES_PATH) + ")");
  }
  if (choice.releases_path != LAUNCHER_RELEASES_PATH && !custom_path) {
    return fail("--releases-path " + escape_control_characters(choice.releases_path) + ": launchers ask " +
                std::string(LAUNCHER_RELEASES_PATH) +
                " for their own releases - add --custom-path to use it all the "
                "same");
  }
  return choice;
}

Result<GameChoice> choose_releases_path(std::optional<std::string_view> game,
                                        std::optional<std::string_view> releases_path, bool custom_path,
                                        bool launcher) {
  // With `launcher`, `game` is dropped without being looked at.
  return launcher ? choose_launcher(releases_path, custom_path) : choose_game(game, releases_path, custom_path);
}

std::vector<NamedReleasesPath> every_releases_path() {
  std::vector<NamedReleasesPath> out;
  for (const GameEntry& game : GAMES) {
    out.push_back(
        {std::string(game.releases_path), std::string(game.title) + " (" + std::string(game.releases_path) + ")"});
  }
  out.push_back({std::string(LAUNCHER_RELEASES_PATH), "the launcher (" + std::string(LAUNCHER_RELEASES_PATH) + ")"});
  return out;
}

Result<std::string_view> launcher_program_for(std::optional<std::string_view> platform) {
  if (!platform || *platform == "windows") return LAUNCHER_PROGRAM_WINDOWS;
  if (*platform == "linux") return LAUNCHER_PROGRAM_LINUX;
  return fail("--platform " + escape_control_characters(*platform) + ": windows or linux");
}

Result<void> check_launcher_program(std::string_view program, std::string_view build,
                                    const std::vector<std::string>& files) {
  // Matches the whole release path, case included, so a copy of the program in a subfolder does
  // not count.
  if (std::find(files.begin(), files.end(), program) != files.end()) return {};
  return fail(escape_control_characters(build) + ": no \"" + std::string(program) +
              "\" at the top of the build - launchers would " +
              "install the release and go on starting the program they have");
}

// `game` indexes GAMES directly, so it must be an index such as choose_game returns.
Result<void> check_game_executable(std::size_t game, std::string_view build, const std::vector<std::string>& files) {
  const std::string_view exe = GAMES[game].exe_name;
  if (std::find(files.begin(), files.end(), exe) != files.end()) return {};
  return fail(escape_control_characters(build) + ": no \"" + std::string(exe) +
              "\" at the top of the build - the launcher starts " + "that file, and PLAY would say \"Not found\"");
}

Result<std::vector<NamedReleasesPath>> chosen_releases_paths(const ParsedArgs& args) {
  const auto game = args.value("--game");
  const auto releases_path = args.value("--releases-path");
  // Also keeps choose_game's precondition: past this line a game, a path or --launcher is given.
  // --custom-path alone names no path, so it still means every releases path.
  if (!game && !releases_path && !args.has("--launcher")) return every_releases_path();
  auto choice = choose_releases_path(game, releases_path, args.has("--custom-path"), args.has("--launcher"));
  if (!choice) return fail(std::move(choice).error());
  return std::vector<NamedReleasesPath>{{choice->releases_path, ""}};
}

Result<CheckTarget> chosen_check_target(const ParsedArgs& args) {
  auto public_key = chosen_public_key(args.value("--public-key"));
  if (!public_key) return fail(std::move(public_key).error());
  auto paths = chosen_releases_paths(args);
  if (!paths) return fail(std::move(paths).error());
  return CheckTarget{std::move(*public_key), std::move(*paths)};
}

}  // namespace orvanta::publish
