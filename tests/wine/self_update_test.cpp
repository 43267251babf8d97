// "Orvanta Launcher.exe" under wine updating itself against the Linux nginx,
// with launcher releases made by the publisher's tool: the running program
// file is renamed aside and replaced while it runs, the next start is the new
// file and removes what the previous update left, and a start after that runs
// the version it brought.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e/launcher_screen.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/x11.h"
#include "updater/settings.h"
#include "wine_support.h"

namespace orvanta::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// As the update's log counts sizes: MiB with one decimal.
std::string mebibytes(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

class WindowsSelfUpdate : public testing::Test {
 protected:
  void SetUp() override {
    if (!windows_build_present()) GTEST_SKIP() << "no Windows build (scripts/build-windows)";
    display_ = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
    if (display_.empty()) GTEST_SKIP() << "wine's programs need the test command's X display";
    ASSERT_EQ(publish_tool({"keygen", "--secret-key", (home_ / "release.key").string()}), 0) << tool_output_;
    public_key_ = tool_output_.substr(0, 64);
    fs::create_directories(app_);
    fs::copy_file(windows_bin() / "Orvanta Launcher.exe", program_);
  }

  int publish_tool(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {ORVANTA_PUBLISH_EXE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    return run_command(o, &tool_output_, 30s);
  }

  // Publishes `program` as the launcher's program file of `version`, with
  // `others` (path, bytes) beside it.
  void publish_launcher(const std::string& version, const std::string& program,
                        const std::vector<std::pair<std::string, std::string>>& others = {}) {
    const fs::path build = home_ / ("build-" + version);
    write_file(build / "Orvanta Launcher.exe", program);
    for (const auto& [path, bytes] : others) write_file(build / path, bytes);
    ASSERT_EQ(publish_tool({"release", build.string(), "--tree", nginx_.root().string(), "--launcher", "--platform",
                            "windows", "--version", version, "--released", "2024-05-01", "--key",
                            (home_ / "release.key").string()}),
              0)
        << tool_output_;
  }

  // Starts the launcher in app_ as a player does, waits for its window and
  // for its own update's end, and closes it; returns the log's lines of this
  // start. Neither game is released, so both tiles end as "coming soon"
  // whatever the launcher's own update does.
  std::vector<std::string> start_update_and_close() {
    const std::size_t before = launcher_log(log_).size();
    ProcessOptions o = launcher_command(program_, home_ / "appdata");
    o.set_env = download_env(nginx_.settings(), nginx_.port(), public_key_);
    o.stdout_file = o.stderr_file = home_ / "output.txt";
    Process launcher(o);
    LauncherWindow window(display_, home_.path());
    EXPECT_TRUE(window.find(launcher, 120s)) << read_file(home_ / "output.txt");
    const auto done = [&] {
      const auto lines = launcher_log(log_);
      return lines.size() > before && lines.back().starts_with("self-update done: ");
    };
    EXPECT_TRUE(eventually(done, 120s)) << read_file(log_);
    // The program file was replaced under the running launcher, which runs on.
    EXPECT_TRUE(tiles_show(window, TileWord::ComingSoon, TileWord::ComingSoon, 60s));
    EXPECT_TRUE(launcher.running());
    EXPECT_TRUE(request_window_close(display_, std::stoul(window.id())));
    EXPECT_EQ(launcher.wait_for(60s), 0);
    const auto lines = launcher_log(log_);
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())), lines.end()};
  }

  std::string display_;
  TempDir home_;
  NginxServer nginx_;
  std::string public_key_;
  std::string tool_output_;
  fs::path app_ = home_ / "Orvanta Launcher";
  fs::path program_ = app_ / "Orvanta Launcher.exe";
  fs::path old_update_ = app_ / "Orvanta Launcher.old-update";
  fs::path log_ = app_ / "Orvanta Launcher.log";
};

