// Patches from the release before: made in frames of a segment each with the
// whole earlier file as their prefix, applied with the base mapped and the
// output bounded by the file's listed length.
#include <zstd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "platform/mapped_file.h"
#include "support/temp_dir.h"
#include "updater/fetch/file_patch.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

// The span borrows the string's own storage and copies nothing, so the string must outlive every
// use of it.
std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Bytes no compressor shrinks on their own: only the base explains them.
std::string noise(std::size_t size, std::uint64_t seed) {
  // The standard fixes this engine's output for a given seed, so each run tests the same bytes and
  // the size limits below can't pass or fail by chance.
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// The earlier file with a few changes, a block moved from its end to its
// start, and new bytes: what a release does to a file.
std::string next_release_of(const std::string& base) {
  // The base must hold at least 300000 bytes: below that the unsigned subtraction wraps and substr
  // throws.
  std::string out = base.substr(base.size() - 300000) + base.substr(0, base.size() - 300000);
  // Each edit swaps 500 bytes for 500, so the length and the later offsets stay put. For the
  // fixture's 12582912 bytes the step is 1797558, which gives seven edits from 1000 to 10786348.
  // With the 10000 bytes added after the loop, a patch has about 13500 bytes to carry that the
  // base can't explain.
  for (std::size_t at = 1000; at < out.size(); at += out.size() / 7) out.replace(at, 500, noise(500, at));
  out += noise(10000, 99);
  return out;
}

// On a failure `out` still holds what the sink had taken by then, so a test can check how far the
// output got as well as the error.
struct Applied {
  std::string out;
  std::optional<PatchError> error;
};

// Runs one patch through a fresh PatchApplier, with a reader over the string and a sink that
// collects the output. With `sink_error` set, the sink fails from its first call.
Applied apply(const std::string& patch, const fs::path& base, std::uint64_t size,
              const std::optional<std::string>& sink_error = std::nullopt) {
  Applied a;
  std::size_t at = 0;
  PatchApplier applier;
  auto done = applier.apply(
      [&](unsigned char* buffer, std::size_t n) -> Result<std::size_t> {
        // Small pieces: frames and headers cross the reads.
        n = std::min<std::size_t>({n, patch.size() - at, 7777});
        // `at` never passes the patch's end because n is cut to what is left. Once everything is
        // read n is 0, and that zero tells the applier the patch is over.
        std::memcpy(buffer, patch.data() + at, n);
        at += n;
        return n;
      },
      base, size,
      [&](std::span<const unsigned char> b) -> Result<void> {
        // Failing before the append leaves `out` empty, as with a disk that took nothing.
        if (sink_error) return fail(*sink_error);
        a.out.append(reinterpret_cast<const char*>(b.data()), b.size());
        return {};
      });
  if (!done) a.error = done.error();
  return a;
}

// Gives every test its own base file on disk, the next release in memory and the patch between
// them. Tests may damage copies of the patch but leave these members as SetUp made them.
class FilePatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // One and a half segments, so the target needs a second frame and the base is longer than one
    // segment.
    base_ = noise(PATCH_SEGMENT + PATCH_SEGMENT / 2, 1);
    target_ = next_release_of(base_);
    test::write_file(base_path_, base_);
    auto made = make_patch(bytes_of(base_), bytes_of(target_), PatchMaking{.level = 3});
    ASSERT_TRUE(made.has_value()) << made.error();
    // Two layers: the outer result is an error, the inner optional is empty when the patch was
    // given up as too long. Both must be passed before `**made`.
    ASSERT_TRUE(made->has_value());
    patch_ = **made;
  }

  // Must stay declared before base_path_, whose initialiser uses it; members are built in order of
  // declaration.
  test::TempDir dir_;
  fs::path base_path_ = dir_ / "base.pak";
  std::string base_;
  std::string target_;
  std::string patch_;
};

