// A first install by the real orvanta-update against curl plus
// `openssl dgst -sha256` over the same files, side by side in one run, on
// nginx over loopback TLS with real signed releases:
//   big:   1 GiB in 16 files (goal: at most 1.10 times the peer);
//   small: 2,000 files of 64 KiB, against one curl process that fetches them
//          all over one reused connection (goal: at most 2.0 times);
// and the peak resident memory of orvanta-update during the big install
// (/usr/bin/time -v; goal: under 32 MiB).
// ORVANTA_BENCH_INSTALL_MIB and ORVANTA_BENCH_INSTALL_FILES shrink the data
// for a quick look.
#include <benchmark/benchmark.h>

#include "bench_common.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/nginx_server.h"
#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orvanta::bench::fresh;
using orvanta::bench::run;
using orvanta::test::ReleaseFile;
using orvanta::test::ReleaseRecipe;

std::uint64_t env_size(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

const std::uint64_t kBigBytes = env_size("ORVANTA_BENCH_INSTALL_MIB", 1024) << 20;
constexpr std::size_t kBigFiles = 16;
const std::size_t kSmallFiles = env_size("ORVANTA_BENCH_INSTALL_FILES", 2000);
constexpr std::uint64_t kSmallBytes = 64 * 1024;

// One release per game: the big one as game 0, the small files as game 1.
struct World {
  orvanta::test::NginxServer nginx;
  orvanta::test::ReleaseSigner signer;
  orvanta::test::TempDir out;
  orvanta::Settings settings = nginx.settings();
  orvanta::test::PublishedRelease big;
  orvanta::test::PublishedRelease small;
  fs::path local = out / "local";
  fs::path curl_out = out / "curl";
  double peak_rss_mib = 0;

  World() {
    ReleaseRecipe b;
    b.releases_path = "/releases";
    for (std::size_t i = 0; i < kBigFiles; ++i) {
      b.files.push_back(ReleaseFile::random("data/pack" + std::to_string(i) + ".pak", kBigBytes / kBigFiles, i + 1));
    }
    big = orvanta::test::publish_release(nginx.root(), signer, b);
    ReleaseRecipe s;
    s.releases_path = "/releases-ovb";
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      s.files.push_back(ReleaseFile::random("tracks/t" + std::to_string(i) + ".bin", kSmallBytes, 1000 + i));
    }
    small = orvanta::test::publish_release(nginx.root(), signer, s);
  }

  // A curl configuration fetching every file of `r` over one connection.
  fs::path curl_config(const orvanta::test::PublishedRelease& r, const std::string& name) const {
    return orvanta::bench::curl_config(settings, orvanta::bench::file_paths(r), false, curl_out, out / (name + ".cfg"));
  }
};

World* world = nullptr;

// One first install of `game` by the real program; the peak resident memory
// as /usr/bin/time measures it goes into world->peak_rss_mib.
void install(const char* game) {
  orvanta::test::ProcessOptions p;
  p.argv = {"/usr/bin/time", "-v", ORVANTA_UPDATE_EXE, game};
  p.set_env = {
      {"LOCALAPPDATA", world->local.string()},
      {"ORVANTA_DOWNLOAD_BASE_URL", world->settings.download_base_url},
      {"ORVANTA_DOWNLOAD_USER", world->settings.download_user},
      {"ORVANTA_DOWNLOAD_PASSWORD", world->settings.download_password},
      {"ORVANTA_RELEASE_PUBLIC_KEY", world->signer.public_key_hex()},
      {"ORVANTA_CA_FILE", *world->settings.ca_file},
  };
  p.stdout_file = world->out / "update.out";
  p.stderr_file = world->out / "time.out";
  orvanta::test::Process tool(p);
  auto code = tool.wait_for(std::chrono::minutes(10));
  std::string printed = orvanta::test::read_file(world->out / "update.out");
  if (code != 0 || printed.find("\ndone: ok ") == std::string::npos) {
    throw std::runtime_error("orvanta-update failed: " + printed.substr(printed.rfind('\n', printed.size() - 2) + 1));
  }
  std::string time = orvanta::test::read_file(world->out / "time.out");
  const std::string key = "Maximum resident set size (kbytes): ";
  auto at = time.find(key);
  if (at == std::string::npos) throw std::runtime_error("no peak memory from /usr/bin/time");
  world->peak_rss_mib = std::max(world->peak_rss_mib, std::stod(time.substr(at + key.size())) / 1024.0);
}

