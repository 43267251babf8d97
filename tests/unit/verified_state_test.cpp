// The verified-state record on its own: its bytes read strictly, the rule
// that lets an entry stand in for reading a file, files planted in its
// place, and the verification that uses it.
#include "updater/install/verified_state.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/hex.h"
#include "platform/file_stamp.h"
#include "support/temp_dir.h"
#include "updater/install/verify.h"
#include "updater/sha256.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// File times and written_at in these tests are counted in nanoseconds, so 100 * kSecond is a
// moment 100 s after the epoch.
constexpr std::int64_t kSecond = 1'000'000'000;

// The change time, 101 s, is the later of the two times, so the tests of the 2 s margin count from
// it and not from the 100 s of the modification. The length of 3 fits "abc", whose digest is kAbc.
platform::FileStamp a_stamp() {
  platform::FileStamp s;
  s.length = 3;
  s.is_file = true;
  s.modified_ns = 100 * kSecond;
  s.changed_ns = 101 * kSecond;
  s.volume = 0x801;
  s.id_high = 0;
  s.id_low = 4242;
  return s;
}

const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // SHA-256 of "abc"

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  const Sha256::Digest d = sha.finish();
  return encode_hex(d.data(), d.size());
}

// Replaces the digest at the end with one over the bytes before it, so that an edited record
// passes the digest check and has to be refused for the edit itself. The input must be at least
// one digest long, or the subtraction wraps around. Given a record cut by one byte, it drops 32
// more and seals a body that lacks its last byte.
std::string resealed(std::string bytes) {
  bytes.resize(bytes.size() - Sha256::DIGEST_SIZE);
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  const Sha256::Digest d = sha.finish();
  return bytes + std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// A failed encoding marks the test as failed but gives back an empty string, so no caller reads a
// value out of an error.
std::string encoded(const fs::path& folder, std::int64_t written_at, const std::vector<VerifiedFile>& files) {
  auto bytes = encode_verified_state(folder, written_at, files);
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
  return bytes ? *bytes : std::string();
}

TEST(VerifiedStateBytes, ARecordReadsBackAsItWasWritten) {
  const fs::path folder = "/games/Orvanta Racing Reborn";
  std::vector<VerifiedFile> files = {{"z/last.pak", kAbc, a_stamp()}, {"Orvanta Racing.exe", kAbc, a_stamp()}};
  // The high word is zero in a_stamp(). A value with its top bit set shows that all 64 bits are
  // kept and not only the lower or the positive ones.
  files[0].stamp.id_high = 0xfedcba9876543210u;
  files[0].stamp.modified_ns = -5;  // before 1970 on a badly set clock
  auto state = decode_verified_state(encoded(folder, 1234 * kSecond, files), folder);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->written_at(), 1234 * kSecond);
  ASSERT_EQ(state->files().size(), 2u);
  EXPECT_EQ(*state->find("z/last.pak"), files[0]);
  EXPECT_EQ(*state->find("Orvanta Racing.exe"), files[1]);
  // The name is a recorded path less its last letter: a lookup must match the whole path, and a
  // miss is a null pointer.
  EXPECT_EQ(state->find("Orvanta Racing.ex"), nullptr);
  // An empty record is a record too.
  auto empty = decode_verified_state(encoded(folder, 1, {}), folder);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->files().empty());
}

