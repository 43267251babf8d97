/*
 * Keeps a record on disk of files whose content has been hashed, so that a later check can accept
 * a file by its metadata stamp instead of reading it again. Encoding writes a header, the entries
 * and a SHA-256 of all that precedes it; decoding takes the fields in the same order and yields a
 * state only when every check passes. A state keeps its files sorted by path, which lookup relies
 * on. RecordKeeper loads the earlier record when built, gathers verified files in memory and
 * rewrites the whole record, either on demand or once an interval has passed.
 */
#include "updater/install/verified_state.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

#include "base/hex.h"
#include "base/little_endian.h"
#include "base/utf8.h"
#include "platform/platform.h"
#include "updater/catalogue.h"
#include "updater/sha256.h"

namespace orvanta {
namespace {

// "ovr verified state", then the format's version: a record of another
// version is foreign and is never read.
constexpr std::string_view kMagic = "OVRVSTAT";
// Raise this when the order or width of a field changes: an old record's checksum would still
// match, so only this number keeps it from being misread.
constexpr std::uint32_t kFormat = 1;

// Per file: path length, digest, length, two times, volume, two id words.
constexpr std::size_t kFixedEntryBytes = 4 + Sha256::DIGEST_SIZE + 8 * 6;

// Nothing in the output marks one field from the next, so the decoder must read exactly the
// sequence written here.
class Writer {
 public:
  void u32(std::uint32_t v) { put_u32(out_, v); }
  void u64(std::uint64_t v) { put_u64(out_, v); }
  void i64(std::int64_t v) { put_u64(out_, static_cast<std::uint64_t>(v)); }
  void bytes(std::string_view b) { out_.append(b); }
  void text(std::string_view t) {
    u32(static_cast<std::uint32_t>(t.size()));
    bytes(t);
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

// Reads fields in order; every read past the end fails and stays failed.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  std::size_t left() const { return in_.size() - at_; }
  std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
  std::uint64_t u64() { return get(8); }
  std::int64_t i64() { return static_cast<std::int64_t>(get(8)); }
  std::string_view bytes(std::size_t n) {
    // Comparing with left() rather than adding n to at_ cannot overflow, however large a length
    // the input claims.
    if (!ok_ || n > left()) {
      ok_ = false;
      return {};
    }
    std::string_view b = in_.substr(at_, n);
    at_ += n;
    return b;
  }

 private:
  // 0 once a read has failed.
  std::uint64_t get(int n) {
    const std::string_view b = bytes(static_cast<std::size_t>(n));
    return ok_ ? get_le(b, 0, n) : 0;
  }
  std::string_view in_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

Sha256::Digest digest_of(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.finish();
}

// The view borrows the digest's bytes, so the digest must outlive it.
std::string_view as_text(const Sha256::Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

// 64 lower-case hex digits as their 32 bytes; none for anything else.
std::optional<Sha256::Digest> digest_from_hex(std::string_view hex) {
  if (hex.size() != 2 * Sha256::DIGEST_SIZE) return std::nullopt;
  Sha256::Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) {
    const char hi = hex[2 * i], lo = hex[2 * i + 1];
    // Upper-case digits never match a digest, so they are never recorded.
    if ((hi >= 'A' && hi <= 'F') || (lo >= 'A' && lo <= 'F')) return std::nullopt;
    const int h = hex_digit_value(static_cast<unsigned char>(hi));
    const int l = hex_digit_value(static_cast<unsigned char>(lo));
    if (h < 0 || l < 0) return std::nullopt;
    // For "a7", h is 10 and l is 7, giving 160 + 7 = 167.
    d[i] = static_cast<unsigned char>(h << 4 | l);
  }
  return d;
}

// Encoder and decoder share this test, so a path that could be written is not refused when read
// back.
bool recordable_path(std::string_view path) {
  return !path.empty() && path.size() <= VERIFIED_PATH_MAX_BYTES && is_valid_utf8(path);
}

bool by_path(const VerifiedFile& a, const VerifiedFile& b) { return a.path < b.path; }

}  // namespace

VerifiedState::VerifiedState(std::int64_t written_at, std::vector<VerifiedFile> files)
    : written_at_(written_at), files_(std::move(files)) {
  std::sort(files_.begin(), files_.end(), by_path);
}

const VerifiedFile* VerifiedState::find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const VerifiedFile& f, std::string_view p) { return f.path < p; });
  // The search gives the first path not less than the one sought, which may be another file or the
  // end, hence the equality test. The pointer stays good only while this state lives.
  return it != files_.end() && it->path == path ? &*it : nullptr;
}

