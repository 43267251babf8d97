/*
 * Finds the launcher's folders and the program to run in them. Under a root lies a versions
 * folder, with a subfolder for each version and a small file that names the current one. That name
 * picks the program; when it is missing, malformed or leads to no program, the versions folder is
 * searched instead. Names read from the disk pass the same check before they become part of a
 * path.
 */
#include "updater/self_update/launcher_folders.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "updater/version.h"

namespace orvanta {

bool is_plain_file(const std::filesystem::path& path) {
  auto info = platform::file_info(path);
  return info && info->is_file;
}

std::filesystem::path launcher_versions_folder(const std::filesystem::path& root) {
  return root / platform::path_from_utf8(LAUNCHER_VERSIONS_FOLDER);
}

bool is_version_folder_name(std::string_view name) {
  // A leading digit is required, so ".." can't pass, and the characters allowed below include no
  // path separator.
  if (name.empty() || name.size() > 64 || name[0] < '0' || name[0] > '9') return false;
  for (const char c : name) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                         c == '_' || c == '+' || c == '-';
    if (!allowed) return false;
  }
  // Windows drops a trailing dot from a name: "1.2." would be "1.2".
  return name.back() != '.';
}

std::string version_folder_name(std::string_view version) {
  // A version that is already a valid name stays whole, as "1.2.3-rc1" does; any other is reduced
  // to its three numbers joined by dots.
  if (is_version_folder_name(version)) return std::string(version);
  const VersionTriple v = version_triple(version);
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

std::optional<std::filesystem::path> launcher_root_of(const std::filesystem::path& folder) {
  const std::filesystem::path parent = folder.parent_path();
  // Decided from the path alone, without looking at the disk. A filesystem root is its own parent,
  // which the second test rules out.
  if (parent.filename() == platform::path_from_utf8(LAUNCHER_VERSIONS_FOLDER) && parent != folder) {
    return parent.parent_path();
  }
  auto versions = platform::file_info(launcher_versions_folder(folder));
  if (versions && versions->is_directory) return folder;
  return std::nullopt;
}

std::optional<std::string> read_current_version(const std::filesystem::path& root) {
  const std::filesystem::path file =
      launcher_versions_folder(root) / platform::path_from_utf8(LAUNCHER_CURRENT_FILE);
  // Never more than a name: a large file there is not ours.
  auto info = platform::file_info(file);
  if (!info || !info->is_file || info->length > 256) return std::nullopt;
  auto text = platform::read_file_bytes(file);
  // The whole content must be a name: even a trailing newline gets it refused.
  if (!text || !is_version_folder_name(*text)) return std::nullopt;
  return text;
}

Result<std::filesystem::path> program_to_start(const std::filesystem::path& root, std::string_view program) {
  const std::filesystem::path versions = launcher_versions_folder(root);
  const std::filesystem::path name = platform::path_from_utf8(program);
  if (auto current = read_current_version(root)) {
    std::filesystem::path chosen = versions / platform::path_from_utf8(*current) / name;
    if (is_plain_file(chosen)) return chosen;
  }
  // Only what damage outside the launcher leaves (an update never writes a
  // "current" that names an incomplete folder): the newest folder that has
  // a program.
  std::optional<std::pair<VersionTriple, std::string>> best;
  (void)platform::list_directory(versions, [&](const std::filesystem::path& entry) {
    const std::string text = platform::path_to_utf8(entry);
    if (!is_version_folder_name(text) || !is_plain_file(versions / entry / name)) return;
    std::pair<VersionTriple, std::string> key{version_triple(text), text};
    // The triples are compared first and the text breaks a tie: with equal triples, "1.2.3_2"
    // beats "1.2.3".
    if (!best || key > *best) best = std::move(key);
  });
  if (best) return versions / platform::path_from_utf8(best->second) / name;
  return fail("no " + std::string(program) + " in " + platform::path_to_utf8(versions) +
              " - run Orvanta Launcher Setup again to repair the launcher");
}

}  // namespace orvanta
