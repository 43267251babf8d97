#include "fetch/part_fetch.h"

#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "updater/install/replace.h"
#include "updater/install/verify.h"
#include "updater/transport/transport.h"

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

// One file's fetch: what its attempts share.
struct PartDownload {
  const PartFetch& fetch;
  const Settings& settings;
  const DownloadOptions& options;
  ProgressSender& progress;
  AttemptPolicy policy;
  // The message of the latest attempt that failed; shown only when the
  // attempts run out with the part file still of the wrong length.
  std::string last_error;
  // Bytes of the part file that an earlier run left. A new release of the
  // same file resumes them too; when the digest then fails, the file is
  // fetched once more from its first byte before the run gives up.
  bool carried_over = false;
  // What the part file holds as this download last left it: its length and
  // the hash of those bytes, so that the next attempt neither asks the system
  // nor reads them again; or that there is none. Unknown when neither is set.
  std::optional<std::uint64_t> length;
  std::unique_ptr<Sha256> hash;
  bool absent = false;

  // The part file's length, `exists` false when there is none.
  std::uint64_t current_length(bool* exists) const {
    if (length || absent) {
      *exists = length.has_value();
      return length.value_or(0);
    }
    return part_length(fetch.part, exists);
  }
  void deleted() {
    length.reset();
    hash.reset();
    absent = true;
  }
};

// How one attempt ended when it did not end the fetch.
enum class AttemptEnd {
  Finished,  // the part file is complete, or the body reached the size
  TryAgain,  // the next attempt may do better; last_error says why not this one
};

// How the body of one attempt ended when it did not end the fetch.
struct BodyEnd {
  std::uint64_t received = 0;             // bytes the part file now holds
  std::optional<std::string> read_error;  // the connection's text when the body broke off
};

// Streams the response body through `writer` and closes the part file. Fails
// with the system's text of a write, which ends the fetch.
Result<BodyEnd> receive_body(PartDownload& d, Response&& response, PartWriter& writer) {
  const std::uint64_t size = d.fetch.size;
  auto body = std::move(response).read_body([&](std::span<const char> piece) -> Result<SinkStep> {
    if (piece.empty()) {
      if (auto w = writer.write_held(); !w) return fail(std::move(w).error());
      return SinkStep::More;
    }
    const std::uint64_t kept = writer.length();  // <= size here
    const std::uint64_t room = size - kept;
    const std::size_t keep = room >= piece.size() ? piece.size() : static_cast<std::size_t>(room + 1);
    if (auto w = writer.add(piece.first(keep)); !w) return fail(std::move(w).error());
    // A body that runs past the listed size can never pass: one byte more
    // than `size` is kept to show it, and the rest is not read at all.
    return kept + keep > size ? SinkStep::Enough : SinkStep::More;
  });
  BodyEnd end;
  if (!body && body.error().source == BodyError::Source::Sink) {
    (void)writer.close();
    return fail(d.fetch.system_prefix + std::move(body).error().text);
  }
  if (!body) end.read_error = std::move(body).error().text;
  if (auto closed = writer.close(); !closed) return fail(d.fetch.system_prefix + std::move(closed).error());
  end.received = writer.written();
  d.length = end.received;
  d.hash = writer.take_hash();
  return end;
}

// A part file that cannot be opened for writing is deleted, so that the next
// attempt starts it afresh. When even that fails, something holds it and the
// player is told what to close.
Result<void> clear_unwritable_part(PartDownload& d, const std::string& open_error) {
  const PartFetch& f = d.fetch;
  if (!f.clear_unwritable) return fail(f.system_prefix + open_error);
  // A folder is never deleted: what is in it may be the player's.
  if (auto info = platform::file_info(f.part); info && info->is_directory) {
    return fail(f.prefix + "cannot write " + platform::path_to_utf8(f.part) +
                " - a folder is in its place; remove it, then retry");
  }
  clear_read_only(f.part);
  if (auto deleted = platform::delete_file(f.part); !deleted) {
    return fail(f.prefix + "cannot write " + platform::path_to_utf8(f.part) + " (" + open_error +
                ") - close the game and any running copy of the launcher, then retry");
  }
  d.carried_over = false;
  d.deleted();
  d.last_error = f.prefix + open_error + " - cleared stale part, retrying";
  return {};
}

// The part file opened for the body of an attempt: appended to from `have`
// bytes on when the server resumes, else started afresh. Its hash comes from
// the attempt before, or from one read of what an earlier run left.
Result<PartWriter> open_part(PartDownload& d, bool resume, std::uint64_t have) {
  const std::filesystem::path& part = d.fetch.part;
  auto file = resume ? platform::File::open_append(part) : platform::File::create(part);
  if (!file) return fail(std::move(file).error());
  std::unique_ptr<Sha256> hash;
  if (resume && d.hash && d.length == have) {
    hash = std::move(d.hash);
  } else if (resume) {
    auto read = platform::File::open_read(part);
    if (!read) return fail(std::move(read).error());
    auto hashed = hash_prefix(*read, have);
    if (!hashed) return fail(std::move(hashed).error());
    hash = std::move(*hashed);
    // Shorter than it was a moment ago: the next attempt starts it afresh.
    if (!hash) return fail(std::string("changed while it was read"));
  } else {
    hash = std::make_unique<Sha256>();
  }
  d.hash.reset();
  d.length.reset();
  d.absent = false;
  return PartWriter(std::move(*file), resume ? have : 0, std::move(hash), d.progress);
}

