// The whole update run against nginx serving real signed releases: the events
// it sends, the files and markers it leaves, and the requests it makes.
#include "updater/install/update_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/platform.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "updater/install/markers.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using test::AccessLogEntry;
using test::NginxServer;
using test::PublishedRelease;
using test::ReleaseFile;
using test::ReleaseRecipe;
namespace fs = std::filesystem;

// Short enough that a hang fails quickly, long enough for a sanitizer build.
const TransportOptions kQuick{5000ms, 5000ms};

// An ELF header followed by filler: what a game's program starts with.
std::string elf_program(std::size_t size) {
  std::string s = "\177ELF\2\1\1";
  for (std::size_t i = s.size(); i < size; ++i) s += static_cast<char>('A' + i % 23);
  return s;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Whether process `pid` runs `file` or holds it open (as a shell its script).
bool uses_file(pid_t pid, const fs::path& file) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  if (fs::read_symlink(proc / "exe", ec) == file) return true;
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (fs::read_symlink(it->path(), ec) == file) return true;
  }
  return false;
}

class UpdateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = nginx_.settings();
    settings_.release_public_key = signer_.public_key_hex();
  }

  PublishedRelease publish(const ReleaseRecipe& recipe) { return test::publish_release(nginx_.root(), signer_, recipe); }

  // Runs the update to its end on this thread and returns its events as
  // lines. Progress events in a row show as one line with the last fraction;
  // a fraction that goes down is a failure of its own.
  std::vector<std::string> run(std::optional<std::string> installed = std::nullopt,
                               std::string releases_path = "/releases") {
    auto [tx, rx] = make_channel<UpdateEvent>();
    UpdateOptions options{&settings_, kQuick, [this](std::chrono::milliseconds d) { sleeps_.push_back(d); }};
    options.free_space = free_space_;
    options.allocation_unit = allocation_unit_;
    run_update(std::move(tx), install_, std::move(installed), std::move(releases_path), options);
    std::vector<std::string> lines;
    float last_fraction = 0.0f;
    bool in_progress = false;
    UpdateEvent ev;
    while (rx.try_receive(ev) == ReceiveStatus::Item) {
      if (auto* p = std::get_if<event::Progress>(&ev)) {
        EXPECT_GE(p->fraction, last_fraction) << "progress went back";
        EXPECT_FLOAT_EQ(p->fraction, static_cast<float>(p->bytes_done) / static_cast<float>(p->bytes_total));
        last_fraction = p->fraction;
        char buf[64];
        std::snprintf(buf, sizeof buf, "Progress: %.4f", static_cast<double>(p->fraction));
        if (in_progress)
          lines.back() = buf;
        else
          lines.push_back(buf);
        in_progress = true;
        continue;
      }
      in_progress = false;
      if (auto* s = std::get_if<event::Status>(&ev)) lines.push_back("Status: " + s->text);
      if (auto* l = std::get_if<event::Log>(&ev)) lines.push_back("Log: " + l->line);
      if (auto* d = std::get_if<event::Done>(&ev)) {
        lines.push_back(d->outcome ? "Done: ok " + *d->outcome : "Done: error " + d->outcome.error());
        not_released_ = d->not_released;
      }
    }
    return lines;
  }

  // The requests made since `from` (an index into the access log), waiting
  // until there are `count` of them; URIs only.
  std::vector<std::string> requests_since(std::size_t from, std::size_t count) const {
    auto log = nginx_.access_log(from + count);
    std::vector<std::string> out;
    for (std::size_t i = from; i < log.size(); ++i) out.push_back(log[i].uri);
    return out;
  }

  void install_markers(std::string_view version, std::string_view label) {
    test::write_file(version_marker_path(install_), version);
    test::write_file(label_marker_path(install_), label);
  }

  NginxServer nginx_;
  test::ReleaseSigner signer_;
  test::TempDir dir_;
  fs::path install_ = dir_ / "Orvanta Racing Reborn";
  Settings settings_;
  std::vector<std::chrono::milliseconds> sleeps_;
  bool not_released_ = false;  // of the last run's Done
  std::function<Result<std::uint64_t>(const fs::path&)> free_space_;       // empty: the real volume's
  std::function<Result<std::uint64_t>(const fs::path&)> allocation_unit_;  // empty: the real volume's
};

