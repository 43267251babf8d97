// "Orvanta Launcher Setup.exe" under wine: a silent per-user install with its
// shortcut and Apps & features entry, the launcher started from the installed
// place updating itself there and the entry's version following it, Setup
// and the uninstaller waiting while the launcher runs, Setup run again
// installing where the first one did, and uninstalls that leave nothing of
// the program and keep the games' folders unless asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <span>

#include "e2e/launcher_screen.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/x11.h"
#include "updater/catalogue.h"
#include "wine_support.h"

namespace orvanta::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OrvantaLauncher";
// What Setup and the uninstaller end with when a launcher runs.
constexpr int kLauncherRunning = 2;

// `wine reg query KEY`: exit code and output.
std::pair<int, std::string> reg_query() {
  ProcessOptions o;
  o.argv = {"/usr/bin/wine", "reg", "query", kKey};
  std::string out;
  int code = run_command(o, &out, 60s);
  return {code, out};
}

int wine_run(const fs::path& program, std::vector<std::string> args, std::string* out) {
  return run_command(wine_command(program, std::move(args)), out, 120s);
}

// The entry's QuietUninstallString run as Apps & features or a management
// tool runs it: the command line as written (wine would quote the blanks of
// an argument given through its own command line).
int run_quiet_uninstall(std::string* out) {
  return run_command(wine_command(windows_bin() / "test_helper.exe",
                                  {"run-entry", kKey.substr(5), "QuietUninstallString"}),
                     out, 120s);
}

class WindowsInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!windows_build_present() || !fs::exists(setup_)) {
      GTEST_SKIP() << "no Windows build with its installer (scripts/build-windows)";
    }
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == 0) GTEST_SKIP() << "wine's programs need the test command's X display";
    display_ = display;
    local_ = wine_local_appdata();
    user_ = local_.parent_path().parent_path().filename().string();
    const fs::path profile = local_.parent_path().parent_path();
    shortcut_ = profile / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" /
                "Orvanta Launcher.lnk";
    // Wine links the profile's desktop to the Linux home: make it the
    // prefix's own, so that no shortcut lands in the home of whoever runs
    // the tests.
    const fs::path desktop = profile / "Desktop";
    if (fs::is_symlink(desktop)) {
      fs::remove(desktop);
      fs::create_directories(desktop);
    }
    desktop_shortcut_ = desktop / "Orvanta Launcher.lnk";
    // Each test starts with no install remembered.
    ProcessOptions o;
    o.argv = {"/usr/bin/wine", "reg", "delete", kKey, "/f"};
    std::string absent;
    run_command(o, &absent, 60s);
    for (const auto& game : games_on_host("play.invalid")) games_.push_back(local_ / game.install_folder);
  }

  std::string default_dir() const { return "C:\\users\\" + user_ + "\\AppData\\Local\\Programs\\Orvanta Launcher"; }

  // What the shortcut at `link` starts (the lines of `test_helper shortcut`),
  // expected: the starter of `install_dir` in its own folder, with its icon and
  // the launcher's taskbar id. Setup writes the id after CreateShortCut, by
  // loading and saving the shortcut again; wine takes the id and keeps none
  // (its link answers "?"), so under wine this shows that the shortcut comes
  // through that unchanged, and only Windows reads the id back.
  void expect_shortcut(const fs::path& link, const std::string& install_dir) {
    TempDir scratch;
    std::string out;
    ASSERT_EQ(run_command(wine_command(windows_bin() / "test_helper.exe",
                                       {"shortcut", windows_path(link), windows_path(scratch / "link.txt")}),
                          &out, 60s),
              0)
        << out;
    auto lines = lines_of(read_file(scratch / "link.txt"));
    ASSERT_EQ(lines.size(), 5u) << read_file(scratch / "link.txt");
    EXPECT_TRUE(lines[4] == "app id=Orvanta.Launcher" || lines[4] == "app id=?") << lines[4];
    lines.pop_back();
    EXPECT_EQ(lines, (std::vector<std::string>{"target=" + install_dir + "\\Orvanta Launcher.exe",
                                               "arguments=", "folder=" + install_dir,
                                               "icon=" + install_dir + "\\Orvanta Launcher.exe,0"}));
  }

  // The launcher's records of the folders it verified (outside its folder).
  fs::path records() const { return local_ / "Orvanta Launcher" / "verified"; }

  bool uninstalled(const fs::path& folder) {
    return eventually(
        [&] {
          return !fs::exists(folder) && !fs::exists(shortcut_) && !fs::exists(desktop_shortcut_) &&
                 !fs::exists(records()) && reg_query().first != 0;
        },
        120s);
  }

  const fs::path setup_ = windows_bin() / "Orvanta Launcher Setup.exe";
  std::string display_;
  fs::path local_;
  std::string user_;
  fs::path shortcut_, desktop_shortcut_;
  std::vector<fs::path> games_;
};

