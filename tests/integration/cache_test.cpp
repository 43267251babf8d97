// The download server behind the shared cache that server/cache/ ships
// (Varnish behind a TLS edge, the origin nginx behind both), asked the way
// the launcher asks: what the cache keeps, what it never keeps, and who gets
// what it keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cached_server.h"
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
}

}  // namespace
}  // namespace orvanta::test
