// The shell on a real Qt event loop (offscreen): the main window, the quit
// event turned into the termination request, and signals through the pipe.
// Process clean-ups are recorded, never run: a real pkill here would end
// other tests' helpers.
#include <gtest/gtest.h>

#include <QtCore/QTimer>
#include <QtGui/QAction>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "app/AppDelegate.h"
#include "app/QtMainWindowHost.h"
#include "app/QtShellPlatform.h"
#include "app/ShellFakes.h"
#include "app/TerminationSignals.h"
#include "model/LocalizationManager.h"
#include "platform/Executors.h"
#include "platform/UserDefaults.h"
#include "platform_qt/QtMainExecutor.h"
#include "services/InMemoryServices.h"

using namespace quorvane;
using namespace std::chrono_literals;
using quorvane::test::FakeAgentServer;
using quorvane::test::FakeStatusItem;
using quorvane::test::Recorder;

namespace {

// Runs Qt's events until pred holds or the time is up.
bool spinUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  // The deadline is checked only after pred fails, so a pred that already holds returns true even
  // with a zero timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Events are handled in slices of at most 10 ms, with a 1 ms sleep between checks so the loop
    // does not spin hot.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ShellRuntimeTest : public ::testing::Test {
 protected:
  // One QApplication serves the whole suite, since Qt permits only one per process; the offscreen
  // platform must be set before it is built, so no display is needed.
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // argc and argv are static because QApplication keeps referring to them for its whole life.
    static int argc = 1;
    static char name[] = "ShellRuntimeTest";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    // Hiding the main window must not end exec() in the shell tests, so closing the last window
    // does not quit.
    app_->setQuitOnLastWindowClosed(false);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  // Each test routes main-executor work onto the Qt loop; TearDown restores the executor of the
  // default main context for whatever runs next.
  void SetUp() override { installQtMainExecutor(); }
  void TearDown() override { installMainExecutor(defaultMainContext().get_executor()); }

  static QApplication* app_;
};
QApplication* ShellRuntimeTest::app_ = nullptr;

// --- the main window ---------------------------------------------------------

TEST_F(ShellRuntimeTest, TheWindowIsBuiltOnceAndClosingOnlyHidesIt) {
  test::FakeShellWindows content;
  QtMainWindowHost host(content, UserDefaults::makeInMemory());
  host.createWindow("Quorvane - Xcode Remote iPhone Debugging");
  MainWindow* window = host.window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->size(), QSize(720, 720));
  EXPECT_EQ(window->windowTitle(), QString("Quorvane - Xcode Remote iPhone Debugging"));

  // close() returns true, yet the next bringForward shows the same window object, so closing only
  // hides it.
  host.bringForward();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->close());
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(host.window(), window);
  host.bringForward();
  EXPECT_TRUE(window->isVisible());

  // bringForward also restores a minimised window instead of building a new one.
  window->showMinimized();
  host.bringForward();
  EXPECT_FALSE(window->isMinimized());
  EXPECT_EQ(host.window(), window);
}

// Content that asks for more width than the window's first size, as the
// dashboard does.
class WideContent final : public ShellWindows {
 public:
  QWidget* makeMainDashboardView(std::function<void()>) override {
    auto* content = new QWidget();
    // 760 is wider than the window's first 720, while 700 fits inside its first height, so only
    // the width has to grow.
    content->setMinimumSize(760, 700);
    return content;
  }
  void selectSettingsTab() override {}
  QWidget* makeSettingsRootView() override { return nullptr; }
};

TEST_F(ShellRuntimeTest, TheWindowIsCentredWithTheWidthItReallyHas) {
  WideContent content;
  QtMainWindowHost host(content, UserDefaults::makeInMemory());
  host.createWindow("t");
  host.bringForward();
  MainWindow* window = host.window();
  // The window is measured only once it is shown, since the content's minimum width is applied by
  // then.
  ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));
  EXPECT_EQ(window->size(), QSize(760, 720));
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  const QRect frame = window->frameGeometry();
  // A tolerance of one pixel allows for halving odd widths and heights, which rounds down.
  EXPECT_LE(std::abs((frame.left() + frame.width() / 2) - (available.left() + available.width() / 2)), 1)
      << frame.left() << " in " << available.left() << "+" << available.width();
  EXPECT_LE(std::abs((frame.top() + frame.height() / 2) - (available.top() + available.height() / 2)), 1);
}