TEST_F(WindowsSelfUpdate, TheRunningProgramIsReplacedAndTheNextStartRunsTheNewOne) {
  const std::string original = read_file(program_);
  // The next launcher is this one with bytes appended after its image (which
  // Windows ignores) and built as v1: another file that still runs as the
  // launcher.
  const std::string v1 = above_built_in(1);
  const std::string next = as_launcher_version(original + std::string(4096, '\x5a'), v1);
  publish_launcher(v1, next);

  // The program is larger than 1 MiB: its release has a chunk index, and
  // the running copy gives all but the end of the new one.
  auto lines = start_update_and_close();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(lines[4].starts_with("self-update log:   Orvanta Launcher.exe: ") &&
              lines[4].find(" MB reused, ") != std::string::npos && lines[4].ends_with(" MB downloaded"))
      << lines[4];
  lines.erase(lines.begin() + 4);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "self-update log: Server version " + v1 + " (2024-05-01)",
                       "self-update status: Verifying local files...",
                       "self-update log: 1 file(s) to download, " + mebibytes(next.size()) + " MB",
                       "self-update status: Downloading Orvanta Launcher.exe",
                       "self-update log:   verified Orvanta Launcher.exe",
                       "self-update done: ok " + v1,
                   }));
  ASSERT_TRUE(read_file(program_) == next);
  ASSERT_TRUE(fs::exists(old_update_)) << "the running program is renamed aside";
  EXPECT_TRUE(read_file(old_update_) == original);

  // The next start is the new file; its own update finds the release in
  // place and removes the leftover of the previous one. A still newer release
  // (the test helper, which notes where it was started) replaces it in turn.
  const std::string v2 = above_built_in(2);
  const std::string helper = as_launcher_version(read_file(windows_bin() / "test_helper.exe"), v2);
  publish_launcher(v2, helper);
  const auto second = start_update_and_close();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front(), "self-update log: Server version " + v2 + " (2024-05-01)");
  EXPECT_EQ(second.back(), "self-update done: ok " + v2);
  ASSERT_TRUE(fs::exists(old_update_));
  EXPECT_TRUE(read_file(old_update_) == next) << "the first update's leftover was removed and the new file renamed aside";
  EXPECT_TRUE(read_file(program_) == helper);

  // The start after that runs the version the update brought.
  TempDir cwd;
  ProcessOptions o = wine_command(program_, {});
  o.cwd = cwd.path();
  std::string out;
  EXPECT_EQ(run_command(o, &out, 120s), 0) << out;
  EXPECT_EQ(read_file(cwd / "started.txt"), windows_path(cwd.path()) + "\n0\n");
}

// The program goes in after the rest of its release: when a file of it fails,
// the running program stays as it is, and the next start, which still finds
// the release newer, installs the file and then replaces the program.
TEST_F(WindowsSelfUpdate, AFileThatFailsKeepsTheRunningProgramUntilTheNextStartFinishes) {
  const std::string original = read_file(program_);
  const std::string v1 = above_built_in(1);
  const std::string next = as_launcher_version(original + std::string(4096, '\x5a'), v1);
  publish_launcher(v1, next, {{"zdata.pak", "the release's data"}});
  const fs::path served = nginx_.root() / std::string(LAUNCHER_RELEASES_PATH).substr(1) / v1 / "files" / "zdata.pak";
  // Damaged on the server for the first start: of its listed size, it fails
  // its digest at once (a missing file would be retried with real pauses).
  ASSERT_EQ(read_file(served), "the release's data");
  write_file(served, "the release's dat4");
  const std::string files = "self-update log: 2 file(s) to download, " +
                            mebibytes(next.size() + std::string("the release's data").size()) + " MB";

  const auto first = start_update_and_close();
  ASSERT_EQ(first.size(), 5u) << testing::PrintToString(first);
  EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 4),
            (std::vector<std::string>{"self-update log: Server version " + v1 + " (2024-05-01)",
                                      "self-update status: Verifying local files...", files,
                                      "self-update status: Downloading zdata.pak"}));
  EXPECT_TRUE(first[4].starts_with("self-update done: error zdata.pak: hash mismatch")) << first[4];
  EXPECT_TRUE(read_file(program_) == original);
  EXPECT_FALSE(fs::exists(old_update_));

  write_file(served, "the release's data");
  auto second = start_update_and_close();
  ASSERT_EQ(second.size(), 9u) << testing::PrintToString(second);
  EXPECT_TRUE(second[6].starts_with("self-update log:   Orvanta Launcher.exe: ")) << second[6];
  second.erase(second.begin() + 6);
  EXPECT_EQ(second, (std::vector<std::string>{
                        "self-update log: Server version " + v1 + " (2024-05-01)",
                        "self-update status: Verifying local files...",
                        files,
                        "self-update status: Downloading zdata.pak",
                        "self-update log:   verified zdata.pak",
                        "self-update status: Downloading Orvanta Launcher.exe",
                        "self-update log:   verified Orvanta Launcher.exe",
                        "self-update done: ok " + v1,
                    }));
  EXPECT_EQ(read_file(app_ / "zdata.pak"), "the release's data");
  EXPECT_TRUE(read_file(program_) == next);
  EXPECT_TRUE(fs::exists(old_update_) && read_file(old_update_) == original) << "the running program, renamed aside";
}

