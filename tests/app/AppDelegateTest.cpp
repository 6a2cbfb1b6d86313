// The delegate's launch sequence and every way out, against recording
// stand-ins: the platform's clock is the test's own, so the 1 s fallback and
// the forced exit 0.15 s later are checked to the millisecond.
#include <gtest/gtest.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <csignal>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/AppDelegate.h"
#include "app/MainWindowHost.h"
#include "app/ShellFakes.h"
#include "app/ShellPlatform.h"
#include "app/ShellSeams.h"
#include "model/LocalizationManager.h"
#include "platform/Executors.h"
#include "services/InMemoryServices.h"
#include "support/TestSupport.h"

using namespace quorvane;
using namespace std::chrono_literals;
using quorvane::test::Recorder;
using quorvane::test::FakeStatusItem;
using quorvane::test::FakeAgentServer;

namespace {

class FakePlatform final : public ShellPlatform {
 public:
  explicit FakePlatform(Recorder& recorder) : recorder_(recorder) {}
  // Joining here means every thread started by runOffMain has run its work and posted its handler
  // before the fake is freed, so a work item that never returns would hang the test at this point.
  ~FakePlatform() override {
    for (auto& thread : threads_) thread.join();
  }

  // A test sets this to make earlierInstances report these pids; left empty, nothing is reported
  // and the end-instances log line is absent.
  std::vector<pid_t> instances;
  // Filled by makeSignalSource and keyed by signal number, so a test fires a handler directly with
  // signalHandlers.at(signal)(); at() throws if the delegate never registered that signal.
  std::map<int, std::function<void()>> signalHandlers;

  // A fixed pid, so the orphan and cleanup steps always read ":4242" and tests can match them
  // exactly.
  pid_t currentPID() const override { return 4242; }
  void raiseOpenFileLimit() override { recorder_.add("limit"); }
  std::vector<pid_t> earlierInstances() override { return instances; }
  void endInstances(const std::vector<pid_t>& pids) override {
    std::string step = "endInstances:";
    // Each pid is followed by a comma, so {311, 312} records "endInstances:311,312," with the
    // trailing comma the tests expect.
    for (pid_t pid : pids) step += std::to_string(pid) + ",";
    recorder_.add(step);
  }
  void cleanupOrphanedHelperProcesses(pid_t pid) override { recorder_.add("orphans:" + std::to_string(pid)); }
  void cleanupAllRelatedProcesses(pid_t pid) override {
    // The step is tagged by isMainThread(), which lets tests tell the clean-up that runs inside
    // runOffMain from the synchronous one on the main thread.
    recorder_.add(std::string(isMainThread() ? "cleanup(main):" : "cleanup(off-main):") + std::to_string(pid));
  }
  std::unique_ptr<SignalSource> makeSignalSource(int signal, std::function<void()> handler) override {
    recorder_.add("signalSource:" + std::to_string(signal));
    signalHandlers[signal] = std::move(handler);
    // The handler is kept only in signalHandlers; the returned source is a fresh default object.
    return std::make_unique<SignalSource>();
  }
  void setActivationPolicyRegular() override { recorder_.add("regular"); }

