#include "updater/transport/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/fault_server.h"
#include "support/nginx_server.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "updater/descriptors/release_check.h"

namespace orvanta {
namespace {

// The text of a failed fetch, whatever says how it failed beside it.
template <class E>
Result<std::string> as_text(expected<std::string, E> r) {
  if (!r) return fail(std::move(r).error().text);
  return std::move(*r);
}

using namespace std::chrono_literals;
using test::FaultServer;
using test::NginxServer;
namespace reply = test::reply;

constexpr const char* kUser = "ovr";
constexpr const char* kPassword = "Xy7Qp2Lm9Rt4Vb8Nc3Kd";

Settings settings_for(const FaultServer& server) {
  Settings s;
  s.download_base_url = server.url();
  s.download_user = kUser;
  s.download_password = kPassword;
  s.ca_file = test::test_certificates().ca_cert.string();
  return s;
}

// Short enough that a hang fails the test quickly, long enough for a slow
// sanitizer build.
const TransportOptions kQuick{5000ms, 5000ms};

// Bytes whose pattern shows a shifted, repeated or lost piece.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The Authorization line of every first request: the Base64 of "ovr:" and
// kPassword.
constexpr const char* kAuthorizationLine = "Authorization: Basic b3ZyOlh5N1FwMkxtOVJ0NFZiOE5jM0tk\r\n";

// "Host: {host}:{port}" and its line end.
std::string host_line(const FaultServer& server, std::string_view host = "127.0.0.1") {
  return "Host: " + std::string(host) + ":" + std::to_string(server.port()) + "\r\n";
}

class Transport : public ::testing::Test {
 protected:
  FaultServer server_;
  Settings settings_ = settings_for(server_);
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const { return server_.url(path, host); }
};

TEST_F(Transport, FinalStatusDecidesBetweenBodyAndStatusError) {
  struct Case {
    const char* name;
    test::FaultHandler reply;
    bool ok;
    std::string expected;  // the body, or the whole error text with {} for the URL
  };
  const Case cases[] = {
      {"200 with body", reply::status(200, "{\"v\":1}"), true, "{\"v\":1}"},
      {"200 empty", reply::status(200), true, ""},
      {"204", reply::status(204), true, ""},
      {"3xx without Location is final", reply::status(302, "moved?"), true, "moved?"},
      {"399 is never followed", reply::status(399, "odd", {{"Location", "/elsewhere"}}), true, "odd"},
      {"404", reply::status(404, "nope"), false, "GET /r/latest.json: {}: status code 404"},
      {"401", reply::status(401), false, "GET /r/latest.json: {}: status code 401"},
      {"400", reply::status(400), false, "GET /r/latest.json: {}: status code 400"},
      {"503", reply::status(503, "busy"), false, "GET /r/latest.json: {}: status code 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("/r/latest.json", c.reply);
    auto body = fetch_bytes("/r/latest.json", settings_, kQuick);
    if (c.ok) {
      ASSERT_TRUE(body) << body.error().text;
      EXPECT_EQ(*body, c.expected);
    } else {
      ASSERT_FALSE(body);
      std::string expected = c.expected;
      expected.replace(expected.find("{}"), 2, url("/r/latest.json"));
      EXPECT_EQ(body.error().text, expected);
      // Callers decide on the kind and the status, never on the text.
      EXPECT_EQ(body.error().kind, TransportError::Kind::Status);
      EXPECT_EQ(std::to_string(body.error().status), expected.substr(expected.size() - 3));
    }
  }
}

TEST_F(Transport, RequestCarriesBasicAuthorizationGzipAndNoUserAgent) {
  server_.on("/a.json", reply::status(200, "{}"));
  ASSERT_TRUE(fetch_bytes("/a.json", settings_, kQuick));
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].head, "GET /a.json HTTP/1.1\r\n" + host_line(server_) +
                              "Accept: */*\r\n"
                              "Accept-Encoding: gzip\r\n" +
                              kAuthorizationLine + "\r\n");
}

TEST_F(Transport, BlanksAndNonAsciiArePercentEncodedWhenTheUrlIsParsed) {
  server_.on("/files/Orvanta%20Racing%c3%a9.exe", reply::status(200, "exe"));
  auto body = fetch_bytes("/files/Orvanta Racing\xc3\xa9.exe", settings_, kQuick);
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, "exe");
  EXPECT_EQ(server_.requests().at(0).head, "GET /files/Orvanta%20Racing%c3%a9.exe HTTP/1.1\r\n" + host_line(server_) +
                                               "Accept: */*\r\n"
                                               "Accept-Encoding: gzip\r\n" +
                                               kAuthorizationLine + "\r\n");
}