TEST(VerifiedStateBytes, AnythingButAWholeRecordOfThisFolderAndFormatIsNone) {
  const fs::path folder = "/games/a";
  const std::string good = encoded(folder, 7 * kSecond, {{"x.bin", kAbc, a_stamp()}, {"y.bin", kAbc, a_stamp()}});
  // Offsets in the record: magic 0-7, version 8-11, folder length 12-15 and
  // its 8 bytes, written_at, count at 32-35, the first path's length at 36.
  struct Case {
    const char* what;
    std::function<std::string()> bytes;
    // The folder asked for when decoding. The default is the one the good record was made for, so
    // only the two cases about folders set it.
    fs::path folder = "/games/a";
  };
  auto edited = [&](std::size_t at, char value) {
    // Captures by value because the case runs after edited() has returned, when its parameters are
    // gone. Each call edits a fresh copy, so good stays whole for the other cases.
    return [=] {
      std::string b = good;
      b[at] = value;
      return resealed(b);
    };
  };
  const Case cases[] = {
      {"nothing", [] { return std::string(); }},
      {"only a digest", [] { return std::string(32, '\0'); }},
      {"one byte flipped",
       [&] {
         std::string b = good;
         // Offset 40 is the first letter of the first path, and the flip turns 'x' (0x78) into 'h'
         // (0x68). The result would still be a well-formed record; as it is not resealed, only the
         // digest gives it away.
         b[40] ^= 0x10;
         return b;
       }},
      {"cut short", [&] { return good.substr(0, good.size() - 1); }},
      {"cut short and resealed", [&] { return resealed(good.substr(0, good.size() - 1)); }},
      {"a byte more, resealed",
       [&] { return resealed(good.substr(0, good.size() - 32) + "!" + good.substr(good.size() - 32)); }},
      {"another magic", edited(0, 'X')},
      {"another format version", edited(8, 2)},
      {"another folder", [&] { return good; }, "/games/b"},
      {"a folder that only begins the same", [&] { return good; }, "/games/ab"},
      {"more files counted than there are", edited(32, 3)},
      {"a count the bytes cannot hold", edited(35, 0x7f)},
      {"an empty path",
       [&] {
         // The five bytes replaced are the path's length (four bytes, value 1) and its single
         // letter "x". Four zero bytes take their place, a length of 0 with no letters, so the
         // fields that follow still line up. The explicit 4 is needed because the literal would
         // otherwise end at its first NUL.
         return resealed(encoded(folder, 1, {{"x", kAbc, a_stamp()}}).replace(36, 5, std::string("\0\0\0\0", 4)));
       }},
      {"a path twice",
       [&] {
         // The encoder takes a repeated path without complaint, so no resealing is needed here. It
         // is the decoder that refuses it, which means whoever writes a record has to keep its
         // paths unique.
         return encoded(folder, 1, {{"x.bin", kAbc, a_stamp()}, {"x.bin", kAbc, a_stamp()}});
       }},
      {"a path that is not UTF-8",
       [&] {
         std::string b = encoded(folder, 1, {{"x.bin", kAbc, a_stamp()}});
         // The byte 0xff occurs nowhere in UTF-8. It has to be put in afterwards, since the
         // encoder refuses such a path itself.
         b[40] = '\xff';
         return resealed(b);
       }},
      {"a path longer than a record holds",
       [&] {
         std::string b = encoded(folder, 1, {{"x.bin", kAbc, a_stamp()}});
         // Lengths are stored with the low byte first: 0x01 and then 0x10 read as 0x1001, which is
         // 4097, one above the longest path a record takes.
         b[36] = 0x01;
         b[37] = 0x10;  // 4097 bytes
         return resealed(b);
       }},
  };
  // The unedited record must decode, or the refusals below would prove nothing about the edits.
  ASSERT_TRUE(decode_verified_state(good, folder));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(decode_verified_state(c.bytes(), c.folder));
  }
}

TEST(VerifiedStateBytes, WhatCannotBeRecordedIsRefused) {
  // The same digest as kAbc in capitals. Only the lower-case spelling can be recorded, as digests
  // are compared letter by letter.
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  struct Case {
    VerifiedFile file;
    std::string error;
  };
  const Case cases[] = {
      {{"", kAbc, a_stamp()}, ": cannot be recorded"},
      {{std::string(4097, 'p'), kAbc, a_stamp()}, std::string(4097, 'p') + ": cannot be recorded"},
      {{"a\xff", kAbc, a_stamp()}, "a\xff: cannot be recorded"},
      {{"a", upper, a_stamp()}, "a: cannot be recorded"},
      {{"a", kAbc.substr(1), a_stamp()}, "a: cannot be recorded"},
  };
  for (const Case& c : cases) {
    // The span views the one entry in place, so each case is encoded alone and the error can only
    // be about its path.
    auto bytes = encode_verified_state("/g", 1, std::span(&c.file, 1));
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), c.error);
  }
  // A path of the longest length is recorded.
  const VerifiedFile longest{std::string(4096, 'p'), kAbc, a_stamp()};
  EXPECT_TRUE(encode_verified_state("/g", 1, std::span(&longest, 1)));
}

