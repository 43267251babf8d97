// Files with a patch from the release before: an installed file whose digest
// the run knows (verification read it, or the folder's record vouches for it)
// is made from the patch alone, fetched and checked, applied and checked; a
// patch that does not make the file (another base, one that inflates past
// the file, a damaged one, none on the server) costs its chunks, or the whole
// file, never a wrong one; a run killed while it fetches or applies a patch
// is finished exactly by the next. Real signed releases on nginx.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/file_stamp.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/update_fixture.h"
#include "updater/fetch/file_patch.h"
#include "updater/install/update_run.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using test::AccessLogEntry;
using test::ReleaseFile;
using test::ReleaseRecipe;
namespace fs = std::filesystem;
using test::kMiB;
using test::kPath;
using test::kTestChunker;

std::string noise(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// What a release does to a file: its bytes shifted by an insertion, and a few
// changed in many places (a tar whose member headers all changed).
std::string next_release_of(const std::string& v1, std::size_t edits) {
  std::string v2 = "a new header" + v1;
  for (std::size_t i = 1; i <= edits; ++i) v2.replace(i * v2.size() / (edits + 1), 16, noise(16, i));
  return v2;
}

// The same length, a few bytes changed in many places: verification hashes
// the old copy, so its digest is known.
std::string edited(const std::string& v1, std::size_t edits) {
  std::string v2 = v1;
  for (std::size_t i = 1; i <= edits; ++i) v2.replace(i * v2.size() / (edits + 1), 40, noise(40, i));
  return v2;
}

// The file with its chunk index and pack, and a patch from `from`.
ReleaseFile patched(const std::string& content, const std::optional<std::string>& from, bool chunks = true) {
  ReleaseFile f = ReleaseFile::text(kPath, content);
  f.chunk_index = chunks;
  f.chunker = kTestChunker;
  f.pack = chunks;
  f.patch_from = from;
  return f;
}

using test::RunEvents;

class PatchFill : public test::UpdateFixture {
 protected:
  // `restarts`: a patch that did not make the file begins it again.
  RunEvents run(int restarts = 0) {
    return UpdateFixture::run(
        [this](UpdateOptions& options) {
          options.record.state_folder = dir_ / "records";
          // The record is written well after the files' times: it vouches for them.
          options.record.clock = [] { return platform::file_time_now() + 10 * RACY_WINDOW_NS; };
        },
        restarts);
  }

  std::string local_text() const { return (install_ / kPath).string(); }
};

// The installed copy's digest known either way: read by verification (the
// new file is as long as the old one, so the old one is hashed), or vouched
// for by the record of the run that installed it (another length: nothing
// is read). Only the patch is fetched, and it is a fraction of the file.
TEST_F(PatchFill, AnUpdateFetchesOnlyThePatch) {
  const std::string v1 = noise(3 * kMiB, 1);
  struct Case {
    const char* name;
    std::string v2;
  };
  const Case cases[] = {{"hashed by verification", edited(v1, 5)}, {"vouched for by the record", next_release_of(v1, 40)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    const std::size_t first = publish(patched(v1, std::nullopt));
    RunEvents events = run();
    ASSERT_FALSE(events.error) << *events.error;
    ASSERT_TRUE(test::read_file(install_ / kPath) == v1);
    (void)first;

    const std::size_t from = publish(patched(c.v2, v1));
    events = run();
    ASSERT_FALSE(events.error) << *events.error;
    EXPECT_TRUE(test::read_file(install_ / kPath) == c.v2);
    const auto requests = file_requests(from, 1);
    ASSERT_EQ(requests.size(), 1u) << "the patch alone";
    EXPECT_EQ(requests[0].uri, release_.entries[0].patch->path);
    EXPECT_EQ(requests[0].status, 200);
    EXPECT_EQ(requests[0].body_bytes, release_.entries[0].patch->size);
    EXPECT_LT(release_.entries[0].patch->size, 40000u);
    ASSERT_EQ(events.logs.size(), 4u);
    EXPECT_EQ(events.logs[2], "  " + kPath + ": patched from " + local_text() + " (0.0 MB downloaded)");
    EXPECT_FALSE(fs::exists(install_ / "data/big.part-patch"));
    EXPECT_FALSE(fs::exists(install_ / "data/big.part"));
  }
}

// What a killed run left of the patch is resumed with a Range request; what
// it left of another patch (a release came between the runs) fails the
// digest and is fetched once more whole.
TEST_F(PatchFill, APatchLeftByAKilledRunIsResumed) {
  const std::string v1 = noise(2 * kMiB, 8);
  const std::string v2 = edited(v1, 30);
  struct Case {
    const char* name;
    bool of_this_patch;
    std::vector<std::string> ranges;  // of the patch's requests
  };
  const Case cases[] = {{"half of this patch", true, {"bytes=HALF-"}}, {"half of another", false, {"bytes=HALF-", ""}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    test::write_file(install_ / kPath, v1);
    const std::size_t from = publish(patched(v2, v1));
    const FilePatchRef& ref = *release_.entries[0].patch;
    const std::string patch = test::read_file(nginx_.root() / ref.path.substr(1));
    const std::size_t half = patch.size() / 2;
    test::write_file(install_ / "data/big.part-patch", c.of_this_patch ? patch.substr(0, half) : noise(half, 9));
    const RunEvents events = run();
    ASSERT_FALSE(events.error) << *events.error;
    EXPECT_TRUE(test::read_file(install_ / kPath) == v2);
    ASSERT_EQ(events.logs.size(), 4u) << ::testing::PrintToString(events.logs);
    EXPECT_TRUE(events.logs[2].starts_with("  " + kPath + ": patched from ")) << events.logs[2];
    const auto requests = file_requests(from, c.ranges.size());
    ASSERT_EQ(requests.size(), c.ranges.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      std::string range = c.ranges[i];
      if (auto at = range.find("HALF"); at != std::string::npos) range.replace(at, 4, std::to_string(half));
      EXPECT_EQ(requests[i].uri, ref.path);
      EXPECT_EQ(requests[i].range, range);
    }
    EXPECT_FALSE(fs::exists(install_ / "data/big.part-patch"));
  }
}

// Whatever keeps a patch from making the file, the file comes from its
// chunks (the pack, here), or whole where it has none, and the log says why.
TEST_F(PatchFill, APatchThatDoesNotMakeTheFileCostsItsChunksNeverAWrongFile) {
  const std::string v1 = noise(2 * kMiB, 3);
  const std::string v2 = edited(v1, 10);
  auto patch_of = [](const std::string& from, const std::string& to) {
    auto made = make_patch({reinterpret_cast<const unsigned char*>(from.data()), from.size()},
                           {reinterpret_cast<const unsigned char*>(to.data()), to.size()}, PatchMaking{.level = 3});
    return made && *made ? **made : std::string();
  };
  // As the release's own patch is made; one of its bytes changed.
  std::string damaged = patch_of(v1, v2);
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x20);
  // A patch of the file and a byte more; one from other bytes.
  const std::string inflating = patch_of(v1, v2 + "x");
  // From the new file itself: it takes its changed bytes from the base too.
  const std::string other_base = patch_of(v2, v2);
  ASSERT_FALSE(inflating.empty() || other_base.empty());
  struct Case {
    const char* name;
    std::function<void(ReleaseFile&)> change;
    bool chunks;
    std::string reason;  // after "patch {path}: "
    const char* then;
  };
  const Case cases[] = {
      {"made from another base", [&](ReleaseFile& f) { f.repatch = [&](std::string& p) { p = other_base; }; }, true,
       "the patched file does not match (expected " + test::sha256_hex(v2) + ", got ", " - using its chunks"},
      {"inflating past the file", [&](ReleaseFile& f) { f.repatch = [&](std::string& p) { p = inflating; }; }, true,
       "inflates past its " + std::to_string(v2.size()) + " bytes", " - using its chunks"},
      {"damaged on the server", [&](ReleaseFile& f) { f.served_patch = damaged; }, true, "hash mismatch (expected ",
       " - using its chunks"},
      {"not on the server", [](ReleaseFile& f) { f.patch_on_server = false; }, true, "GET ", " - using its chunks"},
      {"not on the server, no chunks", [](ReleaseFile& f) { f.patch_on_server = false; }, false, "GET ",
       " - downloading the whole file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    test::write_file(install_ / kPath, v1);
    ReleaseFile file = patched(v2, v1, c.chunks);
    c.change(file);
    const std::size_t from = publish(file);
    const RunEvents events = run(1);
    ASSERT_FALSE(events.error) << *events.error;
    EXPECT_TRUE(test::read_file(install_ / kPath) == v2);
    // The chunks' own line follows where they are used.
    ASSERT_EQ(events.logs.size(), c.chunks ? 5u : 4u) << ::testing::PrintToString(events.logs);
    const std::string begins = "  " + kPath + ": patch " + release_.entries[0].patch->path + ": " + c.reason;
    EXPECT_TRUE(events.logs[2].starts_with(begins)) << events.logs[2] << "\n" << begins;
    EXPECT_TRUE(events.logs[2].ends_with(c.then)) << events.logs[2];
    const auto requests = file_requests(from, 2);
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].uri, release_.entries[0].patch->path);
    EXPECT_NE(requests[1].uri, release_.entries[0].patch->path) << "a patch is tried once";
    EXPECT_FALSE(fs::exists(install_ / "data/big.part-patch"));
  }
}

// A copy whose digest is not the patch's base (the player changed it, or it
// is from two releases ago) is not patched at all: its chunks are used.
TEST_F(PatchFill, AnInstalledCopyOfAnotherDigestIsNoBase) {
  const std::string v1 = noise(2 * kMiB, 5);
  const std::string v2 = edited(v1, 10);
  std::string changed = v1;
  changed[1000] = static_cast<char>(changed[1000] ^ 1);
  test::write_file(install_ / kPath, changed);
  const std::size_t from = publish(patched(v2, v1));
  const RunEvents events = run();
  ASSERT_FALSE(events.error) << *events.error;
  EXPECT_TRUE(test::read_file(install_ / kPath) == v2);
  for (const auto& r : file_requests(from, 2)) EXPECT_NE(r.uri, release_.entries[0].patch->path);
  ASSERT_EQ(events.logs.size(), 4u);
  EXPECT_TRUE(events.logs[2].ends_with(" MB downloaded")) << events.logs[2];
}

// orvanta-update killed at random moments while it fetches the patch (and
// once as soon as it applies it): each next run resumes the patch where the
// killed one left it, and the last ends exactly on the new file.
TEST(PatchKilled, ARunKilledInAPatchFillIsFinishedByTheNext) {
  test::NginxOptions slow;
  // Slow enough that a run is still fetching when it is killed.
  slow.server_config = "    location ~ \\.patch$ { limit_rate 256k; }\n";
  test::NginxServer server(slow);
  test::ReleaseSigner signer;
  test::TempDir dir;
  const std::string v1 = noise(4 * kMiB, 6);
  // 16 new bytes in every 160: a patch of about half a megabyte, where every
  // chunk changed (the chunks' plan is the whole file).
  std::string v2 = v1;
  // The same length: verification reads the old copy, whose digest the record
  // of a run just done would not vouch for yet (its times are too recent).
  const std::string edits = noise(v1.size() / 10 + 16, 7);
  for (std::size_t at = 0; at + 16 <= v2.size(); at += 160) v2.replace(at, 16, edits, at / 10, 16);
  const fs::path install = dir / "Orvanta Racing Reborn";
  const test::ProcessOptions p = test::update_tool(ORVANTA_UPDATE_EXE, server, signer, dir);
  const ReleaseFile exe = ReleaseFile::text("Orvanta Racing.exe", "#!/bin/sh\n");
  ReleaseRecipe recipe;
  recipe.files = {patched(v1, std::nullopt), exe};
  test::publish_release(server.root(), signer, recipe);
  ASSERT_EQ(test::run_command(p, nullptr, std::chrono::minutes(2)), 0) << test::read_file(dir / "err.txt");
  ASSERT_TRUE(test::read_file(install / kPath) == v1);

  recipe.version = "2.0.0";
  recipe.files = {patched(v2, v1), exe};
  const auto published = test::publish_release(server.root(), signer, recipe);
  const std::uint64_t patch_size = published.entries[0].patch->size;
  ASSERT_GT(patch_size, 256u * 1024) << "long enough to be killed while it comes";
  std::mt19937_64 random(::testing::UnitTest::GetInstance()->random_seed());
  const fs::path patch = install / "data/big.part-patch";
  const fs::path part = install / "data/big.part";
  for (int kill = 0; kill < 4; ++kill) {
    // A moment: when the patch's file first holds at least this much, or
    // (the last time) when the part file appears.
    const std::uint64_t at = 1 + random() % (patch_size - 1);
    SCOPED_TRACE("killed at " + (kill < 3 ? std::to_string(at) + " bytes of the patch" : "its applying"));
    ASSERT_TRUE(test::kill_when(p, [&] {
      std::error_code ec;
      if (kill == 3) return fs::exists(part, ec);
      const auto size = fs::file_size(patch, ec);
      return !ec && size >= at;
    }));
    EXPECT_TRUE(test::read_file(install / kPath) == v1 || test::read_file(install / kPath) == v2);
  }
  ASSERT_EQ(test::run_command(p, nullptr, std::chrono::minutes(2)), 0) << test::read_file(dir / "err.txt");
  EXPECT_TRUE(test::read_file(install / kPath) == v2);
  EXPECT_FALSE(fs::exists(patch));
  EXPECT_FALSE(fs::exists(part));
  // The last run made the file from the patch (or found it done: the run
  // before was done before it was killed), or (killed while it applied
  // it, with much of the file in the part file already) from that part and
  // ranges of the file, if they cost less than the rest of the patch; it
  // never fetched the file whole, nor the pack, and every request of the
  // patch but the first went on where the one before had stopped
  const std::string out = test::read_file(dir / "out.txt");
  EXPECT_TRUE(out.find("  " + kPath + ": patched from ") != std::string::npos ||
              out.find(" MB reused, ") != std::string::npos || out.find("All files up to date.") != std::string::npos)
      << out;
  // (nginx logs a request a killed run left only once it notices, so some
  // may be missing here.)
  std::size_t whole_patch_requests = 0;
  for (const auto& r : server.access_log()) {
    if (r.uri == "/releases/2.0.0/files/" + kPath) {
      EXPECT_NE(r.range, "") << "never the whole file";
    }
    EXPECT_FALSE(r.uri.ends_with(".pack")) << r.uri;
    if (r.uri == published.entries[0].patch->path && r.range.empty()) ++whole_patch_requests;
  }
  EXPECT_LE(whole_patch_requests, 1u) << "each run after the first resumed the patch";
}

}  // namespace
}  // namespace orvanta
