/*
 * Turns POSIX file metadata and the clock into stamps, and reads a plain file through one
 * descriptor. Both file_stamp and file_time_now convert through nanoseconds(), so their times
 * compare directly. read_plain_file opens first, then takes type and length from the descriptor,
 * so a path replaced meanwhile cannot swap the file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_stamp.h"
#include "platform/platform.h"
#include "posix_descriptor.h"
#include "read_within.h"

namespace orvanta::platform {
namespace {

std::int64_t nanoseconds(const timespec& t) {
  // Widened before multiplying, so the product is 64-bit even where time_t is narrower: 2 s and 5
  // ns give 2,000,000,005.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace

Result<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(last_os_error_text());
  FileStamp s;
  s.length = static_cast<std::uint64_t>(st.st_size);
  s.is_file = S_ISREG(st.st_mode);
  s.modified_ns = nanoseconds(st.st_mtim);
  s.changed_ns = nanoseconds(st.st_ctim);
  s.volume = static_cast<std::uint64_t>(st.st_dev);
  // id_high keeps its 0, so it never makes two stamps differ here.
  s.id_low = static_cast<std::uint64_t>(st.st_ino);
  return s;
}

std::int64_t file_time_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

Result<std::string> read_plain_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NOFOLLOW refuses a link at the path itself; O_NONBLOCK keeps a pipe
  // without a writer from holding the open, and its type refuses it next.
  const detail::Descriptor d{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  // ELOOP also comes from a loop of links among the parent folders.
  if (d.fd < 0) return fail(errno == ELOOP ? std::string("not a plain file") : last_os_error_text());
  struct stat st {};
  if (::fstat(d.fd, &st) != 0) return fail(last_os_error_text());
  if (!S_ISREG(st.st_mode)) return fail("not a plain file");
  return detail::read_within(static_cast<std::uint64_t>(st.st_size), max_bytes,
                             [&d](char* buffer, std::size_t size) -> Result<std::size_t> {
                               for (;;) {
                                 const ssize_t n = ::read(d.fd, buffer, size);
                                 if (n >= 0) return static_cast<std::size_t>(n);
                                 // A signal before the first byte gives EINTR: read again.
                                 if (errno != EINTR) return fail(last_os_error_text());
                               }
                             });
}

}  // namespace orvanta::platform
