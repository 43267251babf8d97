// What a connection per file costs: a first install of 2,000 files of 64 KiB
// by the real orvanta-update against curl opening a new connection for each
// file ("Connection: close") followed by `openssl dgst -sha256`, from nginx
// over loopback TLS, once with a server that speaks TLS 1.2 only and once
// with the shipped server's protocols (TLS 1.2 and 1.3), both on the
// machine's own OpenSSL configuration (whatever key exchange group it puts
// first). Goal: at least 1.3 times curl's speed against the shipped settings.
// ORVANTA_BENCH_INSTALL_FILES shrinks the release; ORVANTA_BENCH_UPDATE_EXE
// measures another build of orvanta-update (an older one, say).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_common.h"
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

const std::size_t kFiles = [] {
  const char* v = std::getenv("ORVANTA_BENCH_INSTALL_FILES");
  return v != nullptr ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : std::size_t{2000};
}();
constexpr std::uint64_t kFileBytes = 64 * 1024;

const std::string kUpdateExe = [] {
  const char* v = std::getenv("ORVANTA_BENCH_UPDATE_EXE");
  return std::string(v != nullptr && *v != '\0' ? v : ORVANTA_UPDATE_EXE);
}();

orvanta::test::NginxOptions with_protocols(const char* protocols) {
  orvanta::test::NginxOptions o;
  o.ssl_protocols = protocols;
  return o;
}

// One server and the release of 2,000 small files on it (game 1).
struct Server {
  explicit Server(const char* protocols, const orvanta::test::ReleaseSigner& signer)
      : nginx(with_protocols(protocols)) {
    ReleaseRecipe r;
    r.releases_path = "/releases-ovb";
    for (std::size_t i = 0; i < kFiles; ++i) {
      r.files.push_back(ReleaseFile::random("tracks/t" + std::to_string(i) + ".bin", kFileBytes, 1000 + i));
    }
    release = orvanta::test::publish_release(nginx.root(), signer, r);
  }
  orvanta::test::NginxServer nginx;
  orvanta::test::PublishedRelease release;
};

struct World {
  orvanta::test::ReleaseSigner signer;
  orvanta::test::TempDir out;
  Server tls12{"TLSv1.2", signer};
  Server tls13{"TLSv1.2 TLSv1.3", signer};  // server/nginx.conf's
  fs::path local = out / "local";
  fs::path curl_out = out / "curl";

  // curl fetching every file of the server's release, each on a connection
  // of its own.
  fs::path curl_config(const Server& s, const std::string& name) const {
    return orvanta::bench::curl_config(s.nginx.settings(), orvanta::bench::file_paths(s.release), true, curl_out,
                                       out / (name + ".cfg"));
  }
};

World* world = nullptr;

void per_file(benchmark::State& state) {
  state.counters["per_file"] = benchmark::Counter(static_cast<double>(kFiles) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void ours(benchmark::State& state, const Server* s) {
  const orvanta::Settings settings = s->nginx.settings();
  for (auto _ : state) {
    state.PauseTiming();
    fresh(world->local);
    state.ResumeTiming();
    run({kUpdateExe, "1"}, {{"LOCALAPPDATA", world->local.string()},
                            {"ORVANTA_DOWNLOAD_BASE_URL", settings.download_base_url},
                            {"ORVANTA_DOWNLOAD_USER", settings.download_user},
                            {"ORVANTA_DOWNLOAD_PASSWORD", settings.download_password},
                            {"ORVANTA_RELEASE_PUBLIC_KEY", world->signer.public_key_hex()},
                            {"ORVANTA_CA_FILE", *settings.ca_file}});
  }
  per_file(state);
}

void curl_new_connections(benchmark::State& state, const Server* s) {
  const fs::path config = world->curl_config(*s, s == &world->tls12 ? "tls12" : "tls13");
  std::vector<std::string> dgst = {"/usr/bin/openssl", "dgst", "-sha256"};
  for (std::size_t i = 0; i < kFiles; ++i) dgst.push_back((world->curl_out / std::to_string(i)).string());
  for (auto _ : state) {
    state.PauseTiming();
    fresh(world->curl_out);
    state.ResumeTiming();
    run({"/usr/bin/curl", "--silent", "--show-error", "--fail", "--cacert", *s->nginx.settings().ca_file, "--config",
         config.string()});
    run(dgst);
  }
  per_file(state);
}

void register_all() {
  auto once = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1); };
  once(benchmark::RegisterBenchmark("Tls12/ours", ours, &world->tls12));
  once(benchmark::RegisterBenchmark("Tls12/curl_new_connection_per_file", curl_new_connections, &world->tls12));
  once(benchmark::RegisterBenchmark("Tls13/ours", ours, &world->tls13));
  once(benchmark::RegisterBenchmark("Tls13/curl_new_connection_per_file", curl_new_connections, &world->tls13));
}

struct Handshakes : World {
  Handshakes() {
    world = this;
    register_all();
  }
};
Handshakes* handshakes = nullptr;

}  // namespace

int main(int argc, char** argv) {
  using orvanta::bench::RatioReporter;
  return orvanta::bench::run_in_world<Handshakes>(
      argc, argv, handshakes, "the servers and releases", [](const RatioReporter& r, Handshakes&) {
        std::printf("\nFirst install of %zu x 64 KiB, fastest repetition of each (%s):\n", kFiles, kUpdateExe.c_str());
        for (const char* server : {"Tls12", "Tls13"}) {
          const std::string a = std::string(server) + "/ours",
                            b = std::string(server) + "/curl_new_connection_per_file";
          if (!r.best.count(a) || !r.best.count(b)) continue;
          const double ours = r.best.at(a), curl = r.best.at(b);
          std::printf("%s server: ours %.2f ms per file, curl + openssl %.2f ms per file: %.2fx curl%s\n",
                      std::string_view(server) == "Tls12" ? "TLS 1.2" : "TLS 1.2 + 1.3 (shipped)",
                      ours * 1e3 / static_cast<double>(kFiles), curl * 1e3 / static_cast<double>(kFiles), curl / ours,
                      std::string_view(server) == "Tls13" ? " (goal >= 1.3)" : "");
        }
      });
}
