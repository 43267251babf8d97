// The installed launcher's own update against nginx serving real signed
// launcher releases: a new version folder filled beside the running one and
// made current by one rename, so that whatever stops the update (a crash, a
// kill, a power cut) at any of its steps, the next start finds a complete
// program to run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/nginx_server.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "updater/install/markers.h"
#include "updater/self_update/launcher_folders.h"
#include "updater/self_update/self_update.h"
#include "updater/settings.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using test::NginxServer;
using test::ReleaseFile;
using test::ReleaseRecipe;
namespace fs = std::filesystem;

const TransportOptions kQuick{5000ms, 5000ms};

const std::string kOldProgram = "#!/bin/sh\necho launcher 1.0.0\n";
const std::string kNewProgram = "#!/bin/sh\necho launcher 1.1.0\n";
const std::string kProgram(LAUNCHER_PROGRAM);

const char* step_name(SwitchStep step) {
  switch (step) {
    case SwitchStep::SeedCopied: return "seed copied";
    case SwitchStep::FilePlaced: return "file placed";
    case SwitchStep::Staged: return "staged";
    case SwitchStep::Flushed: return "flushed";
    case SwitchStep::CurrentWritten: return "current written";
    case SwitchStep::Switched: return "switched";
    case SwitchStep::EntryFollowed: return "entry followed";
    case SwitchStep::Cleaned: return "cleaned";
  }
  return "?";
}

// What the hook throws to stop the update where a kill would.
struct Killed : std::runtime_error {
  Killed() : std::runtime_error("killed") {}
};

// An installed launcher as Setup leaves it: version 1.0.0 current, and the
// release 1.1.0 (the program and a file beside it) on the server.
class LauncherSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = nginx_.settings();
    settings_.release_public_key = signer_.public_key_hex();
    settings_.launcher_releases_path = std::string(LAUNCHER_RELEASES_PATH);
    install("1.0.0", kOldProgram);
    ReleaseRecipe r;
    r.releases_path = settings_.launcher_releases_path;
    r.version = "1.1.0";
    r.files = {ReleaseFile::text(kProgram, kNewProgram), ReleaseFile::text("resources/readme.txt", "new launcher")};
    test::publish_release(nginx_.root(), signer_, r);
  }

  // A fresh install folder holding version `name` with `program`, current.
  void install(const std::string& name, const std::string& program) {
    std::error_code ec;
    fs::remove_all(root_, ec);
    test::write_file(versions_ / name / kProgram, program);
    test::write_file(versions_ / "current", name);
  }

  // The self-update of the launcher running from version folder `from` (the
  // root itself for the tool there) with built-in `version`, to its end;
  // its events as lines, the progress left out.
  std::vector<std::string> run(const std::string& from, const std::string& version, const SwitchHooks& hooks = {}) {
    auto [tx, rx] = make_channel<UpdateEvent>();
    const fs::path folder = from.empty() ? root_ : versions_ / from;
    run_self_update(std::move(tx), folder, version,
                    UpdateOptions{&settings_, kQuick, [](std::chrono::milliseconds) {}}, hooks);
    std::vector<std::string> lines;
    UpdateEvent ev;
    while (rx.try_receive(ev) == ReceiveStatus::Item) {
      if (auto line = event_line(ev)) lines.push_back(*line);
    }
    return lines;
  }

  // The program the next start runs, as "folder/program=bytes".
  std::string next_start() const {
    auto program = program_to_start(root_, LAUNCHER_PROGRAM);
    if (!program) return program.error();
    return program->lexically_relative(versions_).generic_string() + "=" + test::read_file(*program);
  }

  NginxServer nginx_;
  test::ReleaseSigner signer_;
  test::TempDir dir_;
  fs::path root_ = dir_ / "Orvanta Launcher";
  fs::path versions_ = root_ / "versions";
  Settings settings_;
};

const std::vector<std::string> kInstalled = {
    "log: Server version 1.1.0 (2024-05-01)",
    "status: Verifying local files...",
    "log: 2 file(s) to download, 0.0 MB",
    "status: Downloading resources/readme.txt",
    "log:   verified resources/readme.txt",
    "status: Downloading " + kProgram,
    "log:   verified " + kProgram,
    "done: ok 1.1.0",
};
const std::vector<std::string> kUpToDate = {
    "log: Server version 1.1.0 (2024-05-01)",
    "status: Verifying local files...",
    "log: All files up to date.",
    "done: ok 1.1.0",
};

