/*
 * Brings one release file into its part file and checks it against the entry's SHA-256. The folder
 * is made first, then fill_from_seed tries to build the part file from local data and server
 * ranges; only when it answers WholeFile does fetch_part download everything. An error from either
 * step ends the call.
 */
#include "updater/fetch/download.h"

#include <string>

#include "fetch/delta_fill.h"
#include "fetch/part_fetch.h"
#include "install/file_names.h"
#include "platform/platform.h"

namespace orvanta {

std::filesystem::path part_path(const std::filesystem::path& path) { return with_extension(path, "part"); }

Result<void> download_file(const FileEntry& entry, const std::filesystem::path& local, std::string_view base_url,
                           EventSender& events, const DownloadProgress& progress, const DownloadOptions& options) {
  const Settings& s = options.settings ? *options.settings : settings();
  if (local.has_parent_path()) {
    if (auto made = platform::make_directories(local.parent_path()); !made) return fail(std::move(made).error());
  }
  const std::filesystem::path part = part_path(local);
  ProgressSender sender(events, progress);
  const PartFetch fetch{.url = s.download_base_url + std::string(base_url) + entry.path,
                        .part = part,
                        .size = entry.size,
                        .sha256 = entry.sha256,
                        .name = entry.path,
                        .prefix = entry.path + ": ",
                        .system_prefix = {},
                        .clear_unwritable = true,
                        .refusal_ends = false};
  // The job holds references to these locals, fetch.url among them, so they must outlive
  // fill_from_seed.
  const DeltaJob job{entry, local, part, fetch.url, s, options, events, sender};
  auto filled = fill_from_seed(job);
  if (!filled) return fail(std::move(filled).error());
  // The fill has already checked size and digest, so nothing is hashed again here.
  if (*filled == DeltaEnd::Installed) return {};
  auto digest = fetch_part(fetch, s, options, sender);
  if (!digest) return fail(std::move(digest).error());
  // fetch_part returns the digest it got, and comparing it is left to this function.
  if (*digest == entry.sha256) return {};
  return fail(entry.path + ": hash mismatch (expected " + entry.sha256 + ", got " + *digest + ") - discarded");
}

}  // namespace orvanta