// Before the first download the run weighs what it will write against the
// volume's free space: a full disk is told at once, not after minutes of
// downloading as "No space left on device".
TEST_F(UpdateRun, FilesThatDoNotFitOnTheVolumeEndTheRunBeforeAnyDownload) {
  constexpr std::size_t MiB = 1048576;
  const std::string a(2 * MiB, 'a');
  const std::string b(2 * MiB, 'b');
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::text("a.bin", a), ReleaseFile::text("data/b.bin", b)};
  publish(recipe);
  struct Case {
    const char* name;
    std::function<void()> prepare;  // the install folder before the run
    Result<std::uint64_t> free;
    std::string done;  // the run's last line
  };
  const std::string refused = "Done: error not enough disk space in " + platform::path_to_utf8(install_) + ": ";
  const Case cases[] = {
      {"a first install", [] {}, 3 * MiB, refused + "4.0 MB needed, 3.0 MB free"},
      // The folder data/ takes an allocation unit of its own.
      {"just fits", [] {}, 4 * MiB + 4096, "Done: ok 1.0.0"},
      {"one unit short: the new folder's", [] {}, 4 * MiB + 4095, refused + "4.0 MB needed, 4.0 MB free"},
      // Resumed, the part file's bytes are on the volume already.
      {"a part file holds most of one file", [&] { test::write_file(install_ / "a.part", a.substr(0, 3 * MiB / 2)); },
       3 * MiB, "Done: ok 1.0.0"},
      // Replaced in place, a.bin's old copy is gone before b.bin comes, but
      // not before its own new copy is complete.
      {"an update in place",
       [&] {
         test::write_file(install_ / "a.bin", std::string(2 * MiB, 'o'));
         test::write_file(install_ / "data/b.bin", std::string(MiB, 'o'));
       },
       2 * MiB, "Done: ok 1.0.0"},
      {"an update in place, one byte short",
       [&] {
         test::write_file(install_ / "a.bin", std::string(2 * MiB, 'o'));
         test::write_file(install_ / "data/b.bin", std::string(MiB, 'o'));
       },
       2 * MiB - 1, refused + "2.0 MB needed, 2.0 MB free"},
      {"a volume that cannot be asked", [] {}, fail("Function not implemented (os error 38)"), "Done: ok 1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    fs::create_directories(install_);
    c.prepare();
    std::vector<fs::path> asked;
    free_space_ = [&](const fs::path& dir) {
      asked.push_back(dir);
      return c.free;
    };
    allocation_unit_ = [](const fs::path&) -> Result<std::uint64_t> { return 4096; };
    const std::size_t before = nginx_.access_log().size();
    const auto lines = run();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.done);
    EXPECT_EQ(asked, std::vector<fs::path>{install_});
    if (c.done.starts_with("Done: error")) {
      EXPECT_EQ(lines[lines.size() - 2], "Log: 2 file(s) to download, 4.0 MB");
      // The descriptors alone: no file was asked for.
      const auto log = nginx_.access_log(before + 4);
      EXPECT_EQ(log.size(), before + 4);
      EXPECT_FALSE(fs::exists(install_ / "a.part"));
    }
  }
  // The volume as the system tells it, through the platform's query.
  auto real = platform::free_space(install_);
  ASSERT_TRUE(real) << real.error();
  EXPECT_GT(*real, 0u);
  auto unit = platform::allocation_unit(install_);
  ASSERT_TRUE(unit) << unit.error();
  EXPECT_GE(*unit, 512u);
  EXPECT_FALSE(platform::allocation_unit(install_ / "missing" / "folder"));
}

