// Updates of a file that has a chunk index: the part file is built from the
// installed copy and byte ranges of the new file, against nginx serving real
// signed releases and against the fault server for the answers nginx never
// gives. Whatever happens, the file in place is the release's, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/fault_server.h"
#include "support/nginx_server.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/update_fixture.h"
#include "updater/fetch/chunk_index.h"
#include "updater/fetch/download.h"
#include "updater/install/update_run.h"
#include "updater/install/verify.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using test::AccessLogEntry;
using test::ReleaseFile;
using test::ReleaseRecipe;
namespace fs = std::filesystem;
namespace reply = test::reply;
using test::kMiB;
using test::kPath;
using test::kTestChunker;
using test::mb;
using test::random_bytes;

// The bytes a Range header asks for ("bytes=a-b,c-d").
std::uint64_t range_bytes(std::string_view header) {
  std::uint64_t sum = 0;
  for (const auto& [first, last] : test::requested_ranges(header, SIZE_MAX)) sum += last - first + 1;
  return sum;
}

using test::drain;
using test::RunEvents;

// The update run against nginx, the installed copy of big.pak as the seed.
class DeltaUpdate : public test::UpdateFixture {
 protected:
  // Publishes `content` as big.pak with an index and installs `seed` as the
  // copy in place. Returns the index of the first request of the run in the
  // access log.
  std::size_t prepare(const std::string& seed, const std::string& content, ReleaseFile file = {}) {
    fs::remove_all(install_);
    file.path = kPath;
    file.bytes = content;
    file.chunk_index = true;
    file.chunker = kTestChunker;
    const std::size_t from = publish(std::move(file));
    test::write_file(install_ / kPath, seed);
    return from;
  }

  RunEvents run(int restarts = 0) {
    return UpdateFixture::run([this](UpdateOptions& options) { options.free_space = free_space_; }, restarts);
  }

  std::string index_uri() const { return "/releases/" + version() + "/chunks/" + kPath + ".chunks"; }
  std::string file_uri() const { return release_.file_path(kPath); }

  std::function<Result<std::uint64_t>(const fs::path&)> free_space_;  // empty: the real volume's
};

// Little comes from the server, but the part file is written whole next to
// the seed, which stays until the new copy is in place: the room the run
// needs is the whole file's.
TEST_F(DeltaUpdate, ARebuildNeedsRoomForTheWholeFileThoughLittleIsFetched) {
  const std::string base = random_bytes(4 * kMiB, 3);
  std::string content = base;
  content.replace(kMiB, 1000, random_bytes(1000, 4));
  struct Case {
    std::uint64_t free;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {4 * kMiB - 1, "not enough disk space in " + platform::path_to_utf8(install_) + ": 4.0 MB needed, 4.0 MB free"},
      {4 * kMiB, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free);
    const std::size_t from = prepare(base, content);
    free_space_ = [&](const fs::path&) -> Result<std::uint64_t> { return c.free; };
    const RunEvents events = run();
    EXPECT_EQ(events.error, c.error);
    if (c.error) {
      EXPECT_EQ(nginx_.access_log(from + 4).size(), from + 4) << "no request after the descriptors";
      EXPECT_EQ(test::read_file(install_ / kPath), base);
      continue;
    }
    std::uint64_t fetched = 0;
    for (const AccessLogEntry& e : file_requests(from, 2)) {
      if (e.uri == file_uri()) fetched += e.body_bytes;
    }
    EXPECT_LT(fetched, kMiB / 4);
    EXPECT_EQ(test::read_file(install_ / kPath), content);
  }
}

