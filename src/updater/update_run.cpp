#include "updater/update_run.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <system_error>

#include "megabytes.h"
#include "platform/platform.h"
#include "updater/markers.h"
#include "updater/release_check.h"
#include "updater/replace.h"
#include "updater/verify.h"
#include "updater/version.h"

namespace orvanta {
namespace {

// Markers are best effort: a failed write leaves the previous release recorded.
// Something else in the marker's place (a link, a pipe) is removed and the
// write tried once more; a link is never written through.
void write_marker(const std::filesystem::path& path, std::string_view text) {
  auto file = platform::File::create(path);
  if (!file) {
    (void)platform::delete_file(path);
    file = platform::File::create(path);
  }
  if (!file) return;
  (void)file->write_all(text);
  (void)file->close();
}

// Sizes come from the server: a sum that wrapped past 2^64 would show a
// small figure and a progress that runs backwards.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether a file name opens the update lock file on Windows, which ignores
// case and drops the dots and blanks that end a name (".OVR_LOCK. " is the
// lock file there). ASCII folding is enough: no other character upper-cases
// to one of the lock file name's letters.
bool names_the_lock_file(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return equals_ascii_case_insensitive(name, LOCK_FILE);
}

// A file directly in the install folder: its name, else none.
std::optional<std::filesystem::path> top_level_name(const std::filesystem::path& install_dir,
                                                    const std::filesystem::path& local) {
  if (local.parent_path() != install_dir) return std::nullopt;
  return local.filename();
}

void run(EventSender& events, const std::filesystem::path& install_dir,
         const std::optional<std::string>& installed_version, const std::string& releases_path,
         const UpdateOptions& options) {
  const Settings& s = options.settings ? *options.settings : settings();
  const DownloadOptions download{&s, options.transport, options.sleep};
  bool not_released = false;
  auto latest = check_latest(releases_path, installed_version, s, options.transport, &not_released);
  if (!latest) {
    events.send(event::Done{fail(std::move(latest).error()), not_released});
    return;
  }
  if (options.only_newer && installed_version &&
      version_triple(latest->version) <= version_triple(*installed_version)) {
    events.send(event::Log{"Server version " + latest->version + " is not newer than " + *installed_version +
                           " - nothing to do"});
    // What an earlier run renamed aside (the program that was running then)
    // goes now, under the lock, as a full run's clean-up would remove it.
    if (has_old_updates(install_dir)) {
      if (auto locked = platform::try_lock_exclusive(lock_file_path(install_dir)); locked && *locked) {
        remove_old_updates(install_dir);
      }
    }
    events.send(event::Done{*installed_version});
    return;
  }
  auto manifest = fetch_manifest(*latest, releases_path, s, options.transport, &not_released);
  if (!manifest) {
    events.send(event::Done{fail(std::move(manifest).error()), not_released});
    return;
  }
  const Manifest& m = *manifest;
  events.send(event::Log{"Server version " + m.label.value_or(m.version) + " (" + m.released + ")"});
  if (!options.required_path.empty() && std::none_of(m.files.begin(), m.files.end(), [&](const FileEntry& f) {
        return f.path == options.required_path;
      })) {
    events.send(event::Done{fail("the release at " + releases_path + " holds no " + std::string(options.required_path) +
                                 " - not one for this system, nothing was updated")});
    return;
  }
  events.send(event::Status{"Verifying local files..."});

  // Every path is checked before any file is read or written.
  std::vector<std::filesystem::path> top_level;
  for (const FileEntry& f : m.files) {
    auto p = local_path(install_dir, f.path);
    if (!p) {
      events.send(event::Done{fail(std::move(p).error())});
      return;
    }
    if (auto name = top_level_name(install_dir, *p)) {
      if (names_the_lock_file(platform::path_to_utf8(*name))) {
        events.send(event::Done{fail(f.path + ": refusing the name of the update lock file")});
        return;
      }
      top_level.push_back(std::move(*name));
    }
  }

  // One run per install folder: two runs would write into the same part
  // files. A run with no files and no folder writes nothing and needs none.
  std::optional<platform::FileLock> lock;
  std::error_code ec;
  if (!m.files.empty() || std::filesystem::exists(install_dir, ec)) {
    if (auto made = platform::make_directories(install_dir); !made) {
      events.send(event::Done{fail(std::move(made).error())});
      return;
    }
    auto locked = platform::try_lock_exclusive(lock_file_path(install_dir));
    if (!locked && platform::is_link(lock_file_path(install_dir))) {
      // A link planted at the lock file is never followed; it is removed.
      // Nothing else is: an open lock file may belong to a running update.
      (void)platform::delete_file(lock_file_path(install_dir));
      locked = platform::try_lock_exclusive(lock_file_path(install_dir));
    }
    if (!locked) {
      events.send(event::Done{fail(std::move(locked).error())});
      return;
    }
    if (!*locked) {
      events.send(event::Done{fail("another update of " + std::string(options.subject) + " is running (" +
                                   platform::path_to_utf8(install_dir) + ") - wait for it to finish")});
      return;
    }
    lock = std::move(*locked);
  }

  std::vector<FileEntry> listed = files_to_download(m.files, install_dir);
  if (listed.empty()) {
    events.send(event::Log{"All files up to date."});
  } else {
    std::uint64_t sum = 0;
    for (const FileEntry& f : listed) sum = saturating_add(sum, f.size);
    events.send(event::Log{std::to_string(listed.size()) + " file(s) to download, " + megabytes(sum) + " MB"});
    DownloadProgress progress{0, sum == 0 ? 1 : sum};
    for (const FileEntry& f : listed) {
      events.send(event::Status{"Downloading " + f.path});
      const std::filesystem::path local = *local_path(install_dir, f.path);  // accepted above
      auto done = download_file(f, local, m.base_url, events, progress, download);
      if (!done) {
        events.send(event::Done{fail(std::move(done).error())});
        return;
      }
      auto placed = replace_file(f.path, part_path(local), local);
      if (!placed) {
        events.send(event::Done{fail(std::move(placed).error())});
        return;
      }
      progress.bytes_done = saturating_add(progress.bytes_done, f.size);
      events.send(event::Log{"  verified " + f.path});
    }
  }
  // A listed file may carry the leftovers' suffix; it is part of the release.
  remove_old_updates(install_dir, top_level);
  if (options.write_markers) {
    write_marker(version_marker_path(install_dir), m.version);
    write_marker(label_marker_path(install_dir), m.label.value_or(m.version));
  }
  events.send(event::Done{m.version});
}

}  // namespace

void run_update_with(EventSender& events, const std::filesystem::path& install_dir,
                     const std::optional<std::string>& installed_version, const std::string& releases_path,
                     const UpdateOptions& options) {
  // A worker that runs out of memory ends its run, not the launcher.
  try {
    run(events, install_dir, installed_version, releases_path, options);
  } catch (const std::bad_alloc&) {
    events.send(event::Done{fail("out of memory - the update was stopped")});
  }
}

void run_update(EventSender events, std::filesystem::path install_dir, std::optional<std::string> installed_version,
                std::string releases_path, const UpdateOptions& options) {
  run_update_with(events, install_dir, installed_version, releases_path, options);
}

}  // namespace orvanta