  // Nothing runs on real time: the call is queued with its due time now_ + delay and a rising
  // order number, and it runs only when a test calls advance far enough.
  void scheduleOnMain(std::chrono::milliseconds delay, std::function<void()> fn) override {
    timers_.push_back({now_ + delay, nextTimer_++, std::move(fn)});
  }
  // Moves the clock on, running what falls due in time order.
  void advance(std::chrono::milliseconds by) {
    const auto until = now_ + by;
    for (;;) {
      // The earliest (at, order) pair wins; order breaks ties, so two timers due at the same
      // moment run in the order they were scheduled.
      auto due = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
        return std::tie(a.at, a.order) < std::tie(b.at, b.order);
      });
      // A timer due exactly at until still runs, so advancing 999 ms and then 1 ms fires a 1000 ms
      // timer on the second call.
      if (due == timers_.end() || due->at > until) break;
      // The clock is set to the timer's own time before it runs, so a 150 ms follow-up scheduled
      // from a timer at 1000 ms falls due at 1150 ms, not later.
      now_ = due->at;
      // The function is moved out and erased before the call because fn may schedule new timers,
      // and the push_back into timers_ would invalidate due.
      auto fn = std::move(due->fn);
      timers_.erase(due);
      fn();
    }
    // The clock always ends at until, even when nothing ran, so successive advances add up.
    now_ = until;
  }

  // async_initiate hands the completion handler to initiate, which starts a thread that runs work
  // and then posts the handler; the awaiting coroutine resumes on the handler's associated
  // executor rather than on the worker thread.
  asio::awaitable<void> runOffMain(std::function<void()> work) override {
    auto initiate = [this, work = std::move(work)](auto handler) mutable {
      threads_.emplace_back([work = std::move(work), handler = std::move(handler)]() mutable {
        work();
        asio::post(std::move(handler));
      });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiate), asio::use_awaitable);
  }
  void replyToApplicationShouldTerminate(bool terminate) override {
    recorder_.add(terminate ? "reply:true" : "reply:false");
  }
  void exitProcess(int status) override { recorder_.add("exit:" + std::to_string(status)); }

 private:
  // at is the due time on the fake clock and order the scheduling sequence used to break ties.
  struct Timer {
    std::chrono::milliseconds at;
    int order;
    std::function<void()> fn;
  };
  Recorder& recorder_;
  std::chrono::milliseconds now_{0};
  int nextTimer_ = 0;
  std::vector<Timer> timers_;
  std::vector<std::thread> threads_;
};

// Records creation, bringing forward, hiding and the settings tab as steps. Title changes are not
// recorded, so tests read title directly, and hasWindow stays false until createWindow runs.
class FakeWindow final : public MainWindowHost {
 public:
  explicit FakeWindow(Recorder& recorder) : recorder_(recorder) {}
  std::string title;
  bool hasWindow() const override { return created_; }
  void createWindow(const std::string& t) override {
    created_ = true;
    title = t;
    recorder_.add("window.create");
  }
  void setTitle(const std::string& t) override { title = t; }
  void bringForward() override { recorder_.add("window.forward"); }
  void orderOut() override { recorder_.add("window.orderOut"); }
  void selectSettingsTab() override { recorder_.add("window.settingsTab"); }

 private:
  Recorder& recorder_;
  bool created_ = false;
};

class AppDelegateTest : public ::testing::Test {
 protected:
  AppDelegateTest() {
    // English is pinned so the launch title and log text match the expected strings. The
    // destructor restores the system language because the shared manager outlives each test.
    LocalizationManager::shared().setLanguage(AppLanguage::en);
    delegate_ = std::make_unique<AppDelegate>(
        AppDelegate::Parts{fake_.services(), &statusItem_, &agent_, &window_, &platform_});
  }
  ~AppDelegateTest() override {
    // The delegate goes first, while the fakes it points at still exist.
    delegate_.reset();
    // Let queued hand-offs find the delegate gone before the fakes go.
    runMainFor(20ms);
    LocalizationManager::shared().setLanguage(AppLanguage::system);
  }

  // Waits for both launch tasks to show an effect, namely one bridge restore and the agent start,
  // then clears the recorder so each test sees only its own steps. A failed ASSERT here returns
  // from this helper only, not from the test.
  void launch() {
    delegate_->applicationDidFinishLaunching();
    ASSERT_TRUE(test::waitUntil([&] { return fake_.bridges.restoreCalls == 1 && recorder_.has("agent.start:58188"); }));
    recorder_.clear();
  }

  bool logged(const std::string& message) const {
    for (const auto& line : fake_.logger.logs()) {
      // This is a suffix match: a line counts when it ends with message, so any prefix before the
      // text is ignored; with no logs it returns false.
      if (line.size() >= message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0) {
        return true;
      }
    }
    return false;
  }

  // Lets a held bridge stop end while the delegate still exists, so the
  // termination task never resumes into stand-ins that are gone.
  void releaseStops() {
    fake_.bridges.stopGate.open();
    // The termination task reaches agent.stop only after the held bridge stop returns, so seeing
    // it means the task has moved past the gate.
    ASSERT_TRUE(test::waitUntil([&] { return recorder_.has("agent.stop"); }));
  }