TEST_F(DeltaUpdate, EachPairInstallsExactlyAndFetchesOnlyWhatChanged) {
  const std::string base = random_bytes(4 * kMiB, 3);
  const std::string other = random_bytes(4 * kMiB, 4);
  // A change costs at most the chunks it touches: the one it is in and, when
  // it moves a cut, the next one.
  const std::uint64_t per_change = 2 * kTestChunker.max_size;
  auto rewrite = [&](std::string s, std::size_t at, std::size_t n) { return s.replace(at, n, other.substr(at, n)); };
  enum class Expect { Delta, WholeFileLogged, WholeFileSilent };
  struct Case {
    const char* name;
    std::string seed;
    std::string content;
    Expect expect;
    std::uint64_t at_least;  // of the new file's bytes, fetched
    std::uint64_t at_most;
  };
  const Case cases[] = {
      {"in-place edits", base,
       rewrite(rewrite(rewrite(base, kMiB / 2, 1000), 2 * kMiB, 1000), 3 * kMiB + kMiB / 2, 1000), Expect::Delta, 3000,
       3 * per_change},
      {"an insertion in the middle", base, base.substr(0, 2 * kMiB) + other.substr(0, 100000) + base.substr(2 * kMiB),
       Expect::Delta, 100000, 100000 + per_change},
      {"an append", base, base + other.substr(0, 300000), Expect::Delta, 300000, 300000 + per_change},
      {"a truncation", base, base.substr(0, 3 * kMiB), Expect::Delta, 0, per_change},
      {"reordered blocks", base,
       base.substr(2 * kMiB, kMiB) + base.substr(0, kMiB) + base.substr(3 * kMiB) + base.substr(kMiB, kMiB),
       Expect::Delta, 0, 4 * per_change},
      {"a seed larger than the new file", base, base.substr(0, kMiB) + base.substr(2 * kMiB), Expect::Delta, 0,
       per_change},
      {"unrelated content", base, other, Expect::WholeFileLogged, 0, 0},
      {"an empty seed", "", base, Expect::WholeFileSilent, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = prepare(c.seed, c.content);
    const RunEvents events = run();
    ASSERT_FALSE(events.error) << *events.error;
    EXPECT_TRUE(test::read_file(install_ / kPath) == c.content) << "the installed file differs";
    EXPECT_FALSE(fs::exists(install_ / "data/big.part"));
    EXPECT_FLOAT_EQ(events.last_fraction, 1.0f);
    EXPECT_TRUE(sleeps_.empty());

    const std::string head = "1 file(s) to download, " + mb(c.content.size()) + " MB";
    switch (c.expect) {
      case Expect::Delta: {
        const auto requests = file_requests(from, 2);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].uri, index_uri());
        EXPECT_EQ(requests[1].uri, file_uri());
        // Every changed place in one request: nginx answers them all at once.
        EXPECT_EQ(requests[1].status, 206);
        const std::uint64_t fetched = range_bytes(requests[1].range);
        EXPECT_GE(fetched, c.at_least);
        EXPECT_LE(fetched, c.at_most);
        EXPECT_EQ(events.logs,
                  (std::vector<std::string>{"Server version " + std::to_string(version_) + ".0.0 (2024-05-01)", head,
                                            "  " + kPath + ": " + mb(c.content.size() - fetched) + " MB reused, " +
                                                mb(fetched) + " MB downloaded",
                                            "  verified " + kPath}));
        break;
      }
      case Expect::WholeFileLogged:
      case Expect::WholeFileSilent: {
        const bool logged = c.expect == Expect::WholeFileLogged;
        const auto requests = file_requests(from, logged ? 2 : 1);
        std::vector<std::string> uris;
        for (const auto& r : requests) {
          uris.push_back(r.uri);
          EXPECT_EQ(r.range, "");
        }
        const std::vector<std::string> expected_uris =
            logged ? std::vector<std::string>{index_uri(), file_uri()} : std::vector<std::string>{file_uri()};
        EXPECT_EQ(uris, expected_uris);
        std::vector<std::string> logs = {"Server version " + std::to_string(version_) + ".0.0 (2024-05-01)", head};
        if (logged) logs.push_back("  " + kPath + ": 0.0 MB of 4.0 MB reusable - downloading the whole file");
        logs.push_back("  verified " + kPath);
        EXPECT_EQ(events.logs, logs);
        break;
      }
    }
  }
}