TEST_F(Transport, GzipBodiesAreDecoded) {
  struct Case {
    const char* coding;
  };
  const Case cases[] = {{"gzip"}, {"x-gzip"}};
  std::string json = "{\"version\":\"1.2.3\",\"files\":[" + std::string(5000, ' ') + "]}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    server_.on("/m.json", reply::gzip(json, c.coding));
    auto body = fetch_bytes("/m.json", settings_, kQuick);
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(*body, json);
  }
}

// Every piece a sink is handed, joined.
struct Collect {
  std::string got;
  BodySink sink() {
    return [this](std::span<const char> piece) -> Result<SinkStep> {
      got.append(piece.data(), piece.size());
      return SinkStep::More;
    };
  }
};

TEST_F(Transport, HighlyCompressedBodyComesThroughWholeAndInOrder) {
  // 16 MiB that gzip shrinks a thousandfold: one network read inflates to
  // many pieces, the first of them arriving with the head.
  std::string json(16 << 20, ' ');
  for (std::size_t i = 0; i < json.size(); i += 4099) json[i] = static_cast<char>('a' + i % 26);
  server_.on("/big.json", reply::gzip(json));
  auto response = authorized_get(url("/big.json"), settings_, kQuick).send();
  ASSERT_TRUE(response) << response.error().text;
  Collect body;
  auto read = std::move(*response).read_body(body.sink());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(body.got.size(), json.size());
  EXPECT_TRUE(body.got == json) << "the body differs";
}

TEST_F(Transport, ChunkedBodiesAreJoined) {
  server_.on("/c", reply::chunked({"abc", std::string(40000, 'x'), "", "def"}));
  // An empty piece is the last-chunk marker: what follows is never read.
  auto body = fetch_bytes("/c", settings_, kQuick);
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, "abc" + std::string(40000, 'x'));
}

TEST_F(Transport, RangeRequestIsSentWithoutAcceptEncodingAndSeesPartialContent) {
  std::string content = pattern(100000);
  server_.on("/game/data.pak", reply::file(content));
  auto request = authorized_get(url("/game/data.pak"), settings_, kQuick);
  request.add_header("Range", "bytes=70000-");
  auto response = std::move(request).send();
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status(), 206);
  EXPECT_EQ(response->header("content-range"), "bytes 70000-99999/100000");
  auto body = std::move(*response).read_all();
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, content.substr(70000));
  EXPECT_EQ(server_.requests().at(0).head, "GET /game/data.pak HTTP/1.1\r\n" + host_line(server_) +
                                               "Accept: */*\r\n"
                                               "Range: bytes=70000-\r\n" +
                                               kAuthorizationLine + "\r\n");
}

TEST_F(Transport, CallersAcceptEncodingReplacesOurs) {
  server_.on("/x", reply::status(200, "plain"));
  auto request = authorized_get(url("/x"), settings_, kQuick);
  request.add_header("Accept-Encoding", "identity");
  auto response = std::move(request).send();
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(server_.requests().at(0).head, "GET /x HTTP/1.1\r\n" + host_line(server_) +
                                               "Accept: */*\r\n"
                                               "Accept-Encoding: identity\r\n" +
                                               kAuthorizationLine + "\r\n");
}

TEST_F(Transport, RedirectToAnotherHostDropsAuthorizationAndNamesTheFirstUrl) {
  server_.on("/r/latest.json", reply::redirect(302, url("/cdn/latest.json", "localhost")));
  server_.on("/cdn/latest.json", reply::status(401));
  auto body = fetch_bytes("/r/latest.json", settings_, kQuick);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "GET /r/latest.json: " + url("/cdn/latest.json", "localhost") +
                              ": status code 401 (redirected from " + url("/r/latest.json") + ")");
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].head, "GET /r/latest.json HTTP/1.1\r\n" + host_line(server_) +
                              "Accept: */*\r\n"
                              "Accept-Encoding: gzip\r\n" +
                              kAuthorizationLine + "\r\n");
  EXPECT_EQ(seen[1].head, "GET /cdn/latest.json HTTP/1.1\r\n" + host_line(server_, "localhost") +
                              "Accept: */*\r\n"
                              "Accept-Encoding: gzip\r\n"
                              "\r\n");
}

TEST_F(Transport, RedirectKeepsTheCallersHeadersAndResolvesRelativeLocations) {
  std::string content = pattern(5000);
  struct Case {
    const char* location;
    const char* served_at;
    const char* target;  // as the second request names it
  };
  const Case cases[] = {
      {"../mirror/file.bin", "/mirror/file.bin", "/mirror/file.bin"},
      {"/abs/file.bin", "/abs/file.bin", "/abs/file.bin"},
      {"other.bin?token=1", "/files/other.bin", "/files/other.bin?token=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    test::FaultServer server;
    Settings s = settings_for(server);
    server.on("/files/file.bin", reply::redirect(307, c.location));
    server.on(c.served_at, reply::file(content));
    auto request = authorized_get(server.url("/files/file.bin"), s, kQuick);
    request.add_header("Range", "bytes=4000-");
    auto response = std::move(request).send();
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status(), 206);
    EXPECT_EQ(response->url().substr(0, server.url().size()), server.url());
    auto body = std::move(*response).read_all();
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(*body, content.substr(4000));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].head, "GET /files/file.bin HTTP/1.1\r\n" + host_line(server) +
                                "Accept: */*\r\n"
                                "Range: bytes=4000-\r\n" +
                                kAuthorizationLine + "\r\n");
    EXPECT_EQ(seen[1].head, "GET " + std::string(c.target) + " HTTP/1.1\r\n" + host_line(server) +
                                "Accept: */*\r\n"
                                "Range: bytes=4000-\r\n"
                                "\r\n");
  }
}

