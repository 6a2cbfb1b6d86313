#include "platform/IoPool.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "platform/Executors.h"
#include "support/TestSupport.h"

using namespace quorvane;
using namespace std::chrono_literals;

namespace {

// The thread that runs a context, found by running something on it.
std::thread::id threadOf(asio::io_context& context) {
  std::promise<std::thread::id> id;
  auto future = id.get_future();
  asio::post(context, [&] { id.set_value(std::this_thread::get_id()); });
  if (future.wait_for(5s) != std::future_status::ready) return {};
  return future.get();
}

}  // namespace

TEST(IoPool, HasAtLeastTwoContextsEachRunByAThreadOfItsOwn) {
  ASSERT_GE(ioPoolSize(), 2u);
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < ioPoolSize(); ++i) {
    std::promise<bool> onPool;
    asio::post(ioPoolContext(i), [&] { onPool.set_value(isIoPoolThread()); });
    EXPECT_TRUE(onPool.get_future().get()) << i;
    threads.insert(threadOf(ioPoolContext(i)));
  }
  EXPECT_EQ(threads.size(), ioPoolSize());
  EXPECT_EQ(threads.count(std::thread::id()), 0u);
  EXPECT_FALSE(isIoPoolThread());
  EXPECT_EQ(threads.count(threadOf(ioContext())), 0u);
}

// Work goes where the least is, so a handful of units never share a thread
// while another stands idle; a unit that ends frees its place.
TEST(IoPool, LeasesGoToTheLeastLoadedContextAndAvoidTheOneAskedTo) {
  const std::size_t size = ioPoolSize();
  std::vector<std::size_t> before;
  for (std::size_t i = 0; i < size; ++i) before.push_back(ioPoolLoad(i));

  std::vector<IoPoolLease> leases;
  for (std::size_t i = 0; i < size; ++i) leases.push_back(leaseIoPoolContext());
  std::vector<std::size_t> added(size, 0);
  for (const auto& lease : leases) ++added[lease.index()];
  // Each context got what it lacked to level with the others.
  const std::size_t highest = *std::max_element(before.begin(), before.end());
  for (std::size_t i = 0; i < size; ++i) {
    EXPECT_EQ(ioPoolLoad(i), before[i] + added[i]);
    EXPECT_LE(before[i] + added[i], highest + 1) << i;
  }

  for (int round = 0; round < 3 * static_cast<int>(size); ++round) {
    IoPoolLease lease = leaseIoPoolContext(std::size_t{0});
    EXPECT_NE(lease.index(), 0u);
  }

  IoPoolLease moved = std::move(leases.back());
  leases.pop_back();
  const std::size_t index = moved.index();
  const std::size_t load = ioPoolLoad(index);
  moved.release();
  EXPECT_EQ(ioPoolLoad(index), load - 1);
  leases.clear();
  for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(ioPoolLoad(i), before[i]);
}

// No pool thread may outlive stopIoThread(): the process could exit under it.
TEST(IoPool, StopsAndStartsWithTheIoThread) {
  const int threads = test::threadCount();
  stopIoThread();
  EXPECT_EQ(test::threadCount(), threads - 1 - static_cast<int>(ioPoolSize()));

  std::atomic<bool> ran{false};
  asio::post(ioPoolContext(0), [&] { ran = true; });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran.load());

  startIoThread();
  EXPECT_EQ(test::threadCount(), threads);
  // Work queued while the pool stood still runs once it is back.
  EXPECT_TRUE(test::waitUntil([&] { return ran.load(); }));
  EXPECT_NE(threadOf(ioPoolContext(ioPoolSize() - 1)), std::thread::id());
}
