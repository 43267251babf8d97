// A first install of many small files (default 500 x 64 KiB) from nginx on
// loopback by the Linux orvanta-update and by the Windows orvanta-update.exe
// under wine, side by side in one run: per-file times and their ratio (goal:
// the Windows program under wine at least 0.5 times the Linux one's speed).
// Every file is its own request over a new TLS connection, so this measures
// the per-connection cost of each build's TLS stack.
// Run by scripts/bench-windows-install, which sets up the wine prefix.
// ORVANTA_BENCH_FILES changes the number of files; ORVANTA_BENCH_COUNTS
// ("20,200") runs both programs for each listed count, fastest of three, and
// prints the time of each and the cost per file between one count and the
// next: wine's own start (~0.6 s a run) falls out of that slope.
// ORVANTA_BENCH_RTT_MS puts the latency proxy with that round trip between the
// programs and nginx (a far server). ORVANTA_BENCH_WINDOWS_EXE names another
// orvanta-update.exe (an earlier build, to compare with).
// ORVANTA_BENCH_WRAP puts
// a profiler's command in front of wine's ("perf record -g -o FILE --").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "latency_proxy.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvanta::test::ReleaseFile;
using orvanta::test::ReleaseRecipe;

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

std::string windows_path(const fs::path& p) {
  std::string s = "Z:" + fs::absolute(p).string();
  for (char& c : s) c = c == '/' ? '\\' : c;
  return s;
}

fs::path windows_exe() {
  const char* other = std::getenv("ORVANTA_BENCH_WINDOWS_EXE");
  if (other != nullptr && *other != '\0') return other;
  return fs::path(ORVANTA_WINDOWS_BIN_DIR) / "orvanta-update.exe";
}

struct World {
  orvanta::test::NginxServer nginx;
  std::unique_ptr<orvanta::bench::LatencyProxy> proxy;
  orvanta::test::ReleaseSigner signer;
  orvanta::test::TempDir out;
  orvanta::Settings settings = nginx.settings();

  World() {
    if (const std::size_t rtt = env_count("ORVANTA_BENCH_RTT_MS", 0); rtt > 0) {
      proxy = std::make_unique<orvanta::bench::LatencyProxy>(nginx.port(), std::chrono::milliseconds(rtt));
    }
  }
  std::uint16_t port() const { return proxy ? proxy->port() : nginx.port(); }

  void publish(std::size_t files) {
    fs::remove_all(nginx.root() / "releases");
    ReleaseRecipe r;
    r.releases_path = "/releases";
    for (std::size_t i = 0; i < files; ++i) {
      r.files.push_back(ReleaseFile::random("tracks/t" + std::to_string(i) + ".bin", 64 * 1024, 1000 + i));
    }
    orvanta::test::publish_release(nginx.root(), signer, r);
  }

  // Seconds for one first install of game 0 into a fresh folder.
  double install(bool windows) {
    const fs::path local = out / "local";
    fs::remove_all(local);
    fs::create_directories(local);
    orvanta::test::ProcessOptions p;
    p.set_env = {
        {"ORVANTA_DOWNLOAD_BASE_URL", "https://127.0.0.1:" + std::to_string(port())},
        {"ORVANTA_DOWNLOAD_USER", settings.download_user},
        {"ORVANTA_DOWNLOAD_PASSWORD", settings.download_password},
        {"ORVANTA_RELEASE_PUBLIC_KEY", signer.public_key_hex()},
        {"ORVANTA_CA_FILE", windows ? windows_path(*settings.ca_file) : *settings.ca_file},
    };
    if (windows) {
      // wine sets LOCALAPPDATA from its prefix: it is set inside the process tree.
      p.argv = {"/usr/bin/wine", "cmd", "/c",
                "set LOCALAPPDATA=" + windows_path(local) + "&& " +
                    windows_path(windows_exe()) + " 0"};
      // A profiler's command line in front of wine's (perf record -g -o FILE --).
      if (const char* wrap = std::getenv("ORVANTA_BENCH_WRAP"); wrap != nullptr && *wrap != '\0') {
        std::istringstream words(wrap);
        std::vector<std::string> prefix;
        for (std::string w; words >> w;) prefix.push_back(w);
        p.argv.insert(p.argv.begin(), prefix.begin(), prefix.end());
      }
    } else {
      p.argv = {ORVANTA_UPDATE_EXE, "0"};
      p.set_env["LOCALAPPDATA"] = local.string();
    }
    std::string output;
    const auto start = Clock::now();
    const int code = orvanta::test::run_command(p, &output, std::chrono::minutes(30));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (code != 0 || output.find("done: ok ") == std::string::npos) {
      throw std::runtime_error(std::string(windows ? "orvanta-update.exe" : "orvanta-update") +
                               " failed: " + output.substr(output.size() > 400 ? output.size() - 400 : 0));
    }
    return seconds;
  }
};

}  // namespace

int main() {
  try {
    World w;
    const bool have_windows = fs::exists(windows_exe());
    if (w.proxy) std::printf("through the latency proxy, %zu ms round trip\n", env_count("ORVANTA_BENCH_RTT_MS", 0));
    if (const char* counts = std::getenv("ORVANTA_BENCH_COUNTS"); counts != nullptr && *counts != '\0') {
      std::istringstream in(counts);
      std::size_t last_files = 0;
      double last_linux = 0;
      double last_windows = 0;
      for (std::string n; std::getline(in, n, ',');) {
        const std::size_t files = std::stoul(n);
        w.publish(files);
        w.install(false);  // warms the page cache and nginx
        double linux_s = 1e9;
        double windows_s = have_windows ? 1e9 : 0;
        for (int i = 0; i < 3; ++i) {
          linux_s = std::min(linux_s, w.install(false));
          if (have_windows) windows_s = std::min(windows_s, w.install(true));
        }
        std::printf("%5zu files, fastest of 3: linux %7.3f s  wine %7.3f s\n", files, linux_s, windows_s);
        if (last_files != 0 && files > last_files) {
          const double more = static_cast<double>(files - last_files);
          std::printf("  per file from %zu to %zu files: linux %6.2f ms  wine %6.2f ms\n", last_files, files,
                      (linux_s - last_linux) * 1e3 / more, (windows_s - last_windows) * 1e3 / more);
        }
        last_files = files;
        last_linux = linux_s;
        last_windows = windows_s;
      }
      return 0;
    }
    const std::size_t files = env_count("ORVANTA_BENCH_FILES", 500);
    w.publish(files);
    w.install(false);  // warms the page cache and nginx
    double best_linux = 1e9;
    double best_windows = 1e9;
    for (int i = 0; i < 3; ++i) {
      best_linux = std::min(best_linux, w.install(false));
      if (have_windows) best_windows = std::min(best_windows, w.install(true));
    }
    const double n = static_cast<double>(files);
    std::printf("first install of %zu x 64 KiB, fastest of 3:\n", files);
    std::printf("  linux orvanta-update      %7.3f s  %6.2f ms per file\n", best_linux, best_linux * 1e3 / n);
    if (have_windows) {
      std::printf("  orvanta-update.exe (wine) %7.3f s  %6.2f ms per file\n", best_windows, best_windows * 1e3 / n);
      std::printf("  speed of the Windows program against the Linux one: %.2fx (goal >= 0.50)\n",
                  best_linux / best_windows);
    } else {
      std::printf("  no Windows program at %s\n", windows_exe().c_str());
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_windows_install: %s\n", e.what());
    return 1;
  }
}