// The bound of 40000 leaves room over the 13500 or so new bytes, yet is far below the 12592912
// bytes of the target, so a patch that failed to use the base can't meet it.
TEST_F(FilePatch, RebuildsTheFileFromItsBaseInFramesOfASegment) {
  // Two frames for 12 MiB and a bit: what changed, and no more.
  EXPECT_LT(patch_.size(), 40000u);
  std::size_t frames = 0;
  for (std::size_t at = 0; at < patch_.size(); ++frames) {
    // zstd finds where a frame ends without decompressing it, so adding each size steps from frame
    // to frame until the patch is used up.
    const std::size_t n = ZSTD_findFrameCompressedSize(patch_.data() + at, patch_.size() - at);
    ASSERT_FALSE(ZSTD_isError(n));
    // zstd reports an unknown length or a bad header as huge values near the top of 64 bits, so
    // this also fails for a frame that doesn't state its length.
    EXPECT_LE(ZSTD_getFrameContentSize(patch_.data() + at, n), PATCH_SEGMENT);
    at += n;
  }
  // The 12592912 bytes split into 8388608 for the first frame and 4204304 for the second.
  EXPECT_EQ(frames, 2u);
  const Applied a = apply(patch_, base_path_, target_.size());
  ASSERT_FALSE(a.error) << a.error->text;
  EXPECT_TRUE(a.out == target_);
}

TEST_F(FilePatch, WithoutABaseItIsTheFileCompressed) {
  const std::string text(300000, 'x');
  test::write_file(dir_ / "empty", "");
  auto made = make_patch({}, bytes_of(text), PatchMaking{.level = 3});
  ASSERT_TRUE(made && *made);
  EXPECT_LT((*made)->size(), 1000u);
  const Applied a = apply(**made, dir_ / "empty", text.size());
  ASSERT_FALSE(a.error) << a.error->text;
  EXPECT_TRUE(a.out == text);
}

// Giving up is a success with an empty optional, not an error. The new random bytes alone are over
// 13000, so a limit of 1000 can't be met.
TEST_F(FilePatch, APatchLongerThanAllowedIsNotMade) {
  auto made = make_patch(bytes_of(base_), bytes_of(target_), PatchMaking{.level = 3, .give_up_above = 1000});
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_FALSE(made->has_value());
}

TEST_F(FilePatch, AnotherBaseMakesAnotherFileNeverAnError) {
  // zstd has no way to tell a base of the right length: the file's digest
  // does (the launcher checks it).
  test::write_file(dir_ / "other", noise(base_.size(), 2));
  const Applied a = apply(patch_, dir_ / "other", target_.size());
  EXPECT_FALSE(a.error);
  EXPECT_EQ(a.out.size(), target_.size());
  EXPECT_FALSE(a.out == target_);
}

// One frame of zstd's own making, of `content`, with or without its length.
std::string frame_of(const std::string& content, bool says_length) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  std::string out(ZSTD_compressBound(content.size()), '\0');
  // The length has to be pledged before compression starts, since it goes into the frame's header.
  if (says_length) (void)ZSTD_CCtx_setPledgedSrcSize(c, content.size());
  ZSTD_inBuffer in{content.data(), content.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // Given all of it at once to end with, zstd writes the length anyway.
  (void)ZSTD_compressStream2(c, &o, &in, says_length ? ZSTD_e_end : ZSTD_e_continue);
  ZSTD_inBuffer none{nullptr, 0, 0};
  while (ZSTD_compressStream2(c, &o, &none, ZSTD_e_end) > 0) {
  }
  ZSTD_freeCCtx(c);
  // The buffer was sized for the worst case; o.pos is what zstd really wrote.
  out.resize(o.pos);
  return out;
}

