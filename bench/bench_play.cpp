// PLAY's time in the real window for an installed game of 5,000 files and
// 20 GB: the launcher under Xvfb against nginx, and a stand-in game that
// notes the moment it starts. Measured from the release of the button on
// PLAY (an xdotool run of a few milliseconds) to the game's start, with the game's files in the page cache and, where
// this process may drop the cache (/proc/sys/vm/drop_caches), without them. Each repetition starts the launcher anew
// and waits for its start-up check to show READY before PLAY is clicked. ORVANTA_BENCH_PLAY_FILES and
// ORVANTA_BENCH_PLAY_FILE_MB shrink the game; ORVANTA_BENCH_OTHER_LAUNCHER_EXE measures another build of the launcher
// too, on the same files (the one before the verified-state record, say).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "e2e/launcher_screen.h"
#include "platform/file_stamp.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "updater/install/verified_state.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvanta::test::ReleaseFile;
using orvanta::test::ReleaseRecipe;
using Clock = std::chrono::steady_clock;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

const std::size_t kFiles = env_number("ORVANTA_BENCH_PLAY_FILES", 5000);
const std::uint64_t kFileBytes = env_number("ORVANTA_BENCH_PLAY_FILE_MB", 4) * 1'000'000;
const std::string kOtherLauncher = [] {
  const char* v = std::getenv("ORVANTA_BENCH_OTHER_LAUNCHER_EXE");
  return std::string(v != nullptr ? v : "");
}();

struct World {
  orvanta::test::NginxServer nginx;
  orvanta::test::ReleaseSigner signer;
  orvanta::test::TempDir out;
  orvanta::test::Xvfb x;
  fs::path local = out / "local";
  fs::path install = local / "Orvanta Racing Reborn";
  fs::path started = out / "started";
  std::uint64_t bytes = 0;
  std::optional<bool> cache_dropped;  // none: not tried yet

  World() {
    ReleaseRecipe recipe;
    recipe.files.push_back(ReleaseFile::text("Orvanta Racing.exe", "#!/bin/sh\n: > '" + started.string() + "'\n"));
    for (std::size_t i = 0; i < kFiles; ++i) {
      ReleaseFile f = ReleaseFile::random("data/" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".pak",
                                          kFileBytes, 77 + i);
      f.on_server = false;  // nothing is downloaded: the game is installed
      recipe.files.push_back(std::move(f));
    }
    std::printf("laying out %zu files of %.1f MB...\n", kFiles, static_cast<double>(kFileBytes) / 1e6);
    std::fflush(stdout);
    orvanta::test::publish_release(nginx.root(), signer, recipe);
    std::vector<std::thread> writers;
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < n; ++t) {
      writers.emplace_back([&, t] {
        for (std::size_t i = t; i < recipe.files.size(); i += n)
          recipe.files[i].write_to(install / recipe.files[i].path);
      });
    }
    for (auto& w : writers) w.join();
    for (const ReleaseFile& f : recipe.files) bytes += f.size();
    fs::permissions(install / "Orvanta Racing.exe", fs::perms::owner_all);
    orvanta::test::write_file(install / ".ovr_version", "1.0.0");
    orvanta::test::write_file(install / ".ovr_label", "1.0.0");
    // Files older than any record made of them by more than the racy window.
    const std::int64_t newest = orvanta::platform::file_time_now();
    while (orvanta::platform::file_time_now() < newest + orvanta::RACY_WINDOW_NS + 100'000'000) {
      std::this_thread::sleep_for(50ms);
    }
  }

  orvanta::test::ProcessOptions launcher(const std::string& exe) const {
    orvanta::test::ProcessOptions o;
    o.argv = {exe};
    o.set_env = {{"LOCALAPPDATA", local.string()},
                 {"XDG_RUNTIME_DIR", out.path().string()},
                 {"ORVANTA_DOWNLOAD_BASE_URL", nginx.base_url()},
                 {"ORVANTA_DOWNLOAD_USER", nginx.options().user},
                 {"ORVANTA_DOWNLOAD_PASSWORD", nginx.options().password},
                 {"ORVANTA_RELEASE_PUBLIC_KEY", signer.public_key_hex()},
                 {"ORVANTA_CA_FILE", *nginx.settings().ca_file},
                 {"DISPLAY", x.display()}};
    o.stdout_file = o.stderr_file = out / "launcher.log";
    return o;
  }

  // Empties the page cache (and the inode and folder caches with it).
  bool drop_cache() {
    ::sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3\n";
    drop.close();
    cache_dropped = static_cast<bool>(drop);
    return *cache_dropped;
  }
};

