// Device scans: the `devicectl list devices` run, the reading of its JSON
// document, refresh and stop, the periodic timer and the merge into the list.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>

#include "discovery/CoreDeviceMonitorInternal.h"
#include "discovery/PingParser.h"
#include "model/QuorvaneLogger.h"
#include "platform/ChildProcess.h"
#include "platform/Executors.h"
#include "platform/Uuid.h"

namespace quorvane {
namespace {

using monitor_text::equalsIgnoringASCIICase;
using monitor_text::startsWith;
using json = nlohmann::json;

constexpr const char* kHostSuffix = ".coredevice.local";
// A tool that floods standard error must not fill the memory; the start of
// what it wrote is what explains the failure.
constexpr std::size_t kMaxStderrBytes = 1024 * 1024;

CoreDeviceMonitor::ScanError scanError(int code, std::string description) {
  CoreDeviceMonitor::ScanError error;
  error.code = code;
  error.description = std::move(description);
  return error;
}

// --- typed members of the devicectl document ---

const json* objectMember(const json* object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  if (it == object->end() || !it->is_object()) return nullptr;
  return &*it;
}

std::optional<std::string> textMember(const json* object, const char* key) {
  if (!object || !object->is_object()) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Present only when every element has the type; one stray element spoils it.
const json* arrayMember(const json* object, const char* key, json::value_t elementType) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  if (it == object->end() || !it->is_array()) return nullptr;
  for (const auto& element : *it) {
    if (element.type() != elementType) return nullptr;
  }
  return &*it;
}

DeviceConnectionState stateFromText(const std::string& text) {
  const std::string lower = monitor_text::asciiLowercased(text);
  if (lower == "paired") return DeviceConnectionState::paired;
  if (lower == "connected") return DeviceConnectionState::connected;
  if (lower == "disconnected") return DeviceConnectionState::disconnected;
  if (lower == "available") return DeviceConnectionState::available;
  return DeviceConnectionState::unavailable;
}

std::optional<PairedDevice> profileFromEntry(const json& entry, Date now) {
  const json* properties = objectMember(&entry, "properties");
  const json* hardware = objectMember(&entry, "hardwareProperties");
  if (!hardware) hardware = objectMember(properties, "hardware");
  const json* deviceProperties = objectMember(&entry, "deviceProperties");
  if (!deviceProperties) deviceProperties = objectMember(properties, "state");
  const json* connection = objectMember(&entry, "connectionProperties");
  if (!connection) connection = objectMember(properties, "connection");

  auto reality = textMember(hardware, "reality");
  if (!reality) reality = textMember(&entry, "reality");
  if (!equalsIgnoringASCIICase(reality.value_or(""), "physical")) return std::nullopt;

  const auto hardwareUDID = textMember(hardware, "udid");
  std::string identifier = textMember(&entry, "identifier").value_or(hardwareUDID.value_or(""));
  if (!textMember(&entry, "identifier") && !hardwareUDID) identifier = newUUIDString();
  const std::string udid = hardwareUDID.value_or(identifier);

  auto name = textMember(deviceProperties, "name");
  if (!name) name = textMember(&entry, "name");

  std::optional<std::string> osVersion;
  if (const json* software = objectMember(properties, "software")) {
    osVersion = textMember(objectMember(software, "osVersionNumber"), "stringValue");
  }
  if (!osVersion) osVersion = textMember(deviceProperties, "osVersionNumber");

  auto stateText = textMember(connection, "pairingState");
  if (!stateText) stateText = textMember(connection, "state");
  if (!stateText) stateText = textMember(&entry, "visibilityClass");

  const std::string deviceName = name.value_or("iPhone");
  std::string dashed = deviceName;
  std::replace(dashed.begin(), dashed.end(), ' ', '-');
  std::vector<std::string> hostnames{dashed + kHostSuffix, udid + kHostSuffix};
  if (!identifier.empty() && identifier != udid) hostnames.push_back(identifier + kHostSuffix);
  if (const json* potential = arrayMember(connection, "potentialHostnames", json::value_t::string)) {
    for (const auto& host : *potential) {
      const auto& text = host.get_ref<const std::string&>();
      if (std::find(hostnames.begin(), hostnames.end(), text) == hostnames.end()) hostnames.push_back(text);
    }
  }

  return PairedDevice::make(udid + "-manual", deviceName, udid, identifier.empty() ? udid : identifier,
                            textMember(hardware, "marketingName").value_or("iPhone"), osVersion.value_or("iOS 17+"),
                            DeviceReality::physical, stateFromText(stateText.value_or("")), std::move(hostnames), now,
                            VPNProviderType::tailscale, "", "", DeviceIPType::manual, kDefaultDevicePort);
}

// --- the tool run ---

// Standard error as the tool writes it, read while it runs, on the I/O thread.
struct StderrCollector {
  std::mutex mutex;
  std::string text;
  bool truncated = false;

