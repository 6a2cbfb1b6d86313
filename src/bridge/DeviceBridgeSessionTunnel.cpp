// The CoreDevice tunnel ports of a live bridge: the `log stream` watcher that
// reads them from the pairing daemons' lines, the pre-bound relay windows with
// the automatic CoreDevice retry, the scans of the phone's tunnel range, and
// the one-to-one TCP and UDP relays they all open.
//
// Every step that waits checks afterwards whether the bridge was stopped in
// the meantime: a relay opened after a stop would keep a port of a bridge
// that no longer exists.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <unistd.h>

#include "bridge/DeviceBridgeSessionInternal.h"
#include "bridge/LocalPortForwarder.h"
#include "bridge/LocalUDPForwarder.h"
#include "discovery/CoreDeviceTool.h"
#include "discovery/VPNProviderManager.h"
#include "model/QuorvaneLogger.h"
#include "platform/ChildProcess.h"
#include "platform/Executors.h"
#include "platform/ToolPaths.h"

namespace quorvane {

namespace {

// The scan covers 55000 to 58000 inclusive, 3001 ports, which are handed to scanOpenPorts with a
// 150 ms timeout and a batch size of 192.
constexpr int kTunnelScanFirst = 55000;
constexpr int kTunnelScanLast = 58000;
constexpr int kTunnelScanTimeoutMs = 150;
constexpr int kTunnelScanBatch = 192;
// The window's last port is capped here, so an endpoint near the top of the port range gets a
// shorter window, or none at all.
constexpr int kEndpointWindowSpan = 5;  // the endpoint port and the five above it
constexpr int kEndpointWindowCeiling = 65534;

// Renders a relay's started flag for the log line.
const char* flag(bool value) { return value ? "true" : "false"; }

std::string portList(const std::vector<std::uint16_t>& ports) {
  std::string text = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ports[i]);
  }
  return text + "]";
}

}  // namespace

// --- the log watcher ---------------------------------------------------------

void DeviceBridgeSession::LogReader::onOutput(std::string_view chunk) {
  // Once closed, incoming chunks are dropped without being buffered, so a partial line from this
  // point on is never completed.
  if (closed_) return;
  std::vector<std::string> lines;
  {
    // Only the assembler is guarded; parsing and posting happen outside the lock.
    std::lock_guard guard(lock_);
    lines = assembler_.feed(chunk);
  }
  // The assembler returns only complete lines, so a chunk that ends mid-line yields nothing until
  // its newline arrives.
  if (!lines.empty()) handle(lines);
}

void DeviceBridgeSession::LogReader::onEnd() {
  if (closed_) return;
  std::optional<std::string> last;
  {
    std::lock_guard guard(lock_);
    // finish() gives back the unterminated tail, if there is one.
    last = assembler_.finish();
  }
  if (last) handle({*last});
}

void DeviceBridgeSession::LogReader::handle(const std::vector<std::string>& lines) {
  auto result = parser_.parseLines(lines);
  for (const auto& text : result.logTexts) logInfo("[" + name_ + "][remotepairingd] " + text);
  // The daemon lines are logged first; closed_ is checked again because close() can arrive from
  // the main thread while the lines are parsed, and after that point nothing may reach the
  // session.
  if (closed_) return;
  if (result.tunnelEstablished) {
    // The run number travels with the news, so a reader of an earlier start cannot mark a later
    // bridge.
    postToMain([weak = session_, run = run_] { markTunnelEstablished(weak, run); });
  }
  if (result.hasPorts()) {
    postToMain([weak = session_, run = run_, endpoints = std::move(result.endpointPorts),
                fallbacks = std::move(result.fallbackPorts), remote = remoteIP_] {
      // Each batch of ports runs as its own detached coroutine on the main executor, so two
      // batches can interleave at their waits.
      asio::co_spawn(mainExecutor(), handleLoggedPorts(weak, run, endpoints, fallbacks, remote), asio::detached);
    });
  }
}

void DeviceBridgeSession::markTunnelEstablished(const std::weak_ptr<DeviceBridgeSession>& weak, std::uint64_t run) {
  auto self = weak.lock();
  // The flag is set only for the run that started this watcher; once set, it makes
  // scheduleDynamicTunnelScan return early.
  if (self && !self->stoppedSince(run)) self->isTunnelEstablished_ = true;
}

