#pragma once
// Our own HTTPS server on 127.0.0.1 for what nginx does not do on demand:
// given statuses, redirect chains, stalled, cut, chunked, gzip and slow
// bodies. Each connection carries one request and gets its own thread; the
// reply for a path is scripted by a handler.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_pki.h"
#include "updater/settings.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace orvanta::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent, e.g. "/a/b.json?x=1"
  Headers headers;     // in the order received
  // The request line and every header line exactly as received, up to and
  // including the blank line that ends them.
  std::string head;
  // The value of the header `name` (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
  // The target without its query.
  std::string path() const;
};

class FaultServer;

// The server's end of one connection, handed to a handler.
class FaultConnection {
 public:
  // Sends `bytes`; false once the client has gone or the server is stopping.
  bool send(std::string_view bytes);
  // Waits for `duration`, or returns false at once when the server stops.
  bool pause(std::chrono::milliseconds duration);
  // Waits until the server stops (a stall that outlives any client time-out).
  void hold();
  // Ends the connection without a TLS close_notify (a plain TCP close).
  void abort() { abort_ = true; }

 private:
  friend class FaultServer;
  FaultConnection(FaultServer& server, SSL* ssl) : server_(server), ssl_(ssl) {}
  FaultServer& server_;
  SSL* ssl_;
  bool abort_ = false;
};

using FaultHandler = std::function<void(const HttpRequest&, FaultConnection&)>;

// What the server does with a new connection before its TLS handshake.
enum class Arrival {
  Serve,              // the handshake and one request, as always
  CloseAtOnce,        // closed as soon as accepted (an idle connection the server gave up on)
  CloseOnFirstBytes,  // closed, unread, when its first bytes arrive: the client's handshake meets a reset
  NeverAnswer,        // read and never answered until the client lets it go: a handshake that never ends
};
// Decides by the connection's number, from 1 in the order of acceptance.
using ArrivalPolicy = std::function<Arrival(std::size_t)>;

class FaultServer {
 public:
  // Listens on 127.0.0.1 on a free port with the certificate of `certs`.
  explicit FaultServer(const TestCertificates& certs = test_certificates());
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://{host}:{port}{path}"; `host` may also be "localhost".
  std::string url(std::string_view path = "", std::string_view host = "127.0.0.1") const;
  // What a client of this server is set up with: its url(), the test user
  // and the authority of its certificate.
  Settings settings() const;

  // Answers requests whose path (without query) is `path`. Other paths get 404.
  void on(std::string path, FaultHandler handler);
  // Every request received so far, in order of arrival.
  std::vector<HttpRequest> requests() const;
  // How new connections are treated (by default every one is served).
  void on_arrival(ArrivalPolicy policy);
  // Connections accepted so far, and those of them closed by the arrival
  // policy (once closed).
  std::size_t connections() const;
  std::size_t closed_on_arrival() const;
  // Stops accepting, wakes stalled handlers and joins every thread.
  void stop();

 private:
  friend class FaultConnection;
  void accept_loop();
  void serve(int fd, std::size_t number);

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string ca_file_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::map<std::string, FaultHandler> handlers_;
  std::vector<HttpRequest> requests_;
  ArrivalPolicy arrival_;
  std::size_t connections_ = 0;
  std::size_t closed_on_arrival_ = 0;
  std::set<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// "HTTP/1.1 {status} {reason}\r\n" and the headers, then the blank line.
std::string response_head(int status, const Headers& headers = {});
// The gzip form (RFC 1952) of `bytes`.
std::string gzip_compress(std::string_view bytes);
// The ranges of a Range header "bytes=a-b,c-d,e-" as [first, last] pairs
// within a body of `size` bytes; none for another unit.
std::vector<std::pair<std::size_t, std::size_t>> requested_ranges(std::string_view header, std::size_t size);

// Handlers for the usual replies.
namespace reply {
// `status` with `body` and a Content-Length.
FaultHandler status(int status, std::string body = {}, Headers headers = {});
// `status` with a Location header and an empty body.
FaultHandler redirect(int status, std::string location);
// 200 with a chunked body made of `pieces`.
FaultHandler chunked(std::vector<std::string> pieces);
// 200 with `body` compressed, "Content-Encoding: {coding}".
FaultHandler gzip(std::string body, std::string coding = "gzip");
// 200 announcing `announced` bytes, sending only `body`, then closing (with a
// TLS close_notify when `clean_close`).
FaultHandler cut_short(std::string body, std::size_t announced, bool clean_close = true);
// 200 announcing `announced` bytes, sending `first`, then waiting until the
// server stops. With `announced` 0 the head itself is never sent.
FaultHandler stall(std::string first, std::size_t announced);
// 200 with `body` sent `piece` bytes at a time, `interval` apart.
FaultHandler slow(std::string body, std::size_t piece, std::chrono::milliseconds interval);
// A static file: 206 with the rest from the offset of a "Range: bytes={n}-"
// header when `honour_range`, otherwise 200 with the whole content.
FaultHandler file(std::string content, bool honour_range = true);
// Exactly `bytes`, whatever they are.
FaultHandler raw(std::string bytes);
// How byte_ranges answers a request for several ranges.
enum class MultiRange {
  Multipart,  // 206 multipart/byteranges with every range, as nginx and Apache do
  FirstOnly,  // 206 with the first range alone
  Coalesced,  // 206 with one range from the first byte asked to the last
};
// A static file that answers "Range: bytes=a-b,c-d,..." (also "a-" and a
// single range, always as a plain 206) as `style` says, and a request without
// a Range with 200. The multipart body is cut after `cut_after` bytes (the
// connection then waits until the server stops), when given.
FaultHandler byte_ranges(std::string content, MultiRange style = MultiRange::Multipart,
                         std::optional<std::size_t> cut_after = std::nullopt);
// The multipart/byteranges body of `ranges` ([first, last] pairs) of
// `content` with `boundary`, as nginx writes it.
std::string multipart_body(std::string_view content, const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                           std::string_view boundary);
// The n-th request to the path gets handlers[n]; the last one answers all
// later requests too (e.g. two failures, then the file).
FaultHandler sequence(std::vector<FaultHandler> handlers);
}  // namespace reply

}  // namespace orvanta::test
