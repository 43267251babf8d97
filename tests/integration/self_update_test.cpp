// The launcher's update of its own folder against nginx serving real signed
// launcher releases: what it replaces, what it leaves alone, and what it
// refuses.
#include "updater/self_update/self_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>

#include "platform/platform.h"
#include "support/nginx_server.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "updater/install/markers.h"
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

// A launcher's folder as a player has it: the program, a file of the
// player's own, and a leftover of an earlier replacement below a subfolder
// (only those directly in the folder are the update's).
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = nginx_.settings();
    settings_.release_public_key = signer_.public_key_hex();
    settings_.launcher_releases_path = std::string(LAUNCHER_RELEASES_PATH);
    test::write_file(program_, kOldProgram);
    test::write_file(folder_ / "notes.txt", "the player's");
    test::write_file(folder_ / "saves" / "slot.old-update", "the player's too");
  }

  ReleaseRecipe launcher_release(std::string version) const {
    ReleaseRecipe r;
    r.releases_path = settings_.launcher_releases_path;
    r.version = std::move(version);
    r.files = {ReleaseFile::text(std::string(LAUNCHER_PROGRAM), kNewProgram),
               ReleaseFile::text("resources/readme.txt", "new launcher")};
    return r;
  }

  // Runs the self-update of the folder to its end on this thread; its events
  // as lines, the progress events left out.
  std::vector<std::string> run(std::string version = "1.0.0") {
    auto [tx, rx] = make_channel<UpdateEvent>();
    run_self_update(std::move(tx), folder_, std::move(version),
                    UpdateOptions{&settings_, kQuick, [](std::chrono::milliseconds) {}});
    std::vector<std::string> lines;
    UpdateEvent ev;
    while (rx.try_receive(ev) == ReceiveStatus::Item) {
      if (auto line = event_line(ev)) lines.push_back(*line);
      if (auto* d = std::get_if<event::Done>(&ev)) not_released_ = d->not_released;
    }
    return lines;
  }

  // The URIs asked since the access log held `from` lines, waiting for `count`.
  std::vector<std::string> requests_since(std::size_t from, std::size_t count) const {
    std::vector<std::string> out;
    const auto log = nginx_.access_log(from + count);
    for (std::size_t i = from; i < log.size(); ++i) out.push_back(log[i].uri);
    return out;
  }

  NginxServer nginx_;
  test::ReleaseSigner signer_;
  test::TempDir dir_;
  fs::path folder_ = dir_ / "Orvanta Launcher";
  fs::path program_ = folder_ / std::string(LAUNCHER_PROGRAM);
  Settings settings_;
  bool not_released_ = false;
};

