#include "discovery/CoreDeviceMonitor.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>

#include "discovery/CoreDeviceMonitorInternal.h"
#include "discovery/NetworkReachabilityMonitor.h"
#include "model/ProfileRules.h"
#include "model/QuorvaneLogger.h"
#include "platform/DnsSd.h"
#include "platform/Executors.h"
#include "platform/NetworkInterfaces.h"
#include "platform/Uuid.h"

namespace quorvane {
namespace {

constexpr const char* kHostSuffix = ".coredevice.local";

// When text is shorter than prefix, substr returns all of text, which cannot then equal the longer
// prefix.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Short suffix for the ids of hand-made or split profiles, as in "<udid>-lan-" plus four
// characters; each call draws a fresh UUID.
std::string fourCharactersOfNewUUID() { return newUUIDString().substr(0, 4); }

// Makes a name usable as a host label: "Demo iPhone" becomes "Demo-iPhone", so the host is
// "Demo-iPhone.coredevice.local".
std::string replaceSpaces(std::string text) {
  std::replace(text.begin(), text.end(), ' ', '-');
  return text;
}

// The fields every hand-made profile shares.
struct HandMade {
  std::string name;
  std::string udid;
  std::string coreDeviceIdentifier;
  int port = kDefaultDevicePort;
  std::vector<std::string> hostnames;
};

// Normalises hand-entered fields: a blank name becomes "iPhone", a blank identifier falls back to
// the UDID, and a port of zero or below becomes the default. The identifier's host name is added
// only when it differs from the UDID, so no name appears twice. For example, name " My Phone " and
// UDID "U" with no identifier give "My-Phone.coredevice.local" and "U.coredevice.local".
HandMade prepareHandMade(const std::string& name, const std::string& udid, const std::string& coreDeviceIdentifier,
                         int port) {
  HandMade made;
  made.name = trimWhitespaceAndNewlines(name);
  if (made.name.empty()) made.name = "iPhone";
  made.udid = trimWhitespaceAndNewlines(udid);
  made.coreDeviceIdentifier = trimWhitespaceAndNewlines(coreDeviceIdentifier);
  if (made.coreDeviceIdentifier.empty()) made.coreDeviceIdentifier = made.udid;
  made.port = port > 0 ? port : kDefaultDevicePort;
  made.hostnames = {replaceSpaces(made.name) + kHostSuffix, made.udid + kHostSuffix};
  if (made.coreDeviceIdentifier != made.udid) made.hostnames.push_back(made.coreDeviceIdentifier + kHostSuffix);
  return made;
}

// Hand-made profiles get a fixed model "iPhone", OS "iOS 17+", physical and paired, and are last
// seen now.
PairedDevice buildHandMade(const HandMade& made, std::string id, VPNProviderType vpn, std::string lanIP,
                           std::string manualIP, DeviceIPType activeType) {
  return PairedDevice::make(std::move(id), made.name, made.udid, made.coreDeviceIdentifier, "iPhone", "iOS 17+",
                            DeviceReality::physical, DeviceConnectionState::paired, made.hostnames,
                            std::chrono::system_clock::now(), vpn, std::move(lanIP), std::move(manualIP), activeType,
                            made.port);
}

std::string addedDeviceLine(const PairedDevice& device) {
  return "Added device: " + device.name + " [" + device.udid + "] (LAN: " + device.lanIP +
         ", Manual: " + device.manualIP + ")";
}

// The next load would drop or empty what breaks a rule: such a profile is
// refused whole, with its reason logged, rather than accepted and lost.
bool refusedForTheStore(const PairedDevice& device) {
  // An empty result means the profile passes every rule; otherwise its message explains the
  // refusal.
  const auto refusal = profileRefusal(device);
  if (!refusal) return false;
  logWarning("Refused to store device " + device.name + " [" + device.udid + "]: " + refusal->message());
  return true;
}

}  // namespace

CoreDeviceMonitor& CoreDeviceMonitor::shared() {
  // Never destroyed: background work may still hand results back while the process exits.
  static auto* monitor = [] {
    // A function-local static is initialised once, even when several threads call shared() at the
    // same time.
    Options options;
    options.startScanning = true;
    options.dnsSd = DnsSd::system();
    return new CoreDeviceMonitor(UserDefaults::standard(), std::move(options));
  }();
  return *monitor;
}

CoreDeviceMonitor::CoreDeviceMonitor(std::shared_ptr<UserDefaults> defaults)
    : CoreDeviceMonitor(std::move(defaults), Options{}) {}

CoreDeviceMonitor::CoreDeviceMonitor(std::shared_ptr<UserDefaults> defaults, Options options)
    : defaults_(std::move(defaults)), options_(std::move(options)) {
  if (!options_.dnsSd) options_.dnsSd = DnsSd::unavailable();
  if (!options_.primaryLANAddress) {
    options_.primaryLANAddress = []() -> std::optional<std::string> {
      // Only the address string of the resolved primary interface is kept.
      if (auto primary = NetworkReachabilityMonitor::resolvePrimaryLocalLANIP()) return primary->ip;
      return std::nullopt;
    };
  }
  if (!options_.localAddresses) {
    options_.localAddresses = [] {
      std::vector<std::string> addresses;
      // IPv4 addresses come before IPv6 addresses within each interface, taken in interface order.
      for (const auto& interface : currentInterfaces()) {
        addresses.insert(addresses.end(), interface.ipv4.begin(), interface.ipv4.end());
        addresses.insert(addresses.end(), interface.ipv6.begin(), interface.ipv6.end());
      }
      return addresses;
    };
  }
  // The list must be loaded before any scan starts, because a scan merges into it.
  loadPersistedProfiles();
  // Without startScanning, nothing runs in the background, so constructing a monitor only reads
  // the store.
  if (!options_.startScanning) return;
  // A seeded list holds only sample devices: nothing to look up yet.
  if (!loadedSeed_) enrichLANIPsInBackground();
  // Detached on the main executor: the first scan runs, then the periodic timer starts.
  asio::co_spawn(mainExecutor(), firstScanThenPeriodic(), asio::detached);
}

CoreDeviceMonitor::~CoreDeviceMonitor() {
  // Reset first, so any work already handed back to the main thread sees the weak pointer expired
  // and changes nothing.
  alive_.reset();
  if (lanLookupTask_) lanLookupTask_->cancelled = true;
  stopPeriodicScan();
}

std::vector<PairedDevice> CoreDeviceMonitor::seedProfiles(Date now) {
  // The first two samples share one UDID and use the "-lan" and "-manual" ids that splitProfile
  // builds without short suffixes.
  auto lan = PairedDevice::make("00008110-001A2B3C4D5E801E-lan", "Demo iPhone", "00008110-001A2B3C4D5E801E",
                                "4C2E7B8A-00008110-DEMO-LAN", "iPhone 15 Pro", "iOS 17.5", DeviceReality::physical,
                                DeviceConnectionState::paired, {"Demo-iPhone.coredevice.local"}, now,
                                VPNProviderType::manual, "192.0.2.20", "", DeviceIPType::lan, kDefaultDevicePort);
  auto manual = PairedDevice::make("00008110-001A2B3C4D5E801E-manual", "Demo iPhone", "00008110-001A2B3C4D5E801E",
                                   "4C2E7B8A-00008110-DEMO-LAN", "iPhone 15 Pro", "iOS 17.5",
                                   DeviceReality::physical, DeviceConnectionState::paired,
                                   {"Demo-iPhone.coredevice.local"}, now, VPNProviderType::tailscale, "",
                                   "198.51.100.20", DeviceIPType::manual, kDefaultDevicePort);
  auto second = PairedDevice::make("00008030-000C1D2E3F40002E-manual", "Travel iPhone", "00008030-000C1D2E3F40002E",
                                   "00008030-000C1D2E3F40002E", "iPhone 13", "iOS 17.4", DeviceReality::physical,
                                   DeviceConnectionState::unavailable, {"Travel-iPhone.coredevice.local"}, now,
                                   VPNProviderType::netbird, "", "203.0.113.45", DeviceIPType::manual,
                                   kDefaultDevicePort);
  return {std::move(lan), std::move(manual), std::move(second)};
}

void CoreDeviceMonitor::loadPersistedProfiles() {
  const auto raw = defaults_->data(profileStorageKey);
  const auto now = std::chrono::system_clock::now();
  // writeIt is false when an unreadable value was kept. The main key then still holds that value
  // until the next edit of the list writes over it.
  auto useSeed = [&](bool writeIt) {
    loadedSeed_ = true;
    devices.set(seedProfiles(now));
    if (writeIt) persistProfiles();
  };

  if (!raw) {
    // A value of another type under the key is as unreadable as bad bytes,
    // and kept with what it holds: a text as its bytes, anything else as the
    // JSON text the store holds.
    if (defaults_->has(profileStorageKey)) {
      std::string content;
      if (auto text = defaults_->string(profileStorageKey)) {
        content = std::move(*text);
      } else if (auto json = defaults_->jsonText(profileStorageKey)) {
        content = std::move(*json);
      }
      keepUnreadableData(Bytes(content.begin(), content.end()));
      useSeed(false);
      return;
    }
    // Nothing stored at all: the seed is shown and written.
    useSeed(true);
    return;
  }

  std::vector<PairedDevice> decoded;
  bool readable = false;
  {
    // With exceptions off, bad JSON yields a discarded value, which fails is_array and so counts
    // as unreadable.
    auto json = nlohmann::json::parse(raw->begin(), raw->end(), nullptr, false);
    if (json.is_array()) {
      readable = true;
      for (const auto& item : json) {
        auto profile = PairedDevice::fromJSON(item);
        if (!profile) {
          // One profile that fails to decode makes the whole value unreadable; no partial list is
          // loaded.
          readable = false;
          break;
        }
        decoded.push_back(std::move(*profile.value));
      }
    }
  }
  if (!readable) {
    keepUnreadableData(*raw);
    useSeed(false);
    return;
  }

  std::vector<PairedDevice> cleaned;
  for (auto& profile : decoded) {
    if (profile.reality != DeviceReality::physical || udidRefusal(profile.udid)) continue;
    if (isProxyStandInAddress(profile.manualIP)) profile.manualIP.clear();
    if (isProxyStandInAddress(profile.lanIP)) profile.lanIP.clear();
    if (!profile.lanIP.empty() && !profile.manualIP.empty()) {
      // Fixed suffixes give the same ids on every load, for example "<udid>-lan" and
      // "<udid>-manual".
      for (auto& part : splitProfile(profile, false)) cleaned.push_back(std::move(part));
    } else {
      cleaned.push_back(std::move(profile));
    }
  }
  // Covers both "[]" and a list in which every profile was dropped: the seed is shown and written
  // over the stored value.
  if (cleaned.empty()) {
    useSeed(true);
    return;
  }
  // The cleaned list is not written back; the store changes only at the next edit.
  devices.set(std::move(cleaned));
}

void CoreDeviceMonitor::keepUnreadableData(const Bytes& raw) {
  // Every distinct unreadable value gets a key of its own: a later one never
  // replaces an earlier copy, and the same value loaded again is not copied twice.
  for (int n = 1; n <= maxUnreadableProfileCopies; ++n) {
    // n = 1 uses the bare key; n = 3 gives "..._unreadable_3".
    const std::string key = std::string(unreadableProfilesKey) + (n > 1 ? "_" + std::to_string(n) : std::string());
    if (!defaults_->has(key)) {
      defaults_->setData(key, raw);
      logWarning("Stored device profiles could not be read; they were kept under " + key +
                 " and the sample devices are shown instead.");
      return;
    }
    // The same bytes are already kept under this key, so loading them again adds no copy.
    if (defaults_->data(key) == raw) {
      logWarning("Stored device profiles could not be read; a copy is kept under " + key +
                 " and the sample devices are shown instead.");
      return;
    }
  }
  logWarning("Stored device profiles could not be read and were not kept: " +
             std::to_string(maxUnreadableProfileCopies) + " unreadable copies are kept already under " +
             unreadableProfilesKey + " and the numbered keys after it. The sample devices are shown instead; the " +
             "next change of the list replaces the unreadable value.");
}

// The LAN part keeps only lanIP and the manual VPN type; the manual part keeps only manualIP and
// the original VPN provider. All other fields are copied. With shortSuffixes, each part draws its
// own random four characters.
std::vector<PairedDevice> CoreDeviceMonitor::splitProfile(const PairedDevice& device, bool shortSuffixes) const {
  const std::string lanId = device.udid + (shortSuffixes ? "-lan-" + fourCharactersOfNewUUID() : "-lan");
  const std::string manualId = device.udid + (shortSuffixes ? "-manual-" + fourCharactersOfNewUUID() : "-manual");
  auto build = [&](std::string id, VPNProviderType vpn, std::string lanIP, std::string manualIP,
                   DeviceIPType type) {
    return PairedDevice::make(std::move(id), device.name, device.udid, device.coreDeviceIdentifier,
                              device.marketingName, device.osVersion, device.reality, device.state,
                              device.potentialHostnames, device.lastSeen, vpn, std::move(lanIP), std::move(manualIP),
                              type, device.targetPort);
  };
  return {build(lanId, VPNProviderType::manual, device.lanIP, "", DeviceIPType::lan),
          build(manualId, device.vpnProvider, "", device.manualIP, DeviceIPType::manual)};
}

bool CoreDeviceMonitor::persistProfiles() {
  std::string text;
  try {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& device : devices.get()) array.push_back(device.toJSON());
    // The replace handler turns invalid UTF-8 in strings into replacement characters instead of
    // throwing; the try still catches other encoding errors.
    text = array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    lastSaveFailure_ = std::string("the device list could not be encoded: ") + e.what();
    return false;
  }
  // A successful write clears any earlier failure.
  if (defaults_->setData(profileStorageKey, Bytes(text.begin(), text.end()))) {
    lastSaveFailure_.reset();
    return true;
  }
  lastSaveFailure_ = defaults_->lastWriteFailure().value_or("the settings could not be written");
  return false;
}

