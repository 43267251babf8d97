// The player's journey through the real launcher under Xvfb, against nginx
// serving a release made by the publisher's own tool: the first install, PLAY,
// a game file gone missing, the server gone away and a newer release.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/launcher_screen.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace orvanta::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Files = std::map<std::string, std::string>;  // path in the release -> bytes

class Journey : public testing::Test {
 protected:
  void SetUp() override {
    record_ = home_ / "played.txt";
    install_dir_ = home_ / "appdata" / "Orvanta Racing Reborn";
    ASSERT_EQ(publish_tool({"keygen", "--secret-key", (home_ / "release.key").string()}), 0) << tool_output_;
    public_key_ = tool_output_.substr(0, 64);
    release_1_ = {{"Orvanta Racing.exe", game_script("1.0.0")},
                  {"data/track.pak", std::string(300000, 't')},
                  {"settings.cfg", "fullscreen=0\n"}};
    publish("1.0.0", "Spring Cup", release_1_);

    ProcessOptions o;
    o.argv = {ORVANTA_LAUNCHER_EXE};
    o.set_env = {{"LOCALAPPDATA", (home_ / "appdata").string()},
                 {"XDG_RUNTIME_DIR", home_.path().string()},
                 {"ORVANTA_DOWNLOAD_BASE_URL", nginx_.base_url()},
                 {"ORVANTA_DOWNLOAD_USER", nginx_.options().user},
                 {"ORVANTA_DOWNLOAD_PASSWORD", nginx_.options().password},
                 {"ORVANTA_RELEASE_PUBLIC_KEY", public_key_},
                 {"ORVANTA_CA_FILE", *nginx_.settings().ca_file},
                 {"DISPLAY", x_.display()}};
    o.stdout_file = o.stderr_file = home_ / "launcher.log";
    launcher_.emplace(o);
    ASSERT_TRUE(window_.find(*launcher_, 30s)) << read_file(home_ / "launcher.log");
    wait_until_ready("1.0.0");
  }

  // The stand-in for the game: it notes which release it belongs to, where
  // it runs and how many arguments it got, and renames the note into place
  // so that the test never reads half of it.
  std::string game_script(const std::string& version) const {
    const std::string to = record_.string();
    return "#!/bin/sh\n{ echo " + version + "; pwd -P; echo $#; } > '" + to + ".new' && mv '" + to + ".new' '" + to +
           "'\n";
  }

  std::string played(const std::string& version) const {
    return version + "\n" + fs::canonical(install_dir_).string() + "\n0\n";
  }

