#include "updater/update_run.h"

#include <cstdio>

#include "platform/platform.h"
#include "updater/markers.h"
#include "updater/release_check.h"
#include "updater/replace.h"
#include "updater/verify.h"

namespace orvanta {
namespace {

std::string megabytes(std::uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) * (1.0 / 1048576.0));
  return buf;
}

// Markers are best effort: a failed write leaves the previous release recorded.
void write_marker(const std::filesystem::path& path, std::string_view text) {
  auto file = platform::File::create(path);
  if (!file) return;
  (void)file->write_all(text);
  (void)file->close();
}

}  // namespace

void run_update(EventSender events, std::filesystem::path install_dir, std::optional<std::string> installed_version,
                std::string releases_path, const UpdateOptions& options) {
  const Settings& s = options.settings ? *options.settings : settings();
  const DownloadOptions download{&s, options.transport, options.sleep};
  auto manifest = check_release(releases_path, installed_version, s, options.transport);
  if (!manifest) {
    events.send(event::Done{fail(std::move(manifest).error())});
    return;
  }
  const Manifest& m = *manifest;
  events.send(event::Log{"Server version " + m.label.value_or(m.version) + " (" + m.released + ")"});
  events.send(event::Status{"Verifying local files..."});

  // Every path is checked before any file is read or written.
  for (const FileEntry& f : m.files) {
    if (auto p = local_path(install_dir, f.path); !p) {
      events.send(event::Done{fail(std::move(p).error())});
      return;
    }
  }

  std::vector<FileEntry> listed = files_to_download(m.files, install_dir);
  if (listed.empty()) {
    events.send(event::Log{"All files up to date."});
  } else {
    std::uint64_t sum = 0;
    for (const FileEntry& f : listed) sum += f.size;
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
      progress.bytes_done += f.size;
      events.send(event::Log{"  verified " + f.path});
    }
  }
  remove_old_updates(install_dir);
  write_marker(version_marker_path(install_dir), m.version);
  write_marker(label_marker_path(install_dir), m.label.value_or(m.version));
  events.send(event::Done{m.version});
}

}  // namespace orvanta
