#pragma once
// Child processes for tests: the real programs, Xvfb, servers.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::test {

struct ProcessOptions {
  std::vector<std::string> argv;               // argv[0] is the program path
  std::map<std::string, std::string> set_env;  // added to (or replacing in) the test's environment
  std::vector<std::string> unset_env;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::filesystem::path> stdout_file;  // default: inherited
  std::optional<std::filesystem::path> stderr_file;
};

class Process {
 public:
  explicit Process(const ProcessOptions& options);
  ~Process();  // kills (SIGKILL) and reaps a child that is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code (or 128 + signal), or none when it is still running after `timeout`.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  bool running();
  void signal(int sig);
  // CPU time (user + system) the child has used so far, from /proc.
  std::chrono::milliseconds cpu_time() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a command to its end and returns its exit code (or 128 + signal);
// standard output and error go to `output` when given.
int run_command(const ProcessOptions& options, std::string* output = nullptr,
                std::chrono::milliseconds timeout = std::chrono::minutes(5));

// Runs a command with a new pseudo-terminal of `columns` x 24 as its
// controlling terminal and standard input, output and error, as in a
// terminal window of that size, and returns its exit code (or 128 + signal;
// -1 when it did not end within `timeout`). `output` gets every byte it wrote
// to the terminal, as the terminal got it (line ends as "\r\n").
int run_in_terminal(const ProcessOptions& options, unsigned short columns, std::string* output,
                    std::chrono::milliseconds timeout = std::chrono::minutes(1));

// An Xvfb server on a free display number, for as long as the object lives.
class Xvfb {
 public:
  explicit Xvfb(int width = 1280, int height = 1024);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }  // ":N"

 private:
  std::optional<Process> process_;
  std::string display_;
};

// Waits until `predicate` holds, polling every 20 ms; false on timeout.
template <class F>
bool eventually(F predicate, std::chrono::milliseconds timeout);

}  // namespace orvanta::test

#include <thread>
namespace orvanta::test {
template <class F>
bool eventually(F predicate, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
}  // namespace orvanta::test
