#pragma once
// The TCP connection of a sequence's next request, opened while the current
// request is still under way. Every request keeps a connection and a TLS
// handshake of its own; only the TCP set-up, one round trip, leaves the
// request's own time. Far from the server that is a third of a small file's.
//
// Give requests an opener through TransportOptions::next_connection. A
// request sent with one takes the connection it holds when that leads where
// the request is going (falling back to a connection of its own when the
// server has closed it meanwhile, when the TLS handshake on it fails, or when
// it is not ready within TransportOptions::opened_ahead_timeout), and, once
// its own connection is up, opens the next one while another request
// follows. Requests through a proxy neither take nor open any, nor do
// requests on Windows built with a curl before 8.14, which cannot take a
// connected socket there.
//
// One sequence of requests on one thread at a time: an opener is not shared
// between threads.
#include <memory>

namespace orvanta {

namespace detail {
struct SocketHandover;
}

class ConnectionOpener {
 public:
  ConnectionOpener();
  // Closes the connection that no request has taken.
  ~ConnectionOpener();
  ConnectionOpener(const ConnectionOpener&) = delete;
  ConnectionOpener& operator=(const ConnectionOpener&) = delete;

  // Whether another request to the same server will follow the one about to
  // be sent (true at first). Set it false before the last one of a sequence,
  // so that no connection is opened in vain.
  void set_another_follows(bool yes) { another_follows_ = yes; }
  bool another_follows() const { return another_follows_; }

  // Closes the connection no request has taken yet, if there is one.
  void close();

 private:
  friend struct detail::SocketHandover;
  struct Spare;
  std::unique_ptr<Spare> spare_;
  bool another_follows_ = true;
};

}  // namespace orvanta