TEST_F(FilePatch, RefusesWhatWouldGrowPastTheFileOrItsSegment) {
  const std::string big(PATCH_SEGMENT + 1, 'y');
  struct Case {
    const char* name;
    std::string patch;
    std::uint64_t size;
    std::string text;
  };
  // Each size is picked so that one rule alone can refuse. The long frame is listed at 8388619
  // bytes and would fit the file, so the segment limit must stop it. "abc" fits its 3 bytes
  // exactly and is still refused for not stating its length.
  const Case cases[] = {
      {"one byte more than listed", patch_, target_.size() - 1,
       "inflates past its " + std::to_string(target_.size() - 1) + " bytes"},
      {"a frame after the file's end", patch_ + frame_of("z", true), target_.size(),
       "inflates past its " + std::to_string(target_.size()) + " bytes"},
      {"a frame longer than a segment", frame_of(big, true), big.size() + 10,
       "a frame of 8388609 bytes, more than 8388608"},
      {"a frame without its length", frame_of("abc", false), 3, "a frame that does not say its length"},
      {"no frame", "not a patch at all, just text", 30, "not a zstd frame (no frame header)"},
      {"half a header", patch_.substr(0, 3), target_.size(), "not a zstd frame (no frame header)"},
      {"cut short", patch_.substr(0, patch_.size() - 100), target_.size(), ""},
      {"nothing", "", target_.size(), "ends after 0 of its " + std::to_string(target_.size()) + " bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Applied a = apply(c.patch, base_path_, c.size);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->kind, PatchError::Kind::Patch);
    // An empty text marks the cut patch, whose error depends on where the missing 100 bytes leave
    // the reader, so either of two openings will do.
    if (!std::string(c.text).empty()) {
      EXPECT_EQ(a.error->text, c.text);
    } else {
      EXPECT_TRUE(a.error->text.starts_with("ends after ") || a.error->text.starts_with("not a zstd frame"))
          << a.error->text;
    }
    // The bound holds for refused patches too: the sink must never have been handed more than the
    // listed size.
    EXPECT_LE(a.out.size(), c.size);
  }
}

TEST_F(FilePatch, ADamagedFrameIsRefusedOrMakesAnotherFile) {
  for (std::size_t at : {std::size_t{20}, patch_.size() / 3, patch_.size() - 20}) {
    SCOPED_TRACE(at);
    std::string damaged = patch_;
    // XOR with a value other than zero always changes the byte, so no position can leave the patch
    // intact by accident.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
    const Applied a = apply(damaged, base_path_, target_.size());
    // Damage may still decode, for example when it hits bytes stored as they are. Then the output
    // differs, and comparing it with the target is what shows it.
    EXPECT_TRUE(a.error || a.out != target_);
    EXPECT_LE(a.out.size(), target_.size());
  }
}

TEST_F(FilePatch, TheSinksAndTheBasesFailuresAreTold) {
  const Applied sink = apply(patch_, base_path_, target_.size(), "disk full (os error 28)");
  ASSERT_TRUE(sink.error);
  EXPECT_EQ(sink.error->kind, PatchError::Kind::Sink);
  EXPECT_EQ(sink.error->text, "disk full (os error 28)");

  const Applied missing = apply(patch_, dir_ / "gone", target_.size());
  ASSERT_TRUE(missing.error);
  // A base that can't be opened counts as a patch failure; Kind::Sink is for errors returned by
  // the sink, whose text comes through unchanged.
  EXPECT_EQ(missing.error->kind, PatchError::Kind::Patch);
  EXPECT_TRUE(missing.error->text.starts_with("the base: ")) << missing.error->text;
  EXPECT_TRUE(missing.error->text.ends_with("(os error 2)")) << missing.error->text;
  const Applied folder = apply(patch_, dir_.path(), target_.size());
  ASSERT_TRUE(folder.error);
  EXPECT_EQ(folder.error->text, "the base: not a plain file");
}

TEST(MappedFile, MapsAFileWholeAndAnEmptyOneAsNoBytes) {
  test::TempDir dir;
  test::write_file(dir / "a", "mapped bytes");
  test::write_file(dir / "e", "");
  auto a = platform::MappedFile::open(dir / "a");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->bytes().data()), a->bytes().size()), "mapped bytes");
  // The mapping has one owner: the new object sees the 12 bytes and the old one must show none, or
  // both would claim the same memory.
  platform::MappedFile moved = std::move(*a);
  EXPECT_EQ(moved.bytes().size(), 12u);
  EXPECT_TRUE(a->bytes().empty());
  auto e = platform::MappedFile::open(dir / "e");
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_TRUE(e->bytes().empty());
}

}  // namespace
}  // namespace orvanta
