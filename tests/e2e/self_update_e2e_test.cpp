// The real launcher under Xvfb updating itself against nginx, with launcher
// releases made by the publisher's own tool: a copy of the program in a
// folder of its own, as a player has it, started with a launcher release on
// the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/launcher_screen.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "updater/settings.h"
#include "updater/version.h"

namespace orvanta::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lines of the launcher's own log without their time stamps
// ("2026-01-02T03:04:05Z ").
std::vector<std::string> log_lines(const fs::path& file) {
  std::vector<std::string> out;
  if (!fs::exists(file)) return out;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) out.push_back(line.size() > 21 ? line.substr(21) : line);
  return out;
}

class SelfUpdateWindow : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(publish_tool({"keygen", "--secret-key", (home_ / "release.key").string()}), 0) << tool_output_;
    public_key_ = tool_output_.substr(0, 64);
    // The games as a player meets them: one released, one not yet.
    write_file(home_ / "game" / "Orvanta Racing.exe", "#!/bin/sh\necho racing\n");
    ASSERT_EQ(publish_tool({"release", (home_ / "game").string(), "--tree", nginx_.root().string(), "--game", "0",
                            "--version", "1.0.0", "--key", (home_ / "release.key").string()}),
              0)
        << tool_output_;
    fs::create_directories(app_);
    fs::copy_file(ORVANTA_LAUNCHER_EXE, program_);
    // The next launcher: a stand-in that notes that it was started.
    write_file(home_ / "launcher" / "orvanta-launcher",
               as_launcher_version(
                   "#!/bin/sh\necho " + newer() + " > '" + (home_ / "started.txt").string() + "'\nexit 0\n", newer()));
    write_file(home_ / "launcher" / "resources" / "about.txt", "the next launcher\n");
  }

  // A version above the built-in one.
  static std::string newer() {
    const VersionTriple v = version_triple(LAUNCHER_VERSION);
    return std::to_string(v[0]) + "." + std::to_string(v[1] + 1) + ".0";
  }

  int publish_tool(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {ORVANTA_PUBLISH_EXE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    return run_command(o, &tool_output_, 30s);
  }

  void publish_launcher() {
    ASSERT_EQ(publish_tool({"release", (home_ / "launcher").string(), "--tree", nginx_.root().string(), "--launcher",
                            "--platform", "linux", "--version", newer(), "--released", "2024-05-01", "--key",
                            (home_ / "release.key").string()}),
              0)
        << tool_output_;
  }

  // The server path of a file of the launcher release.
  fs::path served(const std::string& rest) const {
    return nginx_.root() / std::string(LAUNCHER_RELEASES_PATH).substr(1) / rest;
  }

  // Starts the copy in app_ and waits for its window and its own update's
  // end; `as_user` puts a command before it (to run it as another user).
  void start_and_wait_for_done(std::vector<std::string> as_user = {}) {
    ProcessOptions o;
    o.argv = as_user;
    o.argv.push_back(program_.string());
    o.set_env = {{"LOCALAPPDATA", (home_ / "appdata").string()},
                 {"ORVANTA_DOWNLOAD_BASE_URL", nginx_.base_url()},
                 {"ORVANTA_DOWNLOAD_USER", nginx_.options().user},
                 {"ORVANTA_DOWNLOAD_PASSWORD", nginx_.options().password},
                 {"ORVANTA_RELEASE_PUBLIC_KEY", public_key_},
                 {"ORVANTA_CA_FILE", ca_file_.empty() ? *nginx_.settings().ca_file : ca_file_.string()},
                 {"HOME", home_.path().string()},
                 {"DISPLAY", x_.display()}};
    o.stdout_file = o.stderr_file = home_ / "stderr.txt";
    launcher_.emplace(o);
    ASSERT_TRUE(window_.find(*launcher_, 30s)) << read_file(home_ / "stderr.txt");
    ASSERT_TRUE(eventually(
        [&] { return read_file(home_ / "stderr.txt").find(" self-update done: ") != std::string::npos; }, 30s))
        << read_file(home_ / "stderr.txt");
  }

  Xvfb x_;
  TempDir home_;
  NginxServer nginx_;
  LauncherWindow window_{x_.display(), home_.path()};
  std::optional<Process> launcher_;
  std::string public_key_;
  std::string tool_output_;
  fs::path app_ = home_ / "Orvanta Launcher";
  fs::path program_ = app_ / "orvanta-launcher";
  fs::path log_file_ = app_ / "orvanta-launcher.log";
  fs::path ca_file_;  // empty: the test CA where the server keeps it
};

