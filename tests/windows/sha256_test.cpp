// The digest of the Windows build (CNG) against FIPS 180-4's examples, fed
// whole and in pieces, and through file_digest_hex.
#include "updater/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "helper_process.h"
#include "support/temp_dir.h"
#include "updater/install/verify.h"

namespace orvanta {
namespace {

// The expected digests are compared as text, so this relies on encode_hex giving lowercase digits.
std::string hex(const Sha256::Digest& d) { return encode_hex(d.data(), d.size()); }

struct Vector {
  const char* name;
  std::string message;
  const char* digest;
};

// The file test below takes the million-byte message by its index, 3, so a new entry belongs at
// the end.
const Vector kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, MatchesTheStandardsExamplesWholeAndInPieces) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    Sha256 whole;
    ASSERT_TRUE(whole.ok());
    whole.update(v.message.data(), v.message.size());
    EXPECT_EQ(hex(whole.finish()), v.digest);

    // Pieces of odd sizes, and empty ones, across the 64-byte blocks.
    Sha256 pieces;
    std::size_t at = 0;
    // The sizes run 0, 13, 104, 741, 215 and so on, each below 997. The 56-byte message is thus
    // fed as 0, 13 and 43 bytes. A size of 0 is followed by 13, so the loop cannot stall; the
    // empty message skips it entirely.
    for (std::size_t n = 0; at < v.message.size(); n = (n * 7 + 13) % 997) {
      const std::size_t take = std::min(n, v.message.size() - at);
      pieces.update(v.message.data() + at, take);
      at += take;
    }
    // An update of no bytes at the very end must leave the digest as it was.
    pieces.update("", 0);
    EXPECT_EQ(hex(pieces.finish()), v.digest);
  }
}

TEST(Sha256, FileDigestCrossesChunkBoundaries) {
  test::TempDir dir;
  // One byte over two read chunks.
  test::write_file(dir / "big.pak", std::string(2 * CHUNK_SIZE + 1, 'a'));
  Sha256 expected;
  const std::string bytes(2 * CHUNK_SIZE + 1, 'a');
  // Hashed in a single update, so the file's chunked reading, whose last chunk is one byte, is
  // checked against an unchunked result.
  expected.update(bytes.data(), bytes.size());
  auto got = file_digest_hex(dir / "big.pak");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, hex(expected.finish()));

  // This digest is a published one, so the check does not rest on Sha256 agreeing with itself.
  test::write_file(dir / "million.bin", kVectors[3].message);
  EXPECT_EQ(file_digest_hex(dir / "million.bin"), kVectors[3].digest);
  // A file that cannot be opened must give the system's error, not the digest of empty input.
  auto missing = file_digest_hex(dir / "missing.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), test::error_text(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace orvanta
