/*
 * Writes, parses and builds the binary index that lists a file's chunks by length and SHA-256. The
 * layout is the magic, three chunk sizes, the chunk count and the file size, then one record per
 * chunk, with all integers little-endian. The encoder and the parser each spell out that layout,
 * so they have to change together. index_file makes the same structure from a file on disk,
 * hashing each chunk as the chunker yields it.
 */
#include "updater/chunk_index.h"

#include <cstring>

#include "base/hex.h"
#include "platform/platform.h"

namespace orvanta {
namespace {

// The shifts put the lowest byte first whatever the machine's own byte order: 0x01020304 is
// written as 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Starts at the highest byte and shifts it up as the lower ones join, undoing put_u32 and put_u64.
// Nothing is checked here: the caller makes sure that `width` bytes exist at `at`.
std::uint64_t get_le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

std::string too_many_chunks(std::uint64_t count) {
  return std::to_string(count) + " chunks, more than " + std::to_string(MAX_INDEX_CHUNKS);
}

}  // namespace

Sha256::Digest chunk_digest(std::span<const unsigned char> bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.finish();
}

std::string sha256_hex_of(std::string_view bytes) {
  const Sha256::Digest digest = chunk_digest({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  return encode_hex(digest.data(), digest.size());
}

std::string encode_chunk_index(const ChunkIndex& index) {
  std::string out;
  out.reserve(chunk_index_size(index.chunks.size()));
  out.append(CHUNK_INDEX_MAGIC);
  // The order of these fields fixes the offsets that parse_chunk_index reads: 8, 12, 16, 20 and
  // 24.
  put_u32(out, index.params.min_size);
  put_u32(out, index.params.avg_size);
  put_u32(out, index.params.max_size);
  put_u32(out, static_cast<std::uint32_t>(index.chunks.size()));
  put_u64(out, index.file_size);
  for (const IndexedChunk& c : index.chunks) {
    put_u32(out, c.length);
    out.append(reinterpret_cast<const char*>(c.digest.data()), c.digest.size());
  }
  return out;
}

Result<ChunkIndex> parse_chunk_index(std::string_view bytes, std::uint64_t file_size) {
  // The length is checked first, so the fixed offsets read below lie within the input.
  if (bytes.size() < CHUNK_INDEX_HEADER || !bytes.starts_with(CHUNK_INDEX_MAGIC)) return fail("not a chunk index");
  ChunkIndex index;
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
  // The count comes from the input, so it is bounded before a size is computed from it or memory
  // is reserved for it.
  if (count > MAX_INDEX_CHUNKS) return fail(too_many_chunks(count));
  // An exact match, so the loop below can't read past the end and no extra bytes may follow the
  // last record.
  if (bytes.size() != chunk_index_size(count)) {
    return fail(std::to_string(bytes.size()) + " bytes where " + std::to_string(count) + " chunks take " +
                std::to_string(chunk_index_size(count)));
  }
  index.chunks.resize(count);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = CHUNK_INDEX_HEADER + i * CHUNK_INDEX_RECORD;
    IndexedChunk& c = index.chunks[i];
    c.length = static_cast<std::uint32_t>(get_le(bytes, at, 4));
    // Only the last chunk of a file may end before the minimum size.
    const std::uint32_t least = i + 1 == count ? 1 : p.min_size;
    if (c.length < least || c.length > p.max_size) {
      return fail("chunk " + std::to_string(i) + " is " + std::to_string(c.length) + " bytes, outside " +
                  std::to_string(least) + " to " + std::to_string(p.max_size));
    }
    std::memcpy(c.digest.data(), bytes.data() + at + 4, c.digest.size());
    sum += c.length;  // at most 2^19 chunks of at most 4 MiB: no overflow
  }
  // Each length may be in range and the whole still describe another file; only the sum shows
  // that.
  if (sum != file_size) {
    return fail("the chunks add up to " + std::to_string(sum) + " bytes, not " + std::to_string(file_size));
  }
  return index;
}

Result<ChunkIndex> index_file(const std::filesystem::path& path, const ChunkerParams& params) {
  auto file = platform::File::open_read(path);
  if (!file) return fail(std::move(file).error());
  ChunkIndex index;
  index.params = params;
  FileChunker chunker(*file, params);
  for (;;) {
    auto chunk = chunker.next();
    if (!chunk) return fail(std::move(chunk).error());
    // An empty optional inside a successful result marks the end of the file.
    if (!*chunk) break;
    // Tested before the chunk is added: exactly MAX_INDEX_CHUNKS chunks are accepted, and the next
    // one fails.
    if (index.chunks.size() == MAX_INDEX_CHUNKS) return fail(too_many_chunks(index.chunks.size() + 1));
    const auto bytes = (*chunk)->bytes;
    index.chunks.push_back({static_cast<std::uint32_t>(bytes.size()), chunk_digest(bytes)});
    // Counted from the chunks themselves, so the sum that parse_chunk_index checks agrees with
    // this field.
    index.file_size += bytes.size();
  }
  return index;
}

}  // namespace orvanta