void DeviceBridgeSession::startTunnelPortLogWatcher(const std::string& localRelayIP, const std::string& remoteIP) {
  const std::string name = device->name;
  // The reader records lifecycle_ now, and every post it makes is checked against this value.
  auto reader = std::make_shared<LogReader>(weak_from_this(), lifecycle_, name, remoteIP, localRelayIP);

  ProcessSpec spec;
  spec.path = ToolPaths::current().log;
  spec.args = tunnelLogStreamArguments();
  // A terminal makes the tool write each line as it comes instead of in blocks.
  spec.output = ProcessSpec::Output::pseudoTerminal;
  // Only the daemons' lines are parsed: an error of the tool itself must never
  // pass for a tunnel endpoint, on the terminal or on the pipe.
  spec.discardStandardError = true;

  ChildProcess::Handlers handlers;
  // Both handlers share ownership of the reader, so it can outlive its replacement, which is why
  // an old reader is closed below.
  handlers.onStdout = [reader](std::string_view chunk) { reader->onOutput(chunk); };
  handlers.onExit = [reader](int) { reader->onEnd(); };

  std::error_code error;
  auto process = ChildProcess::start(spec, handlers, error);
  // The pipe retry is tried only when the tool exists and is executable; otherwise the first error
  // is reported.
  if (!process && ::access(spec.path.c_str(), X_OK) == 0) {
    // The tool is there but no terminal could be had: a pipe still works,
    // only less promptly.
    spec.output = ProcessSpec::Output::pipes;
    process = ChildProcess::start(spec, handlers, error);
  }
  // On failure the watcher and reader of an earlier start, if any, are left untouched, and port
  // discovery falls back to the scans.
  if (!process) {
    logWarning("[" + name + "] Log stream watcher unavailable (falling back to active port scans): " +
               (error ? error.message() : std::string("unknown error")));
    return;
  }
  // A watcher of an earlier start would be orphaned otherwise.
  if (auto old = std::exchange(logWatcherProcess_, nullptr); old && old->isRunning()) old->terminate();
  // Closing the old reader stops its buffered or late output from posting ports once the new
  // watcher takes over.
  if (logReader_) logReader_->close();
  logWatcherProcess_ = std::move(process);
  logReader_ = std::move(reader);
  logInfo("[" + name + "] Started live remotepairingd/remoted (default-level, PTY line-buffered) tunnel port watcher");
}

asio::awaitable<void> DeviceBridgeSession::handleLoggedPorts(std::weak_ptr<DeviceBridgeSession> weak,
                                                             std::uint64_t run,
                                                             std::vector<std::uint16_t> endpointPorts,
                                                             std::vector<std::uint16_t> fallbackPorts,
                                                             std::string remoteIP) {
  try {
    // The lock keeps the session alive for the whole coroutine, across every await below.
    auto self = weak.lock();
    // The check is re-evaluated after each await, because a stop or a state change can happen at
    // any of them.
    const auto stillLive = [&] { return !self->stoppedSince(run) && self->state->isLive(); };
    if (!self || !stillLive()) co_return;
    // Endpoint ports get a whole pre-bound window first; the fallback ports then get single
    // relays.
    for (const auto port : endpointPorts) {
      co_await self->handleDetectedTunnelEndpointPort(port, remoteIP);
      if (!stillLive()) co_return;
    }
    for (const auto port : fallbackPorts) {
      co_await self->ensureTunnelForwarder(port, remoteIP);
      if (!stillLive()) co_return;
    }
  } catch (...) {
    // Relay failures are handled where they happen; nothing else is expected.
  }
}

// --- tunnel relays --------------------------------------------------------------

