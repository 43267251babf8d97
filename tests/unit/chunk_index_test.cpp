// The chunker and the chunk index format: cuts that follow content, and an
// index read as strictly as the descriptors.
#include "updater/fetch/chunk_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace orvanta {
namespace {

constexpr ChunkerParams kSmall{4096, 16384, 65536};

// Incompressible bytes, the same for the same seed.
std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return out;
}

// The offsets at which the chunker cuts `bytes`, as a file.
std::vector<std::uint64_t> cuts_of(const std::string& bytes, const ChunkerParams& p = kSmall) {
  test::TempDir dir;
  test::write_file(dir / "f", bytes);
  auto file = platform::File::open_read(dir / "f");
  EXPECT_TRUE(file.has_value());
  FileChunker chunker(*file, p);
  std::vector<std::uint64_t> cuts;
  for (;;) {
    auto chunk = chunker.next();
    EXPECT_TRUE(chunk.has_value());
    if (!chunk || !*chunk) return cuts;
    EXPECT_EQ((*chunk)->offset, cuts.empty() ? 0 : cuts.back());
    cuts.push_back((*chunk)->offset + (*chunk)->bytes.size());
  }
}

TEST(Chunker, ChunksStayWithinTheirSizesAndCover) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"random", random_bytes(3 << 20, 1)},
      // No cut condition ever holds in a run of one byte: every chunk is cut at the maximum.
      {"zeros", std::string(1 << 20, '\0')},
      {"shorter than the minimum", random_bytes(1000, 2)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cuts = cuts_of(c.bytes);
    if (c.bytes.empty()) {
      EXPECT_TRUE(cuts.empty());
      continue;
    }
    ASSERT_FALSE(cuts.empty());
    EXPECT_EQ(cuts.back(), c.bytes.size());
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      const std::uint64_t length = cuts[i] - last;
      EXPECT_LE(length, kSmall.max_size);
      if (i + 1 < cuts.size()) {
        EXPECT_GE(length, kSmall.min_size);
      }
      last = cuts[i];
    }
  }
  // The average lands near the aim: 3 MiB of random bytes in 16 KiB chunks.
  const std::size_t count = cuts_of(random_bytes(3 << 20, 1)).size();
  EXPECT_GT(count, 3u * 64 / 2);
  EXPECT_LT(count, 3u * 64 * 2);
}

// What makes an index reusable: a change moves the cuts near it only, so the
// chunks away from it are found again at their new offsets.
TEST(Chunker, AChangeMovesOnlyTheCutsNearIt) {
  const std::string base = random_bytes(2 << 20, 3);
  const std::string inserted = base.substr(0, 1 << 20) + random_bytes(777, 4) + base.substr(1 << 20);
  const auto before = cuts_of(base);
  const auto after = cuts_of(inserted);
  std::set<std::uint64_t> shifted;
  for (std::uint64_t c : after) shifted.insert(c > (1 << 20) ? c - 777 : c);
  std::size_t kept = 0;
  for (std::uint64_t c : before) kept += shifted.count(c);
  // At most the cut before the insertion and the two after it are lost.
  EXPECT_GE(kept + 3, before.size());
  // The same bytes are cut the same way, whatever the read sizes were.
  EXPECT_EQ(cuts_of(base), before);
}

TEST(ChunkerParams, OnlyUsableSizesAreAccepted) {
  struct Case {
    ChunkerParams p;
    bool usable;
  };
  const Case cases[] = {
      {DEFAULT_CHUNKER, true},         {{4096, 8192, 4 << 20}, true},
      {{2048, 8192, 65536}, false},     // minimum below the floor
      {{4096, 12288, 65536}, false},    // average not a power of two
      {{16384, 16384, 65536}, false},   // minimum not below the average
      {{4096, 65536, 65536}, false},    // maximum not above the average
      {{4096, 65536, 8 << 20}, false},  // maximum above the ceiling
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p.min_size << "/" << c.p.avg_size << "/" << c.p.max_size);
    EXPECT_EQ(usable_chunker(c.p), c.usable);
  }
}

ChunkIndex small_index() {
  ChunkIndex index;
  index.params = kSmall;
  index.chunks = {{5000, 1, chunk_digest({reinterpret_cast<const unsigned char*>("a"), 1})},
                  {65536, 2, chunk_digest({reinterpret_cast<const unsigned char*>("b"), 1})},
                  {10, 3, chunk_digest({reinterpret_cast<const unsigned char*>("c"), 1})}};
  index.file_size = 5000 + 65536 + 10;
  return index;
}