// Attempt number `a` (from 0) at bringing the part file up to the size.
// Fails only with a text that ends the fetch.
Result<AttemptEnd> attempt(PartDownload& d, int a) {
  const PartFetch& f = d.fetch;
  bool exists = false;
  const std::uint64_t have = d.current_length(&exists);
  if (have > f.size) {
    (void)platform::delete_file(f.part);
    d.carried_over = false;
    d.deleted();
    return AttemptEnd::TryAgain;
  }
  if (exists && have == f.size) return AttemptEnd::Finished;

  Request request = authorized_get(f.url, d.settings, d.options.transport);
  if (have > 0) request.add_header("Range", "bytes=" + std::to_string(have) + "-");
  auto response = std::move(request).send();
  if (!response) {
    d.last_error = "GET " + f.name + ": " + response.error().text;
    if (f.refusal_ends && response.error().kind == TransportError::Kind::Status) return fail(d.last_error);
    d.policy.back_off(a);
    return AttemptEnd::TryAgain;
  }

  const bool resume = response->status() == 206 && have > 0;
  if (!resume) d.carried_over = false;
  auto writer = open_part(d, resume, have);
  if (!writer) {
    if (auto cleared = clear_unwritable_part(d, writer.error()); !cleared) return fail(std::move(cleared).error());
    d.policy.pause(std::chrono::milliseconds(300));
    return AttemptEnd::TryAgain;
  }

  auto body = receive_body(d, std::move(*response), *writer);
  if (!body) return fail(std::move(body).error());
  if (body->read_error) {
    d.last_error = f.prefix + *body->read_error;
    d.policy.back_off(a);
    return AttemptEnd::TryAgain;
  }
  if (body->received > f.size) {
    // The same bytes would come again: the server's file is not the one the
    // manifest lists.
    d.last_error = f.prefix + "the server sent more than the listed " + std::to_string(f.size) + " bytes";
    return AttemptEnd::Finished;
  }
  if (body->received == f.size) return AttemptEnd::Finished;
  d.last_error =
      f.prefix + "short read (" + std::to_string(body->received) + " of " + std::to_string(f.size) + " bytes)";
  return AttemptEnd::TryAgain;
}

// Up to MAX_ATTEMPTS attempts. Fails only with a text that ends the fetch.
Result<void> attempt_download(PartDownload& d) {
  for (int a = 0; a < MAX_ATTEMPTS; ++a) {
    auto end = attempt(d, a);
    if (!end) return fail(std::move(end).error());
    if (*end == AttemptEnd::Finished) break;
  }
  return {};
}

// The digest of the part file once the attempts are over, or the text that
// ends the fetch: the last attempt's message when the part file is not
// exactly the size, or the system's text when it cannot be read. A part file
// this fetch wrote has its hash already; one an earlier run completed is
// read once.
Result<std::string> finished_part_digest(PartDownload& d) {
  bool exists = false;
  const std::uint64_t length = d.current_length(&exists);
  if (length != d.fetch.size || !exists) {
    if (!d.last_error.empty()) return fail(d.last_error);
    return fail(d.fetch.prefix + "download did not complete");
  }
  if (d.hash) return digest_hex(*d.hash);
  auto digest = file_digest_hex(d.fetch.part);
  if (!digest) return fail(d.fetch.system_prefix + std::move(digest).error());
  return digest;
}

}  // namespace

Result<std::string> fetch_part(const PartFetch& fetch, const Settings& settings, const DownloadOptions& options,
                               ProgressSender& progress) {
  PartDownload d{.fetch = fetch,
                 .settings = settings,
                 .options = options,
                 .progress = progress,
                 .policy = AttemptPolicy(options),
                 .last_error = {},
                 .carried_over = false,
                 .length = std::nullopt,
                 .hash = nullptr,
                 .absent = false};
  bool exists = false;
  const std::uint64_t left_over = part_length(fetch.part, &exists);
  d.carried_over = left_over > 0 && left_over <= fetch.size;
  if (exists) {
    d.length = left_over;
  } else {
    d.absent = true;
  }
  for (;;) {
    if (auto done = attempt_download(d); !done) return fail(std::move(done).error());
    auto digest = finished_part_digest(d);
    if (!digest) return digest;
    if (*digest == fetch.sha256) return digest;
    (void)platform::delete_file(fetch.part);
    d.deleted();
    if (!d.carried_over) return digest;
    d.carried_over = false;
    d.last_error.clear();
  }
}

}  // namespace orvanta