// A damaged index, or one the manifest describes otherwise, is never used:
// the part file is cleared and the file comes whole, after a line that says
// why.
TEST_F(DeltaUpdate, DamagedIndexFallsBackToTheWholeFile) {
  const std::string seed = random_bytes(2 * kMiB, 5);
  std::string content = seed;
  content.replace(kMiB, 5000, random_bytes(5000, 6));
  // A real index of the new file, to damage.
  const fs::path scratch = dir_ / "scratch.bin";
  test::write_file(scratch, content);
  const std::string index = encode_chunk_index(*index_file(scratch, kTestChunker));
  std::string flipped = index;
  flipped[flipped.size() / 2] ^= 1;
  const std::string short_one = index.substr(0, index.size() - CHUNK_INDEX_RECORD);
  const std::string at = "  " + kPath + ": chunk index /releases/";
  struct Case {
    const char* name;
    std::optional<std::string> served;
    std::optional<std::string> listed_sha256;
    std::optional<std::uint64_t> listed_size;
    std::string reason;  // after "chunk index {path}: "
  };
  const Case cases[] = {
      {"one bit flipped", flipped, std::nullopt, std::nullopt,
       "hash mismatch (expected " + test::sha256_hex(index) + ", got " + test::sha256_hex(flipped) + ")"},
      {"a wrong digest listed", std::nullopt, std::string(64, '0'), std::nullopt,
       "hash mismatch (expected " + std::string(64, '0') + ", got " + test::sha256_hex(index) + ")"},
      {"a record short", short_one, std::nullopt, std::nullopt,
       "size mismatch (expected " + std::to_string(index.size()) + " bytes, got " + std::to_string(short_one.size()) +
           ")"},
      // Damage the manifest vouches for (a publisher's bug): the index's own checks.
      {"a record short, as listed", short_one, test::sha256_hex(short_one), short_one.size(),
       std::to_string(short_one.size()) + " bytes where " +
           std::to_string((index.size() - CHUNK_INDEX_HEADER) / CHUNK_INDEX_RECORD) + " chunks take " +
           std::to_string(index.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseFile file;
    file.served_index = c.served;
    file.listed_index_sha256 = c.listed_sha256;
    file.listed_index_size = c.listed_size;
    const std::size_t from = prepare(seed, content, file);
    // A part file left by an earlier run goes too.
    test::write_file(install_ / "data/big.part", content.substr(0, 100000));
    const RunEvents events = run();
    ASSERT_FALSE(events.error) << *events.error;
    EXPECT_TRUE(test::read_file(install_ / kPath) == content);
    ASSERT_EQ(events.logs.size(), 4u);
    const std::string& line = events.logs[2];
    EXPECT_TRUE(line.starts_with(at + std::to_string(version_) + ".0.0/chunks/" + kPath + ".chunks: ")) << line;
    EXPECT_TRUE(line.ends_with(c.reason + " - downloading the whole file")) << line;
    const auto requests = file_requests(from, 2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].uri, index_uri());
    EXPECT_EQ(requests[1].uri, file_uri());
    EXPECT_EQ(requests[1].range, "") << "the part file was not cleared";
    EXPECT_EQ(requests[1].status, 200);
  }
}

// An index that its digests vouch for but that describes another file of
// the same size (a publisher's bug): every chunk is found in the installed
// copy, so the rebuilt file is that copy. The final digest catches it, and
// the file is fetched whole.
TEST_F(DeltaUpdate, ARebuiltFileThatFailsItsDigestIsFetchedWhole) {
  const std::string seed = random_bytes(2 * kMiB, 7);
  std::string content = seed;
  content.replace(kMiB / 2, 20000, random_bytes(20000, 8));
  const fs::path scratch = dir_ / "seed-index.bin";
  test::write_file(scratch, seed);
  const std::string wrong = encode_chunk_index(*index_file(scratch, kTestChunker));
  ReleaseFile file;
  file.served_index = wrong;
  file.listed_index_sha256 = test::sha256_hex(wrong);
  file.listed_index_size = wrong.size();
  const std::size_t from = prepare(seed, content, file);
  const RunEvents events = run(1);
  ASSERT_FALSE(events.error) << *events.error;
  EXPECT_TRUE(test::read_file(install_ / kPath) == content);
  EXPECT_EQ(events.last_fraction, 1.0f);
  EXPECT_FALSE(fs::exists(install_ / "data/big.part"));
  ASSERT_EQ(events.logs.size(), 4u);
  EXPECT_EQ(events.logs[2], "  " + kPath + ": the rebuilt file does not match (expected " + test::sha256_hex(content) +
                                ", got " + test::sha256_hex(seed) + ") - downloading the whole file");
  const auto requests = file_requests(from, 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].uri, index_uri());
  EXPECT_EQ(requests[1].uri, file_uri());
  EXPECT_EQ(requests[1].range, "") << "the rebuilt part was not cleared";
  EXPECT_EQ(requests[1].status, 200);
}

