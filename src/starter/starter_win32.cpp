// The starter: "Orvanta Launcher.exe" at the top of the install folder, where
// the shortcuts, Apps & features' icon and Setup's finish page point. It
// starts the window program of the current version folder (see
// updater/self_update/launcher_folders.h) and waits for it, so that whoever
// started the launcher sees its window program's exit code. The launcher's
// own update never replaces this file; only Setup does. It takes no
// arguments: any given are ignored and none is handed on.
#include <windows.h>

#include <string>

#include "platform/app_identity.h"
#include "platform/platform.h"
#include "updater/self_update/launcher_folders.h"
#include "updater/self_update/self_update.h"

namespace {

using namespace orvanta;

constexpr std::string_view kTitle = "Orvanta Launcher";

int fail_to_start(const std::string& text) {
  platform::show_error_message(kTitle, "Orvanta Launcher cannot start: " + text);
  return 1;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The launcher's taskbar identity, as the window program's (a refusal
  // changes nothing else).
  (void)platform::claim_launcher_app_id();
  auto self = platform::running_program_path();
  if (!self) return fail_to_start(self.error());
  auto program = program_to_start(self->parent_path(), LAUNCHER_PROGRAM);
  if (!program) return fail_to_start(program.error());

  // The window program's own name as its whole command line: nothing given
  // to this start changes what the launcher does. The working folder, the
  // environment and the window's show state are this start's.
  const std::wstring path = program->native();
  std::wstring command_line = L"\"" + path + L"\"";
  STARTUPINFOW own{};
  own.cb = sizeof own;
  GetStartupInfoW(&own);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if ((own.dwFlags & STARTF_USESHOWWINDOW) != 0) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = own.wShowWindow;
  }
  // The window it opens may come to the front, as this start's would (and a
  // second start may bring the first launcher's window forward).
  AllowSetForegroundWindow(ASFW_ANY);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return fail_to_start(platform::path_to_utf8(*program) + ": " + platform::last_os_error_text());
  }
  const platform::OwnedHandle process(pi.hProcess);
  const platform::OwnedHandle thread(pi.hThread);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 1;
  if (!GetExitCodeProcess(process.get(), &code)) code = 1;
  return static_cast<int>(code);
}
