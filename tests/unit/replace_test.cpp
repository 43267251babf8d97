/*
 * Exercises the swap of a finished part file for an installed file, with real files in a temporary
 * folder and POSIX modes. The part and old-update names are derived from the destination's own
 * path, so all three sit in one folder. A replacement first tries to rename the part straight onto
 * the destination; when that fails, the destination is renamed aside and the part moved in. A
 * failed replacement must leave the destination readable under its own name. What stays behind
 * under an old-update name is cleared by a separate sweep, and a process exit has to wait while a
 * replacement is under way.
 */
#include "updater/install/replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"
#include "updater/fetch/download.h"

namespace orvanta {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// The mask drops the file type bits, so results compare directly with octal modes such as 0644. If
// stat fails, the test records it and the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sorted because a directory iterator promises no order. Subfolders are listed by name but not
// entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PartAndOldUpdatePaths, ReplaceTheLastExtensionOfTheFileName) {
  struct Case {
    const char* path;
    const char* part;
    const char* old_update;
  };
  // Only the last extension of the last component counts: "a.tar.gz" gives "a.tar.part", and the
  // dot in "dir.d/file" is left alone. A leading dot starts a name, not an extension, so ".hidden"
  // gains a suffix while ".hidden.cfg" swaps one.
  const Case cases[] = {
      {"Game.exe", "Game.part", "Game.old-update"},
      {"data/levels.pak", "data/levels.part", "data/levels.old-update"},
      {"a.tar.gz", "a.tar.part", "a.tar.old-update"},
      {"README", "README.part", "README.old-update"},
      {".hidden", ".hidden.part", ".hidden.old-update"},
      {".hidden.cfg", ".hidden.part", ".hidden.old-update"},
      {"trailing.", "trailing.part", "trailing.old-update"},
      {"dir.d/file", "dir.d/file.part", "dir.d/file.old-update"},
      {"Game.part", "Game.part", "Game.old-update"},
      {"/games/Orvanta Racing.exe", "/games/Orvanta Racing.part", "/games/Orvanta Racing.old-update"},
      {"\xe8\xb5\x9b.\xc3\xa9t\xc3\xa9", "\xe8\xb5\x9b.part", "\xe8\xb5\x9b.old-update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Comparing native strings checks the exact bytes, separators included, where comparing paths
    // would go element by element.
    EXPECT_EQ(part_path(c.path).native(), c.part);
    EXPECT_EQ(old_update_path(c.path).native(), c.old_update);
  }
}

class ReplaceFile : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are initialised from it, in declaration order. No
  // file exists until a test writes it.
  TempDir dir;
  fs::path dest = dir / "Game.exe";
  fs::path part = dir / "Game.part";
  fs::path old = dir / "Game.old-update";
};

