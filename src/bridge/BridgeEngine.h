#pragma once
// The single owner of every bridge: one DeviceBridgeSession per bridged device
// profile, kept under the profile id. It decides whether a start may go ahead,
// replaces an older bridge of the same phone, keeps per-profile progress and
// error texts for the windows, mirrors one session into an overall state,
// remembers which bridges were live so that the next launch restores them, and
// re-routes every bridge after the Mac's network path has changed.
//
// Everything here belongs to the main thread. The engine opens no relay,
// registration or watcher itself: all of that belongs to the sessions.
#include <asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/DeviceBridgeSession.h"
#include "model/DeviceModels.h"
#include "platform/Published.h"

namespace quorvane {

class CoreDeviceMonitor;
class NetworkReachabilityMonitor;
class UserDefaults;

class BridgeEngine {
 public:
  using SessionMap = std::map<std::string, std::shared_ptr<DeviceBridgeSession>>;

  // The little the engine needs of the network path monitor.
  struct NetworkHooks {
    std::function<bool()> isConnected;
    std::function<bool()> isVPNActive;
    // Puts the engine's handler in place as the single path-change callback.
    std::function<void(std::function<void()> handler)> installPathChangeHandler;

    static NetworkHooks of(NetworkReachabilityMonitor& monitor);
  };

  struct Dependencies {
    // The standard store when null.
    std::shared_ptr<UserDefaults> defaults;
    // CoreDeviceMonitor::shared() when null.
    CoreDeviceMonitor* deviceMonitor = nullptr;
    // NetworkReachabilityMonitor::shared() when a hook is missing.
    NetworkHooks network;
    // Handed to every session; its device monitor defaults to the engine's.
    SessionEnvironment sessionEnvironment;
    // How long after the last path change the bridges are re-routed.
    std::chrono::milliseconds networkRecoveryDelay{2000};
    // Stop-all waits this long for pkill before ending it: a tool that never
    // exits must not freeze the main thread for good.
    std::chrono::milliseconds pkillTimeLimit{10000};
  };

  static constexpr const char* activeBridgeIDsStorageKey = "Quorvane_ActiveBridgeDeviceIDs_v1";

  // Created on first use over the process-wide services, never destroyed.
  static BridgeEngine& shared();

  // Installs the path-change handler and the device monitor's two hooks.
  // Main thread. Destroy only when no operation of the engine is suspended.
  explicit BridgeEngine(Dependencies dependencies);
  ~BridgeEngine();
  BridgeEngine(const BridgeEngine&) = delete;
  BridgeEngine& operator=(const BridgeEngine&) = delete;

  // Observable state, written on the main thread only.
  Published<SessionMap> activeSessions;
  Published<BridgeState> state;
  Published<BridgeTelemetry> telemetry;
  Published<std::optional<PairedDevice>> activeDevice;
  Published<std::set<std::string>> startingDeviceIDs;
  Published<std::map<std::string, std::string>> deviceErrorMessages;

  // Returns when the attempt has ended; never throws. The outcome shows in
  // deviceErrorMessages, startingDeviceIDs and the lookups below.
  asio::awaitable<void> startBridge(PairedDevice device);
  // Takes a profile id or a UDID; writes the saved list also when nothing matched.
  asio::awaitable<void> stopBridge(std::string identifier);
  asio::awaitable<void> stopAllBridges();
  // The same as stopAllBridges().
  asio::awaitable<void> stopBridge();
  // Like stopAllBridges(), but the saved list stays for the next launch.
  asio::awaitable<void> stopAllBridgesForTermination();
  // Restarts, one after another, the bridges saved as live.
  asio::awaitable<void> restoreActiveBridgesOnLaunch();
  // Ends every session's child processes at once; relays and states stay.
  void terminateAllChildProcessesSynchronously();
  // Stops every bridge of a phone just seen on the Mac's own network.
  asio::awaitable<void> excludeSameNetworkDeviceIfNeeded(std::string udid);
  asio::awaitable<void> rescanPorts(std::string identifier);

  // Lookups take a profile id or a device UDID.
  bool isBridgeLive(const std::string& identifier) const;
  bool isBridgeStarting(const std::string& identifier) const;
  BridgeState bridgeState(const std::string& identifier) const;
  std::optional<std::string> bridgeStatusStep(const std::string& identifier) const;
  BridgeTelemetry telemetryFor(const std::string& identifier) const;
  std::shared_ptr<DeviceBridgeSession> session(const std::string& identifier) const;

  bool isSameNetworkDetected() const;
  bool checkSameNetworkConflict(const std::string& remoteIP) const;

  // The saved list as stored; none when missing or not a list of texts.
  std::optional<std::vector<std::string>> savedActiveBridgeIDs() const;

 private:
  struct RecoveryJob;

  // Whether the device list holds a profile of that id.
  bool isListed(const std::string& id) const;

  asio::awaitable<void> stopBridge(std::string identifier, bool persistRemoval);
  asio::awaitable<void> stopAllBridgesInternal(bool preserveSavedIDs);
  // Stops the session and takes it out of the map when it is still there.
  asio::awaitable<void> stopAndRemove(std::shared_ptr<DeviceBridgeSession> session);
  void persistActiveBridgeIDs();
  void updateGlobalState();
  void setupNetworkAutoRecovery();
  void installDeviceMonitorHooks();
  void queueSameNetworkExclusion(const std::string& udid);
  asio::awaitable<void> runSameNetworkExclusions(std::weak_ptr<int> alive);
  void scheduleNetworkRecovery();
  void cancelNetworkRecovery();
  // A stop-all ends every re-route under way.
  void endReroutes();
  asio::awaitable<void> runNetworkRecovery(std::weak_ptr<int> alive, std::shared_ptr<RecoveryJob> job);
  void eraseSessionIfCurrent(const std::shared_ptr<DeviceBridgeSession>& session);
  bool isLocallyVisible(const std::string& udid) const;
  std::string text(const char* key) const;

  std::shared_ptr<UserDefaults> defaults_;
  CoreDeviceMonitor& deviceMonitor_;
  NetworkHooks network_;
  SessionEnvironment sessionEnvironment_;
  std::chrono::milliseconds networkRecoveryDelay_;
  std::chrono::milliseconds pkillTimeLimit_;
  std::shared_ptr<RecoveryJob> networkRecoveryTask_;
  // Re-routes past their wait, stopping and restarting bridges.
  std::set<std::shared_ptr<RecoveryJob>> reroutes_;
  // UDIDs the device monitor saw on the local network, waiting for their turn.
  std::deque<std::string> pendingExclusions_;
  bool exclusionsRunning_ = false;
  // Work queued for later holds this weakly and does nothing once the engine is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace quorvane
