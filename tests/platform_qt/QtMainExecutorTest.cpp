#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>

#include <algorithm>
#include <array>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Executors.h"
#include "platform_qt/QtMainExecutor.h"

using namespace quorvane;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

static_assert(asio::execution::is_executor<QtMainExecutor>::value);
static_assert(std::is_constructible_v<asio::any_io_executor, QtMainExecutor>);
static_assert(asio::query(QtMainExecutor(nullptr), asio::execution::blocking) == asio::execution::blocking.never);

class QtMainExecutorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "QtMainExecutorTest";
    static char* argv[] = {name, nullptr};
    app_ = new QGuiApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }

  void SetUp() override { executor_.emplace(installQtMainExecutor()); }
  // Every test leaves the process's main executor as the test binary set it.
  void TearDown() override { installMainExecutor(defaultMainContext().get_executor()); }

  bool onGuiThread() const { return QThread::currentThread() == app_->thread(); }

  // Runs the Qt event loop until quit() is called; a generous bound turns a
  // hang into a failure rather than a stuck test run.
  bool runLoop() {
    bool timedOut = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
      timedOut = true;
      QCoreApplication::quit();
    });
    guard.start(10s);
    QCoreApplication::exec();
    return !timedOut;
  }

  static QGuiApplication* app_;
  std::optional<QtMainExecutor> executor_;
};

QGuiApplication* QtMainExecutorTest::app_ = nullptr;

TEST_F(QtMainExecutorTest, ExecutorPropertiesAndEquality) {
  const asio::any_io_executor any = mainExecutor();
  ASSERT_NE(any.target<QtMainExecutor>(), nullptr);
  EXPECT_EQ(*any.target<QtMainExecutor>(), *executor_);
  EXPECT_EQ(QtMainExecutor::gui(), *executor_);
  EXPECT_NE(QtMainExecutor(nullptr), *executor_);

  EXPECT_EQ(&asio::query(*executor_, asio::execution::context), &asio::query(QtMainExecutor::gui(), asio::execution::context));
  EXPECT_EQ(&asio::query(any, asio::execution::context), &asio::query(*executor_, asio::execution::context));
  EXPECT_EQ(asio::query(*executor_, asio::execution::relationship), asio::execution::relationship.fork);
  EXPECT_EQ(asio::query(*executor_, asio::execution::outstanding_work), asio::execution::outstanding_work.untracked);

  // Preferring what the Qt loop cannot provide leaves a working executor.
  const asio::any_io_executor tracked = asio::prefer(any, asio::execution::outstanding_work.tracked);
  const asio::any_io_executor never = asio::require(any, asio::execution::blocking.never);
  EXPECT_EQ(tracked, any);
  EXPECT_EQ(never, any);
}

TEST_F(QtMainExecutorTest, NeverRunsInlineAndRunsWorkFromOtherThreadsOnTheGuiThread) {
  std::vector<std::string> order;
  bool inlineRun = false;
  asio::dispatch(mainExecutor(), [&] {
    order.push_back("dispatched");
    std::thread([&] {
      asio::post(mainExecutor(), [&] {
        order.push_back(onGuiThread() ? "from worker on gui" : "from worker elsewhere");
        QCoreApplication::quit();
      });
    }).join();
  });
  inlineRun = !order.empty();
  order.push_back("after dispatch");
  ASSERT_TRUE(runLoop());
  EXPECT_FALSE(inlineRun);
  EXPECT_EQ(order, (std::vector<std::string>{"after dispatch", "dispatched", "from worker on gui"}));
}

// A handler posted from the I/O thread is destroyed on the GUI thread after it
// ran, never on the thread that posted it.
TEST_F(QtMainExecutorTest, HandlersPostedFromAnotherThreadAreDestroyedOnTheGuiThread) {
  struct Record {
    QThread* ranOn = nullptr;
    QThread* destroyedOn = nullptr;
  };
  struct Probe {
    std::shared_ptr<Record> record;
    explicit Probe(std::shared_ptr<Record> r) : record(std::move(r)) {}
    Probe(Probe&&) = default;
    ~Probe() {
      if (record) {
        record->destroyedOn = QThread::currentThread();
        QCoreApplication::quit();
      }
    }
    void operator()() { record->ranOn = QThread::currentThread(); }
  };
  auto record = std::make_shared<Record>();
  const asio::any_io_executor ex = mainExecutor();
  asio::post(ioContext(), [ex, record] { asio::post(ex, Probe(record)); });
  ASSERT_TRUE(runLoop());
  EXPECT_EQ(record->ranOn, app_->thread());
  EXPECT_EQ(record->destroyedOn, app_->thread());
}

