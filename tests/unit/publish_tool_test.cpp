// Pieces of orvanta-publish that no command line can drive on purpose: a
// build file swapped for a pipe while a release runs, and the caching rules
// read from a server's headers.
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "cache_headers.h"
#include "chunk_indexes.h"
#include "key_file.h"
#include "program_version.h"
#include "support/temp_dir.h"
#include "tree_files.h"

namespace orvanta::publish {
namespace {

using namespace std::chrono_literals;

// A pipe where a file the tool reads was (a build file, the launcher program
// whose version is read, the secret key): opening it for reading would wait
// for a writer that never comes. The open must not wait, and must refuse it.
TEST(PublishTool, APipeSwappedInForAFileItReadsIsRefusedWithoutWaiting) {
  struct Case {
    const char* name;
    const char* file;
    std::function<std::string(const std::filesystem::path&)> read;  // the error text, "" when it succeeded
  };
  const Case cases[] = {
      {"a build file", "Orvanta Racing.exe",
       [](const std::filesystem::path& p) {
         auto r = PlainFile::open(p);
         return r ? std::string() : r.error();
       }},
      {"the launcher program whose version is read", "orvanta-launcher",
       [](const std::filesystem::path& p) {
         auto r = check_program_version(p, "1.0.0");
         return r ? std::string() : r.error();
       }},
      {"the secret key", "release.key",
       [](const std::filesystem::path& p) {
         auto r = read_secret_key_file(p);
         return r ? std::string() : r.error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto pipe = dir / c.file;
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto opening = std::async(std::launch::async, [&] { return c.read(pipe); });
    if (opening.wait_for(10s) != std::future_status::ready) {
      // Let the waiting open go, so the test ends with its failure.
      const int writer = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
      ::close(writer);
      ADD_FAILURE() << "the open waited for a writer";
      opening.wait();
      continue;
    }
    EXPECT_EQ(opening.get(), pipe.string() + ": not a regular file");
  }

  // A plain file opens, and reads as usual.
  test::TempDir dir;
  test::write_file(dir / "data.pak", "tracks");
  auto plain = PlainFile::open(dir / "data.pak");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->size(), 6u);
  auto copied = plain->copy_to_new_file(dir / "copy.pak");
  ASSERT_TRUE(copied.has_value()) << copied.error();
  EXPECT_EQ(test::read_file(dir / "copy.pak"), "tracks");
  auto read = plain->read_all();
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, "tracks");
}

// A file with more chunks than a launcher reads in an index is published
// without one (players fetch it whole, as they did before indexes), with a
// warning; the release goes on and the other large files keep theirs.
TEST(PublishTool, AFileTooLargeForAChunkIndexGoesWithoutOne) {
  test::TempDir dir;
  const auto files = dir / "files";
  std::filesystem::create_directories(files);
  std::string small(2 << 20, '\0'), large(6 << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (std::string* s : {&small, &large}) {
    for (char& c : *s) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
  }
  test::write_file(files / "small.pak", small);
  test::write_file(files / "large.pak", large);
  const auto small_chunks = index_file(files / "small.pak", DEFAULT_CHUNKER)->chunks.size();
  const auto large_chunks = index_file(files / "large.pak", DEFAULT_CHUNKER)->chunks.size();
  ASSERT_LT(small_chunks, large_chunks);
  std::vector<FileEntry> entries = {{"small.pak", small.size(), "", std::nullopt},
                                    {"large.pak", large.size(), "", std::nullopt}};
  std::vector<std::string> warnings;
  auto written = write_chunk_indexes(dir.path(), files, "/releases/1.0.0", entries, warnings, small_chunks);
  ASSERT_TRUE(written.has_value()) << written.error();
  ASSERT_TRUE(entries[0].chunk_index.has_value());
  EXPECT_EQ(entries[0].chunk_index->path, "/releases/1.0.0/chunks/small.pak.chunks");
  EXPECT_TRUE(std::filesystem::exists(dir / "chunks/small.pak.chunks"));
  EXPECT_FALSE(entries[1].chunk_index.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "chunks/large.pak.chunks"));
  EXPECT_EQ(warnings, std::vector<std::string>{"large.pak: " + std::to_string(large_chunks) + " chunks, more than " +
                                               std::to_string(small_chunks) +
                                               " - no chunk index, players download it whole"});
}

TEST(PublishTool, DescriptorsThatCachesMayKeepLongerThanAMinuteAreWarnedAbout) {
  const std::string advice = " - players get a new release that much later; serve it with \"Cache-Control: no-cache\"";
  const std::string date = "Tue, 15 Nov 1994 08:12:31 GMT";
  struct Case {
    const char* name;
    CachingHeaders headers;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"no-cache", {"no-cache", {}, {}, {}}, ""},
      {"no-cache among others, in capitals", {"public, No-Cache, max-age=3600", {}, {}, {}}, ""},
      {"no-store", {"no-store, max-age=3600", {}, {}, {}}, ""},
      {"private: no shared cache keeps it", {"private, max-age=31536000, immutable", {}, {}, {}}, ""},
      {"a minute", {"max-age=60", {}, {}, {}}, ""},
      {"an hour",
       {"public, max-age=3600", {}, {}, {}},
       "/releases/latest.json may be kept by caches for 3600 seconds (Cache-Control: public, max-age=3600)" + advice},
      {"s-maxage is the caches' own",
       {"max-age=0, s-maxage=600", {}, {}, {}},
       "/releases/latest.json may be kept by caches for 600 seconds (Cache-Control: max-age=0, s-maxage=600)" + advice},
      {"s-maxage below max-age", {"max-age=3600, s-maxage=\"30\"", {}, {}, {}}, ""},
      {"no-cache for some fields only",
       {"no-cache=\"Set-Cookie\", max-age=120", {}, {}, {}},
       "/releases/latest.json may be kept by caches for 120 seconds (Cache-Control: no-cache=\"Set-Cookie\", "
       "max-age=120)" +
           advice},
      {"a max-age that cannot be read", {"max-age=soon", {}, {}, {}}, ""},
      {"Expires a day after Date",
       {{}, "Wed, 16 Nov 1994 08:12:31 GMT", date, {}},
       "/releases/latest.json may be kept by caches for 86400 seconds (Expires: Wed, 16 Nov 1994 08:12:31 GMT)" +
           advice},
      {"Expires at Date", {{}, date, date, {}}, ""},
      {"an Expires that cannot be read", {{}, "0", date, {}}, ""},
      {"max-age wins over Expires", {"max-age=10", "Wed, 16 Nov 1994 08:12:31 GMT", date, {}}, ""},
      {"nothing but Last-Modified",
       {{}, {}, date, "Mon, 14 Nov 1994 08:12:31 GMT"},
       "/releases/latest.json has neither Cache-Control nor Expires, so caches may keep it as long as they guess fit "
       "(commonly a tenth of its age) - serve it with \"Cache-Control: no-cache\""},
      {"nothing at all", {{}, {}, date, {}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache_warning("/releases/latest.json", c.headers).value_or(""), c.warning);
  }
}

// An answer a cache gave from its own copy, whatever the server's headers
// said: the marks caches leave on such answers.
TEST(PublishTool, DescriptorsThatCameFromACachesCopyAreWarnedAbout) {
  const std::string advice =
      ") - players get a new release only once the cache asks the server again; have it pass every request for "
      "latest.json, manifest.json and their .sig to the server (as server/cache/orvanta.vcl does)";
  const std::string copy = "/releases/latest.json came from a cache's copy (";
  struct Case {
    const char* name;
    CopyMarks marks;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"no marks", {}, ""},
      {"Age 0: fresh from the server, as a cache passes it on", {"0", "32770", {}, {}}, ""},
      {"kept for two minutes", {"120", {}, {}, {}}, copy + "Age: 120" + advice},
      {"an Age too large for any number",
       {"99999999999999999999", {}, {}, {}},
       copy + "Age: 99999999999999999999" + advice},
      {"an Age that cannot be read", {"soon", {}, {}, {}}, ""},
      {"Varnish's hit within the same second", {"0", "32771 32770", {}, {}}, copy + "X-Varnish: 32771 32770" + advice},
      {"Varnish's miss or pass", {{}, " 32772 ", {}, {}}, ""},
      {"X-Cache of a CDN", {{}, {}, "Hit from cloudfront", {}}, copy + "X-Cache: Hit from cloudfront" + advice},
      {"X-Cache of a proxy", {{}, {}, "TCP_MEM_HIT", {}}, copy + "X-Cache: TCP_MEM_HIT" + advice},
      {"X-Cache of a miss", {{}, {}, "MISS from edge", {}}, ""},
      {"a cache status HIT", {{}, {}, {}, "HIT"}, copy + "cache status HIT" + advice},
      {"a stale copy", {{}, {}, {}, "STALE"}, copy + "cache status STALE" + advice},
      {"a cache status that passes", {{}, {}, {}, "BYPASS"}, ""},
      {"the first mark found is named", {"30", {}, "HIT", {}}, copy + "Age: 30" + advice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kept_copy_warning("/releases/latest.json", c.marks).value_or(""), c.warning);
  }
}

}  // namespace
}  // namespace orvanta::publish
#endif  // _WIN32
