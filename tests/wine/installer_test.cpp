// "Orvanta Launcher Setup.exe" under wine: a silent per-user install with its
// shortcut and Apps & features entry, the launcher started from the installed
// place updating itself there, and a silent uninstall that leaves nothing of
// the program or of its own update and keeps the games' folders.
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

const std::string kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OrvantaLauncher";

// `wine reg query KEY`: exit code and output.
std::pair<int, std::string> reg_query() {
  ProcessOptions o;
  o.argv = {"/usr/bin/wine", "reg", "query", kKey};
  std::string out;
  int code = run_command(o, &out, 60s);
  return {code, out};
}

TEST(WindowsInstaller, InstallsPerUserStartsAndUninstallsCleanly) {
  if (!windows_build_present() || !fs::exists(windows_bin() / "Orvanta Launcher Setup.exe")) {
    GTEST_SKIP() << "no Windows build with its installer (scripts/build-windows)";
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == 0) GTEST_SKIP() << "wine's programs need the test command's X display";

  const fs::path local = wine_local_appdata();
  const fs::path folder = local / "Programs" / "Orvanta Launcher";
  const fs::path roaming =
      unix_path("C:\\users") / fs::path(local).parent_path().parent_path().filename() / "AppData" / "Roaming";
  const fs::path shortcut = roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Orvanta Launcher.lnk";
  // A game installed beside the program: the uninstaller must leave it.
  write_file(local / "Orvanta Racing Reborn" / ".ovr_version", "1.0.0");

  std::string out;
  ASSERT_EQ(run_command(wine_command(windows_bin() / "Orvanta Launcher Setup.exe", {"/S"}), &out, 120s), 0) << out;
  ASSERT_TRUE(fs::exists(folder / "Orvanta Launcher.exe")) << folder;
  EXPECT_EQ(read_file(folder / "Orvanta Launcher.exe"), read_file(windows_bin() / "Orvanta Launcher.exe"));
  EXPECT_TRUE(fs::exists(folder / "Uninstall.exe"));
  EXPECT_TRUE(fs::exists(shortcut)) << shortcut;
  auto [code, entry] = reg_query();
  ASSERT_EQ(code, 0) << entry;
  const std::string install_dir = "C:\\users\\" + fs::path(local).parent_path().parent_path().filename().string() +
                                  "\\AppData\\Local\\Programs\\Orvanta Launcher";
  for (const std::string& line : std::vector<std::string>{
           "DisplayName    REG_SZ    Orvanta Launcher", "DisplayVersion    REG_SZ    1.0.0",
           "Publisher    REG_SZ    Orvanta", "DisplayIcon    REG_SZ    \"" + install_dir + "\\Orvanta Launcher.exe\",0",
           "UninstallString    REG_SZ    \"" + install_dir + "\\Uninstall.exe\"",
           "InstallLocation    REG_SZ    " + install_dir}) {
    EXPECT_NE(entry.find(line), std::string::npos) << line << "\nin:\n" << entry;
  }

  // Started from the installed place, the window opens and the launcher's own
  // update replaces its program file there (renaming the running one aside)
  // with the release on the server: what the uninstaller meets after a while.
  {
    TempDir scratch;
    NginxServer nginx;
    std::string tool_output;
    const auto publish = [&](std::vector<std::string> args) {
      ProcessOptions o;
      o.argv = {ORVANTA_PUBLISH_EXE};
      o.argv.insert(o.argv.end(), args.begin(), args.end());
      return run_command(o, &tool_output, 30s);
    };
    ASSERT_EQ(publish({"keygen", "--secret-key", (scratch / "release.key").string()}), 0) << tool_output;
    const std::string public_key = tool_output.substr(0, 64);
    // The next launcher: this one with bytes appended after its image, built
    // as 99.0.0.
    const std::string next =
        as_launcher_version(read_file(folder / "Orvanta Launcher.exe") + std::string(4096, '\x5a'), "99.0.0");
    write_file(scratch / "build" / "Orvanta Launcher.exe", next);
    ASSERT_EQ(publish({"release", (scratch / "build").string(), "--tree", nginx.root().string(), "--launcher",
                       "--platform", "windows", "--version", "99.0.0", "--key", (scratch / "release.key").string()}),
              0)
        << tool_output;

    ProcessOptions o = wine_command(install_dir + "\\Orvanta Launcher.exe", {});
    o.set_env = download_env(nginx.settings(), nginx.port(), public_key);
    o.stdout_file = o.stderr_file = scratch / "launcher.log";
    Process launcher(o);
    LauncherWindow window(display, scratch.path());
    ASSERT_TRUE(window.find(launcher, 120s)) << read_file(scratch / "launcher.log");
    const fs::path log = folder / "Orvanta Launcher.log";
    EXPECT_TRUE(eventually(
        [&] { return fs::exists(log) && read_file(log).find(" self-update done: ") != std::string::npos; }, 120s));
    ASSERT_TRUE(fs::exists(log));
    EXPECT_NE(read_file(log).find(" self-update done: ok 99.0.0\n"), std::string::npos) << read_file(log);
    EXPECT_TRUE(tiles_show(window, TileWord::ComingSoon, TileWord::ComingSoon, 60s));
    ASSERT_TRUE(request_window_close(display, std::stoul(window.id())));
    EXPECT_EQ(launcher.wait_for(60s), 0);
    EXPECT_TRUE(read_file(folder / "Orvanta Launcher.exe") == next);
    EXPECT_TRUE(fs::exists(folder / "Orvanta Launcher.old-update"));
    EXPECT_TRUE(fs::exists(folder / ".ovr_lock"));
  }

  // The uninstaller runs from a copy of itself and returns at once.
  ASSERT_EQ(run_command(wine_command(install_dir + "\\Uninstall.exe", {"/S"}), &out, 120s), 0) << out;
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder) && !fs::exists(shortcut) && reg_query().first != 0; }, 120s))
      << "left: " << (fs::exists(folder) ? folder.string() : "") << " " << (fs::exists(shortcut) ? "shortcut" : "")
      << (reg_query().first == 0 ? " registry entry" : "");
  EXPECT_EQ(read_file(local / "Orvanta Racing Reborn" / ".ovr_version"), "1.0.0");
  fs::remove_all(local / "Orvanta Racing Reborn");
}

}  // namespace
}  // namespace orvanta::test
