#pragma once
// The chunks of installed files, cut while verification hashed them: a
// changed file's old copy is then read once, by verification, and its
// chunks are found in the record rather than by reading it again. Only
// files with a chunk index are cut, with the publisher's parameters
// (DEFAULT_CHUNKER): an index made otherwise has the copy read as before.
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "updater/descriptors/descriptors.h"
#include "updater/install/verify.h"

namespace orvanta {

struct SeedCut {
  std::uint64_t fingerprint = 0;
  std::uint64_t offset = 0;  // the chunk ends where the next begins (the file's size last)
};

class SeedCuts {
 public:
  // At most this many chunks are kept in all, 16 bytes each: past it, files
  // are no longer cut (their copies are read when they are needed).
  static constexpr std::size_t MAX_CHUNKS = 1u << 20;

  // For files_to_download: cuts the files that have a chunk index. May be
  // called on several threads at once, for different files.
  HashObserver observer();
  // Drops every file that is not in `listed` (those in place need none).
  void keep_only(std::span<const FileEntry> listed);
  // The chunks of the entry's old copy as verification read it, then an end
  // record at the file's size; none when it was not cut whole.
  const std::vector<SeedCut>* cuts_of(const std::string& manifest_path) const;

 private:
  struct File {
    std::vector<unsigned char> pending;  // read, not yet cut
    std::vector<SeedCut> cuts;
    std::uint64_t offset = 0;  // of pending[0]
    bool done = false;
  };
  void take(const FileEntry& entry, std::uint64_t offset, std::span<const unsigned char> block);

  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  std::size_t chunks_ = 0;
};

}  // namespace orvanta
