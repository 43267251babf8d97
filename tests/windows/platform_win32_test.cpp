// The Win32 side of the platform layer, run under wine by the test command.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper_process.h"
#include "platform/mapped_file.h"
#include "platform/platform.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "updater/catalogue.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Lists a folder's names as UTF-8, sorted because the system promises no order, so tests can
// compare them with a fixed list. A failed listing is reported as a test failure and does not pass
// for an empty folder.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  auto listed =
      platform::list_directory(dir, [&](const fs::path& name) { names.push_back(platform::path_to_utf8(name)); });
  EXPECT_TRUE(listed.has_value()) << (listed ? "" : listed.error());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OsErrorText, IsTheSystemMessageWithItsCode) {
  for (int code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(platform::os_error_text(code), test::error_text(code));
  }
  // A code the system has no message for still reads as a text with its code.
  EXPECT_TRUE(platform::os_error_text(0x2badf00d).ends_with("(os error 732819469)"));
}

TEST(EnvVar, ReadsUtf16AsUtf8AndRefusesWhatIsNotUnicode) {
  SetEnvironmentVariableW(L"ORVANTA_TEST_VALUE", L"C:\\Users\\J\u00f6rg\\AppData\\Local \u2713");
  EXPECT_EQ(platform::env_var("ORVANTA_TEST_VALUE"), "C:\\Users\\J\xc3\xb6rg\\AppData\\Local \xe2\x9c\x93");
  // 0xD800 is the first half of a surrogate pair, and no second half follows. Such text has no
  // valid UTF-8 form, so the variable reads as absent rather than with a replacement character.
  const wchar_t lone_surrogate[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  SetEnvironmentVariableW(L"ORVANTA_TEST_VALUE", lone_surrogate);
  EXPECT_EQ(platform::env_var("ORVANTA_TEST_VALUE"), std::nullopt);
  // A null value removes the variable, which checks the unset case and also leaves nothing behind
  // for later tests.
  SetEnvironmentVariableW(L"ORVANTA_TEST_VALUE", nullptr);
  EXPECT_EQ(platform::env_var("ORVANTA_TEST_VALUE"), std::nullopt);
}

TEST(BaseFolder, IsLocalAppDataElseTheWorkingFolder) {
  {
    ScopedEnv env("LOCALAPPDATA", "D:\\Profiles\\u\\Local");
    EXPECT_EQ(install_dir_for(GAMES[0]).native(), L"D:\\Profiles\\u\\Local\\Orvanta Racing Reborn");
    EXPECT_EQ(install_dir_for(GAMES[1]).native(), L"D:\\Profiles\\u\\Local\\Orvanta Brimlo Reborn");
  }
  TempDir dir;
  const fs::path before = fs::current_path();
  // Moves to a fresh folder, because the fallback depends on the working folder of the whole
  // process.
  fs::current_path(dir.path());
  {
    ScopedEnv env("LOCALAPPDATA", nullptr);
    // Asks for the working folder again instead of using dir.path(), as the system may spell the
    // same folder differently.
    EXPECT_EQ(install_dir_for(GAMES[0]), fs::current_path() / "Orvanta Racing Reborn");
  }
  // Has to come before dir is destroyed: Windows does not delete a folder that is a process's
  // working folder.
  fs::current_path(before);
}

// The name mixes letters of two and three UTF-8 bytes with U+1F3C1, which takes four bytes in
// UTF-8 and two units in UTF-16. Listing the folder shows the name that was really stored, which
// reopening by the same path would not.
TEST(Files, Utf8NamesRoundTripThroughUtf16) {
  TempDir dir;
  const std::string name =
      "R\xc3\xa9sum\xc3\xa9 \xe8\xb5\x9b\xe8\xbd\xa6 \xf0\x9f\x8f\x81.pak";  // includes a surrogate pair
  const fs::path path = dir.path() / platform::path_from_utf8(name);
  auto f = platform::File::create(path);
  ASSERT_TRUE(f.has_value()) << f.error();
  ASSERT_TRUE(f->write_all("data").has_value());
  ASSERT_TRUE(f->close().has_value());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
  auto info = platform::file_info(path);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->length, 4u);
}

// Install folders deep inside a profile, with long game file names, pass the
// old 260-character limit.
TEST(Files, PathsLongerThanMaxPathWork) {
  TempDir dir;
  fs::path deep = dir.path();
  // Six names of 50 letters with their separators add 306 characters to the temporary path. The
  // length comes from depth because a single name may not exceed 255 characters.
  for (int i = 0; i < 6; ++i) deep /= std::string(50, static_cast<char>('a' + i));
  ASSERT_GT(deep.native().size(), 300u);
  ASSERT_TRUE(platform::make_directories(deep).has_value());
  const fs::path file = deep / "Orvanta Racing.part";
  auto f = platform::File::create(file);
  ASSERT_TRUE(f.has_value()) << f.error();
  ASSERT_TRUE(f->write_all("0123456789").has_value());
  ASSERT_TRUE(f->close().has_value());
  // Appending must keep the ten bytes already there: 10 + 2 gives the length of 12 checked below.
  auto appended = platform::File::open_append(file);
  ASSERT_TRUE(appended.has_value()) << appended.error();
  ASSERT_TRUE(appended->write_all("ab").has_value());
  ASSERT_TRUE(appended->close().has_value());
  ASSERT_TRUE(platform::rename_file(file, deep / "Orvanta Racing.exe").has_value());
  auto info = platform::file_info(deep / "Orvanta Racing.exe");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->length, 12u);
  EXPECT_EQ(names_in(deep), std::vector<std::string>{"Orvanta Racing.exe"});
  // The opened file is a temporary that is gone at the end of this statement, so its handle does
  // not stand in the way of the delete.
  ASSERT_TRUE(platform::File::open_read(deep / "Orvanta Racing.exe").has_value());
  ASSERT_TRUE(platform::delete_file(deep / "Orvanta Racing.exe").has_value());
  EXPECT_TRUE(names_in(deep).empty());
}

TEST(Files, NamesDifferingOnlyInCaseAreOneFile) {
  TempDir dir;
  write_file(dir / "Data.pak", "12345");
  auto info = platform::file_info(dir / "DATA.PAK");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->length, 5u);
  write_file(dir / "new.part", "new");
  // The target exists under another case, so the rename has to replace Data.pak rather than add a
  // second file beside it.
  ASSERT_TRUE(platform::rename_file(dir / "new.part", dir / "data.pak").has_value());
  EXPECT_EQ(names_in(dir.path()).size(), 1u) << "one file, whatever the case of its name";
  EXPECT_EQ(read_file(dir / "Data.pak"), "new");
}

TEST(Files, ReadOnlyAttributeIsClearedAndOthersKept) {
  TempDir dir;
  const fs::path f = dir / "Game.exe";
  write_file(f, "x");
  // HIDDEN is set along with READONLY to show that clearing one bit does not reset the rest.
  ASSERT_TRUE(SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  auto info = platform::file_info(f);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->read_only);
  ASSERT_TRUE(platform::clear_read_only_attribute(f).has_value());
  // The mask leaves out other attributes, such as the archive bit, which the system may set by
  // itself.
  EXPECT_EQ(GetFileAttributesW(f.c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), FILE_ATTRIBUTE_HIDDEN);
  auto missing = platform::clear_read_only_attribute(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), test::error_text(ERROR_FILE_NOT_FOUND));
}

// Reduces opening a file to success or error text, so that it fits the same table column as the
// calls that return no value. The file is closed again on return.
Result<void> opened(const fs::path& path) {
  auto f = platform::File::open_read(path);
  if (!f) return fail(f.error());
  return {};
}

TEST(Files, ErrorsReadAsSystemTexts) {
  TempDir dir;
  struct Case {
    const char* name;
    Result<void> result;
    unsigned long code;
  };
  // Must come before the table, whose rows run the calls while it is being built; "folder through
  // a file" needs this file to be in place.
  write_file(dir / "file", "x");
  const Case cases[] = {
      {"open a missing file", opened(dir / "missing"), ERROR_FILE_NOT_FOUND},
      {"delete a missing file", platform::delete_file(dir / "missing"), ERROR_FILE_NOT_FOUND},
      {"rename a missing file", platform::rename_file(dir / "missing", dir / "other"), ERROR_FILE_NOT_FOUND},
      // The folder's parent is a file: that is what stands in the way.
      {"folder through a file", platform::make_directories(dir / "file" / "sub"), ERROR_ALREADY_EXISTS},
      {"list a missing folder", platform::list_directory(dir / "none", [](const fs::path&) {}), ERROR_PATH_NOT_FOUND},
  };
  // The calls have already run, so this loop merely compares their stored results. A missing file
  // and a missing folder give different codes, ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error(), test::error_text(c.code));
  }
}

