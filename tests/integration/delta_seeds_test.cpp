// Where a changed file's bytes come from besides its own old copy: another
// file in place with the same content, the old copy of a renamed or moved
// file, a seed chunk that turns out wrong, a sparse seed, the seeds' time
// budget, and a part file that cannot be written. Real signed releases on
// nginx, the whole update run.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/nginx_server.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/update_fixture.h"
#include "updater/fetch/chunk_index.h"
#include "updater/install/update_run.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using test::AccessLogEntry;
using test::ReleaseFile;
using test::ReleaseRecipe;
namespace fs = std::filesystem;
using test::kMiB;
using test::kQuick;
using test::kTestChunker;
using test::mb;
using test::random_bytes;

using test::RunEvents;

class DeltaSeeds : public test::UpdateFixture {
 protected:
  // `restarts`: a copy that failed its digest begins the file again.
  RunEvents run(int restarts = 0) {
    return UpdateFixture::run(
        [](UpdateOptions& options) {
          options.free_space = [](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{1} << 40; };
        },
        restarts);
  }

  std::string head() const { return "Server version " + version() + " (2024-05-01)"; }
  std::string local(const std::string& path) const { return platform::path_to_utf8(install_ / path); }
};

// A file whose content is in place under another name is copied from there,
// checked by its digest as it is copied: no request for it at all.
TEST_F(DeltaSeeds, ContentInPlaceUnderAnotherNameIsCopied) {
  const std::string asset = random_bytes(4 * kMiB, 1);
  const std::string other = random_bytes(4 * kMiB, 2);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> installed;  // path, content
    std::vector<ReleaseFile> release;
    std::string fetched_path;  // the file the run installs
    std::string copied_from;   // "" when it is downloaded
  };
  const Case cases[] = {
      {"renamed", {{"data/old name.pak", asset}}, {ReleaseFile::text("data/new name.pak", asset)}, "data/new name.pak",
       "data/old name.pak"},
      {"moved to another folder", {{"old/assets.pak", asset}}, {test::chunked("data/assets.pak", asset, false)},
       "data/assets.pak", "old/assets.pak"},
      {"a second copy of a listed file", {{"a.pak", asset}},
       {ReleaseFile::text("a.pak", asset), ReleaseFile::text("b.pak", asset)}, "b.pak", "a.pak"},
      // Of the same size but not the same bytes: the copy fails its digest
      // and the file comes from the server.
      {"an unlisted file of the same size", {{"old.pak", other}}, {ReleaseFile::text("new.pak", asset)}, "new.pak", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    for (const auto& [path, content] : c.installed) test::write_file(install_ / path, content);
    const std::size_t from = publish(c.release);
    const RunEvents events = run(1);
    ASSERT_FALSE(events.error) << *events.error;
    EXPECT_TRUE(test::read_file(install_ / c.fetched_path) == asset);
    std::vector<std::string> logs = {head(), "1 file(s) to download, 4.0 MB"};
    if (!c.copied_from.empty()) logs.push_back("  " + c.fetched_path + ": copied from " + local(c.copied_from));
    logs.push_back("  verified " + c.fetched_path);
    EXPECT_EQ(events.logs, logs);
    const auto requests = file_requests(from, c.copied_from.empty() ? 1 : 0);
    if (c.copied_from.empty()) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].uri, release_.file_path(c.fetched_path));
    } else {
      EXPECT_TRUE(requests.empty()) << requests[0].uri;
    }
  }
}

// The old copy of a file that moved, and changed on the way: its chunks come
// from the unlisted old copy and only the change from the server.
TEST_F(DeltaSeeds, AMovedAndChangedFileTakesItsChunksFromItsOldCopy) {
  const std::string old_copy = random_bytes(4 * kMiB, 3);
  std::string content = old_copy;
  content.replace(2 * kMiB, 3000, random_bytes(3000, 4));
  test::write_file(install_ / "old place/track.pak", old_copy);
  const std::size_t from = publish({test::chunked("data/track.pak", content, false)});
  const RunEvents events = run(1);
  ASSERT_FALSE(events.error) << *events.error;
  EXPECT_TRUE(test::read_file(install_ / "data/track.pak") == content);
  const auto requests = file_requests(from, 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].uri, release_.file_path("data/track.pak"));
  EXPECT_EQ(requests[1].status, 206);
  EXPECT_LE(requests[1].body_bytes, 2 * kTestChunker.max_size);
  ASSERT_EQ(events.logs.size(), 4u);
  EXPECT_EQ(events.logs[2], "  data/track.pak: " + mb(content.size() - requests[1].body_bytes) + " MB reused, " +
                                mb(requests[1].body_bytes) + " MB downloaded");
}

