#pragma once
// The files of an install folder that a changed file may take its bytes
// from, gathered once per update run: the installed copies of the release's
// files (by path and digest) and the files the release no longer lists (the
// old copies of renamed and moved files).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "updater/descriptors/descriptors.h"

namespace orvanta {

class LocalSeeds {
 public:
  LocalSeeds() = default;
  // Looks through `install_dir` (folders included, links never followed):
  // every plain file that `files` does not list is a seed, but for the
  // installer's own (part files, old-update leftovers, markers, the lock).
  // The listed files that are not in `to_download` are in place as listed.
  // A folder that cannot be listed gives fewer seeds, never an error.
  static LocalSeeds gather(const std::filesystem::path& install_dir, std::span<const FileEntry> files,
                           std::span<const FileEntry> to_download);

  // The entry's file is in place now: from here on a seed like the others.
  void installed(const FileEntry& entry, const std::filesystem::path& local);

  // Files that hold the entry's content by what is known of them: the
  // installed copy of another path with the same digest, then unlisted files
  // of the same size (a renamed file; the copy checks them).
  std::vector<std::filesystem::path> same_content(const FileEntry& entry) const;

  // The installed file of the release (in place as listed, or installed by
  // this run) whose digest is `sha256`, if there is one.
  std::optional<std::filesystem::path> installed_with_digest(const std::string& sha256) const;

  // The files to look through for the entry's chunks after its own old copy,
  // in order: unlisted files, then the installed files of the release that
  // have a chunk index (the large ones, where chunks are worth looking for).
  std::vector<std::filesystem::path> chunk_seeds(const FileEntry& entry, const std::filesystem::path& local) const;

 private:
  struct Installed {
    std::filesystem::path local;
    std::uint64_t size = 0;
    std::string sha256;
    bool indexed = false;
  };
  std::vector<Installed> installed_;
  std::unordered_map<std::string, std::size_t> by_digest_;  // sha256 -> first in installed_
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> unlisted_;  // largest first
};

}  // namespace orvanta
