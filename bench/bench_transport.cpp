// Our HTTPS transport against the curl command, side by side in one run, on
// nginx over loopback TLS:
//   big:   one 1 GiB file streamed to disk (goal: within 5 % of curl);
//   small: 2,000 files of 64 KiB one after another, each with its own client,
//          connection and handshake, against one curl process that fetches
//          them all over one reused connection (goal: at most 2.0 times), and
//          against the same curl process closing each connection.
// ORVANTA_BENCH_BIG_MIB and ORVANTA_BENCH_SMALL_FILES shrink the data for a
// quick look.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_common.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "updater/transport/transport.h"

namespace {

using orvanta::test::NginxServer;

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

const std::size_t kBigBytes = env_size("ORVANTA_BENCH_BIG_MIB", 1024) << 20;
const std::size_t kSmallFiles = env_size("ORVANTA_BENCH_SMALL_FILES", 2000);
constexpr std::size_t kSmallBytes = 64 * 1024;
constexpr std::size_t kChunk = 1 << 20;  // the download's write buffer

struct World {
  NginxServer nginx;
  orvanta::test::TempDir out;
  orvanta::Settings settings = nginx.settings();
  std::filesystem::path curl_small_config;

  World() {
    // Incompressible content, as game files are; written in 1 MiB steps.
    std::string block(kChunk, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    std::filesystem::create_directories(nginx.root() / "small");
    int fd = ::open((nginx.root() / "big.pak").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::size_t done = 0; done < kBigBytes; done += kChunk) {
      if (::write(fd, block.data(), std::min(kChunk, kBigBytes - done)) < 0) throw std::runtime_error("write");
    }
    ::close(fd);
    std::string cfg = "user = \"" + settings.download_user + ":" + settings.download_password + "\"\n";
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      block[0] = static_cast<char>(i);
      orvanta::test::write_file(nginx.root() / "small" / (std::to_string(i) + ".bin"),
                                std::string_view(block).substr(0, kSmallBytes));
      cfg += "url = \"" + small_url(i) + "\"\noutput = \"" + (out / ("curl-" + std::to_string(i))).string() + "\"\n";
    }
    curl_small_config = out / "curl-small.cfg";
    orvanta::test::write_file(curl_small_config, cfg);
  }

  std::string small_url(std::size_t i) const { return nginx.base_url() + "/small/" + std::to_string(i) + ".bin"; }
};

World* world = nullptr;

// Streams one URL into `path` as the download does: pieces gathered in
// `buffer`, written when the connection has nothing more for now or the
// buffer is full.
void fetch_to_file(const std::string& url, const std::filesystem::path& path, std::vector<char>& buffer) {
  auto response = orvanta::authorized_get(url, world->settings).send();
  if (!response) throw std::runtime_error(response.error().text);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::size_t held = 0;
  auto write_held = [&] {
    if (::write(fd, buffer.data(), held) != static_cast<ssize_t>(held)) throw std::runtime_error("write failed");
    held = 0;
  };
  auto read = std::move(*response).read_body([&](std::span<const char> piece) -> orvanta::Result<orvanta::SinkStep> {
    if (held + piece.size() > buffer.size() || piece.empty()) write_held();
    std::copy(piece.begin(), piece.end(), buffer.begin() + static_cast<std::ptrdiff_t>(held));
    held += piece.size();
    return orvanta::SinkStep::More;
  });
  if (!read) throw std::runtime_error(read.error().text);
  write_held();
  ::close(fd);
}

void run_curl(std::vector<std::string> args) {
  orvanta::test::ProcessOptions p;
  p.argv = {"/usr/bin/curl", "--silent", "--show-error", "--fail", "--cacert", *world->settings.ca_file};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  std::string output;
  if (orvanta::test::run_command(p, &output) != 0) throw std::runtime_error("curl failed: " + output);
}

void BM_BigFile_Ours(benchmark::State& state) {
  std::vector<char> buffer(kChunk);
  for (auto _ : state) fetch_to_file(world->nginx.base_url() + "/big.pak", world->out / "ours-big", buffer);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBytes));
}

void BM_BigFile_Curl(benchmark::State& state) {
  std::string user = world->settings.download_user + ":" + world->settings.download_password;
  for (auto _ : state) {
    run_curl({"--user", user, "--output", (world->out / "curl-big").string(), world->nginx.base_url() + "/big.pak"});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBytes));
}

// Seconds per file (printed with an SI prefix, e.g. "1.7m" for 1.7 ms).
void per_file(benchmark::State& state) {
  state.counters["per_file"] =
      benchmark::Counter(static_cast<double>(kSmallFiles) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SmallFiles_Ours(benchmark::State& state) {
  std::vector<char> buffer(kChunk);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      fetch_to_file(world->small_url(i), world->out / ("ours-" + std::to_string(i)), buffer);
    }
  }
  per_file(state);
}

void BM_SmallFiles_CurlOneConnection(benchmark::State& state) {
  for (auto _ : state) run_curl({"--config", world->curl_small_config.string()});
  per_file(state);
}

// The floor for a connection per file: the same curl process, told to close
// every connection after its file (it still resumes TLS sessions, as we do).
void BM_SmallFiles_CurlConnectionEach(benchmark::State& state) {
  for (auto _ : state) run_curl({"--header", "Connection: close", "--config", world->curl_small_config.string()});
  per_file(state);
}

BENCHMARK(BM_BigFile_Ours)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BigFile_Curl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SmallFiles_Ours)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SmallFiles_CurlOneConnection)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SmallFiles_CurlConnectionEach)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using orvanta::bench::RatioReporter;
  return orvanta::bench::run_in_world<World>(argc, argv, world, "the servers", [](const RatioReporter& reporter,
                                                                                  World&) {
    // The ratios use the fastest repetition of each.
    auto ratio = [&](const char* ours, const char* peer, const char* what, double goal) {
      if (!reporter.best.count(ours) || !reporter.best.count(peer)) return;
      double r = reporter.best.at(ours) / reporter.best.at(peer);
      std::printf("%-44s ours %8.3f s  curl %8.3f s  ratio %.2f (goal <= %.2f)\n", what, reporter.best.at(ours),
                  reporter.best.at(peer), r, goal);
    };
    std::printf("\nFastest repetition of each, ours / curl:\n");
    ratio("BM_BigFile_Ours", "BM_BigFile_Curl", "1 file streamed to disk", 1.05);
    ratio("BM_SmallFiles_Ours", "BM_SmallFiles_CurlOneConnection", "small files, a connection each vs one", 2.0);
    ratio("BM_SmallFiles_Ours", "BM_SmallFiles_CurlConnectionEach", "small files, a connection each vs curl's", 1.0);
  });
}
