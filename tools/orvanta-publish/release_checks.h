#pragma once
// Everything that can refuse a release, checked before anything is written.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "publish/signing.h"
#include "release_build.h"
#include "release_files.h"
#include "release_options.h"

namespace orvanta::publish {

// What the checks of a release found: everything it is made from.
struct CheckedRelease {
  SecretKey key;
  std::string public_key;
  std::filesystem::path tree;
  bool new_tree = false;  // the tree folder is not there yet
  std::filesystem::path releases_dir;
  std::filesystem::path latest_file;
  // latest.json as it was checked: the release changes nothing when it
  // changed since (another release got there first).
  std::optional<std::string> latest_bytes;
  std::filesystem::path version_dir;
  Build build;
  // Files the tree serves already that the release may share.
  SharedFiles shared;
  // The release before this one, whose files the new ones are patched from:
  // the one latest.json names, else the highest earlier version in the
  // releases folder whose manifest reads back; none for a first release.
  std::optional<Manifest> earlier;
};

// The options, the key file and its fit to the tree, the tree, the version
// against latest.json, and the build (or the earlier release named by
// --from). Sets o.releases_path to the game's or the launcher's when it was
// left out. Prints the build's notes and warnings. Fails with every problem
// of the build, one per line, or else the first problem found.
[[nodiscard]] Result<CheckedRelease> check_release_request(ReleaseOptions& o);

// Whether latest.json changed since the checks read it. Fails with
// "{latest}: changed while this release was checked - another release came
// first; run this one again".
[[nodiscard]] Result<void> check_latest_unchanged(const CheckedRelease& c);

}  // namespace orvanta::publish
