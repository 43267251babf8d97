#pragma once
// The Windows tests' second process (test_helper.exe, built next to the test
// program): it holds a file open or simply runs, until told to stop.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace orvanta::test {

// test_helper.exe beside the running test program.
std::filesystem::path helper_exe();

// True under wine, whose file system refuses a few calls that Windows 10
// accepts (the by-handle rename and delete with POSIX semantics).
bool running_under_wine();

// The text os_error_text gives for `code`, spelled out: Windows' own message
// or, under wine, wine's (which words them differently).
std::string error_text(unsigned long code);

class HelperProcess {
 public:
  // Starts `exe` with `args` and waits until it has made its READY file
  // (`ready`); throws when it does not start or ends first.
  HelperProcess(const std::filesystem::path& exe, const std::vector<std::wstring>& args,
                const std::filesystem::path& ready);
  ~HelperProcess();  // stops it and waits for its end
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Tells it to end and waits until the process is gone; its exit code.
  DWORD stop();

 private:
  HANDLE process_ = nullptr;
  std::filesystem::path ready_;
};

}  // namespace orvanta::test
