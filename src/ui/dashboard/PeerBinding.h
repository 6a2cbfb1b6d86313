#pragma once
// How a mesh-VPN peer chosen on the peers tab finds its device profile, and
// what binding it writes. Pure functions over values; the dashboard applies
// the outcome to the device list.
//
// Matching compares names without regard to letter case, both trimmed. A
// profile whose name equals the peer's is preferred over any that merely
// contains it or is contained in it (an empty name contains nothing). The
// first tier that has matches decides: one match is bound, several are left
// for the person to choose from, none means the peer becomes a new profile.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "model/DeviceModels.h"
#include "model/ProfileRules.h"

namespace quorvane::ui {

struct PeerMatch {
  enum class Kind { none, one, several };
  Kind kind = Kind::none;
  // Positions in the device list, in list order: one for `one`, all of the
  // deciding tier for `several`.
  std::vector<std::size_t> candidates;
};

PeerMatch matchPeerToProfile(const std::vector<PairedDevice>& devices, const VPNPeer& peer);

// The profile after binding the peer: its address becomes the manual address
// and the route manual, so it is never taken for a local one; the LAN address,
// the port and everything else stay. The provider is the peer's when known.
PairedDevice boundProfile(PairedDevice profile, const VPNPeer& peer, std::optional<VPNProviderType> provider);

// The UDID of a profile made from a peer: "VPN-" and the peer's name in upper
// case, each run of characters other than ASCII letters and digits turned
// into one "-" (the peer's id, then "PEER", when nothing is left), made
// unique among the UDIDs of `devices` with "-2", "-3", ...
std::string derivedPeerUDID(const VPNPeer& peer, const std::vector<PairedDevice>& devices);

}  // namespace quorvane::ui
