/*
 * Runs the shell platform on Qt's loop. An event filter on the application catches each Quit event
 * and hands it to onTerminationRequest instead of letting Qt quit. Signal bytes written to the
 * TerminationSignals pipe wake a socket notifier, and the signals are dispatched to the handlers
 * in signalHandlers_, keyed by signal number. Each runOffMain() call starts a thread that is kept
 * in threads_ until joinBackgroundWork() joins it. exitStatus_ is set only by endLoop(), and once
 * set it makes later termination replies, exits and signal dispatches do nothing.
 */
#include "app/QtShellPlatform.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <thread>

#include "app/EarlierInstances.h"
#include "app/OpenFileLimit.h"
#include "app/ProcessCleanup.h"
#include "app/TerminationSignals.h"

namespace quorvane {

// One handler is kept per signal: destroying the source erases whatever handler that signal
// currently has. The QPointer turns the erase into nothing once the platform has been destroyed.
class QtShellPlatform::Source final : public SignalSource {
 public:
  Source(QtShellPlatform* platform, int signal) : platform_(platform), signal_(signal) {}
  ~Source() override {
    if (platform_) platform_->signalHandlers_.erase(signal_);
  }

 private:
  QPointer<QtShellPlatform> platform_;
  int signal_;
};

QtShellPlatform::QtShellPlatform() {
  // Only installed if the application exists when the platform is built; otherwise Quit events
  // reach Qt unfiltered.
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
}

QtShellPlatform::~QtShellPlatform() { joinBackgroundWork(); }

pid_t QtShellPlatform::currentPID() const { return ::getpid(); }

void QtShellPlatform::raiseOpenFileLimit() { quorvane::raiseOpenFileLimit(); }

std::vector<pid_t> QtShellPlatform::earlierInstances() {
  const pid_t self = ::getpid();
  // Passes this process's own executable path, user id and pid, so matching is by executable and
  // user.
  return findInstances("/proc", processExecutable("/proc", self), ::getuid(), self);
}

void QtShellPlatform::endInstances(const std::vector<pid_t>& pids) { (void)quorvane::endInstances(pids); }

void QtShellPlatform::cleanupOrphanedHelperProcesses(pid_t currentPID) {
  quorvane::cleanupOrphanedHelperProcesses(currentPID, ::getuid(),
                                           [](const std::vector<std::string>& args) { runPkill(args); });
}

void QtShellPlatform::cleanupAllRelatedProcesses(pid_t currentPID) {
  quorvane::cleanupAllRelatedProcesses(
      currentPID, ::getuid(), [](const std::vector<std::string>& args) { runPkill(args); },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
}

// --- signals -----------------------------------------------------------------

std::unique_ptr<SignalSource> QtShellPlatform::makeSignalSource(int signal, std::function<void()> handler) {
  signalHandlers_[signal] = std::move(handler);
  const int fd = TerminationSignals::readDescriptor();
  // The notifier is made once, and only if the pipe exists; with no pipe, handlers are stored but
  // never called.
  if (!signalWatcher_ && fd >= 0) {
    signalWatcher_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(signalWatcher_, &QSocketNotifier::activated, this, [this] { dispatchSignals(); });
  }
  return std::make_unique<Source>(this, signal);
}

void QtShellPlatform::dispatchSignals() {
  for (int signal : TerminationSignals::take()) {
    // take() has already drained the pipe, so signals left in this batch after the loop ends are
    // dropped.
    if (loopEnded()) return;
    auto it = signalHandlers_.find(signal);
    if (it == signalHandlers_.end()) continue;
    auto handler = it->second;  // the handler may drop its own source
    handler();
  }
}

// --- main loop ---------------------------------------------------------------

void QtShellPlatform::scheduleOnMain(std::chrono::milliseconds delay, std::function<void()> fn) {
  // Parenting the timer to the platform means fn never runs once the platform is destroyed.
  QTimer::singleShot(delay, this, std::move(fn));
}

asio::awaitable<void> QtShellPlatform::runOffMain(std::function<void()> work) {
  // Runs when the coroutine awaits. The lock is needed because joinBackgroundWork() swaps threads_
  // from the main thread.
  auto initiate = [this, work = std::move(work)](auto handler) mutable {
    std::lock_guard lock(threadsMutex_);
    threads_.emplace_back([work = std::move(work), handler = std::move(handler)]() mutable {
      try {
        // An exception from work is swallowed, so the awaiting coroutine resumes normally either
        // way.
        work();
      } catch (...) {
      }
      // Back on the awaiting coroutine's executor.
      asio::post(std::move(handler));
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiate), asio::use_awaitable);
}

void QtShellPlatform::joinBackgroundWork() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threadsMutex_);
    // Swapping under the lock lets the joins run without holding it; a thread added meanwhile
    // lands in the emptied vector and is not joined in this pass.
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

bool QtShellPlatform::eventFilter(QObject* watched, QEvent* event) {
  // Every Quit on the application is consumed. A false answer therefore ends nothing until
  // replyToApplicationShouldTerminate(true) comes later.
  if (watched != QCoreApplication::instance() || event->type() != QEvent::Quit) return false;
  if (!loopEnded() && onTerminationRequest && onTerminationRequest()) replyToApplicationShouldTerminate(true);
  return true;
}

void QtShellPlatform::replyToApplicationShouldTerminate(bool terminate) {
  // Only the first true reply runs onWillTerminate, and only if the loop has not already ended.
  if (!terminate || terminationAllowed_ || loopEnded()) return;
  terminationAllowed_ = true;
  if (onWillTerminate) onWillTerminate();
  endLoop(0);
}

// Skips onWillTerminate.
void QtShellPlatform::exitProcess(int status) { endLoop(status); }

void QtShellPlatform::endLoop(int status) {
  // The first status wins: exitProcess(3) followed by a true termination reply leaves exitStatus()
  // at 3.
  if (loopEnded()) return;
  exitStatus_ = status;
  QCoreApplication::exit(status);
}

}  // namespace quorvane