TEST_F(WindowsInstaller, InstallsPerUserFollowsTheLaunchersUpdateAndWaitsForItToClose) {
  const fs::path folder = unix_path(default_dir());
  const std::string install_dir = default_dir();
  // A game installed beside the program: the uninstaller must leave it, and
  // takes the launcher's record of it.
  write_file(games_[0] / ".ovr_version", "1.0.0");
  write_file(records() / "0123456789abcdef0123456789abcdef.verified", "a record");

  std::string out;
  ASSERT_EQ(wine_run(setup_, {"/S"}, &out), 0) << out;
  ASSERT_TRUE(fs::exists(folder / "Orvanta Launcher.exe")) << folder;
  // The shortcuts' target is the starter; the window program lies in the
  // folder of its version, which "current" names.
  const std::string starter = read_file(windows_bin() / "starter" / "Orvanta Launcher.exe");
  EXPECT_TRUE(read_file(folder / "Orvanta Launcher.exe") == starter);
  EXPECT_EQ(read_file(folder / "versions" / "1.0.0" / "Orvanta Launcher.exe"),
            read_file(windows_bin() / "Orvanta Launcher.exe"));
  EXPECT_EQ(read_file(folder / "versions" / "current"), "1.0.0");
  EXPECT_TRUE(fs::exists(folder / "Uninstall.exe"));
  EXPECT_TRUE(fs::exists(shortcut_)) << shortcut_;
  expect_shortcut(shortcut_, install_dir);
  EXPECT_FALSE(fs::exists(desktop_shortcut_)) << "a silent install makes a desktop shortcut only when asked";
  auto [code, entry] = reg_query();
  ASSERT_EQ(code, 0) << entry;
  for (const std::string& line : std::vector<std::string>{
           "DisplayName    REG_SZ    Orvanta Launcher", "DisplayVersion    REG_SZ    1.0.0",
           "Publisher    REG_SZ    Orvanta", "DisplayIcon    REG_SZ    \"" + install_dir + "\\Orvanta Launcher.exe\",0",
           "UninstallString    REG_SZ    \"" + install_dir + "\\Uninstall.exe\"",
           "QuietUninstallString    REG_SZ    \"" + install_dir + "\\Uninstall.exe\" /S _?=" + install_dir,
           "InstallLocation    REG_SZ    " + install_dir}) {
    EXPECT_NE(entry.find(line), std::string::npos) << line << "\nin:\n" << entry;
  }

  // Started from the installed place, the window opens and the launcher's own
  // update puts the release on the server into a version folder of its own
  // and makes it current: what the uninstaller meets after a while.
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
  const std::string next = as_launcher_version(
      read_file(folder / "versions" / "1.0.0" / "Orvanta Launcher.exe") + std::string(4096, '\x5a'), "99.0.0");
  write_file(scratch / "build" / "Orvanta Launcher.exe", next);
  ASSERT_EQ(publish({"release", (scratch / "build").string(), "--tree", nginx.root().string(), "--launcher",
                     "--platform", "windows", "--version", "99.0.0", "--key", (scratch / "release.key").string()}),
            0)
      << tool_output;
  const auto start_installed = [&] {
    ProcessOptions o = wine_command(install_dir + "\\Orvanta Launcher.exe", {});
    o.set_env = download_env(nginx.settings(), nginx.port(), public_key);
    o.stdout_file = o.stderr_file = scratch / "launcher.log";
    return o;
  };
  const fs::path log = folder / "Orvanta Launcher.log";
  {
    Process launcher(start_installed());
    LauncherWindow window(display_, scratch.path());
    ASSERT_TRUE(window.find(launcher, 120s)) << read_file(scratch / "launcher.log");
    EXPECT_TRUE(eventually(
        [&] { return fs::exists(log) && read_file(log).find(" self-update done: ") != std::string::npos; }, 120s));
    ASSERT_TRUE(fs::exists(log));
    EXPECT_NE(read_file(log).find(" self-update done: ok 99.0.0\n"), std::string::npos) << read_file(log);
    EXPECT_TRUE(tiles_show(window, TileWord::ComingSoon, TileWord::ComingSoon, 60s));
    ASSERT_TRUE(request_window_close(display_, std::stoul(window.id())));
    EXPECT_EQ(launcher.wait_for(60s), 0);
    EXPECT_TRUE(read_file(folder / "versions" / "99.0.0" / "Orvanta Launcher.exe") == next);
    EXPECT_EQ(read_file(folder / "versions" / "current"), "99.0.0");
    EXPECT_TRUE(read_file(folder / "Orvanta Launcher.exe") == starter) << "the starter stays";
    EXPECT_FALSE(fs::exists(folder / "Orvanta Launcher.old-update")) << "no program is renamed aside";
    EXPECT_TRUE(fs::exists(folder / ".ovr_lock"));
  }
  // The entry follows at the switch: the next start is the new version.
  EXPECT_NE(reg_query().second.find("DisplayVersion    REG_SZ    99.0.0"), std::string::npos) << reg_query().second;

  {
    // The next start is the new program, and Apps & features says so.
    Process launcher(start_installed());
    LauncherWindow window(display_, scratch.path());
    ASSERT_TRUE(window.find(launcher, 120s)) << read_file(scratch / "launcher.log");
    EXPECT_NE(reg_query().second.find("DisplayVersion    REG_SZ    99.0.0"), std::string::npos) << reg_query().second;

    // While it runs, Setup asks for it to be closed; silent, it ends with 2
    // and changes nothing. So does the silent uninstall that the entry
    // records, and whoever runs it learns so from its exit code.
    EXPECT_EQ(wine_run(setup_, {"/S"}, &out), kLauncherRunning) << out;
    EXPECT_EQ(run_quiet_uninstall(&out), kLauncherRunning) << out;
    EXPECT_TRUE(read_file(folder / "versions" / "99.0.0" / "Orvanta Launcher.exe") == next);
    EXPECT_EQ(read_file(folder / "versions" / "current"), "99.0.0");
    EXPECT_TRUE(fs::exists(folder / "Uninstall.exe"));
    EXPECT_TRUE(fs::exists(shortcut_));
    EXPECT_EQ(reg_query().first, 0);
    EXPECT_TRUE(launcher.running());

    ASSERT_TRUE(request_window_close(display_, std::stoul(window.id())));
    EXPECT_EQ(launcher.wait_for(60s), 0);
  }

  // The uninstaller's pages name the version installed now, not Setup's.
  {
    TempDir scratch;
    Process uninstaller(wine_command(folder / "Uninstall.exe", {}));
    std::string window;
    ASSERT_TRUE(eventually(
        [&] {
          const std::string ids = xdotool(display_, {"search", "--onlyvisible", "--name", "^Orvanta Launcher Uninstall"});
          window = first_window_id(ids);
          return !window.empty();
        },
        120s));
    const fs::path texts = scratch / "texts.txt";
    // Its name, without what else xdotool may say.
    std::string title;
    for (const std::string& line : lines_of(xdotool(display_, {"getwindowname", window}))) {
      if (title.empty() && line.starts_with("Orvanta Launcher Uninstall")) title = line;
    }
    ASSERT_EQ(wine_run(windows_bin() / "test_helper.exe", {"texts", title, windows_path(texts)}, &out), 0) << out;
    const std::vector<std::string> lines = lines_of(read_file(texts));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Orvanta Launcher 99.0.0"), lines.end())
        << testing::PrintToString(lines);
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "Orvanta Launcher 1.0.0"), lines.end());
    xdotool(display_, {"windowfocus", "--sync", window});
    xdotool(display_, {"key", "Escape"});
    EXPECT_TRUE(eventually(
        [&] { return xdotool(display_, {"search", "--onlyvisible", "--name", "^Orvanta Launcher Uninstall"}).empty(); },
        60s));
  }

  // The silent uninstall that the entry records, with the launcher closed:
  // it ends with 0 once everything is gone, its own file included.
  ASSERT_EQ(run_quiet_uninstall(&out), 0) << out;
  EXPECT_TRUE(uninstalled(folder)) << "left: " << (fs::exists(folder) ? folder.string() : "") << " "
                                   << (fs::exists(shortcut_) ? "shortcut" : "")
                                   << (reg_query().first == 0 ? " registry entry" : "");
  EXPECT_EQ(read_file(games_[0] / ".ovr_version"), "1.0.0") << "a silent uninstall keeps the games";
  fs::remove_all(games_[0]);
}

