// The delta fill against servers that do not answer as nginx does: a shared
// cache (the real Varnish of server/cache/) that refuses several ranges in one
// request, a server that answers each range with a single byte, and a run
// killed (SIGKILL) at random moments of a pack fill, finished by the next run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/cached_server.h"
#include "support/fault_server.h"
#include "support/nginx_server.h"
#include "support/process.h"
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
using test::kPath;
using test::kQuick;
using test::kTestChunker;
using test::random_bytes;

// Words of a small alphabet: compresses to about half.
std::string compressible(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out;
  out.reserve(size);
  while (out.size() < size) out.push_back(random() % 9 == 0 ? ' ' : static_cast<char>('a' + random() % 16));
  return out;
}

// `base` with `count` pieces of 2000 bytes rewritten, spread evenly.
std::string with_changes(std::string base, std::size_t count, std::uint64_t seed) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = (2 * i + 1) * base.size() / (2 * count);
    base.replace(at, 2000, random_bytes(2000, seed + i));
  }
  return base;
}

using test::drain;
using test::RunEvents;

// Through Varnish a request for several ranges gets 416: the fill goes on
// with one range a request, and merges the changed places until it needs no
// more than MAX_SINGLE_RANGE_REQUESTS (32) of them. The plain file and the
// pack alike.
TEST(DeltaThroughACache, OneRangeARequestAndNoMoreThan32Requests) {
  test::CachedDownloadServer server;
  test::ReleaseSigner signer;
  test::TempDir dir;
  Settings s = server.settings();
  s.release_public_key = signer.public_key_hex();
  struct Case {
    const char* name;
    std::string old_copy;
    std::size_t changes;
    bool pack;
  };
  const Case cases[] = {
      {"4 places, the file", random_bytes(4 * kMiB, 1), 4, false},
      {"40 places, the file", random_bytes(16 * kMiB, 2), 40, false},
      {"40 places, the pack", compressible(16 * kMiB, 3), 40, true},
  };
  int version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path install = dir / ("game" + std::to_string(version));
    const std::string content = with_changes(c.old_copy, c.changes, 100);
    test::write_file(install / kPath, c.old_copy);
    ReleaseRecipe recipe;
    recipe.version = std::to_string(++version) + ".0.0";
    recipe.files = {test::chunked(kPath, content, c.pack)};
    const auto release = test::publish_release(server.origin().root(), signer, recipe);
    const std::size_t from = server.client_log().size();
    auto [tx, rx] = make_channel<UpdateEvent>();
    std::vector<std::chrono::milliseconds> sleeps;
    UpdateOptions options{&s, kQuick, [&](std::chrono::milliseconds d) { sleeps.push_back(d); }};
    options.free_space = [](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{1} << 40; };
    // A request worth 12.5 KB: the changed places stay apart.
    options.request_cost = 1ms;
    run_update_with(tx, install, std::nullopt, "/releases", options);
    const RunEvents events = drain(rx);
    ASSERT_FALSE(events.error) << *events.error;
    EXPECT_TRUE(test::read_file(install / kPath) == content);
    EXPECT_TRUE(sleeps.empty());
    ASSERT_EQ(events.logs.size(), 4u);
    EXPECT_TRUE(events.logs[2].ends_with(" MB downloaded")) << events.logs[2];

    const auto log = server.client_log(from + 6);
    const std::string fetched = c.pack ? "/releases/" + recipe.version + "/chunks/" + kPath + ".pack"
                                       : release.file_path(kPath);
    std::vector<AccessLogEntry> ranges;
    for (std::size_t i = from; i < log.size(); ++i) {
      if (log[i].uri == fetched) ranges.push_back(log[i]);
    }
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].status, 416) << ranges[0].range;
    EXPECT_GT(std::count(ranges[0].range.begin(), ranges[0].range.end(), ','), 0) << ranges[0].range;
    std::uint64_t bytes = 0;
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].status, 206);
      EXPECT_EQ(ranges[i].range.find(','), std::string::npos) << ranges[i].range;
      bytes += ranges[i].body_bytes;
    }
    EXPECT_LE(ranges.size() - 1, std::min<std::size_t>(c.changes, 32));
    EXPECT_LT(bytes, content.size() / 2);
  }
}

// A server that answers a request for several ranges with the whole file
// (nginx with max_ranges 1, as Apache with MaxRanges 1): its body is left,
// and the fill asks one range a request.
TEST(DeltaAgainstAServerOfOneRange, AskedOneRangeARequestAfterAWholeFileAnswer) {
  test::NginxOptions one_range;
  one_range.server_config = "    max_ranges 1;\n";
  test::NginxServer server(one_range);
  test::ReleaseSigner signer;
  test::TempDir dir;
  Settings s = server.settings();
  s.release_public_key = signer.public_key_hex();
  const std::string old_copy = random_bytes(4 * kMiB, 6);
  const std::string content = with_changes(old_copy, 4, 400);
  test::write_file(dir / "game" / kPath, old_copy);
  ReleaseRecipe recipe;
  recipe.files = {test::chunked(kPath, content, false)};
  const auto release = test::publish_release(server.root(), signer, recipe);
  auto [tx, rx] = make_channel<UpdateEvent>();
  UpdateOptions options{&s, kQuick, [](std::chrono::milliseconds) { FAIL() << "no pause expected"; }};
  options.request_cost = 1ms;
  run_update_with(tx, dir / "game", std::nullopt, "/releases", options);
  const RunEvents events = drain(rx);
  ASSERT_FALSE(events.error) << *events.error;
  EXPECT_TRUE(test::read_file(dir / "game" / kPath) == content);
  std::vector<AccessLogEntry> ranges;
  for (const auto& e : server.access_log(4 + 1 + 5)) {
    if (e.uri == release.file_path(kPath)) ranges.push_back(e);
  }
  ASSERT_EQ(ranges.size(), 5u);
  EXPECT_EQ(ranges[0].status, 200);
  EXPECT_EQ(std::count(ranges[0].range.begin(), ranges[0].range.end(), ','), 3) << ranges[0].range;
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    EXPECT_EQ(ranges[i].status, 206);
    EXPECT_EQ(ranges[i].range.find(','), std::string::npos) << ranges[i].range;
  }
  ASSERT_EQ(events.logs.size(), 4u);
  EXPECT_TRUE(events.logs[2].ends_with(" MB downloaded")) << events.logs[2];
}