TEST(ChunkIndexFormat, ReadsBackWhatItWrites) {
  const ChunkIndex index = small_index();
  const std::string bytes = encode_chunk_index(index);
  EXPECT_EQ(bytes.size(), chunk_index_size(3));
  EXPECT_TRUE(bytes.starts_with("OVRCHNK1"));
  auto back = parse_chunk_index(bytes, index.file_size);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, index);

  // The index of a real file says what index_file cut.
  test::TempDir dir;
  const std::string content = random_bytes(300000, 5);
  test::write_file(dir / "f", content);
  auto made = index_file(dir / "f", kSmall);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->file_size, content.size());
  auto parsed = parse_chunk_index(encode_chunk_index(*made), content.size());
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, *made);
}

// The cuts, the fingerprint and the layout are a format that launchers in
// players' hands read: any change to them shows here.
TEST(ChunkIndexFormat, IsPinned) {
  test::TempDir dir;
  test::write_file(dir / "f", random_bytes(1 << 20, 42));
  auto index = index_file(dir / "f", DEFAULT_CHUNKER);
  ASSERT_TRUE(index.has_value()) << index.error();
  EXPECT_EQ(index->chunks.size(), 25u);
  EXPECT_EQ(sha256_hex_of(encode_chunk_index(*index)),
            "9cf1eaa4488d157e86f84ce76d336b213aef8fa04a49d381bd4f8c72dad59da4");
  struct Case {
    std::string bytes;
    std::uint64_t fingerprint;
  };
  const Case cases[] = {
      {"", 0x725e2e32afaab416ull}, {"abc", 0x2c857203d3edb3bcull}, {std::string(100, 'x'), 0xb34fa35b7f22d9f2ull}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(chunk_fingerprint({reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()}),
              c.fingerprint);
  }
  // Bytes that differ anywhere differ in their fingerprint.
  std::string a = random_bytes(1000, 1);
  const std::uint64_t before = chunk_fingerprint({reinterpret_cast<const unsigned char*>(a.data()), a.size()});
  for (std::size_t at : {0u, 31u, 32u, 500u, 999u}) {
    std::string b = a;
    b[at] ^= 1;
    EXPECT_NE(chunk_fingerprint({reinterpret_cast<const unsigned char*>(b.data()), b.size()}), before) << at;
  }
}

TEST(ChunkIndexFormat, EveryFieldIsCheckedBeforeItIsUsed) {
  const std::string good = encode_chunk_index(small_index());
  const std::uint64_t size = small_index().file_size;
  auto with = [&](std::size_t at, std::uint32_t value) {
    std::string b = good;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t file_size;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", size, "not a chunk index"},
      {"a header cut short", good.substr(0, 31), size, "not a chunk index"},
      {"another format", "OVRCHNK2" + good.substr(8), size, "not a chunk index"},
      {"unusable sizes", with(12, 12288), size, "unusable chunk sizes (min 4096, average 12288, max 65536)"},
      {"another file", good, size + 1, "made for a file of 70546 bytes, not 70547"},
      {"too many chunks", with(20, MAX_INDEX_CHUNKS + 1), size, "524289 chunks, more than 524288"},
      {"a record missing", good.substr(0, good.size() - CHUNK_INDEX_RECORD), size, "120 bytes where 3 chunks take 164"},
      {"a record too many", good + std::string(CHUNK_INDEX_RECORD, 'x'), size, "208 bytes where 3 chunks take 164"},
      {"a chunk below the minimum", with(32, 4095), size, "chunk 0 is 4095 bytes, outside 4096 to 65536"},
      {"a chunk above the maximum", with(32 + CHUNK_INDEX_RECORD, 65537), size,
       "chunk 1 is 65537 bytes, outside 4096 to 65536"},
      {"an empty last chunk", with(32 + 2 * CHUNK_INDEX_RECORD, 0), size, "chunk 2 is 0 bytes, outside 1 to 65536"},
      {"lengths that do not add up", with(32, 5001), size, "the chunks add up to 70547 bytes, not 70546"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_chunk_index(c.bytes, c.file_size);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

}  // namespace
}  // namespace orvanta
