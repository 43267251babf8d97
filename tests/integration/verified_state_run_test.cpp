// The verified-state record in the whole update run against nginx: what it
// lets a run skip, what it never lets through, and what a run cut short
// keeps. A forged record - one that vouches for a file whose bytes were
// changed - shows whether a run believed the record (the file stays as it
// is) or read the file (it is fetched again).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "platform/file_stamp.h"
#include "platform/platform.h"
#include "support/nginx_server.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "updater/install/markers.h"
#include "updater/install/update_run.h"
#include "updater/install/verified_state.h"
#include "updater/sha256.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using test::NginxServer;
using test::PublishedRelease;
using test::ReleaseFile;
using test::ReleaseRecipe;
namespace fs = std::filesystem;

const TransportOptions kQuick{5000ms, 5000ms};
constexpr std::int64_t kHour = 3'600'000'000'000;
// The descriptors and their signatures, then the release's three files.
constexpr std::size_t kFirstInstallRequests = 7;

// Puts back a file's modification time, as a tool that hides its change would.
void set_modified(const fs::path& path, std::int64_t ns) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = ns / 1'000'000'000;
  times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// One byte of the file changed where it lies, its modification time put back.
void change_in_place(const fs::path& path) {
  auto before = platform::file_stamp(path);
  ASSERT_TRUE(before);
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "#", 1, 0), 1);
  ::close(fd);
  set_modified(path, before->modified_ns);
}

// Another file of the same size and times renamed into the file's place.
void replace_by_rename(const fs::path& path) {
  auto before = platform::file_stamp(path);
  ASSERT_TRUE(before);
  const fs::path other = path.string() + ".other";
  std::string bytes = test::read_file(path);
  bytes[0] = '#';
  test::write_file(other, bytes);
  set_modified(other, before->modified_ns);
  fs::rename(other, path);
}

// The record's bytes with its trailing digest made right again after an edit.
std::string resealed(std::string bytes) {
  bytes.resize(bytes.size() - Sha256::DIGEST_SIZE);
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  const Sha256::Digest d = sha.finish();
  return bytes + std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

class VerifiedStateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = nginx_.settings();
    settings_.release_public_key = signer_.public_key_hex();
    recipe_.files = {ReleaseFile::text("a.bin", std::string(3000, 'a')),
                     ReleaseFile::text("data/b.bin", std::string(2000, 'b')),
                     ReleaseFile::text("c.bin", std::string(1000, 'c'))};
  }

  PublishedRelease publish() { return test::publish_release(nginx_.root(), signer_, recipe_); }

  UpdateOptions options() {
    UpdateOptions o{&settings_, kQuick, [this](std::chrono::milliseconds d) {
                      if (on_sleep_) on_sleep_(d);
                    }};
    o.record.state_folder = state_;
    o.record.clock = [this] { return platform::file_time_now() + clock_ahead_; };
    o.record.interval = interval_;
    o.verify_all = verify_all_;
    return o;
  }

  // The run's Log, Status and Done lines.
  std::vector<std::string> run() {
    auto [tx, rx] = make_channel<UpdateEvent>();
    run_update(std::move(tx), install_, std::nullopt, "/releases", options());
    std::vector<std::string> lines;
    UpdateEvent ev;
    while (rx.try_receive(ev) == ReceiveStatus::Item) {
      if (auto* s = std::get_if<event::Status>(&ev)) lines.push_back("Status: " + s->text);
      if (auto* l = std::get_if<event::Log>(&ev)) lines.push_back("Log: " + l->line);
      if (auto* d = std::get_if<event::Done>(&ev)) {
        lines.push_back(d->outcome ? "Done: ok " + *d->outcome : "Done: error " + d->outcome.error());
      }
    }
    return lines;
  }

  // The release files asked for since access log line `from`; `served` is
  // how many lines the log must hold by now (nginx writes a line only just
  // after its response has gone out, so the last may still be on its way).
  std::vector<std::string> fetched_since(std::size_t from, std::size_t served = 0) const {
    std::vector<std::string> out;
    const auto log = nginx_.access_log(served);
    for (std::size_t i = from; i < log.size(); ++i) {
      if (log[i].uri.starts_with("/releases/1.0.0/files/")) out.push_back(log[i].uri.substr(22));
    }
    return out;
  }

  fs::path record_path() const { return verified_state_path(state_, install_); }
  VerifiedState record() const { return read_verified_state(record_path(), install_); }

  // A record that vouches for a.bin as it is now, whatever its bytes.
  void forge_record(const fs::path& at, const fs::path& folder, std::int64_t written_at) {
    auto stamp = platform::file_stamp(install_ / "a.bin");
    ASSERT_TRUE(stamp);
    const VerifiedFile a{"a.bin", test::sha256_hex(std::string(3000, 'a')), *stamp};
    ASSERT_TRUE(write_verified_state(at, folder, written_at, std::span(&a, 1)));
  }

  NginxServer nginx_;
  test::ReleaseSigner signer_;
  test::TempDir dir_;
  fs::path install_ = dir_ / "Orvanta Racing Reborn";
  fs::path state_ = dir_ / "Orvanta Launcher" / "verified";
  Settings settings_;
  ReleaseRecipe recipe_;
  std::int64_t clock_ahead_ = kHour;  // nothing installed now is racy for the record
  std::chrono::seconds interval_{15};
  bool verify_all_ = false;
  std::function<void(std::chrono::milliseconds)> on_sleep_;
};

