/*
 * Maps a whole plain file read-only through mmap; the object that open fills owns the mapping
 * until unmap gives it back.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/mapped_file.h"
#include "platform/platform.h"
#include "posix_descriptor.h"

namespace orvanta::platform {

// O_NONBLOCK keeps a FIFO without a writer from hanging the open, so the type check can refuse it.
Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  // Closed on the way out: the mapping keeps the file.
  const detail::Descriptor d(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (d.fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(d.fd, &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string("not a plain file"));
  // With a 32-bit size_t, 5 GiB would be cut to 1 GiB.
  if (static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::size_t>::max()) {
    return fail(os_error_text(EFBIG));
  }
  MappedFile m;
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses length zero, so an empty file succeeds with null data.
  if (size == 0) return m;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, d.fd, 0);
  if (p == MAP_FAILED) return fail(os_error_text(errno));
  m.data_ = static_cast<const unsigned char*>(p);
  m.size_ = size;
  return m;
}

void MappedFile::unmap() noexcept {
  if (data_ != nullptr) (void)::munmap(const_cast<unsigned char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace orvanta::platform
