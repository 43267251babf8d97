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

InstanceClaim claim_launcher_instance(const std::filesystem::path& base_folder) {
  auto path = instance_lock_path(base_folder, env_var);
  if (!path) return {};
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  ::chmod(path->parent_path().c_str(), 0700);
  // O_CLOEXEC: a game started from the launcher must not inherit the lock
  // and keep the next launcher out while it plays. O_NOFOLLOW: the cache
  // folder may be shared more widely than the runtime folder.
  int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {};
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const bool held_elsewhere = errno == EWOULDBLOCK;
    ::close(fd);
    return {held_elsewhere, {}};
  }
  return {false, InstanceLock(fd)};
}

bool bring_launcher_forward(std::string_view) { return false; }

}  // namespace orvanta::platform
