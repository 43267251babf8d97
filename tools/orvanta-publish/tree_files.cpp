/*
 * Does the disk work for a served tree: maps server paths to places below the tree, creates files
 * and folders with fixed modes, reads sources through one open descriptor, and renames, locks and
 * flushes. New files go through create_new, which refuses an existing name, and the writers here
 * unlink their partial output when they fail. The classes own a descriptor, with -1 meaning none,
 * so a moved-from object cleans up nothing. Failures come back as a text with the path and the
 * reason.
 */
#include "tree_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "base/hex.h"
#include "base/utf8.h"
#include "platform/platform.h"
#include "updater/install/verify.h"
#include "updater/sha256.h"
#include "updater/text_escape.h"

namespace orvanta::publish {
namespace {

constexpr mode_t FILE_MODE = 0644;
constexpr mode_t DIRECTORY_MODE = 0755;

// Takes the error number as an argument, so a caller can save errno before a cleanup call
// overwrites it.
std::string error_at(const std::filesystem::path& path, int err) {
  return platform::path_to_utf8(path) + ": " + platform::os_error_text(err);
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports what the close said.
  int close() {
    const int result = ::close(fd);
    // Without this the destructor would close the same number again, which may belong to another
    // file by then.
    fd = -1;
    return result;
  }
};

// Returns 0 or the errno of the failed write. A write may take only part of the data: if 60 of 100
// bytes go out, the next round starts 60 bytes further with 40 left.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// A new file for writing: never replaces anything, never follows a link.
Result<int> create_new(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
  if (fd < 0) return fail(error_at(path, errno));
  // The umask may have taken bits the web server needs.
  if (::fchmod(fd, FILE_MODE) != 0) {
    // Saved first, because close and unlink may set errno themselves.
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail(error_at(path, err));
  }
  return fd;
}

}  // namespace

Result<void> check_releases_path(std::string_view releases_path) {
  auto refuse = [&] {
    return fail(std::string(releases_path) +
                ": not a releases path - write it like /releases: a leading \"/\", no final \"/\", no empty, \".\" "
                "or \"..\" parts, and none of ? # % \\ or control characters");
  };
  if (!is_valid_utf8(releases_path) || !releases_path.starts_with('/') || releases_path.ends_with('/')) {
    return refuse();
  }
  for (const char c : releases_path) {
    // tree_path looks only at the parts between slashes and would let these characters through.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f ||
        std::string_view("?#%\\").find(c) != std::string_view::npos) {
      return refuse();
    }
  }
  // Only the verdict on the parts counts here and the built path is dropped: "/a//b" is refused
  // for its empty part.
  if (!tree_path("/", releases_path)) return refuse();
  return {};
}

