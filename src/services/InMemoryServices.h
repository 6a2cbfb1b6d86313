#pragma once
// Services held in memory: the device list is a real list over an in-memory
// store, while the engine, the mesh-VPN service, the path monitor and the agent
// server's status are stand-ins whose every state can be set by hand and whose
// slow operations can be held open. For tests, the picture gallery and the
// window benchmark; nothing here starts a process or touches the network.
//
// Main thread only, like the services they stand in for: every call of a
// service operation checks that it came there, and a call from any other
// thread ends the process with a message, so that a caller that lost its hop
// to the main thread fails its tests instead of racing unseen.
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery/CoreDeviceMonitor.h"
#include "model/LaunchAtLoginManager.h"
#include "model/LocalizationManager.h"
#include "model/QuorvaneLogger.h"
#include "services/Services.h"

namespace quorvane {

// Ends the process, naming `call`, unless it runs on the main thread.
void requireMainThread(const char* call);

// A wait that lasts until the gate is opened; an open gate lets every wait
// through at once. Opening releases the waits already queued.
class Gate {
 public:
  explicit Gate(bool open = true) : open_(open) {}
  asio::awaitable<void> wait();
  void open();
  void close() { open_ = false; }
  bool isOpen() const { return open_; }
  // Waits that have not yet gone on past the gate: the held ones, and the
  // released ones whose coroutine has not run again yet (a release travels
  // through the I/O thread), so a test can wait for the held work to end.
  std::size_t waiting() const { return *unfinished_; }

 private:
  bool open_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
  // Shared with the waits, which may end after the gate is gone.
  std::shared_ptr<std::size_t> unfinished_ = std::make_shared<std::size_t>(0);
};

// The real device list over an in-memory store (or the store given), starting
// empty; its scans only record that they were asked for.
class InMemoryDeviceList final : public DeviceListService {
 public:
  InMemoryDeviceList();
  explicit InMemoryDeviceList(std::shared_ptr<UserDefaults> store);

  // The list itself: edit its published values directly to set a scene.
  CoreDeviceMonitor& monitor() { return *monitor_; }
  void setDevices(std::vector<PairedDevice> devices) { monitor_->devices.set(std::move(devices)); }
  void setScanning(bool scanning) { monitor_->isScanning.set(scanning); }
  void setLocallyVisible(std::set<std::string> udids) { monitor_->locallyVisibleBonjourUDIDs.set(std::move(udids)); }

  // What was asked of the list, in order: "refreshDevices", "stopScan",
  // "stopPeriodicScan", "update:<id>", "remove:<id>", "add:<udid>", "split:<id>".
  std::vector<std::string> calls;
  // Held closed, a refresh stays running (isScanning true) until opened.
  Gate refreshGate;

  Subscription observe(ChangeHandler onChange) override;
  const std::vector<PairedDevice>& devices() const override {
    requireMainThread("DeviceListService::devices");
    return monitor_->devices.get();
  }
  bool isScanning() const override {
    requireMainThread("DeviceListService::isScanning");
    return monitor_->isScanning.get();
  }
  const std::set<std::string>& locallyVisibleBonjourUDIDs() const override {
    requireMainThread("DeviceListService::locallyVisibleBonjourUDIDs");
    return monitor_->locallyVisibleBonjourUDIDs.get();
  }
  asio::awaitable<void> refreshDevices() override;
  void stopScan() override;
  void stopPeriodicScan() override {
    requireMainThread("DeviceListService::stopPeriodicScan");
    calls.push_back("stopPeriodicScan");
  }
  void updateDeviceProfile(PairedDevice device) override;
  void removeDevice(std::string id) override;
  PairedDevice addCustomDevice(const std::string& name, const std::string& udid,
                               const std::string& coreDeviceIdentifier, const std::string& ip, int port,
                               VPNProviderType vpn) override;
  std::vector<PairedDevice> addCustomDevice(const std::string& name, const std::string& udid,
                                            const std::string& coreDeviceIdentifier, const std::string& lanIP,
                                            const std::string& manualIP, DeviceIPType activeType, int port,
                                            VPNProviderType vpn, bool splitIfBothExist) override;
  void splitDeviceIntoLANAndManual(std::string id) override;
  std::optional<std::string> lastSaveFailure() const override { return monitor_->lastSaveFailure(); }

