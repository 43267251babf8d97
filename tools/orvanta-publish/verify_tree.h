#pragma once
// A served tree on disk, looked at the way a launcher will look at it over
// the network, before any launcher does.
#include <filesystem>
#include <string>

#include "release_report.h"

namespace orvanta::publish {

// The releases path `releases_path` of `tree` checked as a launcher reads it,
// with the public key as 64 hex digits: both signatures, both documents, the
// versions, every manifest path, every file's size and SHA-256. A signature
// that fails ends the check there, as it ends a launcher's.
ReleaseReport check_tree(const std::filesystem::path& tree, const std::string& releases_path,
                         const std::string& public_key);

}  // namespace orvanta::publish
