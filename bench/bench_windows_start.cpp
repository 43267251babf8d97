// How long the player waits for the launcher's window under wine: from the
// start of the program that the shortcuts name to the window "Orvanta
// Launcher" mapped on the display, for three install folders side by side:
//   before   an earlier launcher's, its window program at the top
//            (ORVANTA_BENCH_OLD_LAUNCHER_EXE names that program);
//   starter  this launcher's, the starter at the top and the window
//            program in versions\VERSION (what Setup installs now);
//   direct   this launcher's window program at the top, started without
//            the starter (what the starter's hop costs, against "starter").
// Each with a warm wineserver (kept up, the prefix's desktop running after a
// first start) and a fresh one (no wineserver before the start, as after a
// log-in). ORVANTA_BENCH_RUNS runs of each (7 by default), interleaved, and
// their medians. Run by scripts/bench-windows-start, which builds the earlier
// launcher and provides the display and the wine prefix. The launchers find
// no download server (a closed port on 127.0.0.1): their checks fail at once
// and never hold up the window.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x11.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using orvanta::test::Process;
using orvanta::test::ProcessOptions;

constexpr const char* kTitle = "Orvanta Launcher";

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

int run(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  std::string out;
  return orvanta::test::run_command(o, &out, 2min);
}

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The title of `w` (_NET_WM_NAME, else WM_NAME), empty when it has none.
std::string title_of(Display* d, Window w) {
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_name, 0, 256, False, utf8, &type, &format, &items, &after, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
  }
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) != 0 && name != nullptr) {
      title = name;
      XFree(name);
    }
  }
  return title;
}

// The display's top-level windows as they are mapped, each with the time
// when it was and its title (which wine may set after the map).
class MapWatch {
 public:
  explicit MapWatch(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) throw std::runtime_error("cannot open the display " + display);
    XSetErrorHandler(ignore_x_error);
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~MapWatch() { XCloseDisplay(display_); }
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;

  // Waits until a window titled "Orvanta Launcher" is mapped and returns it
  // with the time of its map; none when `timeout` runs out or `owner` ends.
  std::optional<std::pair<Window, Clock::time_point>> launcher_window(Process& owner,
                                                                      std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::map<Window, Clock::time_point> mapped;
    const Atom net_name = XInternAtom(display_, "_NET_WM_NAME", False);
    while (Clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        const auto now = Clock::now();
        Window w = 0;
        if (ev.type == MapNotify && ev.xmap.event == DefaultRootWindow(display_)) {
          w = ev.xmap.window;
          mapped[w] = now;
          XSelectInput(display_, w, PropertyChangeMask | StructureNotifyMask);
        } else if (ev.type == PropertyNotify && (ev.xproperty.atom == XA_WM_NAME || ev.xproperty.atom == net_name)) {
          w = ev.xproperty.window;
        } else if (ev.type == UnmapNotify) {
          mapped.erase(ev.xunmap.window);
        }
        if (w != 0 && mapped.contains(w) && title_of(display_, w) == kTitle) return std::pair{w, mapped[w]};
      }
      if (!owner.running()) return std::nullopt;
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    return std::nullopt;
  }

 private:
  Display* display_;
};

struct Layout {
  const char* name;
  fs::path program;  // what the shortcuts start
};