bool VerifiedState::vouches_for(const FileEntry& entry, const platform::FileStamp& now) const {
  const VerifiedFile* f = find(entry.path);
  // The digest is compared as well as the stamp: when the manifest moves to new content, an
  // untouched old file must not pass.
  if (f == nullptr || f->sha256 != entry.sha256 || f->stamp != now) return false;
  if (!now.is_file || now.length != entry.size) return false;
  // Racy: a write just before the record was written, within the time
  // granularity, could have left the times as they were.
  const std::int64_t limit = written_at_ - RACY_WINDOW_NS;
  // With a window of 2 and a record written at 100, the limit is 98: a time of 97 passes, 98 does
  // not.
  return now.modified_ns < limit && now.changed_ns < limit;
}

// Applies the time rule of vouches_for to the recorded stamps alone. The disk is not consulted, so
// a file may have changed since.
std::vector<VerifiedFile> VerifiedState::trusted_files() const {
  std::vector<VerifiedFile> out;
  const std::int64_t limit = written_at_ - RACY_WINDOW_NS;
  for (const VerifiedFile& f : files_) {
    if (f.stamp.is_file && f.stamp.modified_ns < limit && f.stamp.changed_ns < limit) out.push_back(f);
  }
  return out;
}

std::filesystem::path verified_state_path(const std::filesystem::path& state_folder,
                                          const std::filesystem::path& install_dir) {
  const Sha256::Digest d = digest_of(platform::path_to_utf8(install_dir));
  // Half the digest, 32 hex digits, names the file; the full folder path inside the record settles
  // whether it belongs to this folder.
  return state_folder / (encode_hex(d.data(), 16) + ".verified");
}

// Paths must be distinct and every entry a plain file: is_file is not written, and the decoder
// refuses a whole record that repeats a path.
Result<std::string> encode_verified_state(const std::filesystem::path& install_dir, std::int64_t written_at,
                                          std::span<const VerifiedFile> files) {
  Writer w;
  w.bytes(kMagic);
  w.u32(kFormat);
  w.text(platform::path_to_utf8(install_dir));
  w.i64(written_at);
  w.u32(static_cast<std::uint32_t>(files.size()));
  for (const VerifiedFile& f : files) {
    auto digest = digest_from_hex(f.sha256);
    // One unfit entry fails the whole record; it is not skipped.
    if (!recordable_path(f.path) || !digest) return fail(f.path + ": cannot be recorded");
    w.text(f.path);
    w.bytes(as_text(*digest));
    w.u64(f.stamp.length);
    w.i64(f.stamp.modified_ns);
    w.i64(f.stamp.changed_ns);
    w.u64(f.stamp.volume);
    w.u64(f.stamp.id_high);
    w.u64(f.stamp.id_low);
    // Leaves room for the closing checksum, so that the finished record stays within the limit the
    // decoder enforces.
    if (w.out().size() + Sha256::DIGEST_SIZE > VERIFIED_STATE_MAX_BYTES) {
      return fail("the record would be longer than " + std::to_string(VERIFIED_STATE_MAX_BYTES) + " bytes");
    }
  }
  const Sha256::Digest sum = digest_of(w.out());
  w.bytes(as_text(sum));
  return std::move(w.out());
}

std::optional<VerifiedState> decode_verified_state(std::string_view bytes, const std::filesystem::path& install_dir) {
  // The lower bound also keeps the subtraction below from wrapping.
  if (bytes.size() < Sha256::DIGEST_SIZE || bytes.size() > VERIFIED_STATE_MAX_BYTES) return std::nullopt;
  const std::string_view body = bytes.substr(0, bytes.size() - Sha256::DIGEST_SIZE);
  if (as_text(digest_of(body)) != bytes.substr(body.size())) return std::nullopt;

  Reader r(body);
  if (r.bytes(kMagic.size()) != kMagic || r.u32() != kFormat) return std::nullopt;
  const std::uint32_t folder_length = r.u32();
  if (r.bytes(folder_length) != platform::path_to_utf8(install_dir)) return std::nullopt;
  const std::int64_t written_at = r.i64();
  const std::uint32_t count = r.u32();
  // A count the bytes cannot hold is refused before anything is allocated.
  if (!r.ok() || count > r.left() / kFixedEntryBytes) return std::nullopt;
  std::vector<VerifiedFile> files;
  // An entry takes at least 4 + 32 + 48 = 84 bytes, so 840 bytes left allow a count of 10 at most,
  // and the reservation stays in proportion to the input.
  files.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    VerifiedFile f;
    const std::uint32_t length = r.u32();
    if (!r.ok() || length > VERIFIED_PATH_MAX_BYTES) return std::nullopt;
    f.path = std::string(r.bytes(length));
    const std::string_view digest = r.bytes(Sha256::DIGEST_SIZE);
    f.stamp.length = r.u64();
    f.stamp.modified_ns = r.i64();
    f.stamp.changed_ns = r.i64();
    f.stamp.volume = r.u64();
    f.stamp.id_high = r.u64();
    f.stamp.id_low = r.u64();
    // Failure is sticky, so this one test covers all the reads above, and the digest view is not
    // used before it.
    if (!r.ok() || !recordable_path(f.path)) return std::nullopt;
    f.stamp.is_file = true;  // only plain files are ever recorded
    f.sha256 = encode_hex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
    files.push_back(std::move(f));
  }
  // Leftover bytes mean that the count and the content disagree.
  if (r.left() != 0) return std::nullopt;
  VerifiedState state(written_at, std::move(files));
  // Sorted now: a path twice sits next to itself.
  const auto& sorted = state.files();
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1].path == sorted[i].path) return std::nullopt;
  }
  return state;
}

