#pragma once
// UTF-8 to the wide text the Win32 calls take, for the Windows sources of
// this layer.
#include <windows.h>

#include <string>
#include <string_view>

namespace orvanta::platform::detail {

// Invalid UTF-8 comes out as U+FFFD, as the system converts it.
inline std::wstring utf8_to_wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace orvanta::platform::detail
