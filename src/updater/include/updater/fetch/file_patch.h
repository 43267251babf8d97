#pragma once
// A patch from the release before: the new file as a run of zstd frames, each
// of at most PATCH_SEGMENT bytes of it, each referring to the whole earlier
// file (its base) as the bytes just before it. A frame reaches into the base
// at any distance (long-distance matching), so a file whose bytes moved, or
// whose every tar header changed, costs about what changed; and as each frame
// holds a segment only, a launcher decodes it with a buffer of one segment
// while the base stays a mapping of the installed file. The publisher makes
// patches, launchers apply them; a patch is trusted only once the whole
// output meets the manifest's SHA-256.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace orvanta {

// Bytes of the new file per frame: what a launcher's decoder holds at most.
// Frames of 8 MiB made the tar of a game's data (43.9 MB, every member's
// header changed) 0.6 % longer than one frame of the whole file.
inline constexpr std::uint64_t PATCH_SEGMENT = std::uint64_t{8} << 20;
// The publisher's level. Each frame makes the base's last 32 MiB searchable
// again before it starts, so a frame costs some seconds on a core whatever
// the file (measured: 40-60 s per frame of a 136 MB library, 9 s per frame
// of a 44 MB tar).
inline constexpr int PATCH_LEVEL = 19;
// The quick look first, which takes a fraction of a second per frame: a file
// whose patch at this level is more than twice what the release may keep
// gets no patch at all (at PATCH_LEVEL a patch came out 0.72-0.75 times as
// long).
inline constexpr int PATCH_TRIAL_LEVEL = 3;
// Neither the base nor the new file of a patch is larger: the time to make
// one grows with both, and a launcher maps the base whole.
inline constexpr std::uint64_t PATCH_MAX_FILE_SIZE = std::uint64_t{512} << 20;

// How a patch is made; the defaults are the publisher's.
struct PatchMaking {
  int level = PATCH_LEVEL;
  unsigned threads = 0;  // frames made at once; 0: one per core, at most 8 (each takes about 200 MiB)
  // A patch that would come out longer is not finished: none is made.
  std::uint64_t give_up_above = UINT64_MAX;
};

// The patch that turns `base` into `target`, or none when it would be longer
// than making.give_up_above. Fails with "zstd: {reason}".
[[nodiscard]] Result<std::optional<std::string>> make_patch(std::span<const unsigned char> base,
                                                            std::span<const unsigned char> target,
                                                            const PatchMaking& making = {});

// Why applying a patch stopped.
struct PatchError {
  enum class Kind {
    Patch,  // the patch, or its base, does not make the file: `text` says how
    Sink,   // the output could not be taken: `text` is the sink's
  };
  Kind kind = Kind::Patch;
  std::string text;
};

// The next bytes of the patch into the buffer, 0 at its end; a read error's text.
using PatchSource = std::function<Result<std::size_t>(unsigned char* buffer, std::size_t size)>;
// The next piece of the file.
using PatchSink = std::function<Result<void>(std::span<const unsigned char> bytes)>;

// Applies patches one after another, reusing one decompression context.
class PatchApplier {
 public:
  PatchApplier();
  ~PatchApplier();
  PatchApplier(const PatchApplier&) = delete;
  PatchApplier& operator=(const PatchApplier&) = delete;

  // Reads the patch from `read` to its end and hands exactly `size` bytes of
  // output to `sink`, each frame decoded with the file at `base` (mapped
  // anew for each frame, never read into the heap) as its prefix. The
  // output never grows past `size`. Fails (kind Patch) with "the base: {system
  // error}", "not a zstd frame ({reason})", "a frame that does not say its
  // length", "a frame of {n} bytes, more than {PATCH_SEGMENT}", "inflates
  // past its {size} bytes", "ends after {n} of its {size} bytes" or the read's
  // text; (kind Sink) with the sink's text.
  [[nodiscard]] expected<void, PatchError> apply(const PatchSource& read, const std::filesystem::path& base,
                                                 std::uint64_t size, const PatchSink& sink);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace orvanta