TEST(VerifiedStateRule, AnEntryStandsInForTheFileOnlyWhenEverythingMatchesAndIsNotRacy) {
  const FileEntry entry{"data/x.pak", 3, kAbc};
  const std::int64_t written = 200 * kSecond;
  const VerifiedState state(written, {{"data/x.pak", kAbc, a_stamp()}});
  struct Case {
    const char* what;
    // Alters the manifest entry or the stamp the file has now, never the recorded entry, so each
    // case sets one difference against the record.
    std::function<void(FileEntry&, platform::FileStamp&)> change;
    // By default the record is 99 s younger than the last change, far outside the margin, so that
    // only the altered field can decide the outcome.
    std::int64_t written_at = 200 * kSecond;
    bool vouched = false;
  };
  const Case cases[] = {
      {"all as recorded", [](FileEntry&, platform::FileStamp&) {}, 200 * kSecond, true},
      {"another length", [](FileEntry&, platform::FileStamp& s) { s.length = 4; }},
      {"written since", [](FileEntry&, platform::FileStamp& s) { s.modified_ns += 1; }},
      {"changed since (a write with its time put back)", [](FileEntry&, platform::FileStamp& s) { s.changed_ns += 1; }},
      {"another volume", [](FileEntry&, platform::FileStamp& s) { s.volume += 1; }},
      {"another file (low id word)", [](FileEntry&, platform::FileStamp& s) { s.id_low += 1; }},
      {"another file (high id word)", [](FileEntry&, platform::FileStamp& s) { s.id_high += 1; }},
      {"not a plain file now", [](FileEntry&, platform::FileStamp& s) { s.is_file = false; }},
      {"another digest in the manifest", [](FileEntry& e, platform::FileStamp&) { e.sha256[0] = 'c'; }},
      {"the digest in upper case",
       [](FileEntry& e, platform::FileStamp&) {
         // The cast to unsigned char is needed because toupper is undefined for negative values.
         // The digest still names the same bytes, yet the entry does not vouch: the file is then
         // simply read.
         for (char& ch : e.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       }},
      {"another size in the manifest", [](FileEntry& e, platform::FileStamp&) { e.size = 4; }},
      {"a path the record lacks", [](FileEntry& e, platform::FileStamp&) { e.path = "data/X.pak"; }},
      // The record's moment less 2 s must lie after both times.
      {"changed within 2 s of the record", [](FileEntry&, platform::FileStamp&) {}, 103 * kSecond},
      {"written within 2 s of the record", [](FileEntry&, platform::FileStamp&) {}, 101 * kSecond + kSecond},
      {"exactly 2 s older", [](FileEntry&, platform::FileStamp&) {}, 101 * kSecond + RACY_WINDOW_NS},
      {"just over 2 s older", [](FileEntry&, platform::FileStamp&) {}, 101 * kSecond + RACY_WINDOW_NS + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileEntry e = entry;
    platform::FileStamp now = a_stamp();
    c.change(e, now);
    // Only written_at differs in the cases about the margin. With the change at 101 s, a record of
    // 103 s less 2 s gives 101 s, which is not later, so the file must be read; one nanosecond
    // more and the entry vouches.
    const VerifiedState at(c.written_at, {{"data/x.pak", kAbc, a_stamp()}});
    EXPECT_EQ(at.vouches_for(e, now), c.vouched);
  }
  EXPECT_TRUE(state.vouches_for(entry, a_stamp()));
  // A state with no entries vouches for nothing, so a record that could not be read leads to
  // reading the files.
  EXPECT_FALSE(VerifiedState().vouches_for(entry, a_stamp()));
}

TEST(VerifiedStateFile, EachFolderHasARecordOfItsOwnInTheStateFolder) {
  const fs::path state = "/data/Orvanta Launcher/verified";
  const fs::path a = verified_state_path(state, "/data/Orvanta Racing Reborn");
  EXPECT_EQ(a.parent_path(), state);
  // The name has 32 characters before its extension however long the game folder's path is, and
  // the same folder must give the same name on each run.
  EXPECT_EQ(a.filename().string().size(), 32u + std::string(".verified").size());
  EXPECT_EQ(a, verified_state_path(state, "/data/Orvanta Racing Reborn"));
  EXPECT_NE(a, verified_state_path(state, "/data/Orvanta Brimlo Reborn"));
}

#if !defined(_WIN32)
// Links and pipes as POSIX makes them; the Windows tests plant a folder.
TEST(VerifiedStateFile, WhatIsPlantedInTheRecordsPlaceIsNeverReadAndIsReplaced) {
  TempDir dir;
  const fs::path folder = dir / "game";
  const fs::path record = dir / "state" / "r.verified";
  const std::vector<VerifiedFile> files = {{"x.bin", kAbc, a_stamp()}};
  const fs::path real = dir / "real.verified";
  // Made for the same folder as the planted names, so this record would be accepted if a link to
  // it were followed. The read below confirms that it is good in its own place.
  ASSERT_TRUE(write_verified_state(real, folder, 5 * kSecond, files));
  ASSERT_EQ(read_verified_state(real, folder).files(), files);

  struct Case {
    const char* what;
    std::function<void()> plant;
    bool replaced;  // by the next write
  };
  const Case cases[] = {
      {"nothing", [] {}, true},
      {"a link to a good record", [&] { fs::create_symlink(real, record); }, true},
      {"a pipe, with no writer", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, true},
      {"a folder", [&] { fs::create_directories(record / "inside"); }, false},
      {"a file longer than any record",
       [&] {
         test::write_file(record, "x");
         // Grows the file to one byte past the limit without the test having to write all those
         // bytes.
         fs::resize_file(record, VERIFIED_STATE_MAX_BYTES + 1);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "state");
    fs::create_directories(dir / "state");
    c.plant();
    // An ordinary open of a pipe for reading waits until a writer comes, so a reader that did not
    // guard against it would hang the test here instead of failing it.
    EXPECT_TRUE(read_verified_state(record, folder).files().empty());
    // Another path than in the good record, so that reading it back tells the new record from the
    // old one reached through a link.
    const std::vector<VerifiedFile> other = {{"y.bin", kAbc, a_stamp()}};
    EXPECT_EQ(static_cast<bool>(write_verified_state(record, folder, 6 * kSecond, other)), c.replaced);
    if (c.replaced) {
      // symlink_status looks at the name itself. Plain status would follow a link left in place
      // and report the regular file behind it.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record)));
      EXPECT_EQ(read_verified_state(record, folder).files(), other);
    }
    // A link is replaced, never written through; nothing is left beside it.
    EXPECT_EQ(read_verified_state(real, folder).files(), files);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "state")) ++entries;
    // Exactly one entry in each case: the record, or the planted folder when the write failed. A
    // temporary file left behind by either outcome would make it two.
    EXPECT_EQ(entries, 1u);
  }
}
#endif

TEST(VerifiedStateKeeper, WritesWhenDueAndAtTheEndWithWhatTheRunAdded) {
  TempDir dir;
  const fs::path folder = dir / "game";
  std::int64_t now = 1000 * kSecond;
  RecordOptions options;
  options.state_folder = dir / "state";
  // The keeper reads the time through this reference, so the test moves the clock by changing now
  // and never has to sleep.
  options.clock = [&] { return now; };
  options.interval = std::chrono::seconds(15);
  const fs::path record = verified_state_path(options.state_folder, folder);

  RecordKeeper keeper(folder, options);
  EXPECT_TRUE(keeper.found().files().empty());
  keeper.set_verified({{"a", kAbc, a_stamp()}});
  keeper.add({"b", kAbc, a_stamp()});
  // At 1014 s the interval of 15 s has not passed since the keeper was made at 1000 s, so nothing
  // may be on disk. One second later the write is due, and the record carries the clock's time of
  // that write, 1015 s.
  now += 14 * kSecond;
  keeper.write_if_due();
  EXPECT_FALSE(fs::exists(record));
  now += kSecond;
  keeper.write_if_due();
  VerifiedState written = read_verified_state(record, folder);
  EXPECT_EQ(written.written_at(), 1015 * kSecond);
  EXPECT_EQ(written.files().size(), 2u);

  platform::FileStamp later = a_stamp();
  later.modified_ns += kSecond;
  keeper.add({"a", kAbc, later});  // installed again: the newer entry
  now += kSecond;
  keeper.write_if_due();  // not due
  EXPECT_EQ(read_verified_state(record, folder).files().size(), 2u);
  // Writes whatever the interval says: only 1 s has passed since the last record, and the new one
  // is dated 1016 s.
  keeper.write();
  written = read_verified_state(record, folder);
  EXPECT_EQ(written.written_at(), 1016 * kSecond);
  // The second entry for "a" took the place of the first. Kept beside it, the path would stand in
  // the record twice and the decoder would refuse the whole record.
  ASSERT_EQ(written.files().size(), 2u);
  EXPECT_EQ(written.find("a")->stamp, later);
  // A new keeper for the same folder and options loads at its start what the last one wrote; this
  // is how one run hands its results to the next.
  EXPECT_EQ(RecordKeeper(folder, options).found().files(), written.files());
}

// ---- The verification with a record ----

class VerifyWithRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 40; ++i) {
      // Neighbours in the manifest lie in different folders: d0/f0.bin, d1/f1.bin, d2/f2.bin,
      // d0/f3.bin. A result sorted by path or grouped by folder would therefore not pass for
      // manifest order.
      const std::string path = "d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
      // Lengths run from 1000 to 1039, so no two files share a size or a digest, even where the
      // letter repeats after 26.
      const std::string bytes(1000 + i, static_cast<char>('a' + i % 26));
      test::write_file(dir_ / path, bytes);
      files_.push_back(FileEntry{path, bytes.size(), sha256_hex(bytes)});
    }
  }
  TempDir dir_;
  std::vector<FileEntry> files_;
};