// An update cut short between its two renames (the running program renamed
// aside, the new one complete in its part file) leaves no
// "Orvanta Launcher.exe": the Start menu's shortcut is dead. orvanta-update.exe
// launcher in that folder still knows it for the launcher's and puts a
// program back: without the server the one renamed aside, which ran before
// (the part file cannot be checked then), and with it the part file, which
// passes the release's size and digest and goes in without a download.
TEST_F(WindowsSelfUpdate, TheToolGivesAFolderLeftBetweenTheRenamesItsProgramBack) {
  const std::string original = read_file(program_);
  const std::string v1 = above_built_in(1);
  const std::string next = as_launcher_version(original + std::string(4096, '\x5a'), v1);
  publish_launcher(v1, next);
  fs::copy_file(windows_bin() / "orvanta-update.exe", app_ / "orvanta-update.exe");
  const fs::path part = app_ / "Orvanta Launcher.part";
  const std::string restored =
      "log: Orvanta Launcher.exe was missing (an update was cut short) - restored from Orvanta Launcher.old-update";
  struct Case {
    const char* name;
    bool server;
    int code;
    std::vector<std::string> lines;  // without progress; a line ending in "..." is a prefix
    const std::string* program;      // what "Orvanta Launcher.exe" holds after the run
    bool part_stays;
  };
  const Case cases[] = {
      {"no server: the program that ran before",
       false,
       1,
       {restored, "done: error GET " + std::string(LAUNCHER_RELEASES_PATH) + "/latest.json: ..."},
       &original,
       true},
      {"the release's part file goes in",
       true,
       0,
       {restored, "log: Server version " + v1 + " (2024-05-01)", "status: Verifying local files...",
        "log: 1 file(s) to download, " + mebibytes(next.size()) + " MB", "status: Downloading Orvanta Launcher.exe",
        // The chunk index finds every chunk in the part file.
        "log:   Orvanta Launcher.exe: ...", "log:   verified Orvanta Launcher.exe", "done: ok " + v1},
       &next,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder as the cut left it: the program renamed aside, the new one
    // complete in its part file.
    fs::remove(program_);
    write_file(old_update_, original);
    write_file(part, next);
    if (!c.server) nginx_.stop();
    ProcessOptions o = wine_command(app_ / "orvanta-update.exe", {"launcher"});
    o.set_env = download_env(nginx_.settings(), nginx_.port(), public_key_);
    std::string out;
    const int code = run_command(o, &out, 120s);
    if (!c.server) nginx_.start();
    EXPECT_EQ(code, c.code) << out;
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(out)) {
      if (!line.starts_with("progress: ")) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), c.lines.size()) << out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (c.lines[i].ends_with("...")) {
        EXPECT_TRUE(lines[i].starts_with(c.lines[i].substr(0, c.lines[i].size() - 3))) << lines[i];
      } else {
        EXPECT_EQ(lines[i], c.lines[i]);
      }
    }
    ASSERT_TRUE(fs::exists(program_));
    EXPECT_TRUE(read_file(program_) == *c.program);
    EXPECT_FALSE(fs::exists(old_update_));
    EXPECT_EQ(fs::exists(part), c.part_stays);
  }
}

}  // namespace
}  // namespace orvanta::test
