// The demo command as a newcomer runs it: scripts/run publishes a demo release,
// serves it with nginx and opens the launcher, which installs it slowly enough
// to be watched; a second terminal reaches the same server through
// scripts/demo-env; closing the window ends the launcher and takes nginx down
// with it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "e2e/launcher_screen.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x11.h"

namespace orvanta::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The nginx processes whose command line names `folder`.
std::vector<pid_t> nginx_processes_of(const std::string& folder) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    if (program.find("nginx") != std::string::npos && cmdline.find(folder) != std::string::npos) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// Whatever the demo command started and left running when the test stops
// early: its process group while it runs, and its nginx afterwards.
class DemoCleanup {
 public:
  DemoCleanup(Process& demo, std::string home) : demo_(demo), home_(std::move(home)) {}
  ~DemoCleanup() {
    if (demo_.running()) ::kill(-demo_.pid(), SIGKILL);
    for (pid_t pid : nginx_processes_of(home_)) ::kill(pid, SIGKILL);
  }
  DemoCleanup(const DemoCleanup&) = delete;
  DemoCleanup& operator=(const DemoCleanup&) = delete;

 private:
  Process& demo_;
  std::string home_;
};

TEST(Demo, InstallsTheDemoReleaseAndStopsItsServerWithTheWindow) {
  Xvfb x;
  TempDir scratch;
  const fs::path home = scratch / "demo";
  ProcessOptions o;
  o.argv = {ORVANTA_SOURCE_DIR "/scripts/run"};
  o.set_env = {
      {"ORVANTA_DEMO_HOME", home.string()}, {"ORVANTA_BUILD_DIR", ORVANTA_BINARY_DIR}, {"DISPLAY", x.display()}};
  o.stdout_file = o.stderr_file = scratch / "demo.log";
  Process demo(o);
  DemoCleanup cleanup(demo, home.string());

  LauncherWindow window(x.display(), scratch.path());
  ASSERT_TRUE(window.find(demo, 90s)) << read_file(scratch / "demo.log");
  // The download is slowed down by default: the first install can be watched.
  EXPECT_TRUE(tiles_show(window, TileWord::Updating, TileWord::ComingSoon, 20s));

  const fs::path installed = home / "players" / "Orvanta Racing Reborn";
  auto marker = [&](const char* name) -> std::optional<std::string> {
    if (!fs::exists(installed / name)) return std::nullopt;
    return read_file(installed / name);
  };
  eventually([&] { return marker(".ovr_version") == "1.0.0" || !demo.running(); }, 30s);
  ASSERT_EQ(marker(".ovr_version"), "1.0.0") << read_file(scratch / "demo.log");
  EXPECT_EQ(marker(".ovr_label"), "Demo launch");
  EXPECT_TRUE(fs::exists(installed / "Orvanta Racing.exe"));
  EXPECT_FALSE(fs::exists(installed / "settings.cfg"));  // nothing a player would edit

  EXPECT_TRUE(tiles_show(window, TileWord::Ready, TileWord::ComingSoon, 20s));
  EXPECT_FALSE(fs::exists(home / "players" / "Orvanta Brimlo Reborn"));
  EXPECT_NE(read_file(home / "nginx" / "logs" / "access.log").find("\"GET /releases-ovb/latest.json HTTP/1.1\" 404 "),
            std::string::npos);
  ASSERT_FALSE(nginx_processes_of(home.string()).empty()) << "the demo's nginx is not running";

  // The line scripts/run prints for a second terminal.
  const std::string printed = read_file(scratch / "demo.log");
  // A demo server has no launcher release: the launcher's own check says so
  // as a plain line, and nothing at start reads like an error.
  EXPECT_NE(printed.find(" self-update log: no launcher release yet - "), std::string::npos) << printed;
  // Marked as the launcher's own, so that its version is not taken for the game's.
  EXPECT_NE(printed.find("Z the launcher itself: self-update log: no launcher release yet - "), std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("error"), std::string::npos) << printed;
  const std::string tool = fs::path(ORVANTA_BINARY_DIR) / "tools/orvanta-update/orvanta-update";
  // The program's path as the newcomer sees it from the checkout, where the line is pasted.
  const std::string source = std::string(ORVANTA_SOURCE_DIR) + "/";
  const std::string shown = tool.starts_with(source) ? tool.substr(source.size()) : tool;
  EXPECT_NE(printed.find("  eval \"$(./scripts/demo-env)\" && " + shown + " 0\n"), std::string::npos) << printed;
  ProcessOptions second;
  second.argv = {"/bin/bash", "-c", "eval \"$(./scripts/demo-env)\" && \"" + tool + "\" 0"};
  second.cwd = ORVANTA_SOURCE_DIR;
  second.set_env = {{"ORVANTA_DEMO_HOME", home.string()}, {"ORVANTA_DEMO_RATE", "0"}};
  std::string output;
  EXPECT_EQ(run_command(second, &output, 60s), 0) << output;
  EXPECT_TRUE(output.ends_with("done: ok 1.0.0\n")) << output;
  EXPECT_TRUE(fs::exists(home / "terminal-player/Orvanta Racing Reborn/Orvanta Racing.exe"));

  // The next demo release changes a part of the big file, as a game's update
  // does: the update fetches that part and reuses the rest.
  ProcessOptions next;
  next.argv = {ORVANTA_SOURCE_DIR "/scripts/demo-publish"};
  next.set_env = {{"ORVANTA_DEMO_HOME", home.string()}, {"ORVANTA_BUILD_DIR", ORVANTA_BINARY_DIR}};
  std::string published;
  EXPECT_EQ(run_command(next, &published, 120s), 0) << published;
  EXPECT_NE(published.find("The game ORVANTA RACING: 1.1.0 changes 350 KB of data/tracks.pak (3500 KB), the rest "
                           "stays\n"),
            std::string::npos)
      << published;
  EXPECT_EQ(run_command(second, &output, 60s), 0) << output;
  EXPECT_TRUE(output.ends_with("done: ok 1.1.0\n")) << output;
  const auto tracks = output.find("log:   data/tracks.pak: ");
  ASSERT_NE(tracks, std::string::npos) << output;
  EXPECT_NE(output.find(" MB reused, ", tracks), std::string::npos) << output;
  const std::string password = read_file(home / "credentials").substr(4, 20);
  EXPECT_EQ(printed.find(password), std::string::npos);
  EXPECT_EQ(output.find(password), std::string::npos);

  ASSERT_TRUE(request_window_close(x.display(), std::stoul(window.id())));
  EXPECT_EQ(demo.wait_for(20s), 0) << read_file(scratch / "demo.log");
  EXPECT_EQ(nginx_processes_of(home.string()), std::vector<pid_t>{});
}

}  // namespace
}  // namespace orvanta::test
