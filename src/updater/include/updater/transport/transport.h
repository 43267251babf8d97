#pragma once
// HTTPS GET requests to the download server with HTTP Basic authorization.
//
// Every request builds its own client and has a connection and a TLS
// handshake of its own; nothing but parsed trust anchors and TLS session
// tickets is kept between requests, except that a request of a sequence may
// open the TCP connection of the next (connection_opener.h). Requests may run
// on any number of threads at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "updater/settings.h"

namespace orvanta {

class ConnectionOpener;

// Time limits of a request. The defaults are the production values; tests
// pass small ones so that time-outs take milliseconds.
struct TransportOptions {
  // Name resolution, TCP and TLS set-up together.
  std::chrono::milliseconds connect_timeout{30000};
  // Longest wait for any byte of the response once connected (headers and
  // body alike).
  std::chrono::milliseconds read_timeout{120000};
  // The floor on speed, against a server that keeps a request alive with a
  // byte now and then: once connected, each span of `min_speed_window` in
  // which something arrived must bring min_bytes_per_second times its length
  // in seconds (a span in which nothing came is the read time-out's). 1 KiB/s
  // is below any working line (a poor mobile link gives tens of KiB/s) and a
  // minute rides out a stalled Wi-Fi or mobile hand-over; a file at the floor
  // still moves 60 KiB a minute. Zero bytes: no floor.
  std::uint32_t min_bytes_per_second{1024};
  std::chrono::milliseconds min_speed_window{60000};
  // The longest the whole exchange may take, connection set-up, redirects and
  // body included; zero: no limit (a game file may take any time as long as
  // data keeps coming at the floor's speed).
  std::chrono::milliseconds total_timeout{0};
  // The total_timeout of a descriptor or signature fetch (the release check
  // sets it): these are small, and the launcher's window waits on them before
  // PLAY. A minute holds a manifest of several MB on a slow line.
  std::chrono::milliseconds descriptor_timeout{60000};
  // A sequence's opener of the next request's TCP connection (see
  // connection_opener.h); none: every request connects when it is sent.
  ConnectionOpener* next_connection = nullptr;
  // The longest a request waits for the connection opened ahead for it to
  // finish its TCP set-up and TLS handshake, from the moment it takes it;
  // past that it starts again on a connection of its own (which has the
  // whole connect_timeout). A server or a middlebox may keep an idle
  // connection open and never answer on it; a handshake takes a few round
  // trips, so 5 s is ample on any working line and short beside the 30 s the
  // request would otherwise wait.
  std::chrono::milliseconds opened_ahead_timeout{5000};
};

namespace detail {
struct Transfer;
struct TransferDeleter {
  void operator()(Transfer* t) const;
};
using TransferPtr = std::unique_ptr<Transfer, TransferDeleter>;
}  // namespace detail

// What a body sink wants after taking a piece: the next one, or no more (it
// has all it needs: the rest of the body is never read, and read_body ends
// without an error).
enum class SinkStep { More, Enough };

// Takes each piece of a body in order, as the connection delivers it; a
// failure stops the body with the sink's text. An empty piece says that
// nothing more has come for now: the moment for a sink that gathers pieces
// (of 16 KiB over TLS) to write them out.
using BodySink = std::function<Result<SinkStep>(std::span<const char>)>;

// How a request failed, beside the text the player reads. Callers decide on
// `kind` (and `status`), never on the text.
struct TransportError {
  enum class Kind {
    BadUrl,       // malformed, another scheme, or not on the download server
    Dns,          // the host name did not resolve
    Connect,      // no TCP connection (refused, unreachable, connect time-out)
    Tls,          // the TLS handshake or the server's certificate failed
    Status,       // a final status of 400 or above: `status` holds it
    Redirects,    // too many redirects in a row
    BadReply,     // no response, or a status line or header that is not HTTP
    TimeLimit,    // a time limit of the read ended the wait for the head
    TooLong,      // the body is larger than the caller allows
    Read,         // the body could not be read to its end
    Network,      // anything else the client reports
  };
  Kind kind = Kind::Network;
  int status = 0;  // the final status of a Status failure, 0 for any other
  std::string text;
  // A Tls failure whose server chain reaches no authority the request
  // trusts (an issuer not in the list, a self-signed certificate): the trust
  // settings are what to look at. False for any other failure.
  bool unknown_authority = false;
};

template <class T>
using TransportResult = expected<T, TransportError>;

// Which side stopped Response::read_body: the connection (`Read`) or the
// caller's sink (`Sink`, whose text is passed through unchanged).
struct BodyError {
  enum class Source { Read, Sink };
  Source source;
  std::string text;
};

// A received response whose status is below 400. The body is read once, as a
// stream pushed into a sink; until then it waits in the client. Dropping the
// response closes the connection.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  // The final status (after redirects).
  int status() const;
  // The URL that gave this response (after redirects).
  const std::string& url() const;
  // The value of the response header `name` (case-insensitive; the last one
  // when it appears more than once), or none.
  std::optional<std::string> header(std::string_view name) const;

