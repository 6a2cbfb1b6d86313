/*
 * Puts the process-wide device monitor, bridge engine, VPN provider manager and reachability
 * monitor behind the service interfaces. Each adapter holds no copy of their values: it looks the
 * shared instance up on every call and forwards to it. Each observe() hands its handler to
 * observeAll over the published values its readers return, so a change to any of them calls the
 * handler. The bridge adapter reaches its engine through a function given at construction, and
 * sharedServices builds one bundle of these adapters on its first call and returns that same
 * bundle afterwards.
 */
#include "services/SharedServices.h"

#include "bridge/BridgeEngine.h"
#include "discovery/CoreDeviceMonitor.h"
#include "discovery/NetworkReachabilityMonitor.h"
#include "discovery/VPNProviderManager.h"
#include "model/LaunchAtLoginManager.h"
#include "model/LocalizationManager.h"
#include "model/QuorvaneLogger.h"

namespace quorvane {
namespace {

// Observes the same three values that its three readers return, so a handler that reads any of
// them afresh is told whenever one changes.
class SharedDeviceList final : public DeviceListService {
 public:
  Subscription observe(ChangeHandler onChange) override {
    auto& m = monitor();
    return observeAll(onChange, m.devices, m.isScanning, m.locallyVisibleBonjourUDIDs);
  }
  const std::vector<PairedDevice>& devices() const override { return monitor().devices.get(); }
  bool isScanning() const override { return monitor().isScanning.get(); }
  const std::set<std::string>& locallyVisibleBonjourUDIDs() const override {
    return monitor().locallyVisibleBonjourUDIDs.get();
  }
  asio::awaitable<void> refreshDevices() override { return monitor().refreshDevices(); }
  void stopScan() override { monitor().stopScan(); }
  void stopPeriodicScan() override { monitor().stopPeriodicScan(); }
  void updateDeviceProfile(PairedDevice device) override { monitor().updateDeviceProfile(std::move(device)); }
  void removeDevice(std::string id) override { monitor().removeDevice(std::move(id)); }
  PairedDevice addCustomDevice(const std::string& name, const std::string& udid,
                               const std::string& coreDeviceIdentifier, const std::string& ip, int port,
                               VPNProviderType vpn) override {
    return monitor().addCustomDevice(name, udid, coreDeviceIdentifier, ip, port, vpn);
  }
  std::vector<PairedDevice> addCustomDevice(const std::string& name, const std::string& udid,
                                            const std::string& coreDeviceIdentifier, const std::string& lanIP,
                                            const std::string& manualIP, DeviceIPType activeType, int port,
                                            VPNProviderType vpn, bool splitIfBothExist) override {
    return monitor().addCustomDevice(name, udid, coreDeviceIdentifier, lanIP, manualIP, activeType, port, vpn,
                                     splitIfBothExist);
  }
  void splitDeviceIntoLANAndManual(std::string id) override { monitor().splitDeviceIntoLANAndManual(std::move(id)); }
  std::optional<std::string> lastSaveFailure() const override { return monitor().lastSaveFailure(); }

 private:
  static CoreDeviceMonitor& monitor() { return CoreDeviceMonitor::shared(); }
};

class SharedBridges final : public BridgeService {
 public:
  explicit SharedBridges(std::function<BridgeEngine&()> engine) : engine_(std::move(engine)) {}

