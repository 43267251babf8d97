#pragma once
// The launcher's one identity on the Windows taskbar, its AppUserModelID.
// The window program runs from a folder of its version, which a later update
// removes; left to itself, Windows would make a pin of the running window
// start that very program. The starter and the window program therefore
// both claim the launcher's id, and the window tells the taskbar to relaunch
// the starter at the top of the install folder, which only Setup replaces.
// Setup gives its shortcuts the same id, so a pin and the shortcuts are one
// program to Windows.
#include <filesystem>
#include <string_view>

namespace orvanta::platform {

// The id: Setup's script names it too (APP_ID in src/win32/installer.nsi).
inline constexpr std::string_view LAUNCHER_APP_ID = "Orvanta.Launcher";

#if defined(_WIN32)
// Makes LAUNCHER_APP_ID this process's explicit AppUserModelID, before it
// opens a window. False when Windows refuses it; nothing else changes then.
bool claim_launcher_app_id();

// The taskbar properties of one window while this object lives: the
// launcher's id, and what a pin made from the window starts: `relaunch` (the
// starter; none: the running program, Windows' own choice) without
// arguments, shown as `display_name`, with `relaunch`'s icon. Windows wants
// them taken off before the window goes, which the destructor does. Where
// the window's property store cannot be had, the window simply has none of
// them: applied() is false, and nothing fails. (Wine hands out a store that
// takes every property and keeps none.)
class WindowAppIdentity {
 public:
  WindowAppIdentity(void* window, const std::filesystem::path& relaunch, std::string_view display_name);
  ~WindowAppIdentity();
  WindowAppIdentity(const WindowAppIdentity&) = delete;
  WindowAppIdentity& operator=(const WindowAppIdentity&) = delete;

  // Whether the window carries the id now.
  bool applied() const { return applied_; }

 private:
  void* window_ = nullptr;
  bool applied_ = false;
  bool relaunch_ = false;
  bool com_ = false;  // this object initialised COM on its thread
};
#endif

}  // namespace orvanta::platform