World* world = nullptr;

// One start of the launcher: its start-up check to READY, then PLAY until
// the game starts. Seconds from the click to the game's start.
double play_once(benchmark::State& state, const std::string& exe, bool cold) {
  fs::remove(world->started);
  orvanta::test::Process launcher(world->launcher(exe));
  orvanta::test::LauncherWindow window(world->x.display(), world->out.path());
  if (!window.find(launcher, 60s)) throw std::runtime_error("no launcher window");
  orvanta::Image shot;
  const auto ready = [](const orvanta::Image& s) {
    return orvanta::test::tile_word(s, 0) == orvanta::test::TileWord::Ready;
  };
  if (!window.shows(ready, shot, 30min)) {
    throw std::runtime_error("the game never showed READY");
  }
  if (cold && !world->drop_cache()) {
    state.SkipWithError("the page cache cannot be dropped here");
    return 0;
  }
  // The start is seen by a thread of its own: a window that does not
  // answer while PLAY checks must not delay the measurement.
  std::atomic<bool> stop{false};
  std::optional<Clock::time_point> seen;
  std::thread watcher([&] {
    while (!stop.load()) {
      if (fs::exists(world->started)) {
        seen = Clock::now();
        return;
      }
      std::this_thread::sleep_for(200us);
    }
  });
  // A click registers on its release: pointer and press come first, the
  // clock starts just before the release (one xdotool of a few ms).
  const orvanta::Rect play = orvanta::test::play_button_on_screen();
  window.point_at((play.x0 + play.x1) / 2, (play.y0 + play.y1) / 2);
  window.xdotool({"mousedown", "1"});
  std::this_thread::sleep_for(100ms);  // a frame or more with the button held
  const auto clicked = Clock::now();
  window.xdotool({"mouseup", "1"});
  const bool ended = launcher.wait_for(30min).has_value();
  orvanta::test::eventually([&] { return fs::exists(world->started); }, 10s);
  stop.store(true);
  watcher.join();
  if (!ended || !seen) throw std::runtime_error("PLAY did not start the game");
  return std::chrono::duration<double>(*seen - clicked).count();
}

void play(benchmark::State& state, std::string exe, bool cold) {
  for (auto _ : state) {
    state.PauseTiming();
    const double seconds = play_once(state, exe, cold);
    state.ResumeTiming();
    state.SetIterationTime(seconds);
  }
  state.counters["files"] = static_cast<double>(kFiles);
  state.counters["GB"] = static_cast<double>(world->bytes) / 1e9;
}

std::vector<std::string> launchers() {
  std::vector<std::string> out = {ORVANTA_LAUNCHER_EXE};
  if (!kOtherLauncher.empty()) out.push_back(kOtherLauncher);
  return out;
}

struct Play : World {
  Play() {
    world = this;
    auto once = [](benchmark::internal::Benchmark* b) {
      b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
    };
    for (const std::string& exe : launchers()) {
      const std::string name = exe == ORVANTA_LAUNCHER_EXE ? "Play/this_build" : "Play/other_build";
      once(benchmark::RegisterBenchmark((name + "/files_cached").c_str(), play, exe, false));
      once(benchmark::RegisterBenchmark((name + "/files_not_cached").c_str(), play, exe, true));
    }
  }
};
Play* the_play = nullptr;

}  // namespace

int main(int argc, char** argv) {
  using orvanta::bench::RatioReporter;
  return orvanta::bench::run_in_world<Play>(
      argc, argv, the_play, "the installed game", [](const RatioReporter& r, Play& w) {
        std::printf(
            "\nPLAY, from the release of the button to the game's start, %zu files, %.1f GB, fastest "
            "repetition:\n",
            kFiles, static_cast<double>(w.bytes) / 1e9);
        for (const std::string& exe : launchers()) {
          const std::string name = exe == ORVANTA_LAUNCHER_EXE ? "Play/this_build" : "Play/other_build";
          std::printf("  %s\n", exe.c_str());
          for (const char* kind : {"/files_cached", "/files_not_cached"}) {
            if (r.best.count(name + kind)) std::printf("    %-20s %10.1f ms\n", kind + 1, r.best.at(name + kind) * 1e3);
          }
        }
        if (w.cache_dropped && !*w.cache_dropped) std::printf("  (the page cache could not be dropped here)\n");
      });
}
