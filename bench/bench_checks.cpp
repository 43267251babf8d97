// What a check of an installed game costs, against `openssl dgst -sha256` on
// one core and on all cores (xargs -P$(nproc)) and against a bare stat of
// every file, over the same page-cached files in the same run:
//   up to date, 300 x 3 MiB (goal: at least 8x faster than one core of
//   openssl dgst) and 1,000 x 4 MiB (goal: under 50 ms besides the four
//   descriptor requests), in-process and as the real orvanta-update against
//   nginx, beside curl making the same four requests;
//   a full verification of 1,024 x 4 MiB = 4 GiB (goal: at least half the
//   throughput of openssl dgst on all cores), in-process and as
//   `orvanta-update --verify-all`, with its peak resident memory (goal: under
//   64 MiB).
// The installs live in a fresh folder under $TMPDIR (or /tmp), removed at the
// end; ORVANTA_BENCH_CHECK_SCALE (a divisor of the file counts) shrinks them
// for a quick look.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "platform/file_stamp.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "updater/install/verified_state.h"
#include "updater/install/verify.h"

namespace {

namespace fs = std::filesystem;
using orvanta::FileEntry;
using orvanta::test::ReleaseFile;
using orvanta::test::ReleaseRecipe;

const std::size_t kScale = [] {
  const char* v = std::getenv("ORVANTA_BENCH_CHECK_SCALE");
  const std::size_t n = v != nullptr ? std::strtoull(v, nullptr, 10) : 1;
  return n == 0 ? 1 : n;
}();
constexpr std::uint64_t MiB = 1 << 20;

// One installed game: its release on the server (the manifest only: an up to
// date check fetches no file) and its files in the install folder.
struct Game {
  const char* folder;
  const char* releases_path;
  const char* argument;  // orvanta-update's name for it
  std::size_t files;
  std::uint64_t size;
  orvanta::test::PublishedRelease release;
  fs::path dir;
  std::vector<std::string> paths;
  std::uint64_t bytes = 0;
};

struct World {
  orvanta::test::NginxServer nginx;
  orvanta::test::ReleaseSigner signer;
  orvanta::test::TempDir out;
  orvanta::Settings settings = nginx.settings();
  fs::path local = out / "local";
  fs::path state = local / "Orvanta Launcher" / "verified";
  Game small{"Orvanta Brimlo Reborn", "/releases-ovb", "1", 300 / kScale, 3 * MiB, {}, {}, {}};
  Game large{"Orvanta Racing Reborn", "/releases", "0", 1024 / kScale, 4 * MiB, {}, {}, {}};
  // The first 1,000 files of the large game: the up-to-date goal's install.
  std::size_t check_files = 1000 / kScale;
  double full_peak_mib = 0;

  World() {
    for (Game* g : {&small, &large}) lay(*g);
    // The record vouches only for files clearly older than itself: the
    // first runs come once the newest file is over two seconds old.
    const std::int64_t newest = orvanta::platform::file_time_now();
    while (orvanta::platform::file_time_now() < newest + orvanta::RACY_WINDOW_NS + 100'000'000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (Game* g : {&small, &large}) {
      if (update({g->argument}) != 0)
        throw std::runtime_error(std::string("the first check of ") + g->folder + " failed");
    }
  }

  void lay(Game& g) {
    ReleaseRecipe recipe;
    recipe.releases_path = g.releases_path;
    for (std::size_t i = 0; i < g.files; ++i) {
      ReleaseFile f = ReleaseFile::random("data/" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".pak", g.size,
                                          std::hash<std::string>{}(g.folder) + i);
      f.on_server = false;
      recipe.files.push_back(std::move(f));
    }
    g.release = orvanta::test::publish_release(nginx.root(), signer, recipe);
    g.dir = local / g.folder;
    // Written on several threads: 4 GiB of pseudo-random bytes take a while.
    std::vector<std::thread> writers;
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < n; ++t) {
      writers.emplace_back([&, t] {
        for (std::size_t i = t; i < recipe.files.size(); i += n) recipe.files[i].write_to(g.dir / recipe.files[i].path);
      });
    }
    for (auto& w : writers) w.join();
    for (const FileEntry& e : g.release.entries) {
      g.paths.push_back((g.dir / e.path).string());
      g.bytes += e.size;
    }
  }

