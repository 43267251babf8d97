// What a far server costs: the real orvanta-update against nginx behind the
// latency proxy (20 ms round trip by default), side by side in one run with
// curl + `openssl dgst -sha256` over the same files through the same proxy:
//   first install of 2,000 files of 64 KiB, and the up-to-date check of that
//   install (the four signed descriptors, then the local files hashed);
// each against one curl reusing one connection for every request, and one
// curl opening a new connection per request ("Connection: close"; it resumes
// its TLS sessions, as we do). Goals: at least 0.45 times the speed of the
// reused connection and at least 1.3 times that of a connection per file.
// Each case takes minutes at 20 ms, so run it once:
//   bench_latency --benchmark_repetitions=1
// ORVANTA_BENCH_LATENCY_FILES (default 2000) and ORVANTA_BENCH_RTT_MS
// (default 20) change the set and the round trip; ORVANTA_BENCH_UPDATE_EXE
// names another orvanta-update to measure (an earlier build's, say).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_common.h"
#include "latency_proxy.h"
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

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

const std::size_t kFiles = env_number("ORVANTA_BENCH_LATENCY_FILES", 2000);
const std::uint64_t kRoundTripMs = env_number("ORVANTA_BENCH_RTT_MS", 20);
constexpr std::uint64_t kFileBytes = 64 * 1024;

struct World {
  orvanta::test::NginxServer nginx;
  orvanta::bench::LatencyProxy proxy{nginx.port(), std::chrono::milliseconds(kRoundTripMs)};
  orvanta::test::ReleaseSigner signer;
  orvanta::test::TempDir out;
  orvanta::Settings settings = nginx.settings();
  orvanta::test::PublishedRelease release;
  fs::path local = out / "local";
  fs::path curl_out = out / "curl";
  // What the up-to-date checks start from: a first install of each side.
  bool installed = false;
  bool curl_filled = false;

  World() {
    settings.download_base_url = "https://127.0.0.1:" + std::to_string(proxy.port());
    ReleaseRecipe r;
    r.releases_path = "/releases-ovb";  // game 1's
    for (std::size_t i = 0; i < kFiles; ++i) {
      r.files.push_back(ReleaseFile::random("tracks/t" + std::to_string(i) + ".bin", kFileBytes, 1000 + i));
    }
    release = orvanta::test::publish_release(nginx.root(), signer, r);
  }

  // A curl configuration fetching `paths` into curl_out/0, 1, ...; with
  // `close`, one new connection per request.
  fs::path curl_config(const std::vector<std::string>& paths, bool close, const std::string& name) const {
    return orvanta::bench::curl_config(settings, paths, close, curl_out, out / (name + ".cfg"));
  }

  std::vector<std::string> file_paths() const { return orvanta::bench::file_paths(release); }

  std::vector<std::string> descriptor_paths() const {
    return {release.latest_path, release.latest_path + ".sig", release.manifest_path, release.manifest_path + ".sig"};
  }
};

World* world = nullptr;

std::string update_exe() {
  const char* other = std::getenv("ORVANTA_BENCH_UPDATE_EXE");
  return other != nullptr && *other != '\0' ? other : ORVANTA_UPDATE_EXE;
}

// One run of the real program for game 1; `expect` is a line it must print.
void update(const std::string& expect) {
  orvanta::test::ProcessOptions p;
  p.argv = {update_exe(), "1"};
  p.set_env = {
      {"LOCALAPPDATA", world->local.string()},
      {"ORVANTA_DOWNLOAD_BASE_URL", world->settings.download_base_url},
      {"ORVANTA_DOWNLOAD_USER", world->settings.download_user},
      {"ORVANTA_DOWNLOAD_PASSWORD", world->settings.download_password},
      {"ORVANTA_RELEASE_PUBLIC_KEY", world->signer.public_key_hex()},
      {"ORVANTA_CA_FILE", *world->settings.ca_file},
  };
  p.stdout_file = world->out / "update.out";
  p.stderr_file = world->out / "update.err";
  orvanta::test::Process tool(p);
  auto code = tool.wait_for(std::chrono::minutes(30));
  std::string printed = orvanta::test::read_file(world->out / "update.out");
  if (code != 0 || printed.find("\ndone: ok ") == std::string::npos || printed.find(expect) == std::string::npos) {
    throw std::runtime_error("orvanta-update failed: " + printed.substr(printed.rfind('\n', printed.size() - 2) + 1));
  }
}

