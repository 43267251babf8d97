#pragma once
// An unbounded single-producer single-consumer queue between a worker and the
// UI thread. send and try_receive never wait (a linked list with one atomic
// link per node), so the UI thread can drain it every frame and a worker can
// send one event per downloaded chunk. A receiver with nothing else to do
// blocks in receive_for instead of polling; a receiver that waits elsewhere
// (the window in its event loop) is woken through the channel's waker.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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

  // A receiver blocked in receive_for. The sender takes the mutex only while
  // `waiting` is set, so a send without a blocked receiver stays lock-free.
  // Both sides store their own flag (the new link, `waiting`) before they
  // read the other's, in one total order: either the sender sees the
  // receiver waiting, or the receiver sees the item and does not wait.
  std::mutex mutex;
  std::condition_variable ready;
  std::atomic<bool> waiting{false};

  // Called by the sender for the first item after the receiver found the
  // queue empty: at most one call per drain, however many items follow.
  const std::function<void()> wake;
  std::atomic<bool> wake_armed{true};

  explicit Channel(std::function<void()> waker) : head(new Node), tail(head), wake(std::move(waker)) {}

  void notify_receiver() {
    if (waiting.load(std::memory_order_seq_cst)) {
      std::lock_guard lock(mutex);
      ready.notify_one();
    }
    if (wake && wake_armed.exchange(false, std::memory_order_seq_cst)) wake();
  }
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
    ch_->tail->next.store(n, std::memory_order_seq_cst);
    ch_->tail = n;
    ch_->notify_receiver();
    return true;
  }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::function<void()>);
  explicit Sender(std::shared_ptr<detail::Channel<T>> ch) : ch_(std::move(ch)) {}
  void close() {
    if (ch_) {
      ch_->sender_alive.store(false, std::memory_order_seq_cst);
      ch_->notify_receiver();
    }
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
      const bool alive = ch_->sender_alive.load(std::memory_order_seq_cst);
      // Armed before the last look, so that an item sent meanwhile is either
      // seen here or wakes the receiver.
      if (alive) ch_->wake_armed.store(true, std::memory_order_seq_cst);
      // The sender may also have sent a last item just before it went away.
      next = ch_->head->next.load(std::memory_order_seq_cst);
      if (next == nullptr) return alive ? ReceiveStatus::Empty : ReceiveStatus::Disconnected;
    }
    out = std::move(*next->value);
    next->value.reset();
    delete ch_->head;
    ch_->head = next;
    return ReceiveStatus::Item;
  }

  // As try_receive, but waits up to `timeout` for an item or the sender's
  // end; Empty only when the time ran out.
  template <class Rep, class Period>
  ReceiveStatus receive_for(T& out, std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (ReceiveStatus got = try_receive(out); got != ReceiveStatus::Empty) return got;
      std::unique_lock lock(ch_->mutex);
      ch_->waiting.store(true, std::memory_order_seq_cst);
      const bool idle = ch_->head->next.load(std::memory_order_seq_cst) == nullptr &&
                        ch_->sender_alive.load(std::memory_order_seq_cst);
      const bool timed_out = idle && ch_->ready.wait_until(lock, deadline) == std::cv_status::timeout;
      ch_->waiting.store(false, std::memory_order_relaxed);
      if (timed_out) {
        lock.unlock();
        return try_receive(out);
      }
    }
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::function<void()>);
  explicit Receiver(std::shared_ptr<detail::Channel<T>> ch) : ch_(std::move(ch)) {}
  void close() {
    if (ch_) ch_->receiver_alive.store(false, std::memory_order_release);
    ch_.reset();
  }
  std::shared_ptr<detail::Channel<T>> ch_;
};

// `wake`, when given, runs on the sender's thread for the first item sent
// after the receiver found the queue empty; it must not block.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::function<void()> wake = {}) {
  auto ch = std::make_shared<detail::Channel<T>>(std::move(wake));
  return {Sender<T>(ch), Receiver<T>(ch)};
}

}  // namespace orvanta
