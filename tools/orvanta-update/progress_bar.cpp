#include "progress_bar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvanta {

std::string format_bytes(double bytes) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  int u = 0;
  // Bytes are shown whole, larger units with one decimal: move up before the
  // rounding would print "1024".
  while (u < 4 && bytes >= (u == 0 ? 1023.5 : 1023.95)) {
    bytes /= 1024.0;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return buf;
}

std::string format_progress_bar(const ProgressSample& s, int width) {
  double total = static_cast<double>(std::max<std::uint64_t>(s.bytes_total, 1));
  double done = static_cast<double>(s.bytes_done);
  double fraction = std::clamp(done / total, 0.0, 1.0);
  int filled = static_cast<int>(std::lround(fraction * width));
  std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                     std::string(static_cast<std::size_t>(width - filled), '.') + "]";
  char buf[160];
  std::snprintf(buf, sizeof buf, " %3d%%  %s / %s", static_cast<int>(fraction * 100.0), format_bytes(done).c_str(),
                format_bytes(total).c_str());
  line += buf;
  double seconds = std::chrono::duration<double>(s.elapsed).count();
  if (seconds >= 0.2 && s.bytes_received > 0) {
    double speed = static_cast<double>(s.bytes_received) / seconds;
    long eta = std::lround(std::max(total - done, 0.0) / speed);
    std::snprintf(buf, sizeof buf, "  %s/s  ETA %ld:%02ld", format_bytes(speed).c_str(), eta / 60, eta % 60);
    line += buf;
  }
  return line;
}

}  // namespace orvanta
