// A "_remotepairing._tcp" record as DNS-SD hands it over on the local
// network, where anyone can announce anything: its TXT bytes, then its capture
// into the device list, then the bridge's replay of the captured identity as
// `dns-sd` arguments.
//
// Input: two bytes of port, a flags byte, the instance name, the host target
// and the resolved address (each up to "\x1f"), then the raw TXT bytes.
#include <set>
#include <string>

#include "FuzzQuiet.h"
#include "FuzzSupport.h"
#include "bridge/BonjourProxyRegistrar.h"
#include "discovery/CoreDeviceMonitor.h"

using namespace quorvane;

namespace {

constexpr const char* kUdid = "00008120-000A1B2C3D4E501E";
constexpr const char* kIdentifier = "C0FFEE00-1111-2222-3333-444455556666";

CoreDeviceMonitor::Options quietOptions() {
  CoreDeviceMonitor::Options options;
  options.primaryLANAddress = [] { return std::optional<std::string>(); };
  options.localAddresses = [] { return std::vector<std::string>{"192.168.1.5"}; };
  return options;
}

std::shared_ptr<UserDefaults> storeWithOnePhone() {
  auto defaults = UserDefaults::makeInMemory();
  const auto phone = PairedDevice::make(std::string(kUdid) + "-manual", "Test Phone", kUdid, kIdentifier, "iPhone 15",
                                        "iOS 17.4", DeviceReality::physical, DeviceConnectionState::paired,
                                        {"Test-Phone.coredevice.local"}, Date{}, VPNProviderType::tailscale, "",
                                        "100.64.0.9", DeviceIPType::manual, kDefaultDevicePort);
  const std::string text = nlohmann::ordered_json::array({phone.toJSON()}).dump();
  defaults->setData(CoreDeviceMonitor::profileStorageKey, Bytes(text.begin(), text.end()));
  return defaults;
}

std::vector<std::string> checkTXT(const std::vector<std::uint8_t>& blob) {
  const auto entries = CoreDeviceMonitor::parseTXTRecords(blob);
  std::size_t used = 0;
  std::vector<std::uint8_t> again;
  for (const auto& entry : entries) {
    FUZZ_CHECK(!entry.empty() && entry.size() <= 255);
    FUZZ_CHECK(fuzz::isStrictUtf8(entry));
    used += 1 + entry.size();
    again.push_back(static_cast<std::uint8_t>(entry.size()));
    again.insert(again.end(), entry.begin(), entry.end());
  }
  FUZZ_CHECK(used <= blob.size());
  FUZZ_CHECK(CoreDeviceMonitor::parseTXTRecords(again) == entries);
  return entries;
}

bool endsWithLower(const std::string& text, std::string_view suffix) {
  std::string lower(text);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void checkReplay(const PairedDevice& device) {
  const auto identity = chooseBonjourIdentity(device, std::nullopt);
  if (hasVerifiedCapturedIdentity(device)) {
    FUZZ_CHECK(identity.source == BonjourIdentitySource::replayed);
    FUZZ_CHECK(identity.instanceName == *device.bonjourInstanceName);
    FUZZ_CHECK(identity.txt == *device.bonjourTXTRecords);
  } else {
    FUZZ_CHECK(identity.source == BonjourIdentitySource::placeholder);
  }
  const auto registrations = buildBonjourProxyRegistrations(
      device, identity, 62078, 49152, {50001}, std::string("0a1b2c3d"), std::nullopt,
      [] { return std::string("9F4C2E7B-0000-4000-8000-000000000000"); });
  FUZZ_CHECK(!registrations.empty());
  for (const auto& registration : registrations) {
    FUZZ_CHECK(!registration.host.empty());
    FUZZ_CHECK(registration.port != 0);
    const auto args = dnsSdArguments(registration, "192.168.1.5");
    FUZZ_CHECK(args.size() == 7 + registration.txt.size());
    FUZZ_CHECK(args[0] == "-P" && args[3] == "local" && args[4] == std::to_string(registration.port));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = fuzz::quietProcess();
  (void)ready;
  fuzz::InputReader input(data, size);
  CoreDeviceMonitor::CapturedBonjourRecord record;
  record.port = (input.byte() << 8) | input.byte();
  const std::uint8_t flags = input.byte();
  record.instanceName = std::string(input.piece());
  record.hostTarget = std::string(input.piece());
  const auto resolved = input.piece();
  if (flags & 1) record.resolvedIP = std::string(resolved);
  const auto blob = input.all();
  record.txtRecords = checkTXT(std::vector<std::uint8_t>(blob.begin(), blob.end()));
  const std::optional<std::string> macLocalIP =
      (flags & 2) ? std::optional<std::string>("192.168.1.5") : std::nullopt;

  auto defaults = storeWithOnePhone();
  {
    CoreDeviceMonitor monitor(defaults, quietOptions());
    const auto before = monitor.devices.get();
    FUZZ_CHECK(before.size() == 1);
    const auto hosts = monitor.applyCapturedBonjourRecords({record}, macLocalIP);
    const auto& after = monitor.devices.get();
    FUZZ_CHECK(after.size() == 1);
    for (const auto& [udid, names] : hosts) FUZZ_CHECK(udid == kUdid && !names.empty());
    for (const auto& udid : monitor.locallyVisibleBonjourUDIDs.get()) FUZZ_CHECK(udid == kUdid);

    // Our own address, mesh-VPN addresses and CoreDevice host names never count.
    const bool excluded =
        (record.resolvedIP && (*record.resolvedIP == "192.168.1.5" || record.resolvedIP->rfind("100.", 0) == 0 ||
                               record.resolvedIP->rfind("10.0.8.", 0) == 0)) ||
        endsWithLower(record.hostTarget, ".coredevice.local") || endsWithLower(record.hostTarget, ".coredevice.local.");
    if (excluded) FUZZ_CHECK(hosts.empty());

    if (hosts.empty()) {
      FUZZ_CHECK(after == before);
    } else {
      const auto& device = after.front();
      FUZZ_CHECK(device.bonjourInstanceName == record.instanceName);
      FUZZ_CHECK(device.bonjourHostTarget == record.hostTarget);
      FUZZ_CHECK(device.lastKnownPairingPort == (record.port > 1024 ? std::optional<int>(record.port) : std::nullopt));
      if (!record.txtRecords.empty()) FUZZ_CHECK(device.bonjourTXTRecords == record.txtRecords);
    }
    checkReplay(after.front());

    // The captured identity is stored; texts that are valid UTF-8 read back unchanged.
    if (fuzz::isStrictUtf8(record.instanceName) && fuzz::isStrictUtf8(record.hostTarget)) {
      CoreDeviceMonitor reloaded(defaults, quietOptions());
      FUZZ_CHECK(reloaded.devices.get() == after);
    }
  }
  // Hand-offs to the main thread find the monitor gone; run them so they do
  // not pile up over millions of inputs. They run in order, so once a marker
  // posted after them has run, so have they. (Through the platform's own
  // loop: Asio picks its handler allocator per translation unit by include
  // order, and a queue drained here would free with the other one.)
  bool drained = false;
  postToMain([&drained] { drained = true; });
  runMainUntil([&drained] { return drained; }, std::chrono::seconds(10));
  return 0;
}
