#include "updater/fetch/file_patch.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "platform/mapped_file.h"

namespace orvanta {
namespace {

// Frames made at once at most: at PATCH_LEVEL each takes about 200 MiB.
constexpr unsigned kMaxThreads = 8;
// zstd's bounds of a window (its stable interface leaves them out), and the
// longest frame header.
constexpr int kWindowLogMin = 10;
constexpr int kWindowLogMax = sizeof(std::size_t) == 4 ? 30 : 31;
constexpr std::size_t kFrameHeaderMax = 18;

// The window a frame needs to reach the base's first byte from its last.
int window_log_for(std::uint64_t reach) {
  int log = kWindowLogMin;
  while (log < kWindowLogMax && (std::uint64_t{1} << log) < reach) ++log;
  return log;
}

struct CompressContext {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  CompressContext() {
    if (cctx == nullptr) throw std::bad_alloc();
  }
  ~CompressContext() { ZSTD_freeCCtx(cctx); }
  CompressContext(const CompressContext&) = delete;
  CompressContext& operator=(const CompressContext&) = delete;
};

// One frame: `segment` with all of `base` before it.
Result<std::string> make_frame(ZSTD_CCtx* c, std::span<const unsigned char> base, std::span<const unsigned char> segment,
                               int level) {
  (void)ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
  // The file's SHA-256 checks what comes out: no checksum of zstd's own. The
  // frame says its length, which bounds a launcher's buffer.
  bool set = !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level)) &&
             !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log_for(base.size() + segment.size()))) &&
             !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1)) &&
             !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0)) &&
             !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1));
  // libzstd 1.5.4 makes only the prefix's last part searchable for long
  // matches when it compresses on the calling thread, and all of it on a
  // worker of its own: the tar of a game's data patched to 29.5 KB on the
  // caller, 17.0 KB on a worker. A library built without threads does the
  // former.
  (void)ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, 1);
  if (set && !base.empty()) set = !ZSTD_isError(ZSTD_CCtx_refPrefix(c, base.data(), base.size()));
  if (!set) return fail(std::string("zstd: cannot set up the compression"));
  std::string out(ZSTD_compressBound(segment.size()), '\0');
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), segment.data(), segment.size());
  if (ZSTD_isError(n)) return fail("zstd: " + std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

}  // namespace

Result<std::optional<std::string>> make_patch(std::span<const unsigned char> base,
                                              std::span<const unsigned char> target, const PatchMaking& making) {
  const std::size_t frames = std::max<std::size_t>(1, (target.size() + PATCH_SEGMENT - 1) / PATCH_SEGMENT);
  std::vector<std::string> made(frames);
  std::vector<std::optional<std::string>> errors(frames);
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> too_long{false};
  auto work = [&] {
    try {
      CompressContext context;
      for (std::size_t i = next++; i < frames && !too_long; i = next++) {
        const std::size_t at = i * PATCH_SEGMENT;
        const std::size_t n = std::min<std::size_t>(PATCH_SEGMENT, target.size() - at);
        auto frame = make_frame(context.cctx, base, target.subspan(at, n), making.level);
        if (!frame) {
          errors[i] = std::move(frame).error();
          too_long = true;  // stops the others
          continue;
        }
        if (total += frame->size(); total > making.give_up_above) too_long = true;
        made[i] = std::move(*frame);
      }
    } catch (const std::bad_alloc&) {
      errors[0] = "zstd: out of memory";
      too_long = true;
    }
  };
  unsigned threads = making.threads != 0 ? making.threads : std::min(kMaxThreads, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, frames));
  {
    std::vector<std::jthread> lanes;
    for (unsigned t = 1; t < threads; ++t) lanes.emplace_back(work);
    work();
  }
  for (auto& e : errors) {
    if (e) return fail(std::move(*e));
  }
  if (too_long) return std::optional<std::string>();
  std::string patch;
  patch.reserve(static_cast<std::size_t>(total.load()));
  for (const std::string& f : made) patch += f;
  return std::optional<std::string>(std::move(patch));
}

struct PatchApplier::Context {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  ~Context() { ZSTD_freeDCtx(dctx); }
};

PatchApplier::PatchApplier() : context_(std::make_unique<Context>()) {
  if (context_->dctx == nullptr) throw std::bad_alloc();
}