  // The synchronous teardown, as the fakes saw it.
  void expectTornDown(bool windowHidden, int times = 1) {
    // times is how many teardowns are expected. The window's hiding is checked only as present or
    // absent, not counted.
    EXPECT_EQ(recorder_.count("status.teardown"), static_cast<std::size_t>(times));
    EXPECT_EQ(recorder_.has("window.orderOut"), windowHidden);
    EXPECT_EQ(std::count(fake_.devices.calls.begin(), fake_.devices.calls.end(), "stopScan"), times);
    EXPECT_EQ(std::count(fake_.devices.calls.begin(), fake_.devices.calls.end(), "stopPeriodicScan"), times);
    EXPECT_EQ(fake_.network.stopCalls, times);
    EXPECT_EQ(fake_.bridges.terminateCalls, times);
  }

  // The declaration order matters: recorder_ precedes the fakes holding a reference to it, and
  // delegate_ is last, so it is built after them and destroyed first.
  Recorder recorder_;
  InMemoryServices fake_;
  FakePlatform platform_{recorder_};
  FakeStatusItem statusItem_{recorder_};
  FakeAgentServer agent_{recorder_};
  FakeWindow window_{recorder_};
  std::unique_ptr<AppDelegate> delegate_;
};

TEST_F(AppDelegateTest, LaunchRunsInOrderAndStartsBothTasksOnlyAfterItHasReturned) {
  std::vector<std::string> devicesAskedWhenAgentStarted{"(not started)"};
  // This snapshot of the device calls, taken when the agent starts, shows whether the device
  // refresh had already begun.
  agent_.whenStarting = [&] { devicesAskedWhenAgentStarted = fake_.devices.calls; };

  delegate_->applicationDidFinishLaunching();
  // The synchronous part of launch must produce exactly these steps before returning and must not
  // touch devices yet; both tasks start only afterwards.
  EXPECT_EQ(recorder_.steps(), (std::vector<std::string>{"limit", "orphans:4242", "signalSource:15", "signalSource:2",
                                                        "signalSource:1", "regular", "status.setup", "window.create",
                                                        "window.forward"}));
  EXPECT_EQ(window_.title, "Quorvane - Xcode Remote iPhone Debugging");
  EXPECT_TRUE(logged("Quorvane application launching..."));
  EXPECT_TRUE(fake_.devices.calls.empty());

  ASSERT_TRUE(test::waitUntil([&] { return fake_.bridges.restoreCalls == 1; }));
  // An empty snapshot means refreshDevices had not been called when the agent server started.
  EXPECT_TRUE(devicesAskedWhenAgentStarted.empty()) << "the agent server task comes first";
  EXPECT_EQ(fake_.devices.calls, std::vector<std::string>{"refreshDevices"});
  EXPECT_FALSE(logged("previous Quorvane instance(s) to release bound ports..."));
}

TEST_F(AppDelegateTest, RestoreWaitsForTheDeviceRefresh) {
  fake_.devices.refreshGate.close();
  delegate_->applicationDidFinishLaunching();
  ASSERT_TRUE(test::waitUntil([&] { return fake_.devices.refreshGate.waiting() == 1; }));
  // Running the main queue for 50 ms gives any queued restore the chance to run; restoreCalls
  // staying 0 shows that the restore waits for the held refresh.
  runMainFor(50ms);
  EXPECT_EQ(fake_.bridges.restoreCalls, 0);
  fake_.devices.refreshGate.open();
  EXPECT_TRUE(test::waitUntil([&] { return fake_.bridges.restoreCalls == 1; }));
}

TEST_F(AppDelegateTest, EarlierInstancesAreEndedBeforeTheStartUpCleanUp) {
  platform_.instances = {311, 312};
  delegate_->applicationDidFinishLaunching();
  const auto steps = recorder_.steps();
  ASSERT_GE(steps.size(), 3u);
  // steps[0] is "limit", so the ending of earlier instances falls between the limit raise and the
  // orphan clean-up.
  EXPECT_EQ(steps[1], "endInstances:311,312,");
  EXPECT_EQ(steps[2], "orphans:4242");
  EXPECT_TRUE(logged("Terminating 2 previous Quorvane instance(s) to release bound ports..."));
}

TEST_F(AppDelegateTest, AnAgentServerThatCannotStartIsOneWarningAndTheLaunchGoesOn) {
  agent_.failure = "Address already in use";
  launch();
  EXPECT_EQ(fake_.devices.calls, std::vector<std::string>{"refreshDevices"});
  int warnings = 0;
  // Each log line containing "[WARN]" adds 1 through the bool-to-int conversion, so exactly one
  // such line is required.
  for (const auto& line : fake_.logger.logs()) warnings += line.find("[WARN]") != std::string::npos;
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(logged("MCP agent server startup error: Address already in use"));
}

