// `scripts/run --windows` as a newcomer runs it: the demo release is served by
// nginx, the Windows launcher under wine installs it into its prefix's
// LOCALAPPDATA, and PLAY starts the Windows demo game, which says so.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "e2e/launcher_screen.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "wine_support.h"

namespace orvanta::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the demo command started, whatever happens to the test: its process
// group (the command and its nginx) while it runs, and its wine prefix's
// programs.
class DemoCleanup {
 public:
  DemoCleanup(Process& demo, fs::path prefix) : demo_(demo), prefix_(std::move(prefix)) {}
  ~DemoCleanup() {
    if (demo_.running()) ::kill(-demo_.pid(), SIGKILL);
    ProcessOptions o;
    o.argv = {"/usr/bin/wineserver", "-k"};
    o.set_env = {{"WINEPREFIX", prefix_.string()}};
    run_command(o, nullptr, 60s);
  }
  DemoCleanup(const DemoCleanup&) = delete;
  DemoCleanup& operator=(const DemoCleanup&) = delete;

 private:
  Process& demo_;
  fs::path prefix_;
};

TEST(WindowsDemo, InstallsTheDemoReleaseAndPlayStartsTheWindowsGame) {
  if (!windows_build_present()) GTEST_SKIP() << "no Windows build (scripts/build-windows)";
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == 0) GTEST_SKIP() << "wine's programs need the test command's X display";

  TempDir scratch;
  const fs::path home = scratch / "demo";
  ProcessOptions o;
  o.argv = {ORVANTA_SOURCE_DIR "/scripts/run", "--windows"};
  o.set_env = {{"ORVANTA_DEMO_HOME", home.string()}, {"ORVANTA_BUILD_DIR", ORVANTA_BINARY_DIR}};
  o.unset_env = {"WINEPREFIX"};
  o.stdout_file = o.stderr_file = scratch / "demo.log";
  Process demo(o);
  DemoCleanup cleanup(demo, home / "wine");

  LauncherWindow window(display, scratch.path());
  ASSERT_TRUE(window.find(demo, 300s)) << read_file(scratch / "demo.log");
  EXPECT_TRUE(tiles_show(window, TileWord::Ready, TileWord::ComingSoon, 120s)) << read_file(scratch / "demo.log");
  window.click(play_button_on_screen());
  std::string game;
  EXPECT_TRUE(eventually(
      [&] {
        return !(game = xdotool(display, {"search", "--name", "^Orvanta Racing$"})).empty();
      },
      60s))
      << "the demo game's window";
  EXPECT_EQ(demo.wait_for(60s), 0) << read_file(scratch / "demo.log");
}

}  // namespace
}  // namespace orvanta::test
