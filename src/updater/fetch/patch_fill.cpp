#include "fetch/patch_fill.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "fetch/part_writer.h"
#include "install/file_names.h"
#include "megabytes.h"
#include "platform/platform.h"
#include "updater/fetch/file_patch.h"
#include "updater/transport/transport.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

// What the attempts at fetching the patch came to: its SHA-256 when the
// patch's file is complete, else why not.
Result<std::string> fetch_patch(const DeltaJob& job, const FilePatchRef& ref, const fs::path& file) {
  const AttemptPolicy policy(job.options);
  const std::string url = job.settings.download_base_url + ref.path;
  std::string last_error = "GET " + ref.path + ": no attempt";
  // The hash of what the file holds as the last attempt left it.
  std::unique_ptr<Sha256> hash;
  std::uint64_t hashed = 0;
  // The patch's bytes stand for the first half of the file's progress.
  job.progress.stand_in(0, job.entry.size / 2, ref.size);
  for (int a = 0; a < MAX_ATTEMPTS; ++a) {
    auto info = platform::file_info(file);
    const bool exists = info && info->is_file;
    std::uint64_t have = exists ? info->length : 0;
    if (have > ref.size) {
      (void)platform::delete_file(file);
      hash.reset();
      continue;
    }
    if (exists && have == ref.size) break;
    Request request = authorized_get(url, job.settings, job.options.transport);
    if (have > 0) request.add_header("Range", "bytes=" + std::to_string(have) + "-");
    auto response = std::move(request).send();
    if (!response) {
      last_error = "GET " + ref.path + ": " + response.error().text;
      // The server refuses it (no such file, say): asking again changes nothing.
      if (response.error().kind == TransportError::Kind::Status) return fail(std::move(last_error));
      policy.back_off(a);
      continue;
    }
    const bool resume = response->status() == 206 && have > 0;
    auto opened = resume ? platform::File::open_append(file) : platform::File::create(file);
    if (!opened) return fail(platform::path_to_utf8(file) + ": " + opened.error());
    if (!resume) {
      have = 0;
      hash = std::make_unique<Sha256>();
    } else if (!hash || hashed != have) {
      auto read = platform::File::open_read(file);
      if (!read) return fail(platform::path_to_utf8(file) + ": " + read.error());
      auto prefix = hash_prefix(*read, have);
      if (!prefix || !*prefix) return fail(platform::path_to_utf8(file) + ": changed while it was read");
      hash = std::move(*prefix);
    }
    PartWriter writer(std::move(*opened), have, std::move(hash), job.progress);
    auto body = std::move(*response).read_body([&](std::span<const char> piece) -> Result<SinkStep> {
      if (piece.empty()) {
        if (auto w = writer.write_held(); !w) return fail(std::move(w).error());
        return SinkStep::More;
      }
      // One byte past the patch's size shows it is not the listed one.
      const std::uint64_t room = ref.size - std::min(ref.size, writer.length());
      const std::size_t keep = room >= piece.size() ? piece.size() : static_cast<std::size_t>(room + 1);
      if (auto w = writer.add(piece.first(keep)); !w) return fail(std::move(w).error());
      return writer.length() > ref.size ? SinkStep::Enough : SinkStep::More;
    });
    auto closed = writer.close();
    hash = writer.take_hash();
    hashed = writer.written();
    if (!body && body.error().source == BodyError::Source::Sink) {
      return fail(platform::path_to_utf8(file) + ": " + body.error().text);
    }
    if (!closed) return fail(platform::path_to_utf8(file) + ": " + closed.error());
    if (hashed > ref.size) return fail("the server sent more than its " + std::to_string(ref.size) + " bytes");
    if (!body) {
      last_error = body.error().text;
      policy.back_off(a);
      continue;
    }
    if (hashed < ref.size) last_error = "short read (" + std::to_string(hashed) + " of " + std::to_string(ref.size) + " bytes)";
  }
  auto info = platform::file_info(file);
  if (!info || !info->is_file || info->length != ref.size) return fail(std::move(last_error));
  if (!hash || hashed != ref.size) {
    // Complete from an earlier run: read once.
    auto read = platform::File::open_read(file);
    if (!read) return fail(platform::path_to_utf8(file) + ": " + read.error());
    auto whole = hash_prefix(*read, ref.size);
    if (!whole || !*whole) return fail(platform::path_to_utf8(file) + ": changed while it was read");
    hash = std::move(*whole);
  }
  return digest_hex(*hash);
}

}  // namespace

