#pragma once
// The part file of a file that has a chunk index, filled from the installed
// copy (the seed) and from byte ranges of the server's file: only what the
// seed lacks is downloaded. Private to the updater; download_file calls it
// before its whole-file download.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"
#include "updater/descriptors/descriptors.h"
#include "updater/events.h"
#include "updater/fetch/download.h"
#include "updater/settings.h"

namespace orvanta {

struct DeltaJob {
  const FileEntry& entry;             // with a chunk index
  const std::filesystem::path& seed;  // the installed copy at the entry's local path
  const std::filesystem::path& part;
  const std::string& url;  // of the file on the server
  const Settings& settings;
  const TransportOptions& transport;
  std::function<void(std::chrono::milliseconds)> sleep;
  EventSender& events;
  const DownloadProgress& progress;
};

enum class DeltaEnd {
  Installed,  // the part file holds the entry's bytes: its size and SHA-256 are checked
  WholeFile,  // the caller downloads the whole file; a log line has said why, if anything was tried
};

// A file without a seed (or whose seed and part file together are less than
// half its size) goes to the whole-file download without a word and without
// fetching the index. Otherwise the index is fetched and checked, a part file
// an earlier run left is kept as far as its chunks match the index, the seed
// is cut into chunks, and when at least half of the file is at hand the part
// file is filled in file order: chunks from the seed, the rest from ranged
// requests. Its success is logged as "  {path}: {} MB reused, {} MB
// downloaded"; too little to reuse as "  {path}: {} MB of {} MB reusable -
// downloading the whole file". Any failure (the index, the server's answers,
// the final digest, a file operation) deletes the part file and is logged as
// "  {path}: {reason} - downloading the whole file". Connection failures are
// retried in place MAX_ATTEMPTS times in a row with the download's pauses
// before they count as such a failure.
DeltaEnd fill_from_seed(const DeltaJob& job);

}  // namespace orvanta