// download_file against the fault server, for answers to range requests
// that nginx never gives.
class DeltaAnswers : public ::testing::Test {
 protected:
  DeltaAnswers() {
    settings_ = server_.settings();
    options_.settings = &settings_;
    // A stalled answer fails within a fraction of a second.
    options_.transport = {5000ms, 400ms};
    options_.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
    // A request worth 12.5 KB, not what the index's request took: on a busy
    // machine that is long enough to merge the changed places into fewer
    // ranges than the cases count.
    options_.request_cost = 1ms;
    // Four changed places far apart: four ranges.
    content_ = seed_;
    for (std::size_t at : {kMiB / 4, kMiB, 2 * kMiB, 3 * kMiB}) content_.replace(at, 2000, random_bytes(2000, at));
    test::write_file(dir_ / "scratch.bin", content_);
    index_ = encode_chunk_index(*index_file(dir_ / "scratch.bin", kTestChunker));
    server_.on(kIndexPath, reply::status(200, index_));
  }

  FileEntry entry() const {
    return FileEntry{kPath, content_.size(), test::sha256_hex(content_),
                     ChunkIndexRef{kIndexPath, index_.size(), test::sha256_hex(index_)}};
  }

  // Installs the seed and runs download_file; the Log lines it sent.
  std::vector<std::string> download(Result<void>* result) {
    const fs::path local = dir_ / "game" / kPath;
    test::write_file(local, seed_);
    fs::remove(part_path(local));
    auto [tx, rx] = make_channel<UpdateEvent>();
    *result = download_file(entry(), local, kBase, tx, {0, content_.size()}, options_);
    if (*result) {
      EXPECT_TRUE(test::read_file(part_path(local)) == content_) << "the part file differs";
    }
    return drain(rx).logs;
  }

  // The Range header of each request for the file.
  std::vector<std::string> file_ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.path() == kBase + kPath) out.push_back(r.header("Range").value_or(""));
    }
    return out;
  }

  static constexpr const char* kIndexPath = "/releases/1.0.0/chunks/data/big.pak.chunks";
  const std::string kBase = "/releases/1.0.0/files/";
  test::FaultServer server_;
  test::TempDir dir_;
  Settings settings_;
  DownloadOptions options_;
  std::vector<std::chrono::milliseconds> sleeps_;
  const std::string seed_ = random_bytes(4 * kMiB, 9);
  std::string content_;
  std::string index_;
};