// Small files take a whole allocation unit each: 300 files of 100 bytes need
// 300 units, not 30,000 bytes, and a volume of 1 MiB cannot take them. The
// part files and the folders they need count as the volume stores them.
TEST_F(UpdateRun, SmallFilesCountInWholeAllocationUnits) {
  ReleaseRecipe recipe;
  for (int i = 0; i < 300; ++i) {
    recipe.files.push_back(ReleaseFile::text("data/" + std::to_string(i) + ".cfg", std::string(100, 'x')));
  }
  publish(recipe);
  const std::string refused = "Done: error not enough disk space in " + platform::path_to_utf8(install_) + ": ";
  struct Case {
    const char* name;
    std::uint64_t unit;
    std::uint64_t free;
    std::string done;
  };
  const Case cases[] = {
      // 300 units of 4 KiB and the folder's: 1,232,896 bytes.
      {"4 KiB units on 1 MiB", 4096, 1048576, refused + "1.2 MB needed, 1.0 MB free"},
      {"4 KiB units, just enough", 4096, 301 * 4096, "Done: ok 1.0.0"},
      {"4 KiB units, one unit short", 4096, 301 * 4096 - 1, refused + "1.2 MB needed, 1.2 MB free"},
      // NTFS's 64 KiB clusters on a large volume: 301 of them.
      {"64 KiB clusters", 65536, 19726335, refused + "18.8 MB needed, 18.8 MB free"},
      {"a unit that cannot be asked counts bytes", 0, 40000, "Done: ok 1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    fs::create_directories(install_);
    free_space_ = [&](const fs::path&) -> Result<std::uint64_t> { return c.free; };
    allocation_unit_ = [&](const fs::path&) -> Result<std::uint64_t> {
      if (c.unit == 0) return fail("Function not implemented (os error 38)");
      return c.unit;
    };
    const auto lines = run();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.done);
    if (c.done.starts_with("Done: error")) {
      EXPECT_FALSE(fs::exists(install_ / "data"));
    }
  }
}

// The same on a real file system of 1 MiB (a tmpfs mounted for the test,
// where the machine lets the test mount one): the run stops before its first
// download instead of failing after 250 of them with "No space left on
// device".
TEST_F(UpdateRun, SmallFilesThatDoNotFitARealSmallVolumeEndTheRunFirst) {
  const fs::path volume = dir_ / "volume";
  fs::create_directories(volume);
  if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{volume};
  ReleaseRecipe recipe;
  for (int i = 0; i < 300; ++i) {
    recipe.files.push_back(ReleaseFile::text("data/" + std::to_string(i) + ".cfg", std::string(100, 'x')));
  }
  publish(recipe);
  install_ = volume / "Orvanta Racing Reborn";
  const std::size_t before = nginx_.access_log().size();
  const auto lines = run();
  ASSERT_FALSE(lines.empty());
  const auto unit = platform::allocation_unit(volume);
  ASSERT_TRUE(unit && *unit == 4096) << "tmpfs counts in pages";
  EXPECT_EQ(lines.back(),
            "Done: error not enough disk space in " + platform::path_to_utf8(install_) + ": 1.2 MB needed, 1.0 MB free");
  EXPECT_EQ(nginx_.access_log(before + 4).size(), before + 4) << "the descriptors alone";
  EXPECT_FALSE(fs::exists(install_ / "data"));
}

