/*
 * Runs the second process for the Windows tests and spells out the system messages they expect.
 * The two processes talk through files: the child makes the ready file once it is up, and a file
 * of the same name with ".stop" added tells it to end. The ready file must not exist beforehand,
 * or the constructor would take it for the child's signal.
 */
#include "helper_process.h"

#include <stdexcept>

#include "support/process.h"
#include "support/temp_dir.h"

namespace orvanta::test {

std::filesystem::path helper_exe() {
  std::wstring self(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  // n counts the characters without the terminating NUL, so this cuts off the unused rest of the
  // buffer.
  self.resize(n);
  return std::filesystem::path(self).parent_path() / "test_helper.exe";
}

// Wine's ntdll.dll exports wine_get_version and Windows' own does not.
bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Throws for a code without a row, so a test that expects another error needs a row here first.
std::string error_text(unsigned long code) {
  struct Message {
    unsigned long code;
    const char* windows;
    const char* wine;
  };
  static constexpr Message kMessages[] = {
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.", "File not found."},
      {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.", "Path not found."},
      {ERROR_ACCESS_DENIED, "Access is denied.", "Access denied."},
      {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process.",
       "Sharing violation."},
      {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.", "File already exists."},
      // The system leaves the insert in place: messages are formatted without arguments.
      {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application.", "Bad EXE format for %1."},
  };
  for (const auto& m : kMessages) {
    if (m.code == code) {
      return std::string(running_under_wine() ? m.wine : m.windows) + " (os error " + std::to_string(code) + ")";
    }
  }
  throw std::invalid_argument("no message known for " + std::to_string(code));
}

HelperProcess::HelperProcess(const std::filesystem::path& exe, const std::vector<std::wstring>& args,
                             const std::filesystem::path& ready)
    : ready_(ready) {
  std::wstring cmdline = L"\"" + exe.wstring() + L"\"";
  for (const auto& a : args) cmdline += L" \"" + a + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets a mutable buffer.
  if (!CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    throw std::runtime_error("cannot start the helper: " + std::to_string(GetLastError()));
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  // Watching the process as well ends the wait early when the child dies at startup.
  const bool up =
      eventually([&] { return std::filesystem::exists(ready_) || WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; },
                 std::chrono::seconds(60));
  if (!up || !std::filesystem::exists(ready_)) {
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    // A constructor that throws gets no destructor call, so the handle is closed here.
    CloseHandle(process_);
    throw std::runtime_error("the helper did not get ready (exit code " + std::to_string(code) + ")");
  }
}

DWORD HelperProcess::stop() {
  // Makes a second call harmless: the destructor calls stop() again after a test has done so.
  if (process_ == nullptr) return 0;
  write_file(std::filesystem::path(ready_.native() + L".stop"), "");
  WaitForSingleObject(process_, 60000);
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  CloseHandle(process_);
  process_ = nullptr;
  return code;
}

HelperProcess::~HelperProcess() { stop(); }

}  // namespace orvanta::test
