#include "discovery/VPNProviderManager.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <set>
#include <thread>

#include "discovery/PingParser.h"
#include "discovery/PortProbe.h"
#include "model/LocalizationManager.h"
#include "model/QuorvaneLogger.h"
#include "platform/ChildProcess.h"
#include "platform/ToolPaths.h"
#include "platform/UserDefaults.h"

namespace quorvane {
namespace {

// Blocking socket work runs here, never on the main thread. Several probes and
// scans may run at once (a bridge start, a telemetry sample, a user's probe).
// Leaked on purpose: a scan may still be running while the process exits.
asio::thread_pool& blockingPool() {
  static auto* pool = new asio::thread_pool(std::max(8u, std::thread::hardware_concurrency()));
  return *pool;
}

// Runs work on the blocking pool and resumes the awaiting coroutine on its own
// executor; an exception of the work is rethrown there, never on the pool. A
// plain function on purpose: g++ 12 destroys a prvalue argument of a coroutine
// twice, so work objects never become coroutine parameters.
template <typename Work>
auto inBackground(Work work) {
  using Result = decltype(work());
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Result)>(
      [](auto handler, Work job) {
        asio::post(blockingPool(), [handler = std::move(handler), job = std::move(job)]() mutable {
          std::exception_ptr failure;
          Result result{};
          try {
            result = job();
          } catch (...) {
            failure = std::current_exception();
          }
          auto home = asio::get_associated_executor(handler);
          asio::post(home, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
            std::move(handler)(failure, std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(work));
}

bool beginsWithFakeProxyRange(const std::string& address) {
  return address.starts_with("198.18.") || address.starts_with("198.19.");
}

}  // namespace

const std::vector<int>& VPNProviderManager::knownRemotePairingPorts() { return kKnownRemotePairingPorts; }

const std::vector<int>& VPNProviderManager::autoAdaptProbePorts() {
  static const std::vector<int> ports{62078, 49152, 49153, 49154, 49155};
  return ports;
}

VPNProviderManager& VPNProviderManager::shared() {
  static auto* manager = new VPNProviderManager();
  return *manager;
}

VPNProviderManager::VPNProviderManager() : VPNProviderManager(Dependencies{}) {}

VPNProviderManager::VPNProviderManager(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
  if (!dependencies_.defaults) dependencies_.defaults = UserDefaults::standard();
  if (!dependencies_.interfaceAddresses) dependencies_.interfaceAddresses = readInterfaceAddresses;
  // The stored choice is read but never honoured: the flag always starts false.
  (void)dependencies_.defaults->boolean(autoStartVPNKey).value_or(false);
  autoStartVPN_.set(false);
  checkInstalledCLIs();
}

// --- mesh-VPN detection and peers --------------------------------------------

bool VPNProviderManager::hasActiveTailscaleInterface() const {
  const auto addresses = dependencies_.interfaceAddresses();
  return addresses && hasTailscaleStyleAddress(*addresses);
}

void VPNProviderManager::checkInstalledCLIs() {
  const auto paths = ToolPaths::current();
  const bool connected = hasActiveTailscaleInterface();
  isTailscaleConnected_.set(connected);
  // The tool is only looked for while the tunnel is up.
  isTailscaleInstalled_.set(connected && findExecutable(paths.tailscaleSearchPaths).has_value());
  isNetbirdInstalled_.set(findExecutable(paths.netbirdSearchPaths).has_value());
  isZeroTierInstalled_.set(findExecutable(paths.zeroTierSearchPaths).has_value());
}

asio::awaitable<std::vector<VPNPeer>> VPNProviderManager::fetchTailscalePeers() const {
  if (!hasActiveTailscaleInterface()) co_return std::vector<VPNPeer>{};
  const auto tool = findExecutable(ToolPaths::current().tailscaleSearchPaths);
  if (!tool) co_return std::vector<VPNPeer>{};
  ProcessSpec spec{*tool, {"status", "--json"}, ProcessSpec::Output::pipes};
  auto run = co_await runProcess(std::move(spec), dependencies_.toolTimeLimit);
  if (!run.started || run.timedOut) co_return std::vector<VPNPeer>{};
  auto parse = [out = std::move(run.out)] { return parseTailscaleStatus(out); };
  co_return co_await inBackground(std::move(parse));
}

asio::awaitable<std::vector<VPNPeer>> VPNProviderManager::fetchNetbirdPeers() const {
  const auto tool = findExecutable(ToolPaths::current().netbirdSearchPaths);
  if (!tool) co_return std::vector<VPNPeer>{};
  ProcessSpec spec{*tool, {"status", "--detail"}, ProcessSpec::Output::pipes};
  auto run = co_await runProcess(std::move(spec), dependencies_.toolTimeLimit);
  if (!run.started || run.timedOut) co_return std::vector<VPNPeer>{};
  auto parse = [out = std::move(run.out)] { return parseNetbirdStatus(out); };
  co_return co_await inBackground(std::move(parse));
}

asio::awaitable<void> VPNProviderManager::refreshAllPeers() {
  if (isFetchingPeers_.get()) co_return;
  isFetchingPeers_.set(true);
  isScanning_.set(true);

  checkInstalledCLIs();
  std::vector<VPNPeer> tailscale;
  if (isTailscaleInstalled_.get() && isTailscaleConnected_.get()) {
    try {
      tailscale = co_await fetchTailscalePeers();
    } catch (...) {
      tailscale.clear();
    }
  }
  tailscalePeers_.set(std::move(tailscale));
  if (isNetbirdInstalled_.get()) {
    std::vector<VPNPeer> netbird;
    try {
      netbird = co_await fetchNetbirdPeers();
    } catch (...) {
      netbird.clear();
    }
    netbirdPeers_.set(std::move(netbird));
  }
  // Netbird's last list stays in the merge even when the tool has gone since.
  detectedPeers_.set(mergePeers(tailscalePeers_.get(), netbirdPeers_.get()));

  isFetchingPeers_.set(false);
  isScanning_.set(false);
}

asio::awaitable<void> VPNProviderManager::scanLocalMeshVPNs() { co_await refreshAllPeers(); }

void VPNProviderManager::setAutoStartVPN(bool) {
  autoStartVPN_.set(false);
  dependencies_.defaults->setBool(autoStartVPNKey, false);
}

asio::awaitable<void> VPNProviderManager::ensureTailscaleConnected() { co_return; }

// --- probes ------------------------------------------------------------------

asio::awaitable<VPNProviderManager::PingResult> VPNProviderManager::probeTargetPing(std::string targetIP) const {
  const auto target = trimmedAddress(targetIP);
  // Outside text never reaches the tool as an option.
  if (!isSafePingTarget(target)) co_return PingResult{false, -1};
  const auto paths = ToolPaths::current();
  ProcessSpec spec{paths.ping, pingArguments(target, paths.pingWaitInSeconds), ProcessSpec::Output::pipes};
  ProcessResult run;
  try {
    run = co_await runProcess(std::move(spec), dependencies_.pingTimeLimit, std::chrono::milliseconds(200));
  } catch (...) {
    co_return PingResult{false, -1};
  }
  const auto outcome = interpretPingRun(run.started, run.timedOut, run.status, run.out);
  co_return PingResult{outcome.reachable, outcome.rttMs};
}

asio::awaitable<VPNProviderManager::PortProbeResult> VPNProviderManager::probePortWithLatency(
    std::string ip, int port, double timeoutSeconds) const {
  auto target = trimmedAddress(ip);
  if (target.empty() || port < 0 || port > 65535) co_return PortProbeResult{};
  auto probe = [target = std::move(target), port, timeoutSeconds] { return connectProbe(target, port, timeoutSeconds); };
  ConnectProbeOutcome outcome;
  try {
    outcome = co_await inBackground(std::move(probe));
  } catch (...) {
    co_return PortProbeResult{};  // failures are values: closed
  }
  co_return PortProbeResult{outcome.isOpen, outcome.rttMs};
}

asio::awaitable<bool> VPNProviderManager::probePort(std::string ip, int port, double timeoutSeconds) const {
  co_return (co_await probePortWithLatency(std::move(ip), port, timeoutSeconds)).isOpen;
}

asio::awaitable<bool> VPNProviderManager::probeReachability(std::string ip) const {
  if ((co_await probeTargetPing(ip)).reachable) co_return true;
  co_return (co_await probePortWithLatency(std::move(ip), lockdownPort, 0.6)).isOpen;
}

asio::awaitable<double> VPNProviderManager::probeLatency(std::string ip) const {
  const auto connect = co_await probePortWithLatency(ip, lockdownPort, 0.8);
  if (connect.isOpen && connect.rttMs > 0) co_return connect.rttMs;
  const auto ping = co_await probeTargetPing(std::move(ip));
  if (ping.reachable && ping.rttMs > 0) co_return ping.rttMs;
  co_return -1.0;
}

asio::awaitable<std::vector<int>> VPNProviderManager::scanOpenPorts(std::string ip, std::vector<int> ports,
                                                                    int timeoutMs, int batchSize) const {
  auto target = trimmedAddress(ip);
  if (target.empty() || ports.empty() || timeoutMs < 0) co_return std::vector<int>{};
  auto scan = [target = std::move(target), ports = std::move(ports), timeoutMs, batchSize] {
    return scanPorts(target, ports, timeoutMs, batchSize);
  };
  PortScanOutcome outcome;
  try {
    outcome = co_await inBackground(std::move(scan));
  } catch (...) {
    co_return std::vector<int>{};
  }
  co_return std::move(outcome.openPorts);
}

asio::awaitable<VPNProviderManager::RemotePortDiscoveryResult> VPNProviderManager::detectRemotePairingAndTunnelPorts(
    std::string ip, std::optional<int> preferredPairingPort, bool fullEphemeralFallback) const {
  const auto target = trimmedAddress(ip);
  const auto lockdown = co_await probePortWithLatency(ip, lockdownPort, 1.5);
  const int timeoutMs = discoveryScanTimeoutMs(lockdown.isOpen, lockdown.rttMs);

  if (fastPathApplies(preferredPairingPort)) {
    const double fastTimeout = std::max(timeoutMs / 1000.0, 0.8);
    const auto fast = co_await probePortWithLatency(ip, *preferredPairingPort, fastTimeout);
    if (fast.isOpen) {
      logInfo("Fast-path port discovery on " + ip + ": cached RemotePairing port " +
              std::to_string(*preferredPairingPort) + " is OPEN (rtt=" + formatOneDecimal(fast.rttMs) +
              "ms, lockdown62078=" + (lockdown.isOpen ? "true" : "false") + ")");
      RemotePortDiscoveryResult result;
      result.pairingPort = preferredPairingPort;
      result.lockdownOpen = lockdown.isOpen;
      result.allOpenPorts = {*preferredPairingPort};
      if (lockdown.isOpen) result.allOpenPorts.push_back(lockdownPort);
      std::sort(result.allOpenPorts.begin(), result.allOpenPorts.end());
      co_return result;
    }
  }

  std::set<int> found;
  if (lockdown.isOpen) found.insert(lockdownPort);
  // The stages run one after another, each in the background, coming back to
  // the main thread in between.
  const auto runStage = [&target, timeoutMs](std::vector<int> ports, int batch) {
    auto scan = [target, ports = std::move(ports), timeoutMs, batch] {
      return scanPorts(target, ports, timeoutMs, batch);
    };
    return inBackground(std::move(scan));
  };
  // A stage that failed outright found nothing and stops the discovery.
  const auto awaitStage = [](auto pending) -> asio::awaitable<PortScanOutcome> {
    try {
      co_return co_await std::move(pending);
    } catch (...) {
      PortScanOutcome failed;
      failed.complete = false;
      co_return failed;
    }
  };

  bool complete = true;
  if (!target.empty()) {
    auto stageOne = runStage(discoveryStageOnePorts(preferredPairingPort), kStageOneBatch);
    auto stage = co_await awaitStage(std::move(stageOne));
    found.insert(stage.openPorts.begin(), stage.openPorts.end());
    complete = stage.complete;
    if (complete) {
      auto stageTwo = runStage(discoveryStageTwoPorts(), kLaterStageBatch);
      stage = co_await awaitStage(std::move(stageTwo));
      found.insert(stage.openPorts.begin(), stage.openPorts.end());
      complete = stage.complete;
    }
    const bool onlyLockdown = std::all_of(found.begin(), found.end(), [](int p) { return p == lockdownPort; });
    // A stage that stopped for want of descriptors would leave the fallback
    // nothing to work with: its ports would all read as closed.
    if (complete && fullEphemeralFallback && onlyLockdown) {
      auto stageThree = runStage(discoveryStageThreePorts(), kLaterStageBatch);
      stage = co_await awaitStage(std::move(stageThree));
      found.insert(stage.openPorts.begin(), stage.openPorts.end());
    }
  }

  std::vector<int> candidates;
  for (int port : found) {
    if (port != lockdownPort) candidates.push_back(port);
  }
  RemotePortDiscoveryResult result;
  result.pairingPort = chooseRemotePairingPort(candidates, preferredPairingPort);
  for (int port : candidates) {
    if (port != result.pairingPort) result.tunnelPorts.push_back(port);
  }
  result.lockdownOpen = lockdown.isOpen;
  result.allOpenPorts.assign(found.begin(), found.end());

  logInfo("Port discovery on " + ip + " (lockdown62078=" + (lockdown.isOpen ? "true" : "false") +
          ", rtt=" + formatOneDecimal(lockdown.rttMs) + "ms, timeout=" + std::to_string(timeoutMs) +
          "ms): open=" + formatPortList(result.allOpenPorts) + ", pairing=" +
          (result.pairingPort ? std::to_string(*result.pairingPort) : std::string("none")) +
          ", tunnels=" + formatPortList(result.tunnelPorts));
  co_return result;
}

asio::awaitable<std::optional<int>> VPNProviderManager::detectActiveDebuggingPort(std::string ip) const {
  const auto result = co_await detectRemotePairingAndTunnelPorts(std::move(ip), std::nullopt, false);
  if (result.pairingPort) co_return result.pairingPort;
  if (result.lockdownOpen) co_return std::optional<int>(lockdownPort);
  co_return std::optional<int>{};
}

asio::awaitable<VPNProviderManager::DeviceProbeResult> VPNProviderManager::probeTargetDevice(
    std::string ip, int preferredPort) const {
  const auto target = trimmedAddress(ip);
  if (target.empty()) co_return DeviceProbeResult{false, false, preferredPort, 0, L("probe.empty_ip")};
  // Proxy tools hand out 198.18.0.0/15 as stand-ins for real hosts: nothing to probe.
  if (beginsWithFakeProxyRange(target)) co_return DeviceProbeResult{false, false, preferredPort, 0, L("probe.fake_ip")};

  const int port = preferredPort > 0 ? preferredPort : lockdownPort;
  const auto direct = co_await probePortWithLatency(target, port, 1.2);
  if (direct.isOpen) {
    co_return DeviceProbeResult{true, true, port, direct.rttMs, Lf("probe.success_port", direct.rttMs, port)};
  }
  for (int candidate : autoAdaptProbePorts()) {
    if (candidate == port) continue;
    const auto probe = co_await probePortWithLatency(target, candidate, 0.5);
    if (probe.isOpen) {
      co_return DeviceProbeResult{true, true, candidate, probe.rttMs,
                                  Lf("probe.success_auto_port", candidate, probe.rttMs)};
    }
  }
  const auto ping = co_await probeTargetPing(target);
  if (ping.reachable && ping.rttMs > 0) {
    co_return DeviceProbeResult{true, false, port, ping.rttMs, Lf("probe.ping_port_closed", ping.rttMs, port)};
  }
  co_return DeviceProbeResult{false, false, port, 0, L("probe.offline")};
}

}  // namespace quorvane
