#include "updater/install/update_run.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <system_error>

#include "megabytes.h"
#include "platform/file_stamp.h"
#include "platform/platform.h"
#include "updater/descriptors/release_check.h"
#include "updater/fetch/known_digests.h"
#include "updater/fetch/local_seeds.h"
#include "updater/fetch/seed_cuts.h"
#include "updater/install/markers.h"
#include "updater/install/replace.h"
#include "updater/install/verify.h"
#include "updater/transport/connection_opener.h"
#include "updater/windows_names.h"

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

// A manifest that cannot install as written on every system the launcher
// runs on: two paths for one Windows file (each run would fetch one of them
// again), or a path whose URL names another file. The text of the first
// such path, else none.
std::optional<std::string> unfit_paths(const std::vector<FileEntry>& files) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const FileEntry& f : files) {
    if (const char c = url_changing_character(f.path); c != '\0') {
      return f.path + ": the character `" + c + "` would change the file's URL - refusing";
    }
    paths.push_back(f.path);
  }
  auto same = same_files_on_windows(paths);
  if (same.empty()) return std::nullopt;
  return same_file_text(same.front()) + " - refusing";
}

// A file directly in the install folder: its name, else none.
std::optional<std::filesystem::path> top_level_name(const std::filesystem::path& install_dir,
                                                    const std::filesystem::path& local) {
  if (local.parent_path() != install_dir) return std::nullopt;
  return local.filename();
}

// The run's end when the listed files do not fit on the install folder's
// volume, else none. A volume that cannot be asked is left to the writes.
std::optional<std::string> disk_space_shortfall(std::span<const FileEntry> listed,
                                                const std::filesystem::path& install_dir,
                                                const UpdateOptions& options) {
  auto free = options.free_space ? options.free_space(install_dir) : platform::free_space(install_dir);
  if (!free) return std::nullopt;
  auto unit = options.allocation_unit ? options.allocation_unit(install_dir) : platform::allocation_unit(install_dir);
  const std::uint64_t needed = disk_space_needed(listed, install_dir, unit && *unit != 0 ? *unit : 1);
  if (needed <= *free) return std::nullopt;
  return "not enough disk space in " + platform::path_to_utf8(install_dir) + ": " + megabytes(needed) + " MB needed, " +
         megabytes(*free) + " MB free";
}

// The record's entry of a file just put in place: what lies at `local` now,
// when it is still the part file that was verified (`part`, stamped before
// the rename, which moves the change time but neither the identity, the
// length nor the modification time). None when anything else took its place.
std::optional<VerifiedFile> installed_file(const FileEntry& f, const Result<platform::FileStamp>& part,
                                           const std::filesystem::path& local) {
  auto now = platform::file_stamp(local);
  if (!part || !now || !now->is_file || now->length != f.size || now->length != part->length ||
      now->modified_ns != part->modified_ns || now->volume != part->volume || now->id_high != part->id_high ||
      now->id_low != part->id_low) {
    return std::nullopt;
  }
  return VerifiedFile{f.path, f.sha256, *now};
}

