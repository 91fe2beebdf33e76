/*
 * Exercises a queue with copyable senders and one receiver, in bounded and unbounded form. Values
 * go in through blocking, non-blocking or replacing sends and come out through blocking, timed or
 * immediate receives. The tests end one side by closing it or by moving the handle into a block
 * that ends at once. They check that the other side learns of it, and that values already queued
 * are still delivered.
 */
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tunevane {
namespace {

using namespace std::chrono_literals;

TEST(Channel, TrySendTellsFullFromClosed) {
  auto [tx, rx] = make_bounded_channel<std::unique_ptr<int>>(2);
  EXPECT_EQ(tx.try_send(std::make_unique<int>(1)), TrySendStatus::Sent);
  EXPECT_EQ(tx.try_send(std::make_unique<int>(2)), TrySendStatus::Sent);
  auto third = std::make_unique<int>(3);
  // std::move is only a cast, so the pointer is emptied only if the channel really takes it. That
  // is what lets the caller retry with the same value.
  EXPECT_EQ(tx.try_send(std::move(third)), TrySendStatus::Full);
  ASSERT_NE(third, nullptr) << "a refused value stays with the caller";

  // One star unwraps the optional and the other the pointer. Taking this value frees the slot used
  // by the next send.
  EXPECT_EQ(**rx.recv(), 1);
  EXPECT_EQ(tx.try_send(std::move(third)), TrySendStatus::Sent);

  { auto gone = std::move(rx); }
  auto fourth = std::make_unique<int>(4);
  EXPECT_EQ(tx.try_send(std::move(fourth)), TrySendStatus::Closed);
  EXPECT_NE(fourth, nullptr);
  EXPECT_EQ(tx.send(std::make_unique<int>(5)), SendStatus::Closed);
}

TEST(Channel, AReplacingSendTakesThePlaceOfItsKindAndNeverFindsTheChannelFull) {
  auto [tx, rx] = make_bounded_channel<std::string>(3);
  auto is_state = [](const std::string& v) { return v.starts_with("state"); };
  ASSERT_EQ(tx.try_send("a"), TrySendStatus::Sent);
  ASSERT_EQ(tx.send_replacing("state 1", is_state), TrySendStatus::Sent);
  ASSERT_EQ(tx.try_send("b"), TrySendStatus::Sent);
  EXPECT_EQ(tx.try_send("c"), TrySendStatus::Full);
  // Full for anything else, yet the newer state goes in, behind what was queued after
  // the older one.
  EXPECT_EQ(tx.send_replacing("state 2", is_state), TrySendStatus::Sent);
  // The queue goes from a, state 1, b to a, b, state 2 and then to a, b, state 3. It holds three
  // values throughout, so the capacity is never exceeded.
  EXPECT_EQ(tx.send_replacing("state 3", is_state), TrySendStatus::Sent);
  std::vector<std::string> got;
  while (auto v = rx.try_recv().value) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "state 3"}));
  tx.close();
  EXPECT_EQ(tx.send_replacing("state 4", is_state), TrySendStatus::Closed);
}

TEST(Channel, BlockedSendFailsWhenTheReceiverGoes) {
  auto [tx, rx] = make_bounded_channel<int>(1);
  ASSERT_EQ(tx.send(1), SendStatus::Sent);
  std::atomic<bool> started{false};
  SendStatus result = SendStatus::Sent;
  std::thread sender([&, tx = tx] {
    // Set before the send, so the receiver may go away before the send starts or while it waits.
    // The result must be Closed in both cases.
    started = true;
    result = const_cast<Sender<int>&>(tx).send(2);  // waits: the channel is full
  });
  while (!started) std::this_thread::yield();
  { auto gone = std::move(rx); }
  // The join must come before result is read, because result is a plain variable written by the
  // other thread.
  sender.join();
  EXPECT_EQ(result, SendStatus::Closed);
}

TEST(Channel, ReceiveDrainsThenReportsClosedWhenSendersAreGone) {
  auto [tx, rx] = make_unbounded_channel<std::string>();
  {
    // Destroying this copy must not close the channel while the original sender is alive.
    Sender<std::string> second = tx;
    ASSERT_EQ(second.send("a"), SendStatus::Sent);
  }
  ASSERT_EQ(tx.send("b"), SendStatus::Sent);
  EXPECT_EQ(rx.recv_for(10ms).status, RecvStatus::Received);
  { auto gone = std::move(tx); }
  // The last sender is gone by now, yet the queued value must arrive before Closed is reported.
  RecvResult<std::string> b = rx.recv_for(1s);
  ASSERT_EQ(b.status, RecvStatus::Received);
  EXPECT_EQ(*b.value, "b");
  EXPECT_EQ(rx.recv_for(1s).status, RecvStatus::Closed);
  EXPECT_FALSE(rx.recv().has_value());
}

TEST(Channel, ReceiveTimesOutOnAnOpenEmptyChannel) {
  auto [tx, rx] = make_bounded_channel<int>(4);
  EXPECT_EQ(rx.recv_for(5ms).status, RecvStatus::Timeout);
  // An immediate receive has no status of its own for an empty channel; Timeout means open but
  // empty.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Timeout);
  tx.close();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
  EXPECT_EQ(tx.try_send(1), TrySendStatus::Closed);
}

TEST(Channel, ManySendersDeliverEveryValueOnceInTheirOrder) {
  constexpr int kSenders = 8, kEach = 2000;
  // Room for 16 values against 16000 sent makes the senders wait for the receiver again and again.
  auto [tx, rx] = make_bounded_channel<std::pair<int, int>>(16);
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    // Each thread owns a sender copy. With the original dropped after this loop, the receive loop
    // ends when the last thread's copy is destroyed.
    threads.emplace_back([s, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(tx.send({s, i}), SendStatus::Sent);
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> next(kSenders, 0);
  int total = 0;
  while (auto v = rx.recv()) {
    // next holds the number due from each sender: after (3, 0) arrives, next[3] is 1 and only (3,
    // 1) is accepted. A lost, repeated or reordered value breaks the match.
    EXPECT_EQ(v->second, next[v->first]++) << "values of one sender arrive in order";
    ++total;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, kSenders * kEach);
}

}  // namespace
}  // namespace tunevane
