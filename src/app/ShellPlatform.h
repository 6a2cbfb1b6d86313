#pragma once
// What the application delegate asks of the operating system and of the
// event loop. LinuxShellPlatform is the application's; tests put a recording
// one with a clock of their own in its place.
#include <asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvane {

// Keeps a signal's handler in place while it exists.
class SignalSource {
 public:
  virtual ~SignalSource() = default;
};

class ShellPlatform {
 public:
  virtual ~ShellPlatform() = default;

  virtual pid_t currentPID() const = 0;
  virtual void raiseOpenFileLimit() = 0;
  // Other running instances of this application for this user; never this process.
  virtual std::vector<pid_t> earlierInstances() = 0;
  // Terminate request to each, 0.25 s, forced end of those still running,
  // 0.15 s. Blocks the calling thread.
  virtual void endInstances(const std::vector<pid_t>& pids) = 0;
  // The two start-up pattern runs; blocks until both have exited.
  virtual void cleanupOrphanedHelperProcesses(pid_t currentPID) = 0;
  // The clean-up of every way out; any thread; blocks until done.
  virtual void cleanupAllRelatedProcesses(pid_t currentPID) = 0;

  // Calls handler on the main thread, never in signal context, for each
  // delivery of the signal while the returned source exists.
  virtual std::unique_ptr<SignalSource> makeSignalSource(int signal, std::function<void()> handler) = 0;
  // A regular application: it has an entry in the task bar while a window is open.
  virtual void setActivationPolicyRegular() = 0;

  // Runs fn on the main thread after the delay.
  virtual void scheduleOnMain(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Runs work on a thread of its own and resumes the awaiting coroutine on
  // its executor when the work has ended. The thread is joined before the
  // process ends.
  virtual asio::awaitable<void> runOffMain(std::function<void()> work) = 0;

  // The deferred answer to a termination request. The first true answer
  // lets termination go ahead: the delegate's will-terminate handler runs,
  // then the application ends with status 0. Later answers change nothing.
  virtual void replyToApplicationShouldTerminate(bool terminate) = 0;
  // Ends the application at once with the given status, without the
  // will-terminate handler.
  virtual void exitProcess(int status) = 0;
};

}  // namespace quorvane
