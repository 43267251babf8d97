#pragma once
// One chunk's entry in a chunk pack (see chunk_index.h): a zstd frame that
// may refer to the window of the file just before the chunk, or the chunk's
// own bytes where no frame is shorter. The publisher packs, launchers unpack;
// an entry is trusted only once the unpacked bytes meet the chunk's SHA-256.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace orvanta {

// What the publisher writes: a high level (the pack is made once and fetched
// by every player) and a window of 1 MiB. Measured on a 136 MB shared library
// cut into 32 KiB chunks: each chunk on its own packs to 1.29x the size of
// `zstd -19` of the whole file, with 128 KiB of window 1.14x, with 1 MiB
// 1.06x; game data that is compressed already gains nothing either way.
inline constexpr int PACK_LEVEL = 19;
inline constexpr std::uint32_t PACK_WINDOW = 1024 * 1024;

// Packs chunks one after another, reusing one compression context (at a high
// level its tables are large: one per thread, not one per chunk).
class ChunkPacker {
 public:
  explicit ChunkPacker(int level = PACK_LEVEL);
  ~ChunkPacker();
  ChunkPacker(const ChunkPacker&) = delete;
  ChunkPacker& operator=(const ChunkPacker&) = delete;

  // The pack entry of `chunk`, whose file has the bytes `before` just before
  // it (at most the window, fewer at the file's start). Its length is below
  // the chunk's unless it is the chunk itself. Fails with "zstd: {reason}".
  [[nodiscard]] Result<std::string> pack(std::span<const unsigned char> chunk, std::span<const unsigned char> before);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Unpacks entries one after another, reusing one decompression context.
class ChunkUnpacker {
 public:
  ChunkUnpacker();
  ~ChunkUnpacker();
  ChunkUnpacker(const ChunkUnpacker&) = delete;
  ChunkUnpacker& operator=(const ChunkUnpacker&) = delete;

  // Fills `out` (exactly the chunk's listed length) from the entry `packed`,
  // with the same `before` as it was packed with. An entry as long as `out`
  // is the chunk itself. The output never grows past `out`: fails with
  // "inflates past its {} bytes" for a frame that holds more,
  // "inflates to {} bytes, not {}" for one that holds less, and
  // "not a zstd frame ({reason})" for anything else.
  [[nodiscard]] Result<void> unpack(std::span<const unsigned char> packed, std::span<const unsigned char> before,
                                    std::span<unsigned char> out);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace orvanta
