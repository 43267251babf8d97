/*
 * Updates DisplayVersion in an existing per-user registry entry, and only when its InstallLocation
 * is the given program folder, so a copy in another folder leaves the entry alone. Both folders
 * are made absolute before they are compared. The result is true only when a new version was
 * written; a version that already matches gives false.
 */
#include <windows.h>

#include <optional>
#include <string>

#include "platform/uninstall_entry.h"
#include "win32_text.h"

namespace orvanta::platform {
namespace {

using detail::utf8_to_wide;

// A REG_SZ value; none when it is missing, of another type or too long to be
// a folder or a version.
std::optional<std::wstring> read_text(HKEY key, const wchar_t* name) {
  wchar_t buf[4096];
  DWORD type = 0, size = sizeof buf - sizeof(wchar_t);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  std::wstring text(buf, size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

// With no buffer the call counts the terminating zero, on success it does not, hence got < n. If
// it fails, the path stays as given. Trimming stops at three characters, so "C:\" keeps its
// backslash.
std::wstring full_folder(const std::wstring& path) {
  std::wstring out = path;
  if (DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr); n > 0) {
    std::wstring full(n, L'\0');
    DWORD got = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    if (got > 0 && got < n) out = full.substr(0, got);
  }
  while (out.size() > 3 && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
  return out;
}

// Compares spelling without regard to case; links and short names are not resolved.
bool same_folder(const std::wstring& a, const std::wstring& b) {
  const std::wstring x = full_folder(a), y = full_folder(b);
  return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

bool follow_uninstall_entry_version(std::string_view key, const std::filesystem::path& program_folder,
                                    std::string_view version) {
  HKEY entry = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, utf8_to_wide(key).c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &entry) !=
      ERROR_SUCCESS) {
    return false;
  }
  bool wrote = false;
  const auto location = read_text(entry, L"InstallLocation");
  const std::wstring wanted = utf8_to_wide(version);
  // A missing DisplayVersion reads as none, which differs from any text, so it is written too.
  if (location && !location->empty() && same_folder(*location, program_folder.native()) &&
      read_text(entry, L"DisplayVersion") != wanted) {
    // The size is in bytes with the terminating zero: "1.2" gives 8.
    wrote = RegSetValueExW(entry, L"DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(wanted.c_str()),
                           static_cast<DWORD>((wanted.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  RegCloseKey(entry);
  return wrote;
}

}  // namespace orvanta::platform
