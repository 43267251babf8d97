/*
 * Serves scripted HTTPS replies on loopback. An acceptor thread starts one thread per accepted
 * connection, which applies the arrival policy, does the TLS handshake, reads one request, records
 * it and runs the handler stored for its path. Handlers are closures built in reply and write
 * through FaultConnection, which gives up once the server is stopping. One mutex guards the
 * handlers, request log, counters, open descriptors and thread list; stopping_ is atomic so loops
 * can test it without the lock. stop() sets that flag, shuts open sockets down, wakes waiting
 * handlers, then joins the acceptor before the connection threads.
 */
#include "support/fault_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/ascii.h"

namespace orvanta::test {
namespace {

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Reads the request head (up to the blank line); none when the client left.
std::optional<HttpRequest> read_request(SSL* ssl) {
  std::string head;
  char buf[4096];
  // The blank line can be split across two reads, so the search covers the whole head again after
  // each one.
  while (head.find("\r\n\r\n") == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    head.append(buf, static_cast<std::size_t>(n));
    // The limit is 1048576 bytes; a longer head is treated like a client that left.
    if (head.size() > 1 << 20) return std::nullopt;
  }
  HttpRequest req;
  // The + 4 keeps the blank line itself; body bytes that came with the same read are dropped.
  req.head = head.substr(0, head.find("\r\n\r\n") + 4);
  std::string_view rest(req.head);
  auto line_end = rest.find("\r\n");
  std::string_view first = rest.substr(0, line_end);
  rest.remove_prefix(line_end + 2);
  // "GET /a HTTP/1.1" gives sp1 = 3 and sp2 = 6, so the target is the 2 characters from 4, "/a".
  // With no space at all, sp1 + 1 wraps to 0 and the second search fails too.
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  req.method = std::string(first.substr(0, sp1));
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  while (!rest.empty()) {
    // This search cannot fail: the head ends in a blank line, and the loop breaks when it reaches
    // that line.
    line_end = rest.find("\r\n");
    std::string_view line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    if (line.empty()) break;
    auto colon = line.find(':');
    // A line without a colon gets no entry in headers but stays visible in req.head.
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return req;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // When a header is repeated, the first one received wins.
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Without a '?' find gives npos, and substr then takes the whole target.
std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

bool FaultConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (server_.stopping_) return false;
    // SSL_write takes an int length, so each call gets at most 1 MiB and the loop carries on with
    // the rest.
    int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool FaultConnection::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(server_.mutex_);
  // The wait releases the mutex, so other connections go on meanwhile. The predicate ignores
  // spurious wake-ups and ends the wait at once if the server is already stopping.
  return !server_.stop_cv_.wait_for(lock, duration, [&] { return server_.stopping_.load(); });
}

void FaultConnection::hold() {
  std::unique_lock lock(server_.mutex_);
  server_.stop_cv_.wait(lock, [&] { return server_.stopping_.load(); });
}

FaultServer::FaultServer(const TestCertificates& certs) : ca_file_(certs.ca_cert.string()) {
  // A client that hangs up mid-body must not kill the test program.
  ::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, certs.server_cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, certs.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The destructor does not run when a constructor throws, so each failure path releases what
    // was acquired so far.
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    throw std::runtime_error("fault server: cannot load the certificate");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    SSL_CTX_free(ctx_);
    throw std::runtime_error("fault server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because accept_loop and the threads it starts use the context and the listening
  // socket right away.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultServer::~FaultServer() {
  // Connection threads create their SSL objects from ctx_, so they must be joined before it is
  // freed.
  stop();
  SSL_CTX_free(ctx_);
}

std::string FaultServer::url(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

Settings FaultServer::settings() const {
  Settings s;
  s.download_base_url = url();
  s.download_user = "ovr";
  s.download_password = "Xy8Bo3Pg5Pp0Vf0Ix8Ao";  // test-only credentials
  s.ca_file = ca_file_;
  return s;
}

// Setting a path again replaces its handler for later requests; one already being answered keeps
// the copy serve() took.
void FaultServer::on(std::string path, FaultHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_[std::move(path)] = std::move(handler);
}

std::vector<HttpRequest> FaultServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FaultServer::on_arrival(ArrivalPolicy policy) {
  std::lock_guard lock(mutex_);
  arrival_ = std::move(policy);
}

std::size_t FaultServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::size_t FaultServer::closed_on_arrival() const {
  std::lock_guard lock(mutex_);
  return closed_on_arrival_;
}

void FaultServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // A repeated call ends here, so the destructor can follow an explicit stop() without closing
    // listen_fd_ twice.
    if (stopping_) return;
    // Set under the mutex that pause() and hold() wait on; otherwise a waiter could test the flag
    // just before the change and then miss the notification.
    stopping_ = true;
    // Wakes blocked reads and writes of every open connection.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  // Once the acceptor has ended, no thread can be added to threads_ and nothing polls listen_fd_,
  // so the socket can be closed and the list taken.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Taken under the lock but joined without it: serve() needs the mutex to remove its descriptor
    // before it ends, so joining with the lock held would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void FaultServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms time-out limits how long stop() waits for this loop to notice the flag.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The lock covers the test of stopping_ and the registration together. Either stop() finds the
    // descriptor in open_fds_ and shuts it down, or this thread sees the flag and closes the
    // connection itself.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    open_fds_.insert(fd);
    std::size_t number = ++connections_;
    threads_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

void FaultServer::serve(int fd, std::size_t number) {
  Arrival arrival = Arrival::Serve;
  {
    std::lock_guard lock(mutex_);
    // The policy runs with the mutex held, so it is called for one connection at a time and must
    // not call FaultServer methods that take the same lock, such as connections().
    if (arrival_) arrival = arrival_(number);
  }
  // CloseAtOnce matches neither branch below and goes straight to the close.
  if (arrival != Arrival::Serve) {
    if (arrival == Arrival::CloseOnFirstBytes) {
      pollfd p{fd, POLLIN, 0};
      // Only a time-out returns 0, so data, a hang-up or an error ends the wait. Nothing is read,
      // which leaves the client's bytes in the socket.
      while (!stopping_ && ::poll(&p, 1, 20) == 0) {
      }
    } else if (arrival == Arrival::NeverAnswer) {
      // Until the client closes its end (or the server stops).
      char discard[4096];
      pollfd p{fd, POLLIN, 0};
      while (!stopping_) {
        const int n = ::poll(&p, 1, 20);
        // recv is reached only when poll reports something; 0 or an error from it means the
        // client's end is gone.
        if (n > 0 && ::recv(fd, discard, sizeof discard, 0) <= 0) break;
        if (n < 0 && errno != EINTR) break;
      }
    }
    std::lock_guard lock(mutex_);
    // Removed before the close and under the same lock. The kernel may reuse the number at once,
    // and stop() would then shut down an unrelated descriptor.
    open_fds_.erase(fd);
    ::close(fd);  // with unread bytes waiting, the client gets a reset
    ++closed_on_arrival_;
    return;
  }
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  // Stays false after a failed handshake or an unreadable request, so close_notify is sent only
  // after a handler has run without calling abort().
  bool clean = false;
  if (SSL_accept(ssl) == 1) {
    if (auto req = read_request(ssl)) {
      // The handler is copied under the lock and run outside it, since pause() and hold() lock the
      // same mutex and a stalled reply must not block other connections.
      FaultHandler handler;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*req);
        auto it = handlers_.find(req->path());
        if (it != handlers_.end()) handler = it->second;
      }
      if (!handler) handler = reply::status(404, "not found");
      FaultConnection conn(*this, ssl);
      handler(*req, conn);
      clean = !conn.abort_;
    }
  }
  // A single call sends our close_notify and does not wait for the client's.
  if (clean) SSL_shutdown(ssl);
  SSL_free(ssl);
  {
    std::lock_guard lock(mutex_);
    open_fds_.erase(fd);
  }
  ::close(fd);
  ERR_clear_error();
}

std::string response_head(int status, const Headers& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  // Added to every head, as a connection serves just one request; callers do not pass it
  // themselves.
  head += "Connection: close\r\n\r\n";
  return head;
}

std::string gzip_compress(std::string_view bytes) {
  z_stream z{};
  // Window bits of 15 give the largest window, and adding 16 makes zlib write a gzip wrapper
  // instead of its own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Room for the worst case, so the single Z_FINISH call below can complete the stream.
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Tested after deflateEnd, so the zlib state is released on failure too.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// For a size of 20, "bytes=0-3,10-" gives [0, 3] and [10, 19].
std::vector<std::pair<std::size_t, std::size_t>> requested_ranges(std::string_view header, std::size_t size) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (!header.starts_with("bytes=")) return out;
  header.remove_prefix(6);
  while (!header.empty()) {
    const std::string_view range = header.substr(0, header.find(','));
    // The + 1 skips the comma; the last range has none, so min keeps the removal within the view.
    header.remove_prefix(std::min(header.size(), range.size() + 1));
    const std::size_t dash = range.find('-');
    const std::size_t first = std::stoull(std::string(range.substr(0, dash)));
    // An open end means the last byte, and an end past the body is clamped: with a size of 20,
    // "0-99" becomes [0, 19].
    const std::size_t last = dash + 1 == range.size()
                                 ? size - 1
                                 : std::min<std::size_t>(size - 1, std::stoull(std::string(range.substr(dash + 1))));
    out.emplace_back(first, last);
  }
  return out;
}

std::string content_range(std::size_t first, std::size_t last, std::size_t size) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
}

namespace reply {

FaultHandler status(int status, std::string body, Headers headers) {
  // Captures by value, because the handler is stored and runs after this call has returned.
  return [=](const HttpRequest&, FaultConnection& c) {
    Headers h = headers;
    h.emplace_back("Content-Length", std::to_string(body.size()));
    c.send(response_head(status, h) + body);
  };
}

// The parameter hides the function of the same name, hence the qualified call.
FaultHandler redirect(int status, std::string location) { return reply::status(status, {}, {{"Location", location}}); }

FaultHandler chunked(std::vector<std::string> pieces) {
  return [=](const HttpRequest&, FaultConnection& c) {
    if (!c.send(response_head(200, {{"Transfer-Encoding", "chunked"}}))) return;
    for (const auto& p : pieces) {
      char size[32];
      // Chunk sizes are hexadecimal: 26 bytes are announced as "1a". An empty piece would read as
      // the final chunk and end the body early.
      std::snprintf(size, sizeof size, "%zx\r\n", p.size());
      if (!c.send(size + p + "\r\n")) return;
    }
    c.send("0\r\n\r\n");
  };
}

FaultHandler gzip(std::string body, std::string coding) {
  std::string packed = gzip_compress(body);
  // status() counts the packed bytes for Content-Length. The body is gzip whatever coding says, so
  // a label that does not match it can be tested.
  return status(200, packed, {{"Content-Encoding", coding}, {"Content-Type", "application/json"}});
}

FaultHandler cut_short(std::string body, std::size_t announced, bool clean_close) {
  return [=](const HttpRequest&, FaultConnection& c) {
    c.send(response_head(200, {{"Content-Length", std::to_string(announced)}}) + body);
    if (!clean_close) c.abort();
  };
}

FaultHandler stall(std::string first, std::size_t announced) {
  return [=](const HttpRequest&, FaultConnection& c) {
    // With announced 0 the condition stops before the send, and the client waits without even a
    // status line.
    if (announced > 0 && !c.send(response_head(200, {{"Content-Length", std::to_string(announced)}}) + first)) return;
    c.hold();
  };
}

FaultHandler slow(std::string body, std::size_t piece, std::chrono::milliseconds interval) {
  return [=](const HttpRequest&, FaultConnection& c) {
    if (!c.send(response_head(200, {{"Content-Length", std::to_string(body.size())}}))) return;
    // The pause also comes before the first piece. 10 bytes with a piece of 4 go out as 4, 4 and
    // 2; piece must be above 0 or the loop never advances.
    for (std::size_t at = 0; at < body.size(); at += piece) {
      if (!c.pause(interval) || !c.send(std::string_view(body).substr(at, piece))) return;
    }
  };
}

FaultHandler file(std::string content, bool honour_range) {
  return [=](const HttpRequest& req, FaultConnection& c) {
    auto range = req.header("Range");
    std::size_t from = 0;
    // Only a single open-ended range is honoured; "bytes=5-9" gets the whole content with 200.
    if (honour_range && range && range->starts_with("bytes=") && range->ends_with("-")) {
      // "bytes=100-" has 10 characters, so the 3 after the prefix, "100", are the offset.
      from = std::stoull(range->substr(6, range->size() - 7));
      // An offset equal to the size is already past the last byte, as when a client resumes a
      // complete file.
      if (from >= content.size()) {
        c.send(response_head(416, {{"Content-Length", "0"}}));
        return;
      }
      c.send(response_head(
                 206, {{"Content-Length", std::to_string(content.size() - from)},
                       {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) +
                                             "/" + std::to_string(content.size())}}) +
             content.substr(from));
      return;
    }
    c.send(response_head(200, {{"Content-Length", std::to_string(content.size())}}) + content);
  };
}

std::string multipart_body(std::string_view content, const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                           std::string_view boundary) {
  std::string body;
  for (const auto& [first, last] : ranges) {
    body += "\r\n--" + std::string(boundary) + "\r\nContent-Type: application/octet-stream\r\nContent-Range: " +
            content_range(first, last, content.size()) + "\r\n\r\n";
    // Both ends are inclusive: [2, 5] copies 4 bytes.
    body += content.substr(first, last - first + 1);
  }
  body += "\r\n--" + std::string(boundary) + "--\r\n";
  return body;
}

FaultHandler byte_ranges(std::string content, MultiRange style, std::optional<std::size_t> cut_after) {
  return [=](const HttpRequest& req, FaultConnection& c) {
    // A missing header becomes an empty string, which yields no ranges and so the plain 200 below.
    auto ranges = requested_ranges(req.header("Range").value_or(""), content.size());
    if (ranges.empty()) {
      c.send(response_head(200, {{"Content-Length", std::to_string(content.size())}}) + content);
      return;
    }
    // Takes the first range's start and the last one's end, so it expects ascending ranges: [0, 3]
    // and [10, 12] become [0, 12].
    if (ranges.size() > 1 && style == MultiRange::Coalesced) ranges = {{ranges.front().first, ranges.back().second}};
    if (ranges.size() > 1 && style == MultiRange::FirstOnly) ranges.resize(1);
    if (ranges.size() == 1) {
      const auto [first, last] = ranges.front();
      c.send(response_head(206, {{"Content-Length", std::to_string(last - first + 1)},
                                 {"Content-Range", content_range(first, last, content.size())}}) +
             content.substr(first, last - first + 1));
      return;
    }
    const std::string boundary = "00000000000000000042";
    const std::string body = multipart_body(content, ranges, boundary);
    const std::string head = response_head(206, {{"Content-Type", "multipart/byteranges; boundary=" + boundary},
                                                 {"Content-Length", std::to_string(body.size())}});
    // The head still announces the full body length, so the client keeps waiting for the bytes
    // held back.
    if (cut_after && *cut_after < body.size()) {
      if (c.send(head + body.substr(0, *cut_after))) c.hold();
      return;
    }
    c.send(head + body);
  };
}

FaultHandler raw(std::string bytes) {
  return [=](const HttpRequest&, FaultConnection& c) { c.send(bytes); };
}

FaultHandler sequence(std::vector<FaultHandler> handlers) {
  // Shared through a pointer because serve() copies the handler for each request; a counter inside
  // the closure would start from 0 in every copy.
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  return [handlers = std::move(handlers), state](const HttpRequest& req, FaultConnection& c) {
    std::size_t n;
    {
      std::lock_guard lock(state->first);
      // With three handlers, successive requests take 0, 1, 2, 2 and so on. The list must not be
      // empty, or size() - 1 would wrap.
      n = std::min(state->second++, handlers.size() - 1);
    }
    // Runs after the lock is released, so a stalled reply does not hold up the next request in the
    // sequence.
    handlers[n](req, c);
  };
}

}  // namespace reply
}  // namespace orvanta::test