TEST_F(VerifyWithRecord, ManyFilesOnSeveralThreadsComeOutInManifestOrder) {
  // Every fifth file damaged (same length), every seventh missing.
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    // Of the indices 0 to 39 this removes six: 3, 10, 17, 24, 31 and 38. The next branch would
    // damage eight, but 31 is already gone, which leaves seven; so 13 files are expected in the
    // list and 27 verified.
    if (i % 7 == 3) {
      fs::remove(dir_ / files_[i].path);
    } else if (i % 5 == 1) {
      std::string b = test::read_file(dir_ / files_[i].path);
      // Flipping one bit of the last byte keeps the length, so the damage shows only to a check
      // that reads the file to its end.
      b.back() ^= 1;
      test::write_file(dir_ / files_[i].path, b);
    } else {
      continue;
    }
    expected.push_back(files_[i].path);
  }
  // The result must not depend on the number of threads, and 0 has to be accepted as well.
  for (unsigned threads : {1u, 4u, 0u}) {
    SCOPED_TRACE(threads);
    VerifyOptions o;
    o.threads = threads;
    const Verification v = verify_files(files_, dir_.path(), o);
    std::vector<std::string> listed;
    for (const FileEntry& f : v.listed) listed.push_back(f.path);
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(v.verified.size(), files_.size() - expected.size());
    EXPECT_EQ(v.files_read, files_.size() - 6);  // every file there of the right length
    for (std::size_t i = 1; i < v.verified.size(); ++i) {
      // Compares the addresses of the two entries within files_, which grow with their index, so
      // each verified file must stand later in the manifest than the one before it. This relies on
      // each verified path being in files_.
      EXPECT_LT(&*std::find_if(files_.begin(), files_.end(), [&](auto& f) { return f.path == v.verified[i - 1].path; }),
                &*std::find_if(files_.begin(), files_.end(), [&](auto& f) { return f.path == v.verified[i].path; }));
    }
  }
  EXPECT_EQ(files_to_download(files_, dir_.path()).size(), expected.size());
}

