#pragma once
// The bridge for one device profile: relays, proxy registrations, the tunnel
// log watcher and telemetry. All of its state belongs to the main thread.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery/NetworkReachabilityMonitor.h"
#include "bridge/BonjourProxyRegistrar.h"
#include "model/DeviceModels.h"
#include "platform/Published.h"

namespace quorvane {

class VPNProviderManager;
class CoreDeviceMonitor;
class LocalPortForwarder;
class LocalUDPForwarder;
class BonjourProxyRegistrar;
class ChildProcess;

// The waits of a bridge. Production uses the defaults; tests shrink them so a
// whole start, scan and telemetry cycle runs in well under a second.
struct SessionTimings {
  // Telemetry sampling while live.
  std::chrono::milliseconds telemetryInterval{10000};
  // First tunnel-port scan after going live, and after each RemotePairing client.
  std::chrono::milliseconds initialScanDelay{1800};
  std::chrono::milliseconds clientScanDelay{350};
  // Between the two passes of one scheduled scan.
  std::chrono::milliseconds rescanSecondPassDelay{1500};
  // A scan is not scheduled again within this time of the last one.
  std::chrono::milliseconds rescanDebounce{2000};
  // Automatic CoreDevice retries after a new tunnel endpoint are this far apart at least.
  std::chrono::milliseconds autoRetryInterval{4000};
  std::chrono::milliseconds warmUpDelayAfterLive{800};
  std::chrono::milliseconds warmUpDelayAfterTunnelRetry{250};
  std::chrono::milliseconds warmUpTimeout{12000};
  // How long the proxy registrations are watched for an immediate failure.
  std::chrono::milliseconds bonjourSettle{300};
};

// What a session reaches outside itself. The defaults are the process-wide
// services; tests put their own in place (relays listening on 127.0.0.1 while
// a stand-in phone listens on 127.0.0.2, their own device list, ...).
struct SessionEnvironment {
  VPNProviderManager* vpnManager = nullptr;    // null: VPNProviderManager::shared()
  CoreDeviceMonitor* deviceMonitor = nullptr;  // null: CoreDeviceMonitor::shared()
  // The Mac's primary LAN interface and address; null: NetworkReachabilityMonitor's resolver.
  std::function<std::optional<PrimaryLANAddress>()> resolveLocalLANIP;
  // Where the relays listen; empty: every interface.
  std::string relayListenAddress;
  // The local port the lockdown relay tries first. Xcode expects the phone's
  // own port; tests pick a free one so parallel runs never collide.
  std::uint16_t preferredLockdownPort = 62078;
  SessionTimings timings;
  // Monotonic time for the debounce and retry intervals; null: steady_clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// The RemotePairing port to try first: the stored one when it is a port,
// else a targetPort above 40000 that is not the lockdown port, else none.
std::optional<int> pairingPortHint(const PairedDevice& device);
// Further ports to advertise as RemotePairing services: of the first two
// tunnel ports, those in 1025...65535 that differ from the local pairing port.
std::vector<std::uint16_t> extraCandidatePairingPorts(const std::vector<int>& tunnelPorts,
                                                      std::uint16_t activePairingPort);

class DeviceBridgeSession : public std::enable_shared_from_this<DeviceBridgeSession> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Starts nothing. portOffset: the number of sessions the engine held when it
  // created this one; it spaces the second-choice relay ports apart. An offset
  // whose ports would fall outside 1...65535 leaves out the second choice.
  static std::shared_ptr<DeviceBridgeSession> create(PairedDevice device, int portOffset,
                                                     SessionEnvironment environment = {});
  // Ends whatever still runs: relays and child processes are owned here and
  // could never be ended by anyone else once the session is gone.
  ~DeviceBridgeSession();
  DeviceBridgeSession(const DeviceBridgeSession&) = delete;
  DeviceBridgeSession& operator=(const DeviceBridgeSession&) = delete;

