#pragma once
// Follows the machine's network path: whether it is connected, whether a VPN
// tunnel or Wi-Fi is in use, the path's interfaces, the primary LAN interface
// and IPv4 address, and a one-line localised description of the path.
//
// Interfaces are read on a strand of the I/O context, at start and after each
// path event; the result is handed to the main thread, where the published
// fields change and the single change listener, the bridge engine, is told
// when the path changed in a way that matters to bridges.
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/LocalizationManager.h"
#include "platform/NetworkInterfaces.h"
#include "platform/Published.h"

namespace quorvane {

struct PrimaryLANAddress {
  std::string interface;
  std::string ip;
  bool operator==(const PrimaryLANAddress&) const = default;
};

// What one reading of the interface list says about the path.
struct NetworkPath {
  bool isConnected = false;
  bool isVPNActive = false;
  bool isWiFiActive = false;
  std::vector<std::string> activeInterfaces;  // in the system's order
  std::optional<PrimaryLANAddress> primary;
  bool operator==(const NetworkPath&) const = default;
};

class NetworkReachabilityMonitor {
 public:
  using TextLookup = std::function<std::string(std::string_view key, const std::vector<TextArg>& args)>;

  struct Dependencies {
    std::shared_ptr<PathEventSource> events;
    // Called on the I/O context and, once, on the main thread at creation.
    std::function<std::vector<NetworkInterface>()> readInterfaces;
    TextLookup text;
    // Subscribes to interface-language changes; the description is rendered
    // again after each one. Main thread.
    std::function<Subscription(std::function<void()> onChange)> observeLanguage;

    // Netlink events, the real interface list, the shared text lookup and language.
    static Dependencies standard();
  };

  // Created on first use, on the main thread; never destroyed.
  static NetworkReachabilityMonitor& shared();

  // Creates and starts; main thread.
  explicit NetworkReachabilityMonitor(Dependencies dependencies);
  ~NetworkReachabilityMonitor();
  NetworkReachabilityMonitor(const NetworkReachabilityMonitor&) = delete;
  NetworkReachabilityMonitor& operator=(const NetworkReachabilityMonitor&) = delete;

  // Observable state; written only on the main thread.
  const Published<bool>& isConnected() const { return isConnected_; }
  const Published<bool>& isVPNActive() const { return isVPNActive_; }
  const Published<bool>& isWiFiActive() const { return isWiFiActive_; }
  const Published<std::vector<std::string>>& activeInterfaces() const { return activeInterfaces_; }
  const Published<std::string>& currentPathDescription() const { return currentPathDescription_; }
  const Published<std::optional<std::string>>& localLANIP() const { return localLANIP_; }
  const Published<std::optional<std::string>>& localLANInterface() const { return localLANInterface_; }

  bool hasEvaluatedPath() const { return hasEvaluatedPath_; }
  const std::string& lastSignature() const { return lastSignature_; }

  // The single change listener, called on the main thread from within the
  // evaluation, after the published fields and the description are updated;
  // only when the signature changed, never on the first evaluation. Main thread.
  std::function<void()> onNetworkPathChanged;

  // Begins following the path (creation already did); main thread.
  void start();
  // No update is applied and no listener call happens after this, not even for
  // one already queued. The published fields keep their last values. Main thread.
  void stop();

  // The primary LAN IPv4 address of this machine from its interface list; any thread.
  static std::optional<PrimaryLANAddress> resolvePrimaryLocalLANIP();
  // The same choice from a given list: up and running, not loopback, an
  // interface that can be the LAN (no tunnels, container bridges, point-to-point
  // or link-only interfaces), an IPv4 address that is not loopback, link-local,
  // benchmarking or carrier-grade NAT; en0 first, then other en*, then the rest,
  // by name in string order, the interface's first such address.
  static std::optional<PrimaryLANAddress> resolvePrimaryLocalLANIP(const std::vector<NetworkInterface>& interfaces);
  // The path as seen in a list: its interfaces are those that are up, running,
  // not loopback or container bridges, with an IPv4 or a non-link-local IPv6 address.
  static NetworkPath evaluatePath(const std::vector<NetworkInterface>& interfaces);
  // "connected|vpn|wifi|interface|ip"; what the change listener is told about.
  static std::string pathSignature(const NetworkPath& path);
  // Inside 100.64.0.0/10, the range mesh VPNs hand out.
  static bool isTailscaleCGNAT(std::string_view ip);

 private:
  std::function<void()> evaluationRequest(std::uint64_t generation);
  void processPath(const std::vector<NetworkInterface>& interfaces);
  void refreshLocalizedPathDescription();
  std::string text(std::string_view key, const std::vector<TextArg>& args = {}) const;

  Published<bool> isConnected_{false};
  Published<bool> isVPNActive_{false};
  Published<bool> isWiFiActive_{false};
  Published<std::vector<std::string>> activeInterfaces_;
  Published<std::string> currentPathDescription_;
  Published<std::optional<std::string>> localLANIP_;
  Published<std::optional<std::string>> localLANInterface_;

  Dependencies deps_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::string lastSignature_;
  bool hasEvaluatedPath_ = false;
  bool running_ = false;
  // Bumped by start() and stop(); an update carrying an older value is dropped.
  std::uint64_t generation_ = 0;
  // Work handed to the main thread holds this weakly and does nothing once the
  // monitor is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  Subscription languageCancellable_;
};

}  // namespace quorvane
