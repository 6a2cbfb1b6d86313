// Bringing a bridge up: address checks, the pre-flight probes, port
// discovery, the fixed relays with their local-port fall-backs, the tunnel
// relays and log watcher, the proxy registrations, then live with telemetry,
// the CoreDevice warm-up and the first tunnel scan.
//
// The engine keeps the session reachable while this runs, so a stop() can
// arrive at any wait. After every wait the sequence asks whether that
// happened; the stop has already ended everything that existed then, so the
// start only drops what the wait itself produced and ends with false, off.
#include <asio/co_spawn.hpp>

#include <algorithm>
#include <exception>

#include "bridge/BonjourProxyRegistrar.h"
#include "bridge/DeviceBridgeSessionInternal.h"
#include "bridge/LocalPortForwarder.h"
#include "bridge/LocalUDPForwarder.h"
#include "discovery/CoreDeviceMonitor.h"
#include "discovery/CoreDeviceTool.h"
#include "discovery/VPNProviderManager.h"
#include "model/LocalizationManager.h"
#include "model/QuorvaneLogger.h"
#include "platform/Executors.h"

namespace quorvane {

namespace {

constexpr int kDefaultPairingPort = 49152;

std::string portListText(const std::vector<int>& ports) {
  std::string text = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ports[i]);
  }
  return text + "]";
}

}  // namespace

asio::awaitable<bool> DeviceBridgeSession::start() {
  auto self = shared_from_this();
  if (state->isLive()) co_return true;
  auto run = lifecycle_;
  const auto startNumber = ++startsBegun_;
  std::string failure;
  try {
    const bool live = co_await runStartSequence(run);
    if (!live && stoppedSince(run)) abandonStart(startNumber);
    co_return live;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
  }
  if (failure.empty()) failure = "unexpected error";
  logError("[" + device->name + "] Bridge start failed: " + failure);
  if (stoppedSince(run)) {
    abandonStart(startNumber);
  } else {
    co_await stop();
    state.set(BridgeState::error(failure));
  }
  co_return false;
}

void DeviceBridgeSession::abandonStart(std::uint64_t startNumber) {
  // A later start owns whatever runs now.
  if (startNumber != startsBegun_) return;
  // The stop ended what existed when it ran; this ends what the start opened
  // since (a registration launched in the same turn, a relay whose start
  // completed meanwhile), without a second pair of stop lines.
  terminateChildProcessesSynchronously();
  stopAllRelays();
  activeLocalRelayIP_.clear();
  activeLockdownPort_ = 0;
  activePairingPort_ = 0;
  if (state->kind() != BridgeState::Kind::off) state.set(BridgeState::off());
  if (*telemetry != BridgeTelemetry{}) telemetry.set(BridgeTelemetry{});
}

std::function<void()> DeviceBridgeSession::makePairingClientHook() {
  std::weak_ptr<DeviceBridgeSession> weak = weak_from_this();
  // Runs on the relay's strand: only hand the news to the main thread.
  return [weak] { onPairingRelayClient(weak); };
}

void DeviceBridgeSession::onPairingRelayClient(const std::weak_ptr<DeviceBridgeSession>& weak) {
  postToMain([weak] {
    if (auto self = weak.lock()) {
      self->scheduleDynamicTunnelScan("remotepairingd connected", self->environment_.timings.clientScanDelay);
    }
  });
}

asio::awaitable<std::optional<std::uint16_t>> DeviceBridgeSession::bindTCPRelay(
    std::shared_ptr<LocalPortForwarder> relay, std::vector<std::uint16_t> candidates, std::string remoteHost,
    std::uint16_t remotePort, bool withClientHook, std::uint64_t run) {
  LocalPortForwarder::ClientCallback hook;
  if (withClientHook) hook = makePairingClientHook();
  for (const auto localPort : candidates) {
    std::optional<std::uint16_t> bound;
    try {
      bound = co_await relay->start(localPort, remoteHost, remotePort, hook);
    } catch (...) {
      // Taken or not allowed: the next choice is tried.
    }
    if (stoppedSince(run)) {
      relay->stop();
      co_return std::nullopt;
    }
    if (bound) co_return bound;
  }
  co_return std::nullopt;
}