// curl fetching every file over one connection, then openssl hashing them.
void fetch_and_hash(const fs::path& config, std::size_t files) {
  run({"/usr/bin/curl", "--silent", "--show-error", "--fail", "--cacert", *world->settings.ca_file, "--config",
       config.string()});
  std::vector<std::string> argv = {"/usr/bin/openssl", "dgst", "-sha256"};
  for (std::size_t i = 0; i < files; ++i) argv.push_back((world->curl_out / std::to_string(i)).string());
  run(std::move(argv));
}

void BM_BigInstall_Ours(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fresh(world->local);
    state.ResumeTiming();
    install("0");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBytes));
  state.counters["peak_rss_MiB"] = world->peak_rss_mib;
}

void BM_BigInstall_CurlOpenssl(benchmark::State& state) {
  const fs::path config = world->curl_config(world->big, "big");
  for (auto _ : state) {
    state.PauseTiming();
    fresh(world->curl_out);
    state.ResumeTiming();
    fetch_and_hash(config, world->big.entries.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBytes));
}

// Seconds per file (printed with an SI prefix, e.g. "1.7m" for 1.7 ms).
void per_file(benchmark::State& state) {
  state.counters["per_file"] =
      benchmark::Counter(static_cast<double>(kSmallFiles) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SmallInstall_Ours(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fresh(world->local);
    state.ResumeTiming();
    install("1");
  }
  per_file(state);
}

void BM_SmallInstall_CurlOpenssl(benchmark::State& state) {
  const fs::path config = world->curl_config(world->small, "small");
  for (auto _ : state) {
    state.PauseTiming();
    fresh(world->curl_out);
    state.ResumeTiming();
    fetch_and_hash(config, world->small.entries.size());
  }
  per_file(state);
}

BENCHMARK(BM_BigInstall_Ours)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BigInstall_CurlOpenssl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SmallInstall_Ours)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SmallInstall_CurlOpenssl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();


}  // namespace

int main(int argc, char** argv) {
  using orvanta::bench::RatioReporter;
  return orvanta::bench::run_in_world<World>(argc, argv, world, "the server and releases", [](const RatioReporter& reporter,
                                                                                              World& w) {
    // The ratios use the fastest repetition of each.
    auto ratio = [&](const char* ours, const char* peer, const char* what, double goal) {
      if (!reporter.best.count(ours) || !reporter.best.count(peer)) return;
      double r = reporter.best.at(ours) / reporter.best.at(peer);
      std::printf("%-40s ours %8.3f s  curl+openssl %8.3f s  ratio %.2f (goal <= %.2f)\n", what,
                  reporter.best.at(ours), reporter.best.at(peer), r, goal);
    };
    std::printf("\nFastest repetition of each, ours / curl + openssl dgst:\n");
    ratio("BM_BigInstall_Ours", "BM_BigInstall_CurlOpenssl",
          (std::to_string(kBigBytes >> 20) + " MiB in " + std::to_string(kBigFiles) + " files").c_str(), 1.10);
    ratio("BM_SmallInstall_Ours", "BM_SmallInstall_CurlOpenssl",
          (std::to_string(kSmallFiles) + " files of 64 KiB, one connection").c_str(), 2.0);
    if (reporter.best.count("BM_BigInstall_Ours")) {
      std::printf("peak resident memory of orvanta-update in the big install: %.1f MiB (goal < 32 MiB)\n",
                  w.peak_rss_mib);
    }
  });
}
