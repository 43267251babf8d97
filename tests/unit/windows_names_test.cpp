// The rule both the launcher and the publisher apply to release paths, on
// Linux and (cross-built, under wine) on Windows, where the system's own
// case table does the folding; and the free-space query the run weighs its
// downloads with.
#include "updater/windows_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace orvanta {
namespace {

using Why = SameFile::Why;

TEST(WindowsNames, KeyFoldsCaseAndDropsWhatWindowsDrops) {
  struct Case {
    const char* path;
    const char* key;
  };
  constexpr Case kCases[] = {
      {"data/Tracks.pak", "DATA/TRACKS.PAK"},
      {"a.txt.", "A.TXT"},
      {"a.txt . .", "A.TXT"},
      {"Data. /x.bin", "DATA/X.BIN"},
      {"x\\y.bin", "X/Y.BIN"},
      {"./x//y.bin", "X/Y.BIN"},
      {"maps/\xC3\xA9t\xC3\xA9.map", "MAPS/\xC3\x89T\xC3\x89.MAP"},  // é
      {".ovr_lock", ".OVR_LOCK"},
      {"\xFF\xFEz", "\xFF\xFEz"},  // not UTF-8: left as it is
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(windows_name_key(c.path), c.key);
  }
}

TEST(WindowsNames, PairsThatAreOneFileInTheOrderOfTheSecond) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::vector<SameFile> expected;
  };
  const Case cases[] = {
      {"distinct", {"a.bin", "b.bin", "data/a.bin"}, {}},
      {"case", {"Data.bin", "x", "data.bin"}, {{"Data.bin", "data.bin", Why::Case}}},
      {"trailing dot", {"a.txt", "a.txt."}, {{"a.txt", "a.txt.", Why::TrailingDots}}},
      {"trailing blank and case", {"a.txt", "A.txt "}, {{"a.txt", "A.txt ", Why::TrailingDots}}},
      {"twice", {"a.bin", "a.bin"}, {{"a.bin", "a.bin", Why::Twice}}},
      {"separators", {"x/a.bin", "x\\a.bin"}, {{"x/a.bin", "x\\a.bin", Why::Twice}}},
      // A folder may be named by many files, in any case.
      {"folders merge", {"Maps/a.map", "maps/b.map", "MAPS./c.map"}, {}},
      {"a file where a folder is", {"Maps/a.map", "maps"}, {{"Maps", "maps", Why::Case}}},
      {"a folder where a file is", {"maps", "Maps/a.map"}, {{"maps", "Maps", Why::Case}}},
      {"each pair once", {"A", "a", "a."}, {{"A", "a", Why::Case}, {"A", "a.", Why::TrailingDots}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = same_files_on_windows(c.paths);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.expected[i].first);
      EXPECT_EQ(got[i].second, c.expected[i].second);
      EXPECT_EQ(got[i].why, c.expected[i].why);
    }
  }
}

TEST(WindowsNames, CharactersThatChangeAFilesUrl) {
  struct Case {
    const char* path;
    char found;
  };
  constexpr Case kCases[] = {
      {"data/a.bin", '\0'}, {"what?.txt", '?'}, {"a#b?c", '#'}, {"100%.txt", '%'}, {"a b&c+d=e.txt", '\0'}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(url_changing_character(c.path), c.found);
  }
}

TEST(FreeSpace, OfAFolderAndOfNothing) {
  test::TempDir dir;
  auto free = platform::free_space(dir.path());
  ASSERT_TRUE(free) << free.error();
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(platform::free_space(dir.path() / "missing" / "folder"));
}

}  // namespace
}  // namespace orvanta
