/*
 * Tests the main executor and the I/O context together with two small helpers. A coroutine spawned
 * on the main executor must come back to main after awaiting a timer on the I/O context. Posted
 * work is queued rather than run by the caller, and work posted from several threads runs in
 * posting order. Published stores a value before notifying its subscribers, and each subscriber
 * stays attached only as long as its handle lives. UUID strings are checked for their upper-case
 * version 4 form.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <string>
#include <thread>
#include <vector>

#include "platform/Executors.h"
#include "platform/Published.h"
#include "platform/Uuid.h"
#include "support/TestSupport.h"

using namespace quorvane;
using namespace std::chrono_literals;

// The timer belongs to the I/O context while the coroutine was spawned on the main executor, so
// the resumption after co_await has to be brought back to main for the second entry to be true.
TEST(Executors, CoroutineOnMainResumesOnMainAfterIoTimer) {
  std::vector<bool> onMain;
  bool done = false;
  asio::co_spawn(
      mainExecutor(),
      [&]() -> asio::awaitable<void> {
        onMain.push_back(isMainThread());
        asio::steady_timer timer(ioContext(), 5ms);
        co_await timer.async_wait(asio::use_awaitable);
        onMain.push_back(isMainThread());
        done = true;
      },
      asio::detached);
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  EXPECT_EQ(onMain, (std::vector<bool>{true, true}));
}

TEST(Executors, PostToMainNeverRunsInline) {
  int order = 0;
  int ran = -1;
  // Had postToMain run the lambda in the caller, ran would be 0; running later, it sees order
  // already set to 1.
  postToMain([&] { ran = order; });
  order = 1;
  ASSERT_TRUE(test::waitUntil([&] { return ran >= 0; }));
  EXPECT_EQ(ran, 1);
}

TEST(Executors, WorkPostedFromAnotherThreadRunsOnMain) {
  bool onMain = false;
  bool done = false;
  std::thread([&] {
    postToMain([&] {
      onMain = isMainThread();
      done = true;
    });
  }).join();
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  EXPECT_TRUE(onMain);
}

// A running handler and a worker take turns posting; the work runs in the
// order it was posted, as in the Qt event loop.
TEST(Executors, PostingOrderHoldsAcrossThreads) {
  std::vector<std::string> order;
  postToMain([&] {
    for (int i = 0; i < 3; ++i) {
      postToMain([&order, i] { order.push_back("main " + std::to_string(i)); });
      // Joining the worker before the next iteration fixes its post between the handler's own
      // posts, which is what makes the expected interleaving certain.
      std::thread([&order, i] { postToMain([&order, i] { order.push_back("worker " + std::to_string(i)); }); }).join();
    }
  });
  ASSERT_TRUE(test::waitUntil([&] { return order.size() == 6; }));
  EXPECT_EQ(order, (std::vector<std::string>{"main 0", "worker 0", "main 1", "worker 1", "main 2", "worker 2"}));
}

TEST(Published, StoresBeforeNotifyingAndStopsWithHandle) {
  Published<int> value(1);
  std::vector<int> seen;
  // Each notification records v times 10 plus the stored value, so 22 shows the value was already
  // 2 when the subscriber ran.
  auto sub = value.subscribe([&](const int& v) { seen.push_back(v * 10 + value.get()); });
  value.set(2);
  EXPECT_EQ(seen, (std::vector<int>{22}));  // the subscriber read the stored value
  // setIfChanged reports false and notifies nobody when the new value equals the stored one.
  EXPECT_FALSE(value.setIfChanged(2));
  value.set(2);  // a plain set notifies even when equal
  EXPECT_EQ(seen.size(), 2u);
  sub.reset();
  value.set(3);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(value.subscriberCount(), 0u);
}

TEST(Published, SubscriberMayDropAnotherWhileBeingNotified) {
  Published<int> value(0);
  int secondCalls = 0;
  Subscription second;
  // The first subscriber drops the second while set(1) is notifying; secondCalls staying 0 shows a
  // subscriber dropped mid-round is skipped in that same round.
  auto first = value.subscribe([&](const int&) { second.reset(); });
  second = value.subscribe([&](const int&) { ++secondCalls; });
  value.set(1);
  EXPECT_EQ(secondCalls, 0);
  {
    // The handle is discarded at the end of this scope, which unsubscribes it, so only first
    // remains counted.
    auto outlived = value.subscribe([](const int&) {});
  }
  EXPECT_EQ(value.subscriberCount(), 1u);
}

TEST(Uuid, UpperCaseStandardFormAndVersion4) {
  const auto a = newUUIDString();
  const auto b = newUUIDString();
  EXPECT_NE(a, b);
  EXPECT_TRUE(isUUIDString(a));
  // In the standard layout, index 14 holds the version digit and index 19 the variant digit, which
  // must be one of 8, 9, A or B.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89AB").find(a[19]), std::string::npos);
  for (char c : a) EXPECT_FALSE(c >= 'a' && c <= 'z') << a;
  EXPECT_FALSE(isUUIDString("not-a-uuid"));
}
