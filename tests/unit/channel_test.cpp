/*
 * Checks a queue made as a pair of sender and receiver: items come out in the order they were
 * sent, and each end can tell that the other is gone.
 */
#include "updater/channel.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvanta
