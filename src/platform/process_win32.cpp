#include <windows.h>

#include <optional>
#include <string>

#include "platform/platform.h"

namespace orvanta::platform {
namespace {

// A new process keeps its working directory in a buffer of MAX_PATH
// characters, a backslash and the terminating zero included, where long paths
// are enabled too; a longer one makes CreateProcessW fail with an error that
// names no folder.
constexpr std::size_t kMaxWorkingDir = MAX_PATH - 2;

std::wstring without_long_prefix(std::wstring path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\" + path.substr(7);
  if (path.starts_with(L"\\\\?\\")) return path.substr(4);
  return path;
}

// `path` as the system's short (8.3) name when the full one is longer than
// `limit`, or none when that does not fit either (short names can be turned
// off per volume, and are off on many data volumes).
std::optional<std::wstring> fitting_path(const std::filesystem::path& path, std::size_t limit) {
  const std::wstring& full = path.native();
  if (full.size() <= limit) return full;
  const std::wstring prefixed = full.starts_with(L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
  const DWORD n = GetShortPathNameW(prefixed.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring out(n, L'\0');
  const DWORD got = GetShortPathNameW(prefixed.c_str(), out.data(), n);
  if (got == 0 || got >= n) return std::nullopt;
  out.resize(got);
  out = without_long_prefix(std::move(out));
  if (out.size() > limit) return std::nullopt;
  return out;
}

}  // namespace

Result<void> start_process(const std::filesystem::path& exe, const std::filesystem::path& working_dir) {
  std::error_code ec;
  const std::filesystem::path full_dir = std::filesystem::absolute(working_dir, ec);
  const std::filesystem::path full_exe = std::filesystem::absolute(exe, ec);
  const auto dir = fitting_path(full_dir, kMaxWorkingDir);
  const auto program = fitting_path(full_exe, MAX_PATH - 1);
  if (!dir || !program) {
    return fail("the folder " + path_to_utf8(full_dir) + " is too long for Windows to start a program in (" +
                std::to_string(full_dir.native().size()) + " characters, at most " +
                std::to_string(kMaxWorkingDir) + ") - move it to a shorter path");
  }
  // No arguments: the command line is just the quoted program path.
  std::wstring cmdline = L"\"" + *program + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program->c_str(), cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, dir->c_str(), &si,
                      &pi)) {
    return fail(last_os_error_text());
  }
  // Not waited for: both handles go at once.
  const OwnedHandle thread(pi.hThread);
  const OwnedHandle process(pi.hProcess);
  return {};
}

}  // namespace orvanta::platform