  const std::string& id() const { return id_; }
  Published<PairedDevice> device;
  Published<BridgeState> state;
  Published<BridgeTelemetry> telemetry;

  // Second-choice local ports of the lockdown and RemotePairing relays; 0 when
  // the offset leaves none.
  std::uint16_t localPortLockdown() const { return localPortLockdown_; }
  std::uint16_t localPortCoreDevice() const { return localPortCoreDevice_; }

  // True when the bridge went live. Never throws. A stop() that arrives while
  // it is suspended makes it undo what it opened and end with false, off.
  asio::awaitable<bool> start();
  // Tears everything down and returns to off.
  asio::awaitable<void> stop();
  // Scans the phone's tunnel range and relays every open port one to one.
  asio::awaitable<void> rescanTunnelPorts();
  // Cancels the timer and the pending rescan and ends every child process at once.
  void terminateChildProcessesSynchronously();

  // --- tunnel-port operations (main thread) ---
  // Runs `log stream` for the pairing daemons and relays the tunnel ports its
  // lines name, towards remoteIP. Logs a warning and goes on without a
  // watcher when the tool cannot be started.
  void startTunnelPortLogWatcher(const std::string& localRelayIP, const std::string& remoteIP);
  // A one-to-one TCP and UDP relay for the port, unless it is below 1024, one
  // of the fixed relays' ports, or already has a TCP relay. Never throws.
  asio::awaitable<void> ensureTunnelForwarder(std::uint16_t port, std::string remoteIP);
  // Pre-binds TCP relays for the endpoint port and the five above it, and
  // asks CoreDevice to retry (at most once per autoRetryInterval).
  asio::awaitable<void> handleDetectedTunnelEndpointPort(std::uint16_t port, std::string remoteIP);
  // Queues two scan passes after the delay; debounced, and a no-op once the
  // tunnel is reported established.
  void scheduleDynamicTunnelScan(const std::string& reason, std::chrono::milliseconds initialDelay);

  // --- read-only views (main thread) ---
  const std::string& activeLocalRelayIP() const { return activeLocalRelayIP_; }
  std::uint16_t activeLockdownPort() const { return activeLockdownPort_; }
  std::uint16_t activePairingPort() const { return activePairingPort_; }
  bool isTunnelEstablished() const { return isTunnelEstablished_; }
  std::vector<std::uint16_t> tunnelTCPPorts() const;
  std::vector<std::uint16_t> tunnelUDPPorts() const;
  // The local ports the fixed relays listen on now (0 when not listening).
  std::uint16_t lockdownRelayListeningPort() const;
  std::uint16_t pairingRelayListeningPort() const;
  std::uint16_t pairingUDPRelayListeningPort() const;
  bool hasLogWatcher() const { return static_cast<bool>(logWatcherProcess_); }
  bool hasPendingRescan() const { return static_cast<bool>(rescanTask_); }
  std::size_t proxyProcessCount() const;
  // The records this bridge advertises right now (empty once stopped).
  std::vector<BonjourProxyRegistration> proxyRegistrations() const;

 private:
  struct WaitToken;
  class LogReader;

  DeviceBridgeSession(PairedDevice device, int portOffset, SessionEnvironment environment);

  VPNProviderManager& vpn() const;
  CoreDeviceMonitor& deviceList() const;
  TimePoint now() const;
  bool stoppedSince(std::uint64_t run) const { return run != lifecycle_; }
  void publishActiveTunnelPorts();
  std::vector<std::uint16_t> activeTunnelPortUnion() const;

  // Start steps.
  // run: the stop count the start began with; moved on by the start's own stop.
  asio::awaitable<bool> runStartSequence(std::uint64_t& run);
  void abandonStart(std::uint64_t startNumber);
  asio::awaitable<std::optional<std::uint16_t>> bindTCPRelay(std::shared_ptr<LocalPortForwarder> relay,
                                                            std::vector<std::uint16_t> candidates,
                                                            std::string remoteHost, std::uint16_t remotePort,
                                                            bool withClientHook, std::uint64_t run);
  std::function<void()> makePairingClientHook();
  void savePairingPort(int port);
  void startTelemetryLoop(const std::string& ip);