  std::vector<std::string> env() const {
    return {"LOCALAPPDATA=" + local.string(),
            "ORVANTA_DOWNLOAD_BASE_URL=" + settings.download_base_url,
            "ORVANTA_DOWNLOAD_USER=" + settings.download_user,
            "ORVANTA_DOWNLOAD_PASSWORD=" + settings.download_password,
            "ORVANTA_RELEASE_PUBLIC_KEY=" + signer.public_key_hex(),
            "ORVANTA_CA_FILE=" + *settings.ca_file};
  }

  // orvanta-update with `args`, its output thrown away; its exit code.
  int update(std::vector<std::string> args, long* peak_kib = nullptr) const {
    args.insert(args.begin(), ORVANTA_UPDATE_EXE);
    long peak = 0;
    const int code = run_quiet(args, env(), &peak);
    if (peak_kib != nullptr) *peak_kib = peak;
    return code;
  }

  // A program run to its end with its output thrown away and `input` as its
  // standard input; its exit code.
  static int run_quiet(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, long* peak_kib,
                       const std::string& input = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("ORVANTA_")) envp.push_back(*e);
    }
    for (const auto& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return -1;
    if (peak_kib != nullptr) *peak_kib = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

World* world = nullptr;

std::span<const FileEntry> entries(const Game& g, std::size_t count) {
  return std::span<const FileEntry>(g.release.entries).first(std::min(count, g.release.entries.size()));
}

// ---- in-process: the verification itself ----

void check_with_record(benchmark::State& state, const Game* g, std::size_t count) {
  const fs::path record = orvanta::verified_state_path(world->state, g->dir);
  for (auto _ : state) {
    const orvanta::VerifiedState found = orvanta::read_verified_state(record, g->dir);
    orvanta::VerifyOptions o;
    o.record = &found;
    const orvanta::Verification v = orvanta::verify_files(entries(*g, count), g->dir, o);
    if (!v.listed.empty() || v.files_read != 0) state.SkipWithError("the record did not vouch for every file");
  }
}

void full_verification(benchmark::State& state, const Game* g) {
  for (auto _ : state) {
    const orvanta::Verification v = orvanta::verify_files(g->release.entries, g->dir);
    if (!v.listed.empty()) state.SkipWithError("a file that is right was listed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g->bytes));
}

void stat_every_file(benchmark::State& state, const Game* g, std::size_t count) {
  for (auto _ : state) {
    for (std::size_t i = 0; i < std::min(count, g->paths.size()); ++i) {
      struct stat st {};
      if (::stat(g->paths[i].c_str(), &st) != 0) state.SkipWithError("stat failed");
    }
  }
}

// ---- the peers ----

void openssl_one_core(benchmark::State& state, const Game* g, std::size_t count) {
  std::vector<std::string> args = {"openssl", "dgst", "-sha256"};
  args.insert(args.end(), g->paths.begin(), g->paths.begin() + static_cast<long>(std::min(count, g->paths.size())));
  for (auto _ : state) {
    if (World::run_quiet(args, {}, nullptr) != 0) state.SkipWithError("openssl failed");
  }
  std::uint64_t bytes = 0;
  for (const FileEntry& e : entries(*g, count)) bytes += e.size;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// xargs -P$(nproc): the files split evenly over one openssl per core.
void openssl_all_cores(benchmark::State& state, const Game* g, std::size_t count) {
  const std::size_t n = std::min(count, g->paths.size());
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::string list;
  for (std::size_t i = 0; i < n; ++i) list += g->paths[i] + '\0';
  const fs::path list_file = world->out / "files.list";
  orvanta::test::write_file(list_file, list);
  const std::vector<std::string> args = {
      "xargs",   "-0",   "-P",     std::to_string(cores), "-n", std::to_string((n + cores - 1) / cores),
      "openssl", "dgst", "-sha256"};
  for (auto _ : state) {
    if (World::run_quiet(args, {}, nullptr, list_file.string()) != 0) state.SkipWithError("xargs openssl failed");
  }
  std::uint64_t bytes = 0;
  for (const FileEntry& e : entries(*g, count)) bytes += e.size;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// ---- the real program against nginx ----

void update_run(benchmark::State& state, const Game* g) {
  for (auto _ : state) {
    if (world->update({g->argument}) != 0) state.SkipWithError("orvanta-update failed");
  }
}

void full_verification_run(benchmark::State& state, const Game* g) {
  long peak = 0;
  for (auto _ : state) {
    if (world->update({"--verify-all", g->argument}, &peak) != 0) state.SkipWithError("orvanta-update failed");
    world->full_peak_mib = std::max(world->full_peak_mib, static_cast<double>(peak) / 1024.0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g->bytes));
  state.counters["peak_rss_MiB"] = world->full_peak_mib;
}

// curl making the run's four descriptor requests, each on a connection of its own.
void curl_four_requests(benchmark::State& state, const Game* g) {
  const auto& s = world->settings;
  std::vector<std::string> args = {"curl",
                                   "--silent",
                                   "--fail",
                                   "--cacert",
                                   *s.ca_file,
                                   "--user",
                                   s.download_user + ":" + s.download_password,
                                   "-H",
                                   "Connection: close"};
  for (const std::string& p : {g->release.latest_path, g->release.latest_path + ".sig", g->release.manifest_path,
                               g->release.manifest_path + ".sig"}) {
    args.push_back(s.download_base_url + p);
    args.push_back("-o");
    args.push_back("/dev/null");
  }
  for (auto _ : state) {
    if (World::run_quiet(args, {}, nullptr) != 0) state.SkipWithError("curl failed");
  }
}

void register_all() {
  auto ms = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1); };
  const Game* small = &world->small;
  const Game* large = &world->large;
  const std::size_t all = small->files;
  const std::size_t part = world->check_files;
  ms(benchmark::RegisterBenchmark("UpToDate_300x3MiB/ours_with_record", check_with_record, small, all));
  ms(benchmark::RegisterBenchmark("UpToDate_300x3MiB/stat", stat_every_file, small, all));
  ms(benchmark::RegisterBenchmark("UpToDate_300x3MiB/openssl_one_core", openssl_one_core, small, all));
  ms(benchmark::RegisterBenchmark("UpToDate_300x3MiB/openssl_all_cores", openssl_all_cores, small, all));
  ms(benchmark::RegisterBenchmark("UpToDate_300x3MiB/orvanta_update_run", update_run, small));
  ms(benchmark::RegisterBenchmark("UpToDate_300x3MiB/curl_four_requests", curl_four_requests, small));
  ms(benchmark::RegisterBenchmark("UpToDate_1000x4MiB/ours_with_record", check_with_record, large, part));
  ms(benchmark::RegisterBenchmark("UpToDate_1000x4MiB/stat", stat_every_file, large, part));
  ms(benchmark::RegisterBenchmark("UpToDate_1000x4MiB/openssl_one_core", openssl_one_core, large, part));
  ms(benchmark::RegisterBenchmark("UpToDate_1000x4MiB/openssl_all_cores", openssl_all_cores, large, part));
  ms(benchmark::RegisterBenchmark("UpToDate_1024x4MiB/orvanta_update_run", update_run, large));
  ms(benchmark::RegisterBenchmark("UpToDate_1024x4MiB/curl_four_requests", curl_four_requests, large));
  ms(benchmark::RegisterBenchmark("Full_1024x4MiB/ours", full_verification, large));
  ms(benchmark::RegisterBenchmark("Full_1024x4MiB/orvanta_update_verify_all", full_verification_run, large));
  ms(benchmark::RegisterBenchmark("Full_1024x4MiB/openssl_one_core", openssl_one_core, large, large->files));
  ms(benchmark::RegisterBenchmark("Full_1024x4MiB/openssl_all_cores", openssl_all_cores, large, large->files));
}

// The benchmarks are registered by name once the world exists; run_in_world
// makes it before running them, so registration happens in a first
// benchmark-free step here.
struct Checks : World {
  Checks() {
    world = this;
    register_all();
  }
};
Checks* checks = nullptr;

}  // namespace

int main(int argc, char** argv) {
  using orvanta::bench::RatioReporter;
  return orvanta::bench::run_in_world<Checks>(
      argc, argv, checks, "the installs and the server", [](const RatioReporter& r, Checks& w) {
        auto best = [&](const std::string& name) {
          auto it = r.best.find(name);
          return it == r.best.end() ? 0.0 : it->second;
        };
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        std::printf("\nFastest repetition of each (%u cores):\n", cores);
        const double s_ours = best("UpToDate_300x3MiB/ours_with_record"),
                     s_one = best("UpToDate_300x3MiB/openssl_one_core");
        if (s_ours > 0 && s_one > 0) {
          std::printf(
              "up to date, %zu x 3 MiB: ours %.1f ms, stat %.1f ms, openssl one core %.0f ms, all cores %.0f ms: "
              "%.0fx one core of openssl (goal >= 8)\n",
              w.small.files, s_ours * 1e3, best("UpToDate_300x3MiB/stat") * 1e3, s_one * 1e3,
              best("UpToDate_300x3MiB/openssl_all_cores") * 1e3, s_one / s_ours);
          std::printf("  the whole run: orvanta-update %.1f ms, curl's four requests %.1f ms\n",
                      best("UpToDate_300x3MiB/orvanta_update_run") * 1e3,
                      best("UpToDate_300x3MiB/curl_four_requests") * 1e3);
        }
        const double l_ours = best("UpToDate_1000x4MiB/ours_with_record");
        if (l_ours > 0) {
          const double run = best("UpToDate_1024x4MiB/orvanta_update_run"),
                       four = best("UpToDate_1024x4MiB/curl_four_requests");
          std::printf(
              "up to date, %zu x 4 MiB: ours %.1f ms (goal < 50 ms besides the requests), stat %.1f ms, "
              "openssl one core %.0f ms, all cores %.0f ms\n",
              w.check_files, l_ours * 1e3, best("UpToDate_1000x4MiB/stat") * 1e3,
              best("UpToDate_1000x4MiB/openssl_one_core") * 1e3, best("UpToDate_1000x4MiB/openssl_all_cores") * 1e3);
          std::printf(
              "  the whole run of %zu files: orvanta-update %.1f ms, curl's four requests %.1f ms, the rest %.1f ms\n",
              w.large.files, run * 1e3, four * 1e3, (run - four) * 1e3);
        }
        const double f_ours = best("Full_1024x4MiB/ours"), f_all = best("Full_1024x4MiB/openssl_all_cores");
        if (f_ours > 0 && f_all > 0) {
          const double gb = static_cast<double>(w.large.bytes) / 1e9;
          const double f_run = best("Full_1024x4MiB/orvanta_update_verify_all");
          std::printf(
              "full verification, %.2f GB: ours %.2f GB/s (orvanta-update --verify-all %.2f GB/s), openssl one core "
              "%.2f GB/s, all cores %.2f GB/s: %.2f of openssl on all cores (goal >= 0.5)\n",
              gb, gb / f_ours, f_run > 0 ? gb / f_run : 0.0, gb / best("Full_1024x4MiB/openssl_one_core"), gb / f_all,
              f_all / f_ours);
          std::printf("  peak resident memory of orvanta-update --verify-all: %.1f MiB (goal < 64 MiB)\n",
                      w.full_peak_mib);
        }
      });
}
