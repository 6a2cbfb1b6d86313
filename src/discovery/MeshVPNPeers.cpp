/*
 * Turns the interface list and the mesh-VPN tools' status output into plain values. Interface
 * addresses are flattened to one entry per IPv4 address and then tested against the 100.64–127
 * range. VPNPeer lists come from a JSON document, sorted, and from line-based text, kept in line
 * order. mergePeers then joins the two lists, keeping the first peer for each ip. The local
 * helpers only change ASCII letters, so other bytes pass through unchanged.
 */
#include "discovery/MeshVPNPeers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>
#include <nlohmann/json.hpp>

#include "discovery/PingParser.h"
#include "platform/NetworkInterfaces.h"

namespace quorvane {
namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lowercased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), asciiLower);
  return out;
}

// Line break characters: LF, VT, FF, CR, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR.
std::size_t lineBreakLength(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  const auto rest = text.substr(at);
  if (rest.starts_with("\xC2\x85")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> readInterfaceAddresses() {
  // The snapshot is empty when the list cannot be read, which reads as no tunnel.
  std::vector<InterfaceAddress> addresses;
  for (const auto& interface : currentInterfaces()) {
    for (const auto& ipv4 : interface.ipv4) {
      // Only interface.ipv4 is walked, so every entry is marked IPv4 and IPv6 addresses never
      // appear in the snapshot.
      addresses.push_back(InterfaceAddress{interface.name, true, interface.up, interface.running, ipv4});
    }
  }
  return addresses;
}

bool isTailscaleStyleAddress(const InterfaceAddress& address) {
  if (!address.isIPv4 || !address.isUp || !address.isRunning || !address.numericHost) return false;
  if (!address.name.starts_with("utun") && !address.name.starts_with("tailscale")) return false;
  std::vector<long long> numbers;
  std::string_view text = *address.numericHost;
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    long long value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (!part.empty() && ec == std::errc() && end == part.data() + part.size()) numbers.push_back(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return numbers.size() == 4 && numbers[0] == 100 && numbers[1] >= 64 && numbers[1] <= 127;
}

bool hasTailscaleStyleAddress(const std::vector<InterfaceAddress>& addresses) {
  return std::any_of(addresses.begin(), addresses.end(), isTailscaleStyleAddress);
}

std::optional<std::string> findExecutable(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    struct stat info {};
    // Needs both a regular file and execute permission for this process, so a directory or a file
    // without the x bit is passed over; the first match in list order wins.
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return std::nullopt;
}

std::string capitalizedWords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool atWordStart = true;
  for (char c : text) {
    // Only space, tab, LF and CR start a new word; "-" stays inside a word, so "mac-os" becomes
    // "Mac-os".
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      atWordStart = true;
      out.push_back(c);
    } else {
      out.push_back(atWordStart ? asciiUpper(c) : asciiLower(c));
      atWordStart = false;
    }
  }
  return out;
}

int compareNamesNaturally(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    // When both sides are at a digit, the whole digit runs are compared by value: leading zeros
    // are stripped (one digit is kept), then length decides, then text. "007" equals "7", and
    // scanning goes on past both runs.
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t endA = i;
      std::size_t endB = j;
      while (endA < a.size() && isDigit(a[endA])) ++endA;
      while (endB < b.size() && isDigit(b[endB])) ++endB;
      auto runA = a.substr(i, endA - i);
      auto runB = b.substr(j, endB - j);
      while (runA.size() > 1 && runA.front() == '0') runA.remove_prefix(1);
      while (runB.size() > 1 && runB.front() == '0') runB.remove_prefix(1);
      // Without leading zeros, a longer run is the larger number, so "10" against "9" gives 1
      // without any integer conversion that could overflow.
      if (runA.size() != runB.size()) return runA.size() < runB.size() ? -1 : 1;
      if (const int c = runA.compare(runB); c != 0) return c < 0 ? -1 : 1;
      i = endA;
      j = endB;
      continue;
    }
    const auto ca = static_cast<unsigned char>(asciiLower(a[i]));
    const auto cb = static_cast<unsigned char>(asciiLower(b[j]));
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // One name ended inside a shared prefix: the shorter sorts first, so "peer" comes before
  // "peer1".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::vector<VPNPeer> parseTailscaleStatus(std::string_view json) {
  try {
    // With allow_exceptions set to false, malformed JSON comes back as a discarded value rather
    // than a throw. ordered_json keeps the "Peer" members in document order, and the stable sort
    // keeps that order among equal keys.
    const auto root = nlohmann::ordered_json::parse(json.begin(), json.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) return {};
    const auto found = root.find("Peer");
    if (found == root.end() || !found->is_object()) return {};
    // A single non-object member rejects the whole document; it is not just that peer that is
    // skipped.
    for (const auto& [key, member] : found->items()) {
      if (!member.is_object()) return {};
    }
    std::vector<VPNPeer> peers;
    for (const auto& [key, member] : found->items()) {
      VPNPeer peer;
      peer.id = key;
      const auto hostName = member.find("HostName");
      peer.name = (hostName != member.end() && hostName->is_string()) ? hostName->get<std::string>() : "Unknown";
      const auto os = member.find("OS");
      peer.os = capitalizedWords((os != member.end() && os->is_string()) ? os->get<std::string>() : "");
      const auto online = member.find("Online");
      peer.isOnline = online != member.end() && online->is_boolean() && online->get<bool>();
      std::vector<std::string> ips;
      const auto list = member.find("TailscaleIPs");
      // The list is used only when every element is a string; one other element leaves ips empty,
      // and then ip becomes "".
      if (list != member.end() && list->is_array() &&
          std::all_of(list->begin(), list->end(), [](const auto& v) { return v.is_string(); })) {
        for (const auto& v : *list) ips.push_back(v.template get<std::string>());
      }
      // Takes the first entry without a colon, otherwise the first entry, and "" when there is
      // none.
      const auto v4 = std::find_if(ips.begin(), ips.end(),
                                   [](const std::string& ip) { return ip.find(':') == std::string::npos; });
      peer.ip = v4 != ips.end() ? *v4 : (ips.empty() ? "" : ips.front());
      peers.push_back(std::move(peer));
    }
    // Peers whose lowercased os contains "ios" come first, then online before offline, then
    // natural name order.
    std::stable_sort(peers.begin(), peers.end(), [](const VPNPeer& a, const VPNPeer& b) {
      const bool iosA = lowercased(a.os).find("ios") != std::string::npos;
      const bool iosB = lowercased(b.os).find("ios") != std::string::npos;
      if (iosA != iosB) return iosA;
      if (a.isOnline != b.isOnline) return a.isOnline;
      return compareNamesNaturally(a.name, b.name) < 0;
    });
    return peers;
  } catch (...) {
    return {};
  }
}

