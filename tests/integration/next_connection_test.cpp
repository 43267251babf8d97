// Requests whose TCP connection was opened while the one before was under
// way: each still has a connection of its own, and one the server closed in
// between, before or during the TLS handshake, costs a fresh connection, not
// the request.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "support/fault_server.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "updater/install/update_run.h"
#include "updater/transport/connection_opener.h"
#include "updater/transport/transport.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using test::Arrival;
using test::FaultServer;
namespace reply = test::reply;

std::string body_of(int i) { return "body " + std::to_string(i) + std::string(20000 + i, static_cast<char>('a' + i)); }

struct Case {
  const char* name;
  Arrival second;  // what the server does with the connection opened for the second request
  // Connections the three requests take: one each, plus the one the server
  // closed and its replacement.
  std::size_t connections;
};
constexpr Case kCases[] = {
    {"taken as it is", Arrival::Serve, 3},
    {"closed by the server before it is used", Arrival::CloseAtOnce, 4},
    {"reset at the TLS handshake", Arrival::CloseOnFirstBytes, 4},
};

TEST(NextConnection, ThreeRequestsInARowEachOnAConnectionOfItsOwn) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    server.on_arrival([&](std::size_t n) { return n == 2 ? c.second : Arrival::Serve; });
    // The first two bodies wait until the next request's connection has
    // come: it is opened while the body is still on its way.
    std::atomic<int> opened_ahead{0};
    for (int i = 0; i < 3; ++i) {
      server.on("/f" + std::to_string(i), [&, i](const test::HttpRequest& r, test::FaultConnection& conn) {
        if (i < 2 && test::eventually([&] { return server.connections() >= static_cast<std::size_t>(i) + 2; }, 5s)) {
          ++opened_ahead;
        }
        reply::status(200, body_of(i))(r, conn);
      });
    }
    const Settings s = server.settings();
    ConnectionOpener opener;
    TransportOptions o{5000ms, 5000ms};
    o.next_connection = &opener;
    for (int i = 0; i < 3; ++i) {
      opener.set_another_follows(i < 2);
      if (i == 1 && c.second == Arrival::CloseAtOnce) {
        ASSERT_TRUE(test::eventually([&] { return server.closed_on_arrival() == 1; }, 5s));
      }
      auto body = fetch_bytes("/f" + std::to_string(i), s, o);
      ASSERT_TRUE(body) << body.error().text;
      EXPECT_EQ(*body, body_of(i));
    }
    EXPECT_EQ(opened_ahead.load(), 2);
    EXPECT_EQ(server.requests().size(), 3u);  // one per connection: the server serves no more
    EXPECT_EQ(server.connections(), c.connections);
    EXPECT_EQ(server.closed_on_arrival(), c.connections - 3);
  }
}

// A connection opened ahead that the server accepts and never answers (an
// idle connection a server or a middlebox keeps but no longer serves): the
// request lets it go after its short time, not after the connect time-out,
// and gets its answer on a connection of its own.
TEST(NextConnection, OneLeftUnansweredAtTheHandshakeIsGivenUpAfterItsShortTime) {
  FaultServer server;
  server.on_arrival([](std::size_t n) { return n == 2 ? Arrival::NeverAnswer : Arrival::Serve; });
  server.on("/a", reply::status(200, "first"));
  server.on("/b", reply::status(200, "second"));
  const Settings s = server.settings();
  ConnectionOpener opener;
  // A connect time-out this long would fail the request ("timed out after
  // 20 s") if the short time did not end the wait first.
  TransportOptions o{20000ms, 5000ms};
  o.opened_ahead_timeout = 200ms;
  o.next_connection = &opener;
  auto first = fetch_bytes("/a", s, o);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(test::eventually([&] { return server.connections() == 2; }, 5s)) << "no connection opened ahead";
  opener.set_another_follows(false);
  auto second = fetch_bytes("/b", s, o);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, "second");
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.connections(), 3u);
  // The request closed its end of the silent connection.
  EXPECT_TRUE(test::eventually([&] { return server.closed_on_arrival() == 1; }, 5s));
}

