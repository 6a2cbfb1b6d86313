#pragma once
// What the agent tool server, the windows and the application shell use of the
// services below them. Each service is reached through a small interface, so
// that tests, the picture gallery and the benchmarks can put every engine state
// (starting, live, failed, same network) in front of a window or an agent
// without a phone. The standard implementations (SharedServices.h) forward to
// the process-wide services and hold no state of their own.
//
// Everything here is used on the main thread. observe() tells its handler, on
// the main thread and after the new value has been stored, that one of the
// service's published values changed; the handler reads what it needs afresh.
// Destroying the returned Subscription ends the observation.
#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery/VPNProviderManager.h"
#include "model/DeviceModels.h"
#include "platform/Published.h"

namespace quorvane {

class QuorvaneLogger;
class LocalizationManager;
class LaunchAtLoginManager;

using ChangeHandler = std::function<void()>;

// The device list (CoreDeviceMonitor).
class DeviceListService {
 public:
  virtual ~DeviceListService() = default;
  [[nodiscard]] virtual Subscription observe(ChangeHandler onChange) = 0;

  // In display order.
  virtual const std::vector<PairedDevice>& devices() const = 0;
  // True from the start of a device scan until it ends, fails or is stopped.
  virtual bool isScanning() const = 0;
  // UDIDs whose own Bonjour record was last seen on this machine's network.
  virtual const std::set<std::string>& locallyVisibleBonjourUDIDs() const = 0;

  // Returns at once while a scan runs; never fails.
  virtual asio::awaitable<void> refreshDevices() = 0;
  virtual void stopScan() = 0;
  // Ends the periodic scan for good (every way out of the application).
  virtual void stopPeriodicScan() = 0;

  // The writes below refuse a profile that breaks a rule of the store
  // (model/ProfileRules.h): nothing changes. Callers check first to say why.
  // An id not in the list changes nothing.
  virtual void updateDeviceProfile(PairedDevice device) = 0;
  virtual void removeDevice(std::string id) = 0;
  // One profile from one address, sorted into the LAN or the manual route.
  virtual PairedDevice addCustomDevice(const std::string& name, const std::string& udid,
                                       const std::string& coreDeviceIdentifier, const std::string& ip, int port,
                                       VPNProviderType vpn) = 0;
  // The add form: two profiles (LAN first) with both addresses and
  // splitIfBothExist, else one.
  virtual std::vector<PairedDevice> addCustomDevice(const std::string& name, const std::string& udid,
                                                    const std::string& coreDeviceIdentifier, const std::string& lanIP,
                                                    const std::string& manualIP, DeviceIPType activeType, int port,
                                                    VPNProviderType vpn, bool splitIfBothExist) = 0;
  virtual void splitDeviceIntoLANAndManual(std::string id) = 0;
  // Where and why the latest save of the list failed; none once one works.
  virtual std::optional<std::string> lastSaveFailure() const = 0;
};

// The bridge engine. Lookups take a profile id or a device UDID.
class BridgeService {
 public:
  virtual ~BridgeService() = default;
  // Also told when a session the engine holds changes its own state, so a
  // count of live sessions never lags behind.
  [[nodiscard]] virtual Subscription observe(ChangeHandler onChange) = 0;

  // The overall state and figures, mirroring one session (off and zero without one).
  virtual BridgeState state() const = 0;
  virtual BridgeTelemetry telemetry() const = 0;
  // The figures of the session the overall state mirrors, as that session
  // holds them now (its periodic refresh keeps them current); telemetry() is
  // a copy taken when the overall state was last set. telemetry() when no
  // session is mirrored.
  virtual BridgeTelemetry mirroredTelemetry() const = 0;
  virtual const std::set<std::string>& startingDeviceIDs() const = 0;
  virtual const std::map<std::string, std::string>& deviceErrorMessages() const = 0;
  // The state of every session the engine holds, by profile id, whatever the
  // state and whether or not the profile is still in the device list.
  virtual std::map<std::string, BridgeState> sessionStates() const = 0;

  virtual bool isBridgeLive(const std::string& identifier) const = 0;
  // Off when the engine holds no session for it.
  virtual BridgeState bridgeState(const std::string& identifier) const = 0;
  // The live figures of the session found for it, as the session holds them
  // now; none when there is no session.
  virtual std::optional<BridgeTelemetry> sessionTelemetry(const std::string& identifier) const = 0;

  // Each returns when the operation has ended and never throws.
  virtual asio::awaitable<void> startBridge(PairedDevice device) = 0;
  virtual asio::awaitable<void> stopBridge(std::string identifier) = 0;
  virtual asio::awaitable<void> stopAllBridges() = 0;
  // Keeps the saved list of live bridges for the next launch.
  virtual asio::awaitable<void> stopAllBridgesForTermination() = 0;
  virtual asio::awaitable<void> restoreActiveBridgesOnLaunch() = 0;
  virtual void terminateAllChildProcessesSynchronously() = 0;
};

// Mesh-VPN peers and the address probe (VPNProviderManager).
class MeshVPNService {
 public:
  virtual ~MeshVPNService() = default;
  [[nodiscard]] virtual Subscription observe(ChangeHandler onChange) = 0;

  virtual const std::vector<VPNPeer>& detectedPeers() const = 0;
  // The mesh VPN whose tool reported a peer of detectedPeers(); none for a
  // peer that is not in the current lists.
  virtual std::optional<VPNProviderType> providerOfPeer(const VPNPeer& peer) const = 0;
  virtual bool isScanning() const = 0;
  // Returns at once while a refresh runs; never fails.
  virtual asio::awaitable<void> refreshAllPeers() = 0;
  // The verdict on one address; the message is already in the interface language.
  virtual asio::awaitable<VPNProviderManager::DeviceProbeResult> probeTargetDevice(std::string ip,
                                                                                    int preferredPort) = 0;
};

// The network path monitor.
class NetworkPathService {
 public:
  virtual ~NetworkPathService() = default;
  [[nodiscard]] virtual Subscription observe(ChangeHandler onChange) = 0;
  // One line, already in the interface language.
  virtual const std::string& currentPathDescription() const = 0;
  // No path is evaluated and no network-change handler is called afterwards.
  virtual void stop() = 0;
};

// Whether the agent tool server is listening.
class AgentServerStatus {
 public:
  virtual ~AgentServerStatus() = default;
  [[nodiscard]] virtual Subscription observe(ChangeHandler onChange) = 0;
  virtual bool isRunning() const = 0;
  virtual int port() const = 0;
};

// The services one window, the agent server or the shell works with. Logger,
// text lookup and launch at login need no interface: tests build their own
// instances over an in-memory store.
struct Services {
  DeviceListService* devices = nullptr;
  BridgeService* bridges = nullptr;
  MeshVPNService* vpn = nullptr;
  NetworkPathService* network = nullptr;
  QuorvaneLogger* logger = nullptr;
  LocalizationManager* text = nullptr;
  LaunchAtLoginManager* launchAtLogin = nullptr;
  // Filled in by whoever runs the agent server; none until then.
  AgentServerStatus* agentServer = nullptr;
};

}  // namespace quorvane
