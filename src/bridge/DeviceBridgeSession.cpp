// The session object: creation, stop, the ending of its child processes and
// the telemetry it samples while live. The start sequence and the tunnel-port
// machinery live in their own files.
#include "bridge/DeviceBridgeSession.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <utility>

#include "bridge/BonjourProxyRegistrar.h"
#include "bridge/DeviceBridgeSessionInternal.h"
#include "bridge/LocalPortForwarder.h"
#include "bridge/LocalUDPForwarder.h"
#include "discovery/CoreDeviceMonitor.h"
#include "discovery/VPNProviderManager.h"
#include "model/QuorvaneLogger.h"
#include "platform/ChildProcess.h"
#include "platform/Executors.h"

namespace quorvane {

namespace {

// The two bases differ by one and fallbackPort steps by twice the offset, so sessions interleave
// without colliding: offset 0 gives 58180 and 58181, offset 1 gives 58182 and 58183.
constexpr int kLockdownFallbackBase = 58180;
constexpr int kCoreDeviceFallbackBase = 58181;

// 0 when base + 2 × offset is no port: that relay then skips its second choice.
std::uint16_t fallbackPort(int base, int offset) {
  // The sum is computed in long long so that a huge offset cannot overflow before the range check;
  // for example, offset -29091 gives 58180 - 58182 = -2, which yields 0.
  const long long port = static_cast<long long>(base) + 2LL * static_cast<long long>(offset);
  if (port < 1 || port > 65535) return 0;
  return static_cast<std::uint16_t>(port);
}

// An empty or unparsable text both yield no address, so the relay gets no listen address at all.
std::optional<asio::ip::address> listenAddress(const std::string& text) {
  if (text.empty()) return std::nullopt;
  asio::error_code ec;
  const auto address = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

// --- waits that a stop can cut short -------------------------------------------

void DeviceBridgeSession::WaitToken::cancel() {
  // The flag is set before the timer is touched, so a wait that wakes for any reason reports
  // false. Exchanging the timer out means a second cancel finds nothing left to post.
  cancelled = true;
  if (auto running = std::exchange(timer, nullptr)) {
    // The timer belongs to the I/O context: cancel it there.
    asio::post(running->get_executor(), [running] { running->cancel(); });
  }
}

asio::awaitable<bool> DeviceBridgeSession::waitOnToken(std::shared_ptr<WaitToken> token, TimePoint deadline) {
  // A token cancelled before the wait begins ends it at once, so a stop that lands between two
  // waits is not missed.
  if (token->cancelled) co_return false;
  // The timer is stored in the token so that cancel() can reach it. The wait's error is discarded,
  // and the result depends only on the cancelled flag.
  auto timer = std::make_shared<asio::steady_timer>(ioContext(), deadline);
  token->timer = timer;
  (void)co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // The timer is cleared only if it is still ours: another wait on the same token may have
  // installed its own timer meanwhile, and clearing that one would leave cancel() unable to reach
  // it.
  if (token->timer == timer) token->timer.reset();
  co_return !token->cancelled;
}

// --- creation -----------------------------------------------------------------

std::optional<int> pairingPortHint(const PairedDevice& device) {
  // A stored port outside 1...65535 is no port at all, not a port to clamp.
  if (device.lastKnownPairingPort && *device.lastKnownPairingPort >= 1 && *device.lastKnownPairingPort <= 65535) {
    // A stored 70000 is skipped here and falls through to the targetPort rule.
    return device.lastKnownPairingPort;
  }
  // For example, targetPort 49152 returns 49152. Exactly 40000, or the default device port,
  // returns none.
  if (device.targetPort > 40000 && device.targetPort <= 65535 && device.targetPort != kDefaultDevicePort) {
    return device.targetPort;
  }
  return std::nullopt;
}

std::vector<std::uint16_t> extraCandidatePairingPorts(const std::vector<int>& tunnelPorts,
                                                      std::uint16_t activePairingPort) {
  std::vector<std::uint16_t> extra;
  // Only the first two entries are looked at. With tunnelPorts {900, 52000, 53000} and active port
  // 52000, 900 is below 1025 and 52000 equals the active port, so the result is empty and 53000 is
  // never reached.
  for (std::size_t i = 0; i < tunnelPorts.size() && i < 2; ++i) {
    const int port = tunnelPorts[i];
    if (port >= 1025 && port <= 65535 && port != activePairingPort) extra.push_back(static_cast<std::uint16_t>(port));
  }
  return extra;
}

std::shared_ptr<DeviceBridgeSession> DeviceBridgeSession::create(PairedDevice device, int portOffset,
                                                                 SessionEnvironment environment) {
  // The constructor is private, so the object is built with new rather than make_shared.
  return std::shared_ptr<DeviceBridgeSession>(
      new DeviceBridgeSession(std::move(device), portOffset, std::move(environment)));
}

DeviceBridgeSession::DeviceBridgeSession(PairedDevice profile, int portOffset, SessionEnvironment environment)
    : environment_(std::move(environment)) {
  // The id is copied before the profile is moved into the published device.
  id_ = profile.id;
  device.set(std::move(profile));
  localPortLockdown_ = fallbackPort(kLockdownFallbackBase, portOffset);
  localPortCoreDevice_ = fallbackPort(kCoreDeviceFallbackBase, portOffset);
  proxies_ = std::make_unique<BonjourProxyRegistrar>();
  // The fixed relays are made once here and reused by every later start; stopAllRelays stops them
  // but never replaces them.
  forwarderLockdown_ = makeTCPRelay();
  forwarderCoreDevice_ = makeTCPRelay();
  forwarderCoreDeviceUDP_ = makeUDPRelay();
}

DeviceBridgeSession::~DeviceBridgeSession() {
  // Child processes and timers go first, then the relays they might still be using.
  terminateChildProcessesSynchronously();
  stopAllRelays();
}

std::shared_ptr<LocalPortForwarder> DeviceBridgeSession::makeTCPRelay() const {
  LocalPortForwarder::Options options;
  options.listenAddress = listenAddress(environment_.relayListenAddress);
  return std::make_shared<LocalPortForwarder>(options);
}

std::shared_ptr<LocalUDPForwarder> DeviceBridgeSession::makeUDPRelay() const {
  LocalUDPForwarder::Options options;
  options.listenAddress = listenAddress(environment_.relayListenAddress);
  return std::make_shared<LocalUDPForwarder>(options);
}

VPNProviderManager& DeviceBridgeSession::vpn() const {
  return environment_.vpnManager ? *environment_.vpnManager : VPNProviderManager::shared();
}

CoreDeviceMonitor& DeviceBridgeSession::deviceList() const {
  return environment_.deviceMonitor ? *environment_.deviceMonitor : CoreDeviceMonitor::shared();
}

DeviceBridgeSession::TimePoint DeviceBridgeSession::now() const {
  return environment_.clock ? environment_.clock() : std::chrono::steady_clock::now();
}

// --- views --------------------------------------------------------------------

std::vector<std::uint16_t> DeviceBridgeSession::tunnelTCPPorts() const {
  std::vector<std::uint16_t> ports;
  // The map keeps the ports ascending.
  for (const auto& entry : dynamicTunnelTCP_) ports.push_back(entry.first);
  return ports;
}

std::vector<std::uint16_t> DeviceBridgeSession::tunnelUDPPorts() const {
  std::vector<std::uint16_t> ports;
  for (const auto& entry : dynamicTunnelUDP_) ports.push_back(entry.first);
  return ports;
}

std::uint16_t DeviceBridgeSession::lockdownRelayListeningPort() const {
  // Reporting 0 for a stopped relay keeps a stale port from appearing.
  return forwarderLockdown_->isRunning() ? forwarderLockdown_->listeningPort() : 0;
}

std::uint16_t DeviceBridgeSession::pairingRelayListeningPort() const {
  return forwarderCoreDevice_->isRunning() ? forwarderCoreDevice_->listeningPort() : 0;
}

std::uint16_t DeviceBridgeSession::pairingUDPRelayListeningPort() const {
  return forwarderCoreDeviceUDP_->isRunning() ? forwarderCoreDeviceUDP_->listeningPort() : 0;
}

std::size_t DeviceBridgeSession::proxyProcessCount() const { return proxies_->processes().size(); }

std::vector<BonjourProxyRegistration> DeviceBridgeSession::proxyRegistrations() const {
  return proxies_->registrations();
}

std::vector<std::uint16_t> DeviceBridgeSession::activeTunnelPortUnion() const {
  // A port relayed over both TCP and UDP is listed once: TCP {52000, 52001} plus UDP {52000} gives
  // {52000, 52001}.
  std::vector<std::uint16_t> ports = tunnelTCPPorts();
  for (const auto& entry : dynamicTunnelUDP_) ports.push_back(entry.first);
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

void DeviceBridgeSession::publishActiveTunnelPorts() {
  auto ports = activeTunnelPortUnion();
  telemetry.modify([&](BridgeTelemetry& t) { t.activeTunnelPorts = std::move(ports); });
}

// --- stop ---------------------------------------------------------------------

asio::awaitable<void> DeviceBridgeSession::stop() {
  // Whatever is under way (a start, a rescan, the log reader's relays) sees
  // this after its next wait and stops there.
  ++lifecycle_;
  // The count is bumped even on this early return, so pending work still stops. With nothing
  // running there is nothing to tear down, and the state and telemetry stay untouched.
  if (state->kind() == BridgeState::Kind::off && proxies_->empty() && !logWatcherProcess_) co_return;

  // A copy is taken for the log lines, since the published device may change while the stop runs.
  const PairedDevice profile = device.get();
  logInfo("Stopping bridge for " + profile.name + " (" + profile.udid + ")...");
  terminateChildProcessesSynchronously();
  stopAllRelays();
  activeLocalRelayIP_.clear();
  activeLockdownPort_ = 0;
  activePairingPort_ = 0;
  // Off is published only after the teardown, and telemetry is zeroed. A sample still in flight
  // sees the new stop count and leaves these zeros alone.
  state.set(BridgeState::off());
  telemetry.set(BridgeTelemetry{});
  logInfo("Bridge stopped for " + profile.name);
}

void DeviceBridgeSession::stopAllRelays() {
  // Each stop returns once the port can be bound again and every relayed
  // client has been closed.
  forwarderLockdown_->stop();
  forwarderCoreDevice_->stop();
  forwarderCoreDeviceUDP_->stop();
  // Cleared so that the next start's scans are no longer no-ops.
  isTunnelEstablished_ = false;
  for (auto& entry : dynamicTunnelTCP_) entry.second->stop();
  dynamicTunnelTCP_.clear();
  // Relays still being started are stopped too; otherwise they would begin listening after the
  // bridge is gone.
  for (const auto& relay : startingTunnelTCP_) relay->stop();
  startingTunnelTCP_.clear();
  for (auto& entry : dynamicTunnelUDP_) entry.second->stop();
  dynamicTunnelUDP_.clear();
  for (const auto& relay : startingTunnelUDP_) relay->stop();
  startingTunnelUDP_.clear();
}

void DeviceBridgeSession::terminateChildProcessesSynchronously() {
  // Each member is nulled before it is acted on, so a repeated call finds nothing and
  // hasPendingRescan() reads false afterwards.
  if (auto timer = std::exchange(telemetryTimer_, nullptr)) timer->cancel();
  if (auto task = std::exchange(rescanTask_, nullptr)) task->cancel();
  if (auto reader = std::exchange(logReader_, nullptr)) reader->close();
  if (auto watcher = std::exchange(logWatcherProcess_, nullptr)) {
    // SIGTERM now, SIGKILL if it lingers; the child is reaped in the
    // background and its output handler is dropped with our reference.
    if (watcher->isRunning()) watcher->terminate();
  }
  proxies_->terminateAll();
}

// --- telemetry ------------------------------------------------------------------

void DeviceBridgeSession::startTelemetryLoop(const std::string& ip) {
  // The old loop's token is cancelled first, so a session has at most one loop at a time. The loop
  // captures the current stop count to recognise a later stop.
  if (auto old = std::exchange(telemetryTimer_, nullptr)) old->cancel();
  telemetryTimer_ = std::make_shared<WaitToken>();
  asio::co_spawn(mainExecutor(),
                 telemetryLoop(weak_from_this(), telemetryTimer_, ip, lifecycle_,
                               environment_.timings.telemetryInterval),
                 asio::detached);
}

asio::awaitable<void> DeviceBridgeSession::telemetryLoop(std::weak_ptr<DeviceBridgeSession> weak,
                                                         std::shared_ptr<WaitToken> token, std::string ip,
                                                         std::uint64_t run, std::chrono::milliseconds interval) {
  try {
    // Holding the period to at least 1 ms keeps a zero interval from spinning. With 10 s ticks, if
    // the tick due at 20 s wakes at 35 s, next becomes 30, which is not later than 35, so it is
    // reset to 45.
    const auto period = std::max(interval, std::chrono::milliseconds(1));
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
      if (!co_await waitOnToken(token, next)) co_return;
      const auto now = std::chrono::steady_clock::now();
      next += period;
      if (next <= now) next = now + period;  // fell behind: keep the period, skip the missed ticks
      // A session already destroyed spawns no further samples.
      if (weak.expired()) co_return;
      // Samples overlap freely; each one checks on its own whether it still counts.
      asio::co_spawn(mainExecutor(), sampleTelemetry(weak, ip, run), asio::detached);
    }
  } catch (...) {
    // The I/O context is going down.
  }
}

asio::awaitable<void> DeviceBridgeSession::sampleTelemetry(std::weak_ptr<DeviceBridgeSession> weak, std::string ip,
                                                           std::uint64_t run) {
  try {
    VPNProviderManager* manager = nullptr;
    {
      auto self = weak.lock();
      if (!self) co_return;
      manager = &self->vpn();
    }
    double latency = -1;
    // The device port is probed first, with a 0.8 timeout. A closed port or a zero round-trip time
    // falls back to a ping.
    const auto probe = co_await manager->probePortWithLatency(ip, kDefaultDevicePort, 0.8);
    if (probe.isOpen && probe.rttMs > 0) {
      latency = probe.rttMs;
    } else {
      // The ping is skipped once the session is gone, since its result could not be stored anyway.
      if (weak.expired()) co_return;
      const auto ping = co_await manager->probeTargetPing(ip);
      if (ping.reachable && ping.rttMs > 0) latency = ping.rttMs;
    }

    auto self = weak.lock();
    // A bridge stopped while the probes ran keeps its zeroed figures.
    if (!self || self->stoppedSince(run)) co_return;
    // Traffic totals every relay this session holds: the three fixed ones plus each tunnel relay.
    std::int64_t traffic = self->forwarderLockdown_->bytesTransferred() +
                           self->forwarderCoreDevice_->bytesTransferred() +
                           self->forwarderCoreDeviceUDP_->bytesTransferred();
    for (const auto& entry : self->dynamicTunnelTCP_) traffic += entry.second->bytesTransferred();
    for (const auto& entry : self->dynamicTunnelUDP_) traffic += entry.second->bytesTransferred();
    auto ports = self->activeTunnelPortUnion();
    self->telemetry.modify([&](BridgeTelemetry& t) {
      // Loss is all or nothing: with no latency from either probe, the sample reads RTT 0 and 100%
      // loss, otherwise 0% loss.
      t.pingRTTMs = latency < 0 ? 0 : latency;
      t.packetLossPercent = latency < 0 ? 100 : 0;
      t.bytesTransferred = traffic;
      t.activeTunnelPorts = std::move(ports);
    });
  } catch (...) {
    // A sample that cannot finish leaves the previous figures.
  }
}

}  // namespace quorvane
