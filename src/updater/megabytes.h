#pragma once
// Byte counts as the update run's log shows them. Private to the updater.
#include <cstdint>
#include <cstdio>
#include <string>

namespace orvanta {

// `bytes` in units of 2^20 with one decimal, as "1.5" for 1,572,864.
inline std::string megabytes(std::uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) * (1.0 / 1048576.0));
  return buf;
}

}  // namespace orvanta
