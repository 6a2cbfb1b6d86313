#pragma once
// The two `devicectl` commands, run through the developer-tools launcher
// (ToolPaths::current().xcrun) as child processes with fixed argument lists,
// never through a shell.
#include <asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "platform/ChildProcess.h"

namespace quorvane {

struct CoreDeviceTool {
  // A list run that has not ended after this is terminated.
  static constexpr std::chrono::milliseconds listDevicesTimeout{5000};
  // A warm-up that has not ended after this is terminated.
  static constexpr std::chrono::milliseconds lockStateWarmUpTimeout{12000};
  // Delays before a warm-up: after a bridge has gone live, and after the
  // tunnel-port handling decided to retry the CoreDevice connection.
  static constexpr std::chrono::milliseconds warmUpDelayAfterLive{800};
  static constexpr std::chrono::milliseconds warmUpDelayAfterTunnelRetry{250};

  // xcrun devicectl list devices --json-output <jsonOutputPath>
  // stdout and stderr go to pipes: stdout is read and ignored (the document
  // goes to the file), stderr is the error's description on failure.
  static ProcessSpec listDevicesCommand(const std::string& jsonOutputPath);

  // xcrun devicectl device info lockState --device <udid>; output discarded.
  static ProcessSpec lockStateWarmUpCommand(const std::string& udid);

  // Runs the list command to its end, terminating it after `timeout`.
  // result.succeeded() means exit status 0 within the time; on failure
  // result.err holds the tool's standard error. The caller builds the path
  // (a new file in the temporary folder) and reads and removes it.
  static asio::awaitable<ProcessResult> listDevices(std::string jsonOutputPath,
                                                    std::chrono::milliseconds timeout = listDevicesTimeout);

  // Fire and forget: after `delay`, runs the lock-state warm-up on the main
  // executor and terminates it when it still runs after `timeout`. Nothing
  // tracks it; its output, exit status and a failure to start are ignored.
  // Its only purpose is to make the system's CoreDevice service contact the
  // phone through the bridge.
  static void startLockStateWarmUp(std::string udid, std::chrono::milliseconds delay,
                                   std::chrono::milliseconds timeout = lockStateWarmUpTimeout);
};

}  // namespace quorvane
