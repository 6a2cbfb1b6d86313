#pragma once
// The process-wide mesh-VPN and probing service: which mesh-VPN tools are
// installed and whether a Tailscale-style tunnel is up, the peers those tools
// report, and the reachability probes, connect probes, port scans and the
// RemotePairing and tunnel port discovery that bridge starts rely on.
//
// Main thread: every operation starts there and resumes there. The blocking
// parts (each ping, probe, scan and tool run) run in the background, detached
// from the caller: once started they run to their end.
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/MeshVPNPeers.h"
#include "model/DeviceModels.h"
#include "platform/Published.h"

namespace quorvane {

class UserDefaults;

class VPNProviderManager {
 public:
  // The verdict on one address, with its message already in the interface language.
  struct DeviceProbeResult {
    bool isReachable = false;
    bool isPortOpen = false;
    int activePort = 0;
    double rttMs = 0;
    std::string message;
    bool operator==(const DeviceProbeResult&) const = default;
  };

  struct RemotePortDiscoveryResult {
    std::optional<int> pairingPort;  // absent when nothing besides the lockdown port was found
    std::vector<int> tunnelPorts;    // ascending, without the pairing port and 62078
    bool lockdownOpen = false;
    std::vector<int> allOpenPorts;   // ascending, unique, 62078 included when open
    bool operator==(const RemotePortDiscoveryResult&) const = default;
  };

  struct PingResult {
    bool reachable = false;
    double rttMs = -1;
    bool operator==(const PingResult&) const = default;
  };

  struct PortProbeResult {
    bool isOpen = false;
    double rttMs = 0;
    bool operator==(const PortProbeResult&) const = default;
  };

  struct Dependencies {
    // The standard store when null.
    std::shared_ptr<UserDefaults> defaults;
    // The Mac's interface list; readInterfaceAddresses() when empty.
    std::function<std::optional<std::vector<InterfaceAddress>>()> interfaceAddresses;
    // Name resolution is not covered by ping's own wait: the run is ended here.
    std::chrono::milliseconds pingTimeLimit{3000};
    // A mesh-VPN tool that never exits would hold every later refresh off.
    std::chrono::milliseconds toolTimeLimit{20000};
  };

  static constexpr const char* autoStartVPNKey = "quorvane_auto_start_vpn";
  static constexpr int lockdownPort = 62078;
  static const std::vector<int>& knownRemotePairingPorts();
  static const std::vector<int>& autoAdaptProbePorts();

  // Created on first use, never destroyed.
  static VPNProviderManager& shared();

  // Sets the initial values, reads and clears the auto-start flag, and runs one
  // detection. Main thread.
  VPNProviderManager();
  explicit VPNProviderManager(Dependencies dependencies);
  VPNProviderManager(const VPNProviderManager&) = delete;
  VPNProviderManager& operator=(const VPNProviderManager&) = delete;

  // --- mesh-VPN state (main thread) ---
  const Published<bool>& isTailscaleInstalled() const { return isTailscaleInstalled_; }
  const Published<bool>& isTailscaleConnected() const { return isTailscaleConnected_; }
  const Published<bool>& isNetbirdInstalled() const { return isNetbirdInstalled_; }
  const Published<bool>& isZeroTierInstalled() const { return isZeroTierInstalled_; }
  const Published<bool>& autoStartVPN() const { return autoStartVPN_; }
  const Published<std::vector<VPNPeer>>& tailscalePeers() const { return tailscalePeers_; }
  const Published<std::vector<VPNPeer>>& netbirdPeers() const { return netbirdPeers_; }
  const Published<std::vector<VPNPeer>>& detectedPeers() const { return detectedPeers_; }
  const Published<bool>& isFetchingPeers() const { return isFetchingPeers_; }
  const Published<bool>& isScanning() const { return isScanning_; }

  // Sets the four detection flags.
  void checkInstalledCLIs();
  // Detects the tools again and re-reads the peers; a call while one runs
  // returns at once.
  asio::awaitable<void> refreshAllPeers();
  asio::awaitable<void> scanLocalMeshVPNs();
  // The flag only ever holds false: stores false whatever it is given.
  void setAutoStartVPN(bool enabled);
  asio::awaitable<void> ensureTailscaleConnected();

  // --- probes (main thread; no state) ---
  asio::awaitable<PingResult> probeTargetPing(std::string targetIP) const;
  asio::awaitable<PortProbeResult> probePortWithLatency(std::string ip, int port, double timeoutSeconds) const;
  asio::awaitable<bool> probePort(std::string ip, int port, double timeoutSeconds) const;
  asio::awaitable<bool> probeReachability(std::string ip) const;
  asio::awaitable<double> probeLatency(std::string ip) const;
  asio::awaitable<std::vector<int>> scanOpenPorts(std::string ip, std::vector<int> ports, int timeoutMs,
                                                  int batchSize) const;
  asio::awaitable<RemotePortDiscoveryResult> detectRemotePairingAndTunnelPorts(std::string ip,
                                                                               std::optional<int> preferredPairingPort,
                                                                               bool fullEphemeralFallback) const;
  asio::awaitable<std::optional<int>> detectActiveDebuggingPort(std::string ip) const;
  asio::awaitable<DeviceProbeResult> probeTargetDevice(std::string ip, int preferredPort) const;

 private:
  bool hasActiveTailscaleInterface() const;
  asio::awaitable<std::vector<VPNPeer>> fetchTailscalePeers() const;
  asio::awaitable<std::vector<VPNPeer>> fetchNetbirdPeers() const;

  Dependencies dependencies_;
  Published<bool> isTailscaleInstalled_{false};
  Published<bool> isTailscaleConnected_{false};
  Published<bool> isNetbirdInstalled_{false};
  Published<bool> isZeroTierInstalled_{false};
  Published<bool> autoStartVPN_{false};
  Published<std::vector<VPNPeer>> tailscalePeers_;
  Published<std::vector<VPNPeer>> netbirdPeers_;
  Published<std::vector<VPNPeer>> detectedPeers_;
  Published<bool> isFetchingPeers_{false};
  Published<bool> isScanning_{false};
};

}  // namespace quorvane
