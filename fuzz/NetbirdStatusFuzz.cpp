// `netbird status --detail` read into the peer list: one peer per line of at
// least three blank-separated words whose second word holds a ".".
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "discovery/MeshVPNPeers.h"

using namespace quorvane;

namespace {

bool holdsLineBreak(std::string_view text) {
  for (std::string_view mark : {"\n", "\v", "\f", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto peers = parseNetbirdStatus(text);
  if (!fuzz::isStrictUtf8(text)) {
    FUZZ_CHECK(peers.empty());
    return 0;
  }
  std::size_t lines = 1;
  for (std::string_view mark : {"\n", "\v", "\f", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    for (auto at = text.find(mark); at != std::string_view::npos; at = text.find(mark, at + 1)) ++lines;
  }
  FUZZ_CHECK(peers.size() <= lines);

  std::size_t searchFrom = 0;
  for (const auto& peer : peers) {
    FUZZ_CHECK(!peer.name.empty() && !peer.ip.empty());
    FUZZ_CHECK(peer.ip.find('.') != std::string::npos);
    FUZZ_CHECK(peer.id == peer.ip);
    FUZZ_CHECK(peer.os == "Netbird Peer");
    for (const auto* word : {&peer.name, &peer.ip}) {
      FUZZ_CHECK(word->find(' ') == std::string::npos);
      FUZZ_CHECK(!holdsLineBreak(*word));
      // Cut on whole characters only.
      FUZZ_CHECK(fuzz::isStrictUtf8(*word));
    }
    // Peers come in line order, each from the text itself.
    const auto at = text.find(peer.name, searchFrom);
    FUZZ_CHECK(at != std::string_view::npos);
    searchFrom = at + 1;
    FUZZ_CHECK(text.find(peer.ip) != std::string_view::npos);
    const auto back = VPNPeer::fromJSON(nlohmann::json::parse(peer.toJSON().dump()));
    FUZZ_CHECK(back.value == peer);
  }

  const auto merged = mergePeers({}, peers);
  for (std::size_t i = 0; i < merged.size(); ++i) {
    for (std::size_t j = i + 1; j < merged.size(); ++j) FUZZ_CHECK(merged[i].ip != merged[j].ip);
  }
  return 0;
}
