#pragma once
// One release file from the download server into its part file next to the
// destination: resumed with a Range request, retried, then checked by length
// and SHA-256 against the verified manifest.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "updater/descriptors/descriptors.h"
#include "updater/events.h"
#include "updater/settings.h"
#include "updater/transport/transport.h"

namespace orvanta {

inline constexpr int MAX_ATTEMPTS = 5;

// The download's part file next to `path`: the text after the last dot of the
// file name becomes "part" (Game.exe -> Game.part, a.tar.gz -> a.tar.part); a
// name without a dot, or whose only dot is its first character, gets ".part"
// appended (README -> README.part, .hidden -> .hidden.part).
std::filesystem::path part_path(const std::filesystem::path& path);

// The update run's byte counters for the Progress events.
struct DownloadProgress {
  std::uint64_t bytes_done = 0;   // sizes of the files this run has already installed
  std::uint64_t bytes_total = 1;  // sizes of every listed file, at least 1
};

using SleepFunction = std::function<void(std::chrono::milliseconds)>;
using ClockFunction = std::function<std::chrono::steady_clock::time_point()>;

class KnownDigests;
class LocalSeeds;
class SeedCuts;

// What the tests control; the defaults are the production behaviour.
struct DownloadOptions {
  const Settings* settings = nullptr;  // nullptr: settings()
  TransportOptions transport{};
  SleepFunction sleep;  // empty: really sleep
  // The run's other files a changed file may take bytes from (update_run
  // gathers them); none: only the file's own old copy.
  const LocalSeeds* seeds = nullptr;
  // The chunks of changed files' old copies as verification cut them; none:
  // an old copy is read to find them.
  const SeedCuts* seed_cuts = nullptr;
  // The digests of installed files the run knows without reading them (the
  // changed files it hashed, the record's): where a patch's base is found.
  // None: no patch is applied.
  const KnownDigests* known_digests = nullptr;
  // The clock of the seeds' time budget; empty: the steady clock.
  ClockFunction clock{};
  // What one request costs a fill (its round trips), weighed against the
  // bytes it saves; none: as long as the request for the file's index took.
  std::optional<std::chrono::milliseconds> request_cost{};
};

// Success leaves the part file (part_path of `local`) holding exactly the
// entry's bytes. Otherwise the text that ends the update run. A body that
// runs past the entry's size is read no further than one byte past it (the
// attempt then fails the length check). A part file left by an earlier run
// whose digest fails after resuming is deleted and the file fetched once more
// from its first byte; only a file fetched whole ends with "hash mismatch".
// A file whose content is in place under another name is copied; a file
// with a patch from the release before whose base is installed is made from
// the patch where that is the cheapest way; a file
// with a chunk index is first built from what the install folder holds and
// ranged requests (of its chunk pack, when it has one) for what it lacks (see
// delta_fill.h for its log lines); whatever goes wrong there but a write to
// the part file ends in the whole-file download.
[[nodiscard]] Result<void> download_file(const FileEntry& entry, const std::filesystem::path& local,
                                         std::string_view base_url, EventSender& events,
                                         const DownloadProgress& progress, const DownloadOptions& options = {});

}  // namespace orvanta
