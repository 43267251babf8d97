#include <windows.h>

#include <limits>

#include "platform/mapped_file.h"
#include "platform/owned_handle.h"
#include "platform/platform.h"
#include "win32_path.h"

namespace orvanta::platform {

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  // Full sharing, as every open of this program: the game may have the file
  // open, and a rename of it (the update's own) still works while it is
  // mapped.
  const OwnedHandle file(CreateFileW(detail::win_path(path).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(last_os_error_text());
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return fail(std::string("not a plain file"));
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(file.get(), &length)) return fail(last_os_error_text());
  if (static_cast<std::uint64_t>(length.QuadPart) > std::numeric_limits<std::size_t>::max()) {
    return fail(os_error_text(ERROR_FILE_TOO_LARGE));
  }
  MappedFile m;
  if (length.QuadPart == 0) return m;  // a mapping of no bytes cannot be made
  const OwnedHandle section(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!section.valid()) return fail(last_os_error_text());
  // The view keeps the section, and the section the file.
  void* view = MapViewOfFile(section.get(), FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) return fail(last_os_error_text());
  m.data_ = static_cast<const unsigned char*>(view);
  m.size_ = static_cast<std::size_t>(length.QuadPart);
  return m;
}

void MappedFile::unmap() noexcept {
  if (data_ != nullptr) (void)UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace orvanta::platform
