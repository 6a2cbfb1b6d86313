#pragma once
// The application's own logic from the moment the event loop runs to the
// moment the process ends: the launch sequence, the main window, and every
// way out (a termination request, the will-terminate step that follows it,
// SIGTERM, SIGINT and SIGHUP, an exit from inside the event loop), each
// ending every helper process. All but the last tear down the same way and
// end with status 0; the last keeps the windows as they are and its status
// is not ours.
//
// Main thread only. Work queued for later (the launch tasks, the termination
// task, the fallback, the signal sources, the window and status item
// callbacks) holds the delegate weakly and does nothing once it is gone.
#include <asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "model/QuorvaneLogger.h"
#include "platform/Published.h"
#include "services/Services.h"

namespace quorvane {

class AgentServerControl;
class MainWindowHost;
class ShellPlatform;
class SignalSource;
class StatusItem;

class AppDelegate {
 public:
  static constexpr int kAgentServerPort = 58188;
  static constexpr std::chrono::milliseconds kTerminationFallback{1000};
  static constexpr std::chrono::milliseconds kForcedExitDelay{150};

  enum class TerminateReply { now, later };

  struct Parts {
    Services services;
    StatusItem* statusItem = nullptr;
    AgentServerControl* agentServer = nullptr;
    MainWindowHost* mainWindow = nullptr;
    ShellPlatform* platform = nullptr;
  };

  explicit AppDelegate(Parts parts);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The launch sequence; queues the agent server start and the device
  // refresh with the bridge restore, which begin once this has returned.
  void applicationDidFinishLaunching();
  // Shows the main window; always true.
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  // Closing the last window leaves the application running.
  bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
  // The first request tears down, answers later and ends the application
  // once the bridges and the agent server have stopped, or after 1 s;
  // another request meanwhile is answered now.
  TerminateReply applicationShouldTerminate();
  void applicationWillTerminate();

  // Creates the window on first use, else brings it forward.
  void showMainWindow();
  void installSignalHandlers();
  // Tears down, cleans up and ends the process with status 0.
  void handleTerminationSignal(const std::string& name);
  // Something inside the event loop is ending the process with exit() (Qt
  // does once its X display has gone): ends the bridges' child processes and
  // runs the clean-up, as a signal does, but leaves the windows and the
  // published state alone; the exit then goes on with its own status.
  void handleExitFromLoop();
  void performSynchronousTeardown(bool hideMainWindow);

  bool isTerminating() const { return isTerminating_; }

 private:
  static asio::awaitable<void> startAgentServer(std::weak_ptr<int> alive, AgentServerControl* server,
                                                QuorvaneLogger* logger);
  static asio::awaitable<void> refreshDevicesAndRestoreBridges(std::weak_ptr<int> alive, Services services);
  static asio::awaitable<void> terminationTask(std::weak_ptr<int> alive, AppDelegate* self, pid_t pid);
  void terminationFallback(pid_t pid);
  void log(LogLevel level, const std::string& message);
  std::string mainTitle() const;

  Parts parts_;
  bool isTerminating_ = false;
  std::unique_ptr<SignalSource> sigTermSource_;
  std::unique_ptr<SignalSource> sigIntSource_;
  std::unique_ptr<SignalSource> sigHupSource_;
  Subscription languageCancellable_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace quorvane