TEST(TransportRedirects, FourRedirectsAreFollowedAndTheFifthFails) {
  struct Case {
    int redirects;  // in the chain before a 200
    bool ok;
  };
  const Case cases[] = {{4, true}, {5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirects);
    FaultServer server;
    // /hop/1 -> /hop/2 -> ... -> /hop/{redirects + 1}, which answers 200.
    for (int i = 1; i <= c.redirects; ++i) {
      server.on("/hop/" + std::to_string(i), reply::redirect(i % 2 ? 301 : 308, "/hop/" + std::to_string(i + 1)));
    }
    server.on("/hop/" + std::to_string(c.redirects + 1), reply::status(200, "done"));
    auto body = fetch_bytes("/hop/1", settings_for(server), kQuick);
    if (c.ok) {
      ASSERT_TRUE(body) << body.error().text;
      EXPECT_EQ(*body, "done");
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().text,
                "GET /hop/1: " + server.url("/hop/5") + ": Too Many Redirects: reached max redirects (5)");
      EXPECT_EQ(body.error().kind, TransportError::Kind::Redirects);
      EXPECT_EQ(body.error().status, 0);
      EXPECT_EQ(server.requests().size(), 5u) << "the sixth URL is never asked for";
    }
  }
}

TEST_F(Transport, UnusableRedirectTargetsFail) {
  struct Case {
    const char* location;
    std::string error;  // {} is the first URL
  };
  const Case cases[] = {
      {"https://[::1", "GET /a: {}: Bad Header: invalid Location \"https://[::1\": Bad IPv6 address"},
      {"ftp://127.0.0.1/x", "GET /a: ftp://127.0.0.1/x: Unknown Scheme: ftp"},
      {"http://127.0.0.1:9/x", "GET /a: http://127.0.0.1:9/x: Unknown Scheme: http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    server_.on("/a", reply::redirect(302, c.location));
    auto body = fetch_bytes("/a", settings_, kQuick);
    ASSERT_FALSE(body);
    std::string expected = c.error;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, url("/a"));
    EXPECT_EQ(body.error().text, expected);
  }
}

TEST_F(Transport, StalledBodyFailsAfterTheReadTimeOut) {
  server_.on("/stall", reply::stall("0123456789", 100));
  const TransportOptions options{5000ms, 300ms};
  auto response = authorized_get(url("/stall"), settings_, options).send();
  ASSERT_TRUE(response) << response.error().text;
  std::vector<std::string> pieces;
  std::chrono::steady_clock::time_point last_piece;
  auto read = std::move(*response).read_body([&](std::span<const char> piece) -> Result<SinkStep> {
    pieces.emplace_back(piece.data(), piece.size());
    last_piece = std::chrono::steady_clock::now();
    return SinkStep::More;
  });
  auto waited = std::chrono::steady_clock::now() - last_piece;
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().source, BodyError::Source::Read);
  EXPECT_EQ(read.error().text, "timed out reading response body (no data for 300 ms)");
  // Before the wait the sink hears, once, that nothing more has come.
  EXPECT_EQ(pieces, (std::vector<std::string>{"0123456789", ""}));
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 3000ms) << "a time-out long past its limit";
  // Through fetch_bytes it is a read error of the path.
  auto body = fetch_bytes("/stall", settings_, options);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "read /stall: timed out reading response body (no data for 300 ms)");
  EXPECT_EQ(body.error().kind, TransportError::Kind::Read);
}

TEST_F(Transport, ServerThatNeverAnswersFailsAfterTheReadTimeOut) {
  server_.on("/silent", reply::stall("", 0));
  auto body = fetch_bytes("/silent", settings_, {5000ms, 300ms});
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text,
            "GET /silent: " + url("/silent") + ": Network Error: timed out reading response (no data for 300 ms)");
  EXPECT_EQ(body.error().kind, TransportError::Kind::TimeLimit);
}

TEST_F(Transport, SlowButSteadyBodyIsNeverCutOff) {
  // 10 pieces 200 ms apart: the whole body takes twice the read time-out,
  // no single gap comes near it, even on a busy machine.
  server_.on("/slow", reply::slow("abcdefghij", 1, 200ms));
  auto body = fetch_bytes("/slow", settings_, {5000ms, 1000ms});
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, "abcdefghij");
}