  // Detached tasks; each holds the session weakly.
  static asio::awaitable<void> telemetryLoop(std::weak_ptr<DeviceBridgeSession> weak,
                                             std::shared_ptr<WaitToken> token, std::string ip,
                                             std::uint64_t run, std::chrono::milliseconds interval);
  static asio::awaitable<void> sampleTelemetry(std::weak_ptr<DeviceBridgeSession> weak, std::string ip,
                                               std::uint64_t run);
  static asio::awaitable<void> scanTask(std::weak_ptr<DeviceBridgeSession> weak, std::shared_ptr<WaitToken> token,
                                        std::string reason, std::chrono::milliseconds initialDelay,
                                        std::chrono::milliseconds secondPassDelay);
  static asio::awaitable<void> scanPasses(std::weak_ptr<DeviceBridgeSession> weak, std::shared_ptr<WaitToken> token,
                                          std::string reason, std::chrono::milliseconds initialDelay,
                                          std::chrono::milliseconds secondPassDelay);
  static asio::awaitable<void> handleLoggedPorts(std::weak_ptr<DeviceBridgeSession> weak, std::uint64_t run,
                                                 std::vector<std::uint16_t> endpointPorts,
                                                 std::vector<std::uint16_t> fallbackPorts, std::string remoteIP);
  // True when the wait ran to its deadline, false when the token was cancelled.
  static asio::awaitable<bool> waitOnToken(std::shared_ptr<WaitToken> token, TimePoint deadline);
  static void markTunnelEstablished(const std::weak_ptr<DeviceBridgeSession>& weak, std::uint64_t run);
  static void onPairingRelayClient(const std::weak_ptr<DeviceBridgeSession>& weak);

  std::shared_ptr<LocalPortForwarder> makeTCPRelay() const;
  std::shared_ptr<LocalUDPForwarder> makeUDPRelay() const;
  void stopAllRelays();

  std::string id_;
  std::uint16_t localPortLockdown_ = 0;
  std::uint16_t localPortCoreDevice_ = 0;
  SessionEnvironment environment_;

  std::unique_ptr<BonjourProxyRegistrar> proxies_;
  std::shared_ptr<ChildProcess> logWatcherProcess_;
  std::shared_ptr<LogReader> logReader_;
  std::shared_ptr<LocalPortForwarder> forwarderLockdown_;
  std::shared_ptr<LocalPortForwarder> forwarderCoreDevice_;
  std::shared_ptr<LocalUDPForwarder> forwarderCoreDeviceUDP_;
  std::map<std::uint16_t, std::shared_ptr<LocalPortForwarder>> dynamicTunnelTCP_;
  std::map<std::uint16_t, std::shared_ptr<LocalUDPForwarder>> dynamicTunnelUDP_;
  // Tunnel relays whose start is still awaited: a stop must end them too, or
  // they would begin listening after the bridge is gone.
  std::set<std::shared_ptr<LocalPortForwarder>> startingTunnelTCP_;
  std::set<std::shared_ptr<LocalUDPForwarder>> startingTunnelUDP_;
  std::optional<TimePoint> lastAutoRetryAt_;  // none: never
  bool isTunnelEstablished_ = false;
  std::string activeLocalRelayIP_;
  std::uint16_t activeLockdownPort_ = 0;
  std::uint16_t activePairingPort_ = 0;
  std::shared_ptr<WaitToken> telemetryTimer_;
  std::shared_ptr<WaitToken> rescanTask_;
  std::optional<TimePoint> lastRescanAt_;  // none: never
  // Bumped by every stop(): work that was under way when it changed finds
  // out after its next wait and undoes what it opened.
  std::uint64_t lifecycle_ = 0;
  std::uint64_t startsBegun_ = 0;
};

}  // namespace quorvane
