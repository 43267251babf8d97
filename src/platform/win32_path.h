#pragma once
// The form of a path that the Win32 file calls take at any length, for the
// Windows sources of this layer.
#include <windows.h>

#include <filesystem>
#include <string>

namespace orvanta::platform::detail {

// Windows' classic limit is 260 characters per path; the \\?\ form lifts it
// (the manifest's longPathAware does too, but only where the system's
// LongPathsEnabled policy is on). Such a path is taken literally, so it is
// made absolute and normalised first.
inline std::wstring win_path(const std::filesystem::path& path) {
  const std::wstring& in = path.native();
  if (in.size() < 248 || in.starts_with(L"\\\\?\\") || in.starts_with(L"\\\\.\\")) return in;
  DWORD n = GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
  if (n == 0) return in;
  std::wstring full(n, L'\0');
  DWORD got = GetFullPathNameW(in.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return in;
  full.resize(got);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace orvanta::platform::detail
