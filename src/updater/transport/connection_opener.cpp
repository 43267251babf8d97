#include "updater/transport/connection_opener.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "connection_handover.h"

#ifdef _WIN32
// curl's header has brought in winsock2.h; this adds getaddrinfo.
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace orvanta {
namespace {

// ---- the system's sockets ----

#ifdef _WIN32
using SocketLength = int;

// Not inherited by the games the launcher starts, as on POSIX (close-on-exec).
curl_socket_t new_socket(int family, int type, int protocol) {
  return ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void close_socket(curl_socket_t s) { ::closesocket(s); }

bool start_connect(curl_socket_t s, const sockaddr* address, SocketLength length) {
  u_long one = 1;
  if (::ioctlsocket(s, FIONBIO, &one) != 0) return false;
  return ::connect(s, address, length) == 0 || ::WSAGetLastError() == WSAEWOULDBLOCK;
}

// select() rather than WSAPoll, which does not report a refused connect on
// every Windows version.
int wait_for(curl_socket_t s, bool write, std::chrono::milliseconds timeout) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  const long long ms = timeout.count();
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  int n = ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &tv);
  if (n > 0 && FD_ISSET(s, &failed)) return -1;
  return n;
}
#else
using SocketLength = socklen_t;

curl_socket_t new_socket(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

void close_socket(curl_socket_t s) { ::close(s); }

// curl 7.88 calls connect() on the socket it is handed even when told that it
// is connected. Linux answers that second call with 0 exactly once: when the
// first, non-blocking one is still pending or has finished since and nobody
// has called connect() again (poll and SO_ERROR below leave that as it is).
// So only a connect that began in progress makes a socket curl can take.
bool start_connect(curl_socket_t s, const sockaddr* address, SocketLength length) {
  int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  return ::connect(s, address, length) != 0 && errno == EINPROGRESS;
}

// 1 when `s` is ready (or has an error or end to report), 0 on time-out, -1 on failure.
int wait_for(curl_socket_t s, bool write, std::chrono::milliseconds timeout) {
  pollfd p{s, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n >= 0 || errno != EINTR) return n;
  }
}
#endif

// Whether the connect of `s` has finished well, waiting up to `timeout`.
bool connected(curl_socket_t s, std::chrono::milliseconds timeout) {
  if (wait_for(s, true, timeout) <= 0) return false;
  int error = 0;
  SocketLength length = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) return false;
  return error == 0;
}

// On a connection nobody has sent anything on, anything to read is the
// server closing it: an idle connection the server gave up on.
bool closed_by_server(curl_socket_t s) { return wait_for(s, false, std::chrono::milliseconds(0)) != 0; }

bool same_endpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    sockaddr_in x{};
    sockaddr_in y{};
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x.sin_port == y.sin_port && std::memcmp(&x.sin_addr, &y.sin_addr, sizeof x.sin_addr) == 0;
  }
  if (a.ss_family == AF_INET6) {
    sockaddr_in6 x{};
    sockaddr_in6 y{};
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// Whether curl can be handed a connected socket. curl 7.88 calls connect()
// on it all the same: Linux answers that call (see start_connect), Winsock
// refuses it on a connected socket (WSAEISCONN) and curl takes that for a
// failed connect. curl 8.14, which the Windows build is made with, takes a
// socket its options callback declares connected as it is and calls no
// connect() on it; with an older curl, Windows opens no connection ahead.
bool curl_takes_connected_sockets() {
#if defined(_WIN32) && LIBCURL_VERSION_NUM < 0x080e01
  return false;
#else
  return true;
#endif
}

// curl reads these to reach the server through a proxy; it would ask for a
// socket to the proxy, and the proxy's own set-up follows on it.
bool proxy_configured() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

// ---- ConnectionOpener ----

struct ConnectionOpener::Spare {
  curl_socket_t fd = CURL_SOCKET_BAD;
  sockaddr_storage address{};
  SocketLength length = 0;
  int family = 0;
  int socktype = 0;
  int protocol = 0;

  Spare() = default;
  Spare(const Spare&) = delete;
  Spare& operator=(const Spare&) = delete;
  ~Spare() {
    if (fd != CURL_SOCKET_BAD) close_socket(fd);
  }
};

ConnectionOpener::ConnectionOpener() = default;
ConnectionOpener::~ConnectionOpener() = default;

void ConnectionOpener::close() { spare_.reset(); }

// ---- SocketHandover ----

namespace detail {

CURLcode SocketHandover::attach(CURL* easy) {
  if (opener == nullptr) return CURLE_OK;
  if (!curl_takes_connected_sockets() || proxy_configured()) {
    opener = nullptr;
    return CURLE_OK;
  }
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &SocketHandover::open_socket);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &SocketHandover::socket_options);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  return rc;
}

curl_socket_t SocketHandover::open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* h = static_cast<SocketHandover*>(user);
  auto& spare = h->opener->spare_;
  if (purpose == CURLSOCKTYPE_IPCXN && h->take && spare) {
    sockaddr_storage wanted{};
    std::memcpy(&wanted, &address->addr, std::min<std::size_t>(address->addrlen, sizeof wanted));
    if (spare->family != address->family || spare->socktype != address->socktype ||
        spare->protocol != address->protocol || !same_endpoint(spare->address, wanted)) {
      // Kept for a later request: this one goes elsewhere (a redirect).
      return new_socket(address->family, address->socktype, address->protocol);
    }
    std::unique_ptr<ConnectionOpener::Spare> taken = std::move(spare);
    h->taken_at = std::chrono::steady_clock::now();
    if (connected(taken->fd, h->timeout) && !closed_by_server(taken->fd)) {
      h->handed = std::exchange(taken->fd, CURL_SOCKET_BAD);
      return h->handed;
    }
  }
  return new_socket(address->family, address->socktype, address->protocol);
}

int SocketHandover::socket_options(void* user, curl_socket_t fd, curlsocktype) {
  auto* h = static_cast<SocketHandover*>(user);
  if (fd != h->handed || h->announced) return CURL_SOCKOPT_OK;
  h->announced = true;
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

void SocketHandover::open_next(CURL* easy) {
  if (opener == nullptr || next_started || !opener->another_follows()) return;
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || ip == nullptr || *ip == '\0' ||
      curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port) != CURLE_OK || port <= 0 || port > 65535) {
    return;
  }
  next_started = true;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (::getaddrinfo(ip, std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) return;
  auto spare = std::make_unique<ConnectionOpener::Spare>();
  spare->family = found->ai_family;
  spare->socktype = SOCK_STREAM;
  spare->protocol = IPPROTO_TCP;
  spare->length = static_cast<SocketLength>(std::min<std::size_t>(found->ai_addrlen, sizeof spare->address));
  std::memcpy(&spare->address, found->ai_addr, static_cast<std::size_t>(spare->length));
  ::freeaddrinfo(found);
  spare->fd = new_socket(spare->family, spare->socktype, spare->protocol);
  if (spare->fd == CURL_SOCKET_BAD) return;
  if (!start_connect(spare->fd, reinterpret_cast<const sockaddr*>(&spare->address), spare->length)) return;
  opener->spare_ = std::move(spare);  // an older one, never taken, is closed
}

}  // namespace detail
}  // namespace orvanta
