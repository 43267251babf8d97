#pragma once
// The two marker files in a game's install folder that record the installed
// release: written by the update run, read by the launcher.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

inline constexpr std::string_view VERSION_MARKER = ".ovr_version";
inline constexpr std::string_view LABEL_MARKER = ".ovr_label";
// Held locked by the update run that works in the folder; it stays in place.
inline constexpr std::string_view LOCK_FILE = ".ovr_lock";

std::filesystem::path version_marker_path(const std::filesystem::path& install_dir);
std::filesystem::path label_marker_path(const std::filesystem::path& install_dir);
std::filesystem::path lock_file_path(const std::filesystem::path& install_dir);

// The trimmed UTF-8 text of a marker file, or none when the file is missing,
// unreadable, not a regular file, not valid UTF-8 or only white space.
std::optional<std::string> read_marker(const std::filesystem::path& path);

}  // namespace orvanta
