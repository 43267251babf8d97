#include "updater/replace.h"

#include <string>

#include "platform/platform.h"

namespace orvanta {
namespace {

using NativeString = std::filesystem::path::string_type;

// The position of the dot that starts the extension, or npos when the name has
// none (no dot, or only a leading one as in ".hidden").
std::size_t extension_dot(const NativeString& name) {
  auto dot = name.rfind('.');
  return dot == 0 ? NativeString::npos : dot;
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  NativeString name = path.filename().native();
  auto dot = extension_dot(name);
  if (dot == NativeString::npos) {
    name.push_back('.');
  } else {
    name.resize(dot + 1);
  }
  name.append(extension.begin(), extension.end());
  return path.parent_path() / name;
}

bool is_old_update(const NativeString& name) {
  static constexpr std::string_view kSuffix = "old-update";
  auto dot = extension_dot(name);
  if (dot == NativeString::npos || name.size() - dot - 1 != kSuffix.size()) return false;
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    if (name[dot + 1 + i] != static_cast<NativeString::value_type>(kSuffix[i])) return false;
  }
  return true;
}

// The manifest carries no permissions, yet a game's executable must run after
// an install; its first bytes tell a program from data.
void set_installed_mode([[maybe_unused]] const std::filesystem::path& part) {
#if !defined(_WIN32)
  auto file = platform::File::open_read(part);
  if (!file) return;
  char head[4] = {};
  std::size_t have = 0;
  while (have < sizeof head) {
    auto got = file->read(head + have, sizeof head - have);
    if (!got || *got == 0) break;
    have += *got;
  }
  std::string_view start(head, have);
  bool program = start.starts_with("\177ELF") || start.starts_with("#!");
  (void)platform::set_file_mode(part, program ? 0755 : 0644);
#endif
}

}  // namespace

std::filesystem::path part_path(const std::filesystem::path& path) { return with_extension(path, "part"); }

std::filesystem::path old_update_path(const std::filesystem::path& path) { return with_extension(path, "old-update"); }

void clear_read_only(const std::filesystem::path& path) { (void)platform::clear_read_only_attribute(path); }

Result<void> replace_file(std::string_view entry_path, const std::filesystem::path& part,
                          const std::filesystem::path& dest) {
  clear_read_only(dest);
  set_installed_mode(part);
  auto first = platform::rename_file(part, dest);
  if (first) return {};

  // The destination is in use: move it aside (over a leftover of an earlier
  // replacement) and take its name.
  auto old = old_update_path(dest);
  (void)platform::delete_file(old);
  if (!platform::rename_file(dest, old)) {
    return fail(std::string(entry_path) + ": " + first.error() + " (close the game and any running copy, then retry)");
  }
  auto second = platform::rename_file(part, dest);
  if (second) return {};
  (void)platform::rename_file(old, dest);
  return fail(std::string(entry_path) + ": " + second.error());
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

bool has_old_updates(const std::filesystem::path& install_dir) {
  bool found = false;
  (void)platform::list_directory(install_dir, [&](const std::filesystem::path& name) {
    if (is_old_update(name.native())) found = true;
  });
  return found;
}

}  // namespace orvanta
