/*
 * Checks a device profile against the rules the store applies when it loads, and returns the first
 * broken rule as a ProfileRefusal. A refusal can give itself as a text-table key or as an English
 * message. udidRefusal and addressRefusal each test one value. profileRefusal runs them in a fixed
 * order and stops at the first failure, and peerBindingRefusal tests a VPN peer's trimmed address
 * as a manual address.
 */
#include "model/ProfileRules.h"

#include "platform/Uuid.h"

namespace quorvane {

// lanIP and manualIP share one key. A reality refusal leaves the switch and gets nullopt.
std::optional<std::string_view> ProfileRefusal::textKey() const {
  switch (field) {
    case Field::udid:
      return "device.err_udid_is_uuid";
    case Field::lanIP:
    case Field::manualIP:
      return "device.err_proxy_address";
    case Field::reality:
      break;
  }
  return std::nullopt;
}

std::string ProfileRefusal::message() const {
  switch (field) {
    case Field::udid:
      return "udid \"" + value +
             "\" is a UUID: that is a CoreDevice identifier, not a UDID, and the device list would drop it at the "
             "next launch";
    case Field::lanIP:
    case Field::manualIP:
      return std::string(field == Field::lanIP ? "lanIP" : "manualIP") + " \"" + value +
             "\" lies in 198.18.0.0/15, the stand-in addresses of proxy tools, not an address of the device; the "
             "device list would empty it at the next launch";
    case Field::reality:
      break;
  }
  // Reached for reality, whose refusal carries an empty value, so the message quotes none.
  return "the profile is not a physical device, and the device list keeps only physical devices";
}

bool isProxyStandInAddress(std::string_view address) {
  return address.starts_with("198.18.") || address.starts_with("198.19.");
}

std::optional<ProfileRefusal> udidRefusal(std::string_view udid) {
  // A UDID that is not shaped like a UUID passes.
  if (!isUUIDString(std::string(udid))) return std::nullopt;
  return ProfileRefusal{ProfileRefusal::Field::udid, std::string(udid)};
}

std::optional<ProfileRefusal> addressRefusal(ProfileRefusal::Field field, std::string_view address) {
  if (!isProxyStandInAddress(address)) return std::nullopt;
  return ProfileRefusal{field, std::string(address)};
}

std::optional<ProfileRefusal> profileRefusal(const PairedDevice& profile) {
  if (auto refusal = udidRefusal(profile.udid)) return refusal;
  if (auto refusal = addressRefusal(ProfileRefusal::Field::lanIP, profile.lanIP)) return refusal;
  if (auto refusal = addressRefusal(ProfileRefusal::Field::manualIP, profile.manualIP)) return refusal;
  // The value is empty because the kind of device is not typed text.
  if (profile.reality != DeviceReality::physical) return ProfileRefusal{ProfileRefusal::Field::reality, ""};
  return std::nullopt;
}

std::optional<ProfileRefusal> peerBindingRefusal(const VPNPeer& peer) {
  // Both ways store the trimmed address on the manual route: the new profile
  // takes it as manual since no LAN range overlaps the refused ones.
  return addressRefusal(ProfileRefusal::Field::manualIP, trimWhitespaceAndNewlines(peer.ip));
}

}  // namespace quorvane
