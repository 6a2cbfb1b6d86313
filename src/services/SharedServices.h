#pragma once
// The services of Services.h as the process-wide instances: every call goes to
// the service's shared() accessor at the moment it is made, so nothing is
// created before it is first used and nothing is copied.
#include <functional>
#include <memory>

#include "services/Services.h"

namespace quorvane {

class BridgeEngine;

// The bundle over CoreDeviceMonitor, BridgeEngine, VPNProviderManager,
// NetworkReachabilityMonitor, QuorvaneLogger, LocalizationManager and
// LaunchAtLoginManager. agentServer stays empty until the shell fills it in.
// Main thread; the same object on every call.
Services& sharedServices();

// The bridge service over the engine `engine` gives at each call;
// sharedServices() holds the one over BridgeEngine::shared().
std::unique_ptr<BridgeService> makeBridgeService(std::function<BridgeEngine&()> engine);

// Observes several published values as one change signal.
template <typename... Values>
Subscription observeAll(const ChangeHandler& onChange, const Published<Values>&... values) {
  auto held = std::make_shared<std::vector<Subscription>>();
  (held->push_back(values.subscribe([onChange](const auto&) { onChange(); })), ...);
  return Subscription([held] { held->clear(); });
}

}  // namespace quorvane