PatchApplier::~PatchApplier() = default;

expected<void, PatchError> PatchApplier::apply(const PatchSource& read, const std::filesystem::path& base,
                                               std::uint64_t size, const PatchSink& sink) {
  auto refuse = [](std::string text) { return unexpected(PatchError{PatchError::Kind::Patch, std::move(text)}); };
  auto zstd_text = [](std::size_t r) { return "not a zstd frame (" + std::string(ZSTD_getErrorName(r)) + ")"; };
  ZSTD_DCtx* d = context_->dctx;
  std::vector<unsigned char> in(ZSTD_DStreamInSize());
  std::vector<unsigned char> out(ZSTD_DStreamOutSize());
  std::size_t in_pos = 0;
  std::size_t in_end = 0;
  bool at_end = false;
  // More of the patch behind what is still held; false at its end.
  auto fill = [&]() -> Result<bool> {
    if (at_end) return false;
    if (in_pos > 0) {
      std::memmove(in.data(), in.data() + in_pos, in_end - in_pos);
      in_end -= in_pos;
      in_pos = 0;
    }
    while (in_end < in.size()) {
      auto got = read(in.data() + in_end, in.size() - in_end);
      if (!got) return fail(std::move(got).error());
      if (*got == 0) {
        at_end = true;
        break;
      }
      in_end += *got;
    }
    return true;
  };
  std::uint64_t done = 0;
  auto short_text = [&] { return "ends after " + std::to_string(done) + " of its " + std::to_string(size) + " bytes"; };
  for (;;) {
    // A frame's header says how much it holds: checked before anything of
    // it is decoded, so that no buffer grows past a segment.
    if (in_end - in_pos < kFrameHeaderMax) {
      if (auto more = fill(); !more) return refuse(std::move(more).error());
    }
    if (in_pos == in_end) break;
    const unsigned long long length = ZSTD_getFrameContentSize(in.data() + in_pos, in_end - in_pos);
    if (length == ZSTD_CONTENTSIZE_ERROR) return refuse("not a zstd frame (no frame header)");
    if (length == ZSTD_CONTENTSIZE_UNKNOWN) return refuse("a frame that does not say its length");
    if (length > size - done) return refuse("inflates past its " + std::to_string(size) + " bytes");
    if (length > PATCH_SEGMENT) {
      return refuse("a frame of " + std::to_string(length) + " bytes, more than " +
                    std::to_string(PATCH_SEGMENT));
    }
    // Mapped for this frame only: the pages it touched leave this process's
    // memory with the mapping.
    auto mapped = platform::MappedFile::open(base);
    if (!mapped) return refuse("the base: " + mapped.error());
    const auto prefix = mapped->bytes();
    (void)ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
    // The frame's window reaches back over the whole base; its buffer is no
    // longer than the frame's own length, checked above.
    if (const std::size_t r = ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kWindowLogMax); ZSTD_isError(r)) {
      return refuse(zstd_text(r));
    }
    if (!prefix.empty()) {
      if (const std::size_t r = ZSTD_DCtx_refPrefix(d, prefix.data(), prefix.size()); ZSTD_isError(r)) {
        return refuse(zstd_text(r));
      }
    }
    const std::uint64_t frame_end = done + length;
    for (;;) {
      ZSTD_inBuffer ib{in.data(), in_end, in_pos};
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      const std::size_t r = ZSTD_decompressStream(d, &ob, &ib);
      const bool moved = ib.pos != in_pos || ob.pos > 0;
      in_pos = ib.pos;
      if (ZSTD_isError(r)) return refuse(zstd_text(r));
      if (ob.pos > frame_end - done) return refuse("inflates past its " + std::to_string(size) + " bytes");
      if (ob.pos > 0) {
        if (auto taken = sink({out.data(), ob.pos}); !taken) {
          return unexpected(PatchError{PatchError::Kind::Sink, std::move(taken).error()});
        }
        done += ob.pos;
      }
      if (r == 0) break;  // the frame is decoded and all of it handed on
      if (!moved || in_pos == in_end) {
        auto more = fill();
        if (!more) return refuse(std::move(more).error());
        if (!*more && !moved) return refuse(short_text());
      }
    }
    if (done != frame_end) return refuse(short_text());
  }
  if (done != size) return refuse(short_text());
  return {};
}

}  // namespace orvanta
