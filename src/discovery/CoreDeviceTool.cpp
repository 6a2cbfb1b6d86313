/*
 * Builds the two devicectl command specs and runs them through runProcess. listDevices awaits the
 * list command until it ends, while startLockStateWarmUp spawns a detached coroutine on the main
 * executor that may first wait on an ioContext timer and then runs the warm-up. Both specs read
 * the launcher path from ToolPaths::current() at the moment they are built.
 */
#include "discovery/CoreDeviceTool.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

#include "platform/Executors.h"
#include "platform/ToolPaths.h"

namespace quorvane {

ProcessSpec CoreDeviceTool::listDevicesCommand(const std::string& jsonOutputPath) {
  ProcessSpec spec;
  spec.path = ToolPaths::current().xcrun;
  spec.args = {"devicectl", "list", "devices", "--json-output", jsonOutputPath};
  spec.output = ProcessSpec::Output::pipes;
  return spec;
}

ProcessSpec CoreDeviceTool::lockStateWarmUpCommand(const std::string& udid) {
  ProcessSpec spec;
  spec.path = ToolPaths::current().xcrun;
  spec.args = {"devicectl", "device", "info", "lockState", "--device", udid};
  spec.output = ProcessSpec::Output::discard;
  return spec;
}

asio::awaitable<ProcessResult> CoreDeviceTool::listDevices(std::string jsonOutputPath,
                                                           std::chrono::milliseconds timeout) {
  co_return co_await runProcess(listDevicesCommand(jsonOutputPath), timeout);
}

void CoreDeviceTool::startLockStateWarmUp(std::string udid, std::chrono::milliseconds delay,
                                          std::chrono::milliseconds timeout) {
  // The command is fixed when asked for, not when the delay ends.
  ProcessSpec spec = lockStateWarmUpCommand(udid);
  // Detached: this call returns at once, and nothing can cancel or observe the coroutine
  // afterwards; the lambda holds the spec by move, so the spec lives as long as the coroutine.
  asio::co_spawn(
      mainExecutor(),
      [spec = std::move(spec), delay, timeout]() -> asio::awaitable<void> {
        try {
          // A zero or negative delay skips the timer and runs the warm-up on the first turn of the
          // coroutine.
          if (delay.count() > 0) {
            asio::steady_timer timer(ioContext(), delay);
            co_await timer.async_wait(asio::use_awaitable);
          }
          (void)co_await runProcess(spec, timeout);
        } catch (...) {
          // Every failure of the warm-up is ignored.
        }
      },
      asio::detached);
}

}  // namespace quorvane
