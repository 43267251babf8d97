#pragma once
// The part file of a release file built from what the install folder holds
// already (seeds) and from the server's ranges of the file or of its chunk
// pack: only what no seed holds is downloaded. Private to the updater;
// download_file calls it before its whole-file download.
#include <filesystem>
#include <string>

#include "base/result.h"
#include "fetch/part_writer.h"
#include "updater/descriptors/descriptors.h"
#include "updater/events.h"
#include "updater/fetch/download.h"
#include "updater/settings.h"

namespace orvanta {

struct DeltaJob {
  const FileEntry& entry;
  const std::filesystem::path& local;  // where the file goes; its old copy there is the first seed
  const std::filesystem::path& part;
  const std::string& url;  // of the file on the server
  const Settings& settings;
  const DownloadOptions& options;
  EventSender& events;
  ProgressSender& progress;
};

enum class DeltaEnd {
  Installed,  // the part file holds the entry's bytes, its size and SHA-256 checked
  WholeFile,  // the caller downloads the whole file; a log line has said why, if anything was tried
};

// First a file in place whose content the release lists as the entry's (the
// installed copy of another path with the same digest, or an unlisted file of
// the same size, e.g. a renamed one) is copied, checked as it is copied:
// "  {path}: copied from {file}". Else, for an entry with a patch whose base
// an installed file holds by the digest the run knows of it (options'
// known_digests, the release's files in place), the patch is fetched and
// applied (see patch_fill.h) where it costs no more than the chunk index
// alone, or than the chunks' plan once that is made; one that fails says so,
// "  {path}: patch {server path}: {reason} - using its chunks" (or "-
// downloading the whole file" without an index), and the fill goes on
// without it. Else, for an entry with a chunk index, the
// index is fetched and checked, a part file an earlier run left is kept as
// far as its chunks match, and every other chunk is looked for in the seeds
// (its own old copy, unlisted files, the release's indexed files), within a
// time budget and only where a seed holds data. When the expected time (bytes,
// and requests times the cost of one measured on the index) beats the whole
// file, the part file is filled in file order: seed chunks (each checked
// against its digest as it is copied; one that fails is fetched), the rest as
// ranges of the pack, each unpacked into no more than its length, or of the
// file without one. Success: "  {path}: {} MB reused, {} MB downloaded"; else
// "  {path}: {} MB of {} MB reusable - downloading the whole file", or
// "  {path}: {reason} - downloading the whole file" after the index, the
// server's answers (MAX_ATTEMPTS requests that failed or brought less than
// a floor of bytes), a seed or the final digest failed. A file without a seed
// or part file whose index lists no pack goes whole without a word. Fails,
// ending the run, only when the part file cannot be written: "{path}: {part
// file}: {system error}".
[[nodiscard]] Result<DeltaEnd> fill_from_seed(const DeltaJob& job);

}  // namespace orvanta