asio::awaitable<void> DeviceBridgeSession::ensureTunnelForwarder(std::uint16_t port, std::string remoteIP) {
  auto self = shared_from_this();
  // Ports below 1024, the two fixed relay ports and ports that already have a TCP relay are
  // skipped; 1024 itself passes here, while the scan filter starts at 1025.
  if (port < 1024 || port == activePairingPort_ || port == activeLockdownPort_ || dynamicTunnelTCP_.count(port)) {
    co_return;
  }
  const auto run = lifecycle_;

  auto tcp = makeTCPRelay();
  // The relay is held in startingTunnelTCP_ only while its start is pending, and it is removed
  // whichever way the start ends.
  startingTunnelTCP_.insert(tcp);
  bool tcpStarted = false;
  try {
    (void)co_await tcp->start(port, remoteIP, port);
    tcpStarted = true;
  } catch (...) {
  }
  startingTunnelTCP_.erase(tcp);
  // A stop during the await means this relay belongs to nothing, so it is stopped at once.
  if (stoppedSince(run)) {
    tcp->stop();
    co_return;
  }
  // This is re-checked after the await, because another coroutine on the main thread may have
  // relayed the same port while this start was pending.
  if (tcpStarted && dynamicTunnelTCP_.count(port)) {
    tcp->stop();  // another path relayed the port meanwhile
    tcpStarted = false;
  }
  if (tcpStarted) dynamicTunnelTCP_[port] = tcp;

  // A UDP relay left from an earlier call (whose TCP start failed) keeps the port.
  bool udpStarted = dynamicTunnelUDP_.count(port) > 0;
  if (!udpStarted) {
    auto udp = makeUDPRelay();
    startingTunnelUDP_.insert(udp);
    try {
      (void)co_await udp->start(port, remoteIP, port);
      udpStarted = true;
    } catch (...) {
    }
    startingTunnelUDP_.erase(udp);
    if (stoppedSince(run)) {
      udp->stop();
      co_return;
    }
    // If a relay was placed meanwhile, that earlier relay is kept and the new one is discarded;
    // udpStarted stays true, so the log line reports UDP as relayed.
    if (udpStarted && dynamicTunnelUDP_.count(port)) {
      udp->stop();
    } else if (udpStarted) {
      dynamicTunnelUDP_[port] = udp;
    }
  }

  // For example, if the TCP start failed but a UDP relay was already present, the port is still
  // published and logged as TCP=false, UDP=true.
  if (!tcpStarted && !udpStarted) co_return;
  publishActiveTunnelPorts();
  logInfo("[" + device->name + "] CoreDevice Tunnel 1:1 Relay *:" + std::to_string(port) + " -> " + remoteIP + ":" +
          std::to_string(port) + " (TCP=" + flag(tcpStarted) + ", UDP=" + flag(udpStarted) + ")");
}

asio::awaitable<void> DeviceBridgeSession::handleDetectedTunnelEndpointPort(std::uint16_t port, std::string remoteIP) {
  auto self = shared_from_this();
  const auto run = lifecycle_;
  // This is taken before the loop: if the endpoint port already had a relay, the window may still
  // be filled, but no retry is triggered.
  const bool wasRelayed = dynamicTunnelTCP_.count(port) > 0;
  // For example, port 56000 gives candidates 56000..56005, port 65532 gives 65532..65534, and port
  // 65535 gives last 65534, so the loop does not run.
  const int last = std::min<int>(port + kEndpointWindowSpan, kEndpointWindowCeiling);

  std::vector<std::uint16_t> opened;
  for (int candidate = port; candidate <= last; ++candidate) {
    const auto q = static_cast<std::uint16_t>(candidate);
    if (q < 1024 || q == activePairingPort_ || q == activeLockdownPort_ || dynamicTunnelTCP_.count(q)) continue;
    auto relay = makeTCPRelay();
    startingTunnelTCP_.insert(relay);
    bool started = false;
    try {
      (void)co_await relay->start(q, remoteIP, q);
      started = true;
    } catch (...) {
    }
    startingTunnelTCP_.erase(relay);
    if (stoppedSince(run)) {
      relay->stop();
      co_return;
    }
    // A failed start or a port taken meanwhile simply moves on to the next candidate.
    if (!started) continue;
    if (dynamicTunnelTCP_.count(q)) {
      relay->stop();
      continue;
    }
    dynamicTunnelTCP_[q] = relay;
    opened.push_back(q);
  }

  const std::string name = device->name;
  if (!opened.empty()) {
    publishActiveTunnelPorts();
    logInfo("[" + name + "] Pre-bound CoreDevice TCP tunnel window *:" + std::to_string(opened.front()) + "..." +
            std::to_string(opened.back()) + " (" + std::to_string(opened.size()) + " ports) -> " + remoteIP);
  }

  // A port above the window's ceiling has nothing pre-bound to retry on.
  if (wasRelayed || last < port) co_return;
  const auto t = now();
  // Retries are throttled: a request within autoRetryInterval of the previous retry is dropped,
  // and the first one always passes.
  if (lastAutoRetryAt_ && t - *lastAutoRetryAt_ < environment_.timings.autoRetryInterval) co_return;
  lastAutoRetryAt_ = t;
  logInfo("[" + name + "] Tunnel port " + std::to_string(port) +
          " missed 4ms race; triggering automatic CoreDevice retry on pre-bound window " + std::to_string(port + 1) +
          "..." + std::to_string(last));
  // The retry consists of a CoreDevice lock-state warm-up with its own delay, meant to land on the
  // freshly bound window.
  CoreDeviceTool::startLockStateWarmUp(device->udid, environment_.timings.warmUpDelayAfterTunnelRetry,
                                       environment_.timings.warmUpTimeout);
}