 private:
  std::unique_ptr<CoreDeviceMonitor> monitor_;
};

// A stand-in engine. Starts follow the engine's rules for duplicates, the
// same network and error texts; how a start ends is scripted.
class InMemoryBridges final : public BridgeService {
 public:
  struct Session {
    std::string udid;
    BridgeState state;
    BridgeTelemetry telemetry;
  };

  // Reads the same-network set of `devices`.
  explicit InMemoryBridges(DeviceListService& devices);

  // The state a start ends in; by default live at the profile's effective
  // address and port 62078. Error and off states end the session, and an
  // error's message becomes the profile's error text.
  std::function<BridgeState(const PairedDevice&)> startOutcome;
  // Held closed, starts stay in progress (pairing) and stops stay pending.
  Gate startGate;
  Gate stopGate;

  // Every profile handed to startBridge and every identifier to stopBridge
  // ("*" for stop-all, "*terminate" for the termination stop), in order.
  std::vector<PairedDevice> started;
  std::vector<std::string> stopped;
  int restoreCalls = 0;
  int terminateCalls = 0;

  // Sets a scene directly: a session (by profile id), the overall values
  // (mirroring no session), the starting ids and the error texts. Each
  // publishes a change; a session's own change leaves the overall values as
  // they are, as the engine's refresh of a session's figures does.
  void setSession(const std::string& id, Session session);
  void removeSession(const std::string& id);
  void setOverall(BridgeState state, BridgeTelemetry telemetry = {});
  void setStarting(std::set<std::string> ids) { starting_.set(std::move(ids)); }
  void setErrors(std::map<std::string, std::string> texts) { errors_.set(std::move(texts)); }
  const std::map<std::string, Session>& sessions() const { return sessions_.get(); }

  Subscription observe(ChangeHandler onChange) override;
  BridgeState state() const override {
    requireMainThread("BridgeService::state");
    return state_.get();
  }
  BridgeTelemetry telemetry() const override {
    requireMainThread("BridgeService::telemetry");
    return telemetry_.get();
  }
  BridgeTelemetry mirroredTelemetry() const override;
  const std::set<std::string>& startingDeviceIDs() const override {
    requireMainThread("BridgeService::startingDeviceIDs");
    return starting_.get();
  }
  const std::map<std::string, std::string>& deviceErrorMessages() const override {
    requireMainThread("BridgeService::deviceErrorMessages");
    return errors_.get();
  }
  std::map<std::string, BridgeState> sessionStates() const override;
  bool isBridgeLive(const std::string& identifier) const override;
  BridgeState bridgeState(const std::string& identifier) const override;
  std::optional<BridgeTelemetry> sessionTelemetry(const std::string& identifier) const override;
  asio::awaitable<void> startBridge(PairedDevice device) override;
  asio::awaitable<void> stopBridge(std::string identifier) override;
  asio::awaitable<void> stopAllBridges() override;
  asio::awaitable<void> stopAllBridgesForTermination() override;
  asio::awaitable<void> restoreActiveBridgesOnLaunch() override;
  void terminateAllChildProcessesSynchronously() override {
    requireMainThread("BridgeService::terminateAllChildProcessesSynchronously");
    ++terminateCalls;
  }

 private:
  const Session* find(const std::string& identifier) const;
  // The overall state mirrors a live session, else any session, else off.
  void refreshOverall();
  void publishOverall(BridgeState state, BridgeTelemetry telemetry);