TEST_F(WindowsInstaller, RunAgainInstallsWhereTheFirstDidAndRemovesTheGamesOnlyWhenAsked) {
  // No blanks: wine quotes an argument with blanks, and /D= takes none.
  const std::string chosen = "C:\\OrvantaTests\\Launcher";
  const fs::path folder = unix_path(chosen);
  fs::remove_all(folder.parent_path());
  std::string out;
  ASSERT_EQ(wine_run(setup_, {"/S", "/DESKTOPSHORTCUT", "/D=" + chosen}, &out), 0) << out;
  ASSERT_TRUE(fs::exists(folder / "Orvanta Launcher.exe")) << folder;
  EXPECT_TRUE(fs::exists(desktop_shortcut_)) << desktop_shortcut_;
  expect_shortcut(desktop_shortcut_, chosen);
  EXPECT_NE(reg_query().second.find("InstallLocation    REG_SZ    " + chosen + "\r\n"), std::string::npos)
      << reg_query().second;

  // Setup again, silent and without /D=: into the same folder, with the
  // desktop shortcut the player had chosen.
  fs::remove(folder / "Orvanta Launcher.exe");
  ASSERT_EQ(wine_run(setup_, {"/S"}, &out), 0) << out;
  EXPECT_TRUE(fs::exists(folder / "Orvanta Launcher.exe"));
  EXPECT_FALSE(fs::exists(unix_path(default_dir()))) << "a second install beside the first";
  EXPECT_TRUE(fs::exists(desktop_shortcut_));

  // While the launcher runs, the uninstaller (run in place, so that its exit
  // code is its own) asks for it to be closed; silent, it ends with 2 and
  // changes nothing.
  {
    TempDir scratch;
    ProcessOptions o = wine_command(chosen + "\\Orvanta Launcher.exe", {});
    o.set_env = {{"ORVANTA_DOWNLOAD_BASE_URL", "https://localhost:9"}, {"ORVANTA_DOWNLOAD_PASSWORD", ""}};
    o.stdout_file = o.stderr_file = scratch / "launcher.log";
    Process launcher(o);
    LauncherWindow window(display_, scratch.path());
    ASSERT_TRUE(window.find(launcher, 120s)) << read_file(scratch / "launcher.log");
    EXPECT_EQ(wine_run(folder / "Uninstall.exe", {"/S", "_?=" + chosen}, &out), kLauncherRunning) << out;
    EXPECT_TRUE(fs::exists(folder / "Orvanta Launcher.exe"));
    EXPECT_TRUE(fs::exists(shortcut_));
    EXPECT_EQ(reg_query().first, 0);
    EXPECT_TRUE(launcher.running());
    ASSERT_TRUE(request_window_close(display_, std::stoul(window.id())));
    EXPECT_EQ(launcher.wait_for(60s), 0);
  }

  // A scanner holds the program open without letting it be deleted: the
  // uninstaller keeps the program's entry, shortcuts and uninstaller, so that
  // the player can uninstall again.
  {
    TempDir scratch;
    const fs::path ready = scratch / "ready";
    Process holder(wine_command(windows_bin() / "test_helper.exe",
                                {"hold", chosen + "\\Orvanta Launcher.exe", "rw", windows_path(ready)}));
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }, 60s));
    EXPECT_EQ(wine_run(folder / "Uninstall.exe", {"/S", "_?=" + chosen}, &out), kLauncherRunning) << out;
    EXPECT_TRUE(fs::exists(folder / "Orvanta Launcher.exe"));
    EXPECT_TRUE(fs::exists(folder / "Uninstall.exe"));
    EXPECT_TRUE(fs::exists(shortcut_));
    EXPECT_TRUE(fs::exists(desktop_shortcut_));
    EXPECT_EQ(reg_query().first, 0);
    write_file(scratch / "ready.stop", "");
    EXPECT_EQ(holder.wait_for(60s), 0);
  }

  // Asked to, the uninstaller removes the games' folders too.
  for (const fs::path& game : games_) write_file(game / "data" / "big.pak", "game data");
  write_file(local_ / "Orvanta Other" / "keep.txt", "not ours");
  ASSERT_EQ(wine_run(folder / "Uninstall.exe", {"/S", "/REMOVEGAMES"}, &out), 0) << out;
  EXPECT_TRUE(uninstalled(folder));
  EXPECT_TRUE(eventually([&] { return !fs::exists(games_[0]) && !fs::exists(games_[1]); }, 60s));
  EXPECT_EQ(read_file(local_ / "Orvanta Other" / "keep.txt"), "not ours");
  fs::remove_all(local_ / "Orvanta Other");
  fs::remove_all(folder.parent_path());
}

