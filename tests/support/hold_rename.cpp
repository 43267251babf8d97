// Loaded into a program under test with LD_PRELOAD: the first rename whose
// source ends with ORVANTA_HOLD_RENAME_FROM never returns. Before it waits,
// the library makes the file ORVANTA_HOLD_RENAME_FLAG, so that a test knows
// the program stands exactly in that gap and can kill it there, however
// fast or slow the machine is.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const char* suffix = std::getenv("ORVANTA_HOLD_RENAME_FROM");
  const char* flag = std::getenv("ORVANTA_HOLD_RENAME_FLAG");
  if (suffix != nullptr && flag != nullptr && *suffix != '\0') {
    const std::size_t n = std::strlen(from), m = std::strlen(suffix);
    if (n >= m && std::strcmp(from + n - m, suffix) == 0) {
      const int fd = ::open(flag, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      for (;;) ::pause();
    }
  }
  return real(from, to);
}