  DeviceListService& devices_;
  Published<std::map<std::string, Session>> sessions_;
  Published<BridgeState> state_;
  Published<BridgeTelemetry> telemetry_;
  // The key of the session the overall values were last taken from.
  std::optional<std::string> mirrored_;
  Published<std::set<std::string>> starting_;
  Published<std::map<std::string, std::string>> errors_;
};

// A stand-in mesh-VPN service: peers and probe verdicts set by hand.
class InMemoryMeshVPN final : public MeshVPNService {
 public:
  void setPeers(std::vector<VPNPeer> peers) { peers_.set(std::move(peers)); }
  void setScanning(bool scanning) { scanning_.set(scanning); }
  // The mesh VPN each peer came from, by peer id; a peer without an entry
  // is in no current list.
  std::map<std::string, VPNProviderType> providers;
  // The verdict for an address; without one, the address is unreachable with
  // the "probe.offline" text, and activePort is the port asked for.
  std::map<std::string, VPNProviderManager::DeviceProbeResult> probeResults;
  // Peers that a refresh publishes when it ends; none: the list stays.
  std::optional<std::vector<VPNPeer>> peersAfterRefresh;
  Gate refreshGate;
  Gate probeGate;
  int refreshCalls = 0;
  // Every (address, port) probed, in order.
  std::vector<std::pair<std::string, int>> probes;

  Subscription observe(ChangeHandler onChange) override;
  const std::vector<VPNPeer>& detectedPeers() const override {
    requireMainThread("MeshVPNService::detectedPeers");
    return peers_.get();
  }
  std::optional<VPNProviderType> providerOfPeer(const VPNPeer& peer) const override;
  bool isScanning() const override {
    requireMainThread("MeshVPNService::isScanning");
    return scanning_.get();
  }
  asio::awaitable<void> refreshAllPeers() override;
  asio::awaitable<VPNProviderManager::DeviceProbeResult> probeTargetDevice(std::string ip,
                                                                            int preferredPort) override;

 private:
  Published<std::vector<VPNPeer>> peers_;
  Published<bool> scanning_{false};
};

class InMemoryNetworkPath final : public NetworkPathService {
 public:
  void setDescription(std::string text) { description_.set(std::move(text)); }
  int stopCalls = 0;

  Subscription observe(ChangeHandler onChange) override;
  const std::string& currentPathDescription() const override {
    requireMainThread("NetworkPathService::currentPathDescription");
    return description_.get();
  }
  void stop() override {
    requireMainThread("NetworkPathService::stop");
    ++stopCalls;
  }

 private:
  Published<std::string> description_;
};

class InMemoryAgentStatus final : public AgentServerStatus {
 public:
  void setRunning(bool running) { running_.set(running); }
  Subscription observe(ChangeHandler onChange) override;
  bool isRunning() const override {
    requireMainThread("AgentServerStatus::isRunning");
    return running_.get();
  }
  int port() const override {
    requireMainThread("AgentServerStatus::port");
    return 58188;
  }

 private:
  Published<bool> running_{true};
};

// A login-item service that keeps its state in memory and can refuse.
class InMemoryLoginItem final : public LoginItemService {
 public:
  bool enabled = false;
  // When set, register and unregister fail with this reason.
  std::optional<std::string> failure;
  bool isEnabled() const override { return enabled; }
  std::optional<std::string> registerApp() override;
  std::optional<std::string> unregisterApp() override;
};

// All of the above, wired together, with a logger of its own over an
// in-memory store and the process-wide text lookup (the value types read
// their texts from it, so windows and values always agree on the language).
struct InMemoryServices {
  InMemoryServices();
  InMemoryServices(const InMemoryServices&) = delete;
  InMemoryServices& operator=(const InMemoryServices&) = delete;

  InMemoryDeviceList devices;
  InMemoryBridges bridges{devices};
  InMemoryMeshVPN vpn;
  InMemoryNetworkPath network;
  InMemoryAgentStatus agentServer;
  QuorvaneLogger logger;
  InMemoryLoginItem* loginItem = nullptr;  // owned by launchAtLogin
  LaunchAtLoginManager launchAtLogin;

  Services services();
};

}  // namespace quorvane
