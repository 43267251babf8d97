#include "latency_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvanta::bench {
namespace {

using Clock = std::chrono::steady_clock;

std::set<int>& open_sockets() {
  static std::set<int> fds;
  return fds;
}
std::mutex open_mutex;

void track(int fd) {
  std::lock_guard lock(open_mutex);
  open_sockets().insert(fd);
}

void untrack_and_close(int fd) {
  {
    std::lock_guard lock(open_mutex);
    open_sockets().erase(fd);
  }
  ::close(fd);
}

// One direction of a connection: what `from` sends reaches `to` once its
// moment has come. A reader thread stamps each piece as it arrives; the
// writer holds it until then, so the pieces keep their spacing and order.
class Direction {
 public:
  Direction(int from, int to, std::chrono::microseconds delay, Clock::time_point not_before,
            std::uint64_t bytes_per_second)
      : from_(from), to_(to), delay_(delay), not_before_(not_before), bytes_per_second_(bytes_per_second) {}

  void run() {
    std::thread reader([this] { read_loop(); });
    write_loop();
    reader.join();
  }

 private:
  struct Piece {
    Clock::time_point at;
    std::string bytes;  // empty: the sender has closed its side
  };

  void read_loop() {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t n = ::recv(from_, buf.data(), buf.size(), 0);
      auto at = std::max(Clock::now() + delay_, not_before_);
      if (bytes_per_second_ > 0 && n > 0) {
        // The line carries one piece after the other: a piece arrives once
        // the one before it has and its own bytes have crossed.
        const auto crossing = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(bytes_per_second_)));
        at = std::max(at, line_free_) + crossing;
        line_free_ = at;
      }
      std::lock_guard lock(mutex_);
      queue_.push_back(Piece{at, n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string()});
      ready_.notify_one();
      if (n <= 0) return;
    }
  }

  void write_loop() {
    for (;;) {
      Piece piece;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        piece = std::move(queue_.front());
        queue_.pop_front();
      }
      std::this_thread::sleep_until(piece.at);
      if (piece.bytes.empty()) {
        ::shutdown(to_, SHUT_WR);
        return;
      }
      std::string_view rest(piece.bytes);
      while (!rest.empty()) {
        ssize_t n = ::send(to_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          // The receiver has gone: the sender is cut off too, which ends
          // the reader with its last (empty) piece.
          ::shutdown(from_, SHUT_RDWR);
          ::shutdown(to_, SHUT_RDWR);
          drain();
          return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  // Waits for the reader's last piece once the connection is broken.
  void drain() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return !queue_.empty(); });
      bool last = queue_.back().bytes.empty();
      queue_.clear();
      if (last) return;
    }
  }

  int from_;
  int to_;
  std::chrono::microseconds delay_;
  Clock::time_point not_before_;
  std::uint64_t bytes_per_second_;
  Clock::time_point line_free_{};  // when the line has carried every piece so far
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Piece> queue_;
};

int connect_upstream(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

LatencyProxy::LatencyProxy(std::uint16_t upstream, std::chrono::microseconds round_trip,
                           std::uint64_t bytes_per_second)
    : upstream_(upstream), one_way_(round_trip / 2), bytes_per_second_(bytes_per_second) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("latency proxy: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LatencyProxy::~LatencyProxy() {
  stopping_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(open_mutex);
    for (int fd : open_sockets()) ::shutdown(fd, SHUT_RDWR);
  }
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return active_ == 0; });
}

void LatencyProxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    {
      std::lock_guard lock(mutex_);
      ++active_;
    }
    std::thread([this, client] { serve(client); }).detach();
  }
}

void LatencyProxy::serve(int client) {
  const auto accepted = Clock::now();
  track(client);
  int server = connect_upstream(upstream_);
  if (server >= 0) {
    track(server);
    no_delay(client);
    no_delay(server);
    // The client's first bytes leave after the set-up's round trip and then
    // take the one-way time, as if connect() had waited for the SYN-ACK.
    Direction up(client, server, one_way_, accepted + 3 * one_way_, bytes_per_second_);
    Direction down(server, client, one_way_, accepted, bytes_per_second_);
    std::thread upward([&] { up.run(); });
    down.run();
    upward.join();
    untrack_and_close(server);
  }
  untrack_and_close(client);
  std::lock_guard lock(mutex_);
  --active_;
  idle_.notify_all();
}

}  // namespace orvanta::bench
