/*
 * Builds, writes and reads the index that lists a file's chunks by length, fingerprint and SHA-256
 * digest. index_file cuts a file with FileChunker and hashes each chunk; encode_chunk_index and
 * parse_chunk_index turn the result into bytes and back. There are two layouts, told apart by
 * their magic: a plain one, and a packed one that adds the compressed lengths, the compression
 * window and optional block hashes. The parser bounds counts and sizes before it allocates or
 * reads records.
 */
#include "updater/fetch/chunk_index.h"

#include <cstring>

#include "base/hex.h"
#include "base/little_endian.h"
#include "platform/platform.h"

namespace orvanta {
namespace {

std::string too_many_chunks(std::uint64_t count, std::uint64_t max = MAX_INDEX_CHUNKS) {
  return std::to_string(count) + " chunks, more than " + std::to_string(max);
}

constexpr std::uint64_t K1 = 0x9e3779b185ebca87ull;
constexpr std::uint64_t K2 = 0xc2b2ae3d27d4eb4full;
constexpr std::uint64_t K3 = 0x165667b19e3779f9ull;
constexpr std::uint64_t K4 = 0x85ebca77c2b2ae63ull;

// Puts the lowest byte first by arithmetic, so fingerprints agree on hosts of either byte order.
// Needs 8 readable bytes at p.
std::uint64_t word_at(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// n must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
std::uint64_t rotl(std::uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }

std::uint64_t round_of(std::uint64_t lane, std::uint64_t word) { return rotl(lane + word * K2, 31) * K1; }

}  // namespace

// Hashes stripes of 32 bytes, then words of 8, then up to 7 left-over bytes: 45 bytes make one
// stripe, one word and 5 single bytes. The results are stored in indexes, so a change to any
// constant, rotation or step makes existing indexes disagree with newly computed values.
std::uint64_t chunk_fingerprint(std::span<const unsigned char> bytes) {
  const unsigned char* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t h = K3;
  if (n >= 32) {
    // Four independent lanes keep the multipliers busy.
    std::uint64_t lanes[4] = {K1 + K2, K2, 0, 0 - K1};
    for (; n >= 32; n -= 32, p += 32) {
      for (int i = 0; i < 4; ++i) lanes[i] = round_of(lanes[i], word_at(p + 8 * i));
    }
    h = rotl(lanes[0], 1) + rotl(lanes[1], 7) + rotl(lanes[2], 12) + rotl(lanes[3], 18);
    for (std::uint64_t lane : lanes) h = (h ^ round_of(0, lane)) * K1 + K4;
  }
  h += bytes.size();
  for (; n >= 8; n -= 8, p += 8) h = rotl(h ^ round_of(0, word_at(p)), 27) * K1 + K4;
  std::uint64_t rest = 0;
  for (std::size_t i = 0; i < n; ++i) rest |= std::uint64_t{p[i]} << (8 * i);
  // The left-over bytes fill at most the low 56 bits, so their count, 0 to 7, goes into bits 59 to
  // 61 without touching them.
  h = rotl(h ^ round_of(0, rest ^ (std::uint64_t{n} << 59)), 23) * K2 + K3;
  h ^= h >> 33;
  h *= K2;
  h ^= h >> 29;
  h *= K3;
  return h ^ (h >> 32);
}

// Swaps the suffix: "game.pack-index" gives "game.pack". A path with another ending has no pack
// path.
std::optional<std::string> pack_path_of(std::string_view index_path) {
  constexpr std::string_view kIndex = ".pack-index";
  if (!index_path.ends_with(kIndex)) return std::nullopt;
  return std::string(index_path.substr(0, index_path.size() - kIndex.size())) + ".pack";
}

std::uint32_t block_hash(std::span<const unsigned char> bytes) {
  return static_cast<std::uint32_t>(chunk_fingerprint(bytes));
}

Sha256::Digest chunk_digest(std::span<const unsigned char> bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.finish();
}

std::string sha256_hex_of(std::string_view bytes) {
  const Sha256::Digest digest = chunk_digest({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  return encode_hex(digest.data(), digest.size());
}

// Writes the fields in the order and widths that parse_chunk_index reads by offset, so the two
// must change together. Nothing is checked here: pack_size must already be the sum of the packed
// lengths, and block_hashes must hold as many entries as the parser derives from the chunk
// lengths.
std::string encode_chunk_index(const ChunkIndex& index) {
  std::string out;
  const bool v2 = index.has_pack;
  out.reserve(v2 ? packed_index_size(index.chunks.size()) : chunk_index_size(index.chunks.size()));
  out.append(v2 ? PACKED_INDEX_MAGIC : CHUNK_INDEX_MAGIC);
  put_u32(out, index.params.min_size);
  put_u32(out, index.params.avg_size);
  put_u32(out, index.params.max_size);
  put_u32(out, static_cast<std::uint32_t>(index.chunks.size()));
  put_u64(out, index.file_size);
  if (v2) {
    put_u64(out, index.pack_size);
    put_u32(out, index.window);
    put_u32(out, index.block_size);
  }
  for (const IndexedChunk& c : index.chunks) {
    put_u32(out, c.length);
    if (v2) put_u32(out, c.packed_length);
    put_u64(out, c.fingerprint);
    out.append(reinterpret_cast<const char*>(c.digest.data()), c.digest.size());
  }
  if (v2 && index.block_size > 0) {
    for (const std::uint32_t h : index.block_hashes) put_u32(out, h);
  }
  return out;
}

// file_size is the size the caller expects; an index made for another size is refused. The checks
// run from the header inwards, and each relies on the ones before it.
Result<ChunkIndex> parse_chunk_index(std::string_view bytes, std::uint64_t file_size) {
  const bool v2 = bytes.starts_with(PACKED_INDEX_MAGIC);
  const std::size_t header = v2 ? PACKED_INDEX_HEADER : CHUNK_INDEX_HEADER;
  const std::size_t record = v2 ? PACKED_INDEX_RECORD : CHUNK_INDEX_RECORD;
  if (bytes.size() < header || !(v2 || bytes.starts_with(CHUNK_INDEX_MAGIC))) return fail("not a chunk index");
  ChunkIndex index;
  // Fixed offsets: the magic takes bytes 0 to 7, the three sizes start at 8, 12 and 16, the chunk
  // count at 20 and the file size at 24. The packed layout goes on at 32.
  index.params = {static_cast<std::uint32_t>(get_le(bytes, 8, 4)), static_cast<std::uint32_t>(get_le(bytes, 12, 4)),
                  static_cast<std::uint32_t>(get_le(bytes, 16, 4))};
  const std::uint64_t count = get_le(bytes, 20, 4);
  index.file_size = get_le(bytes, 24, 8);
  const ChunkerParams& p = index.params;
  if (!usable_chunker(p)) {
    return fail("unusable chunk sizes (min " + std::to_string(p.min_size) + ", average " + std::to_string(p.avg_size) +
                ", max " + std::to_string(p.max_size) + ")");
  }
  if (index.file_size != file_size) {
    return fail("made for a file of " + std::to_string(index.file_size) + " bytes, not " + std::to_string(file_size));
  }
  if (v2) {
    index.has_pack = true;
    index.pack_size = get_le(bytes, 32, 8);
    index.window = static_cast<std::uint32_t>(get_le(bytes, 40, 4));
    if (index.window > MAX_PACK_WINDOW) {
      return fail("unusable pack window " + std::to_string(index.window) + " (at most " +
                  std::to_string(MAX_PACK_WINDOW) + ")");
    }
    index.block_size = static_cast<std::uint32_t>(get_le(bytes, 44, 4));
    // Zero means the index carries no block hashes. Any other size must be a power of two, which
    // has no bit in common with the number below it: 4096 & 4095 is 0, while 6144 & 6143 is 4096.
    if (index.block_size != 0 && (index.block_size < MIN_BLOCK_SIZE || index.block_size > MAX_BLOCK_SIZE ||
                                  (index.block_size & (index.block_size - 1)) != 0)) {
      return fail("unusable block size " + std::to_string(index.block_size));
    }
  }
  // Bounded before the count is used for sizes, loops and the resize, so a damaged header cannot
  // ask for a huge allocation.
  if (count > MAX_INDEX_CHUNKS) return fail(too_many_chunks(count));
  std::uint64_t expected = v2 ? packed_index_size(count) : chunk_index_size(count);
  // When the records themselves are cut short, their lengths cannot be read; the size comparison
  // below then reports the error.
  if (v2 && index.block_size > 0 && bytes.size() >= expected) {
    // The lengths come before the block hashes: their count follows from them.
    std::uint64_t blocks = 0;
    for (std::size_t i = 0; i < count; ++i) {
      blocks += blocks_in(get_le(bytes, header + i * record, 4), index.block_size);
    }
    if (blocks > MAX_BLOCK_HASHES) {
      return fail(std::to_string(blocks) + " block hashes, more than " + std::to_string(MAX_BLOCK_HASHES));
    }
    expected += 4 * blocks;
  }
  // An exact match, so trailing bytes are refused too. It also keeps the record and hash reads
  // below within the input.
  if (bytes.size() != expected) {
    return fail(std::to_string(bytes.size()) + " bytes where " + std::to_string(count) + " chunks take " +
                std::to_string(expected));
  }
  index.chunks.resize(count);
  std::uint64_t sum = 0;
  std::uint64_t packed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t at = header + i * record;
    IndexedChunk& c = index.chunks[i];
    c.length = static_cast<std::uint32_t>(get_le(bytes, at, 4));
    at += 4;
    // Only the last chunk of a file may end before the minimum size.
    const std::uint32_t least = i + 1 == count ? 1 : p.min_size;
    if (c.length < least || c.length > p.max_size) {
      return fail("chunk " + std::to_string(i) + " is " + std::to_string(c.length) + " bytes, outside " +
                  std::to_string(least) + " to " + std::to_string(p.max_size));
    }
    if (v2) {
      c.packed_length = static_cast<std::uint32_t>(get_le(bytes, at, 4));
      at += 4;
      // A frame is never larger than the chunk: one that would be is stored raw.
      if (c.packed_length == 0 || c.packed_length > c.length) {
        return fail("chunk " + std::to_string(i) + " packs into " + std::to_string(c.packed_length) +
                    " bytes, outside 1 to its " + std::to_string(c.length));
      }
      packed += c.packed_length;
    }
    c.fingerprint = get_le(bytes, at, 8);
    std::memcpy(c.digest.data(), bytes.data() + at + 8, c.digest.size());
    sum += c.length;  // at most 2^19 chunks of at most 4 MiB: no overflow
  }
  // Each length may be in range while the whole is not: the chunks must cover the file without gap
  // or excess.
  if (sum != file_size) {
    return fail("the chunks add up to " + std::to_string(sum) + " bytes, not " + std::to_string(file_size));
  }
  if (v2 && packed != index.pack_size) {
    return fail("the packed chunks add up to " + std::to_string(packed) + " bytes, not " +
                std::to_string(index.pack_size));
  }
  if (v2 && index.block_size > 0) {
    const std::size_t first = header + count * record;
    // What follows the records is just the hashes, since the total size was matched above; the
    // division leaves no remainder.
    index.block_hashes.resize((bytes.size() - first) / 4);
    for (std::size_t b = 0; b < index.block_hashes.size(); ++b) {
      index.block_hashes[b] = static_cast<std::uint32_t>(get_le(bytes, first + 4 * b, 4));
    }
  }
  return index;
}

// Gives a plain index: the pack fields keep their defaults. An empty file yields no chunks and a
// size of 0.
Result<ChunkIndex> index_file(const std::filesystem::path& path, const ChunkerParams& params,
                              std::uint64_t max_chunks) {
  auto file = platform::File::open_read(path);
  if (!file) return fail(std::move(file).error());
  ChunkIndex index;
  index.params = params;
  FileChunker chunker(*file, params);
  for (;;) {
    auto chunk = chunker.next();
    if (!chunk) return fail(std::move(chunk).error());
    if (!*chunk) break;
    // Reached only when there is one chunk too many, so a file of exactly max_chunks chunks is
    // accepted.
    if (index.chunks.size() == max_chunks) return fail(too_many_chunks(index.chunks.size() + 1, max_chunks));
    const auto bytes = (*chunk)->bytes;
    // Both hashes are taken now because the view points into the chunker's buffer, which the
    // following next() may move or overwrite.
    index.chunks.push_back({static_cast<std::uint32_t>(bytes.size()), chunk_fingerprint(bytes), chunk_digest(bytes)});
    index.file_size += bytes.size();
  }
  return index;
}

}  // namespace orvanta
