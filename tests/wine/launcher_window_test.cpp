// "Orvanta Launcher.exe" under wine on the test command's X display: its
// window, both games checked against the Linux nginx, and PLAY starting the
// game from its install folder. A photograph of the window is kept in
// build/windows/screenshots/ to be looked at.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/launcher_screen.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/x11.h"
#include "wine_support.h"

namespace orvanta::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void save_png(const std::string& display, const std::string& window, const fs::path& to) {
  fs::create_directories(to.parent_path());
  ProcessOptions o;
  o.argv = {"/usr/bin/import", "-window", window, "png:" + to.string()};
  o.set_env = {{"DISPLAY", display}};
  run_command(o, nullptr, 20s);
}

TEST(WindowsLauncher, OpensChecksBothGamesAndPlayStartsTheGame) {
  if (!windows_build_present()) GTEST_SKIP() << "no Windows build (scripts/build-windows)";
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == 0) GTEST_SKIP() << "wine's programs need the test command's X display";

  NginxServer nginx;
  ReleaseSigner signer;
  ReleaseRecipe recipe;
  recipe.version = "1.0.0";
  recipe.label = "Demo launch";
  // Any program of the game's name serves: the helper, which reports where
  // and how it was started.
  recipe.files = {ReleaseFile::text("Orvanta Racing.exe", read_file(windows_bin() / "test_helper.exe")),
                  ReleaseFile::text("data/version.txt", "1.0.0\n")};
  publish_release(nginx.root(), signer, recipe);

  TempDir local, scratch;
  ProcessOptions o = launcher_command(windows_bin() / "Orvanta Launcher.exe", local.path());
  o.set_env = download_env(nginx.settings(), nginx.port(), signer.public_key_hex());
  o.set_env["ORVANTA_GAME_SERVER_HOST"] = "play.orvanta.invalid";
  o.stdout_file = o.stderr_file = scratch / "launcher.log";
  Process launcher(o);

  LauncherWindow window(display, scratch.path());
  ASSERT_TRUE(window.find(launcher, 120s)) << read_file(scratch / "launcher.log");
  EXPECT_EQ(xdotool(display, {"getwindowname", window.id()}), "Orvanta Launcher\n");
  const std::string geometry = xdotool(display, {"getwindowgeometry", window.id()});
  EXPECT_NE(geometry.find("Geometry: 900x600"), std::string::npos) << geometry;

  EXPECT_TRUE(tiles_show(window, TileWord::Ready, TileWord::ComingSoon, 120s));
  save_png(display, window.id(), windows_bin() / "screenshots" / "launcher.png");
  const fs::path install = local / "Orvanta Racing Reborn";
  EXPECT_EQ(read_file(install / ".ovr_label"), "Demo launch");

  window.click(play_button_on_screen());
  ASSERT_TRUE(eventually([&] { return fs::exists(install / "started.txt"); }, 60s));
  EXPECT_EQ(launcher.wait_for(60s), 0) << "the launcher ends once the game has started";
  ASSERT_TRUE(eventually([&] { return read_file(install / "started.txt").ends_with("\n0\n"); }, 10s));
  EXPECT_EQ(read_file(install / "started.txt"), windows_path(install) + "\n0\n")
      << "started in its install folder, without arguments";
}

TEST(WindowsLauncher, ASecondStartEndsAndTheFirstWindowStaysTheOnlyOne) {
  if (!windows_build_present()) GTEST_SKIP() << "no Windows build (scripts/build-windows)";
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == 0) GTEST_SKIP() << "wine's programs need the test command's X display";

  TempDir local, scratch;
  const auto start = [&] {
    ProcessOptions o = launcher_command(windows_bin() / "Orvanta Launcher.exe", local.path());
    // Nothing listens there: the checks end at once.
    o.set_env = {{"ORVANTA_DOWNLOAD_BASE_URL", "https://localhost:9"}, {"ORVANTA_DOWNLOAD_PASSWORD", ""}};
    return o;
  };
  ProcessOptions first_options = start();
  first_options.stdout_file = first_options.stderr_file = scratch / "launcher.log";
  Process first(first_options);
  LauncherWindow window(display, scratch.path());
  ASSERT_TRUE(window.find(first, 120s)) << read_file(scratch / "launcher.log");

  std::string out;
  EXPECT_EQ(run_command(start(), &out, 60s), 0) << out;
  EXPECT_TRUE(first.running());
  // A second window would have had its time to appear: the second start
  // has ended, and its process with it.
  EXPECT_EQ(xdotool(display, {"search", "--name", "^Orvanta Launcher$"}), window.id() + "\n");

  ASSERT_TRUE(request_window_close(display, std::stoul(window.id())));
  EXPECT_EQ(first.wait_for(60s), 0) << read_file(scratch / "launcher.log");
}

}  // namespace
}  // namespace orvanta::test