fs::path patch_part_path(const fs::path& local) { return with_extension(local, "part-patch"); }

FillResult<std::optional<std::string>> fill_from_patch(const DeltaJob& job, const fs::path& base) {
  const FilePatchRef& ref = *job.entry.patch;
  const fs::path file = patch_part_path(job.local);
  // A part file an earlier fill left stays until this one makes its own.
  bool made_part = false;
  auto gone = [&](std::string why) -> FillResult<std::optional<std::string>> {
    job.progress.stand_in(0, 0, 0);
    (void)platform::delete_file(file);
    if (made_part) (void)platform::delete_file(job.part);
    return std::optional<std::string>("patch " + ref.path + ": " + std::move(why));
  };
  // Like the manifest's path in latest.json it is appended to the base URL.
  if (!ref.path.starts_with('/')) return gone("not a server path");
  if (ref.size >= job.entry.size) return gone("no smaller than the file");
  // What a killed run left is resumed; should it belong to another patch (a
  // release came between the runs), the patch is fetched once more whole.
  const auto left = platform::file_info(file);
  const bool carried = left && left->is_file && left->length > 0;
  auto digest = fetch_patch(job, ref, file);
  if (digest && *digest != ref.sha256 && carried) {
    (void)platform::delete_file(file);
    digest = fetch_patch(job, ref, file);
  }
  if (!digest) return gone(std::move(digest).error());
  if (*digest != ref.sha256) return gone("hash mismatch (expected " + ref.sha256 + ", got " + *digest + ")");

  auto patch = platform::File::open_read(file);
  if (!patch) return gone(platform::path_to_utf8(file) + ": " + patch.error());
  const std::string part_text = job.entry.path + ": " + platform::path_to_utf8(job.part);
  auto part = platform::File::create(job.part);
  if (!part) return unexpected(FillError{FillError::Kind::EndsRun, part_text + ": " + part.error()});
  made_part = true;
  // The file's bytes as they are made: the second half of its progress.
  job.progress.stand_in(job.entry.size / 2, job.entry.size - job.entry.size / 2, job.entry.size);
  PartWriter writer(std::move(*part), 0, std::make_unique<Sha256>(), job.progress);
  PatchApplier applier;
  auto applied = applier.apply([&](unsigned char* buffer, std::size_t n) { return patch->read(buffer, n); }, base,
                               job.entry.size, [&](std::span<const unsigned char> bytes) { return writer.add(bytes); });
  auto closed = writer.close();
  if (!applied && applied.error().kind == PatchError::Kind::Sink) {
    return unexpected(FillError{FillError::Kind::EndsRun, part_text + ": " + applied.error().text});
  }
  if (!applied) return gone(applied.error().text);
  if (!closed) return unexpected(FillError{FillError::Kind::EndsRun, part_text + ": " + closed.error()});
  const std::string made = digest_hex(*writer.take_hash());
  if (made != job.entry.sha256) {
    return gone("the patched file does not match (expected " + job.entry.sha256 + ", got " + made + ")");
  }
  job.progress.stand_in(0, 0, 0);
  (void)patch->close();
  (void)platform::delete_file(file);
  job.events.send(event::Log{"  " + job.entry.path + ": patched from " + platform::path_to_utf8(base) + " (" +
                             megabytes(ref.size) + " MB downloaded)"});
  return std::optional<std::string>();
}

}  // namespace orvanta
