#pragma once
// A file descriptor that closes itself, for the POSIX sources of this layer:
// no return path of a function that opens one can leave it open.
#include <unistd.h>

namespace orvanta::platform::detail {

struct Descriptor {
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

}  // namespace orvanta::platform::detail