std::vector<PairedDevice> CoreDeviceMonitor::addCustomDevice(const std::string& name, const std::string& udid,
                                                             const std::string& coreDeviceIdentifier,
                                                             const std::string& lanIP, const std::string& manualIP,
                                                             DeviceIPType activeType, int port, VPNProviderType vpn,
                                                             bool splitIfBothExist) {
  const HandMade made = prepareHandMade(name, udid, coreDeviceIdentifier, port);
  const std::string lan = trimWhitespaceAndNewlines(lanIP);
  const std::string manual = trimWhitespaceAndNewlines(manualIP);

  std::vector<PairedDevice> added;
  // Both parts are checked before either is added, so a refusal leaves the list unchanged. any_of
  // stops at the first refused part, so only that part's reason is logged.
  if (splitIfBothExist && !lan.empty() && !manual.empty()) {
    added.push_back(buildHandMade(made, made.udid + "-lan-" + fourCharactersOfNewUUID(), VPNProviderType::manual, lan,
                                  "", DeviceIPType::lan));
    added.push_back(buildHandMade(made, made.udid + "-manual-" + fourCharactersOfNewUUID(), vpn, "", manual,
                                  DeviceIPType::manual));
    if (std::any_of(added.begin(), added.end(), refusedForTheStore)) return {};
    devices.modify([&](auto& list) { list.insert(list.end(), added.begin(), added.end()); });
    logInfo("Added 2 separate devices (LAN & Manual) for " + made.name + " [" + made.udid + "]");
  } else {
    added.push_back(buildHandMade(made, newUUIDString(), vpn, lan, manual, activeType));
    if (refusedForTheStore(added.front())) return {};
    devices.modify([&](auto& list) { list.push_back(added.front()); });
    logInfo(addedDeviceLine(added.front()));
  }
  // The write's result is not returned to the caller; a failure shows only in lastSaveFailure().
  persistProfiles();
  return added;
}

