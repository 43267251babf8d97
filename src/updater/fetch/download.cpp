#include "updater/fetch/download.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "delta_fill.h"
#include "install/file_names.h"
#include "platform/platform.h"
#include "updater/install/replace.h"
#include "updater/install/verify.h"

namespace orvanta {

std::filesystem::path part_path(const std::filesystem::path& path) { return with_extension(path, "part"); }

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

// One file's download: what its attempts share.
struct PartDownload {
  const FileEntry& entry;
  std::filesystem::path part;
  std::string url;
  const Settings& settings;
  const DownloadOptions& options;
  EventSender& events;
  const DownloadProgress& progress;
  // The message of the latest attempt that failed; shown only when the
  // attempts run out with the part file still of the wrong length.
  std::string last_error;
  // Bytes of the part file that an earlier run left. A new release of the
  // same file resumes them too; when the digest then fails, the file is
  // fetched once more from its first byte before the run gives up.
  bool carried_over = false;
};

// How one attempt ended when it did not end the run.
enum class AttemptEnd {
  Finished,  // the part file is complete, or the body reached the entry's size
  TryAgain,  // the next attempt may do better; last_error says why not this one
};

// How the body of one attempt ended when it did not end the run.
struct BodyEnd {
  std::uint64_t received = 0;             // bytes the part file now holds
  std::optional<std::string> read_error;  // the connection's text when the body broke off
};

// The part file's writer for one attempt. The connection hands over pieces
// of 16 KiB; written one by one they cost half as much CPU again as the
// download itself, so they are gathered and written when the connection has
// nothing more for now or CHUNK_SIZE bytes wait.
struct PartWriter {
  PartDownload& d;
  platform::File& file;
  std::uint64_t written;  // bytes the part file holds
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(CHUNK_SIZE);
  std::size_t held = 0;

  // Fails with the system's text of a write.
  Result<void> add(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), CHUNK_SIZE - held);
      std::copy_n(bytes.data(), n, buffer.get() + held);
      held += n;
      bytes.remove_prefix(n);
      if (held == CHUNK_SIZE) {
        if (auto w = write_held(); !w) return w;
      }
    }
    return {};
  }

  // Writes what is held and tells how far the download has come.
  Result<void> write_held() {
    if (held == 0) return {};
    if (auto w = file.write_all(std::string_view(buffer.get(), held)); !w) return w;
    written += held;
    held = 0;
    const std::uint64_t done = written + d.progress.bytes_done;
    d.events.send(event::Progress{static_cast<float>(done) / static_cast<float>(d.progress.bytes_total), done,
                                  d.progress.bytes_total});
    return {};
  }
};

// Streams the response body into `file`, which already holds `received`
// bytes, and closes it. Fails with the system's text of a write, which ends
// the run.
Result<BodyEnd> receive_body(PartDownload& d, Response&& response, platform::File& file, std::uint64_t received) {
  PartWriter writer{.d = d, .file = file, .written = received};
  auto body = std::move(response).read_body([&](std::span<const char> piece) -> Result<SinkStep> {
    if (piece.empty()) {
      if (auto w = writer.write_held(); !w) return fail(std::move(w).error());
      return SinkStep::More;
    }
    const std::uint64_t kept = writer.written + writer.held;  // <= size here
    const std::uint64_t room = d.entry.size - kept;
    const std::size_t keep = room >= piece.size() ? piece.size() : static_cast<std::size_t>(room + 1);
    if (auto w = writer.add(std::string_view(piece.data(), keep)); !w) return fail(std::move(w).error());
    // A body that runs past the listed size can never pass: one byte more
    // than `size` is kept to show it, and the rest is not read at all.
    return kept + keep > d.entry.size ? SinkStep::Enough : SinkStep::More;
  });
  BodyEnd end;
  if (!body && body.error().source == BodyError::Source::Sink) {
    (void)file.close();
    return fail(std::move(body).error().text);
  }
  if (!body) end.read_error = std::move(body).error().text;
  if (auto w = writer.write_held(); !w) {
    (void)file.close();
    return fail(std::move(w).error());
  }
  if (auto closed = file.close(); !closed && !end.read_error) {
    // A failed close can mean the data never reached the disk: that is a write failure.
    return fail(std::move(closed).error());
  }
  end.received = writer.written;
  return end;
}

// A part file that cannot be opened for writing is deleted, so that the next
// attempt starts it afresh. When even that fails, something holds it and the
// player is told what to close.
Result<void> clear_unwritable_part(PartDownload& d, const std::string& open_error) {
  // A folder is never deleted: what is in it may be the player's.
  if (auto info = platform::file_info(d.part); info && info->is_directory) {
    return fail(d.entry.path + ": cannot write " + platform::path_to_utf8(d.part) +
                " - a folder is in its place; remove it, then retry");
  }
  clear_read_only(d.part);
  if (auto deleted = platform::delete_file(d.part); !deleted) {
    return fail(d.entry.path + ": cannot write " + platform::path_to_utf8(d.part) + " (" + open_error +
                ") - close the game and any running copy of the launcher, then retry");
  }
  d.carried_over = false;
  d.last_error = d.entry.path + ": " + open_error + " - cleared stale part, retrying";
  return {};
}

