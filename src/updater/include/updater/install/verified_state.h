#pragma once
// The verified-state record of an install folder: for each file found to be
// the release's file (by reading it, or because it was just installed), what
// made it that file - its length, times and identity - and its digest. A
// later check takes a file as verified without reading it when all of these
// still match, the recorded digest is the manifest's, and its times are
// clearly older than the record (git's rule for racy index entries: a write
// within the file system's time granularity of the last look could leave the
// times as they were).
//
// The record lives in the launcher's own folder, never in the install
// folder, one file per install folder. Missing, damaged, foreign (another
// folder, another format) or planted (a link, a pipe, a folder) means "read
// every file", never an error and never trust.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "platform/file_stamp.h"
#include "updater/descriptors/descriptors.h"

namespace orvanta {

// A file as it was when it was last found to be the release's file.
struct VerifiedFile {
  std::string path;           // as the manifest writes it
  std::string sha256;         // its digest: 64 lower-case hex digits
  platform::FileStamp stamp;  // length, times and identity then

  friend bool operator==(const VerifiedFile&, const VerifiedFile&) = default;
};

// How much older than the record a file's times must be to be trusted: the
// coarsest time granularity of a file system a game may lie on (FAT's 2 s).
inline constexpr std::int64_t RACY_WINDOW_NS = 2'000'000'000;

// The longest record read: about 150,000 files with 100-byte paths. A record
// that would be longer is not written (every file is read again instead).
inline constexpr std::size_t VERIFIED_STATE_MAX_BYTES = std::size_t{32} << 20;

// The longest manifest path a record holds.
inline constexpr std::size_t VERIFIED_PATH_MAX_BYTES = 4096;

// A record as read: the moment it was written (on the file times' clock,
// platform::file_time_now) and its files by path.
class VerifiedState {
 public:
  // The empty record: vouches for nothing.
  VerifiedState() = default;
  // `files` must hold each path once.
  VerifiedState(std::int64_t written_at, std::vector<VerifiedFile> files);

  std::int64_t written_at() const { return written_at_; }
  // Sorted by path.
  const std::vector<VerifiedFile>& files() const { return files_; }
  // The entry of `path`, or none.
  const VerifiedFile* find(std::string_view path) const;

  // Whether the file of `entry`, whose stamp is `now`, may be taken as the
  // release's file without reading it: the record holds the entry's path
  // with the entry's digest (compared byte for byte) and size, `now` equals
  // the recorded stamp in every field and is a plain file, and both of its
  // times are at least RACY_WINDOW_NS older than written_at().
  bool vouches_for(const FileEntry& entry, const platform::FileStamp& now) const;
  // The record's files that may be taken to hold their recorded digest as
  // long as their stamp is still the recorded one: those whose times are at
  // least RACY_WINDOW_NS older than written_at() (vouches_for's rule, without
  // a manifest's digest to meet). Paths of earlier releases too.
  std::vector<VerifiedFile> trusted_files() const;

 private:
  std::int64_t written_at_ = 0;
  std::vector<VerifiedFile> files_;
};

// Where the record of `install_dir` lies in `state_folder`: a name made of
// the first 16 bytes of the SHA-256 of the folder's UTF-8 path, in hex, with
// ".verified".
std::filesystem::path verified_state_path(const std::filesystem::path& state_folder,
                                          const std::filesystem::path& install_dir);

// The bytes of the record of `install_dir`: a magic text and format version,
// the folder's path, `written_at`, the files, and the SHA-256 of all of it.
// Fails with "the record would be longer than {n} bytes" past
// VERIFIED_STATE_MAX_BYTES and with "{path}: cannot be recorded" for a path
// that is empty, longer than VERIFIED_PATH_MAX_BYTES or not valid UTF-8.
[[nodiscard]] Result<std::string> encode_verified_state(const std::filesystem::path& install_dir,
                                                        std::int64_t written_at, std::span<const VerifiedFile> files);

// The record in `bytes` when it is whole (its digest matches), of this
// format, of `install_dir`, read to its last byte with every field within
// bounds and no path twice; none otherwise.
std::optional<VerifiedState> decode_verified_state(std::string_view bytes, const std::filesystem::path& install_dir);

// The record at `record` for `install_dir`. Never fails: a record that is
// missing, cannot be read, is not a plain file at the path itself, is longer
// than VERIFIED_STATE_MAX_BYTES or does not decode is the empty one.
VerifiedState read_verified_state(const std::filesystem::path& record, const std::filesystem::path& install_dir);

// Writes the record atomically: a new file beside it, under a random name
// of its own (".new-" and 16 hex digits), then renamed over it (a link or
// pipe in its place is replaced, never written through). Creates the record's folder. The system's error
// text, or encode_verified_state's, on failure; the old record then stays.
[[nodiscard]] Result<void> write_verified_state(const std::filesystem::path& record,
                                                const std::filesystem::path& install_dir, std::int64_t written_at,
                                                std::span<const VerifiedFile> files);

// What a run or a check does about the record; the defaults are the
// production behaviour.
struct RecordOptions {
  // The folder of the records; empty: verified_state_folder() (catalogue.h).
  std::filesystem::path state_folder{};
  // The file times' clock; empty: platform::file_time_now.
  std::function<std::int64_t()> clock{};
  // The longest a run that installs files goes without writing the record,
  // so that a run cut short keeps what it verified.
  std::chrono::seconds interval{15};
};

// The record of one install folder through a run: read once, then what the
// run finds and installs, written out when due and at the end. Writes are
// best effort: a failure leaves the old record, and the next run reads more.
class RecordKeeper {
 public:
  RecordKeeper(std::filesystem::path install_dir, const RecordOptions& options);

  // The record as the run found it.
  const VerifiedState& found() const { return found_; }
  // Starts what this run writes over: the files verified up to date.
  void set_verified(std::vector<VerifiedFile> files);
  // A file just installed, with the digest it was installed with. Replaces
  // an earlier entry of its path.
  void add(VerifiedFile file);
  // Writes the record when `interval` has passed since the last write (or
  // since the keeper began).
  void write_if_due();
  // Writes the record now.
  void write();

 private:
  std::int64_t now() const;

  std::filesystem::path install_dir_;
  std::filesystem::path path_;
  std::function<std::int64_t()> clock_;
  std::int64_t interval_ns_;
  std::int64_t last_write_;
  VerifiedState found_;
  std::vector<VerifiedFile> files_;                     // in the order they were verified or installed
  std::unordered_map<std::string, std::size_t> index_;  // path -> position in files_
};

}  // namespace orvanta
