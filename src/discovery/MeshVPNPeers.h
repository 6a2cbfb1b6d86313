#pragma once
// Reading the mesh-VPN tools' peer lists and the Mac's interfaces. Pure
// functions over text and values; the tools themselves are run by
// VPNProviderManager.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/DeviceModels.h"

namespace quorvane {

// One address of one interface, as the interface list reports it.
struct InterfaceAddress {
  std::string name;
  bool isIPv4 = false;
  bool isUp = false;
  bool isRunning = false;
  std::optional<std::string> numericHost;  // absent when it could not be written out
};

// The Mac's interface addresses in the order the system lists them; absent
// when the list cannot be read.
std::optional<std::vector<InterfaceAddress>> readInterfaceAddresses();

// An up and running IPv4 address on a "utun*" or "tailscale*" interface within
// 100.64.0.0/10, whichever product put it there.
bool isTailscaleStyleAddress(const InterfaceAddress& address);
bool hasTailscaleStyleAddress(const std::vector<InterfaceAddress>& addresses);

// The first path naming an executable regular file.
std::optional<std::string> findExecutable(const std::vector<std::string>& paths);

// "tailscale status --json": one peer per member of "Peer", sorted iOS first,
// then online first, then by name in the order a file browser uses. Anything
// unexpected gives an empty list.
std::vector<VPNPeer> parseTailscaleStatus(std::string_view json);
// "netbird status --detail": one peer per line of at least three blank-separated
// words whose second word holds a "."; in line order.
std::vector<VPNPeer> parseNetbirdStatus(std::string_view text);
// Tailscale peers first, then Netbird; a peer whose ip is already listed is dropped.
std::vector<VPNPeer> mergePeers(const std::vector<VPNPeer>& tailscale, const std::vector<VPNPeer>& netbird);

// Each blank-separated word's first letter upper case, the rest lower case (ASCII).
std::string capitalizedWords(std::string_view text);
// Case-insensitive, digit runs compared by value: "peer9" < "peer10". <0, 0, >0.
int compareNamesNaturally(std::string_view a, std::string_view b);

}  // namespace quorvane
