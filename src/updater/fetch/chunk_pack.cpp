/*
 * Compresses single chunks with zstd and restores them, each against the file bytes just before it
 * as a prefix. A chunk that does not shrink is stored raw, and the reader knows it by its packed
 * size being equal to its full size. Both sides must therefore be given the same preceding bytes
 * and the exact chunk length.
 */
#include "updater/fetch/chunk_pack.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>
#include <new>

namespace orvanta {

struct ChunkPacker::Context {
  ZSTD_CCtx* cctx = nullptr;
  int level = PACK_LEVEL;
  ~Context() { ZSTD_freeCCtx(cctx); }
};

ChunkPacker::ChunkPacker(int level) : context_(std::make_unique<Context>()) {
  context_->cctx = ZSTD_createCCtx();
  context_->level = level;
  // context_ is already built here, so the throw still destroys it; ZSTD_freeCCtx accepts null.
  if (context_->cctx == nullptr) throw std::bad_alloc();
}

ChunkPacker::~ChunkPacker() = default;

// Starts from a reset context, so no setting or prefix of an earlier chunk carries over. The
// prefix is referenced, not copied, and must stay in place until the compression ends.
Result<std::string> ChunkPacker::pack(std::span<const unsigned char> chunk, std::span<const unsigned char> before) {
  ZSTD_CCtx* c = context_->cctx;
  (void)ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
  // The chunk's digest checks what comes out: no checksum of zstd's own, and
  // no dictionary number to look up.
  const bool set = !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, context_->level)) &&
                   !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0)) &&
                   !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_dictIDFlag, 0)) &&
                   (before.empty() || !ZSTD_isError(ZSTD_CCtx_refPrefix(c, before.data(), before.size())));
  if (!set) return fail(std::string("zstd: cannot set up the compression"));
  std::string out(ZSTD_compressBound(chunk.size()), '\0');
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), chunk.data(), chunk.size());
  if (ZSTD_isError(n)) return fail("zstd: " + std::string(ZSTD_getErrorName(n)));
  // Equal size counts as raw too: a 1000-byte chunk with a 1000-byte frame would otherwise be
  // copied out by unpack() as if the frame were its content.
  if (n >= chunk.size()) return std::string(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  out.resize(n);
  return out;
}

struct ChunkUnpacker::Context {
  ZSTD_DCtx* dctx = nullptr;
  ~Context() { ZSTD_freeDCtx(dctx); }
};

ChunkUnpacker::ChunkUnpacker() : context_(std::make_unique<Context>()) {
  context_->dctx = ZSTD_createDCtx();
  if (context_->dctx == nullptr) throw std::bad_alloc();
}

ChunkUnpacker::~ChunkUnpacker() = default;

// out must have exactly the chunk's length, as that decides between copying and inflating. The
// content is not verified here; the caller compares the digest.
Result<void> ChunkUnpacker::unpack(std::span<const unsigned char> packed, std::span<const unsigned char> before,
                                   std::span<unsigned char> out) {
  if (packed.size() == out.size()) {
    std::memcpy(out.data(), packed.data(), out.size());
    return {};
  }
  ZSTD_DCtx* d = context_->dctx;
  (void)ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
  if (!before.empty()) {
    if (const std::size_t r = ZSTD_DCtx_refPrefix(d, before.data(), before.size()); ZSTD_isError(r)) {
      return fail("not a zstd frame (" + std::string(ZSTD_getErrorName(r)) + ")");
    }
  }
  // Into the chunk's own buffer and no further: zstd stops with "destination
  // buffer is too small" rather than write past it.
  const std::size_t n = ZSTD_decompressDCtx(d, out.data(), out.size(), packed.data(), packed.size());
  if (ZSTD_isError(n)) {
    if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) {
      return fail("inflates past its " + std::to_string(out.size()) + " bytes");
    }
    return fail("not a zstd frame (" + std::string(ZSTD_getErrorName(n)) + ")");
  }
  // A valid frame may also come out short, which would leave the tail of out unwritten.
  if (n != out.size()) return fail("inflates to " + std::to_string(n) + " bytes, not " + std::to_string(out.size()));
  return {};
}

}  // namespace orvanta
