/*
 * Puts a finished part file in the place of an installed one, even when a plain rename over it
 * fails, and clears up afterwards. The file in the way is then moved aside under an "old-update"
 * extension, and that extension alone is how later listings of the folder recognise it.
 */
#include "updater/replace.h"

#include <string>

#include "file_names.h"
#include "platform/platform.h"

namespace orvanta {
namespace {

bool is_old_update(const NativeString& name) {
  static constexpr std::string_view kSuffix = "old-update";
  auto dot = extension_dot(name);
  // Comparing lengths first keeps the loop within the name and refuses longer extensions.
  if (dot == NativeString::npos || name.size() - dot - 1 != kSuffix.size()) return false;
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    if (name[dot + 1 + i] != static_cast<NativeString::value_type>(kSuffix[i])) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path old_update_path(const std::filesystem::path& path) { return with_extension(path, "old-update"); }

void clear_read_only(const std::filesystem::path& path) { (void)platform::clear_read_only_attribute(path); }

Result<void> replace_file(std::string_view entry_path, const std::filesystem::path& part,
                          const std::filesystem::path& dest) {
  clear_read_only(dest);
  platform::set_installed_file_mode(part);
  auto first = platform::rename_file(part, dest);
  if (first) return {};

  // The destination is in use: move it aside (over a leftover of an earlier
  // replacement) and take its name.
  auto old = old_update_path(dest);
  (void)platform::delete_file(old);
  // dest still has its name here, and the text gives the first rename's error, not this one's.
  if (!platform::rename_file(dest, old)) {
    return fail(std::string(entry_path) + ": " + first.error() + " (close the game and any running copy, then retry)");
  }
  // If this fails too, the rename below tries to give the old file its name back, so that dest
  // isn't left missing.
  auto second = platform::rename_file(part, dest);
  if (second) return {};
  (void)platform::rename_file(old, dest);
  return fail(std::string(entry_path) + ": " + second.error());
}

void remove_old_updates(const std::filesystem::path& install_dir, std::span<const std::filesystem::path> keep) {
  (void)platform::list_directory(install_dir, [&](const std::filesystem::path& name) {
    if (!is_old_update(name.native())) return;
    for (const std::filesystem::path& kept : keep) {
      // The listing yields names relative to install_dir, so `keep` must hold bare names: a full
      // path would match nothing.
      if (kept.native() == name.native()) return;
    }
    (void)platform::delete_file(install_dir / name);
  });
}

bool has_old_updates(const std::filesystem::path& install_dir) {
  bool found = false;
  (void)platform::list_directory(install_dir, [&](const std::filesystem::path& name) {
    if (is_old_update(name.native())) found = true;
  });
  return found;
}

}  // namespace orvanta