TEST_F(Transport, TimeTheCallerAndTheSinkSpendIsNotSilence) {
  // The second byte comes 2.6 s after the first. The caller waits 1.2 s
  // between send() and read_body, the sink 1.2 s over the first byte (each
  // longer than the 1 s time-out); the connection then stays silent for about
  // 0.2 s, far from the time-out even when the server is late.
  server_.on("/two", [](const test::HttpRequest&, test::FaultConnection& c) {
    if (c.send(test::response_head(200, {{"Content-Length", "2"}}) + "a") && c.pause(2600ms)) c.send("b");
  });
  auto response = authorized_get(url("/two"), settings_, {5000ms, 1000ms}).send();
  ASSERT_TRUE(response) << response.error().text;
  std::this_thread::sleep_for(1200ms);
  std::string got;
  auto read = std::move(*response).read_body([&](std::span<const char> piece) -> Result<SinkStep> {
    if (got.empty()) std::this_thread::sleep_for(1200ms);
    got.append(piece.data(), piece.size());
    return SinkStep::More;
  });
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(got, "ab");
}

// A server that keeps a request alive with a byte now and then: neither the
// read time-out (every gap is short) nor a size limit ever ends it, the
// speed floor and the descriptors' total time-out do, with the read
// time-out's text naming the limit.
TEST_F(Transport, TrickleEndsAtTheSpeedFloorOrTheTotalTimeOut) {
  // The head itself byte by byte: the request never gets a response.
  server_.on("/head", [](const test::HttpRequest&, test::FaultConnection& c) {
    for (const char ch : test::response_head(200, {{"Content-Length", "1"}, {"X-Padding", std::string(200, 'p')}})) {
      if (!c.pause(50ms) || !c.send(std::string_view(&ch, 1))) return;
    }
  });
  server_.on("/body", reply::slow(pattern(400), 1, 50ms));          // 20 bytes/s
  server_.on("/r/latest.json", reply::slow(pattern(60), 1, 50ms));  // 3 s in all
  // 4,000 bytes/s: above the floor, so it completes.
  server_.on("/steady", reply::slow(pattern(6000), 400, 100ms));
  TransportOptions floor{5000ms, 5000ms};
  floor.min_bytes_per_second = 1000;
  floor.min_speed_window = 1000ms;
  TransportOptions descriptors{5000ms, 5000ms};
  descriptors.min_bytes_per_second = 0;  // the total time-out alone
  descriptors.descriptor_timeout = 1500ms;
  struct Case {
    const char* name;
    std::function<Result<std::string>()> fetch;
    std::string expected;  // the error text, {} for the URL; empty: success
  };
  const Case cases[] = {
      {"a head below the floor", [&] { return as_text(fetch_bytes("/head", settings_, floor)); },
       "GET /head: {}: Network Error: timed out reading response (less than 1000 bytes/s for 1 s)"},
      {"a body below the floor", [&] { return as_text(fetch_bytes("/body", settings_, floor)); },
       "read /body: timed out reading response body (less than 1000 bytes/s for 1 s)"},
      {"a descriptor past its total time-out", [&] { return as_text(fetch_verified("/r/latest.json", settings_, descriptors)); },
       "read /r/latest.json: timed out reading response body (not complete within 1500 ms)"},
      {"the same body is no descriptor: no total time-out",
       [&] { return as_text(fetch_bytes("/r/latest.json", settings_, descriptors)); }, ""},
      {"a steady body above the floor", [&] { return as_text(fetch_bytes("/steady", settings_, floor)); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto body = c.fetch();
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.expected.empty()) {
      ASSERT_TRUE(body) << body.error();
      continue;
    }
    ASSERT_FALSE(body);
    std::string expected = c.expected;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, url("/head"));
    EXPECT_EQ(body.error(), expected);
    EXPECT_LT(took, 4000ms) << "a limit long past its figure";
  }
  // The signature of a descriptor that timed out is never asked for.
  for (const auto& r : server_.requests()) EXPECT_NE(r.path(), "/r/latest.json.sig");
}

TEST_F(Transport, BodyCutShortOfItsLengthIsAReadError) {
  struct Case {
    const char* name;
    bool clean_close;
  };
  const Case cases[] = {{"TLS close_notify, then FIN", true}, {"FIN without close_notify", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("/cut", reply::cut_short(pattern(30000), 50000, c.clean_close));
    auto response = authorized_get(url("/cut"), settings_, kQuick).send();
    ASSERT_TRUE(response) << response.error().text;
    Collect got;
    auto read = std::move(*response).read_body(got.sink());
    ASSERT_FALSE(read) << "a body cut short must never look complete";
    EXPECT_EQ(read.error().source, BodyError::Source::Read);
    EXPECT_EQ(read.error().text, "response body closed before all bytes were read");
    EXPECT_EQ(got.got, pattern(30000)) << "every byte that came is handed out before the error";
    auto body = fetch_bytes("/cut", settings_, kQuick);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text, "read /cut: response body closed before all bytes were read");
  }
}

