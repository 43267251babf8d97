#include "updater/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace orvanta {
namespace {

TEST(Channel, OrderEmptyAndDisconnected) {
  auto [tx, rx] = make_channel<int>();
  int v = 0;
  EXPECT_EQ(rx.try_receive(v), ReceiveStatus::Empty);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  { auto gone = std::move(tx); }
  ASSERT_EQ(rx.try_receive(v), ReceiveStatus::Item);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(rx.try_receive(v), ReceiveStatus::Item);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(rx.try_receive(v), ReceiveStatus::Disconnected) << "only once everything is taken";
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<std::string>();
  EXPECT_TRUE(tx.send("a"));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("b"));
}

TEST(Channel, ManyItemsAcrossThreadsArriveInOrder) {
  auto [tx, rx] = make_channel<int>();
  constexpr int kCount = 200000;
  // The thread's function owns the sender, so the sender is destroyed when the thread ends. The
  // polling loop below stops only on Disconnected; a sender still held by the test body would keep
  // it spinning.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) tx.send(i);
  });
  int expected = 0;
  int v = 0;
  for (;;) {
    auto s = rx.try_receive(v);
    if (s == ReceiveStatus::Disconnected) break;
    if (s == ReceiveStatus::Item) {
      ASSERT_EQ(v, expected);
      ++expected;
    }
  }
  producer.join();
  EXPECT_EQ(expected, kCount);
}

// A lost wake-up would leave the receiver asleep with items queued: every
// item must arrive through the blocking receive, long before its time-out.
TEST(Channel, BlockingReceiveTakesEveryItemAcrossThreads) {
  auto [tx, rx] = make_channel<int>();
  constexpr int kCount = 100000;
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) {
      tx.send(i);
      if (i % 1000 == 0) std::this_thread::yield();  // let the receiver fall asleep now and then
    }
  });
  int expected = 0;
  int v = 0;
  for (;;) {
    auto s = rx.receive_for(v, std::chrono::seconds(30));
    ASSERT_NE(s, ReceiveStatus::Empty) << "woken neither by item " << expected << " nor by the sender's end";
    if (s == ReceiveStatus::Disconnected) break;
    ASSERT_EQ(v, expected);
    ++expected;
  }
  producer.join();
  EXPECT_EQ(expected, kCount);
}

TEST(Channel, BlockingReceiveEndsWithTheSenderOrTheTime) {
  {
    auto [tx, rx] = make_channel<int>();
    std::promise<void> waiting;
    std::thread sender([tx = std::move(tx), w = waiting.get_future()]() mutable {
      w.wait();
      auto gone = std::move(tx);
    });
    waiting.set_value();
    int v = 0;
    EXPECT_EQ(rx.receive_for(v, std::chrono::seconds(30)), ReceiveStatus::Disconnected);
    sender.join();
  }
  {
    auto [tx, rx] = make_channel<int>();
    int v = 0;
    EXPECT_EQ(rx.receive_for(v, std::chrono::milliseconds(1)), ReceiveStatus::Empty);
    tx.send(7);
    EXPECT_EQ(rx.receive_for(v, std::chrono::milliseconds(0)), ReceiveStatus::Item);
    EXPECT_EQ(v, 7);
  }
}

// The window drains its queues once a frame and otherwise sleeps until input:
// the waker must run for news that arrives after a drain found nothing, and
// only once until the next drain, however many items follow.
TEST(Channel, WakerRunsOncePerDrain) {
  std::atomic<int> wakes{0};
  auto [tx, rx] = make_channel<int>([&] { wakes.fetch_add(1); });
  int v = 0;
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(wakes.load(), 1) << "a new queue counts as drained";
  while (rx.try_receive(v) == ReceiveStatus::Item) {
  }
  EXPECT_EQ(wakes.load(), 1);
  tx.send(3);
  tx.send(4);
  EXPECT_EQ(wakes.load(), 2);
  ASSERT_EQ(rx.try_receive(v), ReceiveStatus::Item);
  tx.send(5);
  EXPECT_EQ(wakes.load(), 2) << "the receiver has not found the queue empty since";
}

}  // namespace
}  // namespace orvanta