TEST_F(SelfUpdate, ANewerReleaseReplacesTheProgramAndLeavesWhatItDoesNotOwn) {
  test::publish_release(nginx_.root(), signer_, launcher_release("1.1.0"));
  // The program an earlier replacement renamed aside, no longer running.
  test::write_file(folder_ / (std::string(LAUNCHER_PROGRAM) + ".old-update"), kOldProgram);
  const std::string p(LAUNCHER_PROGRAM);
  EXPECT_EQ(run(), (std::vector<std::string>{
                       "log: Server version 1.1.0 (2024-05-01)",
                       "status: Verifying local files...",
                       "log: 2 file(s) to download, 0.0 MB",
                       "status: Downloading resources/readme.txt",
                       "log:   verified resources/readme.txt",
                       "status: Downloading " + p,
                       "log:   verified " + p,
                       "done: ok 1.1.0",
                   }));
  // The built-in version is the installed one: no marker files beside the
  // program, only the lock every run holds.
  EXPECT_EQ(test::files_with_bytes_below(folder_), (std::vector<std::string>{
                                                       ".ovr_lock=",
                                                       "notes.txt=the player's",
                                                       p + "=" + kNewProgram,
                                                       "resources/readme.txt=new launcher",
                                                       "saves/slot.old-update=the player's too",
                                                   }));
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Only a newer release is installed, and only a good one; anything else
// leaves the folder exactly as it was.
TEST_F(SelfUpdate, WhatIsNotANewerGoodReleaseChangesNothing) {
  const std::string lp = std::string(LAUNCHER_RELEASES_PATH);
  struct Case {
    const char* name;
    const char* version;  // published; nullptr: nothing published
    void (*damage)(ReleaseRecipe&);
    std::vector<std::string> lines;  // a line ending in "..." is a prefix
    std::vector<std::string> requests;
    bool not_released = false;
  };
  const auto none = [](ReleaseRecipe&) {};
  const Case cases[] = {
      {"an older version",
       "0.9.0",
       none,
       {"done: error server offers 0.9.0 but 1.0.0 is installed - refusing downgrade"},
       {lp + "/latest.json", lp + "/latest.json.sig"}},
      {"a bad signature of latest.json",
       "1.1.0",
       [](ReleaseRecipe& r) { r.corrupt_latest_signature = true; },
       {"done: error SIGNATURE INVALID for " + lp + "/latest.json - refusing to continue"},
       {lp + "/latest.json", lp + "/latest.json.sig"}},
      {"a bad signature of the manifest",
       "1.1.0",
       [](ReleaseRecipe& r) { r.corrupt_manifest_signature = true; },
       {"done: error SIGNATURE INVALID for " + lp + "/1.1.0/manifest.json - refusing to continue"},
       {lp + "/latest.json", lp + "/latest.json.sig", lp + "/1.1.0/manifest.json", lp + "/1.1.0/manifest.json.sig"}},
      {"a program whose digest fails",
       "1.1.0",
       // Of the listed size, so that it downloads in full and fails its
       // digest; the program alone (the files before it would go in).
       [](ReleaseRecipe& r) {
         r.files[0].served = "#!/bin/sh\necho launcher 6.6.6\n";
         r.files.resize(1);
       },
       {"log: Server version 1.1.0 (2024-05-01)", "status: Verifying local files...",
        "log: 1 file(s) to download, 0.0 MB", "status: Downloading " + std::string(LAUNCHER_PROGRAM),
        "done: error " + std::string(LAUNCHER_PROGRAM) + ": hash mismatch (expected ..."},
       // Listed, so that its last line is in the log before the next case
       // counts what the log holds.
       {lp + "/latest.json", lp + "/latest.json.sig", lp + "/1.1.0/manifest.json", lp + "/1.1.0/manifest.json.sig",
        lp + "/1.1.0/files/" + std::string(LAUNCHER_PROGRAM)}},
      {"the other system's launcher",
       "1.1.0",
       [](ReleaseRecipe& r) {
         r.files[0].path = LAUNCHER_PROGRAM == LAUNCHER_PROGRAM_LINUX ? std::string(LAUNCHER_PROGRAM_WINDOWS)
                                                                      : std::string(LAUNCHER_PROGRAM_LINUX);
       },
       {"log: Server version 1.1.0 (2024-05-01)", "done: error the release at " + lp + " holds no " +
                                                      std::string(LAUNCHER_PROGRAM) +
                                                      " - not one for this system, nothing was updated"},
       {lp + "/latest.json", lp + "/latest.json.sig", lp + "/1.1.0/manifest.json", lp + "/1.1.0/manifest.json.sig"}},
      {"no launcher release yet",
       nullptr,
       none,
       {"done: error GET " + lp + "/latest.json: " + nginx_.base_url() + lp + "/latest.json: status code 404"},
       {lp + "/latest.json"},
       true},
  };
  const std::vector<std::string> before = test::files_with_bytes_below(folder_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(nginx_.root() / lp.substr(1));
    if (c.version != nullptr) {
      ReleaseRecipe r = launcher_release(c.version);
      c.damage(r);
      test::publish_release(nginx_.root(), signer_, r);
    }
    const std::size_t served = nginx_.access_log().size();
    const std::vector<std::string> lines = run();
    ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (c.lines[i].ends_with("...")) {
        EXPECT_TRUE(lines[i].starts_with(c.lines[i].substr(0, c.lines[i].size() - 3))) << lines[i];
      } else {
        EXPECT_EQ(lines[i], c.lines[i]);
      }
    }
    EXPECT_EQ(not_released_, c.not_released);
    if (!c.requests.empty()) {
      EXPECT_EQ(requests_since(served, c.requests.size()), c.requests);
    }
    // The lock a run that got as far as the files holds stays; nothing else.
    std::vector<std::string> after = test::files_with_bytes_below(folder_);
    std::erase(after, ".ovr_lock=");
    EXPECT_EQ(after, before);
  }
}

