#pragma once
// A TCP proxy on 127.0.0.1 that gives loopback a round trip: each direction's
// bytes are held for half the round trip before they go on, and a connection
// carries nothing to the server until its set-up would have taken a whole
// round trip. The kernel here has no netem, and loopback's zero latency hides
// what a request's round trips cost a player far from the server.
//
// What a client sees matches a link with that round trip and, when given, a
// bandwidth of its own per connection and direction (bytes leave no faster
// than the line would carry them): a client that connects and sends at once has its first bytes at
// the server after one and a half round trips, its first answer after two.
// connect() itself returns at once (the kernel completes it on loopback), so a
// client that connects early and sends late pays no set-up at all, as on a
// real link where the connection would have been ready by then.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace orvanta::bench {

class LatencyProxy {
 public:
  // Listens on a free port of 127.0.0.1 and forwards to 127.0.0.1:`upstream`.
  // Throws std::runtime_error when it cannot listen.
  // `bytes_per_second` 0: no limit on the bandwidth.
  LatencyProxy(std::uint16_t upstream, std::chrono::microseconds round_trip, std::uint64_t bytes_per_second = 0);
  // Stops accepting, cuts the open connections and waits for their threads.
  ~LatencyProxy();
  LatencyProxy(const LatencyProxy&) = delete;
  LatencyProxy& operator=(const LatencyProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  std::uint64_t connections() const { return accepted_; }

 private:
  void accept_loop();
  void serve(int client);

  std::uint16_t upstream_;
  std::chrono::microseconds one_way_;
  std::uint64_t bytes_per_second_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> accepted_{0};
  std::mutex mutex_;
  std::condition_variable idle_;
  int active_ = 0;
  std::thread acceptor_;
};

}  // namespace orvanta::bench