// DeleteFileW refuses a read-only file; the second try by handle (POSIX
// semantics, ignoring the attribute) deletes it on Windows 10 1809 and later.
TEST(Files, ReadOnlyFileIsDeletedByHandle) {
  TempDir dir;
  write_file(dir / "Game.part", "x");
  ASSERT_TRUE(SetFileAttributesW((dir / "Game.part").c_str(), FILE_ATTRIBUTE_READONLY));
  auto deleted = platform::delete_file(dir / "Game.part");
  if (test::running_under_wine()) {
    // Wine 8 refuses FileDispositionInfoEx: the first try's error comes back.
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(), test::error_text(ERROR_ACCESS_DENIED));
    // Skips after the checks above, so that a run under wine is reported as skipped and not as
    // proof that the delete works.
    GTEST_SKIP() << "wine cannot show the by-handle delete";
  }
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(Files, ReadsShareReadWriteAndDelete) {
  TempDir dir;
  write_file(dir / "Game.exe", "old");
  // This handle stays open until the end of the test, so the rename and the write below both
  // happen while the file is being read.
  auto open = platform::File::open_read(dir / "Game.exe");
  ASSERT_TRUE(open.has_value());
  // While the launcher reads, a game (or another copy) may still rename and
  // write the file.
  ASSERT_TRUE(platform::rename_file(dir / "Game.exe", dir / "Game.old-update").has_value());
  // Opening for writing succeeds if the reader shares write access and this call in turn shares
  // read access, which the reader already holds. Without either, it would fail with a sharing
  // violation.
  HANDLE w = CreateFileW((dir / "Game.old-update").c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(w, INVALID_HANDLE_VALUE);
  CloseHandle(w);
}

// A patch's base is mapped while the game may hold it open with full
// sharing; the mapping shares as every open does, so the file can still be
// renamed aside (as an update does with a running game's files), and it
// cannot be cut shorter under the mapping.
TEST(MappedFile, MapsAFileTheGameHoldsAndSharesItsRename) {
  TempDir dir;
  write_file(dir / "data.pak", "the earlier release's bytes");
  HANDLE game = CreateFileW((dir / "data.pak").c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(game, INVALID_HANDLE_VALUE);
  auto mapped = platform::MappedFile::open(dir / "data.pak");
  ASSERT_TRUE(mapped.has_value()) << mapped.error();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped->bytes().data()), mapped->bytes().size()),
            "the earlier release's bytes");
  EXPECT_TRUE(platform::rename_file(dir / "data.pak", dir / "data.old-update").has_value());
  SetFilePointer(game, 3, nullptr, FILE_BEGIN);
  EXPECT_FALSE(SetEndOfFile(game)) << "a mapped file keeps its length";
  CloseHandle(game);

  write_file(dir / "empty", "");
  auto empty = platform::MappedFile::open(dir / "empty");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->bytes().empty());
  auto missing = platform::MappedFile::open(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), test::error_text(ERROR_FILE_NOT_FOUND));
  auto folder = platform::MappedFile::open(dir.path());
  ASSERT_FALSE(folder.has_value());
}

// The install folder's lock between two processes (and two handles of one).
TEST(FileLock, ExcludesAnotherProcessUntilItLetsGo) {
  TempDir dir;
  const fs::path lock_file = dir / ".ovr_lock";
  {
    test::HelperProcess other(test::helper_exe(), {L"lock", lock_file.wstring(), (dir / "ready").wstring()},
                              dir / "ready");
    auto held = platform::try_lock_exclusive(lock_file);
    ASSERT_TRUE(held.has_value()) << held.error();
    EXPECT_FALSE(held->has_value()) << "the other process holds it";
    EXPECT_EQ(other.stop(), 0u);
  }
  auto mine = platform::try_lock_exclusive(lock_file);
  ASSERT_TRUE(mine.has_value()) << mine.error();
  ASSERT_TRUE(mine->has_value());
  auto again = platform::try_lock_exclusive(lock_file);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(again->has_value()) << "a second handle of this process conflicts too";
  mine->reset();
  auto after = platform::try_lock_exclusive(lock_file);
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_TRUE(after->has_value()) << "released with its handle";
  // Let go before the handle closes: another process gets it at once (the
  // helper ends with an error, before READY, when it cannot lock).
  after->reset();
  EXPECT_NO_THROW(test::HelperProcess(test::helper_exe(), {L"lock", lock_file.wstring(), (dir / "ready2").wstring()},
                                      dir / "ready2"));
}

