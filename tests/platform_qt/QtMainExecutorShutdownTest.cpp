/*
 * Checks that destroying the QGuiApplication while a handler still waits on the Qt main executor
 * destroys that handler without running it, even when its destructor posts to the main executor
 * again during teardown. The handler counts its unrun destruction in a shared counter. A watchdog
 * thread aborts the process if the destruction does not return within twenty seconds. The default
 * main executor is reinstalled afterwards for later tests in the binary.
 */
#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

#include <QtGui/QGuiApplication>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Executors.h"
#include "platform_qt/QtMainExecutor.h"

using namespace quorvane;

namespace {

// A handler that, destroyed without having run, posts to the main executor:
// what a coroutine frame does when its resumption is thrown away.
struct PostsWhenDiscarded {
  std::shared_ptr<int> discarded;
  explicit PostsWhenDiscarded(std::shared_ptr<int> counter) : discarded(std::move(counter)) {}
  PostsWhenDiscarded(PostsWhenDiscarded&& other) noexcept : discarded(std::move(other.discarded)) {}
  ~PostsWhenDiscarded() {
    // Moved-from handlers have a null pointer, and a handler that ran reset it, so only an unrun
    // final instance counts.
    if (!discarded) return;
    ++*discarded;
    asio::post(mainExecutor(), [] {});
  }
  void operator()() { discarded.reset(); }
};

// Turns a hang into a failure with a message.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          // The predicate guards against spurious wakeups; false means the limit passed with
          // finished_ still unset.
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            std::fprintf(stderr, "destroying the application did not return\n");
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

TEST(QtMainExecutorShutdownTest, WorkStillQueuedWhenTheApplicationGoesIsDropped) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "QtMainExecutorShutdownTest";
  char* argv[] = {name, nullptr};
  auto discarded = std::make_shared<int>(0);
  {
    auto app = std::make_unique<QGuiApplication>(argc, argv);
    installQtMainExecutor();
    asio::post(mainExecutor(), PostsWhenDiscarded(discarded));
    // Created just before the reset so only the application's destruction is timed; its destructor
    // at scope end releases and joins the thread.
    Watchdog watchdog(std::chrono::seconds(20));
    app.reset();
  }
  // Exactly one count shows the queued handler was destroyed, not run, and not destroyed twice.
  EXPECT_EQ(*discarded, 1);
  installMainExecutor(defaultMainContext().get_executor());
}

}  // namespace
