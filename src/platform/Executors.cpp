#include "platform/Executors.h"

#include "platform/IoPool.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace quorvane {
namespace {

struct State {
  std::mutex mutex;
  std::optional<asio::any_io_executor> main;
  std::thread::id mainThread;
  std::thread ioThread;
  std::thread::id ioThreadId;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> ioWork;
};

// Leaked on purpose: threads may still post while the process exits.
State& state() {
  static State* s = new State();
  return *s;
}

}  // namespace

asio::io_context& defaultMainContext() {
  // Not built with concurrency hint 1: Asio would then hold what the running
  // handler posts in a private queue until it returns, behind work other
  // threads posted meanwhile. The Qt loop keeps posting order, and so must this.
  static asio::io_context* context = new asio::io_context();
  return *context;
}

asio::any_io_executor mainExecutor() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.main) return *s.main;
  return defaultMainContext().get_executor();
}

void installMainExecutor(asio::any_io_executor executor) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.main = std::move(executor);
}

bool isMainThread() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.mainThread == std::this_thread::get_id();
}

void markMainThread() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.mainThread = std::this_thread::get_id();
}

void postToMain(std::function<void()> fn) { asio::post(mainExecutor(), std::move(fn)); }

asio::io_context& ioContext() {
  static asio::io_context* context = new asio::io_context();
  return *context;
}

void startIoThread() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.ioThread.joinable()) return;
  ioContext().restart();
  s.ioWork.emplace(ioContext().get_executor());
  s.ioThread = std::thread([] { ioContext().run(); });
  s.ioThreadId = s.ioThread.get_id();
  startIoPool();
}

void stopIoThread() {
  stopIoPool();
  std::thread thread;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.ioWork.reset();
    thread = std::move(s.ioThread);
  }
  ioContext().stop();
  if (thread.joinable()) thread.join();
}

bool isIoThread() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.ioThreadId == std::this_thread::get_id();
}

bool runMainUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto& context = defaultMainContext();
  // Without outstanding work run_one_for() returns at once, and this loop
  // would spin a core while it waits for work from other threads.
  auto work = asio::make_work_guard(context);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return pred();
    context.restart();
    context.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(5)));
  }
  return true;
}

void runMainFor(std::chrono::milliseconds duration) {
  auto& context = defaultMainContext();
  auto work = asio::make_work_guard(context);
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) {
    context.restart();
    context.run_one_until(deadline);
  }
}

}  // namespace quorvane