class Bench {
 public:
  Bench() : display_(env_or("DISPLAY", "")), bin_(env_or("ORVANTA_BENCH_WINDOWS_BIN", ORVANTA_WINDOWS_BIN_DIR)) {
    if (display_.empty()) throw std::runtime_error("no DISPLAY (scripts/bench-windows-start gives one)");
    const fs::path old_program = env_or("ORVANTA_BENCH_OLD_LAUNCHER_EXE", "");
    if (old_program.empty() || !fs::exists(old_program)) {
      throw std::runtime_error("ORVANTA_BENCH_OLD_LAUNCHER_EXE names no earlier launcher program");
    }
    for (const fs::path& file : {bin_ / "Orvanta Launcher.exe", bin_ / "starter" / "Orvanta Launcher.exe"}) {
      if (!fs::exists(file)) throw std::runtime_error("no " + file.string() + " (scripts/build-windows)");
    }
    const fs::path before = dir_ / "before", starter = dir_ / "starter", direct = dir_ / "direct";
    fs::create_directories(before);
    fs::copy_file(old_program, before / "Orvanta Launcher.exe");
    fs::create_directories(starter / "versions" / "1.0.0");
    fs::copy_file(bin_ / "starter" / "Orvanta Launcher.exe", starter / "Orvanta Launcher.exe");
    fs::copy_file(bin_ / "Orvanta Launcher.exe", starter / "versions" / "1.0.0" / "Orvanta Launcher.exe");
    orvanta::test::write_file(starter / "versions" / "current", "1.0.0");
    fs::create_directories(direct);
    fs::copy_file(bin_ / "Orvanta Launcher.exe", direct / "Orvanta Launcher.exe");
    layouts_ = {{"before", before / "Orvanta Launcher.exe"},
                {"starter", starter / "Orvanta Launcher.exe"},
                {"direct", direct / "Orvanta Launcher.exe"}};
  }

  // Seconds from the start to the window's map; the window is then closed
  // and the launcher waited for.
  double start(const Layout& layout) {
    MapWatch watch(display_);
    ProcessOptions o;
    o.argv = {"/usr/bin/wine", layout.program.string()};
    // Nothing listens there: the checks fail at once.
    o.set_env = {{"ORVANTA_DOWNLOAD_BASE_URL", "https://127.0.0.1:9"}};
    o.stdout_file = o.stderr_file = dir_ / "output.txt";
    const auto begin = Clock::now();
    Process launcher(o);
    const auto window = watch.launcher_window(launcher, 120s);
    if (!window) {
      throw std::runtime_error(std::string(layout.name) + ": no window (" +
                               orvanta::test::read_file(dir_ / "output.txt") + ")");
    }
    const double seconds = std::chrono::duration<double>(window->second - begin).count();
    orvanta::test::request_window_close(display_, window->first);
    if (!launcher.wait_for(60s)) throw std::runtime_error(std::string(layout.name) + ": the window did not close");
    return seconds;
  }

  void measure(int runs) {
    std::map<std::string, std::vector<double>> warm, fresh;
    // Warm: a first start brings up the prefix's desktop beside the server.
    run({"/usr/bin/wineserver", "-k"});
    run({"/usr/bin/wineserver", "-w"});
    if (run({"/usr/bin/wineserver", "-p"}) != 0) throw std::runtime_error("wineserver -p failed");
    for (const Layout& l : layouts_) start(l);
    for (int i = 0; i < runs; ++i) {
      for (const Layout& l : layouts_) warm[l.name].push_back(start(l));
    }
    for (int i = 0; i < runs; ++i) {
      for (const Layout& l : layouts_) {
        run({"/usr/bin/wineserver", "-k"});
        run({"/usr/bin/wineserver", "-w"});
        fresh[l.name].push_back(start(l));
      }
    }
    std::printf("window of the launcher mapped after its start under wine, median of %d (min-max), seconds:\n", runs);
    std::printf("  %-8s %-22s %-22s\n", "", "warm wineserver", "fresh wineserver");
    for (const Layout& l : layouts_) {
      std::printf("  %-8s %-22s %-22s\n", l.name, summary(warm[l.name]).c_str(), summary(fresh[l.name]).c_str());
    }
    for (const auto& [label, set] : {std::pair{"warm", &warm}, std::pair{"fresh", &fresh}}) {
      const double before = median((*set)["before"]), starter = median((*set)["starter"]),
                   direct = median((*set)["direct"]);
      std::printf("  %s: starter - before %+.3f s (%.2fx), starter - direct %+.3f s\n", label, starter - before,
                  starter / before, starter - direct);
    }
  }

 private:
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  static std::string summary(const std::vector<double>& v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f (%.3f-%.3f)", median(v), *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()));
    return text;
  }

  std::string display_;
  fs::path bin_;
  orvanta::test::TempDir dir_;
  std::vector<Layout> layouts_;
};

}  // namespace

int main() {
  try {
    Bench bench;
    bench.measure(std::stoi(env_or("ORVANTA_BENCH_RUNS", "7")));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_windows_start: %s\n", e.what());
    return 1;
  }
}
