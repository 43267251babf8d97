#include "key_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "updater/descriptors/signature.h"
#include "updater/settings.h"

namespace orvanta::publish {
namespace {

// Wipes a buffer that held secret material when it goes out of scope.
struct Wipe {
  std::string& text;
  ~Wipe() { sodium_memzero(text.data(), text.size()); }
};

std::string with_path(const std::filesystem::path& path, const std::string& reason) {
  return platform::path_to_utf8(path) + ": " + reason;
}

}  // namespace

Result<void> write_secret_key_file(const std::filesystem::path& path, const SecretKey& key) {
  // O_EXCL: never overwrite a key (or follow a planted link); mode 0600 at
  // creation, so the key is never readable by others, not even briefly.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return fail(with_path(path, "already exists - refusing to overwrite it"));
    return fail(with_path(path, platform::os_error_text(err)));
  }
  // Written in place, so that no copy of the digits is left in freed memory.
  std::string text(2 * SECRET_SEED_BYTES + 1, '\0');
  Wipe wipe{text};
  sodium_bin2hex(text.data(), text.size(), key.seed().data(), key.seed().size());
  text.back() = '\n';
  std::size_t done = 0;
  int err = 0;
  // The umask can only have removed bits; make the mode exact all the same.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) err = errno;
  while (err == 0 && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return fail(with_path(path, platform::os_error_text(err)));
  }
  return {};
}

Result<SecretKey> read_secret_key_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a pipe at the key's path is refused below instead of holding
  // the open until something writes to it (a plain file reads as usual).
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(with_path(path, platform::os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(with_path(path, platform::os_error_text(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(with_path(path, "not a regular file"));
  }
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(with_path(path, std::string("secret key file is readable by others (mode ") + mode +
                                    ") - refusing to use it; make it private with chmod 600"));
  }
  std::string text;
  Wipe wipe{text};
  text.reserve(128);  // one allocation: no copy of the key is left behind in freed memory
  char buf[128];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      sodium_memzero(buf, sizeof buf);
      ::close(fd);
      return fail(with_path(path, platform::os_error_text(err)));
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > text.capacity()) {
      sodium_memzero(buf, sizeof buf);
      ::close(fd);
      return fail(with_path(path, "not a secret key file (too long)"));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  sodium_memzero(buf, sizeof buf);
  ::close(fd);
  std::string_view digits = text;
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  // Decoded in place rather than through decode_hex, whose buffers would
  // leave copies of the secret digits behind in freed memory. Without an end
  // pointer, libsodium refuses anything but whole pairs of digits that fit.
  std::array<unsigned char, SECRET_SEED_BYTES> seed{};
  std::size_t seed_length = 0;
  if (sodium_hex2bin(seed.data(), seed.size(), digits.data(), digits.size(), nullptr, &seed_length, nullptr) != 0 ||
      seed_length != seed.size()) {
    sodium_memzero(seed.data(), seed.size());
    return fail(with_path(path, "not a secret key file (expected 64 hexadecimal digits)"));
  }
  SecretKey key(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

Result<std::string> public_key_argument(std::string_view argument) {
  const auto path = platform::path_from_utf8(argument);
  std::error_code ec;
  if (argument.empty() || !std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    auto key = decode_public_key(argument);
    if (!key) return fail(std::move(key).error());
    return public_key_hex(*key);
  }
  auto info = platform::file_info(path);
  if (!info) return fail(with_path(path, info.error()));
  // A key file is one line; anything much longer is not one.
  if (!info->is_file || info->length > 256) return fail(with_path(path, "not a public key file"));
  std::string error;
  auto text = platform::read_file_bytes(path, &error);
  if (!text) return fail(with_path(path, error));
  std::string_view digits = *text;
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  if (digits.ends_with('\r')) digits.remove_suffix(1);
  auto key = decode_public_key(digits);
  if (!key) return fail(with_path(path, key.error()));
  return public_key_hex(*key);
}

Result<std::string> chosen_public_key(const std::optional<std::string>& argument) {
  if (!argument) {
    // The key players' launchers hold: this build's, or the environment's.
    const std::string& built_in = settings().release_public_key;
    if (built_in.empty()) return fail("--public-key: none given, and this build holds none");
    auto key = public_key_argument(built_in);
    if (!key) return fail("the built-in release key: " + key.error());
    return key;
  }
  auto key = public_key_argument(*argument);
  if (!key) return fail("--public-key: " + key.error());
  return key;
}

}  // namespace orvanta::publish
