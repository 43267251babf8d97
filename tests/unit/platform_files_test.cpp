/*
 * Runs the platform layer's file calls against a real file system: opening, reading, writing,
 * locking, renaming, deleting, listing and permissions, and also the check of the Windows version,
 * which works on plain numbers. Each file test builds what it needs in its own temporary folder,
 * so tests don't depend on each other, though cases within one table may. Failures are compared by
 * their full text, and the error numbers in those texts are Linux's. Many tests also look at the
 * disk after a refused call, to show that it changed nothing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace orvanta::platform {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// st_mode also holds the file's type; the mask keeps the permission bits with setuid, setgid and
// sticky. stat follows links, so for a link this is the mode of its target.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Reads to the end in pieces of at most `piece` bytes. It must be above zero: a read of no bytes
// also answers 0, which would look like the end.
std::string read_all(File& f, std::size_t piece) {
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    auto got = f.read(buf.data(), buf.size());
    EXPECT_TRUE(got.has_value()) << got.error();
    // Leaves on an error too, or a failing read would loop for ever. EXPECT is used above because
    // ASSERT can't return from a function with a value.
    if (!got || *got == 0) return out;
    out.append(buf.data(), *got);
  }
}

TEST(PlatformFile, CreateTruncatesAppendKeepsReadReturnsEverything) {
  TempDir dir;
  auto p = dir / "f.bin";
  {
    auto f = File::create(p);
    ASSERT_TRUE(f.has_value()) << f.error();
    ASSERT_TRUE(f->write_all("hello world").has_value());
    ASSERT_TRUE(f->close().has_value());
    EXPECT_FALSE(f->is_open());
  }
  EXPECT_EQ(read_file(p), "hello world");
  {
    auto f = File::create(p);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->write_all("ab").has_value());
  }  // closed by the destructor
  EXPECT_EQ(read_file(p), "ab") << "create truncates";
  {
    auto f = File::open_append(p);
    ASSERT_TRUE(f.has_value()) << f.error();
    ASSERT_TRUE(f->write_all("cd").has_value());
    // Writing nothing succeeds and adds nothing, as the "abcd" below shows.
    ASSERT_TRUE(f->write_all("").has_value());
    ASSERT_TRUE(f->close().has_value());
  }
  EXPECT_EQ(read_file(p), "abcd") << "append keeps what is there";

  auto f = File::open_read(p);
  ASSERT_TRUE(f.has_value()) << f.error();
  // Pieces of 3 over 4 bytes need more than one read, so the position has to carry on from call to
  // call.
  EXPECT_EQ(read_all(*f, 3), "abcd");
  // With a size of 0 the null buffer is never written to.
  auto again = f->read(nullptr, 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0u);

  // Moving hands over the open file. The source must report itself closed, or two objects would
  // close the same descriptor.
  File moved = std::move(*f);
  EXPECT_TRUE(moved.is_open());
  EXPECT_FALSE(f->is_open());
  EXPECT_TRUE(moved.close().has_value());
  EXPECT_TRUE(moved.close().has_value()) << "closing twice is harmless";
}

// An open of a file below a test folder that must fail with a system text.
struct OpenCase {
  // `open` points to one of File's static functions, so one table can mix reading, creating and
  // appending. `path` is relative to the test folder.
  const char* name;
  Result<File> (*open)(const std::filesystem::path&);
  const char* path;
  const char* error;
};

// A failed ASSERT leaves this helper but not the test that called it: the remaining cases are
// skipped and the caller's later checks still run.
void expect_open_failures(const std::filesystem::path& dir, std::span<const OpenCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = c.open(dir / c.path);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(), c.error);
  }
}

TEST(PlatformFile, OpenFailuresGiveTheSystemText) {
  TempDir dir;
  write_file(dir / "sub/file", "x");
  // "sub" is a folder and "sub/file" a file, so the same create call meets three different
  // obstacles: a missing parent (2), a folder at the path itself (21) and a file where a parent
  // should be (20).
  const OpenCase cases[] = {
      {"read missing", File::open_read, "missing", "No such file or directory (os error 2)"},
      {"append missing", File::open_append, "missing", "No such file or directory (os error 2)"},
      {"create in a missing folder", File::create, "nowhere/new", "No such file or directory (os error 2)"},
      {"create over a folder", File::create, "sub", "Is a directory (os error 21)"},
      {"create below a file", File::create, "sub/file/new", "Not a directory (os error 20)"},
  };
  expect_open_failures(dir.path(), cases);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing")) << "append never creates";
}

// Writing opens only a regular file at the path itself: a link planted there
// is not followed, and a pipe is refused without waiting for a reader.
TEST(PlatformFile, WritingNeverFollowsALinkOrOpensAPipe) {
  TempDir dir;
  write_file(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir / "link");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  // Error 40 is what open gives when told not to follow a link in the last part of the path. Error
  // 6 is what a write-only open that doesn't wait gives for a pipe nobody reads; an open that
  // waits would hang the test here.
  const OpenCase cases[] = {
      {"create at a link", File::create, "link", "Too many levels of symbolic links (os error 40)"},
      {"append at a link", File::open_append, "link", "Too many levels of symbolic links (os error 40)"},
      {"create at a dangling link", File::create, "dangling", "Too many levels of symbolic links (os error 40)"},
      {"create at a pipe without reader", File::create, "pipe", "No such device or address (os error 6)"},
      {"append at a pipe without reader", File::open_append, "pipe", "No such device or address (os error 6)"},
  };
  expect_open_failures(dir.path(), cases);
  // A pipe with a reader opens, and is refused by its type.
  const int reader = ::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
  // O_NONBLOCK lets the reading end open at once without a writer. With a reader present the open
  // for writing no longer fails by itself, so the type check has to refuse the pipe.
  ASSERT_GE(reader, 0);
  auto f = File::create(dir / "pipe");
  ::close(reader);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), "not a regular file");
  // Create truncates, so following the link would have emptied this file.
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  // Following the dangling link would have created its target.
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  // Folders on the way may be links.
  std::filesystem::create_directory(dir / "real");
  // Only the last part of the path is barred from being a link. An install folder reached through
  // a linked parent must keep working.
  std::filesystem::create_directory_symlink(dir / "real", dir / "moved");
  auto through = File::create(dir / "moved/file");
  ASSERT_TRUE(through.has_value()) << through.error();
  ASSERT_TRUE(through->write_all("x"));
  ASSERT_TRUE(through->close());
  EXPECT_EQ(read_file(dir / "real/file"), "x");
}

// The install folder's lock: one holder at a time, also within one process,
// and free again once the holder is gone.
TEST(PlatformFileLock, OneHolderAtATime) {
  TempDir dir;
  const auto lock_file = dir / ".ovr_lock";
  // The result has two layers: an error when the lock file can't be opened, and an empty optional
  // when somebody else holds the lock. Callers must tell the two apart.
  auto first = try_lock_exclusive(lock_file);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->has_value());
  auto second = try_lock_exclusive(lock_file);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(second->has_value()) << "a second holder got the lock";
  // Moving keeps the lock held.
  std::optional<FileLock> moved = std::move(*first);
  // Destroys what is left of the source after the move. This must not release the lock, which now
  // belongs to `moved`.
  first->reset();
  auto while_moved = try_lock_exclusive(lock_file);
  ASSERT_TRUE(while_moved.has_value());
  EXPECT_FALSE(while_moved->has_value());
  // Dropping the holder is what frees the lock; no separate unlock call is made.
  moved.reset();
  auto third = try_lock_exclusive(lock_file);
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_TRUE(third->has_value());

  // A missing folder is an error and not "already held", and the call doesn't create the folder.
  auto missing = try_lock_exclusive(dir / "no/such/folder/.ovr_lock");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(PlatformFile, ReadingAFolderFailsWithTheSystemText) {
  TempDir dir;
  auto f = File::open_read(dir.path());
  ASSERT_TRUE(f.has_value()) << "POSIX opens folders for reading";
  char buf[16];
  // The failure comes from the read and not from the open, so a caller can't take a successful
  // open_read as proof of a file.
  auto got = f->read(buf, sizeof buf);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Is a directory (os error 21)");
}

TEST(PlatformFileInfo, LengthKindAndLinksFollowed) {
  TempDir dir;
  write_file(dir / "five", "12345");
  write_file(dir / "empty", "");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "five", dir / "link");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");

  struct Case {
    const char* path;
    std::uint64_t length;
    bool is_directory;
    bool is_file;
  };
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // A pipe is neither a file nor a folder, so is_file can't be replaced by !is_directory. The link
  // reports the 5 bytes of its target.
  const Case cases[] = {{"five", 5, false, true},
                        {"empty", 0, false, true},
                        {"link", 5, false, true},
                        {"folder", 0, true, false},
                        {"pipe", 0, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto info = file_info(dir / c.path);
    ASSERT_TRUE(info.has_value()) << info.error();
    // The size stat gives for a folder depends on the file system, so it isn't compared.
    if (!c.is_directory) {
      EXPECT_EQ(info->length, c.length);
    }
    EXPECT_EQ(info->is_directory, c.is_directory);
    EXPECT_EQ(info->is_file, c.is_file);
    EXPECT_FALSE(info->read_only);
  }

  // Links are followed, so one that leads nowhere gives the same error as a name that doesn't
  // exist.
  for (const char* missing : {"gone", "dangling"}) {
    SCOPED_TRACE(missing);
    auto info = file_info(dir / missing);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(), "No such file or directory (os error 2)");
  }
}

TEST(PlatformDirectories, MakesEveryAncestorAndReportsWhatStandsInTheWay) {
  TempDir dir;
  write_file(dir / "file", "x");
  std::filesystem::create_directories(dir / "exists/already");
  struct Case {
    const char* path;
    const char* error;  // nullptr: success
  };
  // The order matters: the second "a/b/c" finds the folders the first one made and must still
  // succeed. "file" fails with 17 because the name itself is taken, and the paths below it with 20
  // because a file can't be a parent.
  const Case cases[] = {
      {"a/b/c", nullptr},
      {"a/b/c", nullptr},
      {"a/b/d/", nullptr},
      {"exists/already", nullptr},
      {"file", "File exists (os error 17)"},
      {"file/below", "Not a directory (os error 20)"},
      {"file/below/deeper", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto made = make_directories(dir / c.path);
    if (c.error == nullptr) {
      ASSERT_TRUE(made.has_value()) << made.error();
      EXPECT_TRUE(std::filesystem::is_directory(dir / c.path));
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error(), c.error);
    }
  }
  // The file in the way must be reported, not replaced.
  EXPECT_EQ(read_file(dir / "file"), "x");
}

TEST(PlatformRenameDelete, ReplaceAndFailures) {
  TempDir dir;
  write_file(dir / "new", "new");
  write_file(dir / "old", "old");
  ::chmod((dir / "old").c_str(), 0444);
  // On POSIX replacing a name needs write permission on the folder and not on the old file, so
  // mode 0444 is no obstacle.
  ASSERT_TRUE(rename_file(dir / "new", dir / "old").has_value()) << "replaces, read-only or not";
  EXPECT_EQ(read_file(dir / "old"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));

  write_file(dir / "full/inside", "x");
  // A file can't take the place of a folder, whatever the folder holds.
  auto onto_folder = rename_file(dir / "old", dir / "full");
  ASSERT_FALSE(onto_folder.has_value());
  EXPECT_EQ(onto_folder.error(), "Is a directory (os error 21)");

  auto missing = rename_file(dir / "missing", dir / "old");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // A rename whose source is missing must leave the target as it was.
  EXPECT_EQ(read_file(dir / "old"), "new");

  ASSERT_TRUE(delete_file(dir / "old").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "old"));
  // Deleting a missing file is an error, so a caller who doesn't mind has to handle it.
  auto again = delete_file(dir / "old");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "No such file or directory (os error 2)");
  // Folders are refused, so a wrong path can't take a whole tree with it.
  auto folder = delete_file(dir / "full");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::exists(dir / "full/inside"));
}

TEST(PlatformAttributes, ClearReadOnlyAddsOnlyTheOwnerWriteBit) {
  TempDir dir;
  struct Case {
    unsigned before;
    unsigned after;
  };
  // The result is the old mode with 0200 added: 0444 becomes 0644 and 0000 becomes 0200, while
  // 0640 already has the bit and stays. Group and others never gain write permission.
  const Case cases[] = {{0444, 0644}, {0555, 0755}, {0400, 0600}, {0640, 0640}, {0600, 0600}, {0000, 0200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    auto p = dir / "f";
    write_file(p, "x");
    ASSERT_EQ(::chmod(p.c_str(), c.before), 0);
    // Works even at mode 0000, since asking for a file's details needs no permission on the file
    // itself.
    auto info = file_info(p);
    ASSERT_TRUE(info.has_value());
    // read_only follows the owner's write bit alone, the same bit that the clearing call adds.
    EXPECT_EQ(info->read_only, (c.before & 0200) == 0);
    ASSERT_TRUE(clear_read_only_attribute(p).has_value());
    EXPECT_EQ(mode_of(p), c.after);
    // The next case reuses the name and should start from a new file with none of this one's
    // permissions.
    std::filesystem::remove(p);
  }
  auto missing = clear_read_only_attribute(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  write_file(dir / "g", "x");
  // The mode is set exactly as given, here with different bits for owner, group and others.
  ASSERT_TRUE(set_file_mode(dir / "g", 0751).has_value());
  EXPECT_EQ(mode_of(dir / "g"), 0751u);
}

TEST(PlatformListing, NamesDirectlyInsideOnly) {
  TempDir dir;
  write_file(dir / "a.txt", "");
  write_file(dir / ".hidden", "");
  write_file(dir / "Spa ce \xc3\xbc.pak", "");
  write_file(dir / "sub/deeper.txt", "");
  std::vector<std::string> names;
  auto listed = list_directory(dir.path(), [&](const std::filesystem::path& name) { names.push_back(name.string()); });
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // A directory is listed in no fixed order, so the names are sorted by byte: '.' before 'S'
  // before 'a'. "sub" appears but not what is in it, "." and ".." are left out, and the UTF-8 name
  // comes back with its bytes unchanged.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "Spa ce \xc3\xbc.pak", "a.txt", "sub"}));

  struct Case {
    const char* path;
    const char* error;
  };
  const Case cases[] = {{"missing", "No such file or directory (os error 2)"},
                        {"a.txt", "Not a directory (os error 20)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    bool visited = false;
    auto failed = list_directory(dir / c.path, [&](const std::filesystem::path&) { visited = true; });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), c.error);
    // On a failure the callback must not have run, so a caller never acts on part of a listing.
    EXPECT_FALSE(visited);
  }
}

TEST(PlatformFile, IsLinkLooksAtTheNameItself) {
  TempDir dir;
  write_file(dir / "file", "x");
  std::filesystem::create_directories(dir / "folder");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  std::filesystem::create_directory_symlink(dir / "folder", dir / "folder-link");
  // Links count as links whether they lead to a file, a folder or nowhere, because the name itself
  // is examined and not its target. A missing name is simply no link; the call has no error to
  // report.
  const struct {
    const char* name;
    bool link;
  } cases[] = {{"file", false}, {"folder", false}, {"missing", false},
               {"link", true},  {"dangling", true}, {"folder-link", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_link(dir / c.name), c.link);
  }
}

TEST(WindowsVersion, OlderThan10Version1809IsToldApart) {
  const std::string text = "Orvanta Launcher needs Windows 10 version 1809 or later; this computer runs Windows ";
  // The first supported version is 10.0 build 17763, so 17134 just misses it. The row {11, 0, 0}
  // shows that the build counts only within the same version: its build of 0 is lower, yet the
  // higher major number decides.
  const struct {
    WindowsVersion version;
    const char* runs;  // nullptr: supported
  } cases[] = {
      {{6, 1, 7601}, "6.1 (build 7601)"},     // 7 SP1
      {{6, 3, 9600}, "6.3 (build 9600)"},     // 8.1
      {{10, 0, 14393}, "10.0 (build 14393)"},  // 10 1607
      {{10, 0, 17134}, "10.0 (build 17134)"},  // 10 1803
      {{10, 0, 17763}, nullptr},               // 10 1809
      {{10, 0, 22631}, nullptr},               // 11 23H2
      {{11, 0, 0}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.build));
    auto r = check_windows_version("Orvanta Launcher", c.version);
    // A null `runs` means the version is accepted; otherwise the whole message must match, ending
    // with the version found, such as "6.1 (build 7601)".
    if (c.runs == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), text + c.runs);
    }
  }
  EXPECT_TRUE(check_system_version("Orvanta Launcher").has_value()) << "no Windows here";
}

}  // namespace
}  // namespace orvanta::platform
