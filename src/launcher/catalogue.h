#pragma once
// The two games the launcher serves, where they are installed, and the marker
// files that record the installed release.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvanta {

struct GameEntry {
  std::string_view number;          // "01"
  std::string_view title;           // tile title, also the tile texture's name
  std::string_view subtitle;
  std::string_view install_folder;  // folder name under base_folder()
  std::string_view exe_name;        // executable inside the install folder
  std::string_view releases_path;   // release area on the download server, leading "/"
  std::string server_address;       // GAME_SERVER_HOST ":" port, shown on the panel
  std::span<const unsigned char> tile_image;  // baseline JPEG, 880 x 520
};

// The catalogue: exactly two rows, addressed by index 0 and 1 everywhere.
// Built on first use from the settings (for the game server's host name).
const std::array<GameEntry, 2>& games_catalogue();
inline const std::array<GameEntry, 2>& GAMES = games_catalogue();

inline constexpr std::string_view VERSION_MARKER = ".ovr_version";
inline constexpr std::string_view LABEL_MARKER = ".ovr_label";

// LOCALAPPDATA when set and valid Unicode. Otherwise, on Linux, where that
// variable is normally unset, $XDG_DATA_HOME or ~/.local/share; then the
// working directory, and "." when even that cannot be read. Never fails.
std::filesystem::path base_folder();

std::filesystem::path install_dir_for(const GameEntry& entry);
std::filesystem::path version_marker_path(const std::filesystem::path& install_dir);
std::filesystem::path label_marker_path(const std::filesystem::path& install_dir);

// The trimmed UTF-8 text of a marker file, or none when the file is missing,
// unreadable, not valid UTF-8 or only white space.
std::optional<std::string> read_marker(const std::filesystem::path& path);

}  // namespace orvanta
