#pragma once
// The live progress line shown when standard output is a terminal.
#include <chrono>
#include <cstdint>
#include <string>

namespace orvanta {

struct ProgressSample {
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::chrono::steady_clock::duration elapsed{};
};

// "[#########...........]  45%  12.3 MB / 27.0 MB  8.1 MB/s  ETA 0:02" in `width` columns
// for the bar itself. Speed and ETA are left out until there is something to measure.
std::string format_progress_bar(const ProgressSample& s, int width = 30);

// "512 B", "1.5 KB", "12.3 MB", "1.2 GB" (binary multiples).
std::string format_bytes(double bytes);

}  // namespace orvanta