// Attempt number `a` (from 0) at bringing the part file up to the entry's
// size. Fails only with a text that ends the run.
Result<AttemptEnd> attempt(PartDownload& d, int a) {
  const auto backoff = std::chrono::milliseconds(2000 * a + 2000);
  bool exists = false;
  const std::uint64_t have = part_length(d.part, &exists);
  if (have > d.entry.size) {
    (void)platform::delete_file(d.part);
    d.carried_over = false;
    return AttemptEnd::TryAgain;
  }
  if (exists && have == d.entry.size) return AttemptEnd::Finished;

  Request request = authorized_get(d.url, d.settings, d.options.transport);
  if (have > 0) request.add_header("Range", "bytes=" + std::to_string(have) + "-");
  auto response = std::move(request).send();
  if (!response) {
    d.last_error = "GET " + d.entry.path + ": " + response.error().text;
    sleep_for(d.options, backoff);
    return AttemptEnd::TryAgain;
  }

  const bool resume = response->status() == 206 && have > 0;
  if (!resume) d.carried_over = false;
  auto file = resume ? platform::File::open_append(d.part) : platform::File::create(d.part);
  if (!file) {
    if (auto cleared = clear_unwritable_part(d, file.error()); !cleared) return fail(std::move(cleared).error());
    sleep_for(d.options, std::chrono::milliseconds(300));
    return AttemptEnd::TryAgain;
  }

  auto body = receive_body(d, std::move(*response), *file, resume ? have : 0);
  if (!body) return fail(std::move(body).error());
  if (body->read_error) {
    d.last_error = d.entry.path + ": " + *body->read_error;
    sleep_for(d.options, backoff);
    return AttemptEnd::TryAgain;
  }
  if (body->received > d.entry.size) {
    // The same bytes would come again: the server's file is not the one the
    // manifest lists.
    d.last_error = d.entry.path + ": the server sent more than the listed " + std::to_string(d.entry.size) + " bytes";
    return AttemptEnd::Finished;
  }
  if (body->received == d.entry.size) return AttemptEnd::Finished;
  d.last_error = d.entry.path + ": short read (" + std::to_string(body->received) + " of " +
                 std::to_string(d.entry.size) + " bytes)";
  return AttemptEnd::TryAgain;
}

// Up to MAX_ATTEMPTS attempts. Fails only with a text that ends the run.
Result<void> attempt_download(PartDownload& d) {
  for (int a = 0; a < MAX_ATTEMPTS; ++a) {
    auto end = attempt(d, a);
    if (!end) return fail(std::move(end).error());
    if (*end == AttemptEnd::Finished) break;
  }
  return {};
}

// The digest of the part file once the attempts are over, or the text that
// ends the run: the last attempt's message when the part file is not exactly
// the entry's size, or the system's text when it cannot be read.
Result<std::string> finished_part_digest(const PartDownload& d) {
  bool exists = false;
  if (part_length(d.part, &exists) != d.entry.size || !exists) {
    if (!d.last_error.empty()) return fail(d.last_error);
    return fail(d.entry.path + ": download did not complete");
  }
  return file_digest_hex(d.part);
}

}  // namespace

Result<void> download_file(const FileEntry& entry, const std::filesystem::path& local, std::string_view base_url,
                           EventSender& events, const DownloadProgress& progress, const DownloadOptions& options) {
  const Settings& s = options.settings ? *options.settings : settings();
  if (local.has_parent_path()) {
    if (auto made = platform::make_directories(local.parent_path()); !made) return fail(std::move(made).error());
  }
  const std::filesystem::path part = part_path(local);
  bool exists = false;
  const std::uint64_t left_over = part_length(part, &exists);
  PartDownload d{.entry = entry,
                 .part = part,
                 .url = s.download_base_url + std::string(base_url) + entry.path,
                 .settings = s,
                 .options = options,
                 .events = events,
                 .progress = progress,
                 .last_error = {},
                 .carried_over = left_over > 0 && left_over <= entry.size};
  if (entry.chunk_index) {
    const DeltaJob job{
        entry,  local,   part, d.url, s, options.transport, [&](std::chrono::milliseconds t) { sleep_for(options, t); },
        events, progress};
    if (fill_from_seed(job) == DeltaEnd::Installed) return {};
    const std::uint64_t left = part_length(part, &exists);
    d.carried_over = left > 0 && left <= entry.size;
  }
  for (bool fetched_again = false;; fetched_again = true) {
    if (auto done = attempt_download(d); !done) return done;
    auto digest = finished_part_digest(d);
    if (!digest) return fail(std::move(digest).error());
    if (*digest == entry.sha256) return {};
    (void)platform::delete_file(d.part);
    if (!d.carried_over || fetched_again) {
      return fail(entry.path + ": hash mismatch (expected " + entry.sha256 + ", got " + *digest + ") - discarded");
    }
    d.carried_over = false;
    d.last_error.clear();
  }
}

}  // namespace orvanta
