#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "command_line.h"
#include "commands.h"
#include "key_file.h"
#include "platform/platform.h"
#include "publish/signing.h"

namespace orvanta::publish {
namespace {

// Writes beside the target and renames over it, so a server never hands out
// a half-written signature. The work file gets a name of its own, is created
// new (O_EXCL) and never through a link planted there (O_NOFOLLOW).
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  static unsigned counter = 0;
  std::filesystem::path temp;
  int fd = -1;
  // Process id and counter make the name; if a leftover file already has it, the next number is
  // tried, up to 100 times.
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    temp = path;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Another number helps only when the name is taken. Other errors, such as a missing folder,
    // end the loop at once.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(platform::path_to_utf8(temp) + ": " + platform::last_os_error_text());
  bool written = true;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying without progress could loop forever.
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Closes even after a failed write, and checks the result because some file systems report write
  // errors only here.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    std::filesystem::remove(temp);
    return fail(platform::path_to_utf8(temp) + ": write failed");
  }
  std::error_code ec;
  // The work file is in the target's folder, so the rename stays on one file system; an earlier
  // signature is replaced whole.
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp);
    return fail(platform::path_to_utf8(path) + ": " + ec.message());
  }
  return {};
}

int fail_with(const std::string& text) { return print_failure("sign", text); }

}  // namespace

int sign_command(Args args) {
  static constexpr OptionRule OPTIONS[] = {{"--key", OptionRule::Kind::Nonempty, "--secret-key"}};
  auto parsed = parse_command_line(args, OPTIONS, 1);
  if (!parsed || parsed->positional.empty() || parsed->positional[0].empty() || !parsed->has("--key")) {
    return print_usage("sign");
  }
  const std::string file = parsed->positional[0];
  const std::string key_path = parsed->text("--key");
  // The key first: a key file that others can read is refused before any work.
  auto key = read_secret_key_file(platform::path_from_utf8(key_path));
  if (!key) return fail_with(key.error());
  const auto path = platform::path_from_utf8(file);
  std::string read_error;
  auto body = platform::read_file_bytes(path, &read_error);
  if (!body) return fail_with(file + ": " + read_error);
  const Signature signature = sign_bytes(*key, *body);
  std::filesystem::path sig_path = path;
  sig_path += ".sig";
  auto written = write_file_atomically(
      sig_path, std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
  if (!written) return fail_with(written.error());
  return 0;
}

}  // namespace orvanta::publish
