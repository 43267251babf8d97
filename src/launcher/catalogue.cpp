/*
 * Builds the two catalogue rows around one configurable host name and works out the folder each
 * game is installed in. The rows are made from the settings on first use and shared from then on,
 * while the folder is resolved from the environment again on every call.
 */
#include "launcher/catalogue.h"

#include "orvanta_assets.h"
#include "platform/platform.h"
#include "updater/settings.h"

namespace orvanta {

std::array<GameEntry, 2> games_on_host(std::string_view game_server_host) {
  const std::string host(game_server_host);
  // The names are views of string literals, so they stay valid after host is gone; server_address
  // owns its text. Host "example" gives "example:4002" and "example:4003".
  return std::array<GameEntry, 2>{
      GameEntry{"01", "ORVANTA RACING", "FORMULA / ONLINE PADDOCK", "Orvanta Racing Reborn", "Orvanta Racing.exe",
                "/releases", host + ":4002", std::span<const unsigned char>(TILE_RACING_JPG, TILE_RACING_JPG_SIZE)},
      GameEntry{"02", "ORVANTA BRIMLO", "KARTS / CITY RACING", "Orvanta Brimlo Reborn", "Orvanta Brimlo.exe",
                "/releases-ovb", host + ":4003", std::span<const unsigned char>(TILE_BRIMLO_JPG, TILE_BRIMLO_JPG_SIZE)},
  };
}

const std::array<GameEntry, 2>& games_from_environment() {
  static const std::array<GameEntry, 2> games = games_on_host(settings().game_server_host);
  return games;
}

std::filesystem::path base_folder() {
  // An empty value counts as unset: it would put the games into the current folder.
  if (auto v = platform::env_var("LOCALAPPDATA"); v && !v->empty()) return platform::path_from_utf8(*v);
#ifndef _WIN32
  // A relative XDG_DATA_HOME is passed over, because it would make the install folder depend on
  // the working directory.
  if (auto xdg = platform::env_var("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    return platform::path_from_utf8(*xdg);
  }
  if (auto home = platform::env_var("HOME"); home && !home->empty()) {
    return platform::path_from_utf8(*home) / ".local" / "share";
  }
#endif
  if (auto cwd = platform::current_dir()) return *cwd;
  return std::filesystem::path(".");
}

std::filesystem::path install_dir_for(const GameEntry& entry) {
  return base_folder() / platform::path_from_utf8(entry.install_folder);
}

}  // namespace orvanta