// Appends part by part: "/releases/latest.json" below "/srv" becomes "/srv/releases/latest.json".
// After the last slash the whole rest is the final part, so "/a/" ends in an empty part and is
// refused, and so is "/" alone.
Result<std::filesystem::path> tree_path(const std::filesystem::path& tree, std::string_view server_path) {
  auto refuse = [&] {
    return fail(std::string(server_path) +
                ": not a plain server path (it must begin with \"/\" and have no empty, \".\" or \"..\" parts)");
  };
  if (!server_path.starts_with('/')) return refuse();
  std::filesystem::path out = tree;
  std::string_view rest = server_path.substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return refuse();
    out /= platform::path_from_utf8(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

Result<std::filesystem::path> listed_tree_file(const std::filesystem::path& tree, const std::string& server_path,
                                               std::uint64_t size, std::string_view sha256) {
  auto file = tree_path(tree, server_path);
  if (!file) return file;
  auto info = platform::file_info(*file);
  if (!info) return fail(server_path + ": " + info.error());
  if (!info->is_file) return fail(server_path + ": not a regular file");
  // The size is compared before the digest, so a file of the wrong length is never read through.
  if (info->length != size) {
    return fail(server_path + ": size mismatch (expected " + std::to_string(size) + " bytes, got " +
                std::to_string(info->length) + ")");
  }
  auto digest = file_digest_hex(*file);
  if (!digest) return fail(server_path + ": " + digest.error());
  // Compared as text, so the listed digest must use the same letter case as file_digest_hex.
  if (*digest != sha256) {
    return fail(server_path + ": hash mismatch (expected " + escape_control_characters(sha256) + ", got " + *digest +
                ")");
  }
  return file;
}

Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  auto fd = create_new(path);
  if (!fd) return fail(std::move(fd).error());
  Fd out{*fd};
  int err = write_all(out.fd, bytes.data(), bytes.size());
  // A close can be the first call to report a failed write, so its result counts too, but an
  // earlier error is kept.
  if (out.close() != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return fail(error_at(path, err));
  }
  return {};
}

Result<NewFile> NewFile::create(const std::filesystem::path& path) {
  auto fd = create_new(path);
  if (!fd) return fail(std::move(fd).error());
  return NewFile(*fd, path);
}

NewFile::NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// A descriptor that is still open means finish was not called, so the file counts as abandoned and
// is removed.
NewFile::~NewFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

// A failure leaves the partial file in place; the destructor removes it.
Result<void> NewFile::write(std::string_view bytes) {
  if (const int err = write_all(fd_, bytes.data(), bytes.size()); err != 0) return fail(error_at(path_, err));
  return {};
}

Result<void> NewFile::finish() {
  // Given up before the close, so the destructor neither closes it again nor deletes the finished
  // file. Nothing can be written after this.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path_.c_str());
    return fail(error_at(path_, err));
  }
  return {};
}

Result<PlainFile> PlainFile::open(const std::filesystem::path& path) {
  // O_NOFOLLOW: the build was checked for links, and one planted since then
  // must not pull another file into the release. O_NONBLOCK: a pipe swapped
  // in since then must not hold the open until someone writes to it.
  Fd in{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return fail(error_at(path, errno));
  // Asks the open descriptor, not the path, so type and size belong to the very file that is read
  // later, even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return fail(error_at(path, errno));
  if (!S_ISREG(st.st_mode)) return fail(platform::path_to_utf8(path) + ": not a regular file");
  // Reads of a plain file block as usual from here on.
  const int flags = ::fcntl(in.fd, F_GETFL);
  if (flags < 0 || ::fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(error_at(path, errno));
  // The exchange hands the descriptor over; otherwise `in` would close it on return. The size is
  // the one at opening, while the readers below go on to the end of the file whatever it says.
  return PlainFile(std::exchange(in.fd, -1), path, static_cast<std::uint64_t>(st.st_size));
}

PlainFile::PlainFile(PlainFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

PlainFile::~PlainFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> PlainFile::digest_hex() {
  Sha256 sha;
  if (!sha.ok()) return fail("SHA-256 is not available");
  auto buffer = std::make_unique_for_overwrite<char[]>(CHUNK_SIZE);
  for (off_t at = 0;;) {
    // pread takes its own offset and leaves the descriptor's position alone, so digest_hex,
    // read_all and copy_to_new_file each start at byte 0, in any order, on one open file.
    const ssize_t n = ::pread(fd_, buffer.get(), CHUNK_SIZE, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error_at(path_, errno));
    if (n == 0) break;
    sha.update(buffer.get(), static_cast<std::size_t>(n));
    at += n;
  }
  const Sha256::Digest digest = sha.finish();
  return encode_hex(digest.data(), digest.size());
}

Result<std::string> PlainFile::read_all() {
  std::string out;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error_at(path_, errno));
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

Result<std::uint64_t> PlainFile::copy_to_new_file(const std::filesystem::path& to) {
  auto fd = create_new(to);
  if (!fd) return fail(std::move(fd).error());
  Fd out{*fd};
  auto buffer = std::make_unique_for_overwrite<char[]>(CHUNK_SIZE);
  std::uint64_t copied = 0;
  int read_err = 0;
  int write_err = 0;
  for (;;) {
    // `copied` is also the read offset, so it advances only after a whole chunk has been written.
    const ssize_t n = ::pread(fd_, buffer.get(), CHUNK_SIZE, static_cast<off_t>(copied));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_err = errno;
      break;
    }
    if (n == 0) break;
    write_err = write_all(out.fd, buffer.get(), static_cast<std::size_t>(n));
    if (write_err != 0) break;
    copied += static_cast<std::uint64_t>(n);
  }
  if (out.close() != 0 && read_err == 0 && write_err == 0) write_err = errno;
  if (read_err != 0 || write_err != 0) {
    ::unlink(to.c_str());
    // A read error names the source and a write error the new file, so the text points at the
    // right one.
    return fail(read_err != 0 ? error_at(path_, read_err) : error_at(to, write_err));
  }
  return copied;
}

Result<void> link_new_file(const std::filesystem::path& existing, const std::filesystem::path& to) {
  // Both names then share one file's data and mode. An existing `to` makes the link fail rather
  // than be replaced.
  if (::link(existing.c_str(), to.c_str()) != 0) return fail(error_at(to, errno));
  return {};
}

Result<void> make_new_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), DIRECTORY_MODE) != 0) return fail(error_at(path, errno));
  // mkdir's mode is cut by the umask: with 077 the folder would come out as 0700. chmod sets the
  // full mode.
  if (::chmod(path.c_str(), DIRECTORY_MODE) != 0) return fail(error_at(path, errno));
  return {};
}

