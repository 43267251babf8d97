#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"
#include "platform/single_instance.h"

namespace orvanta::platform {
namespace {

// FNV-1a: the lock's name only has to tell base folders apart, not to resist
// anyone choosing folder names.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The folder as one spelling: "/a/b", "/a/b/" and "/a/./b" are one base folder.
std::string folder_key(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(folder, ec);
  if (ec) p = std::filesystem::absolute(folder, ec).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The runtime folder is the right place only when it is what the XDG rules
// promise: this user's, closed to everybody else.
bool private_folder_of_this_user(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool absolute(const std::optional<std::string>& v) { return v && !v->empty() && (*v)[0] == '/'; }

}  // namespace

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::filesystem::path> instance_lock_path(
    const std::filesystem::path& base_folder, const std::function<std::optional<std::string>(const char*)>& env) {
  std::optional<std::filesystem::path> dir;
  if (auto runtime = env("XDG_RUNTIME_DIR"); absolute(runtime) && private_folder_of_this_user(*runtime)) {
    dir = path_from_utf8(*runtime);
  } else if (auto cache = env("XDG_CACHE_HOME"); absolute(cache)) {
    dir = path_from_utf8(*cache);
  } else if (auto home = env("HOME"); absolute(home)) {
    dir = path_from_utf8(*home) / ".cache";
  } else {
    return std::nullopt;
  }
  char name[40];
  std::snprintf(name, sizeof name, "instance-%016llx.lock",
                static_cast<unsigned long long>(fnv1a(folder_key(base_folder))));
  return *dir / "orvanta-launcher" / name;
}

namespace {

// The lock's folder, opened without following a link: created when missing,
// and used only when it is a real folder of this user's (tightened to 0700
// when it is wider). A link at its name is not ours to follow: it is taken
// away (only this user can have put it into this user's own folder) and a
// real folder made in its place. -1 when no such folder can be had.
int open_lock_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      struct stat st {};
      if (::lstat(dir.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || ::unlink(dir.c_str()) != 0) return -1;
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  return -1;
}

// Whether `fd` is still the file at `name` in `dir_fd`: a lock on a file
// that has since been replaced at its name guards nothing.
bool still_at_its_name(int dir_fd, const char* name, int fd) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

InstanceClaim claim_launcher_instance(const std::filesystem::path& base_folder) {
  auto path = instance_lock_path(base_folder, env_var);
  if (!path) return {};
  const int dir_fd = open_lock_folder(path->parent_path());
  if (dir_fd < 0) return {};
  const std::string name = path->filename().string();
  InstanceClaim claim;
  // A few rounds: each one that finds something else at the name (a link,
  // a pipe, a file replaced under it) clears the name and tries again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // O_CLOEXEC: a game started from the launcher must not inherit the lock
    // and keep the next launcher out while it plays. O_NOFOLLOW: a link at
    // the lock's name would let each start lock a file of its own choosing.
    const int fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
      if (errno != ELOOP || ::unlinkat(dir_fd, name.c_str(), 0) != 0) break;
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      if (::unlinkat(dir_fd, name.c_str(), 0) != 0) break;
      continue;
    }
    int locked = 0;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      const bool held_elsewhere = errno == EWOULDBLOCK;
      ::close(fd);
      claim = {held_elsewhere, {}};
      break;
    }
    if (!still_at_its_name(dir_fd, name.c_str(), fd)) {
      ::close(fd);
      continue;
    }
    claim = {false, InstanceLock(fd)};
    break;
  }
  ::close(dir_fd);
  return claim;
}

bool bring_launcher_forward(std::string_view) { return false; }

}  // namespace orvanta::platform