// The main path of the application: a coroutine on the GUI thread awaits
// timers and sockets that live on the I/O context and resumes on the GUI
// thread after every await.
TEST_F(QtMainExecutorTest, CoroutineResumesOnGuiThreadAfterIoTimerAndLoopbackSocket) {
  std::vector<std::string> steps;
  auto note = [&](const char* step) { steps.push_back(std::string(step) + (onGuiThread() ? "" : " (off gui thread)")); };
  std::string received;
  std::exception_ptr failure;
  bool finished = false;

  tcp::acceptor acceptor(ioContext(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto endpoint = acceptor.local_endpoint();

  asio::co_spawn(
      mainExecutor(),
      [&]() -> asio::awaitable<void> {
        note("start");
        asio::steady_timer timer(ioContext(), 10ms);
        co_await timer.async_wait(asio::use_awaitable);
        note("timer");

        tcp::socket client(ioContext());
        co_await client.async_connect(endpoint, asio::use_awaitable);
        note("connect");
        tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
        note("accept");
        co_await asio::async_write(server, asio::buffer(std::string_view("hello")), asio::use_awaitable);
        note("write");
        std::array<char, 5> buffer{};
        co_await asio::async_read(client, asio::buffer(buffer), asio::use_awaitable);
        note("read");
        received.assign(buffer.data(), buffer.size());
      },
      [&](std::exception_ptr e) {
        failure = e;
        finished = onGuiThread();
        QCoreApplication::quit();
      });

  ASSERT_TRUE(runLoop());
  EXPECT_TRUE(finished);
  EXPECT_FALSE(failure);
  EXPECT_EQ(steps, (std::vector<std::string>{"start", "timer", "connect", "accept", "write", "read"}));
  EXPECT_EQ(received, "hello");
}

// Shutdown order: the main thread cancels what is still waiting, the
// coroutines see the cancellation and finish on the GUI thread, and only then
// does the loop quit. Nothing is left queued for a loop that no longer runs.
TEST_F(QtMainExecutorTest, CleanShutdownCancelsOutstandingCoroutinesBeforeQuitting) {
  asio::cancellation_signal stopTimer;
  tcp::acceptor acceptor(ioContext(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ioContext());
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();

  std::vector<std::string> outcomes;
  int running = 0;
  int waiting = 0;
  // Runs once both coroutines have started their waits (an operation starts
  // within the same event that suspends the coroutine, so a function posted
  // after that runs after it).
  auto shutDownOnceBothWait = [&] {
    if (++waiting < 2) return;
    asio::post(mainExecutor(), [&] {
      EXPECT_TRUE(onGuiThread());
      stopTimer.emit(asio::cancellation_type::terminal);
      client.close();
    });
  };
  auto finishedOne = [&](std::exception_ptr e) {
    if (e) outcomes.push_back("exception");
    if (--running == 0) QCoreApplication::quit();
  };

  ++running;
  asio::co_spawn(
      mainExecutor(),
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(ioContext(), 1h);
        shutDownOnceBothWait();
        auto [ec] = co_await timer.async_wait(
            asio::bind_cancellation_slot(stopTimer.slot(), asio::experimental::as_tuple(asio::use_awaitable)));
        outcomes.push_back(std::string("timer: ") + (ec == asio::error::operation_aborted ? "aborted" : ec.message()) +
                           (onGuiThread() ? "" : " off gui thread"));
      },
      finishedOne);
  ++running;
  asio::co_spawn(
      mainExecutor(),
      [&]() -> asio::awaitable<void> {
        std::array<char, 16> buffer{};
        shutDownOnceBothWait();
        auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer),
                                                       asio::experimental::as_tuple(asio::use_awaitable));
        outcomes.push_back(std::string("read: ") + (ec == asio::error::operation_aborted ? "aborted" : ec.message()) +
                           (onGuiThread() ? "" : " off gui thread"));
      },
      finishedOne);

  ASSERT_TRUE(runLoop());
  EXPECT_EQ(running, 0);
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"read: aborted", "timer: aborted"}));
}

}  // namespace
