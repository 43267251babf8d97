#include "updater/download.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "platform/platform.h"
#include "updater/replace.h"
#include "updater/verify.h"

namespace orvanta {
namespace {

// A folder in the way is no part file: its size on POSIX (a block) would be
// taken for downloaded bytes and sent as a Range, or deleted in vain as too
// long until the attempts ran out. Counted as absent, the open fails on it and
// the player is told what is in the way.
std::uint64_t part_length(const std::filesystem::path& part, bool* exists) {
  auto info = platform::file_info(part);
  *exists = info.has_value() && !info->is_directory;
  return *exists ? info->length : 0;
}

void sleep_for(const DownloadOptions& o, std::chrono::milliseconds d) {
  if (o.sleep) {
    o.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

}  // namespace

Result<void> download_file(const FileEntry& entry, const std::filesystem::path& local, std::string_view base_url,
                           EventSender& events, const DownloadProgress& progress, const DownloadOptions& options) {
  const Settings& s = options.settings ? *options.settings : settings();
  if (local.has_parent_path()) {
    if (auto made = platform::make_directories(local.parent_path()); !made) return fail(std::move(made).error());
  }
  const std::filesystem::path part = part_path(local);
  const std::string url = s.download_base_url + std::string(base_url) + entry.path;
  std::string last_error;
  const float total = static_cast<float>(progress.bytes_total);

  // Bytes of the part file that an earlier run left. A new release of the
  // same file resumes them too; when the digest then fails, the file is
  // fetched once more from its first byte before the run gives up.
  bool carried_over = false;
  {
    bool exists = false;
    const std::uint64_t have = part_length(part, &exists);
    carried_over = have > 0 && have <= entry.size;
  }
  for (bool retried = false;; retried = true) {
    for (int a = 0; a < MAX_ATTEMPTS; ++a) {
      const auto backoff = std::chrono::milliseconds(2000 * a + 2000);
      bool exists = false;
      const std::uint64_t have = part_length(part, &exists);
      if (have > entry.size) {
        (void)platform::delete_file(part);
        carried_over = false;
        continue;
      }
      if (exists && have == entry.size) break;

      Request request = authorized_get(url, s, options.transport);
      if (have > 0) request.add_header("Range", "bytes=" + std::to_string(have) + "-");
      auto response = std::move(request).send();
      if (!response) {
        last_error = "GET " + entry.path + ": " + response.error();
        sleep_for(options, backoff);
        continue;
      }

      const bool resume = response->status() == 206 && have > 0;
      if (!resume) carried_over = false;
      auto file = resume ? platform::File::open_append(part) : platform::File::create(part);
      if (!file) {
        clear_read_only(part);
        if (auto deleted = platform::delete_file(part); !deleted) {
          return fail(entry.path + ": cannot write " + platform::path_to_utf8(part) + " (" + file.error() +
                      ") - close the game and any running copy of the launcher, then retry");
        }
        carried_over = false;
        last_error = entry.path + ": " + file.error() + " - cleared stale part, retrying";
        sleep_for(options, std::chrono::milliseconds(300));
        continue;
      }

      std::uint64_t received = resume ? have : 0;
      // One receive buffer per attempt that got a response.
      auto buffer = std::make_unique<char[]>(CHUNK_SIZE);
      std::string read_error;
      bool read_failed = false;
      // A body that runs past the listed size can never pass: one byte more
      // than `size` is kept to show it, and the rest is not read at all.
      while (received <= entry.size) {
        auto n = response->read(std::span<char>(buffer.get(), CHUNK_SIZE));
        if (!n) {
          read_failed = true;
          read_error = std::move(n).error();
          break;
        }
        if (*n == 0) break;
        const std::uint64_t room = entry.size - received;  // received <= size here
        const std::size_t keep = room >= *n ? *n : static_cast<std::size_t>(room + 1);
        if (auto w = file->write_all(std::string_view(buffer.get(), keep)); !w) {
          (void)file->close();
          return fail(std::move(w).error());
        }
        received += keep;
        const std::uint64_t done = received + progress.bytes_done;
        events.send(event::Progress{static_cast<float>(done) / total, done, progress.bytes_total});
      }
      if (auto closed = file->close(); !closed && !read_failed) {
        // A failed close can mean the data never reached the disk: that is a write failure.
        return fail(std::move(closed).error());
      }
      if (read_failed) {
        last_error = entry.path + ": " + read_error;
        sleep_for(options, backoff);
        continue;
      }
      if (received >= entry.size) break;
      last_error =
          entry.path + ": short read (" + std::to_string(received) + " of " + std::to_string(entry.size) + " bytes)";
    }

    bool exists = false;
    if (part_length(part, &exists) != entry.size || !exists) {
      if (!last_error.empty()) return fail(last_error);
      return fail(entry.path + ": download did not complete");
    }
    auto digest = file_digest_hex(part);
    if (!digest) return fail(std::move(digest).error());
    if (*digest == entry.sha256) break;
    (void)platform::delete_file(part);
    if (!carried_over || retried) {
      return fail(entry.path + ": hash mismatch (expected " + entry.sha256 + ", got " + *digest + ") - discarded");
    }
    carried_over = false;
    last_error.clear();
  }
  return {};
}

}  // namespace orvanta
