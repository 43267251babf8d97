#include "child_process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

extern char** environ;

namespace orvanta::publish {

Result<int> run_program(const std::vector<std::string>& argv) {
  // What this process printed so far comes before what the child prints.
  std::fflush(stdout);
  std::fflush(stderr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (err != 0) {
    std::string text = argv[0] + ": " + platform::os_error_text(err);
    if (err == ENOENT) text += " - install it (Debian package " + argv[0] + ")";
    return fail(std::move(text));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(argv[0] + ": " + platform::last_os_error_text());
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace orvanta::publish