TEST_F(VerifyWithRecord, WhatTheRecordVouchesForIsNotReadAndEverythingElseIs) {
  Verification first = verify_files(files_, dir_.path());
  ASSERT_TRUE(first.listed.empty());
  ASSERT_EQ(first.verified.size(), files_.size());
  for (const VerifiedFile& f : first.verified) {
    // Nothing touched the files after they were read, so the stamps handed back for the next
    // record must equal those taken now.
    EXPECT_EQ(f.stamp, *platform::file_stamp(dir_ / f.path));
  }
  // Dated an hour ahead, so that files written a moment ago already lie outside the 2 s margin and
  // the test need not wait.
  const VerifiedState record(platform::file_time_now() + 3600 * kSecond, first.verified);
  VerifyOptions o;
  o.record = &record;
  Verification second = verify_files(files_, dir_.path(), o);
  EXPECT_TRUE(second.listed.empty());
  EXPECT_EQ(second.files_read, 0u);
  EXPECT_EQ(second.bytes_read, 0u);
  // Files vouched for count as verified although none was read, so a record made from this result
  // still holds all 40.
  EXPECT_EQ(second.verified.size(), files_.size());

  // A record as new as the files vouches for none of them.
  const VerifiedState racy(platform::file_time_now(), first.verified);
  o.record = &racy;
  EXPECT_EQ(verify_files(files_, dir_.path(), o).files_read, files_.size());

  // The manifest of a new release: the changed entry is read, the rest not.
  std::vector<FileEntry> next = files_;
  // The file itself is unchanged, but the recorded digest no longer matches the manifest, so the
  // entry cannot vouch. The file is read, found to have other bytes than the manifest wants, and
  // listed.
  next[4].sha256 = sha256_hex("other");
  o.record = &record;
  Verification third = verify_files(next, dir_.path(), o);
  EXPECT_EQ(third.files_read, 1u);
  ASSERT_EQ(third.listed.size(), 1u);
  EXPECT_EQ(third.listed[0].path, next[4].path);
}