Result<FileSystemFlush> FileSystemFlush::open(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(error_at(folder, errno));
  return FileSystemFlush(fd, folder);
}

FileSystemFlush::FileSystemFlush(FileSystemFlush&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)) {}

FileSystemFlush::~FileSystemFlush() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> FileSystemFlush::flush() const {
  // Flushes the whole file system that holds the folder, not just the folder, so one call covers
  // many new files there.
  if (::syncfs(fd_) != 0) return fail(error_at(folder_, errno));
  return {};
}

Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A plain rename would replace an empty folder at `to`; RENAME_NOREPLACE
  // makes "not there yet" and the rename one step.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the flag: check, then rename.
    struct stat st {};
    // lstat does not follow links, so a link whose target is missing also counts as already there.
    if (::lstat(to.c_str(), &st) == 0) return fail(error_at(to, EEXIST));
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    err = errno;
  }
  return fail(error_at(to, err));
}

Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Replaces an existing file in one step: a reader opening `to` gets the old file or the new one,
  // never a mix. Both paths must be on one file system.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(error_at(to, errno));
  return {};
}

Result<FolderLock> FolderLock::take(const std::filesystem::path& folder) {
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return fail(error_at(folder, errno));
  // The lock sits on the open folder itself, so no lock file is left behind, and the system drops
  // it when the process ends. LOCK_NB makes a second release fail at once instead of waiting.
  if (::flock(dir.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return fail("another release is running in " + platform::path_to_utf8(folder) + " - wait for it to finish");
    }
    return fail(error_at(folder, errno));
  }
  // The descriptor has to stay open in the FolderLock, since closing it here would release the
  // lock.
  return FolderLock(std::exchange(dir.fd, -1));
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> remove_leftovers(const std::filesystem::path& releases_dir) {
  std::vector<std::string> removed;
  std::error_code ec;
  // A folder that cannot be opened sets ec and ends the loop at once, giving an empty list.
  for (std::filesystem::directory_iterator it(releases_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(WORK_PREFIX)) continue;
    removed.push_back(name);
  }
  std::sort(removed.begin(), removed.end());
  // Deleted only after the walk, so the folder does not change under the iterator.
  for (const std::string& name : removed) remove_quietly(releases_dir / name);
  return removed;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  // Takes a folder with all its contents, but of a link only the link itself. A path that is not
  // there is no error, and other errors are dropped.
  std::filesystem::remove_all(path, ec);
}

}  // namespace orvanta::publish
