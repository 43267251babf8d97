#pragma once
// A file's chunk index: the content-defined chunks of one release file, each
// with its length, a fingerprint and its SHA-256, and the chunker parameters
// that cut them. The publisher writes one next to the release for every large
// file; a launcher that has an older copy of the file cuts that copy the same
// way, reuses the chunks it finds there and fetches only the others.
//
// The fingerprint finds a chunk in the older copy: a 64-bit hash that costs a
// tenth of SHA-256, so that looking through a copy of a game's archive is
// faster than downloading it. A match by length and fingerprint is taken on
// trust, for the file's own SHA-256 checks the result; the chunk's SHA-256
// checks what an earlier run left in a part file.
//
// Two formats, both read by launchers (all numbers little-endian, fixed
// records). Version 1, without a pack:
//   offset 0   8 bytes  "OVRCHNK1"
//          8   4        min chunk size
//         12   4        average chunk size (a power of two)
//         16   4        max chunk size
//         20   4        number of chunks n
//         24   8        the file's size
//         32   n x 44   per chunk: its length (4 bytes), its fingerprint (8 bytes),
//                       its SHA-256 (32 bytes)
// Version 2 describes the chunk pack beside the index as well: every chunk
// of the file in file order, each a zstd frame or, where compression does not
// shrink it, the chunk's own bytes (a packed length equal to the length).
// A chunk's frame may refer to the `window` bytes of the file just before
// the chunk, which a launcher has written by then (the part file grows in
// file order), so small chunks still compress almost as well as the whole
// file does.
//   offset 0   8 bytes  "OVRCHNKP"
//          8   4        min chunk size
//         12   4        average chunk size
//         16   4        max chunk size
//         20   4        number of chunks n
//         24   8        the file's size
//         32   8        the pack's size (the packed lengths added up)
//         40   4        window
//         44   4        block size b: 0, or a power of two from 512 to 65536
//         48   n x 48   per chunk: its length (4 bytes), its packed length (4),
//                       its fingerprint (8), its SHA-256 (32)
//   then, when b > 0, for each chunk in order the block hash (4 bytes) of each
//   of its blocks: its bytes cut every b bytes from its start, the last block
//   maybe shorter. A chunk that no seed holds whole may still be found block
//   by block next to a neighbour that a seed does hold (an edit that kept the
//   length, a tar's changed headers), and only its changed blocks fetched.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "updater/fetch/chunker.h"
#include "updater/sha256.h"

