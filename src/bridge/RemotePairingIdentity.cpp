#include "bridge/RemotePairingIdentity.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "model/QuorvaneLogger.h"
#include "platform/PropertyList.h"

namespace quorvane {
namespace {

std::mutex& locationsMutex() {
  static auto* m = new std::mutex();
  return *m;
}

PairingRecordLocations& locationsTable() {
  static auto* t = new PairingRecordLocations();
  return *t;
}

// ---- case folding -------------------------------------------------------

char32_t foldCase(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x130) return U'i';
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c % 2 == 0) ? c + 1 : c;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 0x20;
  if (c == 0x3C2) return 0x3C3;  // final sigma folds with sigma
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF)) return (c % 2 == 0) ? c + 1 : c;
  return c;
}

// Decodes UTF-8 and folds each character. A byte that does not start a valid
// sequence stands for itself outside the Unicode range, so it only ever
// matches the same byte.
std::u32string folded(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t c = 0;
    if (b0 < 0x80) {
      length = 1;
      c = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
      c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      c = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      c = b0 & 0x07;
    }
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) valid = false;
      c = (c << 6) | (b & 0x3F);
    }
    if (valid && length == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) valid = false;
    if (valid && length == 4 && (c < 0x10000 || c > 0x10FFFF)) valid = false;
    if (!valid) {
      out.push_back(0x110000 + b0);
      ++i;
      continue;
    }
    out.push_back(foldCase(c));
    i += length;
  }
  return out;
}

// ---- SipHash ------------------------------------------------------------

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

std::uint64_t readLittleEndian64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

std::string lastErrorText(const std::error_code& ec) { return ec ? ec.message() : std::string("unknown error"); }

}  // namespace

// ---- locations ----------------------------------------------------------

PairingRecordLocations PairingRecordLocations::current() {
  std::lock_guard lock(locationsMutex());
  return locationsTable();
}

PairingRecordLocations PairingRecordLocations::replace(PairingRecordLocations locations) {
  std::lock_guard lock(locationsMutex());
  return std::exchange(locationsTable(), std::move(locations));
}

RemotePairingIdentity::RemotePairingIdentity(PairingRecordLocations locations) : locations_(std::move(locations)) {}

std::filesystem::path RemotePairingIdentity::peersDirectory() const {
  return locations_.remotePairingDirectory / ("user_" + std::to_string(::getuid())) / "peers";
}

std::optional<std::filesystem::path> RemotePairingIdentity::lockdownRecordPath(std::string_view udid) const {
  // The UDID comes from outside (a device profile, an agent request): it must
  // name a file in the lockdown folder and nothing else.
  if (udid.empty() || udid == "." || udid.find("..") != std::string_view::npos ||
      udid.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  return locations_.lockdownDirectory / (std::string(udid) + ".plist");
}

// ---- peer lookup --------------------------------------------------------

std::optional<RemotePairingPeer> RemotePairingIdentity::loadMatchingRemotePairingPeer(std::string_view sanitizedName,
                                                                                      std::string_view udid,
                                                                                      std::string_view) const {
  const std::string prefix = "[" + std::string(sanitizedName) + "] ";
  const auto directory = peersDirectory();
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) {
    logWarning(prefix + "Cannot read RemotePairing peers dir (" + directory.string() + "): " + lastErrorText(ec));
    return std::nullopt;
  }

  static constexpr std::array<std::string_view, 4> keyNames = {"altIRK", "irk", "peer_alt_irk", "peerAltIRK"};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& file = it->path();
    if (file.extension() != ".plist") continue;
    const auto plist = PropertyList::readFile(file);
    if (!plist) continue;
    const auto root = plist->root();
    if (!root.isDictionary()) continue;

    RemotePairingPeer peer;
    peer.identifier = root.get("identifier").string().value_or(file.stem().string());
    peer.name = root.get("name").string().value_or("");
    peer.model = root.get("model").string().value_or("iPhone16,2");
    std::string recordUDID = root.get("udid").string().value_or(root.get("remotepairing_udid").string().value_or(""));
    for (const auto key : keyNames) {
      if (auto bytes = root.get(key).data()) {
        peer.altIRK = std::move(bytes);
        break;
      }
    }

    const bool udidMatches = !recordUDID.empty() && equalsIgnoringCase(recordUDID, udid);
    const bool nameMatches = !peer.name.empty() && !sanitizedName.empty() &&
                             (containsIgnoringCase(peer.name, sanitizedName) ||
                              containsIgnoringCase(sanitizedName, peer.name));
    if (!udidMatches && !nameMatches) continue;

    if (peer.altIRK) peer.authTag = computeRemotePairingAuthTag(*peer.altIRK, peer.identifier);
    logInfo(prefix + "Loaded RemotePairing peer plist " + file.filename().string() + ": id=" + peer.identifier +
            ", hasAltIRK=" + (peer.hasUsableAltIRK() ? "true" : "false") +
            ", authTag=" + peer.authTag.value_or("nil"));
    return peer;
  }
  return std::nullopt;
}

