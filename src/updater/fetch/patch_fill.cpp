#include "fetch/patch_fill.h"

#include <memory>
#include <utility>

#include "fetch/part_fetch.h"
#include "fetch/part_writer.h"
#include "install/file_names.h"
#include "megabytes.h"
#include "platform/platform.h"
#include "updater/fetch/file_patch.h"

namespace orvanta {

namespace fs = std::filesystem;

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
  // The server's refusal (no such file, say) is not asked again.
  const PartFetch fetch{.url = job.settings.download_base_url + ref.path,
                        .part = file,
                        .size = ref.size,
                        .sha256 = ref.sha256,
                        .name = ref.path,
                        .prefix = {},
                        .system_prefix = platform::path_to_utf8(file) + ": ",
                        .clear_unwritable = false,
                        .refusal_ends = true};
  // The patch's bytes stand for the first half of the file's progress.
  job.progress.stand_in(0, job.entry.size / 2, ref.size);
  auto digest = fetch_part(fetch, job.settings, job.options, job.progress);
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