TEST_F(ShellRuntimeTest, TheFrameIsRememberedInTheUserDefaultsAndTakesThePlaceOfTheCentredOne) {
  test::FakeShellWindows content;
  auto defaults = UserDefaults::makeInMemory();
  {
    QtMainWindowHost host(content, defaults);
    host.createWindow("t");
    host.bringForward();
    host.window()->resize(500, 400);
    ASSERT_TRUE(spinUntil([&] { return host.window()->size() == QSize(500, 400); }));
    // orderOut writes the frame into the defaults under frameAutosaveName; the scope then ends
    // this host before a second one reads the same defaults.
    host.orderOut();
    ASSERT_TRUE(defaults->data(MainWindow::frameAutosaveName).has_value());
  }
  QtMainWindowHost again(content, defaults);
  again.createWindow("t");
  // The remembered 500 by 400 frame replaces the first 720 by 720 size.
  EXPECT_EQ(again.window()->size(), QSize(500, 400));
}

TEST_F(ShellRuntimeTest, AFrameChangeStillWaitingIsWrittenOnTheWayOut) {
  test::FakeShellWindows content;
  auto defaults = UserDefaults::makeInMemory();
  {
    QtMainWindowHost host(content, defaults);
    host.createWindow("t");
    host.bringForward();
    host.window()->resize(610, 430);
    ASSERT_TRUE(spinUntil([&] { return host.window()->size() == QSize(610, 430); }));
    // The window stays open: the way out writes what is waiting.
    host.flushFrame();
    // flushFrame wrote the change while the window stayed open; a fresh MainWindow over the same
    // defaults restores it to prove the stored size.
    ASSERT_TRUE(defaults->data(MainWindow::frameAutosaveName).has_value());
    MainWindow check(defaults);
    ASSERT_TRUE(check.restoreRememberedFrame());
    EXPECT_EQ(check.size(), QSize(610, 430));
  }
}

// --- the whole shell on the loop ---------------------------------------------

class RecordingPlatform final : public QtShellPlatform {
 public:
  // Process-wide actions are no-ops, so these tests never touch real processes; the two clean-ups
  // only record a step.
  explicit RecordingPlatform(Recorder& recorder) : recorder_(recorder) {}
  void raiseOpenFileLimit() override {}
  std::vector<pid_t> earlierInstances() override { return {}; }
  void endInstances(const std::vector<pid_t>&) override {}
  void cleanupOrphanedHelperProcesses(pid_t) override { recorder_.add("orphans"); }
  void cleanupAllRelatedProcesses(pid_t) override {
    // The step names the thread the clean-up ran on, which the quit tests use to tell the off-main
    // clean-up from those on the main thread.
    recorder_.add(isMainThread() ? "cleanup(main)" : "cleanup(off-main)");
  }

 private:
  Recorder& recorder_;
};

