#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/mapped_file.h"
#include "platform/platform.h"

namespace orvanta::platform {

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st{};
  const bool stated = ::fstat(fd, &st) == 0;
  const int stat_error = errno;
  MappedFile m;
  if (!stated) {
    ::close(fd);
    return fail(os_error_text(stat_error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(std::string("not a plain file"));
  }
  if (static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::size_t>::max()) {
    ::close(fd);
    return fail(os_error_text(EFBIG));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > 0) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    const int map_error = errno;
    ::close(fd);  // the mapping keeps the file
    if (p == MAP_FAILED) return fail(os_error_text(map_error));
    m.data_ = static_cast<const unsigned char*>(p);
    m.size_ = size;
  } else {
    ::close(fd);
  }
  return m;
}

void MappedFile::unmap() noexcept {
  if (data_ != nullptr) (void)::munmap(const_cast<unsigned char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace orvanta::platform