// A release of the built-in version is verified and completed as a game's
// is: what a run cut short left missing or damaged is installed, the program
// included, and what an earlier replacement renamed aside (on Windows the
// program that was running) goes.
TEST_F(SelfUpdate, AReleaseOfTheBuiltInVersionIsVerifiedAndCompleted) {
  test::publish_release(nginx_.root(), signer_, launcher_release("1.1.0"));
  const std::string p(LAUNCHER_PROGRAM);
  const fs::path aside = folder_ / (p + ".old-update");
  const fs::path readme = folder_ / "resources" / "readme.txt";
  struct Case {
    const char* name;
    std::string program;                // in the folder before the run
    std::optional<std::string> readme;  // in the folder before the run; none: missing
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"everything in place",
       kNewProgram,
       "new launcher",
       {"log: Server version 1.1.0 (2024-05-01)", "status: Verifying local files...", "log: All files up to date.",
        "done: ok 1.1.0"}},
      {"a file missing",
       kNewProgram,
       std::nullopt,
       {"log: Server version 1.1.0 (2024-05-01)", "status: Verifying local files...",
        "log: 1 file(s) to download, 0.0 MB", "status: Downloading resources/readme.txt",
        "log:   verified resources/readme.txt", "done: ok 1.1.0"}},
      {"a damaged program",
       "#!/bin/sh\necho launcher 1.1.x\n",
       "new launcher",
       {"log: Server version 1.1.0 (2024-05-01)", "status: Verifying local files...",
        "log: 1 file(s) to download, 0.0 MB", "status: Downloading " + p, "log:   verified " + p, "done: ok 1.1.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(program_, c.program);
    fs::remove(readme);
    if (c.readme) test::write_file(readme, *c.readme);
    test::write_file(aside, kOldProgram);
    EXPECT_EQ(run("1.1.0"), c.lines);
    EXPECT_EQ(test::files_with_bytes_below(folder_), (std::vector<std::string>{
                                                         ".ovr_lock=",
                                                         "notes.txt=the player's",
                                                         p + "=" + kNewProgram,
                                                         "resources/readme.txt=new launcher",
                                                         "saves/slot.old-update=the player's too",
                                                     }));
  }
}

// The program goes in after every other file of its release: a file that
// fails leaves the older program, so that the next start still finds the
// release newer and installs what is missing (a program that went in first
// would find its own version on the server and nothing to do).
TEST_F(SelfUpdate, AFileThatFailsLeavesTheOlderProgramForTheNextRunToFinish) {
  ReleaseRecipe r = launcher_release("1.1.0");
  r.files.push_back(ReleaseFile::text("zdata.pak", "the release's data"));
  test::publish_release(nginx_.root(), signer_, r);
  const fs::path served = nginx_.root() / settings_.launcher_releases_path.substr(1) / "1.1.0" / "files" / "zdata.pak";
  ASSERT_TRUE(fs::exists(served));
  fs::rename(served, dir_ / "held back");
  const std::string p(LAUNCHER_PROGRAM);
  const std::vector<std::string> first = run();
  ASSERT_EQ(first.size(), 7u) << ::testing::PrintToString(first);
  EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 6),
            (std::vector<std::string>{"log: Server version 1.1.0 (2024-05-01)", "status: Verifying local files...",
                                      "log: 3 file(s) to download, 0.0 MB", "status: Downloading resources/readme.txt",
                                      "log:   verified resources/readme.txt", "status: Downloading zdata.pak"}));
  EXPECT_EQ(first[6], "done: error GET zdata.pak: " + nginx_.base_url() + settings_.launcher_releases_path +
                          "/1.1.0/files/zdata.pak: status code 404");
  EXPECT_EQ(test::read_file(program_), kOldProgram) << "the program waits for the rest of its release";

  fs::rename(dir_ / "held back", served);
  EXPECT_EQ(run(), (std::vector<std::string>{
                       "log: Server version 1.1.0 (2024-05-01)",
                       "status: Verifying local files...",
                       "log: 2 file(s) to download, 0.0 MB",
                       "status: Downloading zdata.pak",
                       "log:   verified zdata.pak",
                       "status: Downloading " + p,
                       "log:   verified " + p,
                       "done: ok 1.1.0",
                   }));
  EXPECT_EQ(test::read_file(program_), kNewProgram);
  EXPECT_EQ(test::read_file(folder_ / "zdata.pak"), "the release's data");
}

