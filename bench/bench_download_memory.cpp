// Peak memory of updating one large file, as the update run does it: the
// installed copy is verified (read and hashed in full), then the file is
// streamed from nginx into its part file and the part file's digest checked.
// It runs in a fresh process of its own, which reports its peak resident set
// against its baseline at start (goal: less than 16 MiB above it). The peer
// is curl fetching the same file to disk, measured the same way (the peak
// resident set of its process, from wait4).
// ORVANTA_BENCH_BIG_MIB shrinks the file (1024 MiB by default) for a quick look.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "updater/fetch/download.h"
#include "updater/install/replace.h"
#include "updater/install/verify.h"
#include "updater/transport/transport.h"

namespace {

namespace fs = std::filesystem;

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

const std::size_t kBigBytes = env_size("ORVANTA_BENCH_BIG_MIB", 1024) << 20;
constexpr std::size_t kBlock = 1 << 20;
constexpr const char* kBaseUrl = "/releases/1.0.0/files/";
constexpr const char* kPath = "data/big.pak";
constexpr double kGoalMiB = 16.0;

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// ---------------------------------------------------------------------------
// The measured process: bench_download_memory --update INSTALL_DIR SHA256 SIZE RESULT_FILE,
// with the download server's settings in the environment.

int update_main(char** argv) {
  const long start_kib = peak_rss_kib();
  const fs::path install = argv[2];
  const orvanta::FileEntry entry{kPath, std::strtoull(argv[4], nullptr, 10), argv[3]};
  const orvanta::Settings s = orvanta::settings_from_environment();

  // The installed copy differs from the release, so it is read in full.
  const std::vector<orvanta::FileEntry> files{entry};
  if (orvanta::files_to_download(files, install).size() != 1) {
    std::fprintf(stderr, "verification did not list the changed file\n");
    return 1;
  }

  // The UI thread takes the events once per frame; without it the queue of
  // progress events would be counted as the download's memory.
  auto [events, receiver] = orvanta::make_channel<orvanta::UpdateEvent>();
  std::thread ui([rx = std::move(receiver)]() mutable {
    orvanta::UpdateEvent e;
    for (;;) {
      orvanta::ReceiveStatus status;
      while ((status = rx.try_receive(e)) == orvanta::ReceiveStatus::Item) {
      }
      if (status == orvanta::ReceiveStatus::Disconnected) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
  });
  auto local = orvanta::local_path(install, entry.path);
  orvanta::DownloadOptions options;
  options.settings = &s;
  auto done = orvanta::download_file(entry, *local, kBaseUrl, events, {0, entry.size}, options);
  { orvanta::EventSender closing = std::move(events); }
  ui.join();
  if (!done) {
    std::fprintf(stderr, "download failed: %s\n", done.error().c_str());
    return 1;
  }

  const long peak_kib = peak_rss_kib();
  FILE* out = std::fopen(argv[5], "w");
  if (out == nullptr) return 1;
  std::fprintf(out, "%ld %ld\n", start_kib, peak_kib);
  std::fclose(out);
  return 0;
}

// ---------------------------------------------------------------------------
// The benchmark process.

struct World {
  orvanta::test::NginxServer nginx;
  orvanta::test::TempDir dir;
  orvanta::Settings settings = nginx.settings();
  fs::path install = dir / "game";
  std::string sha256;

  World() {
    // Incompressible content, as game files are; the installed copy differs
    // in one byte per block, so only hashing it all tells them apart.
    const fs::path served = nginx.root() / (std::string(kBaseUrl).substr(1) + kPath);
    fs::create_directories(served.parent_path());
    fs::create_directories((install / kPath).parent_path());
    int out = ::open(served.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int old = ::open((install / kPath).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || old < 0) throw std::runtime_error("cannot create the files");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    std::string block(kBlock, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t done = 0; done < kBigBytes; done += kBlock) {
      for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&block[j], &x, 8);
      }
      const std::size_t n = std::min(kBlock, kBigBytes - done);
      EVP_DigestUpdate(md.get(), block.data(), n);
      if (::write(out, block.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("write failed");
      block[0] = static_cast<char>(~block[0]);
      if (::write(old, block.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("write failed");
    }
    ::close(out);
    ::close(old);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md.get(), digest, &length);
    static const char* const kHex = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
      sha256 += kHex[digest[i] >> 4];
      sha256 += kHex[digest[i] & 15];
    }
  }

  std::string file_url() const { return nginx.base_url() + kBaseUrl + kPath; }
};

World* world = nullptr;

std::string self_path;
// The largest figures over every repetition.
long ours_start_kib = 0, ours_peak_kib = 0, ours_above_kib = 0, curl_peak_kib = 0;

void BM_Update_Ours(benchmark::State& state) {
  const fs::path result_file = world->dir / "result.txt";
  const std::vector<std::string> env = {"ORVANTA_DOWNLOAD_BASE_URL=" + world->settings.download_base_url,
                                        "ORVANTA_DOWNLOAD_USER=" + world->settings.download_user,
                                        "ORVANTA_DOWNLOAD_PASSWORD=" + world->settings.download_password,
                                        "ORVANTA_CA_FILE=" + *world->settings.ca_file};
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(orvanta::part_path(world->install / kPath));
    state.ResumeTiming();
    long process_peak = 0;
    const int code = orvanta::bench::run_measured({self_path, "--update", world->install.string(), world->sha256,
                                                   std::to_string(kBigBytes), result_file.string()},
                                                  env, &process_peak);
    if (code != 0) {
      state.SkipWithError("the update process failed");
      return;
    }
    long start = 0, peak = 0;
    FILE* in = std::fopen(result_file.c_str(), "r");
    if (in == nullptr || std::fscanf(in, "%ld %ld", &start, &peak) != 2) {
      if (in != nullptr) std::fclose(in);
      state.SkipWithError("no result from the update process");
      return;
    }
    std::fclose(in);
    peak = std::max(peak, process_peak);
    ours_start_kib = std::max(ours_start_kib, start);
    ours_peak_kib = std::max(ours_peak_kib, peak);
    ours_above_kib = std::max(ours_above_kib, peak - start);
    state.counters["peak_MiB"] = mib(peak);
    state.counters["above_start_MiB"] = mib(peak - start);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBytes));
}

void BM_Update_Curl(benchmark::State& state) {
  const fs::path out = world->dir / "curl-big";
  const std::string user = world->settings.download_user + ":" + world->settings.download_password;
  for (auto _ : state) {
    long peak = 0;
    const int code = orvanta::bench::run_measured(
        {"/usr/bin/curl", "--silent", "--show-error", "--fail", "--cacert", *world->settings.ca_file, "--user", user,
         "--output", out.string(), world->file_url()},
        {}, &peak);
    if (code != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    curl_peak_kib = std::max(curl_peak_kib, peak);
    state.counters["peak_MiB"] = mib(peak);
  }
  fs::remove(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBytes));
}

BENCHMARK(BM_Update_Ours)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Update_Curl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--update") return update_main(argv);
  self_path = fs::canonical("/proc/self/exe").string();
  using orvanta::bench::RatioReporter;
  // The figures are the largest of the repetitions.
  return orvanta::bench::run_in_world<World>(argc, argv, world, "the servers", [](const RatioReporter&, World&) {
    if (ours_peak_kib > 0) {
      std::printf("\nPeak resident set, verifying and downloading %zu MiB (largest of the repetitions):\n",
                  kBigBytes >> 20);
      std::printf("  ours: %.1f MiB, %.1f MiB above its start of %.1f MiB (goal < %.0f MiB above): %s\n",
                  mib(ours_peak_kib), mib(ours_above_kib), mib(ours_start_kib), kGoalMiB,
                  mib(ours_above_kib) < kGoalMiB ? "met" : "MISSED");
    }
    if (ours_peak_kib > 0 && curl_peak_kib > 0) {
      std::printf("  curl: %.1f MiB; ours / curl %.2f\n", mib(curl_peak_kib),
                  static_cast<double>(ours_peak_kib) / static_cast<double>(curl_peak_kib));
    }
  });
}