TEST_F(VerifiedStateRun, ARunRecordsEveryFileItInstalledOutsideTheInstallFolder) {
  publish();
  ASSERT_EQ(run().back(), "Done: ok 1.0.0");

  const VerifiedState r = record();
  ASSERT_EQ(r.files().size(), 3u);
  for (const ReleaseFile& f : recipe_.files) {
    SCOPED_TRACE(f.path);
    const VerifiedFile* entry = r.find(f.path);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->sha256, test::sha256_hex(f.bytes));
    EXPECT_EQ(entry->stamp, *platform::file_stamp(install_ / f.path));
  }
  EXPECT_GT(r.written_at(), platform::file_time_now() + kHour - 60'000'000'000);
  // The install folder keeps the release's files, the markers and the lock.
  EXPECT_EQ(test::files_below(install_),
            (std::vector<std::string>{".ovr_label", ".ovr_lock", ".ovr_version", "a.bin", "c.bin", "data/b.bin"}));

  // The next run finds all in order, asks for no file, and records again.
  const std::size_t before = nginx_.access_log(kFirstInstallRequests).size();
  EXPECT_EQ(run(),
            (std::vector<std::string>{"Log: Server version 1.0.0 (2024-05-01)", "Status: Verifying local files...",
                                      "Log: All files up to date.", "Done: ok 1.0.0"}));
  EXPECT_TRUE(fetched_since(before).empty());
  EXPECT_EQ(record().files(), r.files());
}

// The control of the table below: a record is believed for what it holds.
TEST_F(VerifiedStateRun, AFileTheRecordVouchesForIsNotRead) {
  publish();
  ASSERT_EQ(run().back(), "Done: ok 1.0.0");
  test::write_file(install_ / "a.bin", std::string(3000, 'x'));
  forge_record(record_path(), install_, platform::file_time_now() + kHour);

  const std::size_t before = nginx_.access_log(kFirstInstallRequests).size();
  EXPECT_EQ(run()[2], "Log: All files up to date.");
  EXPECT_TRUE(fetched_since(before).empty());
  EXPECT_EQ(test::read_file(install_ / "a.bin"), std::string(3000, 'x'));
}