PairedDevice CoreDeviceMonitor::addCustomDevice(const std::string& name, const std::string& udid,
                                                const std::string& coreDeviceIdentifier, const std::string& ip,
                                                int port, VPNProviderType vpn) {
  const HandMade made = prepareHandMade(name, udid, coreDeviceIdentifier, port);
  const std::string address = trimWhitespaceAndNewlines(ip);
  const bool lan = startsWith(address, "192.168.") ||
                   (startsWith(address, "172.") && PairedDevice::isRFC1918_172(address));
  PairedDevice device = buildHandMade(made, newUUIDString(), vpn, lan ? address : "", lan ? "" : address,
                                      lan ? DeviceIPType::lan : DeviceIPType::manual);
  if (refusedForTheStore(device)) return device;
  devices.modify([&](auto& list) { list.push_back(device); });
  logInfo(addedDeviceLine(device));
  persistProfiles();
  return device;
}

void CoreDeviceMonitor::updateDeviceProfile(PairedDevice device) {
  // The rules are checked before the id is looked up, so a refused profile is logged even when its
  // id is absent.
  if (refusedForTheStore(device)) return;
  auto list = devices.get();
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.id == device.id; });
  // Unknown id: nothing is published or written.
  if (it == list.end()) return;
  *it = std::move(device);
  devices.set(std::move(list));
  persistProfiles();
}