VerifiedState read_verified_state(const std::filesystem::path& record, const std::filesystem::path& install_dir) {
  auto bytes = platform::read_plain_file(record, VERIFIED_STATE_MAX_BYTES);
  // A missing, unreadable or refused record becomes an empty state: the cost is hashing files
  // again, not an error.
  if (!bytes) return {};
  return decode_verified_state(*bytes, install_dir).value_or(VerifiedState{});
}

Result<void> write_verified_state(const std::filesystem::path& record, const std::filesystem::path& install_dir,
                                  std::int64_t written_at, std::span<const VerifiedFile> files) {
  // Encoding comes first, so a record that cannot be encoded leaves the disk untouched.
  auto bytes = encode_verified_state(install_dir, written_at, files);
  if (!bytes) return fail(std::move(bytes).error());
  if (auto made = platform::make_directories(record.parent_path()); !made) return made;
  // Two writers (two runs, or a run and PLAY's check) each have a file of
  // their own; the last rename wins, and either record is true.
  // A name nobody can guess, so nothing can be planted there beforehand.
  std::random_device random;
  const std::uint64_t nonce = (std::uint64_t{random()} << 32) ^ random();
  const std::string suffix = ".new-" + encode_hex(reinterpret_cast<const unsigned char*>(&nonce), sizeof nonce);
  // The temporary sits beside the record, so the rename stays within one folder and the old record
  // remains in place until the new one is complete.
  std::filesystem::path temporary = record;
  temporary += platform::path_from_utf8(suffix);
  auto file = platform::File::create(temporary);
  if (!file) return fail(std::move(file).error());
  auto written = file->write_all(*bytes);
  // Closed even after a failed write, before the file is deleted; closing can itself report a
  // write that failed late.
  auto closed = file->close();
  if (!written || !closed) {
    (void)platform::delete_file(temporary);
    return fail(!written ? std::move(written).error() : std::move(closed).error());
  }
  if (auto renamed = platform::rename_file(temporary, record); !renamed) {
    (void)platform::delete_file(temporary);
    return renamed;
  }
  return {};
}

// Members are initialised in the order the header declares them: install_dir_ must come before
// path_, clock_ before last_write_, and path_ and install_dir_ before found_. Starting last_write_
// at the present makes the first timed write wait a full interval.
RecordKeeper::RecordKeeper(std::filesystem::path install_dir, const RecordOptions& options)
    : install_dir_(std::move(install_dir)),
      path_(verified_state_path(options.state_folder.empty() ? verified_state_folder() : options.state_folder,
                                install_dir_)),
      clock_(options.clock),
      interval_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(options.interval).count()),
      last_write_(now()),
      found_(read_verified_state(path_, install_dir_)) {}

// A supplied clock must use the same scale as file times, since the written time is compared with
// them.
std::int64_t RecordKeeper::now() const { return clock_ ? clock_() : platform::file_time_now(); }

void RecordKeeper::set_verified(std::vector<VerifiedFile> files) {
  files_ = std::move(files);
  index_.clear();
  for (std::size_t i = 0; i < files_.size(); ++i) index_.emplace(files_[i].path, i);
}

void RecordKeeper::add(VerifiedFile file) {
  if (auto same = index_.find(file.path); same != index_.end()) {
    files_[same->second] = std::move(file);
    return;
  }
  // The index entry is made first, while file.path still holds its text and the size is still the
  // new file's position.
  index_.emplace(file.path, files_.size());
  files_.push_back(std::move(file));
}

void RecordKeeper::write_if_due() {
  if (now() - last_write_ >= interval_ns_) write();
}

void RecordKeeper::write() {
  // Taken before writing, so a file changed during the write falls inside the racy window. It
  // advances even if the write fails, which spaces out timed retries by the interval.
  last_write_ = now();
  (void)write_verified_state(path_, install_dir_, last_write_, files_);
}

}  // namespace orvanta
