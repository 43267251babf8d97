/*
 * Starts small programs through platform::start_process and checks that they run in the right
 * folder, and that a failed start is reported to the caller. A started program is observed only
 * through the file it writes, so the test polls for that file.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(StartProcess, RunsInTheGivenFolderWithNoArguments) {
  TempDir dir;
  auto game = dir / "Orvanta Racing.exe";
  // The script writes to a relative path, so the file appears in the test folder only if that is
  // the working directory. "$#" is the number of arguments, expected to be 0.
  write_file(game, "#!/bin/sh\npwd > started.txt\necho \"$#\" >> started.txt\n");
  std::filesystem::permissions(game, std::filesystem::perms::owner_all);
  ASSERT_TRUE(platform::start_process(game, dir.path()).has_value());
  // The file exists before the script has finished writing it. Waiting for the closing "0" line
  // keeps the comparison below from reading half of it.
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(dir / "started.txt") &&
                                            read_file(dir / "started.txt").ends_with("\n0\n"); }, 10s));
  EXPECT_EQ(read_file(dir / "started.txt"), dir.path().string() + "\n0\n");
}

TEST(StartProcess, ReportsTheSystemError) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    bool executable;
    std::string expected;
  };
  // Each row gets one step further: no file, a file without the execute bit, and an executable
  // file that is neither a binary nor a script. The last must fail with error 8, so falling back
  // to a shell, as execvp does, would break it.
  const Case cases[] = {
      {"missing", "", false, "No such file or directory (os error 2)"},
      {"not executable", "data", false, "Permission denied (os error 13)"},
      {"not a program", "\x01\x02garbage", true, "Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exe = dir / (std::string(c.name) + ".exe");
    // Empty content means that no file is written, which is what makes the first case "missing".
    if (!c.content.empty()) write_file(exe, c.content);
    if (c.executable) std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    auto r = platform::start_process(exe, dir.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
  }
}

}  // namespace
}  // namespace orvanta
