#pragma once
// The live progress line shown when standard output is a terminal.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvanta {

struct ProgressSample {
  // Of the run's download volume; bytes resumed from part files count too.
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  // What arrived over the network while the bar was shown, and in what time:
  // the speed. Resumed bytes are left out, or a resumed download would look
  // as fast as the disk.
  std::uint64_t bytes_received = 0;
  std::chrono::steady_clock::duration elapsed{};
};

// "[#########...........]  45%  12.3 MB / 27.0 MB  8.1 MB/s  ETA 0:02" with
// `width` columns for the bar itself. Speed and ETA are left out until there
// is something to measure (a fifth of a second and some bytes).
std::string format_progress_bar(const ProgressSample& s, int width = 30);

// Below this many columns the line is the percentage alone: a bar that
// narrow says nothing the number does not.
inline constexpr int MIN_BAR_COLUMNS = 40;

// The progress line for a terminal `columns` wide. The bar takes what the
// texts leave (up to 60 columns), speed and ETA go first when space is short,
// then the sizes, and below MIN_BAR_COLUMNS the bar. The line always stays
// clear of the last column: a terminal would wrap it there, and every update
// would become a new line.
std::string fit_progress_line(const ProgressSample& s, int columns);

// Columns of the terminal (or console) on standard output, read anew at each
// call so that the line follows a resized window; none when it is no
// terminal or does not tell.
std::optional<int> terminal_columns();

// "512 B", "1.5 KB", "12.3 MB", "1.2 GB" (binary multiples). A value that
// would round up to 1024 of a unit is shown in the next one ("1.0 MB").
std::string format_bytes(double bytes);

}  // namespace orvanta