  // Hands every piece of the (decoded) body to `sink` until the end, or until
  // the sink has enough. A failure names its side: the sink's own error, or
  // the read error text: "response body closed before all bytes were read"
  // for a body cut short of its Content-Length, "timed out reading response
  // body (no data for {read time-out})" after a silence longer than the read
  // time-out (the time the sink takes does not count), "timed out reading
  // response body (less than {n} bytes/s for {window})" below the speed floor,
  // "timed out reading response body (not complete within {total})" past the
  // total time-out, or the client's text
  // for a damaged body. An exception thrown by the sink leaves through here.
  [[nodiscard]] expected<void, BodyError> read_body(const BodySink& sink) &&;

  // The whole body in memory, or (Read) the read error text. For small
  // documents only: a (decoded) body longer than `max_bytes` stops the read
  // with (TooLong) "response body larger than {max_bytes} bytes", and an
  // allocation failure with (Read) "out of memory".
  [[nodiscard]] TransportResult<std::string> read_all(std::size_t max_bytes = SIZE_MAX) &&;

 private:
  friend class Request;
  Response(detail::TransferPtr transfer, std::string url);
  detail::TransferPtr transfer_;
  std::string url_;
};

// An unsent GET request that carries the Authorization header. Sending it
// consumes it.
class Request {
 public:
  // Adds a request header, e.g. ("Range", "bytes=5-"). A header added here is
  // also sent to redirect targets; the Authorization header never is.
  Request& add_header(std::string name, std::string value);

  const std::string& url() const { return url_; }

  // Sends the request and follows redirects (300 to 398 with a Location
  // header, at most 4 in a row). Returns the response once its headers have
  // arrived, or the error description:
  //   "{url}: status code {n}" for a final status of 400 or above, followed by
  //   " (redirected from {first url})" after a redirect; "{url}: Network
  //   Error: timed out reading response ({limit})" when a time limit of the
  //   read (as read_body words them) ends the wait for the head; or a transport error
  //   "{url}: {kind}[: {detail}][: {system error}]" with the kinds "Bad URL",
  //   "Unknown Scheme", "Dns Failed", "Connection Failed", "Too Many
  //   Redirects", "Bad Status", "Bad Header", "Network Error".
  // The first request must go to the download server itself: a URL whose
  // scheme, host or port differ from the download base URL's, or that carries
  // user information, fails with "{url}: Bad URL: not on the download server
  // {base url}" before anything is sent. The failure's kind says which of
  // these it is, and a status error carries its status.
  [[nodiscard]] TransportResult<Response> send() &&;

 private:
  friend Request authorized_get(std::string url, const Settings& s, const TransportOptions& o);
  Request(std::string url, std::string origin, std::string authorization, std::optional<std::string> ca_file,
          TransportOptions options);

  std::string url_;
  std::string origin_;         // the download base URL the first request must match
  std::string authorization_;  // "Basic ...": a secret
  std::optional<std::string> ca_file_;
  TransportOptions options_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// A GET request for the absolute `url` with the download server's credentials
// and trust settings. Never fails: a malformed URL is reported by send().
[[nodiscard]] Request authorized_get(std::string url, const Settings& s = settings(), const TransportOptions& o = {});

// The most a descriptor body may hold once decoded: far above any real
// manifest, far below what would exhaust a player's memory.
inline constexpr std::size_t MAX_DESCRIPTOR_BYTES = 64 * 1024 * 1024;

// The whole body of the server path `path` (beginning with "/") below the
// download base URL. Fails with "GET {path}: {error description}" (the kind
// of Request::send) when the request fails, or "read {path}: {read error}"
// (Read) when the body cannot be read or (TooLong) holds more than
// `max_bytes` decoded bytes ("read {path}: response body larger than
// {max_bytes} bytes"). For small documents only: the body is kept in memory.
[[nodiscard]] TransportResult<std::string> fetch_bytes(std::string_view path, const Settings& s = settings(),
                                                       const TransportOptions& o = {},
                                                       std::size_t max_bytes = MAX_DESCRIPTOR_BYTES);

}  // namespace orvanta