// An update cut short between its two renames (the running program renamed
// aside, the new one complete in its part file but not yet in place) leaves
// no program; the next run puts one back before anything else. Without the
// server the part file cannot be checked, so the program that ran before
// comes back; with the server, the part file that passes the release's size
// and digest goes in without a download.
TEST_F(SelfUpdate, AFolderLeftBetweenTheRenamesGetsItsProgramBack) {
  test::publish_release(nginx_.root(), signer_, launcher_release("1.1.0"));
  const std::string p(LAUNCHER_PROGRAM);
  const fs::path aside = folder_ / (p + ".old-update");
  const fs::path part = folder_ / (p + ".part");
  const std::string lp = settings_.launcher_releases_path;
  const std::string restored =
      "log: " + p + " was missing (an update was cut short) - restored from " + p + ".old-update";
  const std::vector<std::string> descriptors = {lp + "/latest.json", lp + "/latest.json.sig",
                                                lp + "/1.1.0/manifest.json", lp + "/1.1.0/manifest.json.sig"};
  std::vector<std::string> with_program = descriptors;
  with_program.push_back(lp + "/1.1.0/files/" + p);
  const std::vector<std::string> installed = {"log: Server version 1.1.0 (2024-05-01)",
                                              "status: Verifying local files...",
                                              "log: 1 file(s) to download, 0.0 MB",
                                              "status: Downloading " + p,
                                              "log:   verified " + p,
                                              "done: ok 1.1.0"};
  const auto after_restore = [&](std::vector<std::string> lines) {
    lines.insert(lines.begin(), restored);
    return lines;
  };
  struct Case {
    const char* name;
    std::optional<std::string> aside;  // the program renamed aside; none: not there
    std::optional<std::string> part;   // the part file; none: not there
    bool server = true;
    bool locked = false;             // another run holds the folder's update lock
    std::vector<std::string> lines;  // a line ending in "..." is a prefix
    std::vector<std::string> requests;
    std::vector<std::string> after;  // the program's three names, as "name=bytes"
  };
  const Case cases[] = {
      {"the release's part file goes in",
       kOldProgram,
       kNewProgram,
       true,
       false,
       after_restore(installed),
       descriptors,
       {p + "=" + kNewProgram}},
      {"no server: the program that ran before",
       kOldProgram,
       kNewProgram,
       false,
       false,
       {restored, "done: error GET " + lp + "/latest.json: ..."},
       {},
       {p + "=" + kOldProgram, p + ".part=" + kNewProgram}},
      {"a part file that fails its digest is fetched again",
       kOldProgram,
       "#!/bin/sh\necho launcher 6.6.6\n",
       true,
       false,
       after_restore(installed),
       with_program,
       {p + "=" + kNewProgram}},
      {"a part file cut short is resumed",
       kOldProgram,
       kNewProgram.substr(0, 9),
       true,
       false,
       after_restore(installed),
       with_program,
       {p + "=" + kNewProgram}},
      {"only the part file", std::nullopt, kNewProgram, true, false, installed, descriptors, {p + "=" + kNewProgram}},
      {"only the part file and no server",
       std::nullopt,
       kNewProgram,
       false,
       false,
       {"done: error GET " + lp + "/latest.json: ..."},
       {},
       {p + ".part=" + kNewProgram}},
      {"only the program renamed aside",
       kOldProgram,
       std::nullopt,
       true,
       false,
       after_restore(installed),
       with_program,
       {p + "=" + kNewProgram}},
      {"another run at work in the folder",
       kOldProgram,
       kNewProgram,
       true,
       true,
       {"done: error another update of the launcher is running (" + folder_.string() + ") - wait for it to finish"},
       {},
       {p + ".old-update=" + kOldProgram, p + ".part=" + kNewProgram}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(program_);
    fs::remove(aside);
    fs::remove(part);
    // What went in before the program.
    test::write_file(folder_ / "resources" / "readme.txt", "new launcher");
    if (c.aside) test::write_file(aside, *c.aside);
    if (c.part) test::write_file(part, *c.part);
    if (!c.server) nginx_.stop();
    std::optional<platform::FileLock> held;
    if (c.locked) {
      auto locked = platform::try_lock_exclusive(lock_file_path(folder_));
      ASSERT_TRUE(locked && *locked);
      held = std::move(*locked);
    }
    const std::size_t served = c.server ? nginx_.access_log().size() : 0;
    const std::vector<std::string> lines = run();
    held.reset();
    if (!c.server) nginx_.start();
    ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (c.lines[i].ends_with("...")) {
        EXPECT_TRUE(lines[i].starts_with(c.lines[i].substr(0, c.lines[i].size() - 3))) << lines[i];
      } else {
        EXPECT_EQ(lines[i], c.lines[i]);
      }
    }
    if (!c.requests.empty()) {
      EXPECT_EQ(requests_since(served, c.requests.size()), c.requests);
    }
    std::vector<std::string> names;
    for (const fs::path& f : {program_, aside, part}) {
      if (fs::exists(f)) names.push_back(f.filename().string() + "=" + test::read_file(f));
    }
    EXPECT_EQ(names, c.after);
    EXPECT_EQ(test::read_file(folder_ / "resources" / "readme.txt"), "new launcher");
  }
}