// The finish page: its picture, in the launcher's look, fills the left of
// the window with the launcher's dark plate and its orange wheel, which no
// page before it has.
bool shows_finish_page(const std::string& display, const std::string& window, const fs::path& scratch) {
  const fs::path file = scratch / "setup.png";
  fs::remove(file);
  ProcessOptions o;
  o.argv = {"/usr/bin/import", "-window", window, "png:" + file.string()};
  o.set_env = {{"DISPLAY", display}};
  if (run_command(o, nullptr, 20s) != 0 || !fs::exists(file)) return false;
  const std::string bytes = read_file(file);
  auto shot = decode_picture(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  if (!shot) return false;
  const Rect left{10, 60, 150, 280};
  const int dark = count_where(*shot, left, [](Pixel p) { return p.r < 45 && p.g < 45 && p.b < 55; });
  const int orange =
      count_where(*shot, left, [](Pixel p) { return p.r > 200 && p.g > 90 && p.g < 210 && p.b < 100; });
  return dark > 140 * 220 / 2 && orange > 400;
}

// The name of the X window `window`, as the window manager shows it.
std::string window_name(const std::string& display, const std::string& window) {
  std::string name = xdotool(display, {"getwindowname", window});
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

// Setup with its pages to the finish page; the X window's id.
std::string setup_to_finish_page(const std::string& display, const fs::path& scratch) {
  std::string window;
  EXPECT_TRUE(eventually(
      [&] {
        const std::string ids = xdotool(display, {"search", "--onlyvisible", "--name", "^Orvanta Launcher Setup"});
        window = ids.substr(0, ids.find('\n'));
        return !window.empty();
      },
      120s));
  if (window.empty()) return window;
  // The folder page has no blank after the title either.
  EXPECT_EQ(window_name(display, window), "Orvanta Launcher Setup");
  xdotool(display, {"windowfocus", "--sync", window});
  // The folder page, with Install as its button: no page of components.
  xdotool(display, {"key", "Return"});
  EXPECT_TRUE(eventually([&] { return shows_finish_page(display, window, scratch); }, 120s));
  return window;
}

TEST_F(WindowsInstaller, ThePagesOfferTheDesktopShortcutAndTheFinishPageStartsTheLauncher) {
  const std::string chosen = "C:\\OrvantaTests\\Pages";
  const fs::path folder = unix_path(chosen);
  fs::remove_all(folder.parent_path());
  TempDir scratch;
  ProcessOptions o = wine_command(setup_, {"/D=" + chosen});
  // The launcher it starts inherits this: its checks end at once.
  o.set_env = {{"ORVANTA_DOWNLOAD_BASE_URL", "https://localhost:9"}, {"ORVANTA_DOWNLOAD_PASSWORD", ""}};
  Process setup(o);
  // The folder page, then the files, then the finish page with the desktop
  // shortcut ticked as a first install offers it.
  const std::string window = setup_to_finish_page(display_, scratch.path());
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(shows_finish_page(display_, window, scratch.path()));
  EXPECT_EQ(window_name(display_, window), "Orvanta Launcher Setup");
  EXPECT_TRUE(fs::exists(folder / "Orvanta Launcher.exe"));
  EXPECT_TRUE(fs::exists(desktop_shortcut_));

  // Finish, with "Start Orvanta Launcher" ticked: Setup ends and the
  // launcher's window opens.
  xdotool(display_, {"key", "Return"});
  EXPECT_EQ(setup.wait_for(60s), 0);
  std::string launcher;
  ASSERT_TRUE(eventually(
      [&] {
        const std::string ids = xdotool(display_, {"search", "--onlyvisible", "--name", "^Orvanta Launcher$"});
        launcher = first_window_id(ids);
        return !launcher.empty();
      },
      120s));
  ASSERT_TRUE(request_window_close(display_, std::stoul(launcher)));
  EXPECT_TRUE(eventually(
      [&] { return xdotool(display_, {"search", "--name", "^Orvanta Launcher$"}).empty(); }, 60s));
  // Its window goes before its process does: the next start, or the
  // uninstaller, would still find it running.
  std::string gone;
  EXPECT_EQ(wine_run(windows_bin() / "test_helper.exe", {"mutex-gone", "Local\\OrvantaLauncher.Instance"}, &gone), 0)
      << gone;

  std::string out;
  ASSERT_EQ(wine_run(folder / "Uninstall.exe", {"/S"}, &out), 0) << out;
  EXPECT_TRUE(uninstalled(folder));
  fs::remove_all(folder.parent_path());
}

// The desktop shortcut is the player's choice on the finish page: unticked
// there (and the launcher's start with it), Setup leaves no shortcut and
// starts nothing.
TEST_F(WindowsInstaller, TheFinishPagesDesktopShortcutBoxIsThePlayersChoice) {
  const std::string chosen = "C:\\OrvantaTests\\Unticked";
  const fs::path folder = unix_path(chosen);
  fs::remove_all(folder.parent_path());
  TempDir scratch;
  Process setup(wine_command(setup_, {"/D=" + chosen}));
  const std::string window = setup_to_finish_page(display_, scratch.path());
  ASSERT_FALSE(window.empty());
  // The focus is on "Start Orvanta Launcher"; the desktop shortcut's box is
  // the next one. Both unticked, then Finish.
  xdotool(display_, {"key", "--delay", "300", "space", "Tab", "space", "Return"});
  EXPECT_EQ(setup.wait_for(60s), 0);
  EXPECT_TRUE(fs::exists(folder / "Orvanta Launcher.exe"));
  EXPECT_FALSE(fs::exists(desktop_shortcut_));
  EXPECT_TRUE(fs::exists(shortcut_)) << "the Start-menu shortcut is not the box's";
  EXPECT_EQ(xdotool(display_, {"search", "--name", "^Orvanta Launcher$"}), "");

  std::string out;
  ASSERT_EQ(wine_run(folder / "Uninstall.exe", {"/S"}, &out), 0) << out;
  EXPECT_TRUE(uninstalled(folder));
  fs::remove_all(folder.parent_path());
}

}  // namespace
}  // namespace orvanta::test