// A body past the caller's limit and one cut short both fail the read; the
// kind tells which.
TEST_F(Transport, ABodyPastTheCallersLimitIsTooLongNotARead) {
  server_.on("/big", reply::status(200, pattern(100)));
  server_.on("/cut", reply::cut_short(pattern(30), 50));
  auto big = fetch_bytes("/big", settings_, kQuick, 99);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text, "read /big: response body larger than 99 bytes");
  EXPECT_EQ(big.error().kind, TransportError::Kind::TooLong);
  auto cut = fetch_bytes("/cut", settings_, kQuick, 99);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, TransportError::Kind::Read);
  auto exact = fetch_bytes("/big", settings_, kQuick, 100);
  ASSERT_TRUE(exact) << exact.error().text;
}

TEST_F(Transport, AFailureLeavesNothingBehind) {
  std::string body = pattern(40000);
  server_.on("/f", reply::sequence({reply::cut_short(body.substr(0, 1000), body.size()), reply::status(503),
                                    reply::status(200, body)}));
  auto first = fetch_bytes("/f", settings_, kQuick);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "read /f: response body closed before all bytes were read");
  auto second = fetch_bytes("/f", settings_, kQuick);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "GET /f: " + url("/f") + ": status code 503");
  auto third = fetch_bytes("/f", settings_, kQuick);
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_TRUE(*third == body) << "a body of " << third->size() << " bytes, not the whole file";
  EXPECT_EQ(server_.requests().size(), 3u) << "no request is repeated by the transport";
}

TEST_F(Transport, DamagedBodiesAreReadErrors) {
  struct Case {
    const char* name;
    test::FaultHandler reply;
    const char* error;
  };
  // A gzip header followed by a deflate block of the reserved type 3.
  std::string packed = test::gzip_compress("").substr(0, 10) + std::string(40, '\xff');
  const Case cases[] = {
      {"damaged gzip", reply::status(200, packed, {{"Content-Encoding", "gzip"}}),
       "read /d: Error while processing content unencoding: invalid block type"},
      {"damaged chunk size", reply::raw(test::response_head(200, {{"Transfer-Encoding", "chunked"}}) + "zz\r\nab\r\n"),
       "read /d: Illegal or missing hexadecimal sequence in chunked-encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("/d", c.reply);
    auto body = fetch_bytes("/d", settings_, kQuick);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text, c.error);
  }
}

TEST_F(Transport, ReadBodyTellsTheSinksFailureFromTheConnections) {
  server_.on("/f", reply::status(200, pattern(200000)));
  auto response = authorized_get(url("/f"), settings_, kQuick).send();
  ASSERT_TRUE(response) << response.error().text;
  std::size_t taken = 0;
  std::size_t pieces_after_failure = 0;
  auto r = std::move(*response).read_body([&](std::span<const char> piece) -> Result<SinkStep> {
    if (taken > 50000) ++pieces_after_failure;
    taken += piece.size();
    if (taken > 50000) return fail("No space left on device (os error 28)");
    return SinkStep::More;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source, BodyError::Source::Sink);
  EXPECT_EQ(r.error().text, "No space left on device (os error 28)");
  EXPECT_EQ(pieces_after_failure, 0u) << "a sink that failed is handed nothing more";

  server_.on("/cut", reply::cut_short("abc", 10));
  auto cut = authorized_get(url("/cut"), settings_, kQuick).send();
  ASSERT_TRUE(cut) << cut.error().text;
  std::string got;
  auto rc = std::move(*cut).read_body([&](std::span<const char> piece) -> Result<SinkStep> {
    got.append(piece.data(), piece.size());
    return SinkStep::More;
  });
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().source, BodyError::Source::Read);
  EXPECT_EQ(rc.error().text, "response body closed before all bytes were read");
  EXPECT_EQ(got, "abc");
}