// ---- BUID checksum ------------------------------------------------------

std::optional<std::string> RemotePairingIdentity::computeBUIDAdler32(std::string_view udid) const {
  const auto path = lockdownRecordPath(udid);
  if (!path) return std::nullopt;
  const auto plist = PropertyList::readFile(*path);
  if (!plist || !plist->root().isDictionary()) return std::nullopt;
  const auto buid = plist->root().get("SystemBUID").string();
  if (!buid) return std::nullopt;
  return buidChecksum(*buid);
}

std::string RemotePairingIdentity::buidChecksum(std::string_view systemBUID) {
  constexpr std::uint32_t modulus = 65521;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  for (const char ch : systemBUID) {
    a = (a + static_cast<unsigned char>(ch)) % modulus;
    b = (b + a) % modulus;
  }
  const std::uint32_t checksum = (b << 16) | a;
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(checksum));
  return text;
}

// ---- authTag ------------------------------------------------------------

std::optional<std::string> RemotePairingIdentity::computeRemotePairingAuthTag(std::span<const std::uint8_t> altIRK,
                                                                             std::string_view identifier) {
  if (altIRK.size() != 16) return std::nullopt;
  const std::uint64_t k0 = readLittleEndian64(altIRK.data());
  const std::uint64_t k1 = readLittleEndian64(altIRK.data() + 8);
  const auto* message = reinterpret_cast<const std::uint8_t*>(identifier.data());
  std::uint64_t hash = sipHash24(k0, k1, std::span<const std::uint8_t>(message, identifier.size()));
  std::array<std::uint8_t, 6> tag{};
  for (auto& byte : tag) {
    byte = static_cast<std::uint8_t>(hash & 0xFF);
    hash >>= 8;
  }
  return base64Encode(tag);
}

std::uint64_t RemotePairingIdentity::sipHash24(std::uint64_t k0, std::uint64_t k1,
                                               std::span<const std::uint8_t> message) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t fullBlocks = message.size() / 8;
  for (std::size_t i = 0; i < fullBlocks; ++i) {
    const std::uint64_t m = readLittleEndian64(message.data() + i * 8);
    s.v3 ^= m;
    s.round();
    s.round();
    s.v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(message.size() & 0xFF) << 56;
  const std::size_t tail = message.size() % 8;
  for (std::size_t i = 0; i < tail; ++i) {
    last |= static_cast<std::uint64_t>(message[fullBlocks * 8 + i]) << (8 * i);
  }
  s.v3 ^= last;
  s.round();
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}


// ---- case-insensitive comparison ----------------------------------------

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  const auto h = folded(haystack);
  const auto n = folded(needle);
  return h.find(n) != std::u32string::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return folded(a) == folded(b); }

}  // namespace quorvane
