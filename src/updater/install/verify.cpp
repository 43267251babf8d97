#include "updater/install/verify.h"

#include <memory>

#include "platform/platform.h"
#include "updater/sha256.h"
#include "updater/text_escape.h"

namespace orvanta {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// One read buffer per thread for the life of the thread: allocating (and
// faulting in) a fresh megabyte for every file costs more than hashing a small
// file, and a check hashes thousands of them.
unsigned char* chunk_buffer() {
  thread_local auto buffer = std::make_unique_for_overwrite<unsigned char[]>(CHUNK_SIZE);
  return buffer.get();
}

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

namespace {

Result<std::string> digest_hex_seen(const std::filesystem::path& path, const FileEntry* entry,
                                    const HashObserver& observer) {
  auto file = platform::File::open_read(path);
  if (!file) return fail(std::move(file).error());

  Sha256 sha;
  if (!sha.ok()) return fail("SHA-256 is not available");
  unsigned char* buffer = chunk_buffer();
  for (std::uint64_t at = 0;;) {
    auto got = file->read(buffer, CHUNK_SIZE);
    if (!got) return fail(std::move(got).error());
    if (observer) observer(*entry, at, {buffer, *got});
    if (*got == 0) break;
    sha.update(buffer, *got);
    at += *got;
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

}  // namespace

Result<std::string> file_digest_hex(const std::filesystem::path& path) { return digest_hex_seen(path, nullptr, {}); }

std::vector<FileEntry> files_to_download(std::span<const FileEntry> files, const std::filesystem::path& install_dir,
                                         const HashObserver& observer) {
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
    auto digest = digest_hex_seen(*path, &entry, observer);
    if (!digest || *digest != entry.sha256) listed.push_back(entry);
  }
  return listed;
}

}  // namespace orvanta
