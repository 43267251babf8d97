// The download server behind the shared cache that server/cache/ ships
// (Varnish behind a TLS edge, the origin nginx behind both), asked the way
// the launcher asks: what the cache keeps, what it never keeps, who gets what
// it keeps, and a player's first install, update by delta and next release
// through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "integration/publish_fixture.h"
#include "support/cached_server.h"
#include "support/release_tree.h"
#include "support/update_fixture.h"
#include "updater/transport/transport.h"

namespace orvanta::test {
namespace {

// The requests that reached a server for `uri`.
std::vector<AccessLogEntry> requests_for(const std::vector<AccessLogEntry>& log, const std::string& uri) {
  std::vector<AccessLogEntry> out;
  for (const auto& e : log) {
    if (e.uri == uri) out.push_back(e);
  }
  return out;
}

TEST(CachedDownloadServer, KeepsVersionFoldersAndNeverTheDescriptors) {
  CachedDownloadServer server;
  write_file(server.origin().root() / "releases/1.0.0/files/data.pak", "version-folder bytes");
  write_file(server.origin().root() / "releases/latest.json", "first");
  const Settings s = server.settings();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto file = fetch_bytes("/releases/1.0.0/files/data.pak", s);
    ASSERT_TRUE(file.has_value()) << file.error().text;
    EXPECT_EQ(*file, "version-folder bytes");
  }
  // Changed at the origin between two reads: the second read sees it.
  auto first = fetch_bytes("/releases/latest.json", s);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(*first, "first");
  write_file(server.origin().root() / "releases/latest.json", "second");
  auto second = fetch_bytes("/releases/latest.json", s);
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(*second, "second");

  const auto clients = server.client_log(4);
  EXPECT_EQ(requests_for(clients, "/releases/1.0.0/files/data.pak").size(), 2u);
  const auto origin = server.origin().access_log(3);
  EXPECT_EQ(requests_for(origin, "/releases/1.0.0/files/data.pak").size(), 1u);
  EXPECT_EQ(requests_for(origin, "/releases/latest.json").size(), 2u);

