#pragma once
// The files of a new release, put into its folder: hard-linked to an equal
// file the tree already serves where the file system allows it, copied
// otherwise, and described by what ends up in the folder.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "release_build.h"
#include "updater/descriptors/descriptors.h"

namespace orvanta::publish {

// Files the tree serves already, by size and digest, that an equal file of
// the new release may share.
class SharedFiles {
 public:
  // Adds every file of `manifest` that lies below `tree`, as listed.
  void add(const std::filesystem::path& tree, const Manifest& manifest);
  // A file of this size and digest, if there is one.
  std::optional<std::filesystem::path> find(std::uint64_t size, const std::string& sha256) const;
  // Whether any file of this size is known (only then is a digest worth making).
  bool has_size(std::uint64_t size) const;
  bool empty() const { return files_.empty(); }

 private:
  std::map<std::pair<std::uint64_t, std::string>, std::filesystem::path> files_;
};

struct PlacedFiles {
  std::vector<FileEntry> entries;  // in the build's order
  std::size_t linked = 0;          // how many share their data with an earlier release
};

// Puts every file of `build` into `files_dir` (which exists), creating the
// folders on the way, and describes each by the launcher's own digest of
// what is now in the folder: what is served is what is listed, even if the
// build changed meanwhile. A file whose build entry names an `expected`
// size and digest (a release made again from an earlier one) must still have
// them. Fails with the first failure's text.
[[nodiscard]] Result<PlacedFiles> place_release_files(const Build& build, const std::filesystem::path& files_dir,
                                                      const SharedFiles& shared);

}  // namespace orvanta::publish
