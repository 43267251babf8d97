/*
 * Checks how the events of an update run become the state shown for a game. start_check resets one
 * game and gives a worker the sending end of a queue; drain_events, called once a frame, applies
 * what has arrived and drops the queue when a Done ends the check. The workers here are scripted,
 * and the tests wait on promises before draining, because a drain that ran too early would see
 * only part of the events. The last test covers the other source of that state, the version and
 * label markers in the install folder.
 */
#include "launcher/game_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include "updater/catalogue.h"
#include "support/temp_dir.h"

namespace orvanta {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// A worker that sends a fixed list of events, lets go of its sending end and
// only then reports that it has finished, so the test knows the queue's state.
struct ScriptedRun {
  std::vector<UpdateEvent> events;
  // Held by shared_ptr because a promise can't be copied while the runner keeps its own copy of
  // what it uses.
  std::shared_ptr<std::promise<void>> finished = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<std::string>> releases_path = std::make_shared<std::promise<std::string>>();

  // Captures copies rather than `this`, so the worker doesn't depend on this object's lifetime. A
  // promise can be set once, so a ScriptedRun serves one check.
  UpdateRunner runner() {
    return [events = events, finished = finished, rp = releases_path](EventSender tx, std::filesystem::path,
                                                                       std::optional<std::string>, std::string path) {
      {
        // A parameter would live until the lambda returns, after `finished` is set. Moving it into
        // this block destroys the sender first, so wait() returns with the sending end already
        // gone.
        EventSender local = std::move(tx);
        for (const auto& e : events) local.send(e);
      }
      rp->set_value(path);
      finished->set_value();
    };
  }
  // get_future may be called once per promise, so call this once per run.
  void wait() { finished->get_future().wait(); }
};

// Two games, so that a test can use index 1 and catch code that always works on the first one. The
// folders are named but not created.
std::vector<GameState> two_games(const std::filesystem::path& base) {
  std::vector<GameState> games(2);
  games[0].install_dir = base / "g0";
  games[1].install_dir = base / "g1";
  return games;
}

event::Done done_ok(std::string v) { return event::Done{std::move(v)}; }
event::Done done_err(std::string e) { return event::Done{fail(std::move(e))}; }
// The second member marks the failure as "not released yet"; drain_events goes by this flag and
// not by the text.
event::Done not_released(std::string e) { return event::Done{fail(std::move(e)), true}; }

// Every field starts with leftovers of a failed check. The worker may have run by the time they
// are compared, but its events stay queued until a drain, and this test never drains.
TEST(StartCheck, ResetsStateBeforeTheWorkerRuns) {
  TempDir dir;
  auto games = two_games(dir.path());
  games[1].phase = GamePhase::Error;
  games[1].status = "old failure";
  games[1].progress = 0.7f;
  games[1].log = {"ERROR: old failure"};
  ScriptedRun run;
  start_check(games, 1, run.runner());
  EXPECT_EQ(games[1].phase, GamePhase::Updating);
  EXPECT_EQ(games[1].status, "Checking for updates...");
  EXPECT_EQ(games[1].progress, 0.0f);
  EXPECT_TRUE(games[1].log.empty());
  EXPECT_TRUE(games[1].events.has_value());
  // get() blocks until the worker has been called, and shows which releases path it was given for
  // game 1.
  EXPECT_EQ(run.releases_path->get_future().get(), "/releases-ovb");
  run.wait();
}

TEST(DrainEvents, AppliesAFrameOfEventsInOrder) {
  struct Case {
    const char* name;
    std::vector<UpdateEvent> events;
    const char* label_marker;  // nullptr: no ".ovr_label" on disk
    GamePhase phase;
    std::string status;
    float progress;
    std::vector<std::string> log;
    std::optional<std::string> version;
    std::optional<std::string> label;
  };
  // In the first case progress goes 0.25, 0.5 and then 1.0, because a successful Done fills the
  // bar, and the status "Downloading a" is replaced by the version line. A failure keeps the last
  // progress and adds an "ERROR: " line to the log; an unreleased game keeps its 0.1 but logs
  // nothing. The version and label stay unset unless the run succeeds.
  const Case cases[] = {
      {"success without label marker",
       {event::Status{"Downloading a"}, event::Progress{0.25f}, event::Progress{0.5f}, event::Log{"  verified a"},
        done_ok("1.4.2")},
       nullptr, GamePhase::Ready, "Up to date - version 1.4.2", 1.0f, {"  verified a"}, "1.4.2", "1.4.2"},
      {"success with label marker",
       {event::Log{"Server version Spring (2024-05-01)"}, done_ok("1.4.2")},
       "Spring update\n", GamePhase::Ready, "Up to date - version Spring update", 1.0f,
       {"Server version Spring (2024-05-01)"}, "1.4.2", "Spring update"},
      {"release check answered 404",
       {event::Progress{0.1f}, not_released("GET /releases/latest.json: https://h/releases/latest.json: status code 404")},
       nullptr, GamePhase::ComingSoon, "Coming soon - not released yet", 0.1f, {}, std::nullopt, std::nullopt},
      // The digits alone mean nothing: only the run's typed outcome does.
      {"404 in a file name",
       {done_err("data/map404.pak: short read (1 of 2 bytes)")},
       nullptr, GamePhase::Error, "data/map404.pak: short read (1 of 2 bytes)", 0.0f,
       {"ERROR: data/map404.pak: short read (1 of 2 bytes)"}, std::nullopt, std::nullopt},
      {"status code 404 of a game file",
       {done_err("GET a.pak: https://h/f/a.pak: status code 404")},
       nullptr, GamePhase::Error, "GET a.pak: https://h/f/a.pak: status code 404", 0.0f,
       {"ERROR: GET a.pak: https://h/f/a.pak: status code 404"}, std::nullopt, std::nullopt},
      {"other failure keeps the progress",
       {event::Log{"1 file(s) to download, 0.0 MB"}, event::Progress{0.3f}, done_err("a: hash mismatch")},
       nullptr, GamePhase::Error, "a: hash mismatch", 0.3f, {"1 file(s) to download, 0.0 MB", "ERROR: a: hash mismatch"},
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto games = two_games(dir.path());
    if (c.label_marker) write_file(label_marker_path(games[0].install_dir), c.label_marker);
    ScriptedRun run{c.events};
    start_check(games, 0, run.runner());
    // With the worker finished, the single drain below must handle the whole list, Done included.
    run.wait();
    EXPECT_TRUE(drain_events(games)) << "a frame that saw an open queue asks for another";
    const GameState& g = games[0];
    EXPECT_EQ(g.phase, c.phase);
    EXPECT_EQ(g.status, c.status);
    EXPECT_FLOAT_EQ(g.progress, c.progress);
    EXPECT_EQ(g.log, c.log);
    EXPECT_EQ(g.installed_version, c.version);
    EXPECT_EQ(g.installed_label, c.label);
    EXPECT_FALSE(g.events.has_value()) << "the queue is dropped in the frame the check ends";
    EXPECT_FALSE(drain_events(games)) << "no frames are requested once every check has ended";
  }
}

// Only a Done ends a check. A worker that goes away without one leaves the queue in place, and
// each drain keeps asking for another frame.
TEST(DrainEvents, WorkerEndingWithoutDoneKeepsTheGameUpdating) {
  TempDir dir;
  auto games = two_games(dir.path());
  ScriptedRun run{{event::Status{"Verifying local files..."}}};
  start_check(games, 0, run.runner());
  run.wait();
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_TRUE(drain_events(games));
    EXPECT_EQ(games[0].phase, GamePhase::Updating);
    EXPECT_EQ(games[0].status, "Verifying local files...");
    EXPECT_TRUE(games[0].events.has_value());
  }
}

TEST(DrainEvents, ReplacedQueueIgnoresTheOldWorker) {
  TempDir dir;
  auto games = two_games(dir.path());
  // The first worker blocks until the second check has replaced its queue.
  auto release = std::make_shared<std::promise<void>>();
  // Carries the result of the late send back to the test's thread.
  auto first_done = std::make_shared<std::promise<bool>>();
  UpdateRunner slow = [release, first_done](EventSender tx, std::filesystem::path, std::optional<std::string>,
                                            std::string) {
    release->get_future().wait();
    first_done->set_value(tx.send(event::Done{std::string("9.9.9")}));
  };
  start_check(games, 0, slow);
  games[0].phase = GamePhase::Error;  // as after a failed PLAY
  ScriptedRun second{{done_ok("1.0.0")}};
  start_check(games, 0, second.runner());
  // Released only now, after the second start_check has replaced the queue, so the old worker's
  // send is sure to come too late.
  release->set_value();
  EXPECT_FALSE(first_done->get_future().get()) << "a send into a dropped queue fails";
  second.wait();
  drain_events(games);
  // "9.9.9" here would mean that the old worker's result had reached the new check.
  EXPECT_EQ(games[0].installed_version, "1.0.0");
}

// The window sleeps until input once it has drawn a frame; a worker's news
// after a drain that found nothing must wake it, once, and its events must
// then be there for the next drain.
TEST(DrainEvents, NewsAfterAnEmptyDrainWakesTheLoop) {
  TempDir dir;
  auto games = two_games(dir.path());
  auto go = std::make_shared<std::promise<void>>();
  auto sent = std::make_shared<std::promise<void>>();
  UpdateRunner run = [go, sent](EventSender tx, std::filesystem::path, std::optional<std::string>, std::string) {
    go->get_future().wait();
    tx.send(event::Status{"Verifying local files..."});
    tx.send(event::Progress{0.5f, 1, 2});
    sent->set_value();
  };
  // Atomic because the wake callback can run on the worker's thread while the test reads the
  // count.
  std::atomic<int> wakes{0};
  start_check(games, 0, run, [&] { wakes.fetch_add(1); });
  // The worker is still held back by `go`, so this drain is certain to find the queue empty.
  EXPECT_TRUE(drain_events(games));
  go->set_value();
  sent->get_future().wait();
  // Two events were sent but one wake is expected: the loop needs no second call before it has
  // drained. A count of 2 would mean a wake per event.
  EXPECT_EQ(wakes.load(), 1);
  drain_events(games);
  EXPECT_EQ(games[0].status, "Verifying local files...");
  EXPECT_EQ(games[0].progress, 0.5f);
}

TEST(LoadGameState, MarkersFromTheInstallFolder) {
  struct Case {
    const char* name;
    const char* version;
    const char* label;
    std::optional<std::string> want_version;
    std::optional<std::string> want_label;
  };
  // Line ends are trimmed, so "1.4.2\r\n" reads as "1.4.2". The fallback goes one way: a version
  // stands in for a missing label, but a label never becomes a version.
  const Case cases[] = {
      {"both", "1.4.2\r\n", "Spring", "1.4.2", "Spring"},
      {"label falls back to the version", "1.4.2", nullptr, "1.4.2", "1.4.2"},
      {"label without version", nullptr, "Spring", std::nullopt, "Spring"},
      {"neither", nullptr, nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Points the lookup of the install folder at the temporary folder, so the test never reads a
    // real installation. It must be set before load_game_state.
    ScopedEnv env("LOCALAPPDATA", dir.path().c_str());
    auto install = dir / "Orvanta Racing Reborn";
    if (c.version) write_file(version_marker_path(install), c.version);
    if (c.label) write_file(label_marker_path(install), c.label);
    GameState g = load_game_state(0);
    // The folder is filled in even in the "neither" case, where it was never created.
    EXPECT_EQ(g.install_dir, install);
    EXPECT_EQ(g.installed_version, c.want_version);
    EXPECT_EQ(g.installed_label, c.want_label);
    EXPECT_EQ(g.phase, GamePhase::Idle);
  }
}

}  // namespace
}  // namespace orvanta