  // What players (and any cache further down) are told, though this origin
  // says nothing: the words of server/nginx.conf.
  struct Case {
    std::string path;
    std::string cache_control;
  };
  const Case cases[] = {
      {"/releases/latest.json", "no-cache"},
      {"/releases/1.0.0/files/data.pak", "private, max-age=31536000, immutable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = authorized_get(s.download_base_url + c.path, s).send();
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->header("Cache-Control").value_or(""), c.cache_control);
  }
}

// A shared cache holds one player's authorised bytes: the edge checks every
// request's credentials before the cache is asked, so a request without the
// right ones never gets them, however often the file was fetched.
TEST(CachedDownloadServer, TheCredentialsAreCheckedBeforeTheCache) {
  CachedDownloadServer server;
  const std::string path = "/releases/1.0.0/files/data.pak";
  write_file(server.origin().root() / path.substr(1), "authorised bytes");
  auto cached = fetch_bytes(path, server.settings());
  ASSERT_TRUE(cached.has_value()) << cached.error().text;

  struct Case {
    const char* name;
    std::string user;
    std::string password;
  };
  const Case cases[] = {
      {"a wrong password", server.settings().download_user, "wrong"},
      {"another user", "someone", server.settings().download_password},
      {"no user and no password", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = server.settings();
    s.download_user = c.user;
    s.download_password = c.password;
    auto refused = fetch_bytes(path, s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, TransportError::Kind::Status);
    EXPECT_EQ(refused.error().status, 401);
  }
  const auto clients = server.client_log(4);
  ASSERT_EQ(clients.size(), 4u);
  for (std::size_t i = 1; i < clients.size(); ++i) {
    EXPECT_EQ(clients[i].status, 401);
    EXPECT_LT(clients[i].body_bytes, 1000u);
  }
  EXPECT_EQ(server.origin().access_log(1).size(), 1u) << "only the first, authorised request reached the origin";
}

// What the launcher asks of a file besides the whole of it: the rest from an
// offset (a resumed part file), several ranges at once (a fill by chunk
// index), and a file that appears after a first request found none.
TEST(CachedDownloadServer, RangesFromTheCachedCopyAndNoStaleMisses) {
  CachedDownloadServer server;
  std::string bytes(300'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i * 7 % 26);
  const std::string path = "/releases/1.0.0/files/big.pak";
  write_file(server.origin().root() / path.substr(1), bytes);
  const Settings s = server.settings();

  struct Case {
    const char* name;
    std::string range;
    int status;
    std::string body;  // for 206
  };
  const Case cases[] = {
      // The first request is a miss: the cache fetches the file once, whole,
      // and answers the range from it.
      {"the rest, on a miss", "bytes=250000-", 206, bytes.substr(250'000)},
      {"the rest, from the copy", "bytes=1000-", 206, bytes.substr(1000)},
      {"one range", "bytes=10-19", 206, bytes.substr(10, 10)},
      // Refused as Varnish refuses any request for several ranges; the
      // launcher's fill then asks one range per request.
      {"two ranges", "bytes=0-9,100-109", 416, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = authorized_get(s.download_base_url + path, s);
    request.add_header("Range", c.range);
    auto response = std::move(request).send();
    if (c.status >= 400) {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().status, c.status);
      continue;
    }
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->status(), c.status);
    auto body = std::move(*response).read_all();
    ASSERT_TRUE(body.has_value()) << body.error().text;
    EXPECT_TRUE(*body == c.body) << body->size() << " bytes";
  }
  const auto origin = requests_for(server.origin().access_log(1), path);
  ASSERT_EQ(origin.size(), 1u);
  EXPECT_EQ(origin[0].range, "");
  EXPECT_EQ(origin[0].body_bytes, bytes.size());
  const auto clients = requests_for(server.client_log(4), path);
  ASSERT_EQ(clients.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(clients[i].range, cases[i].range);

  // Not there yet (the release folder is still being uploaded), then there:
  // the 404 was not kept.
  const std::string late = "/releases/1.1.0/files/late.pak";
  auto missing = fetch_bytes(late, s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 404);
  write_file(server.origin().root() / late.substr(1), "arrived");
  auto arrived = fetch_bytes(late, s);
  ASSERT_TRUE(arrived.has_value()) << arrived.error().text;
  EXPECT_EQ(*arrived, "arrived");

  // Work in progress of orvanta-publish is never handed out, whatever the
  // origin behind the cache would do with it.
  write_file(server.origin().root() / "releases/.orvanta-publish-1.2.0-7/manifest.json", "{}");
  auto unfinished = fetch_bytes("/releases/.orvanta-publish-1.2.0-7/manifest.json", s);
  ASSERT_FALSE(unfinished.has_value());
  EXPECT_EQ(unfinished.error().status, 404);
  EXPECT_TRUE(requests_for(server.origin().access_log(), "/releases/.orvanta-publish-1.2.0-7/manifest.json").empty());
}

// A publisher's releases through the cache, as players meet them: a first
// install, an update that takes most of a big file from the installed copy,
// a second player served from the cache, and a new release seen at once.
class CachedReleases : public PublishReleaseTest {
 protected:
  // Publishes `version` of game 0 straight into the origin's tree.
  void publish_version(const std::string& version, const std::string& big) {
    write_file(build() / "Orvanta Racing.exe", "game " + version);
    write_file(build() / "data/big.pak", big);
    const ToolRun run = publish({"release", build().string(), "--tree", server_.origin().root().string(),
                                 "--releases-path", "/releases", "--version", version, "--key", key_file(),
                                 // The chunks' ranges through the cache (patch_update_test has the patches).
                                 "--no-patches"});
    ASSERT_EQ(run.code, 0) << run.err;
  }

  // orvanta-update for game 0 of `player`; its output.
  std::string update(const std::string& player) {
    Settings s = server_.settings();
    s.release_public_key = public_key_;
    ProcessOptions options;
    options.argv = {ORVANTA_UPDATE_EXE, "0"};
    options.set_env = settings_env(s, dir_ / player);
    options.stdout_file = options.stderr_file = dir_ / "update.txt";
    EXPECT_EQ(run_command(options, nullptr, std::chrono::seconds(60)), 0) << read_file(dir_ / "update.txt");
    return read_file(dir_ / "update.txt");
  }

  std::string installed(const std::string& player, const std::string& file) {
    return read_file(dir_ / player / "Orvanta Racing Reborn" / file);
  }

  CachedDownloadServer server_;
};

TEST_F(CachedReleases, FirstInstallUpdateByDeltaAndTheNextReleaseThroughTheCache) {
  const std::string v1 = test::ReleaseFile::random("data/tracks.pak", 3'000'000, 88).content();
  std::string v2 = v1;
  for (std::size_t at : {400'000u, 2'400'000u}) v2.replace(at, 1000, std::string(1000, 'v'));

  publish_version("1.0.0", v1);
  std::string out = update("player");
  EXPECT_TRUE(out.ends_with("done: ok 1.0.0\n")) << out;
  EXPECT_TRUE(installed("player", "data/big.pak") == v1);

  publish_version("1.1.0", v2);
  out = update("player");
  EXPECT_TRUE(out.ends_with("done: ok 1.1.0\n")) << out;
  EXPECT_NE(out.find("log:   data/big.pak: 2.8 MB reused, 0.1 MB downloaded\n"), std::string::npos) << out;
  EXPECT_TRUE(installed("player", "data/big.pak") == v2);
  // The fill's request for both changes at once is refused by the cache and
  // asked again one range at a time; the player got only those ranges.
  const std::string big = "/releases/1.1.0/files/data/big.pak";
  const auto fill = requests_for(server_.client_log(), big);
  ASSERT_FALSE(fill.empty());
  EXPECT_EQ(fill.front().status, 416);
  std::uint64_t fetched = 0;
  for (const auto& e : fill) {
    if (e.status == 206) fetched += e.body_bytes;
    EXPECT_NE(e.range, "") << "the player fetched the whole file";
  }
  EXPECT_LT(fetched, 400'000u);

  // A second player installs 1.1.0 from scratch: every file comes from the
  // cache, only the descriptors from the origin.
  const std::size_t origin_before = server_.origin().access_log().size();
  out = update("second player");
  EXPECT_TRUE(out.ends_with("done: ok 1.1.0\n")) << out;
  EXPECT_TRUE(installed("second player", "data/big.pak") == v2);
  const auto origin = server_.origin().access_log();
  for (std::size_t i = origin_before; i < origin.size(); ++i) {
    EXPECT_FALSE(origin[i].uri.starts_with("/releases/1.1.0/files/")) << origin[i].uri << " missed the cache";
  }
  EXPECT_EQ(requests_for(origin, big).size(), 1u);

  // The next release reaches the first player at once: no cache kept the
  // latest.json that named 1.1.0.
  publish_version("1.2.0", v2 + "more");
  out = update("player");
  EXPECT_TRUE(out.ends_with("done: ok 1.2.0\n")) << out;
  EXPECT_TRUE(installed("player", "data/big.pak") == v2 + "more");

  // The publisher's check of the server through the cache finds nothing to
  // warn about.
  const Settings s = server_.settings();
  const ToolRun checked = publish({"verify", server_.base_url(), "--game", "0", "--public-key", public_key_},
                                  {{"ORVANTA_DOWNLOAD_USER", s.download_user},
                                   {"ORVANTA_DOWNLOAD_PASSWORD", s.download_password},
                                   {"ORVANTA_CA_FILE", *s.ca_file}});
  EXPECT_EQ(checked.code, 0) << checked.err;
  EXPECT_EQ(checked.out, "ok: " + server_.base_url() +
                             "/releases/latest.json names 1.2.0, 2 files, 3000014 bytes; signatures and sizes check "
                             "out\n");
}

}  // namespace
}  // namespace orvanta::test