TEST_F(Transport, SinkThatHasEnoughEndsTheBodyWithoutAnError) {
  // The body never ends; only the sink's word stops the transfer.
  server_.on("/endless", [](const test::HttpRequest&, test::FaultConnection& c) {
    if (!c.send(test::response_head(200, {{"Connection", "close"}}))) return;
    const std::string piece = pattern(16384);
    while (c.send(piece)) {
    }
  });
  struct Case {
    const char* name;
    std::size_t enough_after;  // bytes
  };
  const Case cases[] = {{"the first piece", 1}, {"after many pieces", 1 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = authorized_get(url("/endless"), settings_, kQuick).send();
    ASSERT_TRUE(response) << response.error().text;
    std::size_t taken = 0;
    std::size_t pieces_after_enough = 0;
    auto read = std::move(*response).read_body([&](std::span<const char> piece) -> Result<SinkStep> {
      if (taken >= c.enough_after) ++pieces_after_enough;
      taken += piece.size();
      return taken >= c.enough_after ? SinkStep::Enough : SinkStep::More;
    });
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_GE(taken, c.enough_after);
    EXPECT_EQ(pieces_after_enough, 0u) << "a sink that had enough is handed nothing more";
  }
}

TEST_F(Transport, ExceptionFromTheSinkLeavesThroughReadBody) {
  server_.on("/f", reply::status(200, pattern(100000)));
  auto response = authorized_get(url("/f"), settings_, kQuick).send();
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_THROW((void)std::move(*response).read_body(
                   [](std::span<const char>) -> Result<SinkStep> { throw std::runtime_error("sink broke"); }),
               std::runtime_error);
  // The transport is unharmed: the next request goes through.
  auto body = fetch_bytes("/f", settings_, kQuick);
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_TRUE(*body == pattern(100000));
}

TEST_F(Transport, MalformedResponseHeadsAreTransportErrors) {
  using Kind = TransportError::Kind;
  struct Case {
    std::string head;
    std::string error;  // after "{url}: "
    Kind kind;
  };
  const Case cases[] = {
      {"SPDY/9 what\r\n\r\n", "Bad Status: Received HTTP/0.9 when not allowed", Kind::BadReply},
      {"HTTP/1.1 abc OK\r\n\r\n", "Bad Status: Unsupported HTTP version in response", Kind::BadReply},
      {"HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\n", "Bad Header: Invalid Content-Length: value", Kind::BadReply},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "Bad Header: Header without colon", Kind::BadReply},
      {"", "Network Error: Empty reply from server", Kind::Network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    server_.on("/weird", reply::raw(c.head));
    auto body = fetch_bytes("/weird", settings_, kQuick);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text, "GET /weird: " + url("/weird") + ": " + c.error);
    EXPECT_EQ(body.error().kind, c.kind);
  }
}

TEST(TransportUrl, UnusableUrlsFailWhenSent) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"", "Bad URL: Bad scheme"},
      {"/releases/latest.json", "Bad URL: Bad scheme"},
      {"https://", "Bad URL: No host part in the URL"},
      {"ftp://127.0.0.1/x", "ftp://127.0.0.1/x: Unknown Scheme: ftp"},
      {"gopher://127.0.0.1/x", "gopher://127.0.0.1/x: Unknown Scheme: gopher"},
      {"http://127.0.0.1:9/x", "http://127.0.0.1:9/x: Unknown Scheme: http"},
  };
  Settings s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = authorized_get(c.url, s, kQuick).send();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text, c.error);
    EXPECT_EQ(response.error().kind, TransportError::Kind::BadUrl);
  }
}

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port() { return test::free_port(); }

TEST(TransportConnect, RefusedConnectionIsAConnectionFailure) {
  Settings s;
  s.download_base_url = "https://127.0.0.1:" + std::to_string(closed_port());
  auto body = fetch_bytes("/r/latest.json", s, kQuick);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "GET /r/latest.json: " + s.download_base_url +
                              "/r/latest.json: Connection Failed: Connect error: Connection refused (os error 111)");
  EXPECT_EQ(body.error().kind, TransportError::Kind::Connect);
}

TEST(TransportConnect, HandshakeThatNeverCompletesHitsTheConnectTimeOut) {
  // The kernel accepts the TCP connection into the backlog; nobody ever
  // answers the TLS hello.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Settings s;
  s.download_base_url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto body = fetch_bytes("/x", s, {300ms, 5000ms});
  ::close(fd);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text,
            "GET /x: " + s.download_base_url + "/x: Connection Failed: Connect error: timed out after 300 ms");
  EXPECT_EQ(body.error().kind, TransportError::Kind::Connect);
}

TEST(TransportTrust, CertificateFromAnotherAuthorityIsRefused) {
  test::TempDir dir;
  auto other = test::make_test_certificates(dir.path(), "Some Other CA");
  FaultServer server(other);
  server.on("/x", reply::status(200, "secret"));
  struct Case {
    const char* name;
    std::optional<std::string> ca_file;
  };
  const Case cases[] = {
      {"test CA as the trust list", test::test_certificates().ca_cert.string()},
      {"built-in root list", std::nullopt},
  };
  // OpenSSL's default locations would pick these up: they must not count.
  test::ScopedEnv cert_file("SSL_CERT_FILE", other.ca_cert.c_str());
  test::ScopedEnv cert_dir("SSL_CERT_DIR", dir.path().c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = settings_for(server);
    s.ca_file = c.ca_file;
    auto body = fetch_bytes("/x", s, kQuick);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text, "GET /x: " + server.url("/x") +
                                ": Connection Failed: TLS error: SSL certificate problem: unable to get local issuer "
                                "certificate");
    EXPECT_EQ(body.error().kind, TransportError::Kind::Tls);
    EXPECT_TRUE(body.error().unknown_authority);
  }
  EXPECT_TRUE(server.requests().empty()) << "no request may pass an untrusted connection";
  // The same server is trusted with its own authority.
  Settings s = settings_for(server);
  s.ca_file = other.ca_cert.string();
  auto body = fetch_bytes("/x", s, kQuick);
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, "secret");
}

