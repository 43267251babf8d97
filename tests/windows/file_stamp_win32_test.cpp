// The Win32 side of the verified-state record's stamps and its planted-file
// reading, run under wine by the test command.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "helper_process.h"
#include "platform/file_stamp.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "updater/install/verified_state.h"

namespace orvanta {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

constexpr std::int64_t kSecond = 1'000'000'000;

// The file's LastWriteTime set back to what a stamp recorded.
void set_last_write(const fs::path& path, std::int64_t unix_ns) {
  HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::uint64_t ticks = static_cast<std::uint64_t>(unix_ns / 100) + 116444736000000000ull;
  FILETIME ft{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
  CloseHandle(h);
}

TEST(FileStampWin32, AWriteMovesTheChangeTimeEvenWithTheLastWriteTimePutBack) {
  TempDir dir;
  const fs::path f = dir / "game.pak";
  write_file(f, "abcdef");
  auto before = platform::file_stamp(f);
  ASSERT_TRUE(before) << before.error();
  EXPECT_TRUE(before->is_file);
  EXPECT_EQ(before->length, 6u);
  const std::int64_t now = platform::file_time_now();
  EXPECT_LE(before->modified_ns, now + kSecond);
  EXPECT_GT(before->modified_ns, now - 60 * kSecond);
  EXPECT_NE(before->id_low | before->id_high, 0u);

  // The change time moves once the clock has moved on past it.
  while (platform::file_time_now() < before->changed_ns + 20'000'000) Sleep(1);
  HANDLE h = CreateFileW(f.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD wrote = 0;
  ASSERT_TRUE(WriteFile(h, "X", 1, &wrote, nullptr));
  CloseHandle(h);
  set_last_write(f, before->modified_ns);

  auto after = platform::file_stamp(f);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->modified_ns / 100, before->modified_ns / 100);  // FILETIME's 100 ns
  EXPECT_GT(after->changed_ns, before->changed_ns);
  EXPECT_EQ(after->id_low, before->id_low);
  EXPECT_EQ(after->id_high, before->id_high);
  EXPECT_EQ(after->volume, before->volume);

  // Another file renamed into its place, its times made the same: another
  // identity on the same volume.
  const fs::path other = dir / "other.pak";
  write_file(other, "abcdef");
  set_last_write(other, before->modified_ns);
  ASSERT_TRUE(MoveFileExW(other.c_str(), f.c_str(), MOVEFILE_REPLACE_EXISTING));
  auto replaced = platform::file_stamp(f);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced->length, before->length);
  EXPECT_EQ(replaced->modified_ns / 100, before->modified_ns / 100);
  EXPECT_TRUE(replaced->id_low != before->id_low || replaced->id_high != before->id_high);
  EXPECT_EQ(replaced->volume, before->volume);
}

TEST(FileStampWin32, FoldersAreNoPlainFilesAndMissingFilesTellTheSystemsText) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  auto folder = platform::file_stamp(dir / "sub");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_FALSE(folder->is_file);
  auto missing = platform::file_stamp(dir / "missing.pak");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), test::error_text(ERROR_FILE_NOT_FOUND));
}

// The check that costs one metadata query opens no file's data: a game
// holding its file without any sharing does not keep the stamp from being read.
TEST(FileStampWin32, AFileHeldWithoutSharingIsStillStamped) {
  TempDir dir;
  const fs::path f = dir / "held.pak";
  write_file(f, "abc");
  auto free = platform::file_stamp(f);
  ASSERT_TRUE(free);
  test::HelperProcess holder(test::helper_exe(), {L"hold", f.wstring(), L"", (dir / "ready").wstring()}, dir / "ready");
  EXPECT_FALSE(platform::File::open_read(f));
  auto held = platform::file_stamp(f);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(*held, *free);
}

TEST(ReadPlainFileWin32, OnlyAPlainFileWithinTheLimitIsRead) {
  TempDir dir;
  write_file(dir / "f", "12345");
  EXPECT_EQ(*platform::read_plain_file(dir / "f", 5), "12345");
  EXPECT_EQ(platform::read_plain_file(dir / "f", 4).error(), "longer than 4 bytes");
  fs::create_directory(dir / "folder");
  EXPECT_EQ(platform::read_plain_file(dir / "folder", 100).error(), "not a plain file");
  EXPECT_EQ(platform::read_plain_file(dir / "missing", 100).error(), test::error_text(ERROR_FILE_NOT_FOUND));
}

TEST(VerifiedStateWin32, AFolderInTheRecordsPlaceMeansNoRecordAndStays) {
  TempDir dir;
  const fs::path record = dir / "r.verified";
  const fs::path game = dir / "game";
  fs::create_directories(record / "inside");
  EXPECT_TRUE(read_verified_state(record, game).files().empty());
  platform::FileStamp s;
  s.is_file = true;
  const VerifiedFile f{"a.bin", std::string(64, 'a'), s};
  EXPECT_FALSE(write_verified_state(record, game, 1, std::span(&f, 1)));
  EXPECT_TRUE(fs::is_directory(record));
  // A plain record in the same folder reads back, its path the Windows one.
  ASSERT_TRUE(write_verified_state(dir / "s.verified", game, 1, std::span(&f, 1)));
  EXPECT_EQ(read_verified_state(dir / "s.verified", game).files().size(), 1u);
  EXPECT_TRUE(read_verified_state(dir / "s.verified", dir / "GAME").files().empty());
}

}  // namespace
}  // namespace orvanta
