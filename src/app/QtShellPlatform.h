#pragma once
// The shell's platform on Linux with a Qt event loop.
//
// - Termination requests: QCoreApplication::quit() (the tray's quit action,
//   the quit shortcut, a session asking us to end) sends the application a
//   Quit event; it is caught here and handed to the delegate as its
//   termination request, so Qt never closes the windows or leaves the loop by
//   itself. The first true answer runs the will-terminate handler and ends
//   the loop.
// - Signals: one watcher on the pipe of TerminationSignals, created with the
//   first signal source, so a signal that came before is acted on once the
//   loop runs.
// - Work off the main thread runs on threads that joinBackgroundWork() joins.
// - Ending the process means ending the loop; the caller of exec() then shuts
//   down in order (QuorvaneApp).
//
// The process operations (instances, pkill runs, the open-file limit) are
// virtual, so tests can keep the real loop and record those instead.
#include <QtCore/QObject>

#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/ShellPlatform.h"

class QSocketNotifier;

namespace quorvane {

class QtShellPlatform : public QObject, public ShellPlatform {
 public:
  QtShellPlatform();
  ~QtShellPlatform() override;

  // The delegate's handlers. onTerminationRequest answers true for
  // terminate-now, false for terminate-later.
  std::function<bool()> onTerminationRequest;
  std::function<void()> onWillTerminate;

  pid_t currentPID() const override;
  void raiseOpenFileLimit() override;
  std::vector<pid_t> earlierInstances() override;
  void endInstances(const std::vector<pid_t>& pids) override;
  void cleanupOrphanedHelperProcesses(pid_t currentPID) override;
  void cleanupAllRelatedProcesses(pid_t currentPID) override;

  std::unique_ptr<SignalSource> makeSignalSource(int signal, std::function<void()> handler) override;
  void setActivationPolicyRegular() override {}
  void scheduleOnMain(std::chrono::milliseconds delay, std::function<void()> fn) override;
  asio::awaitable<void> runOffMain(std::function<void()> work) override;
  void replyToApplicationShouldTerminate(bool terminate) override;
  void exitProcess(int status) override;

  // True once the loop has been told to end (it may not have returned yet).
  bool loopEnded() const { return exitStatus_.has_value(); }
  std::optional<int> exitStatus() const { return exitStatus_; }
  // Joins every thread runOffMain() started. Main thread, after the loop.
  void joinBackgroundWork();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Source;
  void endLoop(int status);
  void dispatchSignals();

  std::map<int, std::function<void()>> signalHandlers_;
  QSocketNotifier* signalWatcher_ = nullptr;
  bool terminationAllowed_ = false;
  std::optional<int> exitStatus_;
  std::mutex threadsMutex_;
  std::vector<std::thread> threads_;
};

}  // namespace quorvane
