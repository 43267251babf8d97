#pragma once
// The build folder a release is made from: which files it holds, and whether
// a launcher could install every one of them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "updater/descriptors/descriptors.h"

namespace orvanta::publish {

// One file of the build: its manifest path and where it is now.
struct BuildFile {
  std::string path;
  std::filesystem::path source;
  // What an earlier release's manifest lists for it, when the release is made
  // again from that one: the file must still be that.
  std::optional<FileEntry> expected;
};

struct Build {
  std::vector<BuildFile> files;  // sorted by path, byte by byte
  std::vector<std::string> empty_folders;
  std::vector<std::string> warnings;
};

// The launcher compares versions by version_triple, which reads anything and
// counts what it cannot read as 0; a version it does not read in full would
// make the "higher than the current release" test meaningless. Fails with
// "{version}: not a version the launcher reads in full - ...".
[[nodiscard]] Result<void> check_version(std::string_view version);

// Lists every file below the build folder. Links and anything but plain files
// and folders are refused, and so is every name the launcher could not
// install; all problems are reported together, one per line, sorted.
[[nodiscard]] Result<Build> scan_build(const std::filesystem::path& root);

// The build's names that a launcher could not install, one text each: see
// check_release_path, case_collisions and update_name_clashes (whose
// warnings go to build.warnings).
std::vector<std::string> name_problems(Build& build);

// The files of an earlier release of `tree`, as its (verified) manifest
// lists them, each with the entry it must still match. Fails with the name
// problems, one per line, or a path that leaves the tree.
[[nodiscard]] Result<Build> build_from_release(const std::filesystem::path& tree, const Manifest& manifest);

// The release paths of the build's files, in its order.
std::vector<std::string> build_paths(const Build& build);

}  // namespace orvanta::publish
