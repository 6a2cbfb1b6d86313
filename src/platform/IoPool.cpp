#include "platform/IoPool.h"

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

// One thread per core this process may run on (a process pinned to two cores
// gets two), never fewer than two.
std::size_t poolSizeForThisProcess() {
  std::size_t cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<std::size_t>(CPU_COUNT(&set));
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return std::max<std::size_t>(2, cores);
}

struct Slot {
  // Run by one thread only.
  asio::io_context context{1};
  std::atomic<std::size_t> load{0};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

struct Pool {
  Pool() : slots(poolSizeForThisProcess()) {
    // A timer makes the context create its reactor (its epoll, wake-up and
    // timer descriptors) now rather than under the first relay that uses it.
    for (Slot& slot : slots) asio::steady_timer warmUp(slot.context);
  }

  std::vector<Slot> slots;
  std::atomic<std::size_t> turn{0};
  std::mutex runLock;  // starting and stopping the threads
};

// Never destroyed: sockets of leaked services may still refer to the contexts
// while the process exits.
Pool& pool() {
  static Pool* instance = new Pool();
  return *instance;
}

thread_local bool onPoolThread = false;

}  // namespace

std::size_t ioPoolSize() { return pool().slots.size(); }

asio::io_context& ioPoolContext(std::size_t index) { return pool().slots.at(index).context; }

std::size_t ioPoolLoad(std::size_t index) { return pool().slots.at(index).load.load(std::memory_order_relaxed); }

IoPoolLease& IoPoolLease::operator=(IoPoolLease&& other) noexcept {
  if (this != &other) {
    release();
    index_ = other.index_;
    other.index_.reset();
  }
  return *this;
}

void IoPoolLease::release() {
  if (!index_) return;
  pool().slots[*index_].load.fetch_sub(1, std::memory_order_relaxed);
  index_.reset();
}

IoPoolLease leaseIoPoolContext(std::optional<std::size_t> avoid) {
  Pool& p = pool();
  const std::size_t size = p.slots.size();
  const std::size_t first = p.turn.fetch_add(1, std::memory_order_relaxed) % size;
  std::size_t best = size;
  std::size_t bestLoad = std::numeric_limits<std::size_t>::max();
  for (std::size_t k = 0; k < size; ++k) {
    const std::size_t i = (first + k) % size;
    if (avoid && *avoid == i) continue;
    const std::size_t load = p.slots[i].load.load(std::memory_order_relaxed);
    if (load < bestLoad) {
      best = i;
      bestLoad = load;
    }
  }
  p.slots[best].load.fetch_add(1, std::memory_order_relaxed);
  return IoPoolLease(best);
}

bool isIoPoolThread() { return onPoolThread; }

void startIoPool() {
  Pool& p = pool();
  std::lock_guard lock(p.runLock);
  for (std::size_t i = 0; i < p.slots.size(); ++i) {
    Slot& slot = p.slots[i];
    if (slot.thread.joinable()) continue;
    slot.context.restart();
    slot.work.emplace(slot.context.get_executor());
    slot.thread = std::thread([&slot] {
      onPoolThread = true;
      slot.context.run();
    });
    const std::string name = "quorvane-io-" + std::to_string(i);
    ::pthread_setname_np(slot.thread.native_handle(), name.substr(0, 15).c_str());
  }
}

void stopIoPool() {
  Pool& p = pool();
  std::lock_guard lock(p.runLock);
  for (Slot& slot : p.slots) {
    slot.work.reset();
    slot.context.stop();
  }
  for (Slot& slot : p.slots) {
    if (slot.thread.joinable()) slot.thread.join();
  }
}

}  // namespace quorvane
