// The real launcher binary: its window under Xvfb, and its failure without a display.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "launcher_screen.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x11.h"

namespace orvanta::test {
namespace {

using namespace std::chrono_literals;

TEST(LauncherWindow, WithoutADisplayItReportsTheErrorAndExits1) {
  TempDir home;
  auto o = launcher_options(home.path());
  o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  std::string out;
  EXPECT_EQ(run_command(o, &out, 30s), 1);
  EXPECT_TRUE(out.starts_with("Error: ")) << out;
  EXPECT_TRUE(out.ends_with("\n")) << out;
}

TEST(LauncherWindow, OpensAt900x600WithItsTitleAndIdlesWithoutCpu) {
  Xvfb x;
  TempDir home;
  auto o = launcher_options(home.path());
  o.set_env["DISPLAY"] = x.display();
  o.stdout_file = o.stderr_file = home / "launcher.log";
  Process launcher(o);

  LauncherWindow window(x.display(), home.path());
  ASSERT_TRUE(window.find(launcher, 30s)) << read_file(home / "launcher.log");
  const std::string& id = window.id();
  EXPECT_EQ(xdotool(x.display(), {"getwindowname", id}), "Orvanta Launcher\n");
  std::string geometry = xdotool(x.display(), {"getwindowgeometry", id});
  EXPECT_NE(geometry.find("Geometry: 900x600"), std::string::npos) << geometry;

  // Both checks end quickly (nothing listens on the port); once both tiles
  // show it, the loop waits for input and draws nothing. The CPU time is
  // measured over a fixed span of that rest.
  ASSERT_TRUE(tiles_show(window, TileWord::Error, TileWord::Error, 30s));
  auto before = launcher.cpu_time();
  std::this_thread::sleep_for(2s);
  auto used = launcher.cpu_time() - before;
  EXPECT_LT(used.count(), 100) << "CPU time while idle: " << used.count() << " ms";
  ASSERT_TRUE(launcher.running());

  // Closing the window (the close button's message) ends the process with 0.
  ASSERT_TRUE(request_window_close(x.display(), std::stoul(id)));
  EXPECT_EQ(launcher.wait_for(20s), 0) << read_file(home / "launcher.log");
}

TEST(LauncherWindow, ASecondStartEndsWithALineWhileTheFirstWindowStays) {
  Xvfb x;
  TempDir home;
  auto o = launcher_options(home.path(), x.display());
  o.stdout_file = o.stderr_file = home / "launcher.log";
  Process launcher(o);
  LauncherWindow window(x.display(), home.path());
  ASSERT_TRUE(window.find(launcher, 30s)) << read_file(home / "launcher.log");

  // Exit status 0: the player asked for the launcher's window and has it.
  std::string out;
  EXPECT_EQ(run_command(launcher_options(home.path(), x.display()), &out, 30s), 0) << out;
  EXPECT_EQ(out, "Orvanta Launcher is already running: this start ends and its window stays.\n");
  EXPECT_TRUE(launcher.running());
  EXPECT_EQ(xdotool(x.display(), {"search", "--name", "^Orvanta Launcher$"}), window.id() + "\n");

  // Once the first has ended, the next start is a launcher again.
  ASSERT_TRUE(request_window_close(x.display(), std::stoul(window.id())));
  ASSERT_EQ(launcher.wait_for(20s), 0) << read_file(home / "launcher.log");
  Process next(o);
  LauncherWindow next_window(x.display(), home.path());
  EXPECT_TRUE(next_window.find(next, 30s)) << read_file(home / "launcher.log");
}

}  // namespace
}  // namespace orvanta::test
