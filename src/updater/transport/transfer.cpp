#include <algorithm>

#include "transfer.h"

namespace orvanta::detail {

std::optional<TimeLimit> Transfer::limit_reached(Clock::time_point now, int& wait_ms) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const TransportOptions& o = options;
  auto until = [&](Clock::time_point when) {
    auto left = duration_cast<milliseconds>(when - now).count() + 1;
    wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
  };
  if (now >= deadline) return TimeLimit::Total;
  if (deadline != Clock::time_point::max()) until(deadline);
  if (!connected) return std::nullopt;
  if (now - last_byte >= o.read_timeout) return TimeLimit::Silence;
  until(last_byte + o.read_timeout);
  if (o.min_bytes_per_second > 0 && o.min_speed_window.count() > 0) {
    if (now - window_start >= o.min_speed_window) {
      const auto floor = static_cast<std::uint64_t>(o.min_bytes_per_second) *
                         static_cast<std::uint64_t>(o.min_speed_window.count()) / 1000;
      // A span in which nothing came at all is left to the read time-out.
      if (window_bytes > 0 && window_bytes < floor) return TimeLimit::SpeedFloor;
      window_start = now;
      window_bytes = 0;
    }
    until(window_start + o.min_speed_window);
  }
  return std::nullopt;
}

}  // namespace orvanta::detail
