#pragma once
// Pieces shared by the files of DeviceBridgeSession; not for other users.
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/DeviceBridgeSession.h"
#include "bridge/TunnelLogParser.h"

namespace quorvane {

// A task's waits (the telemetry ticks, the scan passes), main thread only.
// Cancelling marks the task and cuts its current wait short.
struct DeviceBridgeSession::WaitToken {
  bool cancelled = false;
  std::shared_ptr<asio::steady_timer> timer;  // the wait in progress
  void cancel();
};

// The output handler of the `log stream` watcher. Runs on the I/O thread,
// touches no session state, and hands port lists to the main thread.
class DeviceBridgeSession::LogReader {
 public:
  LogReader(std::weak_ptr<DeviceBridgeSession> session, std::uint64_t run, std::string name, std::string remoteIP,
            const std::string& localRelayIP)
      : session_(std::move(session)),
        run_(run),
        name_(std::move(name)),
        remoteIP_(std::move(remoteIP)),
        parser_(localRelayIP) {}

  void onOutput(std::string_view chunk);
  // The output ended: the last line counts even without its newline.
  void onEnd();
  // From now on nothing is handed on.
  void close() { closed_ = true; }

 private:
  void handle(const std::vector<std::string>& lines);

  const std::weak_ptr<DeviceBridgeSession> session_;
  const std::uint64_t run_;
  const std::string name_;
  const std::string remoteIP_;
  const TunnelLogParser parser_;
  std::mutex lock_;
  TunnelLogLineAssembler assembler_;
  std::atomic<bool> closed_{false};
};

}  // namespace quorvane
