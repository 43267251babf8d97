#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace orvanta::platform {

Result<void> start_process(const std::filesystem::path& exe, const std::filesystem::path& working_dir) {
  // No arguments: the command line is just the quoted program path.
  std::wstring cmdline = L"\"" + exe.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, working_dir.c_str(), &si,
                      &pi)) {
    return fail(last_os_error_text());
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace orvanta::platform
