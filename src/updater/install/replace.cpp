#include "updater/install/replace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "file_names.h"
#include "platform/platform.h"

namespace orvanta {
namespace {

bool is_old_update(const NativeString& name) {
  static constexpr std::string_view kSuffix = "old-update";
  auto dot = extension_dot(name);
  if (dot == NativeString::npos || name.size() - dot - 1 != kSuffix.size()) return false;
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    if (name[dot + 1 + i] != static_cast<NativeString::value_type>(kSuffix[i])) return false;
  }
  return true;
}

// One for the whole process: every update run's worker and the exits share it.
std::mutex& replacement_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::filesystem::path old_update_path(const std::filesystem::path& path) { return with_extension(path, "old-update"); }

void clear_read_only(const std::filesystem::path& path) { (void)platform::clear_read_only_attribute(path); }

Result<void> replace_file(std::string_view entry_path, const std::filesystem::path& part,
                          const std::filesystem::path& dest, const ReplaceOptions& options) {
  const auto rename = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
    return options.rename ? options.rename(from, to) : platform::rename_file(from, to);
  };
  clear_read_only(dest);
  platform::set_installed_file_mode(part);
  // Between the two renames below the destination is gone; the launcher's own
  // program is replaced so, and a process ending then would leave a folder
  // without its program.
  const std::lock_guard held(replacement_lock());
  auto first = rename(part, dest);
  if (first) return {};

  // The destination is in use: move it aside (over a leftover of an earlier
  // replacement) and take its name.
  auto old = old_update_path(dest);
  (void)platform::delete_file(old);
  if (!rename(dest, old)) {
    return fail(std::string(entry_path) + ": " + first.error() + " (close the game and any running copy, then retry)");
  }
  auto second = rename(part, dest);
  if (second) return {};
  (void)rename(old, dest);
  return fail(std::string(entry_path) + ": " + second.error());
}

void exit_after_replacements(int status) {
  // Never let go: a worker that reaches replace_file now waits for the end.
  replacement_lock().lock();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void remove_old_updates(const std::filesystem::path& install_dir, std::span<const std::filesystem::path> keep) {
  (void)platform::list_directory(install_dir, [&](const std::filesystem::path& name) {
    if (!is_old_update(name.native())) return;
    for (const std::filesystem::path& kept : keep) {
      if (kept.native() == name.native()) return;
    }
    (void)platform::delete_file(install_dir / name);
  });
}

}  // namespace orvanta
