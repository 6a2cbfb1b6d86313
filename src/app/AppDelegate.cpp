/*
 * Carries the application from launch to exit through the injected Parts: the platform seam does
 * the process work, the status item and window host the interface, and the services the devices,
 * bridges and network. Every queued callback and coroutine holds a weak copy of alive_ and checks
 * it after each hop or await, so work that outlives the delegate stops there. A termination
 * request starts two paths that race: terminationTask stops the bridges, then the agent server,
 * then the helpers, while a timed fallback forces the same end; each answers the pending request
 * with true.
 */
#include "app/AppDelegate.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <csignal>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "app/MainWindowHost.h"
#include "app/ShellPlatform.h"
#include "app/ShellSeams.h"
#include "model/LocalizationManager.h"
#include "platform/Executors.h"

namespace quorvane {

AppDelegate::AppDelegate(Parts parts) : parts_(std::move(parts)) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::log(LogLevel level, const std::string& message) {
  parts_.services.logger->log(level, std::nullopt, message);
}

std::string AppDelegate::mainTitle() const { return parts_.services.text->t("window.main_title"); }

// --- launch ------------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching() {
  ShellPlatform& platform = *parts_.platform;
  // Done first, before any relay, probe or pipe is opened, so all of them count against the raised
  // limit.
  platform.raiseOpenFileLimit();
  log(LogLevel::info, "Quorvane application launching...");

  // Earlier instances are ended before the agent server start is queued, so the ports they held
  // can be free by the time it listens.
  const auto others = platform.earlierInstances();
  if (!others.empty()) {
    log(LogLevel::info, "Terminating " + std::to_string(others.size()) +
                            " previous Quorvane instance(s) to release bound ports...");
    platform.endInstances(others);
  }

  // Runs after the earlier instances were ended, so helpers they leave behind can also match the
  // patterns.
  platform.cleanupOrphanedHelperProcesses(platform.currentPID());
  installSignalHandlers();
  platform.setActivationPolicyRegular();

  // The status item callbacks capture a raw this; the weak copy of alive_ is what keeps them from
  // using a destroyed delegate.
  const std::weak_ptr<int> alive = alive_;
  parts_.statusItem->setup();
  parts_.statusItem->setOnOpenDashboard([alive, this] {
    if (!alive.expired()) showMainWindow();
  });
  parts_.statusItem->setOnOpenSettings([alive, this] {
    if (alive.expired()) return;
    showMainWindow();
    parts_.mainWindow->selectSettingsTab();
  });

  // Both tasks begin once this handler has returned, the agent server first,
  // so the window is on screen before anything listens or is restored.
  postToMain([alive, server = parts_.agentServer, logger = parts_.services.logger] {
    if (alive.expired()) return;
    // Detached: startAgentServer catches every exception itself, so nothing escapes the coroutine.
    asio::co_spawn(mainExecutor(), startAgentServer(alive, server, logger), asio::detached);
  });
  postToMain([alive, services = parts_.services] {
    if (alive.expired()) return;
    asio::co_spawn(mainExecutor(), refreshDevicesAndRestoreBridges(alive, services), asio::detached);
  });

  showMainWindow();
}

asio::awaitable<void> AppDelegate::startAgentServer(std::weak_ptr<int> alive, AgentServerControl* server,
                                                    QuorvaneLogger* logger) {
  // The failure is kept outside the handlers and logged only while the delegate is alive; after
  // that it is dropped.
  std::optional<std::string> failure;
  try {
    co_await server->start(kAgentServerPort);
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure && !alive.expired()) {
    logger->log(LogLevel::warning, std::nullopt, "MCP agent server startup error: " + *failure);
  }
}

asio::awaitable<void> AppDelegate::refreshDevicesAndRestoreBridges(std::weak_ptr<int> alive, Services services) {
  co_await services.devices->refreshDevices();
  // Bridges are restored only after the device list has been refreshed, and not at all once the
  // delegate is gone.
  if (alive.expired()) co_return;
  co_await services.bridges->restoreActiveBridgesOnLaunch();
}

bool AppDelegate::applicationShouldHandleReopen(bool /*hasVisibleWindows*/) {
  showMainWindow();
  return true;
}

// --- main window -------------------------------------------------------------

void AppDelegate::showMainWindow() {
  MainWindowHost& window = *parts_.mainWindow;
  if (window.hasWindow()) {
    window.bringForward();
    return;
  }
  window.createWindow(mainTitle());
  // The language subscription is made once, however often a window gets created.
  if (!languageCancellable_) {
    const std::weak_ptr<int> alive = alive_;
    // Handed through the main loop, so the title is read once the new
    // language is in force everywhere.
    languageCancellable_ = parts_.services.text->subscribeLanguage([alive, this](const AppLanguage&) {
      postToMain([alive, this] {
        // The window is checked again because it may be gone by the time the queued title update
        // runs.
        if (alive.expired() || !parts_.mainWindow->hasWindow()) return;
        parts_.mainWindow->setTitle(mainTitle());
      });
    });
  }
  window.bringForward();
}

// --- termination -------------------------------------------------------------

