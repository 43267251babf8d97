// Files with a chunk pack: a first install and an update fetch compressed
// chunks as ranges of the pack, each unpacked into no more than its length
// and checked by its digest; a damaged pack costs the whole file, never a
// wrong one; a run killed at any moment of a pack fill is finished exactly by
// the next. Real signed releases on nginx.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/nginx_server.h"
#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/update_fixture.h"
#include "updater/fetch/chunk_index.h"
#include "updater/fetch/chunk_pack.h"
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

// Bytes that compress to about half, as a game's uncompressed data does:
// words of a small alphabet, never the same twice.
std::string compressible(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    const std::size_t word = 3 + random() % 8;
    for (std::size_t i = 0; i < word && out.size() < size; ++i) out.push_back(static_cast<char>('a' + random() % 16));
    if (out.size() < size) out.push_back(' ');
  }
  return out;
}

using test::RunEvents;

class PackFill : public test::UpdateFixture {
 protected:
  std::string chunks_uri(const std::string& suffix) const {
    return "/releases/" + version() + "/chunks/" + kPath + suffix;
  }
  std::uint64_t pack_size() const { return fs::file_size(nginx_.root() / chunks_uri(".pack").substr(1)); }
};

TEST_F(PackFill, FirstInstallAndUpdateFetchTheCompressedChunks) {
  const std::string v1 = compressible(4 * kMiB, 1);
  std::string v2 = v1;
  for (std::size_t at : {kMiB / 2, 2 * kMiB, 3 * kMiB}) v2.replace(at, 3000, compressible(3000, at));
  struct Step {
    const char* name;
    const std::string& content;
    std::uint64_t at_most;  // pack bytes fetched
  };
  const Step steps[] = {{"first install", v1, 0}, {"update", v2, 3 * 2 * kTestChunker.max_size}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const std::size_t from = publish(test::chunked(kPath, s.content, true));
    const RunEvents events = run();
    ASSERT_FALSE(events.error) << *events.error;
    EXPECT_TRUE(test::read_file(install_ / kPath) == s.content);
    const auto requests = file_requests(from, 2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].uri, chunks_uri(".pack-index"));
    EXPECT_EQ(requests[1].uri, chunks_uri(".pack"));
    EXPECT_EQ(requests[1].status, 206);
    const std::uint64_t fetched = requests[1].body_bytes;
    if (s.at_most == 0) {
      // The whole pack, in one range: about half of the file.
      EXPECT_EQ(requests[1].range, "bytes=0-" + std::to_string(pack_size() - 1));
      EXPECT_EQ(fetched, pack_size());
      EXPECT_LT(fetched, s.content.size() * 3 / 4);
    } else {
      EXPECT_EQ(std::count(requests[1].range.begin(), requests[1].range.end(), ','), 2) << requests[1].range;
      EXPECT_LT(fetched, s.at_most);
    }
    ASSERT_EQ(events.logs.size(), 4u);
    EXPECT_TRUE(events.logs[2].starts_with("  " + kPath + ": ") && events.logs[2].ends_with(" MB downloaded"))
        << events.logs[2];
  }
}

// Whatever is wrong with a chunk's entry in the pack, the chunk is refused
// before a byte of it is written, and the file comes whole from the server.
TEST_F(PackFill, ADamagedPackEntryCostsTheWholeFileNeverAWrongOne) {
  const std::string content = compressible(2 * kMiB, 2);
  test::write_file(dir_ / "content.bin", content);
  const std::size_t length = index_file(dir_ / "content.bin", kTestChunker)->chunks[3].length;
  ChunkPacker packer;
  auto frame_of = [&](std::size_t n, char c) {
    const std::string bytes(n, c);
    return *packer.pack({reinterpret_cast<const unsigned char*>(bytes.data()), n}, {});
  };
  struct Case {
    const char* name;
    std::function<void(std::string& entry)> damage;  // of chunk 3's entry
    std::string reason;                              // after "chunk 3 of the pack "
  };
  const Case cases[] = {
      {"inflates past its length", [&](std::string& e) { e = frame_of(length + 1, 'z'); }, "inflates past its {} bytes"},
      {"inflates short of it", [&](std::string& e) { e = frame_of(length - 1, 'z'); }, "inflates to {-1} bytes, not {}"},
      {"not a frame", [&](std::string& e) { e.assign(e.size(), 'x'); }, "not a zstd frame"},
      {"another chunk's bytes", [&](std::string& e) { e = frame_of(length, 'z'); }, "is not the file's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    ReleaseFile file = test::chunked(kPath, content, true);
    file.repack = [&](std::size_t chunk, std::string& entry) {
      if (chunk == 3) c.damage(entry);
    };
    const std::size_t from = publish(file);
    const RunEvents events = run({}, 1);  // the whole file after the fill
    ASSERT_FALSE(events.error) << *events.error;
    EXPECT_TRUE(test::read_file(install_ / kPath) == content);
    std::string reason = c.reason;
    if (auto at = reason.find("{-1}"); at != std::string::npos) reason.replace(at, 4, std::to_string(length - 1));
    if (auto at = reason.find("{}"); at != std::string::npos) reason.replace(at, 2, std::to_string(length));
    ASSERT_EQ(events.logs.size(), 4u);
    EXPECT_TRUE(events.logs[2].starts_with("  " + kPath + ": chunk 3 of the pack " + reason)) << events.logs[2];
    EXPECT_TRUE(events.logs[2].ends_with(" - downloading the whole file")) << events.logs[2];
    const auto requests = file_requests(from, 3);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].uri, chunks_uri(".pack"));
    EXPECT_EQ(requests[2].uri, release_.file_path(kPath));
    EXPECT_EQ(requests[2].range, "") << "nothing of the rebuilt part is kept";
  }
}

// A pack index with block hashes: of a chunk that changed in a few bytes
// only the blocks around them are fetched (of the file: random bytes do not
// pack), the rest found where the chunk's neighbours say it was; a block
// whose hash meets by chance is caught by the chunk's digest.
TEST_F(PackFill, BlockHashesFetchOnlyTheChangedBlocksOfAChunk) {
  std::string v1(4 * kMiB, '\0');
  std::mt19937_64 random(7);
  for (char& c : v1) c = static_cast<char>(random());
  std::string v2 = v1;
  const std::size_t edits[] = {300000, 1500000, 2500000, 3700000};
  for (std::size_t at : edits) v2.replace(at, 100, std::string(100, 'e'));
  // A tar's changed header: the same length, other bytes, in every chunk.
  test::write_file(install_ / kPath, v1);
  ReleaseFile file = test::chunked(kPath, v2, true);
  file.block_size = 1024;
  const std::size_t from = publish(file);
  const RunEvents events = run();
  ASSERT_FALSE(events.error) << *events.error;
  EXPECT_TRUE(test::read_file(install_ / kPath) == v2);
  const auto requests = file_requests(from, 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].uri, chunks_uri(".pack-index"));
  EXPECT_EQ(requests[1].uri, release_.file_path(kPath));
  EXPECT_EQ(std::count(requests[1].range.begin(), requests[1].range.end(), ','), 3) << requests[1].range;
  // An edit of 100 bytes lies in one block or two.
  EXPECT_LE(requests[1].body_bytes, 4 * (2 * 1024 + 200)) << "multipart heads included";
  ASSERT_EQ(events.logs.size(), 4u);
  EXPECT_TRUE(events.logs[2].ends_with(" MB reused, 0.0 MB downloaded")) << events.logs[2];
}

}  // namespace
}  // namespace orvanta
