#pragma once
// What the side-by-side benchmarks share: three repetitions by default, and
// the fastest repetition of each benchmark kept for the printed ratios.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "updater/settings.h"

extern char** environ;

namespace orvanta::bench {

// Calls benchmark::Initialize with --benchmark_repetitions=3 unless the
// command line names another number.
inline void initialize_with_repetitions(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static std::string reps = "--benchmark_repetitions=3";
  bool has_reps = false;
  for (char* a : args) has_reps = has_reps || std::string(a).starts_with("--benchmark_repetitions");
  if (!has_reps) args.insert(args.begin() + 1, reps.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
}

// Keeps the fastest repetition of each benchmark, in seconds, for the ratios:
// the run least disturbed by other work.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      double seconds = r.GetAdjustedRealTime() / 1e3;  // reported in ms
      auto name = r.run_name.function_name;
      auto it = best.find(name);
      if (it == best.end() || seconds < it->second) best[name] = seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> best;
};

// The main of a benchmark that runs against a world of its own (servers,
// releases, files): the repetitions, the world set up (a failure: "cannot set
// up {what}: {reason}", exit 1) and published through `global` while the
// benchmarks run, then `summary` with the fastest repetition of each.
template <class World>
int run_in_world(int argc, char** argv, World*& global, const char* what,
                 const std::function<void(const RatioReporter&, World&)>& summary) {
  initialize_with_repetitions(argc, argv);
  std::unique_ptr<World> w;
  try {
    w = std::make_unique<World>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot set up %s: %s\n", what, e.what());
    return 1;
  }
  global = w.get();
  RatioReporter reporter;
  try {
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    global = nullptr;
    return 1;
  }
  summary(reporter, *w);
  global = nullptr;
  return 0;
}

// Runs a program to its end; its exit code, or -1. `peak_kib` gets the peak
// resident set of its process. The download settings of this process's
// environment are left out; `extra_env` adds the child's own.
inline int run_measured(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                        long* peak_kib) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("ORVANTA_DOWNLOAD_") && !std::string_view(*e).starts_with("ORVANTA_CA_"))
      envp.push_back(*e);
  }
  for (const auto& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return -1;
  *peak_kib = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Empties `dir`, making it when it is missing.
inline void fresh(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
}

// Runs a peer (curl, openssl) or one of our programs to its end, with `env`
// added to its environment; throws "{program} failed: {its first output}"
// when it fails or is not done within half an hour.
inline void run(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
  test::ProcessOptions p;
  p.argv = std::move(argv);
  p.set_env = std::move(env);
  std::string output;
  if (test::run_command(p, &output, std::chrono::minutes(30)) != 0) {
    throw std::runtime_error(p.argv[0] + " failed: " + output.substr(0, 500));
  }
}

// The server paths of every file of `r`.
inline std::vector<std::string> file_paths(const test::PublishedRelease& r) {
  std::vector<std::string> paths;
  for (const auto& e : r.entries) paths.push_back(r.file_path(e.path));
  return paths;
}

// A curl configuration, written to `file`, that fetches each of `paths` from
// the server of `settings` as its user into outputs/0, 1, ...; with `close`,
// each on a new connection.
inline std::filesystem::path curl_config(const Settings& settings, const std::vector<std::string>& paths, bool close,
                                         const std::filesystem::path& outputs, const std::filesystem::path& file) {
  std::string cfg = "user = \"" + settings.download_user + ":" + settings.download_password + "\"\n";
  if (close) cfg += "header = \"Connection: close\"\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    cfg += "url = \"" + settings.download_base_url + paths[i] + "\"\noutput = \"" +
           (outputs / std::to_string(i)).string() + "\"\n";
  }
  test::write_file(file, cfg);
  return file;
}

}  // namespace orvanta::bench
