#pragma once
// What the whole-file download and the delta fill share for one part file:
// the progress it reports, the pause between its attempts, and the writer
// that gathers the connection's pieces and computes the part's SHA-256 as
// the bytes go to disk, so that a finished part file is never read again.
// Private to the updater.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "platform/platform.h"
#include "updater/events.h"
#include "updater/fetch/download.h"
#include "updater/sha256.h"

namespace orvanta {

// Progress events for one file: its bytes so far on top of the files the run
// has already installed.
class ProgressSender {
 public:
  ProgressSender(EventSender& events, const DownloadProgress& progress) : events_(events), progress_(progress) {}
  void send(std::uint64_t file_bytes);
  // From now on `bytes` of something else than the file (a patch of `total`
  // bytes) stand for the file's bytes from `from` on, `span` of them for all
  // `total`: send(b) reports from + b * span / total. A total of 0 ends that.
  void stand_in(std::uint64_t from, std::uint64_t span, std::uint64_t total) {
    from_ = from;
    span_ = span;
    total_ = total;
  }

 private:
  EventSender& events_;
  const DownloadProgress& progress_;
  std::uint64_t from_ = 0;
  std::uint64_t span_ = 0;
  std::uint64_t total_ = 0;
};

// The attempts of one file: MAX_ATTEMPTS, and after a failed one a pause of
// 2, 4, 6, 8, 10 s; `sleep` is the options' (tests pass their own).
class AttemptPolicy {
 public:
  explicit AttemptPolicy(const DownloadOptions& options) : sleep_(options.sleep) {}
  // The pause after failed attempt `a` (from 0).
  void back_off(int a) const { pause(std::chrono::milliseconds(2000 * a + 2000)); }
  void pause(std::chrono::milliseconds d) const;

 private:
  SleepFunction sleep_;
};

// The SHA-256 of the first `length` bytes of `file`, read once; none when
// the file ends before. Fails with the system's text of a read.
[[nodiscard]] Result<std::unique_ptr<Sha256>> hash_prefix(platform::File& file, std::uint64_t length);

// The part file open for writing at its end, `length` bytes long, all of
// them already fed to `hash`. The connection hands over pieces of 16 KiB:
// written one by one they cost half as much CPU again as the download
// itself, so they are gathered and written when the connection has nothing
// more for now or CHUNK_SIZE bytes wait; each write sends a Progress.
class PartWriter {
 public:
  PartWriter(platform::File file, std::uint64_t length, std::unique_ptr<Sha256> hash, ProgressSender& progress);
  PartWriter(PartWriter&&) noexcept = default;

  // Fails with the system's text of a write.
  [[nodiscard]] Result<void> add(std::span<const char> bytes);
  [[nodiscard]] Result<void> add(std::span<const unsigned char> bytes) {
    return add(std::span<const char>(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  [[nodiscard]] Result<void> write_held();
  // What the part file holds once the held bytes are written.
  std::uint64_t length() const { return written_ + held_; }
  // What it holds now.
  std::uint64_t written() const { return written_; }
  // Writes what is held and closes the file; the system's text when either
  // fails (a failed close can mean the data never reached the disk).
  [[nodiscard]] Result<void> close();
  // After close(): the hash of everything the part file holds, to finish or
  // to go on with in the next attempt.
  std::unique_ptr<Sha256> take_hash() { return std::move(hash_); }

 private:
  platform::File file_;
  std::uint64_t written_;
  std::unique_ptr<Sha256> hash_;
  ProgressSender* progress_;
  std::unique_ptr<char[]> buffer_;
  std::size_t held_ = 0;
};

// 64 lower-case hex digits of a finished hash.
std::string digest_hex(Sha256& hash);

}  // namespace orvanta
