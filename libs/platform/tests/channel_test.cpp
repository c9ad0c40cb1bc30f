#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/channel.hpp"

namespace pb {
namespace {

using namespace std::chrono_literals;

TEST(Channel, TrySendStopsAtCapacityAndKeepsOrder) {
  auto [tx, rx] = make_channel<int>(3);
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  EXPECT_EQ(tx.try_send(2), TrySend::sent);
  EXPECT_EQ(tx.try_send(3), TrySend::sent);
  EXPECT_EQ(tx.try_send(4), TrySend::full);
  EXPECT_EQ(rx.size(), 3u);
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(5), TrySend::sent);
  EXPECT_EQ(*rx.recv(), 2);
  EXPECT_EQ(*rx.recv(), 3);
  EXPECT_EQ(*rx.recv(), 5);
  EXPECT_EQ(rx.try_recv().error(), RecvError::timeout);
}

TEST(Channel, BlockingSendWaitsForRoom) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::atomic<bool> sent{false};
  std::thread producer([&, tx = tx]() mutable {
    tx.send(2);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent) << "a send into a full channel must wait";
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(*rx.recv(), 2);
  producer.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, ReceiverSeesDisconnectOnlyAfterDraining) {
  auto [tx, rx] = make_channel<std::string>(4);
  auto second = tx;
  ASSERT_TRUE(tx.send("a"));
  { auto gone = std::move(tx); }
  EXPECT_EQ(*rx.recv(), "a");
  EXPECT_EQ(rx.recv_for(10ms).error(), RecvError::timeout) << "one sender is still alive";
  ASSERT_TRUE(second.send("b"));
  ASSERT_TRUE(second.send("c"));
  { auto gone = std::move(second); }
  EXPECT_EQ(*rx.recv(), "b");
  EXPECT_EQ(*rx.recv_for(10ms), "c");
  EXPECT_FALSE(rx.recv());
  EXPECT_EQ(rx.recv_for(10ms).error(), RecvError::disconnected);
  EXPECT_EQ(rx.try_recv().error(), RecvError::disconnected);
}

TEST(Channel, WaitingReceiverWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>(4);
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(tx);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(10s).error(), RecvError::disconnected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  dropper.join();
}

TEST(Channel, SendersSeeTheReceiverGoAndQueuedItemsAreFreed) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(1);
  auto item = std::make_shared<int>(7);
  ASSERT_TRUE(tx.send(item));
  std::atomic<int> result{-1};
  std::thread blocked([&, tx = tx]() mutable { result = tx.send(std::make_shared<int>(8)) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result, -1);
  { auto gone = std::move(rx); }
  blocked.join();
  EXPECT_EQ(result, 0) << "a sender blocked on a full queue is released when the receiver goes";
  EXPECT_EQ(item.use_count(), 1) << "the queued copy went with the receiver";
  EXPECT_FALSE(tx.connected());
  EXPECT_EQ(tx.try_send(item), TrySend::disconnected);
  EXPECT_FALSE(tx.send(item));
  EXPECT_EQ(Sender<int>().try_send(1), TrySend::disconnected);
}

TEST(Channel, ManyProducersDeliverEverythingInPerProducerOrder) {
  constexpr int kProducers = 8, kEach = 5000;
  auto [tx, rx] = make_channel<std::pair<int, int>>(64);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([p, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  { auto gone = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (auto item = rx.recv()) {
    ASSERT_EQ(item->second, next[item->first]++);
    ++total;
  }
  EXPECT_EQ(total, kProducers * kEach);
  for (auto& t : producers) t.join();
}

}  // namespace
}  // namespace pb