void AppDelegate::performSynchronousTeardown(bool hideMainWindow) {
  // The status item goes first, so the menu is gone before the slower steps; the child processes
  // are ended last.
  parts_.statusItem->teardown();
  if (hideMainWindow && parts_.mainWindow->hasWindow()) parts_.mainWindow->orderOut();
  parts_.services.devices->stopScan();
  parts_.services.devices->stopPeriodicScan();
  parts_.services.network->stop();
  parts_.services.bridges->terminateAllChildProcessesSynchronously();
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
  // A second request while teardown is under way gets an immediate yes, so the platform terminates
  // without waiting again.
  if (isTerminating_) return TerminateReply::now;
  // Set before the teardown, so a request arriving during it takes the early return.
  isTerminating_ = true;
  log(LogLevel::info, "Quorvane quitting: tearing down menu bar, bridges, and child processes...");
  performSynchronousTeardown(true);

  ShellPlatform& platform = *parts_.platform;
  const pid_t pid = platform.currentPID();
  const std::weak_ptr<int> alive = alive_;
  // After 1000 ms the fallback ends things even if terminationTask has not replied; whichever runs
  // first answers the pending request.
  platform.scheduleOnMain(kTerminationFallback, [alive, this, pid] {
    if (!alive.expired()) terminationFallback(pid);
  });
  postToMain([alive, this, pid] {
    if (alive.expired()) return;
    asio::co_spawn(mainExecutor(), terminationTask(alive, this, pid), asio::detached);
  });
  // Later: the platform waits for replyToApplicationShouldTerminate from the task or from the
  // fallback.
  return TerminateReply::later;
}

// Whatever the orderly stop has reached by now: the helpers are ended and
// termination goes ahead, and should it not end the process, the exit a
// moment later does.
void AppDelegate::terminationFallback(pid_t pid) {
  ShellPlatform* platform = parts_.platform;
  platform->cleanupAllRelatedProcesses(pid);
  platform->replyToApplicationShouldTerminate(true);
  // The forced exit captures only the platform pointer and checks no alive flag: 150 ms after the
  // reply the process ends regardless.
  platform->scheduleOnMain(kForcedExitDelay, [platform] { platform->exitProcess(0); });
}

asio::awaitable<void> AppDelegate::terminationTask(std::weak_ptr<int> alive, AppDelegate* self, pid_t pid) {
  // Everything the task needs is copied first: the delegate may be gone when
  // an await returns.
  BridgeService* bridges = self->parts_.services.bridges;
  AgentServerControl* server = self->parts_.agentServer;
  ShellPlatform* platform = self->parts_.platform;

  // Stopped in order: bridges, then the agent server, then the helpers; the alive check after each
  // await stops the task once the delegate is gone.
  co_await bridges->stopAllBridgesForTermination();
  if (alive.expired()) co_return;
  co_await server->stop();
  if (alive.expired()) co_return;
  std::function<void()> cleanup = [platform, pid] { platform->cleanupAllRelatedProcesses(pid); };
  // The pkill runs wait for their processes, so they go off the main thread and the main loop
  // keeps running meanwhile.
  co_await platform->runOffMain(cleanup);
  if (alive.expired()) co_return;
  platform->replyToApplicationShouldTerminate(true);
}

void AppDelegate::applicationWillTerminate() {
  log(LogLevel::info, "Quorvane applicationWillTerminate: running final synchronous process cleanup...");
  // The teardown repeats without hiding the window; the same steps may already have run in
  // applicationShouldTerminate.
  performSynchronousTeardown(false);
  parts_.platform->cleanupAllRelatedProcesses(parts_.platform->currentPID());
}

void AppDelegate::installSignalHandlers() {
  const std::weak_ptr<int> alive = alive_;
  // Each source is kept in a member; its callback is guarded by alive_ because it captures a raw
  // this.
  sigTermSource_ = parts_.platform->makeSignalSource(SIGTERM, [alive, this] {
    if (!alive.expired()) handleTerminationSignal("SIGTERM");
  });
  sigIntSource_ = parts_.platform->makeSignalSource(SIGINT, [alive, this] {
    if (!alive.expired()) handleTerminationSignal("SIGINT");
  });
  sigHupSource_ = parts_.platform->makeSignalSource(SIGHUP, [alive, this] {
    if (!alive.expired()) handleTerminationSignal("SIGHUP");
  });
}

// Skips applicationShouldTerminate and the async stop entirely: everything runs synchronously,
// then the process exits with status 0.
void AppDelegate::handleTerminationSignal(const std::string& name) {
  log(LogLevel::info, "Received " + name + "; removing menu bar item, terminating child processes, and exiting...");
  performSynchronousTeardown(false);
  parts_.platform->cleanupAllRelatedProcesses(parts_.platform->currentPID());
  parts_.platform->exitProcess(0);
}

void AppDelegate::handleExitFromLoop() {
  log(LogLevel::info, "Exit from inside the event loop; terminating child processes...");
  // Only the steps that touch no window: by now exit() may have destroyed
  // Qt's own statics (its font cache among them), and a published change
  // such as the end of the device scan repaints widgets at once.
  parts_.services.bridges->terminateAllChildProcessesSynchronously();
  // Unlike the signal path, no exitProcess: the exit already under way keeps its own status.
  parts_.platform->cleanupAllRelatedProcesses(parts_.platform->currentPID());
}

}  // namespace quorvane
