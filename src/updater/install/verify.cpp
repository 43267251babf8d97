#include "updater/install/verify.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "platform/file_stamp.h"
#include "platform/platform.h"
#include "updater/sha256.h"
#include "updater/text_escape.h"

namespace orvanta {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A read buffer of CHUNK_SIZE lent to one file and kept for the next:
// allocating (and faulting in) a fresh megabyte for every file costs more
// than hashing a small file, and a check hashes thousands of them. Not one
// per thread in a thread_local: mingw-w64's emulated TLS frees a thread's
// variables before their destructors run when the thread ends, so the
// Windows program freed a stale pointer at the end of every thread that had
// hashed a file.
class ChunkBuffer {
 public:
  ChunkBuffer() {
    Pool& pool = shared();
    std::lock_guard lock(pool.mutex);
    if (!pool.kept.empty()) {
      buffer_ = std::move(pool.kept.back());
      pool.kept.pop_back();
    }
  }
  ~ChunkBuffer() {
    Pool& pool = shared();
    std::lock_guard lock(pool.mutex);
    if (pool.kept.size() < kKept) pool.kept.push_back(std::move(buffer_));
  }
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;

  unsigned char* get() {
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<unsigned char[]>(CHUNK_SIZE);
    return buffer_.get();
  }

 private:
  // As many as threads hash at once; more are freed when they come back.
  static constexpr std::size_t kKept = 16;
  struct Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<unsigned char[]>> kept;
  };
  // Never destroyed: a thread may still hash while the process ends.
  static Pool& shared() {
    static Pool* pool = new Pool;
    return *pool;
  }

  std::unique_ptr<unsigned char[]> buffer_;
};

}  // namespace

Result<std::filesystem::path> local_path(const std::filesystem::path& install_dir, std::string_view manifest_path) {
  auto outside = [&] { return fail(std::string(manifest_path) + ": refusing a path outside the install folder"); };
  // A NUL would cut the path (and the file's URL) short; other control
  // characters make names no player can see or type.
  if (has_control_characters(manifest_path)) {
    return fail(escape_control_characters(manifest_path) + ": refusing a path with a control character");
  }
  // A leading separator covers absolute POSIX paths, UNC names (\\server) and
  // device prefixes (\\?\, \\.\); a colon covers drive letters ("C:x" is
  // relative to drive C's current folder, not to ours) and NTFS streams.
  if (!manifest_path.empty() && is_separator(manifest_path.front())) return outside();
  if (manifest_path.find(':') != std::string_view::npos) return outside();

  std::filesystem::path out = install_dir;
  std::string_view last;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < manifest_path.size() && !is_separator(manifest_path[end])) ++end;
    std::string_view component = manifest_path.substr(start, end - start);
    if (component == "..") return outside();
    if (!component.empty() && component != ".") out /= platform::path_from_utf8(component);
    last = component;
    if (end == manifest_path.size()) break;
    start = end + 1;
  }
  // Whatever ends in a separator or "." names a folder, never a file.
  if (last.empty() || last == ".") return fail(std::string(manifest_path) + ": refusing a path that names no file");
  return out;
}

Result<std::string> file_digest_hex(const std::filesystem::path& path, const BlockObserver& observe) {
  auto file = platform::File::open_read(path);
  if (!file) return fail(std::move(file).error());

  Sha256 sha;
  if (!sha.ok()) return fail("SHA-256 is not available");
  ChunkBuffer lent;
  unsigned char* buffer = lent.get();
  for (;;) {
    auto got = file->read(buffer, CHUNK_SIZE);
    if (!got) return fail(std::move(got).error());
    if (*got == 0) break;
    sha.update(buffer, *got);
    if (observe) observe(std::span<const unsigned char>(buffer, *got));
  }
  (void)file->close();  // read-only: nothing can be lost

  const Sha256::Digest digest = sha.finish();
  return encode_hex(digest.data(), digest.size());
}