TEST(NextConnection, ARedirectElsewhereKeepsItForTheRequestAfter) {
  FaultServer server;
  FaultServer other;
  other.on("/moved", reply::status(200, "over there"));
  server.on("/a", reply::redirect(302, other.url("/moved")));
  server.on("/b", reply::status(200, "back home"));
  const Settings s = server.settings();
  ConnectionOpener opener;
  TransportOptions o{5000ms, 5000ms};
  o.next_connection = &opener;
  auto moved = fetch_bytes("/a", s, o);
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(*moved, "over there");
  opener.set_another_follows(false);
  auto back = fetch_bytes("/b", s, o);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, "back home");
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(other.requests().size(), 1u);
  // The connection opened during /a served /b; none was opened to the
  // redirect's target.
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(other.connections(), 1u);
}

TEST(NextConnection, ARefusedConnectionIsReportedAsWithoutOne) {
  // The server goes away after the first request: the connection opened
  // ahead fails, and the second request reports what a request of its own
  // would.
  auto server = std::make_unique<FaultServer>();
  server->on("/a", reply::status(200, "a"));
  const Settings s = server->settings();
  ConnectionOpener opener;
  TransportOptions o{5000ms, 5000ms};
  o.next_connection = &opener;
  ASSERT_TRUE(fetch_bytes("/a", s, o));
  server.reset();
  auto gone = fetch_bytes("/a", s, o);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "GET /a: " + s.download_base_url +
                              "/a: Connection Failed: Connect error: Connection refused (os error 111)");
}

// A real run against nginx: every request (descriptors and files) is logged
// on a connection of its own that served that request only, the ones opened
// ahead included.
TEST(NextConnection, UpdateRunAgainstNginxGivesEveryRequestItsOwnConnection) {
  test::NginxServer nginx;
  test::ReleaseSigner signer;
  test::ReleaseRecipe recipe;
  for (int i = 0; i < 6; ++i) {
    recipe.files.push_back(test::ReleaseFile::random("data/f" + std::to_string(i) + ".bin", 30000 + i, 7 + i));
  }
  auto release = test::publish_release(nginx.root(), signer, recipe);
  test::TempDir dir;
  Settings s = nginx.settings();
  s.release_public_key = signer.public_key_hex();
  UpdateOptions options;
  options.settings = &s;
  options.transport = TransportOptions{5000ms, 5000ms};
  auto [tx, rx] = make_channel<UpdateEvent>();
  run_update(std::move(tx), dir.path(), std::nullopt, recipe.releases_path, options);
  std::optional<event::Done> done;
  UpdateEvent e;
  while (rx.try_receive(e) == ReceiveStatus::Item) {
    if (auto* d = std::get_if<event::Done>(&e)) done = *d;
  }
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->outcome) << done->outcome.error();
  for (std::size_t i = 0; i < release.entries.size(); ++i) {
    EXPECT_EQ(test::sha256_file_hex(dir / release.entries[i].path), release.real_sha256[i]);
  }
  auto log = nginx.access_log(10);
  ASSERT_EQ(log.size(), 10u);  // latest.json, the manifest, both signatures, six files
  std::set<std::uint64_t> connections;
  for (const auto& entry : log) {
    SCOPED_TRACE(entry.uri);
    EXPECT_EQ(entry.status, 200);
    EXPECT_EQ(entry.connection_requests, 1u);
    connections.insert(entry.connection);
  }
  EXPECT_EQ(connections.size(), 10u);
  // nginx numbers every connection it accepts: without a gap, each one opened
  // ahead served the request after, and none was opened in vain.
  EXPECT_EQ(*connections.rbegin() - *connections.begin(), 9u);
}

}  // namespace
}  // namespace orvanta