void DeviceBridgeSession::savePairingPort(int port) {
  device.modify([port](PairedDevice& profile) { profile.lastKnownPairingPort = port; });
  // Only the port goes back, onto the profile as the list holds it now: the
  // session's copy may carry a one-off address or predate the user's edits.
  auto& list = deviceList();
  for (const auto& stored : list.devices.get()) {
    if (stored.id != id_) continue;
    PairedDevice updated = stored;
    updated.lastKnownPairingPort = port;
    list.updateDeviceProfile(std::move(updated));
    return;
  }
}

asio::awaitable<bool> DeviceBridgeSession::runStartSequence(std::uint64_t& run) {
  const PairedDevice profile = device.get();
  const std::string& name = profile.name;

  const std::string remote = trimWhitespaceAndNewlines(profile.effectiveIP());
  if (remote.empty()) {
    state.set(BridgeState::error(L("bridge.err_empty_ip")));
    logError("Remote IP is empty for device: " + name);
    co_return false;
  }

  const auto lan = environment_.resolveLocalLANIP ? environment_.resolveLocalLANIP()
                                                  : NetworkReachabilityMonitor::resolvePrimaryLocalLANIP();
  if (!lan) {
    state.set(BridgeState::error(L("bridge.err_no_lan")));
    logError("[" + name + "] Cannot resolve Mac primary local LAN IP (en0)");
    co_return false;
  }

  activeLocalRelayIP_ = lan->ip;
  logInfo("[" + name + "] Resolved local Bonjour relay interface " + lan->interface + " = " + lan->ip +
          " -> remote " + remote);
  // Observers run inside every change of state and may stop the bridge there
  // and then: the sequence looks after each change as after each wait.
  state.set(BridgeState::pairing(Lf("bridge.step_probing_ports", name, remote)));
  if (stoppedSince(run)) co_return false;
  logInfo("Starting bridge for " + name + " [" + profile.udid + "] -> " + remote);

  // Pre-flight: only informative; the scan below decides.
  const auto ping = co_await vpn().probeTargetPing(remote);
  if (stoppedSince(run)) co_return false;
  if (!ping.reachable) {
    const auto lockdown = co_await vpn().probePortWithLatency(remote, kDefaultDevicePort, 0.6);
    if (stoppedSince(run)) co_return false;
    if (!lockdown.isOpen) {
      logWarning("Pre-flight reachability to " + remote + " timed out; continuing with port scan");
    }
  }

  const std::optional<int> hint = pairingPortHint(profile);
  const auto discovery = co_await vpn().detectRemotePairingAndTunnelPorts(remote, hint, true);
  if (stoppedSince(run)) co_return false;

  int pairingPort = 0;
  if (discovery.pairingPort && *discovery.pairingPort >= 1 && *discovery.pairingPort <= 65535) {
    pairingPort = *discovery.pairingPort;
    logInfo("[" + name + "] Discovered live RemotePairing control port: " + std::to_string(pairingPort) +
            " (open ports: " + portListText(discovery.allOpenPorts) + ")");
    savePairingPort(pairingPort);
    if (stoppedSince(run)) co_return false;
  } else {
    pairingPort = hint.value_or(kDefaultPairingPort);
    logWarning("[" + name + "] No active RemotePairing port detected on " + remote +
               " (lockdown=" + (discovery.lockdownOpen ? "true" : "false") + "); falling back to " +
               std::to_string(pairingPort) + ". Make sure iPhone is unlocked and connected to Wi-Fi.");
  }
  const auto phonePairingPort = static_cast<std::uint16_t>(std::clamp(pairingPort, 1, 65535));

  // Lockdown relay: the phone's own port number first, so Xcode finds it
  // where it expects it.
  std::vector<std::uint16_t> lockdownChoices{environment_.preferredLockdownPort};
  if (localPortLockdown_ != 0) lockdownChoices.push_back(localPortLockdown_);
  lockdownChoices.push_back(0);
  const auto lockdownBound =
      co_await bindTCPRelay(forwarderLockdown_, lockdownChoices, remote, kDefaultDevicePort, false, run);
  if (stoppedSince(run)) co_return false;
  activeLockdownPort_ = lockdownBound.value_or(environment_.preferredLockdownPort);
  logInfo("[" + name + "] Lockdown TCP Relay " + lan->ip + ":" + std::to_string(activeLockdownPort_) + " -> " +
          remote + ":" + std::to_string(kDefaultDevicePort));

  std::vector<std::uint16_t> pairingChoices{phonePairingPort};
  if (localPortCoreDevice_ != 0) pairingChoices.push_back(localPortCoreDevice_);
  pairingChoices.push_back(0);
  const auto pairingBound =
      co_await bindTCPRelay(forwarderCoreDevice_, pairingChoices, remote, phonePairingPort, true, run);
  if (stoppedSince(run)) co_return false;
  activePairingPort_ = pairingBound.value_or(phonePairingPort);
  logInfo("[" + name + "] RemotePairing TCP Relay " + lan->ip + ":" + std::to_string(activePairingPort_) + " -> " +
          remote + ":" + std::to_string(phonePairingPort));

  // The QUIC side of RemotePairing, on the same local port number.
  try {
    (void)co_await forwarderCoreDeviceUDP_->start(activePairingPort_, remote, phonePairingPort);
  } catch (...) {
  }
  if (stoppedSince(run)) co_return false;

  for (const int port : discovery.tunnelPorts) {
    if (port < 1025 || port > 65535) continue;
    co_await ensureTunnelForwarder(static_cast<std::uint16_t>(port), remote);
    if (stoppedSince(run)) co_return false;
  }

  startTunnelPortLogWatcher(lan->ip, remote);

  const auto extra = extraCandidatePairingPorts(discovery.tunnelPorts, activePairingPort_);
  state.set(BridgeState::pairing(Lf("bridge.step_bonjour", lan->interface, lan->ip)));
  if (stoppedSince(run)) co_return false;
  const PairedDevice advertised = device.get();
  const bool registered = co_await proxies_->startBonjourProxies(advertised, lan->ip, activeLockdownPort_,
                                                                 activePairingPort_, extra,
                                                                 environment_.timings.bonjourSettle);
  if (stoppedSince(run)) co_return false;
  if (!registered) {
    co_await stop();
    run = lifecycle_;  // our own stop: the error below is the outcome, not an overtaken start
    state.set(BridgeState::error(L("bridge.err_bonjour")));
    co_return false;
  }

  state.set(BridgeState::active(remote, phonePairingPort));
  if (stoppedSince(run)) co_return false;
  BridgeTelemetry live;
  live.startedAt = std::chrono::system_clock::now();
  live.localRelayIP = lan->ip;
  live.remotePairingPort = phonePairingPort;
  live.activeTunnelPorts = tunnelTCPPorts();
  telemetry.set(std::move(live));
  if (stoppedSince(run)) co_return false;
  startTelemetryLoop(remote);
  CoreDeviceTool::startLockStateWarmUp(profile.udid, environment_.timings.warmUpDelayAfterLive,
                                       environment_.timings.warmUpTimeout);
  scheduleDynamicTunnelScan("initial CoreDevice warm-up", environment_.timings.initialScanDelay);
  logInfo("Quorvane Bridge is LIVE for " + name + ": Bonjour " + lan->ip + ":" + std::to_string(activePairingPort_) +
          " -> VPN " + remote + ":" + std::to_string(phonePairingPort));
  co_return true;
}

}  // namespace quorvane