// The TLS policy beyond the root list: an old protocol, a certificate not
// made for a TLS server, and an intermediate authority as the list's only
// entry (trusted, as a root would be).
TEST(TransportTrust, ServerMadeForClientsOnlyIsRefused) {
  test::TempDir dir;
  const auto certs =
      test::make_test_certificates(dir.path(), "Usage CA",
                                   test::CertificateOptions{.intermediate = false,
                                                            .extended_key_usage = "clientAuth",
                                                            .revocation_url = "",
                                                            .subject_alt_name = "IP:127.0.0.1,DNS:localhost"});
  FaultServer server(certs);
  server.on("/x", reply::status(200, "secret"));
  Settings s = settings_for(server);
  s.ca_file = certs.ca_cert.string();
  auto body = fetch_bytes("/x", s, kQuick);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text,
            "GET /x: " + server.url("/x") +
                ": Connection Failed: TLS error: SSL certificate problem: unsuitable certificate purpose");
  // A known authority's certificate, refused for what it is made for.
  EXPECT_FALSE(body.error().unknown_authority);
  EXPECT_TRUE(server.requests().empty());
}

TEST(TransportTrust, IntermediateInTheListIsAnAnchor) {
  test::TempDir dir;
  const auto certs =
      test::make_test_certificates(dir.path(), "Chain CA",
                                   test::CertificateOptions{.intermediate = true,
                                                            .extended_key_usage = "serverAuth",
                                                            .revocation_url = "",
                                                            .subject_alt_name = "IP:127.0.0.1,DNS:localhost"});
  FaultServer server(certs);
  server.on("/x", reply::status(200, "secret"));
  const test::TestCertificates other =
      test::make_test_certificates(dir / "other", "Other CA",
                                   test::CertificateOptions{.intermediate = true,
                                                            .extended_key_usage = "serverAuth",
                                                            .revocation_url = "",
                                                            .subject_alt_name = "IP:127.0.0.1,DNS:localhost"});
  struct Case {
    const char* name;
    std::filesystem::path ca_file;
    bool trusted;
  };
  const Case cases[] = {
      {"the root", certs.ca_cert, true},
      {"the intermediate alone", certs.intermediate_cert, true},
      {"another chain's intermediate", other.intermediate_cert, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = settings_for(server);
    s.ca_file = c.ca_file.string();
    auto body = fetch_bytes("/x", s, kQuick);
    if (c.trusted) {
      ASSERT_TRUE(body) << body.error().text;
      EXPECT_EQ(*body, "secret");
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().text, "GET /x: " + server.url("/x") +
                                  ": Connection Failed: TLS error: SSL certificate problem: unable to get local issuer "
                                  "certificate");
      EXPECT_TRUE(body.error().unknown_authority);
    }
  }
}

TEST(TransportTrust, ServerSpeakingOnlyTls11IsRefused) {
  // OpenSSL 3 speaks TLS 1.0 and 1.1 only at security level 0.
  test::NginxOptions options;
  options.ssl_protocols = "TLSv1 TLSv1.1";
  options.ssl_ciphers = "DEFAULT:@SECLEVEL=0";
  NginxServer old(options);
  test::write_file(old.root() / "x", "secret");
  auto body = fetch_bytes("/x", old.settings(), kQuick);
  ASSERT_FALSE(body);
  // Refused in the hello: the client offers nothing older than TLS 1.2.
  const std::string tls_library = curl_version_info(CURLVERSION_NOW)->ssl_version;
  EXPECT_EQ(body.error().text, "GET /x: " + old.base_url() + "/x: Connection Failed: TLS error: " + tls_library +
                              ": error:0A00042E:SSL routines::tlsv1 alert protocol version");
  EXPECT_FALSE(body.error().unknown_authority);
  EXPECT_TRUE(old.access_log().empty());
}

TEST(TransportTrust, UnreadableTrustFileFailsTheRequest) {
  test::TempDir dir;
  test::write_file(dir / "empty.pem", "no certificate here\n");
  struct Case {
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {(dir / "missing.pem").string(),
       "CA file " + (dir / "missing.pem").string() + ": No such file or directory (os error 2)"},
      {(dir / "empty.pem").string(), "CA file " + (dir / "empty.pem").string() + ": no certificate found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Settings s;
    s.download_base_url = "https://127.0.0.1:" + std::to_string(closed_port());
    s.ca_file = c.file;
    auto body = fetch_bytes("/x", s, kQuick);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text, "GET /x: " + s.download_base_url + "/x: Connection Failed: " + c.error);
  }
}

