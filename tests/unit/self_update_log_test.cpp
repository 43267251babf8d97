// The pieces of the launcher's own update that need no server: its log file,
// which keeps only its end, the lines it writes, and where the program lies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/temp_dir.h"
#include "updater/self_update/self_update.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Runs the log class, the event-to-text function and the platform's path checks against real
// temporary folders and the running test binary. A log is built from a path and a byte limit,
// lines are appended, and the file is read back from disk. Event lines are compared as plain
// strings without going through a log. The tests share no state.
TEST(CappedLog, KeepsWholeLinesOfItsEnd) {
  struct Case {
    const char* name;
    const char* before;  // the file from earlier starts; nullptr: none
    std::vector<std::string> appended;
    std::uint64_t max_bytes;
    const char* after;
  };
  // The limit counts newlines. Five 6-byte lines under 20 bytes leave three, 18 bytes, because the
  // 2 bytes left over would be a torn line. With a limit of 16, the last 16 bytes are "a\n",
  // "bbbbbbbbb\n" and "new\n", so the torn "a\n" goes too. A 17-byte line under 8 has no later
  // line start to cut at, so its last 8 bytes stay.
  const Case kCases[] = {
      {"a new file", nullptr, {"one", "two"}, 64, "one\ntwo\n"},
      {"appended to what is there", "earlier\n", {"now"}, 64, "earlier\nnow\n"},
      {"exactly full", "12345\n", {"abc"}, 10, "12345\nabc\n"},
      {"the oldest lines go", nullptr, {"line1", "line2", "line3", "line4", "line5"}, 20, "line3\nline4\nline5\n"},
      {"a cut inside a line drops the rest of it",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\nbbbbbbbbb\n",
       {"new"},
       16,
       "bbbbbbbbb\nnew\n"},
      {"a line longer than the whole log keeps its end", "old\n", {"0123456789abcdef"}, 8, "9abcdef\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "orvanta-launcher.log";
    if (c.before != nullptr) write_file(file, c.before);
    CappedLog log(file, c.max_bytes);
    for (const std::string& line : c.appended) log.append(line);
    EXPECT_EQ(read_file(file), c.after);
    EXPECT_LE(fs::file_size(file), c.max_bytes);
  }
}

TEST(CappedLog, AFolderThatIsNotThereGetsNoLog) {
  TempDir dir;
  CappedLog log(dir / "missing" / "orvanta-launcher.log", 64);
  log.append("lost");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(SelfUpdateLines, EachEventKindAsItsLineAndProgressAsNone) {
  EXPECT_EQ(event_line(event::Status{"Verifying local files..."}), "status: Verifying local files...");
  EXPECT_EQ(event_line(event::Log{"Server version 1.1.0\x1b[2J"}), "log: Server version 1.1.0\\u{1b}[2J");
  EXPECT_EQ(event_line(event::Done{std::string("1.1.0")}), "done: ok 1.1.0");
  // An escaped line feed keeps one event on one line, which a log trimmed at newlines depends on.
  EXPECT_EQ(event_line(event::Done{fail("a\nb")}), "done: error a\\u{a}b");
  // The log file is an exit too: lone C1 bytes and bidi controls written out.
  EXPECT_EQ(event_line(event::Done{fail("https://\x9b"
                                        "2J\xe2\x80\xae: Bad URL")}),
            "done: error https://\\x9b2J\\u{202e}: Bad URL");
  EXPECT_EQ(event_line(event::Progress{0.5f, 1, 2}), std::nullopt);
}

TEST(PlatformProgram, TheRunningProgramAndWritableFolders) {
  auto program = platform::running_program_path();
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ(program->filename(), "unit_tests");
  // Compares file identity rather than spelling, so a path through a symlink still matches.
  EXPECT_TRUE(fs::equivalent(*program, "/proc/self/exe"));
  EXPECT_EQ(running_program_folder(), program->parent_path());

  TempDir dir;
  write_file(dir / "file", "x");
  EXPECT_TRUE(platform::can_write_in(dir.path()));
  EXPECT_FALSE(platform::can_write_in(dir / "missing"));
  // An existing, writable regular file must still be refused, since nothing can be created inside
  // it.
  EXPECT_FALSE(platform::can_write_in(dir / "file"));
  if (::geteuid() != 0) {  // root writes in any folder of its file system
    fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_FALSE(platform::can_write_in(dir.path()));
    // Deleting the file inside needs this permission on the folder, so it returns before the
    // cleanup; the non-fatal EXPECT above lets this line run even on failure.
    fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::add);
  }
}

}  // namespace
}  // namespace orvanta
