#pragma once
#include <cstdint>
#include <string>

namespace orvanta {

struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};

}  // namespace orvanta