// curl fetching what `config` names, then openssl hashing `hashed` files of curl_out.
void fetch_and_hash(const fs::path& config, std::size_t hashed) {
  run({"/usr/bin/curl", "--silent", "--show-error", "--fail", "--cacert", *world->settings.ca_file, "--config",
       config.string()});
  std::vector<std::string> argv = {"/usr/bin/openssl", "dgst", "-sha256"};
  for (std::size_t i = 0; i < hashed; ++i) argv.push_back((world->curl_out / std::to_string(i)).string());
  run(std::move(argv));
}

// Seconds per file (printed with an SI prefix, e.g. "41m" for 41 ms).
void per_file(benchmark::State& state) {
  state.counters["per_file"] = benchmark::Counter(static_cast<double>(kFiles) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FirstInstall_Ours(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fresh(world->local);
    state.ResumeTiming();
    update(" file(s) to download, ");
    world->installed = true;
  }
  per_file(state);
}

void first_install_curl(benchmark::State& state, bool close) {
  const fs::path config = world->curl_config(world->file_paths(), close, close ? "files-close" : "files");
  for (auto _ : state) {
    state.PauseTiming();
    fresh(world->curl_out);
    state.ResumeTiming();
    fetch_and_hash(config, kFiles);
    world->curl_filled = true;
  }
  per_file(state);
}
void BM_FirstInstall_CurlReused(benchmark::State& state) { first_install_curl(state, false); }
void BM_FirstInstall_CurlPerConnection(benchmark::State& state) { first_install_curl(state, true); }

void BM_UpToDate_Ours(benchmark::State& state) {
  if (!world->installed) {
    fresh(world->local);
    update(" file(s) to download, ");
    world->installed = true;
  }
  for (auto _ : state) update("All files up to date.");
}

// The four descriptors into curl_out/0..3 (over the first files), then every
// file hashed: curl_out holds the whole set from the first install.
void up_to_date_curl(benchmark::State& state, bool close) {
  if (!world->curl_filled) {
    fresh(world->curl_out);
    fetch_and_hash(world->curl_config(world->file_paths(), false, "files"), kFiles);
    world->curl_filled = true;
  }
  const fs::path config = world->curl_config(world->descriptor_paths(), close, close ? "desc-close" : "desc");
  for (auto _ : state) fetch_and_hash(config, kFiles);
}
void BM_UpToDate_CurlReused(benchmark::State& state) { up_to_date_curl(state, false); }
void BM_UpToDate_CurlPerConnection(benchmark::State& state) { up_to_date_curl(state, true); }

BENCHMARK(BM_FirstInstall_Ours)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FirstInstall_CurlReused)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FirstInstall_CurlPerConnection)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UpToDate_Ours)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UpToDate_CurlReused)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UpToDate_CurlPerConnection)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using orvanta::bench::RatioReporter;
  return orvanta::bench::run_in_world<World>(
      argc, argv, world, "the server, the proxy and the release", [](const RatioReporter& reporter, World& w) {
        const auto& best = reporter.best;
        auto line = [&](const std::string& what, const std::string& prefix) {
          const std::string ours = prefix + "_Ours", reused = prefix + "_CurlReused",
                            each = prefix + "_CurlPerConnection";
          if (!best.count(ours) || !best.count(reused) || !best.count(each)) return;
          std::printf(
              "%-34s ours %8.2f s | curl reused %8.2f s: %.2fx (goal >= 0.45) | curl per connection %8.2f s: "
              "%.2fx (goal >= 1.3)\n",
              what.c_str(), best.at(ours), best.at(reused), best.at(reused) / best.at(ours), best.at(each),
              best.at(each) / best.at(ours));
        };
        std::printf("\nAt %llu ms round trip, fastest repetition; our speed as a multiple of each peer's (%s):\n",
                    static_cast<unsigned long long>(kRoundTripMs), update_exe().c_str());
        line("first install, " + std::to_string(kFiles) + " x 64 KiB", "BM_FirstInstall");
        line("up-to-date check of that install", "BM_UpToDate");
        std::printf("connections through the proxy: %llu\n", static_cast<unsigned long long>(w.proxy.connections()));
      });
}
