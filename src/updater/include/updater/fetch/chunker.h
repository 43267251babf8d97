#pragma once
// Content-defined chunking: a file is cut where a rolling gear hash of its
// last bytes meets a mask, so a cut depends on the bytes around it and not on
// its offset. An insertion or a deletion then moves the cuts near it only;
// the chunks after it are the same bytes as before and can be reused. The
// publisher and the launcher cut with the same parameters (written into each
// chunk index), so the chunks of an installed copy meet those of the index.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"
#include "platform/platform.h"

namespace orvanta {

struct ChunkerParams {
  std::uint32_t min_size = 0;  // no cut before this many bytes (the last chunk of a file may be shorter)
  std::uint32_t avg_size = 0;  // a power of two: the chunk size the masks aim at
  std::uint32_t max_size = 0;  // always a cut here
  bool operator==(const ChunkerParams&) const = default;
};

// What the publisher writes, chosen by measurement (bench_delta --sweep): an
// index of about 0.11 % of its file, and 8 to 128 KiB fetched around a change.
// Smaller chunks fetched hardly less and made the index larger; larger ones
// fetched up to a third more around scattered changes and moved blocks.
inline constexpr ChunkerParams DEFAULT_CHUNKER{8 * 1024, 32 * 1024, 128 * 1024};

// The parameters a launcher accepts from an index: 4 KiB <= min < avg < max
// <= 4 MiB with avg a power of two. Smaller chunks would make an index (and
// its tables in memory) large; a larger maximum would make the buffers large.
inline constexpr std::uint32_t MIN_CHUNK_FLOOR = 4 * 1024;
inline constexpr std::uint32_t MAX_CHUNK_CEILING = 4 * 1024 * 1024;
bool usable_chunker(const ChunkerParams& p);

// The length of the chunk that begins at data[0]. `data` must hold at least
// max_size bytes, or everything up to the end of the file. For usable
// parameters only.
std::size_t cut_point(const ChunkerParams& p, std::span<const unsigned char> data);

// One chunk of a file as FileChunker hands it out.
struct ChunkView {
  std::uint64_t offset = 0;
  std::span<const unsigned char> bytes;  // valid until the next call of next()
};

// Reads a file from `start` to its end and cuts it into chunks, streaming:
// it holds a few megabytes, never the whole file. Its reads name their
// offsets, so the file's position does not matter.
class FileChunker {
 public:
  // `file` must outlive the chunker; `p` must be usable.
  FileChunker(platform::File& file, const ChunkerParams& p, std::uint64_t start = 0);

  // The next chunk, none after the last one, or the system's text of a read.
  [[nodiscard]] Result<std::optional<ChunkView>> next();

 private:
  [[nodiscard]] Result<void> refill();

  platform::File& file_;
  ChunkerParams params_;
  std::size_t capacity_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t begin_ = 0;  // the first byte not yet handed out
  std::size_t end_ = 0;    // the end of the bytes read
  std::uint64_t offset_;   // the file offset of buffer_[begin_]
  bool eof_ = false;
};

}  // namespace orvanta
