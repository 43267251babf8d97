// The packed index format, a chunk's entry in the pack (packed with the
// window before it, unpacked into no more than its length), and the chunks
// that verification cuts while it hashes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "updater/fetch/chunk_index.h"
#include "updater/fetch/chunk_pack.h"
#include "updater/fetch/seed_cuts.h"
#include "updater/install/verify.h"

namespace orvanta {
namespace {

constexpr ChunkerParams kSmall{4096, 16384, 65536};

// The span points into the string and copies nothing, so the string has to outlive it. A temporary
// passed straight into a call, as in `packer.pack(bytes_of(std::string(10001, 'q')), {})`, lives
// until that full expression ends, which is long enough.
std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Text-like bytes: they compress.
std::string words(std::size_t size, std::uint64_t seed) {
  // The standard fixes this engine's output for a given seed, so every run gets the same text:
  // about one byte in seven is a space, the rest are letters from a to l.
  std::mt19937_64 random(seed);
  std::string out;
  while (out.size() < size) out.push_back(random() % 7 == 0 ? ' ' : static_cast<char>('a' + random() % 12));
  return out;
}

// Three chunks with different packed lengths: one shrinks from 5000 to 3000, one keeps its full
// 65536 and one goes from 10 to 9. The sums must agree with the lists: 70546 bytes of file and
// 68545 of pack. No block size is set here, so the encoded index carries no block hashes.
ChunkIndex packed_index() {
  ChunkIndex index;
  index.params = kSmall;
  index.chunks = {{5000, 1, chunk_digest(bytes_of("a")), 3000}, {65536, 2, chunk_digest(bytes_of("b")), 65536},
                  {10, 3, chunk_digest(bytes_of("c")), 9}};
  index.file_size = 5000 + 65536 + 10;
  index.has_pack = true;
  index.pack_size = 3000 + 65536 + 9;
  index.window = 1 << 20;
  return index;
}

TEST(PackedIndexFormat, ReadsBackWhatItWritesAndChecksThePack) {
  const ChunkIndex index = packed_index();
  const std::string good = encode_chunk_index(index);
  // The header and each record take 48 bytes, so three chunks give 48 + 3 * 48 = 192, the size
  // that the error texts below count from.
  EXPECT_EQ(good.size(), packed_index_size(3));
  EXPECT_TRUE(good.starts_with("OVRCHNKP"));
  auto back = parse_chunk_index(good, index.file_size);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, index);

