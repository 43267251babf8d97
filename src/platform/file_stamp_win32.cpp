#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/file_stamp.h"
#include "platform/owned_handle.h"
#include "platform/platform.h"
#include "read_within.h"
#include "win32_path.h"

namespace orvanta::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FILETIME counts 100 ns from 1601-01-01; the stamps count nanoseconds from
// 1970-01-01, which fits 64 bits for the next 290 years.
constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000;

std::int64_t unix_nanoseconds(std::int64_t windows_100ns) { return (windows_100ns - kUnixEpochIn100ns) * 100; }

}  // namespace

Result<FileStamp> file_stamp(const std::filesystem::path& path) {
  // Opened for its attributes only (no sharing conflict with any other
  // opener); links are followed, and backup semantics let a folder open too.
  const OwnedHandle h(CreateFileW(detail::win_path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return fail(last_os_error_text());
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(h.get(), FileStandardInfo, &standard, sizeof standard)) {
    return fail(last_os_error_text());
  }
  FileStamp s;
  s.length = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  s.is_file = !standard.Directory && GetFileType(h.get()) == FILE_TYPE_DISK;
  s.modified_ns = unix_nanoseconds(basic.LastWriteTime.QuadPart);
  s.changed_ns = unix_nanoseconds(basic.ChangeTime.QuadPart);
  FILE_ID_INFO id{};
  if (GetFileInformationByHandleEx(h.get(), FileIdInfo, &id, sizeof id)) {
    s.volume = id.VolumeSerialNumber;
    static_assert(sizeof id.FileId.Identifier == 16);
    std::memcpy(&s.id_low, id.FileId.Identifier, 8);
    std::memcpy(&s.id_high, id.FileId.Identifier + 8, 8);
    return s;
  }
  // A volume without 128-bit ids (FAT): the older 64-bit index.
  BY_HANDLE_FILE_INFORMATION bhi{};
  if (!GetFileInformationByHandle(h.get(), &bhi)) return fail(last_os_error_text());
  s.volume = bhi.dwVolumeSerialNumber;
  s.id_low = (static_cast<std::uint64_t>(bhi.nFileIndexHigh) << 32) | bhi.nFileIndexLow;
  return s;
}

std::int64_t file_time_now() {
  FILETIME ft{};
  GetSystemTimePreciseAsFileTime(&ft);
  return unix_nanoseconds(
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime));
}

Result<std::string> read_plain_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // A reparse point (a symbolic link or junction) is opened as itself and
  // refused, and so is anything but a disk file.
  const OwnedHandle h(CreateFileW(detail::win_path(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr));
  if (!h.valid()) return fail(last_os_error_text());
  BY_HANDLE_FILE_INFORMATION bhi{};
  if (!GetFileInformationByHandle(h.get(), &bhi)) return fail(last_os_error_text());
  if (GetFileType(h.get()) != FILE_TYPE_DISK ||
      (bhi.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return fail("not a plain file");
  }
  const std::uint64_t length = (static_cast<std::uint64_t>(bhi.nFileSizeHigh) << 32) | bhi.nFileSizeLow;
  return detail::read_within(length, max_bytes, [&h](char* buffer, std::size_t size) -> Result<std::size_t> {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 0x40000000));
    if (!ReadFile(h.get(), buffer, want, &got, nullptr)) return fail(last_os_error_text());
    return std::size_t{got};
  });
}

}  // namespace orvanta::platform