// Every handle the platform layer opens is closed on every way out: a
// listing whose visitor throws, a failed check after an open, a read. A
// deleted file or folder stays (its deletion pending) while any handle of it
// is open, so each is deleted afterwards and must be gone at once.
TEST(Handles, NoneIsLeftOpen) {
  TempDir dir;
  const fs::path listed = dir / "listed";
  const fs::path file = dir / "a.txt";
  fs::create_directories(listed / "sub");
  write_file(listed / "b.txt", "x");
  write_file(file, "x");
  EXPECT_THROW((void)platform::list_directory(listed, [](const fs::path&) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_TRUE(platform::read_file_bytes(file).has_value());
  EXPECT_FALSE(platform::File::create(listed / "sub").has_value()) << "a folder is no regular file";
  EXPECT_FALSE(platform::try_lock_exclusive(listed / "sub").has_value());
  EXPECT_TRUE(platform::file_info(listed / "b.txt").has_value());

  ASSERT_TRUE(DeleteFileW(file.c_str()));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(RemoveDirectoryW((listed / "sub").c_str()));
  EXPECT_FALSE(fs::exists(listed / "sub"));
  ASSERT_TRUE(DeleteFileW((listed / "b.txt").c_str()));
  ASSERT_TRUE(RemoveDirectoryW(listed.c_str()));
  EXPECT_FALSE(fs::exists(listed)) << "the listing's find handle is closed";
}

// What mingw's std::filesystem::is_symlink answers without looking: the
// attributes of the name itself say it.
TEST(Files, LinksAreTheirOwnReparsePoints) {
  TempDir dir;
  write_file(dir / "target", "x");
  EXPECT_FALSE(platform::is_link(dir / "target"));
  EXPECT_FALSE(platform::is_link(dir / "missing"));
  EXPECT_FALSE(platform::is_link(dir.path()));
  if (!CreateSymbolicLinkW((dir / ".ovr_lock").c_str(), (dir / "target").c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no symbolic links here: " << platform::last_os_error_text();
  }
  if (test::running_under_wine()) {
    // Wine 8 makes a Unix link, shows it with the target's attributes and
    // opens it followed, FILE_FLAG_OPEN_REPARSE_POINT or not.
    GTEST_SKIP() << "wine cannot show a reparse point";
  }
  EXPECT_TRUE(platform::is_link(dir / ".ovr_lock"));
  // The lock is never taken through a link.
  auto lock = platform::try_lock_exclusive(dir / ".ovr_lock");
  EXPECT_FALSE(lock.has_value());
}

// The launcher's own update asks these of the folder it runs from. Wine
// enforces no access lists, so a folder the player may not write is not
// among the cases; the probe file must not stay behind.
TEST(ProgramFolder, TheRunningProgramAndWritableFolders) {
  auto program = platform::running_program_path();
  ASSERT_TRUE(program.has_value()) << program.error();
  // Tied to the name of the test program in the build, so renaming that program means changing
  // this text.
  EXPECT_EQ(program->filename(), "windows_unit_tests.exe");

  TempDir dir;
  write_file(dir / "file", "x");
  fs::path deep = dir.path();
  for (int i = 0; i < 6; ++i) deep /= std::string(50, static_cast<char>('a' + i));
  ASSERT_TRUE(platform::make_directories(deep).has_value());
  // A missing folder and a plain file in the folder's place must both read as not writable. The
  // deep folder repeats the check beyond 260 characters.
  const struct {
    fs::path folder;
    bool writable;
  } cases[] = {{dir.path(), true}, {dir / "missing", false}, {dir / "file", false}, {deep, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    EXPECT_EQ(platform::can_write_in(c.folder), c.writable);
  }
  // The first name is the top folder of the deep path, 50 times the letter a. That nothing else is
  // here shows that the probe file was removed and that asking about "missing" did not create it.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a" + std::string(49, 'a'), "file"}));
  EXPECT_TRUE(names_in(deep).empty());
}

TEST(ListDirectory, NamesEveryEntryButDotAndDotDot) {
  TempDir dir;
  write_file(dir / "a.txt", "");
  // Adds a folder with a file in it: "sub" must be listed, its content must not, as the listing
  // goes one level deep.
  write_file(dir / "sub" / "inner.txt", "");
  write_file(dir / ".ovr_version", "1");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".ovr_version", "a.txt", "sub"}));
}

TEST(StartProcess, RunsTheProgramInTheInstallFolderWithoutArguments) {
  TempDir dir;
  const fs::path folder = dir / "Orvanta Racing Reborn";
  ASSERT_TRUE(platform::make_directories(folder).has_value());
  const fs::path game = folder / "Orvanta Racing.exe";
  fs::copy_file(test::helper_exe(), game);
  ASSERT_TRUE(platform::start_process(game, folder).has_value());
  // The helper holds started.txt without sharing while it writes it: until
  // it closes the file, reading it fails, and the test waits on.
  const auto reported = [&] {
    try {
      return read_file(folder / "started.txt").ends_with("\n0\n");
    } catch (const std::exception&) {
      return false;
    }
  };
  ASSERT_TRUE(test::eventually(reported, 30s));
  EXPECT_EQ(read_file(folder / "started.txt"), platform::path_to_utf8(folder) + "\n0\n");
}

// CreateProcessW takes no working folder longer than MAX_PATH: the game
// starts in its folder's short name.
TEST(StartProcess, AGameInAFolderLongerThanMaxPathStarts) {
  TempDir dir;
  fs::path folder = dir.path();
  for (int i = 0; i < 6; ++i) folder /= std::string(50, static_cast<char>('a' + i));
  ASSERT_GT(folder.native().size(), static_cast<std::size_t>(MAX_PATH));
  ASSERT_TRUE(platform::make_directories(folder).has_value());
  const fs::path game = folder / "Orvanta Racing.exe";
  const std::string helper = read_file(test::helper_exe());
  {
    auto f = platform::File::create(game);
    ASSERT_TRUE(f.has_value()) << f.error();
    ASSERT_TRUE(f->write_all(helper).has_value());
    ASSERT_TRUE(f->close().has_value());
  }
  auto started = platform::start_process(game, folder);
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto report = [&] { return platform::read_file_bytes(folder / "started.txt").value_or(""); };
  ASSERT_TRUE(test::eventually([&] { return report().ends_with("\n0\n"); }, 30s));
  // Its working folder is this one, under a name that fits.
  const std::string cwd = report().substr(0, report().find('\n'));
  EXPECT_LT(cwd.size(), static_cast<std::size_t>(MAX_PATH));
  const std::wstring wide = platform::path_from_utf8(cwd).native();
  wchar_t full[2048];
  const DWORD n = GetLongPathNameW(wide.c_str(), full, 2048);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(fs::path(std::wstring(full, n)), folder);
}

// So deep that even the short name is too long: a text that says so.
TEST(StartProcess, AFolderTooLongEvenAsItsShortNameIsNamed) {
  TempDir dir;
  fs::path folder = dir.path();
  for (int i = 0; i < 30; ++i) folder /= std::string(20, static_cast<char>('a' + i % 26));
  ASSERT_TRUE(platform::make_directories(folder).has_value());
  auto r = platform::start_process(folder / "Orvanta Racing.exe", folder);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the folder " + platform::path_to_utf8(folder) + " is too long for Windows to start a program in (" +
                           std::to_string(folder.native().size()) + " characters, at most 258) - move it to a shorter path");
}

TEST(StartProcess, ReportsTheSystemError) {
  TempDir dir;
  // Text without an executable header, so the file is found but cannot be loaded. That separates
  // ERROR_BAD_EXE_FORMAT from the missing program in the other row.
  write_file(dir / "not a program.exe", "garbage");
  struct Case {
    const char* name;
    fs::path exe;
    unsigned long code;
  };
  const Case cases[] = {
      {"missing", dir / "Orvanta Racing.exe", ERROR_FILE_NOT_FOUND},
      {"not a program", dir / "not a program.exe", ERROR_BAD_EXE_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The working folder exists in both cases, so the error can come from the program alone.
    auto r = platform::start_process(c.exe, dir.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), test::error_text(c.code));
  }
}

}  // namespace
}  // namespace orvanta