  void append(std::string_view chunk) {
    std::lock_guard lock(mutex);
    const std::size_t room = kMaxStderrBytes - text.size();
    if (chunk.size() > room) {
      truncated = true;
      chunk = chunk.substr(0, room);
    }
    text.append(chunk);
  }

  // The text as the error's description; a cut never leaves half a character.
  std::string description() {
    std::lock_guard lock(mutex);
    std::string_view view = text;
    if (truncated) {
      for (std::size_t back = 1; back <= 3 && back <= view.size(); ++back) {
        const auto byte = static_cast<unsigned char>(view[view.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // continuation byte: keep looking for its lead
        const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (needed > back) view.remove_suffix(back);
        break;
      }
    }
    if (!isValidUtf8(view)) return "xcrun devicectl timed out or failed";
    return std::string(view);
  }
};

// The time-out of one run; the timer lives on the I/O thread, like the child's own watch.
struct TimeoutWatch {
  std::optional<asio::steady_timer> timer;
  std::atomic<bool> timedOut{false};
};

void armTimeout(const std::shared_ptr<TimeoutWatch>& watch, const std::shared_ptr<ChildProcess>& child,
                std::chrono::milliseconds timeout, std::chrono::milliseconds grace) {
  asio::post(ioContext(), [watch, weak = std::weak_ptr<ChildProcess>(child), timeout, grace] {
    watch->timer.emplace(ioContext(), timeout);
    watch->timer->async_wait([watch, weak, grace](const asio::error_code& ec) {
      if (ec) return;
      if (auto process = weak.lock(); process && process->isRunning()) {
        watch->timedOut = true;
        // SIGTERM, then SIGKILL after the grace: a tool that ignores SIGTERM still ends.
        process->terminate(grace);
      }
    });
  });
}

void disarmTimeout(const std::shared_ptr<TimeoutWatch>& watch) {
  asio::post(ioContext(), [watch] {
    if (watch->timer) watch->timer->cancel();
  });
}

// Removes the output file however the run ends, the monitor's end included.
struct RemoveOnExit {
  std::filesystem::path path;
  ~RemoveOnExit() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

Bytes readFileOrEmpty(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

void CoreDeviceMonitor::armPeriodicTimer(const std::shared_ptr<PeriodicTimer>& periodic,
                                         std::chrono::steady_clock::time_point at,
                                         std::chrono::milliseconds interval, std::weak_ptr<int> alive,
                                         CoreDeviceMonitor* monitor) {
  if (periodic->stopped) return;
  periodic->timer.expires_at(at);
  periodic->timer.async_wait([periodic, at, interval, alive, monitor](const asio::error_code& ec) {
    if (ec || periodic->stopped) return;
    postToMain([periodic, alive, monitor] {
      // The monitor is dereferenced only here, on its own thread, while it lives.
      if (alive.expired() || periodic->stopped) return;
      monitor->periodicScanTick();
    });
    armPeriodicTimer(periodic, at + interval, interval, alive, monitor);
  });
}

CoreDeviceMonitor::DeviceListResult CoreDeviceMonitor::parseDeviceCtlJSON(const Bytes& bytes) {
  std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A whole document is taken as it is (cutting at its first "{" would break
  // a document whose root is an array); otherwise whatever the tool printed
  // before the document is skipped.
  json root = json::parse(view.begin(), view.end(), nullptr, false);
  if (root.is_discarded()) {
    if (isValidUtf8(view)) {
      if (const auto brace = view.find('{'); brace != std::string_view::npos) view.remove_prefix(brace);
    }
    try {
      root = json::parse(view.begin(), view.end());
    } catch (const json::exception& e) {
      return {{}, scanError(e.id, e.what())};
    }
  }

  DeviceListResult result;
  const json* devicesArray = arrayMember(objectMember(&root, "result"), "devices", json::value_t::object);
  if (!devicesArray) return result;
  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : *devicesArray) {
    try {
      if (auto profile = profileFromEntry(entry, now)) result.devices.push_back(std::move(*profile));
    } catch (const std::exception&) {
      // Every member is type-checked before use; nothing here should throw.
    }
  }
  return result;
}

asio::awaitable<CoreDeviceMonitor::DeviceListResult> CoreDeviceMonitor::runDeviceCtlList() {
  std::filesystem::path directory = options_.temporaryDirectory;
  if (directory.empty()) {
    std::error_code ec;
    directory = std::filesystem::temp_directory_path(ec);
    if (ec) directory = "/tmp";
  }
  const RemoveOnExit output{directory / ("quorvane_devices_" + newUUIDString() + ".json")};

  auto collected = std::make_shared<StderrCollector>();
  ChildProcess::Handlers handlers;
  handlers.onStderr = [collected](std::string_view chunk) { collected->append(chunk); };
  std::error_code startError;
  auto child = ChildProcess::start(CoreDeviceTool::listDevicesCommand(output.path.string()), std::move(handlers),
                                   startError);
  if (!child) co_return DeviceListResult{{}, scanError(1, "Failed to spawn xcrun devicectl: " + startError.message())};

  activeScanProcess_ = child;
  const std::weak_ptr<int> alive = alive_;
  auto watch = std::make_shared<TimeoutWatch>();
  armTimeout(watch, child, options_.toolTimeout, options_.toolGrace);
  // The wait never blocks this thread: the child's exit is watched on the I/O thread.
  const int status = co_await child->asyncWait();
  disarmTimeout(watch);
  // A stopped scan's process may already have been replaced by a newer scan's.
  if (!alive.expired() && activeScanProcess_ == child) activeScanProcess_.reset();

  if (watch->timedOut || status != 0) co_return DeviceListResult{{}, scanError(status, collected->description())};
  co_return parseDeviceCtlJSON(readFileOrEmpty(output.path));
}

asio::awaitable<void> CoreDeviceMonitor::refreshDevices() {
  if (isScanning.get()) co_return;
  const std::uint64_t generation = ++scanGeneration_;
  const std::weak_ptr<int> alive = alive_;
  isScanning.set(true);
  lastScanError.set(std::nullopt);

  DeviceListResult result;
  try {
    result = co_await runDeviceCtlList();
  } catch (const std::exception& e) {
    result.error = scanError(1, e.what());
  }
  if (alive.expired()) co_return;
  // Stopped and overtaken by a newer scan: that one owns the flag and the error now.
  if (generation != scanGeneration_) {
    logDebug("A stopped device scan ended after a newer one had started; its result is dropped.");
    co_return;
  }

  if (result.error) {
    lastScanError.set(result.error->description);
    logError("CoreDevice enumeration failed: " + result.error->description);
    isScanning.set(false);
    co_return;
  }
  mergeScannedDevices(result.devices);
  logInfo("CoreDevice scan completed: discovered " + std::to_string(devices->size()) + " device(s).");
  isScanning.set(false);
}

void CoreDeviceMonitor::stopScan() {
  logInfo("Stopping device scan requested by user...");
  if (lanLookupTask_) {
    lanLookupTask_->cancelled = true;
    lanLookupTask_.reset();
  }
  if (activeScanProcess_) {
    if (activeScanProcess_->isRunning()) activeScanProcess_->terminate(options_.toolGrace);
    activeScanProcess_.reset();
  }
  isScanning.set(false);
}

asio::awaitable<void> CoreDeviceMonitor::firstScanThenPeriodic() {
  const std::weak_ptr<int> alive = alive_;
  co_await refreshDevices();
  if (alive.expired()) co_return;
  startPeriodicScan();
}

void CoreDeviceMonitor::startPeriodicScan() {
  stopPeriodicScan();
  auto periodic = std::make_shared<PeriodicTimer>(ioContext());
  scanTimer_ = periodic;
  const auto interval = options_.scanInterval;
  const auto first = std::chrono::steady_clock::now() + interval;
  asio::post(ioContext(), [periodic, first, interval, alive = std::weak_ptr<int>(alive_), monitor = this] {
    armPeriodicTimer(periodic, first, interval, alive, monitor);
  });
}

void CoreDeviceMonitor::stopPeriodicScan() {
  if (!scanTimer_) return;
  auto periodic = std::move(scanTimer_);
  scanTimer_.reset();
  periodic->stopped = true;
  asio::post(ioContext(), [periodic] { periodic->timer.cancel(); });
}

void CoreDeviceMonitor::periodicScanTick() {
  if (isScanning.get()) return;
  // A live bridge relies on the CoreDevice service; a scan meanwhile is skipped, not made up.
  if (isBridgeActive && isBridgeActive()) return;
  asio::co_spawn(mainExecutor(), refreshDevices(), asio::detached);
}

void CoreDeviceMonitor::mergeScannedDevices(const std::vector<PairedDevice>& scanned) {
  auto list = devices.get();
  const auto now = std::chrono::system_clock::now();
  std::set<std::string> scannedUDIDs;
  for (const auto& found : scanned) {
    // An empty UDID would tie the scan to every hand-made profile without one.
    if (found.reality != DeviceReality::physical || found.udid.empty() || isUUIDString(found.udid)) continue;
    scannedUDIDs.insert(found.udid);
    bool listed = false;
    for (auto& device : list) {
      if (device.udid != found.udid) continue;
      listed = true;
      device.state = found.state;
      device.osVersion = found.osVersion;
      device.marketingName = found.marketingName;
      device.lastSeen = now;
    }
    if (!listed) {
      PairedDevice added = found;
      added.id = found.udid + "-device";
      list.push_back(std::move(added));
    }
  }
  for (auto& device : list) {
    if (device.reality != DeviceReality::physical || startsWith(device.udid, "VPN-")) continue;
    if (!scannedUDIDs.count(device.udid)) device.state = DeviceConnectionState::unavailable;
  }
  devices.set(std::move(list));
  persistProfiles();
  enrichLANIPsInBackground();
}

}  // namespace quorvane
