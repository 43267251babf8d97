// Replacing files in use, with Windows' sharing rules: the other process is
// test_helper.exe holding a file open or running as the game.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "helper_process.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "updater/install/replace.h"
#include "updater/install/verify.h"

namespace orvanta {
namespace {

using test::HelperProcess;
using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Sorted, because a listing promises no order. The listing's own error is dropped: it shows up as
// missing names in the caller's comparison.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  (void)platform::list_directory(dir, [&](const fs::path& n) { names.push_back(platform::path_to_utf8(n)); });
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a new fixture and so a folder of its own. The three paths are built from dir,
// which must therefore be declared before them; they are only names until a test writes the files.
class ReplaceInUse : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path dest = dir / "Game.exe";
  fs::path part = dir / "Game.part";
  fs::path old = dir / "Game.old-update";
};

TEST_F(ReplaceInUse, HeldWithoutDeleteSharingFailsAndLeavesTheDestination) {
  write_file(dest, "old");
  write_file(part, "new");
  // "rw" shares reading and writing but not deletion, and Windows counts a rename as a deletion.
  // The file must already be held when replace_file runs.
  HelperProcess holder(test::helper_exe(), {L"hold", dest.wstring(), L"rw", (dir / "ready").wstring()}, dir / "ready");
  auto r = replace_file("Game.exe", part, dest);
  ASSERT_FALSE(r.has_value());
  // The first rename's error, whichever of the two codes the system gives
  // for a file another process holds without delete sharing.
  const std::string tail = " (close the game and any running copy, then retry)";
  // The name passed as the first argument heads the message, followed by the system's text and the
  // advice to the player.
  const std::string sharing = "Game.exe: " + test::error_text(ERROR_SHARING_VIOLATION) + tail;
  const std::string denied = "Game.exe: " + test::error_text(ERROR_ACCESS_DENIED) + tail;
  EXPECT_TRUE(r.error() == sharing || r.error() == denied) << r.error();
  holder.stop();
  EXPECT_EQ(read_file(dest), "old");
  EXPECT_EQ(read_file(part), "new") << "the part file stays for the next run";
  // The two ready files come from the helper. No Game.old-update among the names means nothing was
  // left moved aside.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"Game.exe", "Game.part", "ready", "ready.stop"}));
}

TEST_F(ReplaceInUse, HeldWithDeleteSharingIsReplaced) {
  write_file(dest, "old");
  write_file(part, "new");
  // The added "d" shares deletion, which is what permits the rename. The holder is still alive
  // during the checks below, and as a local it is destroyed before the fixture's folder.
  HelperProcess holder(test::helper_exe(), {L"hold", dest.wstring(), L"rwd", (dir / "ready").wstring()}, dir / "ready");
  ASSERT_TRUE(replace_file("Game.exe", part, dest).has_value());
  EXPECT_EQ(read_file(dest), "new");
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(ReplaceInUse, RunningProgramIsRenamedAsideAndCleanedUpAfterItEnds) {
  // The helper is copied to the destination itself, so the file to be replaced is the image of a
  // live process.
  fs::copy_file(test::helper_exe(), dest);
  write_file(part, "new game");
  HelperProcess game(dest, {L"run", (dir / "ready").wstring()}, dir / "ready");

  // A running program cannot be deleted or overwritten, but it can be renamed.
  ASSERT_FALSE(platform::delete_file(dest).has_value());
  ASSERT_TRUE(replace_file("Game.exe", part, dest).has_value());
  EXPECT_EQ(read_file(dest), "new game");
  ASSERT_TRUE(fs::exists(old));
  // Called while the program still runs, the clean-up must cope with a file it cannot delete and
  // leave the new game untouched.
  remove_old_updates(dir.path());
  EXPECT_TRUE(fs::exists(old)) << "still running: the clean-up must leave it";

  // The process has to end first: its image stays locked until then, and the second clean-up would
  // fail like the first.
  EXPECT_EQ(game.stop(), 0u);
  remove_old_updates(dir.path());
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(read_file(dest), "new game");
}

TEST_F(ReplaceInUse, StaleOldUpdateIsDeletedBeforeTheRenameAside) {
  fs::copy_file(test::helper_exe(), dest);
  // Occupies the name that the running program has to be moved to.
  write_file(old, "from an earlier run");
  write_file(part, "new game");
  HelperProcess game(dest, {L"run", (dir / "ready").wstring()}, dir / "ready");
  ASSERT_TRUE(replace_file("Game.exe", part, dest).has_value());
  EXPECT_EQ(read_file(dest), "new game");
  // The name now belongs to the program that was moved aside, so only the stale text must be gone.
  EXPECT_NE(read_file(old), "from an earlier run");
}

TEST_F(ReplaceInUse, ReadOnlyDestinationIsReplaced) {
  write_file(dest, "old");
  write_file(part, "new");
  ASSERT_TRUE(SetFileAttributesW(dest.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(replace_file("Game.exe", part, dest).has_value());
  EXPECT_EQ(read_file(dest), "new");
  // A single name shows that neither the part file nor a copy moved aside remains.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Game.exe"});
}

TEST_F(ReplaceInUse, NamesDifferingOnlyInCaseAreOneFile) {
  write_file(dir / "game.EXE", "old");
  write_file(part, "new");
  ASSERT_TRUE(replace_file("Game.exe", part, dest).has_value());
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
  EXPECT_EQ(read_file(dir / "GAME.exe"), "new");
  // Verification finds the file under the manifest's spelling.
  FileEntry entry;
  // Yet another spelling, with the size and digest of the new content. An empty result means the
  // file was both found and matched, so nothing is left to download.
  entry.path = "GAME.EXE";
  entry.sha256 = "11507a0e2f5e69d5dfa40a62a1bd7b6ee57e6bcd85c67c9b8431b36fff21c437";
  entry.size = 3;
  EXPECT_TRUE(files_to_download(std::vector<FileEntry>{entry}, dir.path()).empty());
}

// Of the five names only Game.old-update and data.old-update go. A bare .old-update has nothing
// before the suffix and stays, as does the suffix in capitals.
TEST(RemoveOldUpdates, DeletesOnlyExactLeftoversInTheFolderItself) {
  TempDir dir;
  for (const char* name : {"Game.old-update", "data.old-update", ".old-update", "Tool.OLD-UPDATE", "Game.exe"}) {
    write_file(dir / name, "x");
  }
  // The same suffix one level down shows that the clean-up does not descend into folders.
  write_file(dir / "sub" / "Tool.old-update", "x");
  remove_old_updates(dir.path());
  // The suffix is compared byte for byte, although the file system itself
  // ignores case.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".old-update", "Game.exe", "Tool.OLD-UPDATE", "sub"}));
  EXPECT_TRUE(fs::exists(dir / "sub" / "Tool.old-update"));
}

}  // namespace
}  // namespace orvanta