TEST_F(DeltaAnswers, EveryFormOfRangeAnswerBuildsTheFile) {
  const std::string whole = " - downloading the whole file";
  using reply::MultiRange;
  enum class Later { None, OneRangeEach, WhatIsLeft };
  struct Case {
    const char* name;
    std::function<test::FaultHandler(const std::string& content)> serve;
    Later later;           // the requests for ranges after the first
    std::string fallback;  // the reason of the fall-back line, "" when the ranges were used
    std::vector<std::chrono::milliseconds> sleeps;
  };
  const Case cases[] = {
      {"multipart, as nginx and Apache answer",
       [](const std::string& c) { return reply::byte_ranges(c, MultiRange::Multipart); },
       Later::None,
       "",
       {}},
      {"the first range only, then one per request",
       [](const std::string& c) { return reply::byte_ranges(c, MultiRange::FirstOnly); },
       Later::OneRangeEach,
       "",
       {}},
      {"one range from the first byte asked to the last",
       [](const std::string& c) { return reply::byte_ranges(c, MultiRange::Coalesced); },
       Later::None,
       "",
       {}},
      {"several ranges refused, one served",
       [](const std::string& c) {
         return reply::sequence({reply::status(400, "no"), reply::byte_ranges(c, MultiRange::Multipart)});
       },
       Later::OneRangeEach,
       "",
       {}},
      {"a multipart answer that stalls, then one in full",
       [](const std::string& c) {
         return reply::sequence(
             {reply::byte_ranges(c, MultiRange::Multipart, 30000), reply::byte_ranges(c, MultiRange::Multipart)});
       },
       Later::WhatIsLeft,
       "",
       {2000ms}},
      {"Range ignored: 200 with the whole file",
       [](const std::string& c) { return reply::file(c, false); },
       Later::None,
       "the server answers range requests with the whole file",
       {}},
      {"a file of another length",
       [](const std::string& c) {
         return reply::sequence({reply::byte_ranges(c + "x", MultiRange::Multipart), reply::file(c, false)});
       },
       Later::None,
       "the server's file is 4194305 bytes, the manifest lists 4194304",
       {}},
      {"a part without its Content-Range",
       [](const std::string& c) {
         return reply::sequence(
             {reply::status(206, "\r\n--b\r\nContent-Type: application/octet-stream\r\n\r\nxyz\r\n--b--\r\n",
                            {{"Content-Type", "multipart/byteranges; boundary=b"}}),
              reply::file(c, false)});
       },
       Later::None,
       "malformed multipart body: a part without a Content-Range",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on(kBase + kPath, c.serve(content_));
    const std::size_t before = file_ranges().size();
    sleeps_.clear();
    Result<void> result;
    const auto logs = download(&result);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(sleeps_, c.sleeps);
    auto ranges = file_ranges();
    ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_FALSE(ranges.empty());
    // The first request asks for every changed place at once.
    EXPECT_EQ(std::count(ranges[0].begin(), ranges[0].end(), ','), 3) << ranges[0];
    ASSERT_EQ(logs.size(), 1u);
    if (c.fallback.empty()) {
      EXPECT_TRUE(logs[0].starts_with("  " + kPath + ": ") && logs[0].ends_with(" MB downloaded")) << logs[0];
      switch (c.later) {
        case Later::None:
          EXPECT_EQ(ranges.size(), 1u);
          break;
        case Later::OneRangeEach:
          EXPECT_GE(ranges.size(), 4u);
          for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_EQ(ranges[i].find(','), std::string::npos);
          break;
        case Later::WhatIsLeft:
          // What the stalled answer brought is not asked for again.
          ASSERT_EQ(ranges.size(), 2u);
          EXPECT_LT(std::count(ranges[1].begin(), ranges[1].end(), ','), 3) << ranges[1];
          break;
      }
    } else {
      EXPECT_EQ(logs[0], "  " + kPath + ": " + c.fallback + whole);
      // Then the whole file, from its first byte.
      EXPECT_EQ(ranges.back(), "");
    }
  }
}

}  // namespace
}  // namespace orvanta
