/*
 * Checks the contract of the channel's sender and receiver handles: delivery order, blocking,
 * timeouts and what each side sees once the other has gone. Handles are copied to add senders or
 * receivers, and a side counts as gone only when its last copy is closed or destroyed. Threaded
 * tests capture their own copy of a handle, so closing the local one does not always end that
 * side. Short sleeps give the other thread time to block, while the long timeouts are upper limits
 * that a passing test does not reach.
 */
#include "channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(Channel, UnboundedDeliversInOrderAndReportsEmpty) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i).ok());
  EXPECT_EQ(rx.size(), 10000u);
  for (int i = 0; i < 10000; ++i) {
    Received<int> got = rx.try_recv();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, i);
  }
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Channel, LastSenderGoneDrainsThenDisconnects) {
  auto [tx, rx] = make_channel<int>();
  Sender<int> copy = tx;
  ASSERT_TRUE(tx.send(1).ok());
  tx.close();
  // A copy still holds the channel open.
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  ASSERT_TRUE(copy.send(2).ok());
  { Sender<int> dropped = std::move(copy); }
  // The queued value outlives the last sender; the disconnect shows only after the queue is empty.
  EXPECT_EQ(rx.recv().value(), 2);
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv_timeout(1s).error(), RecvError::Disconnected);
  // Ready means that a receive would not block, which also holds for a disconnected channel.
  EXPECT_TRUE(rx.wait_ready(1s));
}

TEST(Channel, SendWithoutReceiversHandsTheValueBack) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  Receiver<std::unique_ptr<int>> second = rx;
  rx.close();
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)).ok());  // one receiver left
  second.close();
  SendResult<std::unique_ptr<int>> result = tx.send(std::make_unique<int>(42));
  ASSERT_FALSE(result.ok());
  // The payload is move-only, so a pointer that is not null shows that ownership came back with
  // the failed send.
  ASSERT_NE(result.rejected(), nullptr);
  EXPECT_EQ(*result.rejected(), 42);
}

TEST(Channel, QueuedValuesAreDroppedWithTheLastReceiver) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  auto tracked = std::make_shared<int>(7);
  ASSERT_TRUE(tx.send(tracked).ok());
  // One count is the local pointer, the other the copy in the queue. The sender is still open at
  // the close below, so the drop to 1 is due to the receiver leaving.
  EXPECT_EQ(tracked.use_count(), 2);
  rx.close();
  EXPECT_EQ(tracked.use_count(), 1);
}

TEST(Channel, EmptyHandlesAreDisconnected) {
  Sender<int> tx;
  Receiver<int> rx;
  EXPECT_FALSE(tx.valid());
  EXPECT_FALSE(tx.send(3).ok());
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
}

TEST(Channel, ErrorTexts) {
  EXPECT_EQ(recv_error_text(RecvError::Disconnected), "receiving on a closed channel");
  EXPECT_EQ(recv_error_text(RecvError::Empty), "receiving on an empty channel");
  EXPECT_EQ(recv_error_text(RecvError::Timeout), "timed out waiting on channel");
  EXPECT_EQ(kSendClosedText, "sending on a closed channel");
}

TEST(Channel, BoundedSendWaitsForRoom) {
  auto [tx, rx] = make_bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1).ok());
  std::atomic<bool> second_sent{false};
  // The init-capture copies the sender into the thread, while second_sent is shared by reference
  // and therefore atomic.
  std::thread producer([&, tx = tx] {
    ASSERT_TRUE(tx.send(2).ok());
    second_sent = true;
  });
  std::this_thread::sleep_for(50ms);
  // If the thread starts late this check passes without proving that the send blocked, but it
  // cannot fail wrongly.
  EXPECT_FALSE(second_sent.load());  // the slot is still full
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_EQ(rx.recv().value(), 2);
  producer.join();
  EXPECT_TRUE(second_sent.load());
}