// The application's own wiring, over stand-in services.
struct Shell {
  Shell() {
    // The platform asks the delegate whether to end; only the reply now answers true, any other
    // reply answers false and leaves the loop running.
    platform.onTerminationRequest = [this] {
      return delegate.applicationShouldTerminate() == AppDelegate::TerminateReply::now;
    };
    platform.onWillTerminate = [this] { delegate.applicationWillTerminate(); };
  }
  // Launches and runs the loop until the shell ends it; false when it did not
  // end within the bound.
  bool run(std::function<void()> afterLaunch = nullptr) {
    // Launch and the test's step are posted, not called, so both run inside the loop that exec()
    // starts below.
    postToMain([this] { delegate.applicationDidFinishLaunching(); });
    if (afterLaunch) postToMain(std::move(afterLaunch));
    bool timedOut = false;
    // A 20 second single-shot guard ends the loop with code 99 when the shell never quits, so a
    // hung shutdown fails the test instead of blocking the run.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
      timedOut = true;
      QCoreApplication::exit(99);
    });
    guard.start(20s);
    QApplication::exec();
    return !timedOut;
  }
  bool logged(const std::string& text) const {
    for (const auto& line : fake.logger.logs()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Members are built in this order and destroyed in reverse, so the delegate, declared last, goes
  // first while the services, fakes and window host it points at still exist.
  Recorder recorder;
  InMemoryServices fake;
  RecordingPlatform platform{recorder};
  test::FakeShellWindows content;
  QtMainWindowHost windows{content, UserDefaults::makeInMemory()};
  FakeStatusItem statusItem{recorder};
  FakeAgentServer agent{recorder};
  AppDelegate delegate{{fake.services(), &statusItem, &agent, &windows, &platform}};
};

TEST_F(ShellRuntimeTest, QuitWithABridgeThatNeverStopsEndsAfterTheFallbackWithStatusZero) {
  Shell shell;
  // Closing the gate holds every bridge stop, so the quit can only end through the fallback.
  shell.fake.bridges.stopGate.close();
  std::chrono::steady_clock::time_point requested;
  ASSERT_TRUE(shell.run([&] {
    requested = std::chrono::steady_clock::now();
    QCoreApplication::quit();
  }));
  // The time is measured from the quit request, taken inside the posted step.
  const auto took = std::chrono::steady_clock::now() - requested;
  EXPECT_EQ(shell.platform.exitStatus(), 0);
  // The fallback waits at least one second and ends the quit well before five.
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 5000ms);
  EXPECT_TRUE(shell.logged("Quorvane quitting: tearing down menu bar, bridges, and child processes..."));
  EXPECT_TRUE(shell.logged("Quorvane applicationWillTerminate: running final synchronous process cleanup..."));
  // The fallback's clean-up, then the will-terminate one.
  EXPECT_EQ(shell.recorder.count("cleanup(main)"), 2u);
  // The main window is hidden on the way out.
  EXPECT_FALSE(shell.windows.window()->isVisible());

  // Let the held stop end while everything it resumes into still exists.
  shell.fake.bridges.stopGate.open();
  EXPECT_TRUE(spinUntil([&] { return shell.recorder.has("cleanup(off-main)"); }));
  // Joining before shell goes out of scope lets the off-main clean-up end before the recorder and
  // fakes it writes to are destroyed.
  shell.platform.joinBackgroundWork();
}

TEST_F(ShellRuntimeTest, QuitEndsOnTheTaskReplyWhenTheStopsEnd) {
  Shell shell;
  ASSERT_TRUE(shell.run([] { QCoreApplication::quit(); }));
  EXPECT_EQ(shell.platform.exitStatus(), 0);
  // The task's own clean-up off the main thread came first; then only the
  // will-terminate one ran on it, and the fallback never did.
  const auto steps = shell.recorder.steps();
  // Anything from offMain onward came after the off-main clean-up.
  const auto offMain = std::find(steps.begin(), steps.end(), "cleanup(off-main)");
  ASSERT_NE(offMain, steps.end());
  EXPECT_EQ(std::count(offMain, steps.end(), "cleanup(main)"), 1);
  EXPECT_EQ(shell.recorder.count("cleanup(main)"), 1u);
  // The bridges saw exactly one stop, with the argument *terminate.
  EXPECT_EQ(shell.fake.bridges.stopped, std::vector<std::string>{"*terminate"});
}

TEST_F(ShellRuntimeTest, TheQuitKeyOfTheMainWindowIsATerminationRequest) {
  Shell shell;
  ASSERT_TRUE(shell.run([&] {
    // The action is found by its Ctrl+Q shortcut and triggered directly; when several match, the
    // last one is kept.
    QAction* quit = nullptr;
    for (QAction* action : shell.windows.window()->actions()) {
      if (action->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_Q)) quit = action;
    }
    ASSERT_NE(quit, nullptr);
    quit->trigger();
  }));
  EXPECT_EQ(shell.platform.exitStatus(), 0);
  EXPECT_TRUE(shell.logged("Quorvane quitting: tearing down menu bar, bridges, and child processes..."));
}

TEST_F(ShellRuntimeTest, ASignalBeforeTheLoopRunsIsActedOnOnceItDoes) {
  // install must succeed before the raise, or SIGTERM's default action would end the test binary.
  ASSERT_TRUE(TerminationSignals::install());
  Shell shell;
  ::raise(SIGTERM);  // caught: the process goes on, the pipe keeps it
  // The pending signal is acted on once the loop runs, with no posted step needed to end it.
  ASSERT_TRUE(shell.run());
  EXPECT_EQ(shell.platform.exitStatus(), 0);
  EXPECT_TRUE(shell.logged("Received SIGTERM; removing menu bar item, terminating child processes, and exiting..."));
  // The signal path cleans up once on the main thread and stops no bridge, unlike the quit path.
  EXPECT_EQ(shell.recorder.count("cleanup(main)"), 1u);
  EXPECT_TRUE(shell.fake.bridges.stopped.empty());
  // The rest of the test binary goes back to the default dispositions.
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
}

}  // namespace