TEST_F(AppDelegateTest, CallbacksAndReopenBringTheSameWindowBack) {
  launch();
  statusItem_.openSettings();
  EXPECT_EQ(recorder_.steps(), (std::vector<std::string>{"window.forward", "window.settingsTab"}));
  recorder_.clear();
  statusItem_.openDashboard();
  EXPECT_TRUE(delegate_->applicationShouldHandleReopen(true));
  EXPECT_EQ(recorder_.steps(), (std::vector<std::string>{"window.forward", "window.forward"}));
  EXPECT_FALSE(delegate_->applicationShouldTerminateAfterLastWindowClosed());

  // Callbacks kept by the status item do nothing once the delegate is gone.
  recorder_.clear();
  // Once the delegate is reset, the status item keeps its callbacks, but they must record nothing.
  delegate_.reset();
  statusItem_.openSettings();
  statusItem_.openDashboard();
  EXPECT_TRUE(recorder_.steps().empty());
}

TEST_F(AppDelegateTest, TheTitleFollowsTheLanguageOnceTheWindowExists) {
  LocalizationManager::shared().setLanguage(AppLanguage::zhHant);
  runMainFor(20ms);
  // Before launch there is no window, so a language change leaves the title empty.
  EXPECT_EQ(window_.title, "");
  launch();
  EXPECT_EQ(window_.title, "Quorvane - Xcode 遠端真機除錯");
  LocalizationManager::shared().setLanguage(AppLanguage::zhHans);
  // A change after launch reaches the title asynchronously, hence waitUntil.
  EXPECT_TRUE(test::waitUntil([&] { return window_.title == "Quorvane - Xcode 远程真机调试"; }));
}

TEST_F(AppDelegateTest, AQuitTearsDownStopsInOrderAndThenLetsTerminationGoAhead) {
  launch();
  // The first quit answers later and tears down at once, with status.teardown first; the orderly
  // stops, the agent stop and the off-main clean-up come from the task, which ends by replying
  // true.
  EXPECT_EQ(delegate_->applicationShouldTerminate(), AppDelegate::TerminateReply::later);
  EXPECT_TRUE(logged("Quorvane quitting: tearing down menu bar, bridges, and child processes..."));
  expectTornDown(/*windowHidden=*/true);
  EXPECT_EQ(recorder_.steps().front(), "status.teardown");
  EXPECT_TRUE(fake_.bridges.stopped.empty()) << "the orderly stops wait for the task";

  ASSERT_TRUE(test::waitUntil([&] { return recorder_.has("reply:true"); }));
  const auto steps = recorder_.steps();
  const std::vector<std::string> tail(steps.end() - 3, steps.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"agent.stop", "cleanup(off-main):4242", "reply:true"}));
  EXPECT_EQ(fake_.bridges.stopped, std::vector<std::string>{"*terminate"}) << "the saved list is kept";
  // The fake clock is never advanced in this test, so no scheduled exit can have run.
  EXPECT_FALSE(recorder_.has("exit:0"));

  // Termination goes ahead: the will-terminate step repeats teardown and clean-up.
  recorder_.clear();
  delegate_->applicationWillTerminate();
  EXPECT_TRUE(logged("Quorvane applicationWillTerminate: running final synchronous process cleanup..."));
  EXPECT_EQ(recorder_.steps(), (std::vector<std::string>{"status.teardown", "cleanup(main):4242"}));
}

TEST_F(AppDelegateTest, ASecondQuitIsAnsweredAtOnceWithoutASecondTeardown) {
  launch();
  fake_.bridges.stopGate.close();
  EXPECT_EQ(delegate_->applicationShouldTerminate(), AppDelegate::TerminateReply::later);
  // While the first quit is held at the bridge stop, a second quit answers now and adds no second
  // teardown.
  EXPECT_EQ(delegate_->applicationShouldTerminate(), AppDelegate::TerminateReply::now);
  EXPECT_TRUE(delegate_->isTerminating());
  expectTornDown(/*windowHidden=*/true, 1);
  releaseStops();
}