  int publish_tool(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {ORVANTA_PUBLISH_EXE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    return run_command(o, &tool_output_, 30s);
  }

  // Lays the release's files out as the publisher's build and publishes
  // them into the server's tree with the real tool.
  void publish(const std::string& version, const std::string& label, const Files& files) {
    const fs::path build = home_ / ("build-" + version);
    for (const auto& [path, bytes] : files) write_file(build / path, bytes);
    ASSERT_EQ(publish_tool({"release", build.string(), "--tree", nginx_.root().string(), "--releases-path", "/releases",
                            "--version", version, "--label", label, "--key", (home_ / "release.key").string(),
                            // What changed comes whole here: the patches have tests of their own.
                            "--no-patches"}),
              0)
        << tool_output_;
  }

  std::optional<std::string> marker(const char* name) const {
    if (!fs::exists(install_dir_ / name)) return std::nullopt;
    return read_file(install_dir_ / name);
  }

  // Every regular file under the install folder with its bytes.
  Files installed() const {
    Files files;
    for (const auto& e : fs::recursive_directory_iterator(install_dir_)) {
      if (e.is_regular_file()) files[e.path().lexically_relative(install_dir_).generic_string()] = read_file(e.path());
    }
    return files;
  }

  // The run has written its markers and its end has reached the screen:
  // the first tile shows READY, the second COMING SOON.
  void wait_until_ready(const std::string& version) {
    eventually([&] { return marker(".ovr_version") == version || !launcher_->running(); }, 30s);
    ASSERT_EQ(marker(".ovr_version"), version) << read_file(home_ / "launcher.log");
    ASSERT_TRUE(launcher_->running()) << read_file(home_ / "launcher.log");
    ASSERT_TRUE(tiles_show(window_, TileWord::Ready, TileWord::ComingSoon, 20s));
  }

  bool served(const std::string& uri, int status) const {
    auto log = nginx_.access_log();
    return std::any_of(log.begin(), log.end(), [&](const AccessLogEntry& e) {
      return e.method == "GET" && e.uri == uri && e.status == status;
    });
  }

  Xvfb x_;
  TempDir home_;
  NginxServer nginx_;
  LauncherWindow window_{x_.display(), home_.path()};
  std::optional<Process> launcher_;
  std::string public_key_;
  std::string tool_output_;
  fs::path record_;
  fs::path install_dir_;
  Files release_1_;
};

TEST_F(Journey, InstallsTheReleaseShowsTheUnreleasedGameComingSoonAndPlays) {
  Files expected = release_1_;
  expected[".ovr_version"] = "1.0.0";
  expected[".ovr_label"] = "Spring Cup";
  expected[".ovr_lock"] = "";  // held by each update run, left in place
  EXPECT_EQ(installed(), expected);
  struct stat st {};
  ASSERT_EQ(::stat((install_dir_ / "Orvanta Racing.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The second game has no release: the server said 404 and nothing was
  // installed for it.
  EXPECT_TRUE(eventually([&] { return served("/releases-ovb/latest.json", 404); }, 10s));
  EXPECT_FALSE(fs::exists(home_ / "appdata" / "Orvanta Brimlo Reborn"));

  // The panel tells the installed release by its label.
  auto shot = window_.shoot();
  ASSERT_TRUE(shot);
  const Columns status = columns_near(*shot, status_line_on_screen(), STATUS_WHITE, 40);
  EXPECT_NEAR(status.last + 1 - status.first, status_text_width("Up to date - version Spring Cup"), 4);
  EXPECT_EQ(count_near(*shot, status_line_on_screen(), STATUS_RED, 40), 0);

  window_.click(play_button_on_screen());
  EXPECT_EQ(launcher_->wait_for(20s), 0) << read_file(home_ / "launcher.log");
  ASSERT_TRUE(eventually([&] { return fs::exists(record_); }, 10s));
  EXPECT_EQ(read_file(record_), played("1.0.0"));
}

TEST_F(Journey, AMissingGameIsReportedAndPlayStaysDisabled) {
  const fs::path exe = install_dir_ / "Orvanta Racing.exe";
  fs::remove(exe);
  window_.click(play_button_on_screen());

  std::optional<Image> shot;
  ASSERT_TRUE(eventually(
      [&] {
        shot = window_.shoot();
        return shot && tile_word(*shot, 0) == TileWord::Error &&
               count_near(*shot, status_line_on_screen(), STATUS_RED, 40) > 40;
      },
      20s));
  // The red status line is as wide as "Not found: " and the full path.
  const std::string text = "Not found: " + exe.string();
  const float width = status_text_width(text);
  const Rect line = status_line_on_screen();
  const Columns red = columns_near(*shot, line, STATUS_RED, 40);
  // A longer text would run on under the buttons, where it cannot be measured.
  if (width < line.width() - 8) {
    EXPECT_NEAR(red.last + 1 - red.first, width, 4) << text;
  }
  EXPECT_TRUE(launcher_->running());

  // With the game back in place, an enabled PLAY would start it now. The
  // second game's selection shows up only after that click has been through
  // a frame.
  write_file(exe, release_1_["Orvanta Racing.exe"]);
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  window_.click(play_button_on_screen());
  window_.click(tile_on_screen(1));
  ASSERT_TRUE(eventually(
      [&] {
        if (!launcher_->running()) return true;
        shot = window_.shoot();
        return shot && tile_selected(*shot, 1);
      },
      20s));
  EXPECT_TRUE(launcher_->running());
  EXPECT_FALSE(fs::exists(record_));
  ASSERT_TRUE(shot);
  EXPECT_EQ(tile_word(*shot, 0), TileWord::Error);
}

TEST_F(Journey, WithTheServerGonePlayStillStartsTheGame) {
  nginx_.stop();
  window_.click(play_button_on_screen());
  EXPECT_EQ(launcher_->wait_for(30s), 0) << read_file(home_ / "launcher.log");
  ASSERT_TRUE(eventually([&] { return fs::exists(record_); }, 10s));
  EXPECT_EQ(read_file(record_), played("1.0.0"));
}

TEST_F(Journey, ANewerReleaseIsInstalledBeforeTheGameStarts) {
  Files release_2 = release_1_;
  release_2["Orvanta Racing.exe"] = game_script("1.1.0");
  release_2["data/track.pak"] = std::string(300000, 'T');
  release_2["data/cars.pak"] = std::string(120000, 'c');
  publish("1.1.0", "Summer Cup", release_2);

  window_.click(play_button_on_screen());
  wait_until_ready("1.1.0");
  EXPECT_EQ(marker(".ovr_label"), "Summer Cup");
  // That click updated the game instead of starting it.
  EXPECT_TRUE(launcher_->running());
  EXPECT_FALSE(fs::exists(record_));
  Files expected = release_2;
  expected[".ovr_version"] = "1.1.0";
  expected[".ovr_label"] = "Summer Cup";
  expected[".ovr_lock"] = "";
  EXPECT_EQ(installed(), expected);

  // Only what changed came from the server.
  std::set<std::string> fetched;
  for (const AccessLogEntry& e : nginx_.access_log()) {
    if (e.uri.starts_with("/releases/1.1.0/files/")) fetched.insert(e.uri + " " + std::to_string(e.status));
  }
  EXPECT_EQ(fetched, (std::set<std::string>{"/releases/1.1.0/files/Orvanta%20Racing.exe 200",
                                            "/releases/1.1.0/files/data/cars.pak 200",
                                            "/releases/1.1.0/files/data/track.pak 200"}));

  window_.click(play_button_on_screen());
  EXPECT_EQ(launcher_->wait_for(20s), 0) << read_file(home_ / "launcher.log");
  ASSERT_TRUE(eventually([&] { return fs::exists(record_); }, 10s));
  EXPECT_EQ(read_file(record_), played("1.1.0"));
}

}  // namespace
}  // namespace orvanta::test
