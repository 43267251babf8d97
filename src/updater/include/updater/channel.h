#pragma once
// An unbounded single-producer single-consumer queue between a worker and the
// UI thread. Neither end ever waits: send and try_receive are wait-free (a
// linked list with one atomic link per node), so the UI thread can poll it
// every frame and a worker can send one event per downloaded chunk.
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace orvanta {

enum class ReceiveStatus { Item, Empty, Disconnected };

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct Channel {
  struct Node {
    std::atomic<Node*> next{nullptr};
    std::optional<T> value;
  };
  Node* head;  // consumer side: a stub whose successor holds the next item
  Node* tail;  // producer side
  std::atomic<bool> sender_alive{true};
  std::atomic<bool> receiver_alive{true};

  Channel() : head(new Node), tail(head) {}
  ~Channel() {
    // Both ends are gone when this runs, so no other thread touches the list.
    while (head != nullptr) {
      Node* next = head->next.load(std::memory_order_relaxed);
      delete head;
      head = next;
    }
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Queues `value`; false when the receiving end has been dropped (the value
  // is then discarded). Never blocks.
  bool send(T value) {
    if (!ch_ || !ch_->receiver_alive.load(std::memory_order_acquire)) return false;
    auto* n = new typename detail::Channel<T>::Node;
    n->value.emplace(std::move(value));
    ch_->tail->next.store(n, std::memory_order_release);
    ch_->tail = n;
    return true;
  }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::Channel<T>> ch) : ch_(std::move(ch)) {}
  void close() {
    if (ch_) ch_->sender_alive.store(false, std::memory_order_release);
    ch_.reset();
  }
  std::shared_ptr<detail::Channel<T>> ch_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next item in send order, or Empty, or Disconnected once the sender is
  // gone and every item has been taken. Never blocks.
  ReceiveStatus try_receive(T& out) {
    if (!ch_) return ReceiveStatus::Disconnected;
    auto* next = ch_->head->next.load(std::memory_order_acquire);
    if (next == nullptr) {
      if (ch_->sender_alive.load(std::memory_order_acquire)) return ReceiveStatus::Empty;
      // The sender may have sent a last item just before it went away.
      next = ch_->head->next.load(std::memory_order_acquire);
      if (next == nullptr) return ReceiveStatus::Disconnected;
    }
    out = std::move(*next->value);
    next->value.reset();
    delete ch_->head;
    ch_->head = next;
    return ReceiveStatus::Item;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::Channel<T>> ch) : ch_(std::move(ch)) {}
  void close() {
    if (ch_) ch_->receiver_alive.store(false, std::memory_order_release);
    ch_.reset();
  }
  std::shared_ptr<detail::Channel<T>> ch_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto ch = std::make_shared<detail::Channel<T>>();
  return {Sender<T>(ch), Receiver<T>(ch)};
}

}  // namespace orvanta