TEST(FileDigest, TheObserverSeesEveryBlockInOrder) {
  TempDir dir;
  // Two full blocks and a short one of 5 bytes, so that the observer's last call must pass only
  // the bytes really read.
  std::string bytes(2 * CHUNK_SIZE + 5, '\0');
  // As 7 is odd, the pattern runs through all 256 byte values before it repeats, so bytes lost or
  // shifted within a block would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  test::write_file(dir / "f", bytes);
  std::string seen;
  std::vector<std::size_t> blocks;
  auto digest = file_digest_hex(dir / "f", [&](std::span<const unsigned char> b) {
    // The bytes are copied during the call, so the test does not depend on how long the block
    // stays valid afterwards.
    seen.append(reinterpret_cast<const char*>(b.data()), b.size());
    blocks.push_back(b.size());
  });
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha256_hex(bytes));
  EXPECT_EQ(seen, bytes);
  EXPECT_EQ(blocks, (std::vector<std::size_t>{CHUNK_SIZE, CHUNK_SIZE, 5}));
}

#if !defined(_WIN32)
// ---- The stamps the record keeps (POSIX; the Windows tests have their own) ----

TEST(FileStamp, AWriteMovesTheChangeTimeEvenWithTheModificationTimePutBack) {
  TempDir dir;
  const fs::path f = dir / "f";
  test::write_file(f, "abc");
  auto before = platform::file_stamp(f);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->is_file);
  EXPECT_EQ(before->length, 3u);
  const std::int64_t now = platform::file_time_now();
  EXPECT_LE(before->modified_ns, now);
  EXPECT_GT(before->modified_ns, now - 60 * kSecond);

  // The kernel's file clock ticks coarsely (every few milliseconds): a
  // write shows once the clock has moved on past the file's change time.
  while (platform::file_time_now() < before->changed_ns + 20'000'000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int fd = ::open(f.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Turns "abc" into "axc": the length stays 3, so it cannot reveal the write.
  ASSERT_EQ(::pwrite(fd, "x", 1, 1), 1);
  ::close(fd);
  // The first element leaves the access time alone; the second puts the old modification time
  // back, split into seconds and nanoseconds. The call offers no way to set the change time, and
  // itself moves it on, which is why the stamp keeps that time too.
  timespec times[2] = {{0, UTIME_OMIT}, {before->modified_ns / kSecond, before->modified_ns % kSecond}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  auto after = platform::file_stamp(f);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->modified_ns, before->modified_ns);
  EXPECT_GT(after->changed_ns, before->changed_ns);
  EXPECT_EQ(after->id_low, before->id_low);

  // Another file renamed into its place: another identity.
  test::write_file(dir / "g", "abc");
  // Both files exist until the rename, so they cannot share an id. Lying in the same folder, they
  // still share the volume.
  fs::rename(dir / "g", f);
  auto replaced = platform::file_stamp(f);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->id_low, before->id_low);
  EXPECT_EQ(replaced->volume, before->volume);

  fs::create_directory(dir / "sub");
  auto folder = platform::file_stamp(dir / "sub");
  ASSERT_TRUE(folder);
  // A folder does get a stamp, but one marked as no plain file, which no entry vouches for. A
  // missing name gets no stamp at all.
  EXPECT_FALSE(folder->is_file);
  EXPECT_FALSE(platform::file_stamp(dir / "missing"));
}

