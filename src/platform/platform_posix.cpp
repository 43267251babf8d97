#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "base/utf8.h"
#include "platform/platform.h"
#include "posix_descriptor.h"

namespace orvanta::platform {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  // A value that is not UTF-8 counts as unset, so callers can pass the text on without checking it
  // again.
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::filesystem::path> current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> user_data_folder() {
  // A relative XDG_DATA_HOME is skipped, not reported: with "data" there and HOME=/home/u the
  // result is /home/u/.local/share.
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') return path_from_utf8(*xdg);
  if (auto home = env_var("HOME"); home && !home->empty()) return path_from_utf8(*home) / ".local" / "share";
  return std::nullopt;
}

Result<std::filesystem::path> running_program_path() {
  // The link names the file that was started; a later rename of that file
  // (an update replacing it) does not change the folder it lies in.
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("/proc/self/exe: " + os_error_text(ec.value()));
  return path;
}

Result<void> check_system_version(std::string_view) { return {}; }  // no Windows here

void show_error_message(std::string_view, std::string_view text) {
  std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

bool can_write_in(const std::filesystem::path& dir) {
  // AT_EACCESS: the effective user's rights, the ones that file operations get.
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::string* error) {
  // O_CLOEXEC keeps the descriptor out of programs that this process starts.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = last_os_error_text();
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is taken before close, which may overwrite errno.
      if (error) *error = last_os_error_text();
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // A read may return less than the buffer holds, so only n bytes are appended and only 0 ends
    // the loop.
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer; the XSI one fills buf.
  auto r = strerror_r(code, buf, sizeof buf);
  const char* msg;
  if constexpr (std::is_same_v<decltype(r), char*>) {
    msg = r;
  } else {
    msg = r == 0 ? buf : "Unknown error";
  }
  // For example, code 2 (ENOENT) gives "No such file or directory (os error 2)" in the C locale.
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

// Call this directly after the failing call, because any library call in between may change errno.
std::string last_os_error_text() { return os_error_text(errno); }

bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<FileInfo> file_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(last_os_error_text());
  FileInfo info;
  info.length = static_cast<std::uint64_t>(st.st_size);
  info.is_directory = S_ISDIR(st.st_mode);
  info.is_file = S_ISREG(st.st_mode);
  // Looks at the owner bit alone, whoever runs the process: mode 0444 is read-only, 0644 is not.
  info.read_only = (st.st_mode & S_IWUSR) == 0;
  return info;
}

Result<File> File::open_read(const std::filesystem::path& path, const RetrySleep&) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error_text());
  File f;
  f.fd_ = fd;
  return f;
}

// Opens for writing what is a regular file at `path` itself. O_NOFOLLOW
// refuses a link planted there (ELOOP); O_NONBLOCK keeps a FIFO without a
// reader from blocking the open (ENXIO), and one with a reader is refused by
// its type. Truncation waits for the type check, so nothing else is changed.
Result<File> File::open_for_writing(const std::filesystem::path& path, bool create, const RetrySleep&) {
  File f;
  f.fd_ = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : O_APPEND), 0666);
  if (f.fd_ < 0) return fail(last_os_error_text());
  struct stat st {};
  if (::fstat(f.fd_, &st) != 0) return fail(last_os_error_text());
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  int fl = ::fcntl(f.fd_, F_GETFL);
  if ((fl >= 0 && ::fcntl(f.fd_, F_SETFL, fl & ~O_NONBLOCK) != 0) ||
      (create && st.st_size > 0 && ::ftruncate(f.fd_, 0) != 0)) {
    return fail(last_os_error_text());
  }
  return f;
}

// The source is left with -1, so its destructor closes nothing.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

bool File::is_open() const { return fd_ >= 0; }

std::vector<std::pair<std::uint64_t, std::uint64_t>> File::data_ranges(std::uint64_t size) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  const std::uint64_t end = std::min<std::uint64_t>(size, static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()));
  for (std::uint64_t at = 0; at < end;) {
    const off_t data = ::lseek(fd_, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      // ENXIO: no data after `at`. Anything else: the system cannot tell.
      if (errno == ENXIO) break;
      return {{at, end}};
    }
    const off_t hole = ::lseek(fd_, data, SEEK_HOLE);
    if (hole < 0) return {{at, end}};
    const std::uint64_t stop = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), end);
    if (static_cast<std::uint64_t>(data) >= stop) break;
    out.emplace_back(static_cast<std::uint64_t>(data), stop);
    at = stop;
  }
  return out;
}

