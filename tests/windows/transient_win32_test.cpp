// Files that another program holds for a moment (a virus scanner, a search
// indexer, a backup tool): the platform layer's opens, renames and deletes
// wait and try again. The other program is test_helper.exe holding the file
// without sharing; the test's sleep lets it go, so no test really waits.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "helper_process.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using test::HelperProcess;
using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Every wait the operation asked for; the holder goes away during the
// `release_at`-th (from 1), none when 0.
struct RecordingSleep {
  std::vector<std::chrono::milliseconds> waits;
  std::function<void()> release;
  std::size_t release_at = 0;
  platform::RetrySleep sleep() {
    return [this](std::chrono::milliseconds d) {
      waits.push_back(d);
      if (waits.size() == release_at && release) release();
    };
  }
};

using Operation = std::function<Result<void>(const fs::path& dir, const platform::RetrySleep&)>;

Result<void> opened(Result<platform::File> f) {
  if (!f) return fail(f.error());
  return {};
}

struct Case {
  const char* name;
  const char* held;  // the file the other process holds, sharing nothing
  Operation operation;
  const char* expect_file;  // after success: this file holds "part"
};

const Case kCases[] = {
    {"open for reading", "Game.part",
     [](const fs::path& d, const platform::RetrySleep& s) { return opened(platform::File::open_read(d / "Game.part", s)); },
     "Game.part"},
    {"create", "Game.part",
     [](const fs::path& d, const platform::RetrySleep& s) -> Result<void> {
       auto f = platform::File::create(d / "Game.part", s);
       if (!f) return fail(f.error());
       return f->write_all("part");
     },
     "Game.part"},
    {"open for appending", "Game.part",
     [](const fs::path& d, const platform::RetrySleep& s) { return opened(platform::File::open_append(d / "Game.part", s)); },
     "Game.part"},
    {"rename the held part", "Game.part",
     [](const fs::path& d, const platform::RetrySleep& s) {
       return platform::rename_file(d / "Game.part", d / "Game.exe", s);
     },
     "Game.exe"},
    {"rename onto the held destination", "Game.exe",
     [](const fs::path& d, const platform::RetrySleep& s) {
       return platform::rename_file(d / "Game.part", d / "Game.exe", s);
     },
     "Game.exe"},
    {"delete", "Game.part",
     [](const fs::path& d, const platform::RetrySleep& s) { return platform::delete_file(d / "Game.part", s); },
     nullptr},
};

class HeldFile : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "Game.part", "part");
    write_file(dir / "Game.exe", "old");
  }
  HelperProcess hold(const char* name) {
    return HelperProcess(test::helper_exe(), {L"hold", (dir / name).wstring(), L"", (dir / "ready").wstring()},
                         dir / "ready");
  }
  TempDir dir;
};

TEST_F(HeldFile, HeldForAMomentTheOperationWaitsAndSucceeds) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    HelperProcess holder = hold(c.held);
    RecordingSleep sleep;
    sleep.release_at = 3;
    sleep.release = [&] { holder.stop(); };
    auto r = c.operation(dir.path(), sleep.sleep());
    ASSERT_TRUE(r.has_value()) << r.error();
    // Growing waits, and none after the try that worked.
    EXPECT_EQ(sleep.waits, (std::vector<std::chrono::milliseconds>{25ms, 50ms, 75ms}));
    if (c.expect_file) {
      EXPECT_EQ(read_file(dir / c.expect_file), "part");
    } else {
      EXPECT_FALSE(fs::exists(dir / c.held));
    }
    fs::remove(dir / "ready");
    fs::remove(dir / "ready.stop");
  }
}

TEST_F(HeldFile, HeldForGoodTheSystemErrorComesAfterTenGrowingWaits) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    HelperProcess holder = hold(c.held);
    RecordingSleep sleep;
    auto r = c.operation(dir.path(), sleep.sleep());
    ASSERT_FALSE(r.has_value());
    // Which of the two codes depends on the operation (and on the system).
    EXPECT_TRUE(r.error() == test::error_text(ERROR_SHARING_VIOLATION) ||
                r.error() == test::error_text(ERROR_ACCESS_DENIED))
        << r.error();
    std::vector<std::chrono::milliseconds> expected;
    std::chrono::milliseconds total{0};
    for (int i = 1; i <= 10; ++i) {
      expected.push_back(25ms * i);
      total += 25ms * i;
    }
    EXPECT_EQ(sleep.waits, expected);
    EXPECT_EQ(total, 1375ms) << "the bounded time a player waits before the text";
    EXPECT_EQ(holder.stop(), 0u);
    EXPECT_EQ(read_file(dir / c.held), c.held == std::string("Game.exe") ? "old" : "part") << "left as it was";
    fs::remove(dir / "ready");
    fs::remove(dir / "ready.stop");
  }
}

// Errors that no wait mends come back at once.
TEST_F(HeldFile, LastingErrorsAreNotWaitedFor) {
  fs::create_directories(dir / "folder" / "inner");
  write_file(dir / "read-only.txt", "x");
  ASSERT_TRUE(SetFileAttributesW((dir / "read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  struct Lasting {
    const char* name;
    std::function<Result<void>(const platform::RetrySleep&)> operation;
  };
  const Lasting cases[] = {
      {"open a missing file", [&](const auto& s) { return opened(platform::File::open_read(dir / "missing", s)); }},
      {"write over a folder", [&](const auto& s) { return opened(platform::File::create(dir / "folder", s)); }},
      // Windows 10 deletes it by handle; wine refuses that at once.
      {"delete a read-only file", [&](const auto& s) { return platform::delete_file(dir / "read-only.txt", s); }},
      {"rename onto a folder",
       [&](const auto& s) { return platform::rename_file(dir / "Game.part", dir / "folder", s); }},
      {"delete a missing file", [&](const auto& s) { return platform::delete_file(dir / "missing", s); }},
  };
  for (const Lasting& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSleep sleep;
    auto r = c.operation(sleep.sleep());
    EXPECT_TRUE(!r.has_value() || c.name == std::string("delete a read-only file"));
    EXPECT_TRUE(sleep.waits.empty());
  }
  (void)SetFileAttributesW((dir / "read-only.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace orvanta
