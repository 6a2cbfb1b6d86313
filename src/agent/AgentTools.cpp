/*
 * Runs the agent tools behind a single dispatcher that strips the optional prefix and picks one of
 * six tools by exact name. Each tool validates its parameters where it was called, then hands its
 * service work to a small coroutine sent to the main executor through onMain, and builds its JSON
 * result after the hop returns. All tools share one Link through a shared_ptr copied into every
 * coroutine, so the services and the detached flag stay reachable after the AgentTools object is
 * gone. After detach, each main-thread coroutine returns an empty or default value instead of
 * touching a service.
 */
#include "agent/AgentTools.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "model/DeviceModels.h"
#include "model/ProfileRules.h"
#include "platform/Executors.h"

namespace quorvane::agent {
namespace {

using LinkPtr = std::shared_ptr<AgentTools::Link>;
using ProbeResult = VPNProviderManager::DeviceProbeResult;

// Removed at most once, so "tools/call/quorvane_list_devices" and "quorvane_list_devices" reach
// the same tool.
constexpr std::string_view kToolPrefix = "tools/call/";
constexpr const char* kNotFound = "Device not found or missing ID/UDID";

// A lone "error" key with no "success" key, unlike notFound(); used for missing parameters and
// unknown methods.
Json errorResult(std::string message) {
  Json result = Json::object();
  result["error"] = std::move(message);
  return result;
}

// The provider whose stored name matches, letter case aside; Tailscale when
// none does. The four names are ASCII, and no other character lower-cases to
// one of their letters, so an ASCII comparison decides as a Unicode one would.
VPNProviderType providerNamed(std::string_view name) {
  for (const auto provider : kAllVPNProviderTypes) {
    if (equalsIgnoringASCIICase(rawValue(provider), name)) return provider;
  }
  return VPNProviderType::tailscale;
}

// Both stored addresses are listed whatever the route; activeIPType becomes the text "Manual" or
// "LAN".
Json deviceObject(const PairedDevice& device) {
  Json item = Json::object();
  item["id"] = device.id;
  item["name"] = device.name;
  item["udid"] = device.udid;
  item["os"] = device.osVersion;
  item["state"] = std::string(rawValue(device.state));
  item["lanIP"] = device.lanIP;
  item["manualIP"] = device.manualIP;
  item["activeIPType"] = device.activeIPType == DeviceIPType::manual ? "Manual" : "LAN";
  item["effectiveIP"] = device.effectiveIP();
  item["remoteVPNIP"] = device.remoteVPNIP();
  return item;
}

// --- the main-thread halves -----------------------------------------------
// Each runs on the main executor, where all service state lives, and does
// nothing once the tools have been detached from their services.

asio::awaitable<std::vector<PairedDevice>> readDevices(LinkPtr link) {
  // An empty list makes listDevices report no devices and startBridge report not found.
  if (link->detached) co_return std::vector<PairedDevice>{};
  co_return link->services.devices->devices();
}

struct StatusSnapshot {
  BridgeState state;
  BridgeTelemetry telemetry;
  std::string statusText;
};

// One turn of the main thread, so the state, its text and the figures all
// describe the same moment. The figures are the mirrored session's own: the
// engine's overall copy is not refreshed while the bridge runs.
asio::awaitable<StatusSnapshot> readStatus(LinkPtr link) {
  StatusSnapshot snapshot;
  if (!link->detached) {
    snapshot.state = link->services.bridges->state();
    snapshot.telemetry = link->services.bridges->mirroredTelemetry();
  }
  // Computed even when detached, from a default-constructed BridgeState.
  snapshot.statusText = snapshot.state.statusText();
  co_return snapshot;
}

struct AddRequest {
  std::string name;
  std::string udid;
  std::string coreDeviceIdentifier;
  std::string lanIP;
  std::string manualIP;
  DeviceIPType route = DeviceIPType::lan;
  int port = kDefaultDevicePort;
  VPNProviderType vpn = VPNProviderType::tailscale;
};

struct AddOutcome {
  std::vector<PairedDevice> created;
  std::optional<std::string> saveFailure;
};

// The save's outcome is read in the same turn as the add, so it is this add's.
asio::awaitable<AddOutcome> addDevices(LinkPtr link, AddRequest add) {
  AddOutcome outcome;
  // Once detached, nothing is created and saveFailure stays empty, so addDevice reports success
  // with createdCount 0.
  if (link->detached) co_return outcome;
  DeviceListService& devices = *link->services.devices;
  outcome.created = devices.addCustomDevice(add.name, add.udid, add.coreDeviceIdentifier, add.lanIP, add.manualIP,
                                            add.route, add.port, add.vpn, /*splitIfBothExist=*/true);
  // Read only when something was created, so an add that creates nothing never reports a save
  // failure.
  if (!outcome.created.empty()) outcome.saveFailure = devices.lastSaveFailure();
  co_return outcome;
}

// The values as the list would store them (it trims), against its rules.
std::optional<ProfileRefusal> addRefusal(const AddRequest& add) {
  // Checked in order UDID, LAN address, manual address; the first refusal is the one reported.
  if (auto refusal = udidRefusal(trimWhitespaceAndNewlines(add.udid))) return refusal;
  if (auto refusal = addressRefusal(ProfileRefusal::Field::lanIP, trimWhitespaceAndNewlines(add.lanIP))) {
    return refusal;
  }
  return addressRefusal(ProfileRefusal::Field::manualIP, trimWhitespaceAndNewlines(add.manualIP));
}

// How a start ended, read for the profile once the start has returned.
struct StartOutcome {
  bool isLive = false;
  std::string statusText;
  std::optional<std::string> error;
};

asio::awaitable<StartOutcome> startOnMain(LinkPtr link, PairedDevice device) {
  // Detached is checked again after the start because the main thread may detach while the start
  // is awaited.
  if (!link->detached) co_await link->services.bridges->startBridge(device);
  StartOutcome outcome;
  BridgeState state;
  if (!link->detached) {
    const BridgeService& bridges = *link->services.bridges;
    outcome.isLive = bridges.isBridgeLive(device.id);
    state = bridges.bridgeState(device.id);
    const auto& errors = bridges.deviceErrorMessages();
    // An entry keyed by this device's id becomes the error; no entry means none is reported.
    if (const auto it = errors.find(device.id); it != errors.end()) outcome.error = it->second;
  }
  outcome.statusText = state.statusText();
  co_return outcome;
}

asio::awaitable<void> stopOnMain(LinkPtr link, std::string identifier) {
  if (link->detached) co_return;
  co_await link->services.bridges->stopBridge(std::move(identifier));
}

asio::awaitable<void> stopAllOnMain(LinkPtr link) {
  if (link->detached) co_return;
  co_await link->services.bridges->stopAllBridges();
}

asio::awaitable<ProbeResult> probeOnMain(LinkPtr link, std::string ip, int port) {
  // Not reachable, port closed, the requested port echoed, RTT 0 and an empty message.
  if (link->detached) co_return ProbeResult{false, false, port, 0, ""};
  co_return co_await link->services.vpn->probeTargetDevice(std::move(ip), port);
}

template <typename T>
asio::awaitable<T> onMain(asio::awaitable<T> work) {
  // The work runs on the main executor, and the awaiting coroutine resumes on its own executor; an
  // exception thrown on main reaches the awaiting coroutine.
  return asio::co_spawn(mainExecutor(), std::move(work), asio::use_awaitable);
}

// --- the tools ----------------------------------------------------------------

asio::awaitable<Json> listDevices(LinkPtr link) {
  const std::vector<PairedDevice> devices = co_await onMain(readDevices(link));
  Json list = Json::array();
  for (const auto& device : devices) list.push_back(deviceObject(device));
  Json result = Json::object();
  result["devices"] = std::move(list);
  co_return result;
}

asio::awaitable<Json> bridgeStatus(LinkPtr link) {
  const StatusSnapshot snapshot = co_await onMain(readStatus(link));
  Json result = Json::object();
  result["isLive"] = snapshot.state.isLive();
  result["statusText"] = snapshot.statusText;
  result["pingRTTMs"] = snapshot.telemetry.pingRTTMs;
  result["packetLossPercent"] = snapshot.telemetry.packetLossPercent;
  result["bytesTransferred"] = snapshot.telemetry.bytesTransferred;
  result["uptime"] = snapshot.telemetry.uptimeFormatted();
  co_return result;
}

asio::awaitable<Json> addDevice(LinkPtr link, Json params) {
  const auto udid = stringParam(params, "udid");
  // A UDID of blanks would be stored empty and then count as the same phone
  // as every other such profile.
  if (!udid || trimWhitespaceAndNewlines(*udid).empty()) co_return errorResult("Missing UDID parameter");
  AddRequest add;
  add.udid = *udid;
  add.name = stringParam(params, "name").value_or("iPhone");
  // Falls back to the UDID exactly as sent, not trimmed.
  add.coreDeviceIdentifier = stringParam(params, "coreDeviceIdentifier").value_or(*udid);
  add.lanIP = stringParam(params, "lanIP").value_or("");
  add.manualIP = stringParam(params, "manualIP").value_or("");
  // A missing or out-of-range port becomes the default port rather than an error.
  add.port = portParam(params, "port");
  add.vpn = providerNamed(stringParam(params, "vpn").value_or("Tailscale"));
  // A given manual address makes the profile manual-routed; the LAN address is still stored beside
  // it.
  add.route = add.manualIP.empty() ? DeviceIPType::lan : DeviceIPType::manual;
  // Refused here, before any hop to the main thread, so an invalid add never reaches the device
  // list.
  if (const auto refusal = addRefusal(add)) {
    Json result = Json::object();
    result["success"] = false;
    result["error"] = "Device not added: " + refusal->message() + ".";
    co_return result;
  }

  const AddOutcome outcome = co_await onMain(addDevices(link, std::move(add)));
  Json ids = Json::array();
  for (const auto& device : outcome.created) ids.push_back(device.id);
  Json result = Json::object();
  // False when the save failed, even though the devices were created and their ids are returned.
  result["success"] = !outcome.saveFailure;
  result["createdCount"] = outcome.created.size();
  result["device_ids"] = std::move(ids);
  // Listed now, but gone after a restart: the caller must not take it as done.
  if (outcome.saveFailure) {
    result["error"] = "Device added for this session only: the device list could not be saved (" +
                      *outcome.saveFailure + "), so it will be gone after a restart.";
  }
  co_return result;
}

Json notFound() {
  Json result = Json::object();
  result["success"] = false;
  result["message"] = kNotFound;
  return result;
}

asio::awaitable<Json> startBridge(LinkPtr link, Json params) {
  const auto key = deviceKey(params);
  // The key is a non-empty string from "id", "device_id" or "udid", taken in that order.
  if (!key || key->empty()) co_return notFound();
  const std::vector<PairedDevice> devices = co_await onMain(readDevices(link));
  const PairedDevice* found = nullptr;
  for (const auto& device : devices) {
    // Either field may match; the first matching device in list order wins.
    if (device.id == *key || device.udid == *key) {
      found = &device;
      break;
    }
  }
  if (!found) co_return notFound();

  // Only this start uses the new address; the stored profile keeps its own.
  PairedDevice bridged = *found;
  if (const auto ip = stringParam(params, "ip"); ip && !ip->empty()) {
    (bridged.activeIPType == DeviceIPType::manual ? bridged.manualIP : bridged.lanIP) = *ip;
  }
  // Built before the start, so the message and success: true are reported for a matched device
  // whatever the start does; a failure shows only in isLive, statusText and error.
  const std::string message = "Bridge started for " + bridged.name + " [" + bridged.effectiveIP() + "]";
  const StartOutcome outcome = co_await onMain(startOnMain(link, std::move(bridged)));

  Json result = Json::object();
  result["success"] = true;
  result["message"] = message;
  result["isLive"] = outcome.isLive;
  result["statusText"] = outcome.statusText;
  if (outcome.error) result["error"] = *outcome.error;
  co_return result;
}

asio::awaitable<Json> stopBridge(LinkPtr link, Json params) {
  Json result = Json::object();
  result["success"] = true;
  // An empty key counts as none: {"id": ""} stops every bridge.
  if (auto key = deviceKey(params); key && !key->empty()) {
    // The key is echoed and passed on as given, whether it is an id or a UDID.
    result["message"] = "Bridge stopped for " + *key;
    co_await onMain(stopOnMain(link, std::move(*key)));
  } else {
    result["message"] = "All bridges stopped";
    co_await onMain(stopAllOnMain(link));
  }
  co_return result;
}

asio::awaitable<Json> pingDevice(LinkPtr link, Json params) {
  auto ip = stringParam(params, "ip");
  if (!ip || ip->empty()) co_return errorResult("Missing IP parameter");
  const int port = portParam(params, "port");
  const ProbeResult probe = co_await onMain(probeOnMain(link, *ip, port));
  Json result = Json::object();
  result["ip"] = std::move(*ip);
  // The port the probe reports, which is not necessarily the one requested.
  result["port"] = probe.activePort;
  result["rttMs"] = probe.rttMs;
  result["reachable"] = probe.isReachable;
  result["portOpen"] = probe.isPortOpen;
  result["message"] = probe.message;
  co_return result;
}

}  // namespace

std::optional<std::string> stringParam(const Json& params, const char* key) {
  // On params that are not an object, find yields end(), so every key reads as absent.
  const auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> integerParam(const Json& params, const char* key) {
  const auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  // Non-negative integers parsed from JSON are stored unsigned, so this branch takes only negative
  // ones.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    // 9223372036854775808 and anything above it is absent rather than wrapped.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_float()) {
    // Checked before converting: the conversion of a value out of range is
    // undefined.
    const double value = it->get<double>();
    // 2^63 is exact in a double, while INT64_MAX is not: 9223372036854775807.0 rounds up to 2^63,
    // so the upper test must be >= and not >.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // 8080.0 gives 8080; 80.5, NaN and infinity give absent.
    if (!std::isfinite(value) || std::trunc(value) != value || value < -limit || value >= limit) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

int portParam(const Json& params, const char* key) {
  const auto value = integerParam(params, key);
  // 0 and 70000 both give the default port; 443 gives 443.
  if (!value || *value < 1 || *value > 65535) return kDefaultDevicePort;
  return static_cast<int>(*value);
}

std::optional<std::string> deviceKey(const Json& params) {
  for (const char* key : {"id", "device_id", "udid"}) {
    if (auto value = stringParam(params, key)) return value;
  }
  return std::nullopt;
}

// The Link is shared so that coroutines still running keep it alive after AgentTools is destroyed.
AgentTools::AgentTools(Services services) : link_(std::make_shared<Link>(Link{services, false})) {}

// Only sets the flag; each main-thread coroutine reads it before it uses a service.
void AgentTools::detach() { link_->detached = true; }

asio::awaitable<Json> AgentTools::executeMethod(std::string method, Json params) const {
  // Copied before the first suspension, so the tools keep their own reference to the Link and do
  // not reach it through this object after resuming.
  const LinkPtr link = link_;
  std::string_view tool = method;
  if (tool.starts_with(kToolPrefix)) tool.remove_prefix(kToolPrefix.size());
  if (tool == "quorvane_list_devices") co_return co_await listDevices(link);
  if (tool == "quorvane_bridge_status") co_return co_await bridgeStatus(link);
  if (tool == "quorvane_add_device") co_return co_await addDevice(link, std::move(params));
  if (tool == "quorvane_start_bridge") co_return co_await startBridge(link, std::move(params));
  if (tool == "quorvane_stop_bridge") co_return co_await stopBridge(link, std::move(params));
  if (tool == "quorvane_ping_device") co_return co_await pingDevice(link, std::move(params));
  // Echoes the full method, prefix included.
  co_return errorResult("Unknown method: " + method);
}

}  // namespace quorvane::agent
