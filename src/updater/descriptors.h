/*
 * Plain records of a release, where a manifest owns its file entries by value.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvanta {

struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  // Compared as text with the computed digest, so letter case matters.
  std::string sha256;
};

struct Manifest {
  std::string version;
  std::optional<std::string> label;  // none: users show `version` instead
  std::string released;
  std::string base_url;
  std::uint64_t total_bytes = 0;
  std::vector<FileEntry> files;
};

}  // namespace orvanta
