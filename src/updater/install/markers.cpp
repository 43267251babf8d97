/*
 * Places the marker and lock files directly in the install folder and reads a marker back as text.
 * A missing, unreadable, non-UTF-8 or blank marker gives the same empty result, so a caller cannot
 * tell these apart.
 */
#include "updater/install/markers.h"

#include "platform/platform.h"
#include "base/utf8.h"

namespace orvanta {

std::filesystem::path version_marker_path(const std::filesystem::path& install_dir) {
  return install_dir / VERSION_MARKER;
}

std::filesystem::path label_marker_path(const std::filesystem::path& install_dir) {
  return install_dir / LABEL_MARKER;
}

std::filesystem::path lock_file_path(const std::filesystem::path& install_dir) { return install_dir / LOCK_FILE; }

std::optional<std::string> read_marker(const std::filesystem::path& path) {
  // A pipe planted there would block the launcher's start for good.
  if (auto info = platform::file_info(path); !info || !info->is_file) return std::nullopt;
  auto bytes = platform::read_file_bytes(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  auto trimmed = trim_unicode_space(*bytes);
  // A marker of blanks alone counts as none, so a returned text is never empty.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace orvanta