void CoreDeviceMonitor::updateDeviceName(std::string id, const std::string& newName) {
  const std::string name = trimWhitespaceAndNewlines(newName);
  // A name that trims to empty is ignored, leaving the old one.
  if (name.empty()) return;
  auto list = devices.get();
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.id == id; });
  if (it == list.end()) return;
  it->name = name;
  devices.set(std::move(list));
  persistProfiles();
  logInfo("Updated device name for " + id + ": " + name);
}

void CoreDeviceMonitor::splitDeviceIntoLANAndManual(std::string id) {
  auto list = devices.get();
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.id == id; });
  // Only a profile with both addresses is split; otherwise nothing changes.
  if (it == list.end() || it->lanIP.empty() || it->manualIP.empty()) return;
  // Copied before erase, which invalidates it.
  const PairedDevice original = *it;
  auto parts = splitProfile(original, true);
  it = list.erase(it);
  // erase returns the position after the removed element, so inserting there puts the two parts
  // where the original stood, LAN first. Their ids take random suffixes, for example
  // "<udid>-lan-ab12".
  list.insert(it, parts.begin(), parts.end());
  devices.set(std::move(list));
  persistProfiles();
  logInfo("Split device " + original.name + " into separate LAN and Manual devices");
}

void CoreDeviceMonitor::removeDevice(std::string id) {
  auto list = devices.get();
  // Removes every profile with the id; the list is still published and written when none matched.
  std::erase_if(list, [&](const auto& d) { return d.id == id; });
  devices.set(std::move(list));
  persistProfiles();
  logInfo("Removed device: " + id);
}

bool CoreDeviceMonitor::isDeviceLocallyVisibleOnBonjour(const std::string& udid) const {
  // Reads the published set, so only UDIDs from the last applied Bonjour capture count.
  return locallyVisibleBonjourUDIDs.get().count(udid) > 0;
}

}  // namespace quorvane
