// A first install of many small files (default 500 x 64 KiB) from nginx on
// loopback by the Linux orvanta-update and by the Windows orvanta-update.exe
// under wine, side by side in one run: per-file times and their ratio (goal:
// the Windows program under wine at least 0.5 times the Linux one's speed).
// Every file is its own request over a new TLS connection, so this measures
// the per-connection cost of each build's TLS stack.
// Run by scripts/bench-windows-install, which sets up the wine prefix.
// ORVANTA_BENCH_FILES changes the number of files; ORVANTA_BENCH_COUNTS
// ("1,41,81") runs the Windows program once per listed count and prints the
// time of each run (where the per-file cost changes). ORVANTA_BENCH_WINDOWS_EXE
// names another orvanta-update.exe (an earlier build, to compare with).
// ORVANTA_BENCH_WRAP puts
// a profiler's command in front of wine's ("perf record -g -o FILE --").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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
  orvanta::test::ReleaseSigner signer;
  orvanta::test::TempDir out;
  orvanta::Settings settings = nginx.settings();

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
    const std::string host = windows ? "localhost" : "127.0.0.1";
    p.set_env = {
        {"ORVANTA_DOWNLOAD_BASE_URL", "https://" + host + ":" + std::to_string(nginx.port())},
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
    if (const char* counts = std::getenv("ORVANTA_BENCH_COUNTS"); counts != nullptr && *counts != '\0') {
      std::istringstream in(counts);
      for (std::string n; std::getline(in, n, ',');) {
        const std::size_t files = std::stoul(n);
        w.publish(files);
        const double linux_s = w.install(false);
        const double windows_s = have_windows ? w.install(true) : 0;
        std::printf("%5zu files: linux %7.3f s  wine %7.3f s\n", files, linux_s, windows_s);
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
