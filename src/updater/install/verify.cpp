#include "updater/install/verify.h"

#include <memory>
#include <mutex>
#include <vector>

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

Result<std::string> file_digest_hex(const std::filesystem::path& path) {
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
  }
  (void)file->close();  // read-only: nothing can be lost

  const Sha256::Digest digest = sha.finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (unsigned char byte : digest) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0f]);
  }
  return hex;
}

std::vector<FileEntry> files_to_download(std::span<const FileEntry> files, const std::filesystem::path& install_dir) {
  std::vector<FileEntry> listed;
  for (const FileEntry& entry : files) {
    auto path = local_path(install_dir, entry.path);
    if (!path) {
      listed.push_back(entry);
      continue;
    }
    // The length decides first: a file of the wrong length costs one
    // metadata query and is never opened. Nor is anything but a plain file:
    // a folder cannot be hashed, and reading a pipe could wait forever.
    auto info = platform::file_info(*path);
    if (!info || !info->is_file || info->length != entry.size) {
      listed.push_back(entry);
      continue;
    }
    auto digest = file_digest_hex(*path);
    if (!digest || *digest != entry.sha256) listed.push_back(entry);
  }
  return listed;
}

}  // namespace orvanta
