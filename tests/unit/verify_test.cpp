/*
 * Checks the path translation, file hashing and download selection declared in verify.h, on Linux,
 * with real files in temporary folders. Most tests walk a table of cases and name the running case
 * with SCOPED_TRACE, so a failure points to its row. Expected digests are either fixed hex strings
 * or come from OpenSSL's single-call SHA256, so they do not depend on the function under test. The
 * selection tests build a manifest, put matching or spoiled files on disk and compare which
 * entries come back; one also watches the file through inotify to see whether its data was opened.
 */
#include "updater/install/verify.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "support/temp_dir.h"

namespace orvanta {
namespace {

using test::TempDir;
using test::write_file;

// SHA-256 of the three bytes "abc" in lower case. kAbcUpper holds the same digits in upper case,
// to show that a manifest digest is compared letter by letter.
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kAbcUpper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Hashes the whole content in one call from memory, which gives file_digest_hex an independent
// result to agree with.
std::string one_shot_hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return encode_hex(d, sizeof d);
}

// Builds repeatable bytes from a seed, so contents of one length can differ while each run sees
// the same data. With seed 1, the first x is 0x41C67EA6 and the first byte is 0xC6.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // The low bits of this generator repeat after very few steps, so bits 16 to 23 are taken
    // instead. Varied bytes matter here: with uniform content, swapped chunks would give the same
    // digest.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

TEST(LocalPath, AcceptsRelativeFilePathsBelowTheFolder) {
  const std::filesystem::path root = "/games/orvanta";
  struct Case {
    const char* manifest_path;
    std::filesystem::path expected;
  };
  // Both slashes separate, and "." and empty segments disappear. Only a segment that is exactly
  // ".." is special, so "..data", "x.." and "..." stay ordinary names, and blanks at either end
  // are kept.
  const Case cases[] = {
      {"Game.exe", root / "Game.exe"},
      {"data/tracks.pak", root / "data" / "tracks.pak"},
      {"data\\tracks.pak", root / "data" / "tracks.pak"},
      {"a/b\\c/d.bin", root / "a" / "b" / "c" / "d.bin"},
      {"a/./b", root / "a" / "b"},
      {"./a", root / "a"},
      {"a//b", root / "a" / "b"},
      {"Orvanta Racing.exe", root / "Orvanta Racing.exe"},
      {" lead and trail ", root / " lead and trail "},
      {"donn\303\251es/\350\265\233\350\275\246.pak", root / "donn\303\251es" / "\350\265\233\350\275\246.pak"},
      {".hidden", root / ".hidden"},
      {"..data/x..", root / "..data" / "x.."},
      {"...", root / "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest_path);
    auto p = local_path(root, c.manifest_path);
    ASSERT_TRUE(p.has_value()) << p.error();
    // Compares the native strings because path equality goes element by element and would accept a
    // leftover "a//b" as equal to "a/b".
    EXPECT_EQ(p->native(), c.expected.native());
  }
}

TEST(LocalPath, RefusesWhatCouldLeaveTheFolderOrNamesNoFile) {
  struct Case {
    const char* manifest_path;
    const char* error;
  };
  // A ".." segment is refused wherever it stands, even in "data/../x", which would resolve inside
  // the folder, and so is a colon anywhere. The outside refusal wins over the missing file name:
  // "../" has both problems and reports the first. Each message starts with the manifest path as
  // it was written, backslashes included.
  const Case cases[] = {
      {"..\\x", "..\\x: refusing a path outside the install folder"},
      {"../x", "../x: refusing a path outside the install folder"},
      {"..", "..: refusing a path outside the install folder"},
      {"/x", "/x: refusing a path outside the install folder"},
      {"\\x", "\\x: refusing a path outside the install folder"},
      {"/etc/passwd", "/etc/passwd: refusing a path outside the install folder"},
      {"C:x", "C:x: refusing a path outside the install folder"},
      {"C:\\x", "C:\\x: refusing a path outside the install folder"},
      {"c:/x", "c:/x: refusing a path outside the install folder"},
      {"data/../../x", "data/../../x: refusing a path outside the install folder"},
      {"data/../x", "data/../x: refusing a path outside the install folder"},
      {"data\\..", "data\\..: refusing a path outside the install folder"},
      {"\\\\server\\share\\x", "\\\\server\\share\\x: refusing a path outside the install folder"},
      {"//server/share/x", "//server/share/x: refusing a path outside the install folder"},
      {"\\\\?\\C:\\x", "\\\\?\\C:\\x: refusing a path outside the install folder"},
      {"\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive0: refusing a path outside the install folder"},
      {"Game.exe:stream", "Game.exe:stream: refusing a path outside the install folder"},
      {"../", "../: refusing a path outside the install folder"},
      {"", ": refusing a path that names no file"},
      {".", ".: refusing a path that names no file"},
      {"./", "./: refusing a path that names no file"},
      {"data/", "data/: refusing a path that names no file"},
      {"data\\", "data\\: refusing a path that names no file"},
      {"data/.", "data/.: refusing a path that names no file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest_path);
    auto p = local_path("/games/orvanta", c.manifest_path);
    ASSERT_FALSE(p.has_value()) << *p;
    EXPECT_EQ(p.error(), c.error);
  }
}

// A NUL would cut the path and its URL short; the other control characters
// make names nobody can see. The text shows them written out.
TEST(LocalPath, RefusesControlCharacters) {
  struct Case {
    std::string manifest_path;
    std::string error;
  };
  // The explicit length 13 (8 + 1 + 4) keeps the NUL and what follows it; built from the bare
  // literal, the string would end at "Game.exe". The bytes C2 9B are UTF-8 for U+009B, so the
  // check has to look at code points rather than single bytes. That literal is split because the
  // following "b" would otherwise be read as another hex digit.
  const Case cases[] = {
      {std::string("Game.exe\0.txt", 13), "Game.exe\\u{0}.txt: refusing a path with a control character"},
      {"data/\x1b[2Jx.pak", "data/\\u{1b}[2Jx.pak: refusing a path with a control character"},
      {"a\nb", "a\\u{a}b: refusing a path with a control character"},
      {"a\tb", "a\\u{9}b: refusing a path with a control character"},
      {"a\x7f", "a\\u{7f}: refusing a path with a control character"},
      {"a\xc2\x9b"
       "b",
       "a\\u{9b}b: refusing a path with a control character"},
  };
  for (const auto& c : cases) {
    // Traces the expected error rather than the path, whose raw control characters would end up in
    // the test output.
    SCOPED_TRACE(c.error);
    auto p = local_path("/games/orvanta", c.manifest_path);
    ASSERT_FALSE(p.has_value()) << *p;
    EXPECT_EQ(p.error(), c.error);
  }
}

TEST(FileDigest, KnownDigestsAndChunkBoundaries) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  // The last two rows sit on the chunk edges: content that ends exactly with a full chunk, then
  // two full chunks followed by 7 bytes.
  const Case cases[] = {
      {"empty", "", kEmpty},
      {"abc", "abc", kAbc},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"one chunk", pattern(CHUNK_SIZE, 1), one_shot_hex(pattern(CHUNK_SIZE, 1))},
      {"chunks and a tail", pattern(2 * CHUNK_SIZE + 7, 2), one_shot_hex(pattern(2 * CHUNK_SIZE + 7, 2))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "f", c.content);
    auto d = file_digest_hex(dir / "f");
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(*d, c.expected);
  }
}

TEST(FileDigest, FailuresGiveTheSystemText) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  // Reading the own address space at address 0 fails with EIO: a read error
  // that even root cannot get around.
  std::filesystem::create_symlink("/proc/self/mem", dir / "unreadable");
  struct Case {
    const char* path;
    const char* error;
  };
  // On Linux a folder can be opened for reading and only the read fails, so "folder" and
  // "unreadable" cover read errors while "missing" covers a failed open.
  const Case cases[] = {{"missing", "No such file or directory (os error 2)"},
                        {"folder", "Is a directory (os error 21)"},
                        {"unreadable", "Input/output error (os error 5)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto d = file_digest_hex(dir / c.path);
    ASSERT_FALSE(d.has_value()) << *d;
    EXPECT_EQ(d.error(), c.error);
  }
}

TEST(FileDigest, ThreadsHashingAtOnceDoNotDisturbEachOther) {
  TempDir dir;
  // Equal lengths with different seeds: if the two threads shared a buffer or hash state, the
  // bytes would mix and change a digest.
  const std::string a = pattern(3 * CHUNK_SIZE + 1, 3), b = pattern(3 * CHUNK_SIZE + 1, 4);
  write_file(dir / "a", a);
  write_file(dir / "b", b);
  const std::string want_a = one_shot_hex(a), want_b = one_shot_hex(b);
  std::string got_a, got_b;
  // Stops at the first wrong result and leaves it in `out`, so a later good round cannot hide it.
  // A failed read becomes "error", which can never equal a digest. The comparison is reported by
  // the main thread after both joins.
  auto hash_many = [&](const char* name, std::string& out, const std::string& want) {
    for (int i = 0; i < 4; ++i) {
      auto d = file_digest_hex(dir / name);
      out = d.value_or("error");
      if (out != want) return;
    }
  };
  // std::thread copies its arguments, so std::ref is needed for the result to reach got_a. The
  // referenced strings outlive the threads because both are joined below.
  std::thread ta(hash_many, "a", std::ref(got_a), std::cref(want_a));
  std::thread tb(hash_many, "b", std::ref(got_b), std::cref(want_b));
  ta.join();
  tb.join();
  EXPECT_EQ(got_a, want_a);
  EXPECT_EQ(got_b, want_b);
}

FileEntry entry(const char* path, std::uint64_t size, const char* sha256) { return FileEntry{path, size, sha256}; }

TEST(FilesToDownload, ListsExactlyTheFilesThatAreNotRightInManifestOrder) {
  TempDir dir;
  write_file(dir / "ok.txt", "abc");
  write_file(dir / "short.txt", "ab");
  write_file(dir / "long.txt", "abcd");
  write_file(dir / "changed.txt", "abd");
  write_file(dir / "empty.cfg", "");
  write_file(dir / "nonempty.cfg", "x");
  write_file(dir / "upper.txt", "abc");
  write_file(dir / "newline.txt", "abc");
  write_file(dir / "data/nested.pak", "abc");
  write_file(dir / "Spa ce \xc3\xbc.pak", "abc");
  std::filesystem::create_directories(dir / "folder/inside");
  std::filesystem::create_symlink(dir / "ok.txt", dir / "link.txt");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling.txt");
  // The folder's own reported size goes into one entry below, so that the length matches and the
  // folder must be turned down for another reason.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "folder").c_str(), &st), 0);

  struct Case {
    FileEntry entry;
    bool listed;
  };
  // Each entry is judged by itself: "ok.txt" is right with kAbc and listed with an empty digest. A
  // digest in upper case or with a trailing newline counts as different. A link is followed to its
  // target, and a path that local_path refuses is listed rather than dropped.
  const Case cases[] = {
      {entry("ok.txt", 3, kAbc), false},
      {entry("missing.txt", 3, kAbc), true},
      {entry("short.txt", 3, kAbc), true},
      {entry("long.txt", 3, kAbc), true},
      {entry("changed.txt", 3, kAbc), true},
      {entry("empty.cfg", 0, kEmpty), false},
      {entry("nonempty.cfg", 0, kEmpty), true},
      {entry("upper.txt", 3, kAbcUpper), true},
      {entry("newline.txt", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"), true},
      {entry("ok.txt", 3, ""), true},
      {entry("data\\nested.pak", 3, kAbc), false},
      {entry("data/nested.pak", 3, kAbc), false},
      {entry("Spa ce \xc3\xbc.pak", 3, kAbc), false},
      {entry("folder", 0, kEmpty), true},
      {entry("folder", static_cast<std::uint64_t>(st.st_size), kEmpty), true},
      {entry("link.txt", 3, kAbc), false},
      {entry("dangling.txt", 0, kEmpty), true},
      {entry("../escape", 3, kAbc), true},
  };
  std::vector<FileEntry> manifest;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    manifest.push_back(c.entry);
    if (c.listed) expected.push_back(c.entry.path + " " + std::to_string(c.entry.size) + " " + c.entry.sha256);
  }
  std::vector<std::string> got;
  for (const auto& e : files_to_download(manifest, dir.path())) {
    got.push_back(e.path + " " + std::to_string(e.size) + " " + e.sha256);
  }
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(files_to_download({}, dir.path()).empty());
  // With no folder at all, even the entries that were right above are listed.
  EXPECT_EQ(files_to_download(manifest, dir / "no-such-folder").size(), manifest.size());
}

// Counts the times a file is opened, through inotify, which root cannot slip past.
class OpenCounter {
 public:
  explicit OpenCounter(const std::filesystem::path& p) {
    // Non-blocking mode makes read fail once the queue is empty, which is how take() ends; a
    // blocking descriptor would hang there.
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, p.c_str(), IN_OPEN), 0);
  }
  ~OpenCounter() { ::close(fd_); }
  // Drains the queue, so each call reports only what was opened since the previous one.
  int take() {
    int opens = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return opens;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->mask & IN_OPEN) ++opens;
        // Records vary in size: a fixed header followed by `len` bytes of name, so the step has to
        // include both.
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

