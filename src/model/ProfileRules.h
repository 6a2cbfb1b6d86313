#pragma once
// What a device profile must hold to survive the next launch. Loading the
// store drops a profile that is not a physical device or whose UDID is a UUID
// (that is a CoreDevice identifier, never a UDID), and empties an address in
// 198.18.0.0/15 (the stand-in addresses proxy tools hand out). Every operation
// that writes a profile checks the same rules first and refuses with the
// reason, so nothing is accepted that the next launch would lose.
//
// The checks look at a value exactly as it would be stored: callers that trim
// before storing check the trimmed value.
#include <optional>
#include <string>
#include <string_view>

#include "model/DeviceModels.h"

namespace quorvane {

struct ProfileRefusal {
  enum class Field { udid, lanIP, manualIP, reality };
  Field field;
  // The refused value as it was checked.
  std::string value;

  // The text-table key of the reason shown beside the field in the windows;
  // none for the kind of device, which no window edits.
  std::optional<std::string_view> textKey() const;
  // The reason in English, naming the field as the agent's parameters do,
  // for the agent's answers and the log.
  std::string message() const;

  bool operator==(const ProfileRefusal&) const = default;
};

// 198.18.0.0/15, judged on the text as stored.
bool isProxyStandInAddress(std::string_view address);

std::optional<ProfileRefusal> udidRefusal(std::string_view udid);
// `field` is lanIP or manualIP.
std::optional<ProfileRefusal> addressRefusal(ProfileRefusal::Field field, std::string_view address);
// The first broken rule of a whole profile: UDID, LAN address, manual address,
// then the kind of device.
std::optional<ProfileRefusal> profileRefusal(const PairedDevice& profile);

// Why a mesh-VPN peer cannot be bound to a profile at all: its address, as
// either binding (a new profile or an existing one) would store it, breaks a
// rule of the store. None when it can.
std::optional<ProfileRefusal> peerBindingRefusal(const VPNPeer& peer);

}  // namespace quorvane