// The running version's folder is never written; the new one is made
// beside it and current at the end, and the next version's start removes
// the old one.
TEST_F(LauncherSwitch, ANewerReleaseGoesIntoAFolderOfItsOwnThatOneRenameMakesCurrent) {
  std::vector<std::string> steps;
  const SwitchHooks record{[&](SwitchStep step, std::string_view what) {
    steps.push_back(std::string(step_name(step)) + (what.empty() ? "" : " " + std::string(what)));
  }};
  EXPECT_EQ(run("1.0.0", "1.0.0", record), kInstalled);
  EXPECT_EQ(steps, (std::vector<std::string>{"seed copied " + kProgram, "file placed resources/readme.txt",
                                             "file placed " + kProgram, "staged 1.1.0", "flushed 1.1.0",
                                             "current written current.new", "switched 1.1.0", "entry followed 1.1.0",
                                             "cleaned"}));
  EXPECT_EQ(test::files_with_bytes_below(root_), (std::vector<std::string>{
                                                     ".ovr_lock=",
                                                     "versions/1.0.0/" + kProgram + "=" + kOldProgram,
                                                     "versions/1.1.0/.ovr_lock=",
                                                     "versions/1.1.0/" + kProgram + "=" + kNewProgram,
                                                     "versions/1.1.0/resources/readme.txt=new launcher",
                                                     "versions/current=1.1.0",
                                                 }));
  EXPECT_EQ(next_start(), "1.1.0/" + kProgram + "=" + kNewProgram);

  // The new version's start finds its release in place and removes the
  // folder of the one before, which no longer runs.
  EXPECT_EQ(run("1.1.0", "1.1.0"), kUpToDate);
  EXPECT_FALSE(fs::exists(versions_ / "1.0.0"));
  EXPECT_EQ(next_start(), "1.1.0/" + kProgram + "=" + kNewProgram);
}

// A stop after any step of the update, the steps inside the new folder's
// run included: the next start runs a complete program, the old one until
// the rename and the new one from then on, and the next update run
// completes what was left.
TEST_F(LauncherSwitch, AStopAfterEveryStepLeavesAProgramToStartAndTheNextRunCompletes) {
  std::vector<std::string> steps;
  run("1.0.0", "1.0.0", SwitchHooks{[&](SwitchStep step, std::string_view) { steps.push_back(step_name(step)); }});
  ASSERT_EQ(steps.size(), 9u);
  for (std::size_t stop = 0; stop < steps.size(); ++stop) {
    SCOPED_TRACE("stopped after " + steps[stop] + " (step " + std::to_string(stop) + ")");
    install("1.0.0", kOldProgram);
    std::size_t seen = 0;
    const auto lines = run("1.0.0", "1.0.0", SwitchHooks{[&](SwitchStep, std::string_view) {
                             if (seen++ == stop) throw Killed();
                           }});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "done: error the launcher's own update stopped: killed");
    const bool switched = stop >= 6;  // after "switched"
    EXPECT_EQ(next_start(), switched ? "1.1.0/" + kProgram + "=" + kNewProgram : "1.0.0/" + kProgram + "=" + kOldProgram);
    EXPECT_EQ(test::read_file(versions_ / "1.0.0" / kProgram), kOldProgram) << "the running folder is never written";

    // The next start: whichever program it runs completes the update.
    const bool from_new = switched;
    const auto again = run(from_new ? "1.1.0" : "1.0.0", from_new ? "1.1.0" : "1.0.0");
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.back(), "done: ok 1.1.0") << testing::PrintToString(again);
    EXPECT_EQ(next_start(), "1.1.0/" + kProgram + "=" + kNewProgram);
    EXPECT_EQ(test::read_file(versions_ / "1.1.0" / "resources" / "readme.txt"), "new launcher");
    EXPECT_FALSE(fs::exists(versions_ / "current.new"));
  }
}