// The index names a seed chunk that is not the file's (here: the index's
// fingerprint of the last chunk is that of the seed's last chunk, which has
// other bytes): the copy checks the digest and fetches that chunk alone.
TEST_F(DeltaSeeds, ASeedChunkThatFailsItsDigestCostsThatChunkOnly) {
  const std::string content = random_bytes(2 * kMiB + 5000, 5);
  test::write_file(dir_ / "new.bin", content);
  const ChunkIndex index = *index_file(dir_ / "new.bin", kTestChunker);
  const IndexedChunk last = index.chunks.back();
  const std::size_t last_at = content.size() - last.length;
  // A seed whose last chunk has the same place and length and other bytes.
  std::optional<ChunkIndex> seed_index;
  std::string seed;
  for (std::uint64_t s = 100; s < 200 && !seed_index; ++s) {
    seed = content.substr(0, last_at) + random_bytes(last.length, s);
    test::write_file(dir_ / "seed.bin", seed);
    auto cut = index_file(dir_ / "seed.bin", kTestChunker);
    if (cut->chunks.size() == index.chunks.size() && cut->chunks.back().length == last.length) seed_index = *cut;
  }
  ASSERT_TRUE(seed_index);
  ChunkIndex lying = index;
  lying.chunks.back().fingerprint = seed_index->chunks.back().fingerprint;
  const std::string served = encode_chunk_index(lying);
  ReleaseFile file = test::chunked("data/big.pak", content, false);
  file.served_index = served;
  file.listed_index_sha256 = test::sha256_hex(served);
  file.listed_index_size = served.size();
  test::write_file(install_ / "data/big.pak", seed);
  const std::size_t from = publish({file});
  const RunEvents events = run();
  ASSERT_FALSE(events.error) << *events.error;
  EXPECT_TRUE(test::read_file(install_ / "data/big.pak") == content);
  const auto requests = file_requests(from, 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(last_at) + "-" + std::to_string(content.size() - 1));
  EXPECT_EQ(events.logs[2], "  data/big.pak: " + mb(last_at) + " MB reused, " + mb(last.length) + " MB downloaded");
}

// A seed is read only where it holds data: the old copy at the middle of a
// sparse file of 1 TiB is found, though reading the holes before it would
// take far longer than the seeds may.
TEST_F(DeltaSeeds, ASparseSeedIsReadWhereItHoldsData) {
  const std::string old_copy = random_bytes(4 * kMiB, 6);
  std::string content = old_copy;
  content.replace(kMiB, 2000, random_bytes(2000, 7));
  const fs::path seed = install_ / "data/big.pak";
  test::write_file(seed, "");
  {
    const int fd = ::open(seed.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, old_copy.data(), old_copy.size(), off_t{1} << 39), static_cast<ssize_t>(old_copy.size()));
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
    ::close(fd);
  }
  const std::size_t from = publish({test::chunked("data/big.pak", content, false)});
  const RunEvents events = run();
  ASSERT_FALSE(events.error) << *events.error;
  EXPECT_TRUE(test::read_file(install_ / "data/big.pak") == content);
  const auto requests = file_requests(from, 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].status, 206);
  EXPECT_LE(requests[1].body_bytes, 2 * kTestChunker.max_size);
}

// The seeds are looked through within a time budget: with a clock that has
// run past it at once, the first look at the clock ends the search and the
// file comes whole, with its line.
TEST_F(DeltaSeeds, TheSeedsTimeBudgetEndsTheSearch) {
  const std::string old_copy = random_bytes(4 * kMiB, 8);
  std::string content = old_copy;
  content.replace(kMiB, 2000, random_bytes(2000, 9));
  // 16 MiB before the old copy: far more chunks than are cut between two
  // looks at the clock.
  test::write_file(install_ / "data/big.pak", random_bytes(16 * kMiB, 10) + old_copy);
  const std::size_t from = publish({test::chunked("data/big.pak", content, false)});
  auto [tx, rx] = make_channel<UpdateEvent>();
  int asked = 0;
  const auto start = std::chrono::steady_clock::now();
  DownloadOptions options{&settings_, kQuick, [](std::chrono::milliseconds) {}};
  options.clock = [&] { return start + std::chrono::hours(++asked); };
  const FileEntry& entry = release_.entries[0];
  auto result = download_file(entry, install_ / "data/big.pak", release_.base_url, tx, {0, entry.size}, options);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(test::read_file(part_path(install_ / "data/big.pak")) == content);
  EXPECT_EQ(asked, 2) << "once to set the deadline, once to find it passed";
  std::vector<std::string> logs;
  UpdateEvent ev;
  while (rx.try_receive(ev) == ReceiveStatus::Item) {
    if (auto* l = std::get_if<event::Log>(&ev)) logs.push_back(l->line);
  }
  EXPECT_EQ(logs, std::vector<std::string>{"  data/big.pak: 0.0 MB of 4.0 MB reusable - downloading the whole file"});
  const auto requests = nginx_.access_log(from + 2);
  ASSERT_EQ(requests.size(), from + 2);
  EXPECT_EQ(requests.back().range, "");
}

// A part file that cannot be written in the middle of a fill (a full disk)
// ends the run at once, with a text that names the file first; the whole
// file is not tried on the same disk.
TEST_F(DeltaSeeds, APartFileThatCannotBeWrittenEndsTheRunNamingTheFile) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 8 * kMiB) GTEST_SKIP() << "file size limit too low";
  const std::string old_copy = random_bytes(4 * kMiB, 11);
  std::string content = old_copy;
  content.replace(3 * kMiB, 2000, random_bytes(2000, 12));
  test::write_file(install_ / "data/big.pak", old_copy);
  const std::size_t from = publish({test::chunked("data/big.pak", content, false)});
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = before;
  limit.rlim_cur = 2 * kMiB;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const RunEvents events = run();
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(events.error,
            "data/big.pak: " + platform::path_to_utf8(install_ / "data/big.part") + ": File too large (os error 27)");
  EXPECT_TRUE(test::read_file(install_ / "data/big.pak") == old_copy);
  for (const AccessLogEntry& e : file_requests(from, 1)) {
    if (e.uri == release_.file_path("data/big.pak")) {
      EXPECT_NE(e.range, "") << "no whole-file download";
    }
  }
}

}  // namespace
}  // namespace orvanta