 private:
  int fd_ = -1;
};

TEST(FilesToDownload, AFileOfTheWrongLengthIsNeverOpened) {
  TempDir dir;
  write_file(dir / "f.bin", "0123456789");
  // Created after write_file, whose own open would otherwise be counted.
  OpenCounter opens(dir / "f.bin");
  struct Case {
    std::uint64_t size;
    int opens;
  };
  // The file has 10 bytes. Sizes 9, 11 and 0 are settled by length alone; size 10 needs one open
  // to hash it, and the digest then differs from kAbc, so the entry is listed in every case.
  const Case cases[] = {{9, 0}, {11, 0}, {0, 0}, {10, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const FileEntry e = entry("f.bin", c.size, kAbc);
    EXPECT_EQ(files_to_download({&e, 1}, dir.path()).size(), 1u);
    EXPECT_EQ(opens.take(), c.opens);
  }
}

// Opening a pipe for reading blocks until a writer appears, so a regression here shows as a hang
// rather than a failed expectation. The entry's size 0 matches the length a pipe reports, so
// length alone does not rule it out.
TEST(FilesToDownload, APipeIsListedWithoutWaitingForAWriter) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const FileEntry e = entry("pipe", 0, kEmpty);
  EXPECT_EQ(files_to_download({&e, 1}, dir.path()).size(), 1u);
}

TEST(FilesToDownload, ARightLengthFileThatCannotBeReadIsListed) {
  TempDir dir;
  // Its length is 0 like the entry's, so only the failing read can list it.
  std::filesystem::create_symlink("/proc/self/mem", dir / "unreadable.bin");
  const FileEntry e = entry("unreadable.bin", 0, kEmpty);
  EXPECT_EQ(files_to_download({&e, 1}, dir.path()).size(), 1u);
}

TEST(FilesToDownload, ARightLengthFileWithoutReadPermissionIsListed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permissions";
  TempDir dir;
  write_file(dir / "locked.txt", "abc");
  ASSERT_EQ(::chmod((dir / "locked.txt").c_str(), 0), 0);
  // `right` matches the length and is listed because the file cannot be opened; `wrong` already
  // differs in length, 4 against 3.
  const FileEntry right = entry("locked.txt", 3, kAbc), wrong = entry("locked.txt", 4, kAbc);
  EXPECT_EQ(files_to_download({&right, 1}, dir.path()).size(), 1u);
  EXPECT_EQ(files_to_download({&wrong, 1}, dir.path()).size(), 1u);
}

}  // namespace
}  // namespace orvanta
