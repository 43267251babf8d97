#pragma once
// The two games the launcher serves, where they are installed, and the marker
// files that record the installed release.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updater/install/markers.h"

namespace orvanta {

struct GameEntry {
  std::string_view number;          // "01"
  std::string_view title;           // tile title, also the tile texture's name
  std::string_view subtitle;
  std::string_view install_folder;  // folder name under base_folder()
  std::string_view exe_name;        // executable inside the install folder
  std::string_view releases_path;   // release area on the download server, leading "/"
  std::string server_address;       // GAME_SERVER_HOST ":" port, shown on the panel
};

// The catalogue's rows with the game servers on `game_server_host`.
std::array<GameEntry, 2> games_on_host(std::string_view game_server_host);

// The rows for the configured game server host: settings(), which reads the
// environment on first use. Built once.
const std::array<GameEntry, 2>& games_from_environment();

// The catalogue: exactly two rows, addressed by index 0 and 1 everywhere.
inline const std::array<GameEntry, 2>& GAMES = games_from_environment();

// The row a player or publisher names by its index ("0", "1") or by its title
// in any case of its ASCII letters ("orvanta racing"); none for anything else.
std::optional<std::size_t> game_by_name(std::string_view name);

// LOCALAPPDATA when set and valid Unicode. Otherwise, on Linux, where that
// variable is normally unset, $XDG_DATA_HOME or ~/.local/share; then the
// working directory, and "." when even that cannot be read. Never fails.
std::filesystem::path base_folder();

std::filesystem::path install_dir_for(const GameEntry& entry);

// The launcher's own folder of what it keeps between runs, beside the
// games' folders under base_folder(): "Orvanta Launcher".
inline constexpr std::string_view LAUNCHER_DATA_FOLDER = "Orvanta Launcher";

// Where the verified-state records of every install folder lie (the games'
// and the launcher's own): base_folder() / LAUNCHER_DATA_FOLDER / "verified".
// Outside every install folder, which keeps only its release's files.
std::filesystem::path verified_state_folder();

}  // namespace orvanta
