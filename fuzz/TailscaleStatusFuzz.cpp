// `tailscale status --json` read into the peer list: one peer per member of
// "Peer", sorted iOS first, then online first, then by name as a file browser
// orders names. Anything unexpected gives an empty list.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "discovery/MeshVPNPeers.h"

using namespace quorvane;

namespace {

int sign(int value) { return (value > 0) - (value < 0); }

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The number of peers the document should give, judged independently.
std::size_t expectedPeers(std::string_view text) {
  const auto root = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!root.is_object()) return 0;
  const auto peers = root.find("Peer");
  if (peers == root.end() || !peers->is_object()) return 0;
  for (const auto& member : *peers) {
    if (!member.is_object()) return 0;
  }
  return peers->size();
}

// The name order must be a strict weak order, or the sort is undefined.
void checkNameOrder(const std::vector<std::string>& names) {
  const std::size_t n = std::min<std::size_t>(names.size(), 12);
  for (std::size_t i = 0; i < n; ++i) {
    FUZZ_CHECK(compareNamesNaturally(names[i], names[i]) == 0);
    for (std::size_t j = 0; j < n; ++j) {
      const int ij = sign(compareNamesNaturally(names[i], names[j]));
      FUZZ_CHECK(ij == -sign(compareNamesNaturally(names[j], names[i])));
      for (std::size_t k = 0; k < n; ++k) {
        const int jk = sign(compareNamesNaturally(names[j], names[k]));
        const int ik = sign(compareNamesNaturally(names[i], names[k]));
        if (ij <= 0 && jk <= 0) FUZZ_CHECK(ik <= 0);
        if (ij == 0 && jk == 0) FUZZ_CHECK(ik == 0);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<VPNPeer> peers;
  try {
    peers = parseTailscaleStatus(text);
  } catch (...) {
    FUZZ_CHECK(!"parseTailscaleStatus never throws");
  }
  FUZZ_CHECK(peers.size() == expectedPeers(text));

  std::vector<std::string> names;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const auto& peer = peers[i];
    FUZZ_CHECK(capitalizedWords(peer.os) == peer.os);
    names.push_back(peer.name);
    // A peer is stored and served as JSON: it must read back unchanged.
    const auto back = VPNPeer::fromJSON(nlohmann::json::parse(peer.toJSON().dump()));
    FUZZ_CHECK(back.value == peer);
    if (i == 0) continue;
    const auto& before = peers[i - 1];
    const bool iosBefore = lowerAscii(before.os).find("ios") != std::string::npos;
    const bool ios = lowerAscii(peer.os).find("ios") != std::string::npos;
    FUZZ_CHECK(iosBefore || !ios);
    if (iosBefore != ios) continue;
    FUZZ_CHECK(before.isOnline || !peer.isOnline);
    if (before.isOnline != peer.isOnline) continue;
    FUZZ_CHECK(compareNamesNaturally(before.name, peer.name) <= 0);
  }
  checkNameOrder(names);

  // Merged with itself, each address is listed once.
  const auto merged = mergePeers(peers, peers);
  for (std::size_t i = 0; i < merged.size(); ++i) {
    for (std::size_t j = i + 1; j < merged.size(); ++j) FUZZ_CHECK(merged[i].ip != merged[j].ip);
  }
  FUZZ_CHECK(merged.size() <= peers.size());
  return 0;
}
