/*
 * Builds the table of the two games, finds an entry by index or title, and works out the folders
 * for installs and verified state. Both folders hang off base_folder(), so a change in how that
 * one is chosen moves them together.
 */
#include "updater/catalogue.h"

#include "base/ascii.h"
#include "platform/platform.h"
#include "updater/settings.h"

namespace orvanta {

std::array<GameEntry, 2> games_on_host(std::string_view game_server_host) {
  const std::string host(game_server_host);
  return std::array<GameEntry, 2>{
      GameEntry{"01", "ORVANTA RACING", "FORMULA / ONLINE PADDOCK", "Orvanta Racing Reborn", "Orvanta Racing.exe",
                "/releases", host + ":4002"},
      GameEntry{"02", "ORVANTA BRIMLO", "KARTS / CITY RACING", "Orvanta Brimlo Reborn", "Orvanta Brimlo.exe",
                "/releases-ovb", host + ":4003"},
  };
}

const std::array<GameEntry, 2>& games_from_environment() {
  // Built on the first call and then kept: a host that changes later isn't picked up.
  static const std::array<GameEntry, 2> games = games_on_host(settings().game_server_host);
  return games;
}

// The index counts from 0 in plain decimal form, so "0" finds the first entry.
std::optional<std::size_t> game_by_name(std::string_view name) {
  for (std::size_t i = 0; i < GAMES.size(); ++i) {
    if (name == std::to_string(i) || iequals(name, GAMES[i].title)) return i;
  }
  return std::nullopt;
}

std::filesystem::path base_folder() {
  // An empty value counts as unset: it would put the games into the current folder.
  if (auto v = platform::env_var("LOCALAPPDATA"); v && !v->empty()) return platform::path_from_utf8(*v);
  // The remaining choices are tried in order, and the last is a constant, so callers get a path in
  // every case.
  if (auto data = platform::user_data_folder()) return *data;
  if (auto cwd = platform::current_dir()) return *cwd;
  return std::filesystem::path(".");
}

std::filesystem::path install_dir_for(const GameEntry& entry) {
  return base_folder() / platform::path_from_utf8(entry.install_folder);
}

std::filesystem::path verified_state_folder() {
  return base_folder() / platform::path_from_utf8(LAUNCHER_DATA_FOLDER) / "verified";
}

}  // namespace orvanta