TEST(Channel, BoundedHoldsCapacityValues) {
  auto [tx, rx] = make_bounded_channel<int>(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i).ok());
  EXPECT_EQ(rx.size(), 3u);
  // The fourth value finds the queue full and has to wait until the loop below has taken the
  // first.
  std::thread producer([tx = tx] { EXPECT_TRUE(tx.send(3).ok()); });
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rx.recv().value(), i);
  producer.join();
}

TEST(Channel, BlockedBoundedSenderFailsWhenReceiversLeave) {
  auto [tx, rx] = make_bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1).ok());
  std::thread producer([tx = tx] {
    SendResult<int> result = tx.send(2);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.rejected(), 2);
  });
  // Should the producer not be blocked yet, its send meets a closed channel and fails in the same
  // way.
  std::this_thread::sleep_for(20ms);
  rx.close();
  producer.join();
}

TEST(Channel, BlockingReceiveWakesOnValueAndOnDisconnect) {
  auto [tx, rx] = make_channel<int>();
  std::thread consumer([rx = rx] {
    EXPECT_EQ(rx.recv().value(), 5);
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  });
  // The two sleeps aim to have the consumer waiting first for the value and then for the
  // disconnect.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tx.send(5).ok());
  std::this_thread::sleep_for(20ms);
  tx.close();
  consumer.join();
}

TEST(Channel, ReceiveWithTimeout) {
  auto [tx, rx] = make_channel<int>();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_timeout(30ms).error(), RecvError::Timeout);
  // Only the lower bound is checked, since a busy machine may wake the thread later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  std::thread producer([tx = tx] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(tx.send(9).ok());
  });
  Received<int> got = rx.recv_timeout(10s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 9);
  producer.join();

  // The sender is moved, not copied. The producer's copy went with its thread, so this close
  // removes the last sender and wakes the receive.
  std::thread closer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.close();
  });
  EXPECT_EQ(rx.recv_timeout(10s).error(), RecvError::Disconnected);
  closer.join();
}

TEST(Channel, WaitReadyDoesNotTakeTheValue) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_FALSE(rx.wait_ready(10ms));
  std::thread producer([tx = tx] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(tx.send(4).ok());
  });
  EXPECT_TRUE(rx.wait_ready(10s));
  producer.join();
  // The value is still queued after wait_ready reported it.
  EXPECT_EQ(rx.try_recv().value(), 4);
}

// Many producers and consumers: every value arrives exactly once, and each
// consumer sees any one producer's values in sending order.
TEST(Channel, ManyProducersManyConsumers) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 5000;
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{16}}) {
    auto [tx, rx] = capacity == 0 ? make_channel<int>() : make_bounded_channel<int>(capacity);
    // Sized before any thread starts, so the references to its elements stay valid. Each consumer
    // writes only to its own vector, and the main thread reads them after the joins.
    std::vector<std::vector<int>> seen(kConsumers);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([rx = rx, &mine = seen[c]] {
        while (true) {
          Received<int> got = rx.recv();
          if (!got) break;
          mine.push_back(*got);
        }
      });
    }
    rx.close();
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([tx = tx, p] {
        // Each value names its producer and position: 12345 is number 2345 from producer 2.
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send(p * kPerProducer + i).ok());
      });
    }
    // Without this close the consumers would never see a disconnect, and the joins would hang.
    tx.close();
    for (std::thread& t : threads) t.join();

    std::vector<int> all;
    for (const std::vector<int>& mine : seen) {
      // Starting at -1 lets value 0 of producer 0 pass the strict comparison.
      std::vector<int> last(kProducers, -1);
      for (int v : mine) {
        int producer = v / kPerProducer;
        EXPECT_GT(v, last[producer]) << "capacity " << capacity;
        last[producer] = v;
      }
      all.insert(all.end(), mine.begin(), mine.end());
    }
    // Sorted, the values must be exactly 0 to 19999, so a lost or repeated one shows up as a
    // difference.
    std::sort(all.begin(), all.end());
    std::vector<int> expected(kProducers * kPerProducer);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected) << "capacity " << capacity;
  }
}

}  // namespace