void run(EventSender& events, const std::filesystem::path& install_dir,
         const std::optional<std::string>& installed_version, const std::string& releases_path,
         const UpdateOptions& options) {
  const Settings& s = options.settings ? *options.settings : settings();
  // The run's requests follow one another to one server: each one's TCP
  // connection is opened while the one before is still under way.
  ConnectionOpener next_connection;
  TransportOptions transport = options.transport;
  if (transport.next_connection == nullptr) transport.next_connection = &next_connection;
  DownloadOptions download{&s, transport, options.sleep};
  download.request_cost = options.request_cost;
  bool not_released = false;
  auto latest = check_latest(releases_path, installed_version, s, transport, &not_released);
  if (!latest) {
    events.send(event::Done{fail(std::move(latest).error()), not_released});
    return;
  }
  auto manifest = fetch_manifest(*latest, releases_path, s, transport, &not_released);
  if (!manifest) {
    events.send(event::Done{fail(std::move(manifest).error()), not_released});
    return;
  }
  const Manifest& m = *manifest;
  events.send(event::Log{"Server version " + m.label.value_or(m.version) + " (" + m.released + ")"});
  if (!options.program_path.empty() && std::none_of(m.files.begin(), m.files.end(), [&](const FileEntry& f) {
        return f.path == options.program_path;
      })) {
    events.send(event::Done{fail("the release at " + releases_path + " holds no " + std::string(options.program_path) +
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
    // Compared as Windows compares names (case, trailing dots and blanks).
    if (is_top_level_name_on_windows(f.path, LOCK_FILE)) {
      events.send(event::Done{fail(f.path + ": refusing the name of the update lock file")});
      return;
    }
    if (auto name = top_level_name(install_dir, *p)) top_level.push_back(std::move(*name));
  }
  if (auto unfit = unfit_paths(m.files)) {
    events.send(event::Done{fail(std::move(*unfit))});
    return;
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
      // A folder, socket or device there blocks every run: say which file.
      events.send(event::Done{fail(platform::path_to_utf8(lock_file_path(install_dir)) +
                                   ": cannot open the update lock file (" + locked.error() +
                                   ") - remove what is in its place, then retry")});
      return;
    }
    if (!*locked) {
      events.send(event::Done{fail("another update of " + std::string(options.subject) + " is running (" +
                                   platform::path_to_utf8(install_dir) + ") - wait for it to finish")});
      return;
    }
    lock = std::move(*locked);
  }

  // Only the holder of the folder's lock writes its record (and a run with
  // no files and no folder has nothing to record).
  std::optional<RecordKeeper> record;
  if (lock) record.emplace(install_dir, options.record);
  VerifyOptions verify;
  verify.record = record && !options.verify_all ? &record->found() : nullptr;
  verify.threads = options.hash_threads;
  // The old copies of changed files are cut into chunks as they are hashed.
  SeedCuts cuts;
  verify.observer = cuts.observer();
  Verification verified = verify_files(m.files, install_dir, verify);
  cuts.keep_only(verified.listed);
  download.seed_cuts = &cuts;
  // What the changed files hold now, as verification read them or the record
  // says: a patch's base is found by it.
  const KnownDigests known = KnownDigests::gather(install_dir, verified.read_changed,
                                                  verify.record != nullptr ? *verify.record : VerifiedState());
  download.known_digests = &known;
  if (record) record->set_verified(std::move(verified.verified));
  // Every end of the run from here on writes what it verified.
  auto end_run = [&](event::Done done) {
    if (record) record->write();
    events.send(std::move(done));
  };
  std::vector<FileEntry> listed = std::move(verified.listed);
  if (!options.program_path.empty()) {
    (void)std::stable_partition(listed.begin(), listed.end(),
                                [&](const FileEntry& f) { return f.path != options.program_path; });
  }
  if (listed.empty()) {
    transport.next_connection->close();
    events.send(event::Log{"All files up to date."});
  } else {
    std::uint64_t sum = 0;
    for (const FileEntry& f : listed) sum = saturating_add(sum, f.size);
    events.send(event::Log{std::to_string(listed.size()) + " file(s) to download, " + megabytes(sum) + " MB"});
    if (auto short_of = disk_space_shortfall(listed, install_dir, options)) {
      end_run(event::Done{fail(std::move(*short_of))});
      return;
    }
    DownloadProgress progress{0, sum == 0 ? 1 : sum};
    // Renamed, moved and repeated files take their bytes from what is here.
    LocalSeeds seeds = LocalSeeds::gather(install_dir, m.files, listed);
    download.seeds = &seeds;
    for (const FileEntry& f : listed) {
      transport.next_connection->set_another_follows(&f != &listed.back());
      events.send(event::Status{"Downloading " + f.path});
      const std::filesystem::path local = *local_path(install_dir, f.path);  // accepted above
      auto done = download_file(f, local, m.base_url, events, progress, download);
      if (!done) {
        end_run(event::Done{fail(std::move(done).error())});
        return;
      }
      const auto part = platform::file_stamp(part_path(local));
      auto placed = replace_file(f.path, part_path(local), local);
      if (!placed) {
        end_run(event::Done{fail(std::move(placed).error())});
        return;
      }
      progress.bytes_done = saturating_add(progress.bytes_done, f.size);
      seeds.installed(f, local);
      events.send(event::Log{"  verified " + f.path});
      if (record) {
        if (auto installed = installed_file(f, part, local)) record->add(std::move(*installed));
        record->write_if_due();
      }
    }
  }
  // A listed file may carry the leftovers' suffix; it is part of the release.
  remove_old_updates(install_dir, top_level);
  if (options.write_markers) {
    write_marker(version_marker_path(install_dir), m.version);
    write_marker(label_marker_path(install_dir), m.label.value_or(m.version));
  }
  end_run(event::Done{m.version});
}

}  // namespace

std::uint64_t disk_space_needed(std::span<const FileEntry> listed, const std::filesystem::path& install_dir,
                                std::uint64_t allocation_unit) {
  const std::uint64_t unit = allocation_unit == 0 ? 1 : allocation_unit;
  // What a file of `bytes` takes on the volume: whole units.
  const auto stored = [unit](std::uint64_t bytes) {
    const std::uint64_t units = bytes / unit + (bytes % unit != 0 ? 1 : 0);
    return units > UINT64_MAX / unit ? UINT64_MAX : units * unit;
  };
  // Sizes come from the server: the sums saturate rather than wrap.
  std::uint64_t peak = 0;
  std::uint64_t added = 0;  // by the files so far, this one included
  std::uint64_t freed = 0;  // by the old copies of the files before this one
  // The folders the files need that are not there yet: a unit each, kept
  // for the whole run.
  std::vector<std::filesystem::path> new_folders;
  for (const FileEntry& f : listed) {
    auto local = local_path(install_dir, f.path);
    if (!local) continue;
    for (std::filesystem::path dir = local->parent_path(); dir != install_dir && dir.has_relative_path();
         dir = dir.parent_path()) {
      if (std::find(new_folders.begin(), new_folders.end(), dir) != new_folders.end()) break;
      if (platform::file_info(dir)) break;
      new_folders.push_back(dir);
    }
    // A part file no longer than the file is what the download resumes (or
    // what the rebuild keeps); a longer one is deleted first.
    std::uint64_t held = 0;
    if (auto part = platform::file_info(part_path(*local)); part && !part->is_directory && part->length <= f.size) {
      held = part->length;
    }
    added = saturating_add(added, stored(f.size) - stored(held));
    if (added > freed) peak = std::max(peak, added - freed);
    if (auto old = platform::file_info(*local); old && !old->is_directory) {
      freed = saturating_add(freed, stored(old->length));
    }
  }
  return saturating_add(peak, static_cast<std::uint64_t>(new_folders.size()) * unit);
}

std::vector<FileEntry> check_installed_files(std::span<const FileEntry> files, const std::filesystem::path& install_dir,
                                             const RecordOptions& options) {
  RecordKeeper record(install_dir, options);
  VerifyOptions verify;
  verify.record = &record.found();
  Verification verified = verify_files(files, install_dir, verify);
  if (verified.files_read > 0) {
    // Without waiting: a run at work in the folder writes the record itself.
    std::error_code ec;
    if (std::filesystem::is_directory(install_dir, ec)) {
      if (auto locked = platform::try_lock_exclusive(lock_file_path(install_dir)); locked && *locked) {
        record.set_verified(std::move(verified.verified));
        record.write();
      }
    }
  }
  return std::move(verified.listed);
}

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