TEST(ReadPlainFile, OnlyAPlainFileWithinTheLimitIsRead) {
  TempDir dir;
  test::write_file(dir / "f", "12345");
  // The limit is inclusive: 5 bytes pass a limit of 5 and are refused at 4, and the file is never
  // cut to fit.
  EXPECT_EQ(*platform::read_plain_file(dir / "f", 5), "12345");
  EXPECT_EQ(*platform::read_plain_file(dir / "f", 100), "12345");
  EXPECT_EQ(platform::read_plain_file(dir / "f", 4).error(), "longer than 4 bytes");
  test::write_file(dir / "empty", "");
  // An empty file is a success with no content, even at a limit of 0, and must stay distinct from
  // an error.
  EXPECT_EQ(*platform::read_plain_file(dir / "empty", 0), "");
  fs::create_symlink(dir / "f", dir / "link");
  // The link leads to a file that was just read without trouble, so the refusal is about the link
  // itself, which is not followed.
  EXPECT_EQ(platform::read_plain_file(dir / "link", 100).error(), "not a plain file");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // No one writes to this pipe, so the call must return with its error rather than wait for a
  // writer.
  EXPECT_EQ(platform::read_plain_file(dir / "pipe", 100).error(), "not a plain file");
  fs::create_directory(dir / "folder");
  EXPECT_EQ(platform::read_plain_file(dir / "folder", 100).error(), "not a plain file");
  EXPECT_EQ(platform::read_plain_file(dir / "missing", 100).error(), "No such file or directory (os error 2)");
}
#endif

}  // namespace
}  // namespace orvanta