TEST_F(ReplaceFile, MovesThePartOntoTheDestination) {
  write_file(dest, "old");
  write_file(part, "new");
  ASSERT_TRUE(replace_file("Game.exe", part, dest).has_value());
  EXPECT_EQ(read_file(dest), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Game.exe"}) << "no part, no old-update";
}

TEST_F(ReplaceFile, FirstInstallHasNoDestinationYet) {
  write_file(part, "new");
  ASSERT_TRUE(replace_file("Game.exe", part, dest).has_value());
  EXPECT_EQ(read_file(dest), "new");
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(ReplaceFile, AReadOnlyDestinationIsReplaced) {
  write_file(dest, "old");
  ASSERT_EQ(::chmod(dest.c_str(), 0444), 0);
  write_file(part, "new");
  ASSERT_TRUE(replace_file("Game.exe", part, dest).has_value());
  EXPECT_EQ(read_file(dest), "new");
  // 0644 follows from the new content, which is no program; neither the old 0444 nor a mode with
  // execute bits may survive.
  EXPECT_EQ(mode_of(dest), 0644u);
}

// A destination that cannot be replaced directly (here a folder of that name)
// is renamed aside, and that only works once the stale leftover of an earlier
// replacement is out of the way.
TEST_F(ReplaceFile, AStaleOldUpdateFileIsDeletedBeforeTheDestinationIsRenamedAside) {
  for (const char* sub : {"", "data/"}) {
    SCOPED_TRACE(sub);
    const fs::path d = dir / (std::string(sub) + "levels.pak"), p = part_path(d), o = old_update_path(d);
    // Writing a file below the destination makes it a folder, and a plain file cannot be renamed
    // onto a folder. That forces the path through the old-update name.
    write_file(d / "in-use", "old");
    // The leftover is a plain file, and a folder cannot be renamed onto one, so renaming aside
    // fails unless it is deleted first.
    write_file(o, "stale");
    write_file(p, "new");
    ASSERT_TRUE(replace_file("levels.pak", p, d).has_value());
    EXPECT_EQ(read_file(d), "new");
    EXPECT_EQ(read_file(o / "in-use"), "old") << "the old destination waits under its old-update name";
    EXPECT_FALSE(fs::exists(p));
  }
}

TEST_F(ReplaceFile, ADestinationThatCannotBeRenamedAsideIsLeftAsItWas) {
  write_file(dest / "in-use", "old");
  write_file(old / "busy", "leftover");  // cannot be deleted nor renamed over
  write_file(part, "new");
  // The first argument differs from the real path on purpose: the error must start with this name,
  // not with the temporary folder's.
  auto r = replace_file("bin/Game.exe", part, dest);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "bin/Game.exe: Is a directory (os error 21) (close the game and any running copy, then retry)")
      << "the first rename's error, not that of renaming aside (Directory not empty)";
  EXPECT_EQ(read_file(dest / "in-use"), "old");
  EXPECT_EQ(read_file(old / "busy"), "leftover");
  EXPECT_EQ(read_file(part), "new") << "the part stays for the next try";
}

TEST_F(ReplaceFile, APartThatCannotBeMovedInRestoresTheDestination) {
  write_file(dest, "old");
  auto r = replace_file("bin/Game.exe", part, dest);  // the part is missing
  ASSERT_FALSE(r.has_value());
  // Unlike the folder case above, a missing part brings no advice to close the game.
  EXPECT_EQ(r.error(), "bin/Game.exe: No such file or directory (os error 2)");
  EXPECT_EQ(read_file(dest), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Game.exe"}) << "nothing left under the old-update name";
}

TEST_F(ReplaceFile, ProgramsBecomeExecutableAndDataDoesNot) {
  struct Case {
    const char* name;
    std::string content;
    unsigned old_mode;
    unsigned mode;
  };
  // The first bytes decide the mode: all four of "\177ELF", or "#!", give 0755, anything else
  // 0644. The ELF string needs its explicit length of 8, since it ends in a zero byte that a plain
  // C string would lose.
  const Case cases[] = {
      {"ELF program", std::string("\177ELF\2\1\1\0", 8), 0644, 0755},
      {"script", "#!/bin/sh\necho hi\n", 0600, 0755},
      {"bare #!", "#!", 0644, 0755},
      {"data over a program", "PK\x03\x04", 0755, 0644},
      {"comment only", "# not a script", 0755, 0644},
      {"ELF cut short", "\177EL", 0644, 0644},
      {"elf in lower case", "\177elf", 0644, 0644},
      {"empty", "", 0755, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dest, "old");
    ASSERT_EQ(::chmod(dest.c_str(), c.old_mode), 0);
    write_file(part, c.content);
    // 0600 is neither expected result, so a mode merely carried along by the rename would fail the
    // check.
    ASSERT_EQ(::chmod(part.c_str(), 0600), 0);
    ASSERT_TRUE(replace_file("Game.exe", part, dest).has_value());
    EXPECT_EQ(read_file(dest), c.content);
    EXPECT_EQ(mode_of(dest), c.mode);
  }
}

// The launcher ends with _Exit after PLAY and when its window closes, while
// its workers may be replacing files. Between renaming a destination in use
// aside and moving the new file in, the destination is gone: an exit then
// would leave the folder without it (the launcher's own program, say).
TEST_F(ReplaceFile, AnExitWaitsForAReplacementBetweenItsRenames) {
  // The child is forked (gtest's "fast" style) so that it sees this fixture's
  // folder; its threads start after the fork.
  write_file(dest, "old");
  write_file(part, "new");
  const auto exit_while_replacing = [&] {
    // Atomic because the worker sets it while the main thread polls it; the rename counter is
    // touched by the worker alone.
    std::atomic<bool> between{false};
    int renames = 0;
    ReplaceOptions slow;
    slow.rename = [&](const fs::path& from, const fs::path& to) -> Result<void> {
      ++renames;
      // As Windows answers for a running program, which can only be renamed.
      if (renames == 1) return fail("Access is denied. (os error 5)");
      // Call 1 was the refused direct rename and call 2 moved the destination aside, so call 3 is
      // about to move the part in. Sleeping here, before the real rename, keeps the destination
      // missing while the main thread asks to exit.
      if (renames == 3) {
        between = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      return platform::rename_file(from, to);
    };
    // Never joined: the process ends in the call below, so this thread object is not destroyed and
    // the locals it refers to stay alive.
    std::thread worker([&] { (void)replace_file("Game.exe", part, dest, slow); });
    while (!between) std::this_thread::yield();
    exit_after_replacements(7);
  };
  // The exit runs in the child, but its renames happen on the shared disk, so the parent can check
  // them below. Exiting without waiting would leave no destination to read.
  EXPECT_EXIT(exit_while_replacing(), ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(read_file(dest), "new");
  EXPECT_EQ(read_file(old), "old");
  EXPECT_FALSE(fs::exists(part));
}

TEST(ClearReadOnly, AddsTheWriteBitAndIgnoresFailures) {
  TempDir dir;
  write_file(dir / "f", "x");
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0555), 0);
  clear_read_only(dir / "f");
  // Only the owner's write bit is added: 0555 | 0200 = 0755.
  EXPECT_EQ(mode_of(dir / "f"), 0755u);
  clear_read_only(dir / "missing");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(RemoveOldUpdates, DeletesOnlyLeftoversDirectlyInTheFolder) {
  TempDir dir;
  const char* const leftovers[] = {"Game.old-update", "a.tar.old-update", "Orvanta Racing.old-update", "x.old-update",
                                   ".hidden.old-update"};
  // The suffix must match in exact case, end the name and have something before it: ".old-update"
  // alone stays, ".hidden.old-update" goes. The entry under "sub" shows that the sweep does not
  // descend.
  const char* const kept[] = {".old-update",      "old-update",          "Game.OLD-UPDATE",  "Game.Old-update",
                              "Game.old-updatex", "Game.old-update.bak", "Game.xold-update", "Game.exe",
                              "Game.part",        "sub/Game.old-update"};
  for (const char* name : leftovers) write_file(dir / name, "x");
  for (const char* name : kept) write_file(dir / name, "x");
  // A folder can carry this suffix when the replaced destination was itself a folder, as in the
  // tests above.
  fs::create_directories(dir / "folder.old-update/inside");

  remove_old_updates(dir.path());
  for (const char* name : leftovers) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(dir / "folder.old-update/inside")) << "folders are never deleted";

  remove_old_updates(dir / "missing");  // nothing to list: nothing happens
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace orvanta