TEST_F(UpdateRun, FirstInstallIntoAMissingFolder) {
  ReleaseRecipe recipe;
  recipe.version = "1.4.2";
  recipe.label = "Spring update";
  recipe.files = {ReleaseFile::text("Orvanta Racing.exe", elf_program(524288)),
                ReleaseFile::random("data/tracks.pak", 1048576, 7), ReleaseFile::text("data/empty.cfg", "")};
  const PublishedRelease release = publish(recipe);

  EXPECT_EQ(run(), (std::vector<std::string>{
                       "Log: Server version Spring update (2024-05-01)",
                       "Status: Verifying local files...",
                       "Log: 3 file(s) to download, 1.5 MB",
                       "Status: Downloading Orvanta Racing.exe",
                       "Progress: 0.3333",
                       "Log:   verified Orvanta Racing.exe",
                       "Status: Downloading data/tracks.pak",
                       "Progress: 1.0000",
                       "Log:   verified data/tracks.pak",
                       "Status: Downloading data/empty.cfg",
                       "Log:   verified data/empty.cfg",
                       "Done: ok 1.4.2",
                   }));

  // Exactly the release's files and the two markers: no part file is left.
  EXPECT_EQ(test::files_below(install_),
            (std::vector<std::string>{".ovr_label", ".ovr_lock", ".ovr_version", "Orvanta Racing.exe", "data/empty.cfg",
                                      "data/tracks.pak"}));
  for (std::size_t i = 0; i < recipe.files.size(); ++i) {
    SCOPED_TRACE(recipe.files[i].path);
    EXPECT_EQ(test::sha256_file_hex(install_ / recipe.files[i].path), release.real_sha256[i]);
  }
  // Plain text without a line end.
  EXPECT_EQ(test::read_file(install_ / ".ovr_version"), "1.4.2");
  EXPECT_EQ(test::read_file(install_ / ".ovr_label"), "Spring update");

  // The descriptors with their signatures, then each file once, from its
  // beginning (the blank in the program's name is sent percent-encoded).
  auto log = nginx_.access_log(7);
  std::vector<std::string> uris;
  for (const AccessLogEntry& e : log) {
    uris.push_back(e.uri);
    EXPECT_EQ(e.status, 200) << e.uri;
    EXPECT_EQ(e.range, "") << e.uri;
  }
  EXPECT_EQ(uris, (std::vector<std::string>{
                      "/releases/latest.json",
                      "/releases/latest.json.sig",
                      "/releases/1.4.2/manifest.json",
                      "/releases/1.4.2/manifest.json.sig",
                      "/releases/1.4.2/files/Orvanta%20Racing.exe",
                      "/releases/1.4.2/files/data/tracks.pak",
                      "/releases/1.4.2/files/data/empty.cfg",
                  }));
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(UpdateRun, UpToDateInstallRewritesMarkersAndCleansLeftovers) {
  ReleaseRecipe recipe;
  recipe.version = "1.4.2";
  recipe.label = "Spring update";
  recipe.files = {ReleaseFile::text("Orvanta Racing.exe", elf_program(4096)), ReleaseFile::text("data/a.txt", "abc")};
  publish(recipe);
  for (const ReleaseFile& f : recipe.files) f.write_to(install_ / f.path);
  // Markers as an older launcher or a hand edit may have left them.
  install_markers("1.4.2\r\n", "Spring\r\n");
  const std::vector<std::string> leftovers_kept = {".old-update", "Game.OLD-UPDATE", "data/levels.old-update"};
  for (const auto& name : leftovers_kept) test::write_file(install_ / name, "keep");
  for (const char* name : {"Orvanta Racing.old-update", "a.b.old-update"}) test::write_file(install_ / name, "old");

  EXPECT_EQ(run("1.4.2"), (std::vector<std::string>{
                              "Log: Server version Spring update (2024-05-01)",
                              "Status: Verifying local files...",
                              "Log: All files up to date.",
                              "Done: ok 1.4.2",
                          }));
  EXPECT_EQ(test::read_file(install_ / ".ovr_version"), "1.4.2");
  EXPECT_EQ(test::read_file(install_ / ".ovr_label"), "Spring update");
  // Only leftovers directly in the folder, with exactly that suffix, go.
  EXPECT_EQ(test::files_below(install_),
            (std::vector<std::string>{".old-update", ".ovr_label", ".ovr_lock", ".ovr_version", "Game.OLD-UPDATE",
                                      "Orvanta Racing.exe", "data/a.txt", "data/levels.old-update"}));
  // Nothing but the descriptors was fetched.
  EXPECT_EQ(requests_since(0, 4).size(), 4u);
}

TEST_F(UpdateRun, UpdateFetchesOnlyWhatDiffers) {
  ReleaseRecipe recipe;
  recipe.version = "2.0.1";  // no label
  recipe.released = "2024-06-30 12:00";
  recipe.files = {ReleaseFile::text("same.txt", "unchanged"), ReleaseFile::text("changed.txt", "new content"),
                ReleaseFile::text("gone/missing.txt", "back again")};
  publish(recipe);
  test::write_file(install_ / "same.txt", "unchanged");
  test::write_file(install_ / "changed.txt", "old content");  // same length, other bytes
  install_markers("2.0.0", "Old label");

  EXPECT_EQ(run("2.0.0"), (std::vector<std::string>{
                              "Log: Server version 2.0.1 (2024-06-30 12:00)",
                              "Status: Verifying local files...",
                              "Log: 2 file(s) to download, 0.0 MB",
                              "Status: Downloading changed.txt",
                              "Progress: 0.5238",
                              "Log:   verified changed.txt",
                              "Status: Downloading gone/missing.txt",
                              "Progress: 1.0000",
                              "Log:   verified gone/missing.txt",
                              "Done: ok 2.0.1",
                          }));
  EXPECT_EQ(test::read_file(install_ / "changed.txt"), "new content");
  EXPECT_EQ(test::read_file(install_ / "gone/missing.txt"), "back again");
  // Without a label the version stands in both markers.
  EXPECT_EQ(test::read_file(install_ / ".ovr_version"), "2.0.1");
  EXPECT_EQ(test::read_file(install_ / ".ovr_label"), "2.0.1");
  auto uris = requests_since(0, 6);
  EXPECT_EQ(std::vector<std::string>(uris.begin() + 4, uris.end()),
            (std::vector<std::string>{"/releases/2.0.1/files/changed.txt", "/releases/2.0.1/files/gone/missing.txt"}));
}

TEST_F(UpdateRun, EmptyReleaseCreatesNoFolder) {
  ReleaseRecipe recipe;
  recipe.version = "0.1.0";
  recipe.label = "Preview";
  publish(recipe);

  EXPECT_EQ(run(), (std::vector<std::string>{
                       "Log: Server version Preview (2024-05-01)",
                       "Status: Verifying local files...",
                       "Log: All files up to date.",
                       "Done: ok 0.1.0",
                   }));
  // The marker writes failed silently: there is no folder to hold them.
  EXPECT_FALSE(present(install_));
}

TEST_F(UpdateRun, FilesOfSizeZero) {
  struct Case {
    const char* name;
    std::optional<std::string> served;  // what the server holds for b.cfg
    std::vector<std::string> events;    // after "Verifying local files..."
    std::vector<std::string> files;     // in the install folder afterwards
  };
  const Case cases[] = {
      {"empty files install",
       std::nullopt,
       {"Log: 2 file(s) to download, 0.0 MB", "Status: Downloading a.cfg", "Log:   verified a.cfg",
        "Status: Downloading b.cfg", "Log:   verified b.cfg", "Done: ok 1.0.0"},
       {".ovr_label", ".ovr_lock", ".ovr_version", "a.cfg", "b.cfg"}},
      // Of three bytes against a total of 0 one is kept, enough to show the
      // body too long; the fraction divides by 1.
      {"a body where none is due",
       "abc",
       {"Log: 2 file(s) to download, 0.0 MB", "Status: Downloading a.cfg", "Log:   verified a.cfg",
        "Status: Downloading b.cfg", "Progress: 1.0000",
        "Done: error b.cfg: the server sent more than the listed 0 bytes"},
       {".ovr_lock", "a.cfg", "b.part"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    ReleaseRecipe recipe;
    recipe.files = {ReleaseFile::text("a.cfg", ""), ReleaseFile::text("b.cfg", "")};
    recipe.files[1].served = c.served;
    publish(recipe);
    std::vector<std::string> expected = {"Log: Server version 1.0.0 (2024-05-01)", "Status: Verifying local files..."};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(run(), expected);
    EXPECT_EQ(test::files_below(install_), c.files);
    EXPECT_EQ(fs::file_size(install_ / "a.cfg"), 0u);
  }
}

TEST_F(UpdateRun, FailureOnTheThirdOfFiveFilesStopsThere) {
  ReleaseRecipe recipe;
  recipe.version = "1.1.0";
  for (char c = 'a'; c <= 'e'; ++c) recipe.files.push_back(ReleaseFile::random(std::string(1, c) + ".bin", 102400, c));
  std::string damaged = recipe.files[2].content();
  damaged[5000] ^= 0x20;
  recipe.files[2].served = damaged;
  const PublishedRelease release = publish(recipe);
  install_markers("1.0.0", "First");
  test::write_file(install_ / "Game.old-update", "still here");

  const std::string got = test::sha256_hex(damaged);
  EXPECT_EQ(run("1.0.0"), (std::vector<std::string>{
                              "Log: Server version 1.1.0 (2024-05-01)",
                              "Status: Verifying local files...",
                              "Log: 5 file(s) to download, 0.5 MB",
                              "Status: Downloading a.bin",
                              "Progress: 0.2000",
                              "Log:   verified a.bin",
                              "Status: Downloading b.bin",
                              "Progress: 0.4000",
                              "Log:   verified b.bin",
                              "Status: Downloading c.bin",
                              "Progress: 0.6000",
                              "Done: error c.bin: hash mismatch (expected " + release.entries[2].sha256 + ", got " +
                                  got + ") - discarded",
                          }));
  // The first two stay installed, the damaged part file is gone, nothing
  // after it was tried, no clean-up ran and the markers name the old release.
  EXPECT_EQ(test::files_below(install_),
            (std::vector<std::string>{".ovr_label", ".ovr_lock", ".ovr_version", "Game.old-update", "a.bin", "b.bin"}));
  EXPECT_EQ(test::sha256_file_hex(install_ / "b.bin"), release.entries[1].sha256);
  EXPECT_EQ(test::read_file(install_ / ".ovr_version"), "1.0.0");
  EXPECT_EQ(test::read_file(install_ / ".ovr_label"), "First");
  auto uris = requests_since(0, 7);
  EXPECT_EQ(uris.size(), 7u);
  EXPECT_EQ(uris.back(), "/releases/1.1.0/files/c.bin");
}

TEST_F(UpdateRun, ManifestPathLeavingTheFolderEndsTheRunFirst) {
  const char* const paths[] = {"data/../../evil.txt", "../evil.txt", "..\\evil.txt",
                               "/etc/evil.txt",       "C:evil.txt",  "data\\..\\..\\evil.txt"};
  for (const char* bad : paths) {
    SCOPED_TRACE(bad);
    ReleaseRecipe recipe;
    // A good file first: the refusal must come before anything is fetched.
    recipe.files = {ReleaseFile::text("good.txt", "fine"), ReleaseFile::text(bad, "evil")};
    recipe.files[1].on_server = false;
    publish(recipe);
    const std::size_t before = nginx_.access_log().size();

    EXPECT_EQ(run(), (std::vector<std::string>{
                         "Log: Server version 1.0.0 (2024-05-01)",
                         "Status: Verifying local files...",
                         "Done: error " + std::string(bad) + ": refusing a path outside the install folder",
                     }));
    EXPECT_FALSE(present(install_));
    EXPECT_FALSE(present(dir_ / "evil.txt"));
    EXPECT_EQ(requests_since(before, 4).size(), 4u);
  }
}

TEST_F(UpdateRun, FailedReleaseCheckSendsOnlyDone) {
  struct Case {
    const char* name;
    std::optional<std::string> installed;
    std::string releases_path;
    std::function<void(ReleaseRecipe&)> damage;
    std::string error;  // {} stands for the server's origin
    bool not_released = false;
  };
  const Case cases[] = {
      {"not released yet", std::nullopt, "/releases-ovb", [](ReleaseRecipe&) {},
       "GET /releases-ovb/latest.json: {}/releases-ovb/latest.json: status code 404", true},
      {"pointer signature broken", std::nullopt, "/releases",
       [](ReleaseRecipe& s) { s.corrupt_latest_signature = true; },
       "SIGNATURE INVALID for /releases/latest.json - refusing to continue"},
      {"manifest signature broken", std::nullopt, "/releases",
       [](ReleaseRecipe& s) { s.corrupt_manifest_signature = true; },
       "SIGNATURE INVALID for /releases/1.0.0/manifest.json - refusing to continue"},
      {"downgrade", "1.10.0", "/releases", [](ReleaseRecipe&) {},
       "server offers 1.0.0 but 1.10.0 is installed - refusing downgrade"},
      {"versions disagree", std::nullopt, "/releases", [](ReleaseRecipe& s) { s.latest_version = "1.0"; },
       "manifest version does not match latest.json"},
  };
  install_markers("0.9.0", "Old");
  test::write_file(install_ / "Game.old-update", "old");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseRecipe recipe;
    recipe.files = {ReleaseFile::text("a.txt", "abc")};
    c.damage(recipe);
    publish(recipe);
    std::string error = c.error;
    if (auto at = error.find("{}"); at != std::string::npos) error.replace(at, 2, nginx_.base_url());

    EXPECT_EQ(run(c.installed, c.releases_path), std::vector<std::string>{"Done: error " + error});
    EXPECT_EQ(not_released_, c.not_released);
    EXPECT_EQ(test::files_below(install_), (std::vector<std::string>{".ovr_label", ".ovr_version", "Game.old-update"}));
    EXPECT_EQ(test::read_file(install_ / ".ovr_version"), "0.9.0");
  }
}

TEST_F(UpdateRun, ProgramsBecomeExecutable) {
  struct Case {
    const char* path;
    std::string bytes;
    fs::perms mode;
  };
  const Case cases[] = {
      {"Orvanta Racing.exe", elf_program(8192), fs::perms(0755)},
      {"bin/start.sh", "#!/bin/sh\necho started\n", fs::perms(0755)},
      {"data/tracks.pak", "\177EL not quite", fs::perms(0644)},
      {"notes.txt", "# a heading, not a script", fs::perms(0644)},
      {"one", "#", fs::perms(0644)},
      {"empty", "", fs::perms(0644)},
  };
  ReleaseRecipe recipe;
  for (const Case& c : cases) recipe.files.push_back(ReleaseFile::text(c.path, c.bytes));
  publish(recipe);
  // A program from an earlier release that lost its execute bit is replaced
  // like any other file and gets it back.
  test::write_file(install_ / "bin/start.sh", "#!/bin/sh\necho older\n");
  fs::permissions(install_ / "bin/start.sh", fs::perms(0400));

  ASSERT_EQ(run().back(), "Done: ok 1.0.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs::status(install_ / c.path).permissions() & fs::perms::mask, c.mode);
  }
  std::string output;
  test::ProcessOptions p;
  p.argv = {(install_ / "bin/start.sh").string()};
  EXPECT_EQ(test::run_command(p, &output, 10s), 0);
  EXPECT_EQ(output, "started\n");
}

TEST_F(UpdateRun, RunningProgramIsReplaced) {
  struct Case {
    const char* name;
    std::string old_program;  // running while the update replaces it
    std::string new_program;
    std::string new_output;
  };
  const Case cases[] = {
      // The shell keeps reading its script while `sleep` runs.
      {"script", "#!/bin/sh\nsleep 30\necho old\n", "#!/bin/sh\necho new\n", "new\n"},
      // The kernel refuses to write into a running program (ETXTBSY), so only
      // a rename can replace it.
      {"program", test::read_file("/bin/sleep"), test::read_file("/bin/echo"), "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    ReleaseRecipe recipe;
    recipe.version = "1.1.0";
    recipe.files = {ReleaseFile::text("game", c.new_program)};
    publish(recipe);
    test::write_file(install_ / "game", c.old_program);
    fs::permissions(install_ / "game", fs::perms(0755));
    install_markers("1.0.0", "1.0.0");

    test::ProcessOptions p;
    p.argv = {(install_ / "game").string(), "30"};
    p.cwd = install_;
    test::Process running(p);
    ASSERT_TRUE(test::eventually([&] { return uses_file(running.pid(), install_ / "game"); }, 5s));

    EXPECT_EQ(run("1.0.0").back(), "Done: ok 1.1.0");
    EXPECT_EQ(test::read_file(install_ / "game"), c.new_program);
    EXPECT_TRUE(running.running()) << "the old program was disturbed";
    std::string output;
    test::ProcessOptions q;
    q.argv = {(install_ / "game").string()};
    EXPECT_EQ(test::run_command(q, &output, 10s), 0);
    EXPECT_EQ(output, c.new_output);
    EXPECT_EQ(test::read_file(install_ / ".ovr_version"), "1.1.0");
    // The whole group: the shell's `sleep` would outlive it holding our output.
    ::kill(-running.pid(), SIGKILL);
    running.wait_for(5s);
  }
}

}  // namespace
}  // namespace orvanta