Result<std::size_t> File::read(void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // EINTR means a signal arrived before any byte was read, so the read is simply repeated.
    if (errno != EINTR) return fail(last_os_error_text());
  }
}

Result<std::size_t> File::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::size_t{0};
  for (;;) {
    ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_os_error_text());
  }
}

// O_APPEND puts every write at the end, wherever that now is.
Result<void> File::truncate(std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    return fail(last_os_error_text());
  }
  return {};
}

Result<void> File::write_all(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    // A write may take only part: of 10 bytes with 4 accepted, the next round sends the remaining
    // 6.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> File::close() {
  // Emptied before closing, so the destructor or a second close() finds -1 and does nothing.
  int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports an error, so it is
  // never retried (a retry could close a descriptor another thread just got).
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(last_os_error_text());
  return {};
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the descriptor releases the flock.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<FileLock>> try_lock_exclusive(const std::filesystem::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_os_error_text());
  // flock belongs to the open file description: a second open in this very
  // process conflicts too, and the lock ends with the process.
  for (;;) {
    // The FileLock takes over fd here; on the other ways out of the loop it is closed by hand.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(FileLock(fd));
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    // A lock held elsewhere is a successful result with an empty optional, distinct from an error.
    if (err == EWOULDBLOCK) return std::optional<FileLock>();
    return fail(os_error_text(err));
  }
}

Result<void> make_directories(const std::filesystem::path& path) {
  if (path.empty()) return {};
  // Mostly the folder is there already (each file of a folder asks): one
  // look, not a failed mkdir and a look.
  if (struct stat there {}; ::stat(path.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(os_error_text(EEXIST));
  }
  if (err != ENOENT || !path.has_relative_path()) return fail(os_error_text(err));
  auto parent = path.parent_path();
  if (parent == path) return fail(os_error_text(err));
  if (auto made = make_directories(parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  // Another process may have made it in the meantime.
  err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(os_error_text(err));
}

Result<void> delete_file(const std::filesystem::path& path, const RetrySleep&) {
  if (::unlink(path.c_str()) != 0) return fail(last_os_error_text());
  return {};
}

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to, const RetrySleep&) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_os_error_text());
  return {};
}

Result<void> clear_read_only_attribute(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(last_os_error_text());
  if ((st.st_mode & S_IWUSR) != 0) return {};
  // The mask drops the file type bits that st_mode also carries: a regular file's 0100444 becomes
  // 0444, then 0644 with the owner write bit.
  if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) return fail(last_os_error_text());
  return {};
}

Result<void> set_file_mode(const std::filesystem::path& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return fail(last_os_error_text());
  return {};
}

void set_installed_file_mode(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  if (!file) return;
  char head[4] = {};
  std::size_t have = 0;
  // Gathers up to four bytes across short reads; the end of the file or an error stops it with
  // what has arrived.
  while (have < sizeof head) {
    auto got = file->read(head + have, sizeof head - have);
    if (!got || *got == 0) break;
    have += *got;
  }
  // Limited to the bytes read, so a two-byte file "#!" still matches and an empty file matches
  // neither prefix.
  std::string_view start(head, have);
  bool program = start.starts_with("\177ELF") || start.starts_with("#!");
  (void)set_file_mode(path, program ? 0755 : 0644);
}

Result<void> list_directory(const std::filesystem::path& dir,
                            const std::function<void(const std::filesystem::path& name)>& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(last_os_error_text());
  Result<void> result;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // reset each round because visit may have changed it.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      // The error is stored rather than returned, so that closedir still runs.
      if (errno != 0) result = fail(last_os_error_text());
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    visit(std::filesystem::path(name));
  }
  ::closedir(d);
  return result;
}

Result<std::uint64_t> free_space(const std::filesystem::path& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return fail(last_os_error_text());
  return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

Result<std::uint64_t> allocation_unit(const std::filesystem::path& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return fail(last_os_error_text());
  // Some file systems leave the fragment size unset; their block is the unit.
  const auto unit = static_cast<std::uint64_t>(fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
  return unit != 0 ? unit : 1;
}

Result<void> sync_file(const std::filesystem::path& path) {
  const detail::Descriptor d(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (d.fd < 0) return fail(last_os_error_text());
  if (::fsync(d.fd) != 0) return fail(last_os_error_text());
  return {};
}

Result<void> remove_folder(const std::filesystem::path& path) {
  struct stat st {};
  // A link is a name of its own: it goes, what it points at stays.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return delete_file(path);
  if (::rmdir(path.c_str()) != 0) return fail(last_os_error_text());
  return {};
}

}  // namespace orvanta::platform