// ---- against the real download server ----

class TransportNginx : public ::testing::Test {
 protected:
  NginxServer nginx_;
  Settings settings_ = nginx_.settings();
};

TEST_F(TransportNginx, JsonComesGzippedAndIsDecoded) {
  std::string json = "{\"version\":\"2.0.0\",\"files\":[" + std::string(4000, ' ') + "]}";
  test::write_file(nginx_.root() / "releases/racing/latest.json", json);
  auto body = fetch_bytes("/releases/racing/latest.json", settings_, kQuick);
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, json);
  auto log = nginx_.access_log(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].accept_encoding, "gzip");
  EXPECT_EQ(log[0].user, nginx_.options().user);
  EXPECT_LT(log[0].body_bytes, 200u) << "the server sent the compressed form";
}

TEST_F(TransportNginx, WrongCredentialsGiveStatus401) {
  test::write_file(nginx_.root() / "a.json", "{}");
  struct Case {
    const char* user;
    const char* password;
  };
  const Case cases[] = {{"ovr", "wrong-password-00000"}, {"bad", "Test0Password0For0Nx"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    Settings s = settings_;
    s.download_user = c.user;
    s.download_password = c.password;
    auto body = fetch_bytes("/a.json", s, kQuick);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text, "GET /a.json: " + nginx_.base_url() + "/a.json: status code 401");
  }
  EXPECT_TRUE(fetch_bytes("/a.json", settings_, kQuick));
}

TEST_F(TransportNginx, MissingFileIsA404) {
  auto body = fetch_bytes("/releases/brimlo/latest.json", settings_, kQuick);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text,
            "GET /releases/brimlo/latest.json: " + nginx_.base_url() + "/releases/brimlo/latest.json: status code 404");
}

TEST_F(TransportNginx, RangeRequestStreamsTheRestOfAFile) {
  std::string content = pattern(3 * 1024 * 1024 + 17);
  test::write_file(nginx_.root() / "files/data.pak", content);
  struct Case {
    std::optional<std::size_t> from;
    int status;
  };
  const Case cases[] = {{std::nullopt, 200}, {1, 206}, {2 * 1024 * 1024 + 5, 206}};
  std::size_t served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from ? std::to_string(*c.from) : "whole");
    auto request = authorized_get(nginx_.base_url() + "/files/data.pak", settings_, kQuick);
    if (c.from) request.add_header("Range", "bytes=" + std::to_string(*c.from) + "-");
    auto response = std::move(request).send();
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status(), c.status);
    Collect body;
    auto read = std::move(*response).read_body(body.sink());
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_TRUE(body.got == content.substr(c.from.value_or(0))) << "body of " << body.got.size() << " bytes differs";
    auto last = nginx_.access_log(++served).back();
    EXPECT_EQ(last.range, c.from ? "bytes=" + std::to_string(*c.from) + "-" : "");
    EXPECT_EQ(last.accept_encoding, c.from ? "" : "gzip");
  }
}

TEST_F(TransportNginx, EveryRequestOpensItsOwnConnection) {
  test::write_file(nginx_.root() / "a.json", "{}");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch_bytes("/a.json", settings_, kQuick));
  auto log = nginx_.access_log(3);
  ASSERT_EQ(log.size(), 3u);
  std::set<std::uint64_t> connections;
  for (const auto& e : log) {
    connections.insert(e.connection);
    EXPECT_EQ(e.connection_requests, 1u);
  }
  EXPECT_EQ(connections.size(), 3u);
}

TEST_F(TransportNginx, ManyThreadsAtOnce) {
  // The name appended to a named string: GCC 12 -O3 warns (-Wrestrict, wrongly) of "f" + std::to_string(i).
  for (int i = 0; i < 4; ++i) {
    std::string name = "f";
    test::write_file(nginx_.root() / (name += std::to_string(i)), pattern(70000 + i));
  }
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 5; ++k) {
        int i = (t + k) % 4;
        auto body = fetch_bytes("/f" + std::to_string(i), settings_, kQuick);
        if (body && *body == pattern(70000 + i)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 30);
}

TEST_F(TransportNginx, StoppedServerRefusesAndARestartedOneServesAgain) {
  test::write_file(nginx_.root() / "a.json", "{\"a\":1}");
  ASSERT_TRUE(fetch_bytes("/a.json", settings_, kQuick));
  nginx_.stop();
  auto down = fetch_bytes("/a.json", settings_, kQuick);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text, "GET /a.json: " + nginx_.base_url() +
                              "/a.json: Connection Failed: Connect error: Connection refused (os error 111)");
  nginx_.start();
  auto up = fetch_bytes("/a.json", settings_, kQuick);
  ASSERT_TRUE(up) << up.error().text;
  EXPECT_EQ(*up, "{\"a\":1}");
}

}  // namespace
}  // namespace orvanta
