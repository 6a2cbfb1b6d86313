// One stored device profile (and one mesh-VPN peer) decoded from JSON. The
// store is a file the user can edit and older releases wrote other layouts:
// decoding must fail cleanly or give a profile whose stored form reads back
// as the same profile.
#include <nlohmann/json.hpp>

#include <string>

#include "FuzzSupport.h"
#include "model/DeviceModels.h"

using namespace quorvane;

namespace {

template <typename T>
T readsBackAs(const T& value) {
  std::string text;
  try {
    text = value.toJSON().dump();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dump threw: %s\n", e.what());
    FUZZ_CHECK(!"decoded texts came from parsed JSON, so they are valid UTF-8");
  }
  const auto json = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(!json.is_discarded());
  auto decoded = T::fromJSON(json);
  FUZZ_CHECK(decoded.value.has_value());
  return *decoded.value;
}

bool lastSeenStored(const nlohmann::json& json) {
  if (!json.is_object()) return false;
  const auto it = json.find("lastSeen");
  return it != json.end() && !it->is_null();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  const auto ordered = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
  FUZZ_CHECK(!ordered.is_discarded());

  DecodeResult<PairedDevice> device;
  DecodeResult<PairedDevice> orderedDevice;
  try {
    device = PairedDevice::fromJSON(json);
    orderedDevice = PairedDevice::fromJSON(ordered);
  } catch (...) {
    FUZZ_CHECK(!"PairedDevice::fromJSON never throws");
  }
  // Both kinds of JSON value decode alike.
  FUZZ_CHECK(device.value.has_value() == orderedDevice.value.has_value());
  if (!device) {
    FUZZ_CHECK(!device.error.empty());
  } else {
    FUZZ_CHECK(device.error.empty());
    auto& profile = *device.value;
    // Without a stored date each decode takes the current time.
    if (!lastSeenStored(json)) orderedDevice.value->lastSeen = profile.lastSeen;
    FUZZ_CHECK(*orderedDevice.value == profile);

    const auto back = readsBackAs(profile);
    FUZZ_CHECK(back == profile);
    FUZZ_CHECK(std::hash<PairedDevice>{}(back) == std::hash<PairedDevice>{}(profile));
    // The older two-address view agrees with the route fields.
    FUZZ_CHECK(profile.remoteVPNIP() == profile.effectiveIP());
    FUZZ_CHECK(profile.detectedLANIP().value_or("") == profile.lanIP);
    // A profile without a stored id gets one from its UDID and route.
    FUZZ_CHECK(!profile.id.empty());
    (void)profile.primaryHostname();
    (void)profile.isLAN();
  }

  DecodeResult<VPNPeer> peer;
  try {
    peer = VPNPeer::fromJSON(json);
  } catch (...) {
    FUZZ_CHECK(!"VPNPeer::fromJSON never throws");
  }
  if (peer) {
    FUZZ_CHECK(readsBackAs(*peer.value) == *peer.value);
    const auto orderedPeer = VPNPeer::fromJSON(ordered);
    FUZZ_CHECK(orderedPeer.value == peer.value);
  } else {
    FUZZ_CHECK(!peer.error.empty());
  }
  return 0;
}
