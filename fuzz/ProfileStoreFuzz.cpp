// The stored device list as the device monitor loads it at start: the bytes
// under the profile key of the user defaults. Whatever is there, the monitor
// starts with a usable list, keeps unreadable bytes aside untouched, and a
// list it writes back loads again unchanged.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "FuzzQuiet.h"
#include "FuzzSupport.h"
#include "discovery/CoreDeviceMonitor.h"
#include "platform/Uuid.h"

using namespace quorvane;

namespace {

CoreDeviceMonitor::Options quietOptions() {
  CoreDeviceMonitor::Options options;
  // Nothing here may look at this machine's interfaces or network.
  options.primaryLANAddress = [] { return std::optional<std::string>(); };
  options.localAddresses = [] { return std::vector<std::string>(); };
  return options;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Whether the loader must take the bytes as a list, judged independently.
bool readable(const Bytes& bytes) {
  const auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!json.is_array()) return false;
  for (const auto& item : json) {
    if (!PairedDevice::fromJSON(item)) return false;
  }
  return true;
}

std::vector<std::string> ids(const std::vector<PairedDevice>& list) {
  std::vector<std::string> out;
  for (const auto& device : list) out.push_back(device.id);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = fuzz::quietProcess();
  (void)ready;
  const Bytes stored(data, data + size);
  auto defaults = UserDefaults::makeInMemory();
  defaults->setData(CoreDeviceMonitor::profileStorageKey, stored);

  std::vector<PairedDevice> loaded;
  try {
    CoreDeviceMonitor monitor(defaults, quietOptions());
    loaded = monitor.devices.get();
    // The list the user works from is never empty.
    FUZZ_CHECK(!loaded.empty());
    for (const auto& device : loaded) {
      FUZZ_CHECK(device.reality == DeviceReality::physical);
      FUZZ_CHECK(!isUUIDString(device.udid));
      // A profile with both addresses was split into a LAN and a manual one.
      FUZZ_CHECK(device.lanIP.empty() || device.manualIP.empty());
      for (const auto* address : {&device.lanIP, &device.manualIP}) {
        FUZZ_CHECK(!startsWith(*address, "198.18.") && !startsWith(*address, "198.19."));
      }
    }
    if (!readable(stored)) {
      // Unreadable bytes are kept as they were, and the samples are shown.
      FUZZ_CHECK(defaults->data(CoreDeviceMonitor::unreadableProfilesKey) == stored);
      FUZZ_CHECK(ids(loaded) == ids(CoreDeviceMonitor::seedProfiles({})));
    } else {
      FUZZ_CHECK(!defaults->has(CoreDeviceMonitor::unreadableProfilesKey));
    }
    monitor.persistProfiles();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "loading the stored list threw: %s\n", e.what());
    FUZZ_CHECK(!"the monitor loads any stored bytes without throwing");
  }

  // What was written back loads as the same list, and leaves the kept bytes alone.
  const auto kept = defaults->data(CoreDeviceMonitor::unreadableProfilesKey);
  CoreDeviceMonitor again(defaults, quietOptions());
  FUZZ_CHECK(again.devices.get() == loaded);
  FUZZ_CHECK(defaults->data(CoreDeviceMonitor::unreadableProfilesKey) == kept);
  return 0;
}
