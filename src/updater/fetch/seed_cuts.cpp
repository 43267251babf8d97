/*
 * Cuts files into content-defined chunks while they are being hashed, so that a later step can
 * look up which chunks a file on disk holds. The observer passes each block to take, which gathers
 * bytes until a cut is certain and records fingerprint and offset. An empty block ends a file, and
 * only then does cuts_of return its list.
 */
#include "updater/fetch/seed_cuts.h"

#include <algorithm>
#include <set>

#include "updater/fetch/chunk_index.h"
#include "updater/fetch/chunker.h"

namespace orvanta {

HashObserver SeedCuts::observer() {
  return [this](const FileEntry& entry, std::uint64_t offset, std::span<const unsigned char> block) {
    if (entry.chunk_index || entry.chunk_pack) take(entry, offset, block);
  };
}

void SeedCuts::take(const FileEntry& entry, std::uint64_t offset, std::span<const unsigned char> block) {
  const ChunkerParams& p = DEFAULT_CHUNKER;
  // The file's own state is touched by its hashing thread only; the map and
  // the count are shared.
  File* file = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Tested before cutting, so one block's cuts may carry the count past the limit.
    if (chunks_ >= MAX_CHUNKS) {
      files_.erase(entry.path);
      return;
    }
    file = &files_[entry.path];
  }
  // With offset 100 and 20 bytes pending, only a block at 120 is accepted.
  if (offset != file->offset + file->pending.size() || file->done) return;
  const bool end = block.empty();
  file->pending.insert(file->pending.end(), block.begin(), block.end());
  std::size_t at = 0;
  std::vector<SeedCut> cut;
  // A cut needs max_size bytes after it, or the end of the file.
  while (file->pending.size() - at >= p.max_size || (end && at < file->pending.size())) {
    const std::span<const unsigned char> rest(file->pending.data() + at, file->pending.size() - at);
    const std::size_t length = cut_point(p, rest);
    cut.push_back({chunk_fingerprint(rest.first(length)), file->offset + at});
    at += length;
  }
  file->pending.erase(file->pending.begin(), file->pending.begin() + static_cast<std::ptrdiff_t>(at));
  file->offset += at;
  file->cuts.insert(file->cuts.end(), cut.begin(), cut.end());
  if (end) {
    // Closing entry at the file's length: cuts at 0 and 300 closed by 500 give lengths 300 and
    // 200.
    file->cuts.push_back({0, file->offset});
    file->done = true;
    file->pending = {};
  }
  std::lock_guard lock(mutex_);
  chunks_ += cut.size();
}

void SeedCuts::keep_only(std::span<const FileEntry> listed) {
  std::set<std::string> keep;
  for (const FileEntry& f : listed) keep.insert(f.path);
  std::lock_guard lock(mutex_);
  std::erase_if(files_, [&](const auto& f) { return !keep.contains(f.first) || !f.second.done; });
}

// The pointer leads into the map and outlives the lock; erasing that entry invalidates it.
const std::vector<SeedCut>* SeedCuts::cuts_of(const std::string& manifest_path) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(manifest_path);
  return it != files_.end() && it->second.done ? &it->second.cuts : nullptr;
}

}  // namespace orvanta
