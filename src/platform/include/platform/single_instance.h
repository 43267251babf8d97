#pragma once
// One launcher at a time. Two launchers over the same games' folders would
// both start their updates, and the second one's games would only show that
// another update of the game is running; a second start therefore hands over
// to the running launcher and ends.
//
// Windows: a named mutex in the session's namespace, which the uninstaller
// looks for too (it asks the player to close the launcher first). Linux: an
// flock on a file in the user's runtime folder, one for each games' base
// folder, so launchers over different base folders (the tests' own, say) do
// not meet.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/owned_handle.h"

namespace orvanta::platform {

// The mutex that a running launcher holds on Windows ("Local\": one per
// session of a user). The installer's script names it too.
inline constexpr std::string_view LAUNCHER_INSTANCE_MUTEX = "Local\\OrvantaLauncher.Instance";

// Held by the first launcher for as long as its process lives; the system
// drops it when the process ends, however it ends. Not handed to child
// processes: a game started from the launcher does not keep it.
class InstanceLock {
 public:
  InstanceLock() = default;
#ifdef _WIN32
  explicit InstanceLock(OwnedHandle mutex) : mutex_(std::move(mutex)) {}
  bool held() const { return mutex_.valid(); }

 private:
  OwnedHandle mutex_;
#else
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
#endif
};

struct InstanceClaim {
  // Another launcher holds the claim: this start is to hand over and end.
  bool already_running = false;
  // What this launcher holds when it is the first; nothing when the system
  // gave no place for the claim (the launcher then runs unguarded rather
  // than not at all).
  InstanceLock lock;
};

// Claims the launcher's one-at-a-time lock for the games under `base_folder`
// (the key on Linux; Windows keeps one per session whatever the folder).
// Never fails: a lock that cannot be made lets the launcher run.
[[nodiscard]] InstanceClaim claim_launcher_instance(const std::filesystem::path& base_folder);

// Windows: restores the running launcher's window titled `title` when it is
// minimised and brings it to the front; false when no such window was found
// (a launcher still starting has none yet, and comes to the front itself).
// Linux: false, nothing is done (the window system decides what is in front).
bool bring_launcher_forward(std::string_view title);

#if !defined(_WIN32)
// The lock file of `base_folder`'s launcher: "orvanta-launcher/instance-{16
// hex digits of the folder's path}.lock" in $XDG_RUNTIME_DIR when that is an
// absolute path to a folder of this user that nobody else may enter, else in
// $XDG_CACHE_HOME (absolute) or $HOME/.cache. None when no such folder is
// named. `env` reads a variable (platform::env_var in production).
std::optional<std::filesystem::path> instance_lock_path(
    const std::filesystem::path& base_folder, const std::function<std::optional<std::string>(const char*)>& env);
#endif

}  // namespace orvanta::platform