TEST_F(AppDelegateTest, ABridgeThatNeverStopsStillEndsTheProcessAfterTheFallback) {
  launch();
  fake_.bridges.stopGate.close();
  delegate_->applicationShouldTerminate();
  ASSERT_TRUE(test::waitUntil([&] { return fake_.bridges.stopGate.waiting() == 1; }));
  recorder_.clear();

  platform_.advance(999ms);
  // Running the main queue shows that nothing besides the timer is pending at 999 ms.
  runMainFor(20ms);
  EXPECT_TRUE(recorder_.steps().empty());
  platform_.advance(1ms);
  // At exactly 1000 ms the fallback cleans up on the main thread and replies true without the held
  // stop; the exit follows 150 ms later, at 1150 ms.
  EXPECT_EQ(recorder_.steps(), (std::vector<std::string>{"cleanup(main):4242", "reply:true"}));
  platform_.advance(149ms);
  EXPECT_FALSE(recorder_.has("exit:0"));
  platform_.advance(1ms);
  EXPECT_TRUE(recorder_.has("exit:0"));
  // The bridge stop is still held, so the agent never stopped.
  EXPECT_FALSE(recorder_.has("agent.stop"));
  releaseStops();
}

TEST(AppDelegateSignals, EachSignalTearsDownCleansUpAndExitsWithStatusZero) {
  for (const auto& [signal, name] :
       {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    // Each signal gets its own set of fakes and its own delegate, declared last so it is destroyed
    // first.
    InMemoryServices fake;
    Recorder recorder;
    FakePlatform platform(recorder);
    FakeStatusItem statusItem(recorder);
    FakeAgentServer agent(recorder);
    FakeWindow window(recorder);
    AppDelegate delegate({fake.services(), &statusItem, &agent, &window, &platform});
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(test::waitUntil([&] { return fake.bridges.restoreCalls == 1; }));
    recorder.clear();

    // The handler is called directly, and its whole effect is synchronous: teardown, clean-up on
    // the main thread and exit 0, with no task and no clock advance.
    platform.signalHandlers.at(signal)();
    EXPECT_EQ(recorder.steps(), (std::vector<std::string>{"status.teardown", "cleanup(main):4242", "exit:0"}));
    bool logged = false;
    for (const auto& line : fake.logger.logs()) {
      logged |= line.find(std::string("Received ") + name +
                          "; removing menu bar item, terminating child processes, and exiting...") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(fake.bridges.terminateCalls, 1);
    EXPECT_EQ(fake.network.stopCalls, 1);
    // The signal path leaves the engine's stops, the agent server and the flag alone.
    EXPECT_TRUE(fake.bridges.stopped.empty());
    EXPECT_FALSE(delegate.isTerminating());
  }
}

// exit() from inside the loop runs after Qt may have destroyed its statics:
// the children end, but nothing that could repaint a widget runs.
TEST_F(AppDelegateTest, AnExitFromInsideTheLoopEndsTheChildrenAndLeavesTheWindowsAlone) {
  launch();
  // The calls are cleared so the later check sees only what handleExitFromLoop itself does to
  // devices.
  fake_.devices.calls.clear();
  delegate_->handleExitFromLoop();
  EXPECT_EQ(recorder_.steps(), (std::vector<std::string>{"cleanup(main):4242"}));
  EXPECT_EQ(fake_.bridges.terminateCalls, 1);
  EXPECT_TRUE(fake_.devices.calls.empty());
  // The network is not stopped on this path, unlike the quit and signal paths.
  EXPECT_EQ(fake_.network.stopCalls, 0);
  EXPECT_TRUE(logged("Exit from inside the event loop; terminating child processes..."));
}

TEST_F(AppDelegateTest, ASignalDuringAPendingQuitTearsDownAgainAndExits) {
  launch();
  fake_.bridges.stopGate.close();
  delegate_->applicationShouldTerminate();
  platform_.signalHandlers.at(SIGTERM)();
  // The signal path tears down again even with a quit pending, so every teardown count reaches 2.
  expectTornDown(/*windowHidden=*/true, 2);
  EXPECT_TRUE(recorder_.has("cleanup(main):4242"));
  EXPECT_TRUE(recorder_.has("exit:0"));
  // Releasing the stop lets the pending quit task finish before the fixture destroys the delegate.
  releaseStops();
}

}  // namespace