namespace {

// One file that only its content can decide.
struct HashJob {
  std::size_t entry;  // index into the manifest's files
  std::filesystem::path path;
  platform::FileStamp before;
};

enum class Outcome : unsigned char { Listed, UpToDate, UpToDateUnrecorded };

// Reads and hashes one file; `after` gets its stamp once read, and `digest`
// the digest of a file that is not the entry's (when it did not change while
// it was read).
Outcome hash_one(const FileEntry& entry, const HashJob& job, platform::FileStamp& after, std::string& digest_read,
                 const HashObserver& observer) {
  try {
    std::uint64_t at = 0;
    BlockObserver observe;
    if (observer) {
      observe = [&](std::span<const unsigned char> block) {
        observer(entry, at, block);
        at += block.size();
      };
    }
    auto digest = file_digest_hex(job.path, observe);
    if (digest && observer) observer(entry, at, {});
    if (!digest) return Outcome::Listed;
    // A file written, or replaced, while it was read may hold other bytes
    // than those hashed: up to date as today's check says, but not recorded.
    auto stamp = platform::file_stamp(job.path);
    if (*digest != entry.sha256) {
      if (stamp && *stamp == job.before) {
        digest_read = std::move(*digest);
        after = *stamp;
      }
      return Outcome::Listed;
    }
    if (!stamp || *stamp != job.before) return Outcome::UpToDateUnrecorded;
    after = *stamp;
    return Outcome::UpToDate;
  } catch (...) {
    // Out of memory on a helper thread: the file is fetched, never trusted.
    return Outcome::Listed;
  }
}

unsigned hash_threads(const VerifyOptions& options, std::size_t jobs) {
  unsigned n = options.threads;
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_HASH_THREADS);
  return static_cast<unsigned>(std::min<std::size_t>(n, jobs));
}

// Hashes the jobs, a few files at once: each thread takes the next file in
// manifest order, so the files in flight are never more than the threads
// and each thread's buffer is the only memory a file takes. The calling
// thread is one of them; helpers that cannot be started leave it the rest.
void hash_all(std::span<const FileEntry> files, const std::vector<HashJob>& jobs, std::vector<Outcome>& outcomes,
              std::vector<platform::FileStamp>& stamps, std::vector<std::string>& digests, unsigned threads,
              const HashObserver& observer) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < jobs.size(); i = next.fetch_add(1)) {
      outcomes[i] = hash_one(files[jobs[i].entry], jobs[i], stamps[i], digests[i], observer);
    }
  };
  std::vector<std::thread> helpers;
  try {
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer helpers: the same work, on fewer threads.
  }
  work();
  for (std::thread& h : helpers) h.join();
}

}  // namespace

Verification verify_files(std::span<const FileEntry> files, const std::filesystem::path& install_dir,
                          const VerifyOptions& options) {
  // What each entry came to, by position: decided here by its metadata, or
  // by its content below.
  enum class Decided : unsigned char { Listed, Vouched, Hash };
  std::vector<Decided> decided(files.size(), Decided::Listed);
  std::vector<platform::FileStamp> stamps(files.size());
  std::vector<HashJob> jobs;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileEntry& entry = files[i];
    auto path = local_path(install_dir, entry.path);
    if (!path) continue;
    // The length decides first: a file of the wrong length costs one
    // metadata query and is never opened. Nor is anything but a plain file:
    // a folder cannot be hashed, and reading a pipe could wait forever.
    auto stamp = platform::file_stamp(*path);
    if (!stamp || !stamp->is_file || stamp->length != entry.size) continue;
    stamps[i] = *stamp;
    if (options.record != nullptr && options.record->vouches_for(entry, *stamp)) {
      decided[i] = Decided::Vouched;
      continue;
    }
    decided[i] = Decided::Hash;
    jobs.push_back(HashJob{i, std::move(*path), *stamp});
  }

  std::vector<Outcome> outcomes(jobs.size(), Outcome::Listed);
  std::vector<platform::FileStamp> after(jobs.size());
  std::vector<std::string> digests(jobs.size());
  if (!jobs.empty()) {
    hash_all(files, jobs, outcomes, after, digests, hash_threads(options, jobs.size()), options.observer);
  }

  Verification v;
  std::size_t job = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileEntry& entry = files[i];
    switch (decided[i]) {
      case Decided::Listed:
        v.listed.push_back(entry);
        break;
      case Decided::Vouched:
        v.verified.push_back(VerifiedFile{entry.path, entry.sha256, stamps[i]});
        break;
      case Decided::Hash: {
        const Outcome o = outcomes[job];
        ++v.files_read;
        v.bytes_read += entry.size;
        if (o == Outcome::Listed) v.listed.push_back(entry);
        if (o == Outcome::Listed && !digests[job].empty()) {
          v.read_changed.push_back(VerifiedFile{entry.path, std::move(digests[job]), after[job]});
        }
        if (o == Outcome::UpToDate) v.verified.push_back(VerifiedFile{entry.path, entry.sha256, after[job]});
        ++job;
        break;
      }
    }
  }
  return v;
}

std::vector<FileEntry> files_to_download(std::span<const FileEntry> files, const std::filesystem::path& install_dir) {
  return verify_files(files, install_dir).listed;
}

}  // namespace orvanta