TEST_F(SelfUpdateWindow, ANewerReleaseReplacesTheRunningProgramAndTheNextStartRunsIt) {
  publish_launcher();
  start_and_wait_for_done();
  const std::string v = newer();
  EXPECT_EQ(log_lines(log_file_), (std::vector<std::string>{
                                      "self-update log: Server version " + v + " (2024-05-01)",
                                      "self-update status: Verifying local files...",
                                      "self-update log: 2 file(s) to download, 0.0 MB",
                                      "self-update status: Downloading resources/about.txt",
                                      "self-update log:   verified resources/about.txt",
                                      "self-update status: Downloading orvanta-launcher",
                                      "self-update log:   verified orvanta-launcher",
                                      "self-update done: ok " + v,
                                  }));
  // The same lines on standard error.
  EXPECT_NE(read_file(home_ / "stderr.txt").find(" self-update done: ok " + v + "\n"), std::string::npos);
  EXPECT_EQ(read_file(program_), read_file(home_ / "launcher" / "orvanta-launcher"));
  EXPECT_EQ(read_file(app_ / "resources" / "about.txt"), "the next launcher\n");

  // The program that was replaced runs on, and the games went their own way.
  EXPECT_TRUE(tiles_show(window_, TileWord::Ready, TileWord::ComingSoon, 20s));
  EXPECT_TRUE(launcher_->running());
  launcher_.reset();

  // The next start is the new program.
  ProcessOptions next;
  next.argv = {program_.string()};
  EXPECT_EQ(run_command(next, nullptr, 30s), 0);
  EXPECT_EQ(read_file(home_ / "started.txt"), v + "\n");
}

// A launcher release that does not check out is not installed, and the
// games and the window do not notice.
TEST_F(SelfUpdateWindow, ADamagedReleaseLeavesTheProgramAndTheGamesAsTheyAre) {
  const std::string v = newer();
  struct Case {
    const char* name;
    void (*damage)(const fs::path& releases, const std::string& version);
    std::string done;  // the log's last line begins so
    // The release's other files went in before the program: they come
    // before it, and the next start puts in what is still missing.
    bool others_in = false;
  };
  const Case cases[] = {
      {"a bad signature",
       [](const fs::path& releases, const std::string&) {
         std::string sig = read_file(releases / "latest.json.sig");
         sig[10] = static_cast<char>(sig[10] ^ 0x01);
         write_file(releases / "latest.json.sig", sig);
       },
       "self-update done: error SIGNATURE INVALID for " + std::string(LAUNCHER_RELEASES_PATH) + "/latest.json"},
      {"a program that fails its digest",
       [](const fs::path& releases, const std::string& version) {
         const fs::path file = releases / version / "files" / "orvanta-launcher";
         std::string bytes = read_file(file);
         bytes[bytes.size() - 2] = 'X';
         write_file(file, bytes);
       },
       "self-update done: error orvanta-launcher: hash mismatch", true},
  };
  const std::string original = read_file(program_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(served(""));
    publish_launcher();
    c.damage(served(""), v);
    fs::remove(log_file_);
    fs::remove_all(home_ / "appdata");
    start_and_wait_for_done();
    const auto lines = log_lines(log_file_);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(c.done)) << lines.back();
    EXPECT_TRUE(tiles_show(window_, TileWord::Ready, TileWord::ComingSoon, 20s));
    EXPECT_TRUE(read_file(program_) == original);
    EXPECT_EQ(fs::exists(app_ / "resources" / "about.txt"), c.others_in);
    fs::remove_all(app_ / "resources");
    EXPECT_TRUE(launcher_->running());
    launcher_.reset();
  }
}

// A system-wide install: the launcher's folder belongs to another user than
// the player. The update is skipped with one line on standard error (the log
// file cannot be written there either), and the games are installed as ever.
TEST_F(SelfUpdateWindow, AFolderThePlayerCannotWriteIsLeftAloneWithOneLine) {
  publish_launcher();
  std::vector<std::string> as_player;
  if (::geteuid() == 0) {
    // Root may write anywhere: the player is nobody, and what the player must
    // reach is opened to all.
    as_player = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec;
    fs::permissions(home_.path(), open);
    fs::create_directories(home_ / "appdata");
    fs::permissions(home_ / "appdata", fs::perms::all);
    fs::copy_file(*nginx_.settings().ca_file, home_ / "ca.pem");
    fs::permissions(home_ / "ca.pem", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ca_file_ = home_ / "ca.pem";
  } else {
    fs::permissions(app_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  const std::string original = read_file(program_);
  start_and_wait_for_done(as_player);
  const std::string err = read_file(home_ / "stderr.txt");
  EXPECT_NE(err.find("Z self-update log: " + app_.string() +
                     ": the folder cannot be written - the launcher's own update is skipped\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Z self-update done: ok " + std::string(LAUNCHER_VERSION) + "\n"), std::string::npos) << err;
  EXPECT_TRUE(tiles_show(window_, TileWord::Ready, TileWord::ComingSoon, 20s));
  EXPECT_TRUE(read_file(program_) == original);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(app_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"orvanta-launcher"});
  EXPECT_TRUE(launcher_->running());
  launcher_.reset();
  fs::permissions(app_, fs::perms::owner_write, fs::perm_options::add);
}

}  // namespace
}  // namespace orvanta::test