// What a stop in the middle of a step leaves (a seed copied in part, a
// "current.new" written in part) is neither started nor trusted.
TEST_F(LauncherSwitch, WhatAStopInTheMiddleOfAStepLeavesIsNeitherStartedNorTrusted) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> left;  // path below versions/, bytes
  };
  const Case cases[] = {
      {"a seed copied in part", {{"1.1.0/" + kProgram, kOldProgram.substr(0, 7)}}},
      {"an empty current.new", {{"current.new", ""}}},
      {"a current.new cut short", {{"current.new", "1."}}},
      {"a part file of the program in the new folder", {{"1.1.0/" + kProgram + ".part", kNewProgram.substr(0, 9)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install("1.0.0", kOldProgram);
    for (const auto& [path, bytes] : c.left) test::write_file(versions_ / path, bytes);
    EXPECT_EQ(next_start(), "1.0.0/" + kProgram + "=" + kOldProgram);
    EXPECT_EQ(run("1.0.0", "1.0.0"), kInstalled);
    EXPECT_EQ(next_start(), "1.1.0/" + kProgram + "=" + kNewProgram);
    EXPECT_FALSE(fs::exists(versions_ / "current.new"));
  }
}

// A release that does not install leaves the current folder current and
// unchanged.
TEST_F(LauncherSwitch, AReleaseThatFailsLeavesTheCurrentFolderAsItWas) {
  ReleaseRecipe r;
  r.releases_path = settings_.launcher_releases_path;
  r.version = "1.2.0";
  r.files = {ReleaseFile::text(kProgram, kNewProgram)};
  r.files[0].served = "#!/bin/sh\necho launcher 6.6.6\n";
  test::publish_release(nginx_.root(), signer_, r);
  const auto lines = run("1.0.0", "1.0.0");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("done: error " + kProgram + ": hash mismatch (expected ")) << lines.back();
  EXPECT_EQ(test::read_file(versions_ / "current"), "1.0.0");
  EXPECT_EQ(next_start(), "1.0.0/" + kProgram + "=" + kOldProgram);
}

// A release of the running version whose current folder is damaged goes
// into a second folder of that version: the running one is never written.
TEST_F(LauncherSwitch, ADamagedCurrentFolderIsMendedInAFolderBesideIt) {
  install("1.1.0", kNewProgram);
  test::write_file(versions_ / "1.1.0" / "resources" / "readme.txt", "damaged");
  const std::vector<std::string> mended = {
      "log: Server version 1.1.0 (2024-05-01)", "status: Verifying local files...",
      "log: 1 file(s) to download, 0.0 MB",     "status: Downloading resources/readme.txt",
      "log:   verified resources/readme.txt",   "done: ok 1.1.0",
  };
  EXPECT_EQ(run("1.1.0", "1.1.0"), mended);
  EXPECT_EQ(test::read_file(versions_ / "current"), "1.1.0_2");
  EXPECT_EQ(test::read_file(versions_ / "1.1.0" / "resources" / "readme.txt"), "damaged");
  EXPECT_EQ(test::read_file(versions_ / "1.1.0_2" / "resources" / "readme.txt"), "new launcher");
  // Damaged again, the mend goes back into the first name.
  test::write_file(versions_ / "1.1.0_2" / "resources" / "readme.txt", "damaged");
  EXPECT_EQ(run("1.1.0_2", "1.1.0"), mended);
  EXPECT_EQ(test::read_file(versions_ / "current"), "1.1.0");
  EXPECT_EQ(test::read_file(versions_ / "1.1.0" / "resources" / "readme.txt"), "new launcher");
}

// The headless tool at the root updates the installed launcher as the
// window does; a "current" that names nothing is mended by the same run.
TEST_F(LauncherSwitch, TheToolAtTheRootUpdatesTheInstalledLauncher) {
  struct Case {
    const char* name;
    std::optional<std::string> current;  // none: no file
  };
  const Case cases[] = {{"current", "1.0.0"}, {"no current", std::nullopt}, {"current names nothing", "0.9.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install("1.0.0", kOldProgram);
    fs::remove(versions_ / "current");
    if (c.current) test::write_file(versions_ / "current", *c.current);
    EXPECT_EQ(next_start(), "1.0.0/" + kProgram + "=" + kOldProgram);
    EXPECT_EQ(run("", "1.0.0"), kInstalled);
    EXPECT_EQ(next_start(), "1.1.0/" + kProgram + "=" + kNewProgram);
    EXPECT_FALSE(fs::exists(versions_ / "1.0.0")) << "no program runs from it";
  }
}

TEST_F(LauncherSwitch, AnotherUpdateAtWorkIsWaitedFor) {
  auto held = platform::try_lock_exclusive(lock_file_path(root_));
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(run("1.0.0", "1.0.0"), (std::vector<std::string>{"done: error another update of the launcher is running (" +
                                                               root_.string() + ") - wait for it to finish"}));
  EXPECT_EQ(test::files_with_bytes_below(versions_),
            (std::vector<std::string>{"1.0.0/" + kProgram + "=" + kOldProgram, "current=1.0.0"}));
}

}  // namespace
}  // namespace orvanta