namespace orvanta {

inline constexpr std::string_view CHUNK_INDEX_MAGIC = "OVRCHNK1";
inline constexpr std::size_t CHUNK_INDEX_HEADER = 32;
inline constexpr std::size_t CHUNK_INDEX_RECORD = 4 + 8 + Sha256::DIGEST_SIZE;
inline constexpr std::string_view PACKED_INDEX_MAGIC = "OVRCHNKP";
inline constexpr std::size_t PACKED_INDEX_HEADER = 48;
inline constexpr std::size_t PACKED_INDEX_RECORD = 4 + 4 + 8 + Sha256::DIGEST_SIZE;
// The most of the file before a chunk that its frame may refer to: what a
// launcher keeps in memory of what it wrote last.
inline constexpr std::uint32_t MAX_PACK_WINDOW = 8 * 1024 * 1024;
inline constexpr std::uint32_t MIN_BLOCK_SIZE = 512;
inline constexpr std::uint32_t MAX_BLOCK_SIZE = 64 * 1024;
// The most block hashes an index may list (8 MiB of them): the publisher
// makes its blocks larger before a file would need more.
inline constexpr std::uint64_t MAX_BLOCK_HASHES = 1u << 21;
// The most chunks an index may list: about 23 MB of index, or 16 GiB of file
// at the default average size.
inline constexpr std::uint32_t MAX_INDEX_CHUNKS = 1u << 19;

struct IndexedChunk {
  std::uint32_t length = 0;
  std::uint64_t fingerprint = 0;
  Sha256::Digest digest{};
  std::uint32_t packed_length = 0;  // in the pack (version 2); 0 in a version 1 index
  bool operator==(const IndexedChunk&) const = default;
};

struct ChunkIndex {
  ChunkerParams params;
  std::uint64_t file_size = 0;
  std::vector<IndexedChunk> chunks;  // in file order; their lengths add up to file_size
  // Version 2: the pack beside the index. A version 1 index has none.
  bool has_pack = false;
  std::uint64_t pack_size = 0;
  std::uint32_t window = 0;
  std::uint32_t block_size = 0;              // 0: no block hashes
  std::vector<std::uint32_t> block_hashes;  // of every chunk's blocks, in order
  bool operator==(const ChunkIndex&) const = default;
};

// The server path of the pack beside the packed index at `index_path`
// ("{path}.pack-index" has "{path}.pack"), or none for an index named
// otherwise.
std::optional<std::string> pack_path_of(std::string_view index_path);

// The hash of one block of a chunk: the low 32 bits of its fingerprint. It
// only finds a block; the chunk's SHA-256 checks it.
std::uint32_t block_hash(std::span<const unsigned char> bytes);

// The number of blocks of `block_size` bytes in a chunk of `length` bytes.
constexpr std::uint64_t blocks_in(std::uint64_t length, std::uint32_t block_size) {
  return (length + block_size - 1) / block_size;
}

// The SHA-256 of one chunk's bytes.
Sha256::Digest chunk_digest(std::span<const unsigned char> bytes);

// The fingerprint of one chunk's bytes: four lanes of multiply-rotate rounds
// over 8-byte little-endian words, the rest folded in, then mixed. Part of the
// index format: it never changes.
std::uint64_t chunk_fingerprint(std::span<const unsigned char> bytes);

// The SHA-256 of bytes in memory (an index file) as 64 lower-case hex digits,
// as the manifest lists it.
std::string sha256_hex_of(std::string_view bytes);

// The index in its file format: version 2 when it has a pack, else 1.
std::string encode_chunk_index(const ChunkIndex& index);

// The size in bytes of a version 1 index of `chunks` chunks.
constexpr std::uint64_t chunk_index_size(std::uint64_t chunks) {
  return CHUNK_INDEX_HEADER + chunks * CHUNK_INDEX_RECORD;
}
// The size in bytes of a version 2 index of `chunks` chunks, without block
// hashes.
constexpr std::uint64_t packed_index_size(std::uint64_t chunks) {
  return PACKED_INDEX_HEADER + chunks * PACKED_INDEX_RECORD;
}
// The most a version 2 index may take.
constexpr std::uint64_t max_packed_index_size() { return packed_index_size(MAX_INDEX_CHUNKS) + 4 * MAX_BLOCK_HASHES; }

// Reads an index of either version of a file of `file_size` bytes, strictly:
// every field is checked before it is used. Fails with one of
//   "not a chunk index" (too short, or another format),
//   "unusable pack window {} (at most {})",
//   "unusable block size {}",
//   "{} block hashes, more than {}",
//   "chunk {} packs into {} bytes, outside 1 to its {}",
//   "the packed chunks add up to {} bytes, not {}" (version 2 only),
//   "unusable chunk sizes (min {}, average {}, max {})",
//   "made for a file of {} bytes, not {}",
//   "{} chunks, more than {}",
//   "{} bytes where {} chunks take {}",
//   "chunk {} is {} bytes, outside {} to {}" (chunks counted from 0),
//   "the chunks add up to {} bytes, not {}".
[[nodiscard]] Result<ChunkIndex> parse_chunk_index(std::string_view bytes, std::uint64_t file_size);

// Cuts the file at `path` with `params` (usable ones) and hashes every chunk,
// streaming. Fails with the system's text of an open or a read, or with
// "{} chunks, more than {}" for a file that has more than `max_chunks`.
[[nodiscard]] Result<ChunkIndex> index_file(const std::filesystem::path& path, const ChunkerParams& params,
                                            std::uint64_t max_chunks = MAX_INDEX_CHUNKS);

}  // namespace orvanta