  // Builds three subscriptions: one per session state, the engine's session map, and the engine's
  // overall values.
  Subscription observe(ChangeHandler onChange) override {
    auto& e = engine();
    // The sessions' own states are observed too, and the set of observed
    // sessions follows the engine's map.
    auto sessionWatch = std::make_shared<std::vector<Subscription>>();
    // Captures the shared vector and onChange by value, so the watch keeps working after observe
    // returns. Each call drops every old session subscription and subscribes afresh: if the map
    // goes from {a, b} to {a}, both are dropped and only a is watched again, so b's later state
    // changes no longer reach onChange.
    auto watchSessions = [sessionWatch, onChange](const BridgeEngine::SessionMap& sessions) {
      sessionWatch->clear();
      for (const auto& [id, session] : sessions) {
        sessionWatch->push_back(session->state.subscribe([onChange](const BridgeState&) { onChange(); }));
      }
    };
    watchSessions(e.activeSessions.get());
    // The direct call above covers the sessions present now; this keeps the watched set in step
    // with each later map change. The map also appears in observeAll, so a change of the map both
    // rebuilds the set and calls onChange.
    auto mapWatch = std::make_shared<Subscription>(
        e.activeSessions.subscribe([watchSessions](const BridgeEngine::SessionMap& sessions) { watchSessions(sessions); }));
    auto engineWatch = std::make_shared<Subscription>(observeAll(
        onChange, e.activeSessions, e.state, e.telemetry, e.activeDevice, e.startingDeviceIDs, e.deviceErrorMessages));
    // The returned Subscription owns all three parts through shared pointers. The map watch is
    // reset before the session list is cleared, so no later map change can fill the list again.
    return Subscription([sessionWatch, mapWatch, engineWatch] {
      engineWatch->reset();
      mapWatch->reset();
      sessionWatch->clear();
    });
  }
  BridgeState state() const override { return engine().state.get(); }
  BridgeTelemetry telemetry() const override { return engine().telemetry.get(); }
  // With an active device "p1" whose session is still in the map, this returns that session's
  // current figures. With no active device, or with its session gone from the map, it falls back
  // to the overall copy.
  BridgeTelemetry mirroredTelemetry() const override {
    const auto& e = engine();
    // The overall update sets the active device from the session it
    // mirrors, whose key is that profile's id.
    if (const auto& device = e.activeDevice.get()) {
      const auto& sessions = e.activeSessions.get();
      if (const auto it = sessions.find(device->id); it != sessions.end()) return it->second->telemetry.get();
    }
    return e.telemetry.get();
  }
  const std::set<std::string>& startingDeviceIDs() const override { return engine().startingDeviceIDs.get(); }
  const std::map<std::string, std::string>& deviceErrorMessages() const override {
    return engine().deviceErrorMessages.get();
  }
  // Reads each session's state once, at the time of the call; the returned map does not follow
  // later changes.
  std::map<std::string, BridgeState> sessionStates() const override {
    std::map<std::string, BridgeState> states;
    for (const auto& [id, session] : engine().activeSessions.get()) states.emplace(id, session->state.get());
    return states;
  }
  bool isBridgeLive(const std::string& identifier) const override { return engine().isBridgeLive(identifier); }
  BridgeState bridgeState(const std::string& identifier) const override { return engine().bridgeState(identifier); }
  // Asks the engine for the session by profile id or UDID; with none found the answer is empty
  // rather than zeroed figures.
  std::optional<BridgeTelemetry> sessionTelemetry(const std::string& identifier) const override {
    if (auto session = engine().session(identifier)) return session->telemetry.get();
    return std::nullopt;
  }
  asio::awaitable<void> startBridge(PairedDevice device) override { return engine().startBridge(std::move(device)); }
  asio::awaitable<void> stopBridge(std::string identifier) override {
    return engine().stopBridge(std::move(identifier));
  }
  asio::awaitable<void> stopAllBridges() override { return engine().stopAllBridges(); }
  asio::awaitable<void> stopAllBridgesForTermination() override { return engine().stopAllBridgesForTermination(); }
  asio::awaitable<void> restoreActiveBridgesOnLaunch() override { return engine().restoreActiveBridgesOnLaunch(); }
  void terminateAllChildProcessesSynchronously() override { engine().terminateAllChildProcessesSynchronously(); }

 private:
  // Calls the stored function on every use, so no engine reference is kept between calls.
  BridgeEngine& engine() const { return engine_(); }

  std::function<BridgeEngine&()> engine_;
};

class SharedMeshVPN final : public MeshVPNService {
 public:
  Subscription observe(ChangeHandler onChange) override {
    auto& m = manager();
    return observeAll(onChange, m.detectedPeers(), m.isScanning());
  }
  const std::vector<VPNPeer>& detectedPeers() const override { return manager().detectedPeers().get(); }
  std::optional<VPNProviderType> providerOfPeer(const VPNPeer& peer) const override {
    // The merged list takes Tailscale's peers first, so a peer both tools
    // report came from Tailscale.
    auto& m = manager();
    for (const auto& p : m.tailscalePeers().get()) {
      if (p == peer) return VPNProviderType::tailscale;
    }
    // Reached only for a peer that is absent from Tailscale's list.
    for (const auto& p : m.netbirdPeers().get()) {
      if (p == peer) return VPNProviderType::netbird;
    }
    // A peer in neither list, for example one that a refresh has since dropped, has no provider.
    return std::nullopt;
  }
  bool isScanning() const override { return manager().isScanning().get(); }
  asio::awaitable<void> refreshAllPeers() override { return manager().refreshAllPeers(); }
  asio::awaitable<VPNProviderManager::DeviceProbeResult> probeTargetDevice(std::string ip,
                                                                            int preferredPort) override {
    return manager().probeTargetDevice(std::move(ip), preferredPort);
  }

 private:
  static VPNProviderManager& manager() { return VPNProviderManager::shared(); }
};

class SharedNetworkPath final : public NetworkPathService {
 public:
  Subscription observe(ChangeHandler onChange) override {
    return observeAll(onChange, monitor().currentPathDescription());
  }
  const std::string& currentPathDescription() const override { return monitor().currentPathDescription().get(); }
  void stop() override { monitor().stop(); }

 private:
  static NetworkReachabilityMonitor& monitor() { return NetworkReachabilityMonitor::shared(); }
};

}  // namespace

// Lets a caller put an engine of its choice behind the bridge interface. The function is called on
// each operation, so the engine it returns must stay alive as long as the service is used.
std::unique_ptr<BridgeService> makeBridgeService(std::function<BridgeEngine&()> engine) {
  return std::make_unique<SharedBridges>(std::move(engine));
}

// The lambda runs once, on the first call, under C++'s rule for function-local statics.
// agentServer is left null here.
Services& sharedServices() {
  // Never destroyed, like the services behind it.
  static Services* services = [] {
    auto* s = new Services();
    s->devices = new SharedDeviceList();
    // release() hands the adapter to the bundle, which is never destroyed, so the adapter is never
    // freed.
    s->bridges = makeBridgeService([]() -> BridgeEngine& { return BridgeEngine::shared(); }).release();
    s->vpn = new SharedMeshVPN();
    s->network = new SharedNetworkPath();
    s->logger = &QuorvaneLogger::shared();
    s->text = &LocalizationManager::shared();
    s->launchAtLogin = &LaunchAtLoginManager::shared();
    return s;
  }();
  return *services;
}

}  // namespace quorvane
