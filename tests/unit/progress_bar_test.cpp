#include "orvanta-update/progress_bar.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

using namespace std::chrono_literals;

TEST(FormatBytes, UnitsAndRounding) {
  struct Case {
    double bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1023.4, "1023 B"},
      // Speeds are fractional: what would print as 1024 B is the next unit.
      {1023.6, "1.0 KB"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048524, "1023.9 KB"},
      {1048575, "1.0 MB"},
      {1572864, "1.5 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776.0 * 3, "3.0 TB"},
      // Nothing above TB: large values stay in it.
      {1099511627776.0 * 5000, "5000.0 TB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(format_bytes(c.bytes), c.text);
  }
}

TEST(FormatProgressBar, BarPercentSizesSpeedAndEta) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    ProgressSample sample;
    int width;
    const char* line;
  };
  const Case cases[] = {
      {"nothing yet", {0, MiB, 0, 0s}, 10, "[..........]   0%  0 B / 1.0 MB"},
      {"half in a second",
       {MiB / 2, MiB, MiB / 2, 1s},
       10,
       "[#####.....]  50%  512.0 KB / 1.0 MB  512.0 KB/s  ETA 0:01"},
      {"default width", {MiB / 2, MiB, 0, 0s}, 30, "[###############...............]  50%  512.0 KB / 1.0 MB"},
      // 900 MB were in a part file already: the speed counts only what came now.
      {"resumed",
       {900 * MiB, 1000 * MiB, 100 * MiB, 10s},
       10,
       "[#########.]  90%  900.0 MB / 1000.0 MB  10.0 MB/s  ETA 0:10"},
      {"percent rounds down", {999, 1000, 999, 1s}, 10, "[##########]  99%  999 B / 1000 B  999 B/s  ETA 0:00"},
      {"too short to measure", {100, 1000, 100, 199ms}, 10, "[#.........]  10%  100 B / 1000 B"},
      {"nothing received", {500, 1000, 0, 5s}, 10, "[#####.....]  50%  500 B / 1000 B"},
      {"an hour and more",
       {MiB, 1024 * MiB, MiB, 10s},
       10,
       "[..........]   0%  1.0 MB / 1.0 GB  102.4 KB/s  ETA 170:30"},
      // A server that sends more than announced: the bar stops at full.
      {"beyond the total", {3, 1, 3, 1s}, 10, "[##########] 100%  3 B / 1 B  3 B/s  ETA 0:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_progress_bar(c.sample, c.width), c.line);
  }
}

// The line follows the terminal's width: the bar takes the room the texts
// leave, speed and sizes give way when it is short, and nothing ever reaches
// the last column, where a terminal would wrap.
TEST(FitProgressLine, FitsTheTerminalsWidth) {
  constexpr std::uint64_t MiB = 1 << 20;
  const ProgressSample half{MiB / 2, MiB, MiB / 2, 1s};
  ProgressSample no_speed = half;
  no_speed.bytes_received = 0;
  struct Case {
    int columns;
    std::string line;
  };
  const Case cases[] = {
      {10, " 50%"},
      {30, " 50%"},
      {39, " 50%"},
      // The bar and its percentage.
      {40, "[################................]  50%"},
      {41, "[#################................]  50%"},
      // Then the sizes, with a bar of at least 10,
      {42, format_progress_bar(no_speed, 10)},
      {60, format_progress_bar(no_speed, 28)},
      {65, format_progress_bar(no_speed, 33)},
      // then speed and ETA, the bar growing up to 60 columns.
      {66, format_progress_bar(half, 10)},
      {84, format_progress_bar(half, 28)},
      {120, format_progress_bar(half, 60)},
      {500, format_progress_bar(half, 60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    const std::string line = fit_progress_line(half, c.columns);
    EXPECT_EQ(line, c.line);
    EXPECT_LT(line.size(), static_cast<std::size_t>(c.columns));
  }
  // The bar's width depends on the terminal, not on the numbers of the moment.
  const ProgressSample slow{MiB, 1024 * MiB, MiB, 10s};
  EXPECT_EQ(fit_progress_line(slow, 100).find(']'), fit_progress_line(half, 100).find(']'));
  // Numbers too long for the room they were given are cut, not wrapped.
  const ProgressSample huge{1, 1099511627776ull * 5000, 1, 100s};
  EXPECT_LT(fit_progress_line(huge, 84).size(), 84u);
}

}  // namespace
}  // namespace orvanta
