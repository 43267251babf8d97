// Verification speed against the system's own SHA-256 tools over the same
// page-cached files in the same run: 1 GiB in 16 files, and 2,000 files of
// 64 KiB. Prints our speed as a ratio of `openssl dgst -sha256` and of
// `sha256sum`. The files live in a fresh folder under $TMPDIR (or /tmp) and
// are removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "updater/install/verify.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using orvanta::FileEntry;

// The same files in two forms and in the same order: entries hold names relative to dir, sizes and
// digests for our verification, and paths hold full paths for the tools' command lines.
struct FileSet {
  fs::path dir;
  std::vector<FileEntry> entries;
  std::vector<std::string> paths;
  std::uint64_t bytes = 0;
};

fs::path g_root;
// Registered benchmarks keep pointers to these sets, so they must live until the run is over.
FileSet g_large, g_small;

// Fills the set with pseudo-random files and stops at the first failure; main removes whatever was
// written. The seed must not be zero, since the xorshift steps would then yield only zeros.
bool make_set(FileSet& set, const char* name, int count, std::size_t size, std::uint64_t seed) {
  set.dir = g_root / name;
  if (!orvanta::platform::make_directories(set.dir)) return false;
  std::string content(size, '\0');
  std::uint64_t x = seed;
  for (int i = 0; i < count; ++i) {
    // Fills whole 8-byte words; if size were not a multiple of 8, the last bytes would stay zero.
    // x carries on from file to file, so the contents differ.
    for (std::size_t j = 0; j + 8 <= size; j += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      __builtin_memcpy(&content[j], &x, 8);
    }
    char file_name[32];
    std::snprintf(file_name, sizeof file_name, "f%04d.bin", i);
    auto path = set.dir / file_name;
    auto f = orvanta::platform::File::create(path);
    if (!f || !f->write_all(content) || !f->close()) return false;
    // Our own digest both fills the manifest and brings the file into the page cache.
    auto digest = orvanta::file_digest_hex(path);
    if (!digest) return false;
    set.entries.push_back(FileEntry{file_name, size, *digest});
    set.paths.push_back(path.string());
    set.bytes += size;
  }
  return true;
}

// Runs a program with the files as arguments, its output thrown away.
bool run_tool(const std::vector<std::string>& head, const FileSet& set) {
  // The pointers borrow from head and set.paths, which outlive the call. The list must end in a
  // null pointer for posix_spawnp.
  std::vector<char*> argv;
  for (const auto& a : head) argv.push_back(const_cast<char*>(a.c_str()));
  for (const auto& p : set.paths) argv.push_back(const_cast<char*>(p.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected, so a tool's error messages still reach the terminal.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // Waiting here makes the caller's timing cover the tool's whole run, process start included.
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void bench_ours(benchmark::State& state, const FileSet* set) {
  for (auto _ : state) {
    auto listed = orvanta::files_to_download(set->entries, set->dir);
    // Every file matches its entry, so the list should be empty. Anything listed means the check
    // went wrong and its time is no use for a ratio.
    if (!listed.empty()) state.SkipWithError("verification listed a file that is right");
    benchmark::DoNotOptimize(listed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * set->bytes));
}

void bench_tool(benchmark::State& state, const FileSet* set, std::vector<std::string> head) {
  for (auto _ : state) {
    if (!run_tool(head, *set)) state.SkipWithError(("cannot run " + head[0]).c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * set->bytes));
}

// Keeps the per-iteration wall time of every benchmark by name, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Leaves out aggregates such as mean and median, and runs that failed.
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0) {
        // function_name lacks the suffixes for iterations and real time, so print_ratios can look
        // up plain names like "2000_files_of_64KiB/ours". With repetitions, the last one stays.
        seconds[r.run_name.function_name] = r.real_accumulated_time / static_cast<double>(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Real time is needed because the tools do their work in child processes, whose CPU time is not
// counted as ours.
void register_set(const char* name, const FileSet* set, int iterations) {
  auto unit = [&](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
  };
  unit(benchmark::RegisterBenchmark((std::string(name) + "/ours").c_str(), bench_ours, set));
  unit(benchmark::RegisterBenchmark((std::string(name) + "/openssl_dgst").c_str(), bench_tool, set,
                                    std::vector<std::string>{"openssl", "dgst", "-sha256"}));
  unit(benchmark::RegisterBenchmark((std::string(name) + "/sha256sum").c_str(), bench_tool, set,
                                    std::vector<std::string>{"sha256sum"}));
}

// Divides the tool's time by ours, so higher is better for us: 1.2 s against 0.8 s prints 1.50x. A
// missing result reads as 0 and its line is skipped.
void print_ratios(const RatioReporter& reporter, const char* name) {
  auto get = [&](const char* who) {
    auto it = reporter.seconds.find(std::string(name) + "/" + who);
    return it == reporter.seconds.end() ? 0.0 : it->second;
  };
  double ours = get("ours"), openssl = get("openssl_dgst"), sha256sum = get("sha256sum");
  if (ours <= 0) return;
  char line[160];
  if (openssl > 0) {
    std::snprintf(line, sizeof line, "%s: ours vs openssl dgst -sha256: %.2fx (goal >= 1.0)\n", name, openssl / ours);
    std::cout << line;
  }
  if (sha256sum > 0) {
    std::snprintf(line, sizeof line, "%s: ours vs sha256sum: %.2fx (goal >= 1.8)\n", name, sha256sum / ours);
    std::cout << line;
  }
  std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvanta-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so templ then holds the real folder name.
  if (mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_root = templ;
  std::printf("making the files in %s...\n", templ.c_str());
  std::fflush(stdout);
  // 16 files of 64 MiB make 1 GiB; 2,000 of 64 KiB make 131,072,000 bytes. If the first set fails,
  // the second is not tried.
  bool made = make_set(g_large, "large", 16, std::size_t{64} << 20, 0x9e3779b97f4a7c15u) &&
              make_set(g_small, "small", 2000, std::size_t{64} << 10, 0xd1b54a32d192ed03u);
  int rc = 1;
  if (!made) {
    std::fprintf(stderr, "cannot make the benchmark files in %s\n", templ.c_str());
  } else {
    register_set("1GiB_in_16_files", &g_large, 2);
    register_set("2000_files_of_64KiB", &g_small, 5);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_ratios(reporter, "1GiB_in_16_files");
    print_ratios(reporter, "2000_files_of_64KiB");
    rc = 0;
  }
  // Reached after a failed set-up too, so partial files are removed. With the error code, a failed
  // removal neither throws nor changes the exit status.
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return rc;
}