TEST_F(VerifiedStateRun, WhatTheRecordCannotVouchForIsReadAndFetchedAgain) {
  publish();
  struct Case {
    const char* what;
    std::function<void()> prepare;  // after a run installed everything
  };
  const fs::path elsewhere = dir_ / "elsewhere.verified";
  const auto damage_a = [&] { test::write_file(install_ / "a.bin", std::string(3000, 'x')); };
  const Case cases[] = {
      {"a byte changed in place, its time put back", [&] { change_in_place(install_ / "a.bin"); }},
      {"a file renamed into its place with the same size and times", [&] { replace_by_rename(install_ / "a.bin"); }},
      {"a damaged record",
       [&] {
         damage_a();
         forge_record(record_path(), install_, platform::file_time_now() + kHour);
         std::string bytes = test::read_file(record_path());
         bytes[bytes.size() / 2] ^= 1;
         test::write_file(record_path(), bytes);
       }},
      {"a record cut short",
       [&] {
         damage_a();
         forge_record(record_path(), install_, platform::file_time_now() + kHour);
         std::string bytes = test::read_file(record_path());
         test::write_file(record_path(), bytes.substr(0, bytes.size() - 1));
       }},
      {"the record of another folder",
       [&] {
         damage_a();
         forge_record(record_path(), dir_ / "Orvanta Brimlo Reborn", platform::file_time_now() + kHour);
       }},
      {"a record of another format",
       [&] {
         damage_a();
         forge_record(record_path(), install_, platform::file_time_now() + kHour);
         std::string bytes = test::read_file(record_path());
         bytes[8] = 2;  // the version that follows the magic text
         test::write_file(record_path(), resealed(bytes));
       }},
      {"a link planted at the record",
       [&] {
         damage_a();
         forge_record(elsewhere, install_, platform::file_time_now() + kHour);
         fs::remove(record_path());
         fs::create_symlink(elsewhere, record_path());
       }},
      {"a pipe planted at the record",
       [&] {
         damage_a();
         fs::remove(record_path());
         ASSERT_EQ(::mkfifo(record_path().c_str(), 0600), 0);
       }},
      {"a folder planted at the record",
       [&] {
         damage_a();
         fs::remove(record_path());
         fs::create_directories(record_path() / "x");
       }},
      // Written when the file's times were new: a write within the time
      // granularity could have left them as they were.
      {"a record as new as the file",
       [&] {
         damage_a();
         auto stamp = platform::file_stamp(install_ / "a.bin");
         forge_record(record_path(), install_, std::max(stamp->modified_ns, stamp->changed_ns) + RACY_WINDOW_NS - 1);
       }},
      {"a full verification",
       [&] {
         damage_a();
         forge_record(record_path(), install_, platform::file_time_now() + kHour);
         verify_all_ = true;
       }},
  };
  std::size_t served = 0;  // requests so far: nginx logs each just after its response
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(install_);
    fs::remove_all(state_);
    verify_all_ = false;
    ASSERT_EQ(run().back(), "Done: ok 1.0.0");
    served += kFirstInstallRequests;
    c.prepare();

    const std::size_t before = nginx_.access_log(served).size();
    served += 5;  // the descriptors and a.bin
    const auto lines = run();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], "Log: 1 file(s) to download, 0.0 MB");
    EXPECT_EQ(lines[4], "Log:   verified a.bin");
    EXPECT_EQ(lines[5], "Done: ok 1.0.0");
    EXPECT_EQ(fetched_since(before, served), std::vector<std::string>{"a.bin"});
    EXPECT_EQ(test::read_file(install_ / "a.bin"), std::string(3000, 'a'));
    // A link or pipe in the record's place is replaced by the new record, and
    // what the link pointed at is left alone; a folder stays, unrecorded.
    if (fs::is_directory(fs::symlink_status(record_path()))) {
      EXPECT_TRUE(record().files().empty());
    } else {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record_path())));
      EXPECT_EQ(record().files().size(), 3u);
    }
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(read_verified_state(elsewhere, install_).files().size(), 1u);
      fs::remove(elsewhere);
    }
  }
}

TEST_F(VerifiedStateRun, AnInterruptedFirstInstallKeepsWhatItVerified) {
  recipe_.files[2].on_server = false;  // c.bin is listed but never comes
  publish();
  interval_ = 0s;  // a record after every file
  std::vector<std::string> recorded_meanwhile;
  on_sleep_ = [&](std::chrono::milliseconds) {
    // Between c.bin's attempts: what a process killed now would leave.
    if (!recorded_meanwhile.empty()) return;
    const VerifiedState now = record();
    for (const VerifiedFile& f : now.files()) recorded_meanwhile.push_back(f.path);
  };
  const auto lines = run();
  ASSERT_TRUE(lines.back().starts_with("Done: error GET c.bin: ")) << lines.back();
  EXPECT_EQ(recorded_meanwhile, (std::vector<std::string>{"a.bin", "data/b.bin"}));

  // What the failed run verified stays recorded, with the files as they are.
  const VerifiedState r = record();
  ASSERT_EQ(r.files().size(), 2u);
  for (const char* path : {"a.bin", "data/b.bin"}) {
    SCOPED_TRACE(path);
    ASSERT_NE(r.find(path), nullptr);
    EXPECT_EQ(r.find(path)->stamp, *platform::file_stamp(install_ / path));
  }
  EXPECT_EQ(r.find("c.bin"), nullptr);
}

TEST_F(VerifiedStateRun, PlaysCheckBelievesTheRecordAndRecordsWhatItRead) {
  const PublishedRelease release = publish();
  ASSERT_EQ(run().back(), "Done: ok 1.0.0");
  RecordOptions opts;
  opts.state_folder = state_;
  opts.clock = [] { return platform::file_time_now() + kHour; };

  test::write_file(install_ / "a.bin", std::string(3000, 'x'));
  forge_record(record_path(), install_, platform::file_time_now() + kHour);
  EXPECT_TRUE(check_installed_files(release.entries, install_, opts).empty());

  // Without a record every file is read; the check records those it found
  // in order, and the next check believes that.
  fs::remove(record_path());
  auto listed = check_installed_files(release.entries, install_, opts);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, "a.bin");
  std::vector<std::string> paths;
  const VerifiedState recorded = record();
  for (const VerifiedFile& f : recorded.files()) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"c.bin", "data/b.bin"}));

  // While an update run holds the folder's lock, the check records nothing:
  // that run writes the record.
  fs::remove(record_path());
  auto held = platform::try_lock_exclusive(lock_file_path(install_));
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(check_installed_files(release.entries, install_, opts).size(), 1u);
  EXPECT_FALSE(fs::exists(record_path()));
}

}  // namespace
}  // namespace orvanta