std::vector<VPNPeer> parseNetbirdStatus(std::string_view text) {
  // Invalid UTF-8 gives no peers. In valid text the multi-byte break sequences can only be whole
  // characters, so they never split one.
  if (!isValidUtf8(text)) return {};
  std::vector<VPNPeer> peers;
  std::size_t lineStart = 0;
  const auto takeLine = [&](std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    // Splits on single spaces and drops empty pieces, so a run of spaces acts as one separator;
    // tabs stay inside pieces.
    while (at <= line.size()) {
      const auto blank = line.find(' ', at);
      const auto piece = line.substr(at, blank == std::string_view::npos ? std::string_view::npos : blank - at);
      if (!piece.empty()) pieces.push_back(piece);
      if (blank == std::string_view::npos) break;
      at = blank + 1;
    }
    if (pieces.size() < 3 || pieces[1].find('.') == std::string_view::npos) return;
    VPNPeer peer;
    peer.id = std::string(pieces[1]);
    peer.name = std::string(pieces[0]);
    peer.ip = std::string(pieces[1]);
    peer.os = "Netbird Peer";
    peer.isOnline = lowercased(line).find("connected") != std::string::npos;
    peers.push_back(std::move(peer));
  };
  for (std::size_t i = 0; i < text.size();) {
    // CR LF counts as two breaks with an empty line between them, which takeLine drops because it
    // has fewer than three pieces.
    if (const auto n = lineBreakLength(text, i)) {
      takeLine(text.substr(lineStart, i - lineStart));
      i += n;
      lineStart = i;
    } else {
      ++i;
    }
  }
  // The text after the last break is a line too, so output without a trailing newline still gives
  // its last peer.
  takeLine(text.substr(lineStart));
  return peers;
}

std::vector<VPNPeer> mergePeers(const std::vector<VPNPeer>& tailscale, const std::vector<VPNPeer>& netbird) {
  std::vector<VPNPeer> merged;
  std::unordered_set<std::string> seen;
  const auto add = [&](const VPNPeer& peer) {
    // insert().second is false for an ip already seen, so the earlier list wins; all peers with an
    // empty ip collapse into the first one.
    if (seen.insert(peer.ip).second) merged.push_back(peer);
  };
  for (const auto& peer : tailscale) add(peer);
  for (const auto& peer : netbird) add(peer);
  return merged;
}

}  // namespace quorvane