  // Copies the good index and overwrites one little-endian number in it, so each case differs from
  // a valid index in the named place alone. The value 1000 at 44 becomes the bytes e8 03 00 00.
  auto with = [&](std::size_t at, std::uint64_t value, int width = 4) {
    std::string b = good;
    for (int i = 0; i < width; ++i) b[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return b;
  };
  // The first record starts right after the header. A record opens with the chunk's length in four
  // bytes, followed by its packed length in four, hence the `+ 4` in the cases about packing.
  const std::size_t record = PACKED_INDEX_HEADER;
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // Block hashes take four bytes per started block. With blocks of 1024 the chunks have 5 + 64 + 1
  // = 70 blocks, so 280 bytes are due beyond the 192, making 472. With blocks of 512 and a first
  // length of 0xffffffff the count is 8388608 + 128 + 1 = 8388737.
  const Case cases[] = {
      {"a header cut short", good.substr(0, PACKED_INDEX_HEADER - 1), "not a chunk index"},
      {"a window too large", with(40, MAX_PACK_WINDOW + 1), "unusable pack window 8388609 (at most 8388608)"},
      {"a block size not a power of two", with(44, 1000), "unusable block size 1000"},
      {"a block size too small", with(44, 256), "unusable block size 256"},
      {"block hashes missing", with(44, 1024), "192 bytes where 3 chunks take 472"},
      // Counted from the lengths before anything else of them is looked at.
      {"more block hashes than a launcher reads", with(44, 512).replace(PACKED_INDEX_HEADER, 4, std::string(4, '\xff')),
       "8388737 block hashes, more than 2097152"},
      {"a record missing", good.substr(0, good.size() - PACKED_INDEX_RECORD), "144 bytes where 3 chunks take 192"},
      {"a chunk packed into nothing", with(record + 4, 0), "chunk 0 packs into 0 bytes, outside 1 to its 5000"},
      {"a chunk packed larger than itself", with(record + PACKED_INDEX_RECORD + 4, 65537),
       "chunk 1 packs into 65537 bytes, outside 1 to its 65536"},
      {"a pack of another size", with(32, index.pack_size + 1, 8),
       "the packed chunks add up to 68545 bytes, not 68546"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_chunk_index(c.bytes, index.file_size);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
  // The pack's path is the index's path without its `-index` ending; a path with the ending
  // `.chunks` has no pack.
  EXPECT_EQ(pack_path_of("/r/1.0.0/chunks/data/a.pak.pack-index"), "/r/1.0.0/chunks/data/a.pak.pack");
  EXPECT_EQ(pack_path_of("/r/1.0.0/chunks/data/a.pak.chunks"), std::nullopt);
}

TEST(ChunkPack, AnEntryUnpacksWithTheWindowItWasPackedWith) {
  const std::string file = words(200000, 1);
  // The last chunk repeats the window's bytes: with the window it packs into
  // almost nothing, without it hardly at all.
  const std::string before = file.substr(0, 100000);
  // These are bytes 50000 to 79999 of the text, wholly inside the window of the first 100000, so
  // one long match can stand for the entire chunk.
  const std::string chunk = file.substr(50000, 30000);
  ChunkPacker packer(3);
  auto with_window = packer.pack(bytes_of(chunk), bytes_of(before));
  // The same packer runs again without a window. If it kept the earlier one, this entry would come
  // out tiny as well and the comparison of sizes would fail.
  auto alone = packer.pack(bytes_of(chunk), {});
  ASSERT_TRUE(with_window && alone);
  EXPECT_LT(with_window->size() * 20, alone->size());

  ChunkUnpacker unpacker;
  std::vector<unsigned char> out(chunk.size());
  ASSERT_TRUE(unpacker.unpack(bytes_of(*with_window), bytes_of(before), out));
  EXPECT_EQ(std::string(out.begin(), out.end()), chunk);
  ASSERT_TRUE(unpacker.unpack(bytes_of(*alone), {}, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), chunk);

  // A chunk that does not shrink is its own entry.
  std::string noise(5000, '\0');
  std::mt19937_64 random(2);
  for (char& c : noise) c = static_cast<char>(random());
  // Random bytes do not compress, so the entry has exactly the chunk's length. This is why an
  // index accepts a packed length equal to the length but none above it.
  auto raw = packer.pack(bytes_of(noise), {});
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, noise);
}

TEST(ChunkPack, UnpackingNeverWritesPastTheChunk) {
  ChunkPacker packer(3);
  const std::string chunk(10000, 'q');
  // Runs of one letter shrink to short frames, so both entries are real zstd frames that differ
  // from the expected chunk only in the size they inflate to.
  const std::string larger = *packer.pack(bytes_of(std::string(10001, 'q')), {});
  const std::string smaller = *packer.pack(bytes_of(std::string(9999, 'q')), {});
  struct Case {
    const char* name;
    std::string entry;
    std::string error;
  };
  const Case cases[] = {
      {"a frame of one byte more", larger, "inflates past its 10000 bytes"},
      {"a frame of one byte less", smaller, "inflates to 9999 bytes, not 10000"},
      {"no frame", std::string(100, 'x'), "not a zstd frame (Unknown frame descriptor)"},
      {"a frame cut short", larger.substr(0, larger.size() - 2), "not a zstd frame (Src size is incorrect)"},
  };
  // One unpacker serves all cases, so a failed entry must leave nothing behind that changes the
  // result of the next.
  ChunkUnpacker unpacker;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A guard after the chunk's room shows any byte written past it.
    std::vector<unsigned char> out(chunk.size() + 64, 0xee);
    // Only the first 10000 of the 10064 bytes are handed over; the other 64 must still hold 0xee
    // afterwards, even though unpacking failed.
    auto got = unpacker.unpack(bytes_of(c.entry), {}, std::span(out).first(chunk.size()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(chunk.size()), out.end(),
                            [](unsigned char b) { return b == 0xee; }));
  }
}

// What verification reads of a file with a chunk index is cut as the
// publisher cuts, whatever the sizes of the reads; files without an index,
// and files of the wrong length (never read), are not.
TEST(SeedCuts, VerificationCutsWhatItHashesAsThePublisherCuts) {
  test::TempDir dir;
  std::string content(3 << 20, '\0');
  std::mt19937_64 random(3);
  for (char& c : content) c = static_cast<char>(random());
  test::write_file(dir / "big.pak", content);
  test::write_file(dir / "plain.pak", content);
  test::write_file(dir / "short.pak", content.substr(1));
  const ChunkIndex expected = *index_file(dir / "big.pak", DEFAULT_CHUNKER);
  // The digests here and in the entries are made up, so no content matches them. The cuts are
  // expected all the same: they depend on the entry having a ref and on the size being right.
  const ChunkIndexRef ref{"/i", 1, std::string(64, '0')};
  const std::vector<FileEntry> files = {{"big.pak", content.size(), std::string(64, '1'), ref},
                                        {"plain.pak", content.size(), std::string(64, '1')},
                                        {"short.pak", content.size(), std::string(64, '1'), ref}};
  SeedCuts cuts;
  VerifyOptions options;
  // The observer collects the cuts while `verify_files` reads, so it has to be in place before
  // that call.
  options.observer = cuts.observer();
  options.threads = 3;  // the files on threads of their own at once
  const auto listed = verify_files(files, dir.path(), options).listed;
  ASSERT_EQ(listed.size(), 3u);
  cuts.keep_only(listed);
  const auto* big = cuts.cuts_of("big.pak");
  ASSERT_NE(big, nullptr);
  // There is one cut for the start of each chunk and a last one for the end of the file, hence one
  // more than there are chunks. The loop adds up the lengths to get each start, and the last
  // offset must be 3145728.
  ASSERT_EQ(big->size(), expected.chunks.size() + 1);
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < expected.chunks.size(); ++i) {
    EXPECT_EQ((*big)[i].offset, at);
    EXPECT_EQ((*big)[i].fingerprint, expected.chunks[i].fingerprint);
    at += expected.chunks[i].length;
  }
  EXPECT_EQ(big->back().offset, content.size());
  EXPECT_EQ(cuts.cuts_of("plain.pak"), nullptr);
  EXPECT_EQ(cuts.cuts_of("short.pak"), nullptr);
  // Keeping an empty list drops everything, including the cuts kept by the earlier call, so the
  // file is looked up anew here.
  cuts.keep_only({});
  EXPECT_EQ(cuts.cuts_of("big.pak"), nullptr);
}

}  // namespace
}  // namespace orvanta