// --- scans ----------------------------------------------------------------------

void DeviceBridgeSession::scheduleDynamicTunnelScan(const std::string& reason, std::chrono::milliseconds initialDelay) {
  // Once the log watcher has reported an established tunnel, no further scans are scheduled.
  if (isTunnelEstablished_) return;
  const auto t = now();
  // Requests inside the debounce interval are dropped, not deferred.
  if (lastRescanAt_ && t - *lastRescanAt_ < environment_.timings.rescanDebounce) return;
  lastRescanAt_ = t;
  // Cancelling the older token ends its current wait, so only the newest task scans.
  if (auto older = std::exchange(rescanTask_, nullptr)) older->cancel();
  rescanTask_ = std::make_shared<WaitToken>();
  asio::co_spawn(mainExecutor(),
                 scanTask(weak_from_this(), rescanTask_, reason, initialDelay,
                          environment_.timings.rescanSecondPassDelay),
                 asio::detached);
}

asio::awaitable<void> DeviceBridgeSession::scanTask(std::weak_ptr<DeviceBridgeSession> weak,
                                                    std::shared_ptr<WaitToken> token, std::string reason,
                                                    std::chrono::milliseconds initialDelay,
                                                    std::chrono::milliseconds secondPassDelay) {
  try {
    co_await scanPasses(weak, token, reason, initialDelay, secondPassDelay);
  } catch (...) {
    // A scan that cannot run leaves the relays as they are.
  }
  // rescanTask_ is cleared only if it still holds this token; a newer task may already have
  // replaced it.
  if (auto self = weak.lock(); self && self->rescanTask_ == token) self->rescanTask_.reset();
}

asio::awaitable<void> DeviceBridgeSession::scanPasses(std::weak_ptr<DeviceBridgeSession> weak,
                                                      std::shared_ptr<WaitToken> token, std::string reason,
                                                      std::chrono::milliseconds initialDelay,
                                                      std::chrono::milliseconds secondPassDelay) {
  if (weak.expired()) co_return;
  // A false result from the wait ends the task without scanning.
  if (!co_await waitOnToken(token, std::chrono::steady_clock::now() + initialDelay)) co_return;
  {
    // This strong reference is scoped to the first pass, so the session is not kept alive during
    // the second wait.
    auto self = weak.lock();
    if (!self || token->cancelled || !self->state->isLive()) co_return;
    logInfo("[" + self->device->name + "] Scanning CoreDevice tunnel ports (" + reason + ")...");
    co_await self->rescanTunnelPorts();
  }
  if (!co_await waitOnToken(token, std::chrono::steady_clock::now() + secondPassDelay)) co_return;
  auto self = weak.lock();
  if (!self || token->cancelled || !self->state->isLive()) co_return;
  co_await self->rescanTunnelPorts();
}

asio::awaitable<void> DeviceBridgeSession::rescanTunnelPorts() {
  auto self = shared_from_this();
  if (!state->isLive()) co_return;
  const auto run = lifecycle_;
  // The scan uses the profile's current address, which may differ from the one the start resolved.
  const std::string ip = trimWhitespaceAndNewlines(device->effectiveIP());
  if (ip.empty()) co_return;

  std::vector<int> range;
  range.reserve(kTunnelScanLast - kTunnelScanFirst + 1);
  for (int port = kTunnelScanFirst; port <= kTunnelScanLast; ++port) range.push_back(port);
  const auto open = co_await vpn().scanOpenPorts(ip, range, kTunnelScanTimeoutMs, kTunnelScanBatch);

  std::vector<std::uint16_t> noted;
  for (const int port : open) {
    // This is checked on every port because ensureTunnelForwarder awaits, and a stop can land
    // between ports.
    if (stoppedSince(run) || !state->isLive()) co_return;
    // The range already lies within 55000..58000; this filter guards only the scanner's output.
    if (port < 1025 || port > 65535) continue;
    const auto p = static_cast<std::uint16_t>(port);
    if (p == activePairingPort_ || p == activeLockdownPort_ || dynamicTunnelTCP_.count(p)) continue;
    co_await ensureTunnelForwarder(p, ip);
    // A port is noted even when neither of its relays started, so the log line lists attempts
    // rather than successes.
    noted.push_back(p);
  }
  // Nothing is logged if the bridge was stopped or if no new port was found.
  if (noted.empty() || stoppedSince(run)) co_return;
  logInfo("[" + device->name + "] Opened dynamic CoreDevice tunnel relay(s): " + portList(noted));
}

}  // namespace quorvane
