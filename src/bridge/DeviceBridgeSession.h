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
#include <string>
#include <vector>

#include "model/DeviceModels.h"
#include "platform/Published.h"

namespace quorvane {

class VPNProviderManager;
class CoreDeviceMonitor;

// What a session reaches outside itself. The defaults are the process-wide
// services; tests put their own in place (relays listening on 127.0.0.1 while
// a stand-in phone listens on 127.0.0.2, their own device list, ...).
struct SessionEnvironment {
  VPNProviderManager* vpnManager = nullptr;       // null: VPNProviderManager::shared()
  CoreDeviceMonitor* deviceMonitor = nullptr;     // null: CoreDeviceMonitor::shared()
  // The Mac's primary LAN address; null: NetworkReachabilityMonitor's resolver.
  std::function<std::optional<std::string>()> resolveLocalLANIP;
  // Where the relays listen; empty: every interface.
  std::string relayListenAddress;
};

class DeviceBridgeSession : public std::enable_shared_from_this<DeviceBridgeSession> {
 public:
  static std::shared_ptr<DeviceBridgeSession> create(PairedDevice device, int portOffset,
                                                     SessionEnvironment environment = {});
  ~DeviceBridgeSession();

  const std::string& id() const { return id_; }
  Published<PairedDevice> device;
  Published<BridgeState> state;
  Published<BridgeTelemetry> telemetry;

  std::uint16_t localPortLockdown() const { return localPortLockdown_; }
  std::uint16_t localPortCoreDevice() const { return localPortCoreDevice_; }

  // True when the bridge went live. Never throws.
  asio::awaitable<bool> start();
  // Tears everything down and returns to off.
  asio::awaitable<void> stop();
  asio::awaitable<void> rescanTunnelPorts();
  // Cancels the timer and the pending rescan and ends every child process at once.
  void terminateChildProcessesSynchronously();

 private:
  DeviceBridgeSession(PairedDevice device, int portOffset, SessionEnvironment environment);

  std::string id_;
  std::uint16_t localPortLockdown_ = 0;
  std::uint16_t localPortCoreDevice_ = 0;
  SessionEnvironment environment_;
};

}  // namespace quorvane
