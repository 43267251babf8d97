/*
 * Spawns a program, blocks until it has ended and turns its wait status into one number. argv must
 * hold at least the program's name.
 */
#include "child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

extern char** environ;

namespace orvanta::publish {

Result<int> run_program(const std::vector<std::string>& argv, const std::filesystem::path* error_file) {
  // What this process printed so far comes before what the child prints.
  std::fflush(stdout);
  std::fflush(stderr);
  std::vector<char*> args;
  // These pointers lead into argv's own strings, so argv must outlive the spawn call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (error_file != nullptr) {
    ::posix_spawn_file_actions_addopen(&actions, 2, error_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error code instead of setting errno.
  if (err != 0) {
    std::string text = argv[0] + ": " + platform::os_error_text(err);
    if (err == ENOENT) text += " - install it (Debian package " + argv[0] + ")";
    return fail(std::move(text));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait while the child still runs, so EINTR waits again.
    if (errno != EINTR) return fail(argv[0] + ": " + platform::last_os_error_text());
  }
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace orvanta::publish
