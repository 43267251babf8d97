#include <windows.h>

#include <string>

#include "platform/single_instance.h"
#include "win32_text.h"

namespace orvanta::platform {
using detail::utf8_to_wide;

InstanceClaim claim_launcher_instance(const std::filesystem::path&) {
  // Not inheritable (no security attributes): a game started from the
  // launcher does not keep the mutex alive after the launcher has ended.
  OwnedHandle mutex(CreateMutexW(nullptr, FALSE, utf8_to_wide(LAUNCHER_INSTANCE_MUTEX).c_str()));
  const DWORD error = GetLastError();
  if (!mutex.valid()) {
    // Access denied: a launcher of this session made it with other rights
    // (run as administrator), and it runs all the same.
    return {error == ERROR_ACCESS_DENIED, {}};
  }
  if (error == ERROR_ALREADY_EXISTS) return {true, {}};
  return {false, InstanceLock(std::move(mutex))};
}

bool bring_launcher_forward(std::string_view title) {
  // GLFW's window class: a folder window that happens to carry the same
  // title (Explorer showing the launcher's folder) is not the launcher.
  HWND window = FindWindowW(L"GLFW30", utf8_to_wide(title).c_str());
  if (window == nullptr) return false;
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  // Allowed: the process the player just started may set the foreground.
  SetForegroundWindow(window);
  return true;
}

}  // namespace orvanta::platform