// What the window's worker does with the run: a line per event in the log
// file beside the program, which keeps only its last LAUNCHER_LOG_MAX_BYTES.
TEST_F(SelfUpdate, TheLogBesideTheProgramGetsALinePerEventAndKeepsItsEnd) {
  test::publish_release(nginx_.root(), signer_, launcher_release("1.1.0"));
  const fs::path log_file = folder_ / std::string(LAUNCHER_LOG);
  // From many earlier starts: more than the log keeps.
  std::string earlier;
  while (earlier.size() < LAUNCHER_LOG_MAX_BYTES + 1000) earlier += "2025-01-01T00:00:00Z self-update done: ok 0.9.0\n";
  test::write_file(log_file, earlier);

  self_update_and_log(folder_, "1.0.0", UpdateOptions{&settings_, kQuick, [](std::chrono::milliseconds) {}});
  EXPECT_EQ(test::read_file(program_), kNewProgram);

  const std::string log = test::read_file(log_file);
  EXPECT_LE(log.size(), LAUNCHER_LOG_MAX_BYTES);
  EXPECT_TRUE(log.starts_with("2025-01-01T00:00:00Z self-update done: ok 0.9.0\n"));
  std::vector<std::string> lines;
  std::istringstream in(log.substr(log.find("Z self-update log: Server version 1.1.0") - 19));
  for (std::string line; std::getline(in, line);) {
    ASSERT_GT(line.size(), 21u);
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], 'T');
    EXPECT_EQ(line.substr(19, 2), "Z ");
    lines.push_back(line.substr(21));
  }
  const std::string p(LAUNCHER_PROGRAM);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "self-update log: Server version 1.1.0 (2024-05-01)",
                       "self-update status: Verifying local files...",
                       "self-update log: 2 file(s) to download, 0.0 MB",
                       "self-update status: Downloading resources/readme.txt",
                       "self-update log:   verified resources/readme.txt",
                       "self-update status: Downloading " + p,
                       "self-update log:   verified " + p,
                       "self-update done: ok 1.1.0",
                   }));
}

// A server with no launcher release yet (a new one, the demo's) is no error
// in the window's log: the launcher stays as it is and says so.
TEST_F(SelfUpdate, NoLauncherReleaseYetIsAPlainLineInTheLog) {
  self_update_and_log(folder_, "1.0.0", UpdateOptions{&settings_, kQuick, [](std::chrono::milliseconds) {}});
  std::vector<std::string> lines;
  std::istringstream in(test::read_file(folder_ / std::string(LAUNCHER_LOG)));
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(std::min<std::size_t>(21, line.size())));
  EXPECT_EQ(lines, (std::vector<std::string>{"self-update log: no launcher release yet - 1.0.0 stays",
                                             "self-update done: ok 1.0.0"}));
  EXPECT_EQ(test::read_file(program_), kOldProgram);
}

TEST_F(SelfUpdate, RefusesAFolderWithoutTheLauncherAndWaitsForAnotherRun) {
  test::publish_release(nginx_.root(), signer_, launcher_release("1.1.0"));
  {
    // Two launchers started at once: the second finds the first at work.
    auto held = platform::try_lock_exclusive(lock_file_path(folder_));
    ASSERT_TRUE(held && *held);
    const std::vector<std::string> lines = run();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "done: error another update of the launcher is running (" + folder_.string() +
                                ") - wait for it to finish");
    EXPECT_EQ(test::read_file(program_), kOldProgram);
  }
  // A folder that does not hold the launcher is not the launcher's: not even
  // the server is asked.
  fs::remove(program_);
  const std::size_t served = nginx_.access_log().size();
  EXPECT_EQ(run(),
            (std::vector<std::string>{"done: error " + folder_.string() + ": no " + std::string(LAUNCHER_PROGRAM) +
                                      " in this folder - not a launcher's folder, nothing was updated"}));
  EXPECT_EQ(nginx_.access_log().size(), served);
  EXPECT_FALSE(fs::exists(program_));
}

}  // namespace
}  // namespace orvanta
