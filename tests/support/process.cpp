/*
 * Starts child programs for the tests, watches them against a time limit and reports how they
 * ended, with their output going to files, to a string or through a pseudo-terminal.
 * Process::wait_for() collects the exit status and stores it in status_, which signal() and the
 * destructor check so that they do not touch a pid that is no longer theirs. run_command() and
 * Xvfb are built on Process, while run_in_terminal() forks by itself. Both forks prepare a
 * ChildExec first.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace orvanta::test {

namespace {

// The test's environment with the options' changes, as "NAME=value" strings.
std::vector<std::string> child_environment(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before setting, so a name in both lists ends up set.
  for (const auto& name : o.unset_env) env.erase(name);
  for (const auto& [k, v] : o.set_env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  return env_strings;
}

// What a child runs, made before fork: between fork and exec only
// async-signal-safe calls may happen. Stays where it was made, since argv and
// envp point into its strings.
class ChildExec {
 public:
  explicit ChildExec(const ProcessOptions& o)
      : env_(child_environment(o)), args_(o.argv), cwd_(o.cwd ? o.cwd->string() : std::string()) {
    // Pointers are taken once the vectors are complete, since growth could move the strings; the
    // null pointers mark the ends for execve.
    for (auto& s : env_) envp_.push_back(s.data());
    envp_.push_back(nullptr);
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
  }
  ChildExec(const ChildExec&) = delete;
  ChildExec& operator=(const ChildExec&) = delete;

  // In the child: its working folder, then the program (126: no such folder,
  // 127: the program did not start).
  [[noreturn]] void run() const {
    // An empty cwd_ leaves the child in the test's folder. execve does not search PATH, so argv[0]
    // has to be a path to the program.
    if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) ::_exit(126);
    ::execve(argv_[0], argv_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::vector<std::string> env_;
  std::vector<std::string> args_;
  std::string cwd_;
  std::vector<char*> envp_;
  std::vector<char*> argv_;
};

}  // namespace

Process::Process(const ProcessOptions& o) {
  ChildExec exec(o);
  int out_fd = -1, err_fd = -1;
  if (o.stdout_file) out_fd = ::open(o.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (o.stderr_file) {
    // The same path shares one descriptor and so one file offset; two separate opens would write
    // over each other.
    err_fd = (o.stdout_file && *o.stderr_file == *o.stdout_file)
                 ? out_fd
                 : ::open(o.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // A process group of its own keeps a Ctrl-C at the test's terminal from reaching the child. dup2
  // clears close-on-exec on the copies, so they survive execve while the originals are closed.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    if (out_fd >= 0) ::dup2(out_fd, 1);
    if (err_fd >= 0) ::dup2(err_fd, 2);
    exec.run();
  }
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0 && err_fd != out_fd) ::close(err_fd);
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // Asked before the clock is looked at, so a time-out of 0 still checks once, as running()
    // needs.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::running() { return !wait_for(std::chrono::milliseconds(0)).has_value(); }

void Process::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::chrono::milliseconds Process::cpu_time() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name in brackets may itself contain spaces or brackets, so parsing starts after
  // the last one, at field 3.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::chrono::milliseconds(0);
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  long hz = ::sysconf(_SC_CLK_TCK);
  // Fields 14 and 15 count clock ticks: 12 + 3 ticks at 100 per second give 150 ms.
  return std::chrono::milliseconds((utime + stime) * 1000 / hz);
}

int run_command(const ProcessOptions& options, std::string* output, std::chrono::milliseconds timeout) {
  ProcessOptions o = options;
  TempDir dir;
  auto out = dir / "output";
  if (output) o.stdout_file = o.stderr_file = out;
  Process p(o);
  auto code = p.wait_for(timeout);
  if (!code) {
    // A command killed here normally gives 137; -1 remains for one not collected within ten more
    // seconds.
    p.signal(SIGKILL);
    code = p.wait_for(std::chrono::seconds(10));
  }
  if (output) *output = read_file(out);
  return code.value_or(-1);
}

Xvfb::Xvfb(int width, int height) {
  // -displayfd lets the server pick a free display and tell us which.
  int fds[2];
  // The pipe is made without close-on-exec because Xvfb has to inherit the write end. Closing the
  // parent's copy below lets the read end if Xvfb exits without answering.
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  ProcessOptions o;
  o.argv = {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]),
            "-screen",       "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
            "-nolisten",     "tcp",        "-noreset"};
  o.stderr_file = "/dev/null";
  process_.emplace(o);
  ::close(fds[1]);
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (process_) {
    // SIGTERM lets Xvfb clean up; if it outlasts the 5 seconds, the Process destructor kills it.
    process_->signal(SIGTERM);
    process_->wait_for(std::chrono::seconds(5));
  }
}

int run_in_terminal(const ProcessOptions& o, unsigned short columns, std::string* output,
                    std::chrono::milliseconds timeout) {
  ChildExec exec(o);

  winsize size{};
  size.ws_col = columns;
  size.ws_row = 24;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // setsid must come first: only a session leader without a terminal can take the slave as its
  // controlling terminal.
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(slave, fd);
    if (slave > 2) ::close(slave);
    exec.run();
  }
  ::close(slave);
  // Read until the child's side is closed (EIO on Linux) or time runs out.
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string got;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  if (output != nullptr) *output = std::move(got);
  int st = 0;
  for (;;) {
    // The same deadline covers reading and waiting, as a child may close its terminal and run on.
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orvanta::test