// A server that answers each range request with one valid byte: each request
// that brings less than the floor is a failed attempt, and after
// MAX_ATTEMPTS of them the file comes whole, with its line.
TEST(DeltaAgainstAStingyServer, OneByteARangeUsesUpTheAttempts) {
  test::FaultServer server;
  test::TempDir dir;
  const Settings s = server.settings();
  const std::string seed = random_bytes(4 * kMiB, 4);
  const std::string content = with_changes(seed, 4, 200);
  test::write_file(dir / "scratch.bin", content);
  const std::string index = encode_chunk_index(*index_file(dir / "scratch.bin", kTestChunker));
  const std::string index_path = "/releases/1.0.0/chunks/data/big.pak.chunks";
  server.on(index_path, test::reply::status(200, index));
  const auto whole = test::reply::file(content, false);
  server.on("/releases/1.0.0/files/" + kPath,
            [&](const test::HttpRequest& request, test::FaultConnection& connection) {
              const auto range = request.header("Range");
              if (!range) return whole(request, connection);
              const auto asked = test::requested_ranges(*range, content.size());
              const std::size_t at = asked.front().first;
              connection.send(test::response_head(
                                  206, {{"Content-Range", "bytes " + std::to_string(at) + "-" + std::to_string(at) +
                                                              "/" + std::to_string(content.size())},
                                        {"Content-Length", "1"}}) +
                              content.substr(at, 1));
            });
  const fs::path local = dir / "game" / kPath;
  test::write_file(local, seed);
  const FileEntry entry{kPath, content.size(), test::sha256_hex(content),
                        ChunkIndexRef{index_path, index.size(), test::sha256_hex(index)}};
  std::vector<std::chrono::milliseconds> sleeps;
  DownloadOptions options{&s, kQuick, [&](std::chrono::milliseconds d) { sleeps.push_back(d); }};
  auto [tx, rx] = make_channel<UpdateEvent>();
  auto result = download_file(entry, local, "/releases/1.0.0/files/", tx, {0, content.size()}, options);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(test::read_file(part_path(local)) == content);
  std::vector<std::string> ranges;
  for (const auto& r : server.requests()) {
    if (r.path() == "/releases/1.0.0/files/" + kPath) ranges.push_back(r.header("Range").value_or(""));
  }
  ASSERT_EQ(ranges.size(), static_cast<std::size_t>(MAX_ATTEMPTS) + 1);
  EXPECT_EQ(ranges.back(), "") << "then the whole file";
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{2000ms, 4000ms, 6000ms, 8000ms}));
  const RunEvents events = drain(rx, 1);  // the whole file after the fill
  ASSERT_EQ(events.logs.size(), 1u);
  EXPECT_TRUE(events.logs[0].starts_with("  " + kPath + ": the server's answer to a range request brought 1 of "))
      << events.logs[0];
  EXPECT_TRUE(events.logs[0].ends_with(" bytes - downloading the whole file")) << events.logs[0];
}

// orvanta-update killed at random moments while it fills a part file from
// the pack (a first install, then an update): each next run keeps what the
// part file holds of the file, and the last ends exactly on the new file.
TEST(DeltaKilled, ARunKilledInAPackFillIsFinishedByTheNext) {
  test::NginxOptions slow;
  // Slow enough that a run is still filling when it is killed.
  slow.server_config = "    location ~ \\.pack$ { limit_rate 1m; }\n";
  test::NginxServer server(slow);
  test::ReleaseSigner signer;
  test::TempDir dir;
  const std::string v1 = compressible(6 * kMiB, 5);
  const std::string v2 = with_changes(v1, 20, 300);
  const fs::path install = dir / "Orvanta Racing Reborn";
  const test::ProcessOptions p = test::update_tool(ORVANTA_UPDATE_EXE, server, signer, dir);
  std::mt19937_64 random(::testing::UnitTest::GetInstance()->random_seed());
  int version = 0;
  for (const std::string* content : {&v1, &v2}) {
    ReleaseRecipe recipe;
    recipe.version = std::to_string(++version) + ".0.0";
    ReleaseFile file = test::chunked(kPath, *content, true);
    recipe.files = {file, ReleaseFile::text("Orvanta Racing.exe", "#!/bin/sh\n")};
    test::publish_release(server.root(), signer, recipe);
    for (int kill = 0; kill < 3; ++kill) {
      // A moment: when the part file first holds at least this much.
      const std::uint64_t at = random() % (content->size() - kMiB);
      SCOPED_TRACE("version " + recipe.version + ", killed at " + std::to_string(at));
      const fs::path part = install / "data/big.part";
      ASSERT_TRUE(test::kill_when(p, [&] {
        std::error_code ec;
        const auto size = fs::file_size(part, ec);
        return !ec && size >= at;
      }));
    }
    ASSERT_EQ(test::run_command(p, nullptr, std::chrono::minutes(2)), 0) << test::read_file(dir / "err.txt");
    EXPECT_TRUE(test::read_file(install / kPath) == *content);
    EXPECT_FALSE(fs::exists(install / "data/big.part"));
  }
}

}  // namespace
}  // namespace orvanta
