#include "progress_bar.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max below, not the macros
#endif
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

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
    // 1048550 bytes are 1023.97 KB, past the limit, so they become "1.0 MB". Stopping at u == 4
    // keeps the index inside units.
    bytes /= 1024.0;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return buf;
}

namespace {

// The longest texts beside the bar, so that its width stays put while the
// numbers change: " 100%  1023.9 MB / 1023.9 MB" and "  1023.9 MB/s  ETA 999:59".
constexpr int SIZES_COLUMNS = 29;
constexpr int SPEED_COLUMNS = 24;
constexpr int BRACKETS = 2;
constexpr int SHORTEST_BAR = 10;
constexpr int LONGEST_BAR = 60;

int percent(const ProgressSample& s) {
  // A total of 0 counts as 1, which avoids dividing by zero: 0 of 0 bytes gives 0%.
  double total = static_cast<double>(std::max<std::uint64_t>(s.bytes_total, 1));
  return static_cast<int>(std::clamp(static_cast<double>(s.bytes_done) / total, 0.0, 1.0) * 100.0);
}

std::string bar_only(const ProgressSample& s, int width) {
  const std::string full = format_progress_bar(s, width);
  // The bar, its brackets and the percentage.
  return full.substr(0, std::min(full.size(), static_cast<std::size_t>(width + BRACKETS + 5)));
}

}  // namespace

std::string fit_progress_line(const ProgressSample& s, int columns) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%3d%%", percent(s));
  if (columns < MIN_BAR_COLUMNS) return buf;
  const int room = columns - 1 - BRACKETS;
  std::string line;
  // At 80 columns room is 77 and the bar gets 24. This layout needs 66 columns, the next one 42;
  // 40 and 41 are left to bar_only.
  if (room - SIZES_COLUMNS - SPEED_COLUMNS >= SHORTEST_BAR) {
    line = format_progress_bar(s, std::min(room - SIZES_COLUMNS - SPEED_COLUMNS, LONGEST_BAR));
  } else if (room - SIZES_COLUMNS >= SHORTEST_BAR) {
    ProgressSample no_speed = s;
    // Zero received bytes make format_progress_bar leave out speed and ETA.
    no_speed.bytes_received = 0;
    line = format_progress_bar(no_speed, std::min(room - SIZES_COLUMNS, LONGEST_BAR));
  } else {
    line = bar_only(s, std::min(room - 5, LONGEST_BAR));
  }
  // Whatever the numbers, never the last column.
  if (line.size() > static_cast<std::size_t>(columns - 1)) line.resize(static_cast<std::size_t>(columns - 1));
  return line;
}

std::optional<int> terminal_columns() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) == 0) return std::nullopt;
  // Right is inclusive, hence the + 1; the visible window counts, not the wider buffer.
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
#else
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return std::nullopt;
  const int columns = size.ws_col;
#endif
  // A terminal may report 0 columns when its size is unknown.
  if (columns <= 0) return std::nullopt;
  return columns;
}

std::string format_progress_bar(const ProgressSample& s, int width) {
  double total = static_cast<double>(std::max<std::uint64_t>(s.bytes_total, 1));
  double done = static_cast<double>(s.bytes_done);
  double fraction = std::clamp(done / total, 0.0, 1.0);
  int filled = static_cast<int>(std::lround(fraction * width));
  // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) of the
  // insert that a literal + temporary string inlines to.
  std::string line = "[";
  line.append(static_cast<std::size_t>(filled), '#').append(static_cast<std::size_t>(width - filled), '.') += ']';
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
