#include "model/DeviceModels.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "model/LocalizationManager.h"

namespace quorvane {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kReferenceOffsetMicros = kReferenceDateUnixOffset * kMicrosPerSecond;

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isSpaceOrNewline(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes one well-formed UTF-8 sequence at text[pos]; length 0 when the bytes
// there are not one.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {0, 0};
  }
  if (pos + len > text.size()) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

std::int64_t microsSinceUnixEpoch(Date date) {
  return std::chrono::floor<std::chrono::microseconds>(date.time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Decoding helpers. A key that is missing or null reads as absent; a key with
// the wrong JSON type stops the decoding with a reason.

struct DecodeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <typename J>
const J* present(const J& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

template <typename J>
std::optional<std::string> readString(const J& object, const char* key) {
  const J* value = present(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw DecodeFailure(std::string("\"") + key + "\" is not a text");
  return value->template get<std::string>();
}

// A whole number beyond what an int holds is held to the nearest end rather
// than failing the profile (and with it the whole list): the value is no
// valid port either way, and every user of a port checks its range.
template <typename J>
std::optional<int> readInt(const J& object, const char* key) {
  const J* value = present(object, key);
  if (!value) return std::nullopt;
  constexpr int lowest = std::numeric_limits<int>::min();
  constexpr int highest = std::numeric_limits<int>::max();
  if (value->is_number_unsigned()) {
    const auto v = value->template get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(highest) ? highest : static_cast<int>(v);
  }
  if (value->is_number_integer()) {
    const auto v = value->template get<std::int64_t>();
    return static_cast<int>(std::clamp<std::int64_t>(v, lowest, highest));
  }
  if (value->is_number_float()) {
    // A whole number written with a fraction part (62078.0) is still that
    // number; one with a real fraction is no integer.
    const double v = value->template get<double>();
    if (!std::isfinite(v) || std::trunc(v) != v) {
      throw DecodeFailure(std::string("\"") + key + "\" is not an integer");
    }
    return static_cast<int>(std::clamp<double>(v, lowest, highest));
  }
  throw DecodeFailure(std::string("\"") + key + "\" is not an integer");
}

template <typename J>
std::optional<bool> readBool(const J& object, const char* key) {
  const J* value = present(object, key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) throw DecodeFailure(std::string("\"") + key + "\" is not true or false");
  return value->template get<bool>();
}

template <typename J>
std::optional<std::vector<std::string>> readStringList(const J& object, const char* key) {
  const J* value = present(object, key);
  if (!value) return std::nullopt;
  if (!value->is_array()) throw DecodeFailure(std::string("\"") + key + "\" is not a list");
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    if (!item.is_string()) throw DecodeFailure(std::string("\"") + key + "\" holds an item that is not a text");
    out.push_back(item.template get<std::string>());
  }
  return out;
}

template <typename J>
std::optional<Date> readDate(const J& object, const char* key) {
  const J* value = present(object, key);
  if (!value) return std::nullopt;
  if (!value->is_number()) throw DecodeFailure(std::string("\"") + key + "\" is not a number of seconds");
  // A date beyond the clock's range (a distant-future sentinel, say) is held
  // to its end rather than failing the profile.
  return clampedDateFromSecondsSinceReferenceDate(value->template get<double>());
}

template <typename E, typename J>
std::optional<E> readEnum(const J& object, const char* key) {
  auto raw = readString(object, key);
  if (!raw) return std::nullopt;
  auto value = fromRaw<E>(*raw);
  if (!value) throw DecodeFailure(std::string("\"") + key + "\" holds \"" + *raw + "\", which names no case");
  return value;
}

template <typename J>
DecodeResult<PairedDevice> decodeDevice(const J& json) {
  try {
    if (!json.is_object()) return DecodeResult<PairedDevice>::failure("a device profile is not a JSON object");
    PairedDevice d;
    d.udid = readString(json, "udid").value_or("");
    d.name = readString(json, "name").value_or("iPhone");
    d.coreDeviceIdentifier = readString(json, "coreDeviceIdentifier").value_or(d.udid);
    d.marketingName = readString(json, "marketingName").value_or("iPhone");
    d.osVersion = readString(json, "osVersion").value_or("iOS 17+");
    d.reality = readEnum<DeviceReality>(json, "reality").value_or(DeviceReality::physical);
    d.state = readEnum<DeviceConnectionState>(json, "state").value_or(DeviceConnectionState::unavailable);
    d.potentialHostnames = readStringList(json, "potentialHostnames").value_or(std::vector<std::string>{});
    auto lastSeen = readDate(json, "lastSeen");
    d.lastSeen = lastSeen ? *lastSeen : std::chrono::system_clock::now();
    const auto provider = readString(json, "vpnProvider");
    d.vpnProvider = provider ? vpnProviderTypeFromRaw(*provider).value_or(VPNProviderType::manual)
                             : VPNProviderType::manual;
    d.targetPort = readInt(json, "targetPort").value_or(kDefaultDevicePort);
    d.bonjourInstanceName = readString(json, "bonjourInstanceName");
    d.bonjourHostTarget = readString(json, "bonjourHostTarget");
    d.bonjourTXTRecords = readStringList(json, "bonjourTXTRecords");
    d.lastKnownPairingPort = readInt(json, "lastKnownPairingPort");

    // Addresses: the current layout has lanIP and manualIP; older ones only
    // the two-address pair.
    const auto lan = readString(json, "lanIP");
    const auto detected = readString(json, "detectedLANIP");
    const auto manual = readString(json, "manualIP");
    const auto remote = readString(json, "remoteVPNIP");
    d.lanIP = lan ? *lan : detected.value_or("");
    if (manual) {
      d.manualIP = *manual;
    } else if (remote && !remote->empty()) {
      if (!startsWith(*remote, "192.168.")) {
        d.manualIP = *remote;
      } else if (d.lanIP.empty()) {
        // An older profile whose only address was a home-network one: it is
        // the LAN address, and dropping it would erase it on the next save.
        d.lanIP = *remote;
      }
    }
    const auto ipType = readEnum<DeviceIPType>(json, "activeIPType");
    d.activeIPType = ipType ? *ipType
                            : (!d.lanIP.empty() && d.manualIP.empty() ? DeviceIPType::lan : DeviceIPType::manual);

    const auto id = readString(json, "id");
    if (id && !id->empty()) {
      d.id = *id;
    } else {
      d.id = d.udid + (d.activeIPType == DeviceIPType::lan ? "-lan" : "-manual");
    }
    return DecodeResult<PairedDevice>::success(std::move(d));
  } catch (const DecodeFailure& failure) {
    return DecodeResult<PairedDevice>::failure(failure.what());
  } catch (const std::exception& e) {
    return DecodeResult<PairedDevice>::failure(std::string("unreadable device profile: ") + e.what());
  }
}

template <typename J>
DecodeResult<VPNPeer> decodePeer(const J& json) {
  try {
    if (!json.is_object()) return DecodeResult<VPNPeer>::failure("a peer is not a JSON object");
    const auto require = [](auto value, const char* key) {
      if (!value) throw DecodeFailure(std::string("\"") + key + "\" is missing");
      return *value;
    };
    VPNPeer peer;
    peer.id = require(readString(json, "id"), "id");
    peer.name = require(readString(json, "name"), "name");
    peer.ip = require(readString(json, "ip"), "ip");
    peer.os = require(readString(json, "os"), "os");
    peer.isOnline = require(readBool(json, "isOnline"), "isOnline");
    return DecodeResult<VPNPeer>::success(std::move(peer));
  } catch (const DecodeFailure& failure) {
    return DecodeResult<VPNPeer>::failure(failure.what());
  } catch (const std::exception& e) {
    return DecodeResult<VPNPeer>::failure(std::string("unreadable peer: ") + e.what());
  }
}

void appendTwoDigits(std::string& out, std::int64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (end - buffer < 2) out.push_back('0');
  out.append(buffer, end);
}

void hashCombine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// ---------------------------------------------------------------------------

double secondsSinceReferenceDate(Date date) {
  const std::int64_t micros = microsSinceUnixEpoch(date) - kReferenceOffsetMicros;
  return static_cast<double>(micros) / static_cast<double>(kMicrosPerSecond);
}

namespace {
// The clock counts nanoseconds in 64 bits: about 292 years either side of
// 1970. Dates are kept within this many microseconds of 1970.
constexpr double kDateLimitMicros = 9.0e15;
}  // namespace

std::optional<Date> dateFromSecondsSinceReferenceDate(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  const double micros = seconds * static_cast<double>(kMicrosPerSecond);
  if (std::fabs(micros + static_cast<double>(kReferenceOffsetMicros)) > kDateLimitMicros) return std::nullopt;
  std::int64_t whole = std::llround(micros);
  // The product may be off by a rounding step; prefer the microsecond count
  // that encodes to exactly this number, so encoding and decoding agree.
  for (std::int64_t candidate = whole - 2; candidate <= whole + 2; ++candidate) {
    if (static_cast<double>(candidate) / static_cast<double>(kMicrosPerSecond) == seconds) {
      whole = candidate;
      break;
    }
  }
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::microseconds(whole + kReferenceOffsetMicros)));
}

Date clampedDateFromSecondsSinceReferenceDate(double seconds) {
  const double offset = static_cast<double>(kReferenceOffsetMicros);
  // A second inside the limit, so that no rounding can step over it.
  const double lowest = (-kDateLimitMicros - offset) / static_cast<double>(kMicrosPerSecond) + 1;
  const double highest = (kDateLimitMicros - offset) / static_cast<double>(kMicrosPerSecond) - 1;
  if (std::isnan(seconds)) seconds = 0;
  return dateFromSecondsSinceReferenceDate(std::clamp(seconds, lowest, highest)).value_or(Date{});
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decodeAt(text, begin);
    if (len == 0 || !isSpaceOrNewline(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = decodeAt(text, start);
    if (len == 0 || start + len != end || !isSpaceOrNewline(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

// ---------------------------------------------------------------------------

std::string_view rawValue(DeviceReality value) {
  return value == DeviceReality::simulated ? "simulated" : "physical";
}

std::string_view rawValue(DeviceConnectionState value) {
  switch (value) {
    case DeviceConnectionState::available: return "available";
    case DeviceConnectionState::paired: return "paired";
    case DeviceConnectionState::connected: return "connected";
    case DeviceConnectionState::disconnected: return "disconnected";
    case DeviceConnectionState::unavailable: return "unavailable";
    case DeviceConnectionState::unknown: return "unknown";
  }
  return "unknown";
}

std::string_view rawValue(VPNProviderType value) {
  switch (value) {
    case VPNProviderType::tailscale: return "Tailscale";
    case VPNProviderType::netbird: return "Netbird";
    case VPNProviderType::zerotier: return "ZeroTier";
    case VPNProviderType::manual: return "Manual IP";
  }
  return "Manual IP";
}

std::string_view rawValue(DeviceIPType value) { return value == DeviceIPType::lan ? "LAN" : "Manual"; }

namespace {
template <typename E, std::size_t N>
std::optional<E> findRaw(const E (&cases)[N], std::string_view raw) {
  for (E value : cases) {
    if (rawValue(value) == raw) return value;
  }
  return std::nullopt;
}
}  // namespace

std::optional<DeviceReality> deviceRealityFromRaw(std::string_view raw) { return findRaw(kAllDeviceRealities, raw); }
std::optional<DeviceConnectionState> deviceConnectionStateFromRaw(std::string_view raw) {
  return findRaw(kAllDeviceConnectionStates, raw);
}
std::optional<VPNProviderType> vpnProviderTypeFromRaw(std::string_view raw) {
  return findRaw(kAllVPNProviderTypes, raw);
}
std::optional<DeviceIPType> deviceIPTypeFromRaw(std::string_view raw) { return findRaw(kAllDeviceIPTypes, raw); }

std::string displayTitle(DeviceConnectionState value) {
  return L(std::string("device_state.") + std::string(rawValue(value)));
}

std::string displayTitle(DeviceIPType value) {
  return L(value == DeviceIPType::lan ? "ip_type.lan" : "ip_type.manual");
}

std::string_view systemIcon(VPNProviderType value) {
  switch (value) {
    case VPNProviderType::tailscale: return "point.3.connected.trianglepath.dotted";
    case VPNProviderType::netbird: return "network";
    case VPNProviderType::zerotier: return "shield.lefthalf.filled";
    case VPNProviderType::manual: return "server.rack";
  }
  return "server.rack";
}

// ---------------------------------------------------------------------------

PairedDevice PairedDevice::make(std::string id, std::string name, std::string udid, std::string coreDeviceIdentifier,
                                std::string marketingName, std::string osVersion, DeviceReality reality,
                                DeviceConnectionState state, std::vector<std::string> potentialHostnames,
                                Date lastSeen, VPNProviderType vpnProvider, std::string lanIP, std::string manualIP,
                                DeviceIPType activeIPType, int targetPort,
                                std::optional<std::string> bonjourInstanceName,
                                std::optional<std::string> bonjourHostTarget,
                                std::optional<std::vector<std::string>> bonjourTXTRecords,
                                std::optional<int> lastKnownPairingPort) {
  PairedDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.coreDeviceIdentifier = coreDeviceIdentifier.empty() ? udid : std::move(coreDeviceIdentifier);
  d.udid = std::move(udid);
  d.marketingName = std::move(marketingName);
  d.osVersion = std::move(osVersion);
  d.reality = reality;
  d.state = state;
  d.potentialHostnames = std::move(potentialHostnames);
  d.lastSeen = lastSeen;
  d.vpnProvider = vpnProvider;
  d.targetPort = targetPort > 0 ? targetPort : kDefaultDevicePort;
  d.lanIP = std::move(lanIP);
  d.manualIP = std::move(manualIP);
  d.activeIPType = activeIPType;
  d.bonjourInstanceName = std::move(bonjourInstanceName);
  d.bonjourHostTarget = std::move(bonjourHostTarget);
  d.bonjourTXTRecords = std::move(bonjourTXTRecords);
  d.lastKnownPairingPort = lastKnownPairingPort;
  return d;
}

PairedDevice PairedDevice::fromAddress(std::string name, std::string udid, std::string coreDeviceIdentifier,
                                       std::string marketingName, std::string osVersion, DeviceReality reality,
                                       DeviceConnectionState state, std::vector<std::string> potentialHostnames,
                                       Date lastSeen, VPNProviderType vpnProvider, std::string_view remoteVPNIP,
                                       int targetPort, std::optional<std::string> detectedLANIP) {
  const std::string address = trimWhitespaceAndNewlines(remoteVPNIP);
  if (detectedLANIP && trimWhitespaceAndNewlines(*detectedLANIP).empty()) detectedLANIP.reset();
  const bool isLANAddress =
      startsWith(address, "192.168.") || (startsWith(address, "172.") && isRFC1918_172(address));

  std::string lanIP;
  std::string manualIP;
  DeviceIPType route;
  if (isLANAddress) {
    lanIP = detectedLANIP ? std::move(*detectedLANIP) : address;
    route = DeviceIPType::lan;
  } else {
    manualIP = address;
    lanIP = detectedLANIP ? std::move(*detectedLANIP) : std::string();
    route = DeviceIPType::manual;
  }
  std::string id = udid + (route == DeviceIPType::lan ? "-lan" : "-manual");
  return make(std::move(id), std::move(name), std::move(udid), std::move(coreDeviceIdentifier),
              std::move(marketingName), std::move(osVersion), reality, state, std::move(potentialHostnames), lastSeen,
              vpnProvider, std::move(lanIP), std::move(manualIP), route, targetPort);
}

std::string PairedDevice::effectiveIP() const {
  if (activeIPType == DeviceIPType::manual) return manualIP.empty() ? lanIP : manualIP;
  return lanIP.empty() ? manualIP : lanIP;
}

void PairedDevice::setRemoteVPNIP(std::string address) {
  if (activeIPType == DeviceIPType::manual) {
    manualIP = std::move(address);
  } else {
    lanIP = std::move(address);
  }
}

std::optional<std::string> PairedDevice::detectedLANIP() const {
  if (lanIP.empty()) return std::nullopt;
  return lanIP;
}

void PairedDevice::setDetectedLANIP(std::optional<std::string> address) { lanIP = address.value_or(""); }

std::string PairedDevice::primaryHostname() const {
  static constexpr std::string_view suffix = ".coredevice.local";
  for (const auto& host : potentialHostnames) {
    if (endsWith(host, suffix)) return host;
  }
  std::string host = name;
  for (char& c : host) {
    if (c == ' ') c = '-';
  }
  host.append(suffix);
  return host;
}

bool PairedDevice::isLAN() const {
  if (activeIPType == DeviceIPType::lan && !lanIP.empty()) return true;
  const std::string address = trimWhitespaceAndNewlines(effectiveIP());
  // Proxy fake addresses, loop-back and mesh-VPN (CGNAT) addresses.
  for (std::string_view prefix : {"198.18.", "198.19.", "127.", "100."}) {
    if (startsWith(address, prefix)) return false;
  }
  if (startsWith(address, "192.168.") || startsWith(address, "10.")) return true;
  if (startsWith(address, "172.")) return isRFC1918_172(address);
  return false;
}

bool PairedDevice::isRFC1918_172(std::string_view address) {
  // The second non-empty piece between dots.
  std::string_view second;
  int pieces = 0;
  std::size_t pos = 0;
  while (pos <= address.size() && pieces < 2) {
    const std::size_t dot = address.find('.', pos);
    const std::size_t end = dot == std::string_view::npos ? address.size() : dot;
    if (end > pos) {
      ++pieces;
      if (pieces == 2) second = address.substr(pos, end - pos);
    }
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (pieces < 2) return false;

  std::string_view digits = second;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  if (negative) value = -value;
  return value >= 16 && value <= 31;
}

nlohmann::ordered_json PairedDevice::toJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = id;
  j["name"] = name;
  j["udid"] = udid;
  j["coreDeviceIdentifier"] = coreDeviceIdentifier;
  j["marketingName"] = marketingName;
  j["osVersion"] = osVersion;
  j["reality"] = std::string(rawValue(reality));
  j["state"] = std::string(rawValue(state));
  j["potentialHostnames"] = potentialHostnames;
  j["lastSeen"] = secondsSinceReferenceDate(lastSeen);
  j["vpnProvider"] = std::string(rawValue(vpnProvider));
  j["targetPort"] = targetPort;
  j["lanIP"] = lanIP;
  j["manualIP"] = manualIP;
  j["activeIPType"] = std::string(rawValue(activeIPType));
  if (bonjourInstanceName) j["bonjourInstanceName"] = *bonjourInstanceName;
  if (bonjourHostTarget) j["bonjourHostTarget"] = *bonjourHostTarget;
  if (bonjourTXTRecords) j["bonjourTXTRecords"] = *bonjourTXTRecords;
  if (lastKnownPairingPort) j["lastKnownPairingPort"] = *lastKnownPairingPort;
  j["remoteVPNIP"] = effectiveIP();
  j["detectedLANIP"] = lanIP;
  return j;
}

DecodeResult<PairedDevice> PairedDevice::fromJSON(const nlohmann::json& json) { return decodeDevice(json); }
DecodeResult<PairedDevice> PairedDevice::fromJSON(const nlohmann::ordered_json& json) { return decodeDevice(json); }

bool PairedDevice::operator==(const PairedDevice& o) const {
  return id == o.id && name == o.name && udid == o.udid && coreDeviceIdentifier == o.coreDeviceIdentifier &&
         marketingName == o.marketingName && osVersion == o.osVersion && reality == o.reality && state == o.state &&
         potentialHostnames == o.potentialHostnames &&
         microsSinceUnixEpoch(lastSeen) == microsSinceUnixEpoch(o.lastSeen) && vpnProvider == o.vpnProvider &&
         targetPort == o.targetPort && lanIP == o.lanIP && manualIP == o.manualIP &&
         activeIPType == o.activeIPType && bonjourInstanceName == o.bonjourInstanceName &&
         bonjourHostTarget == o.bonjourHostTarget && bonjourTXTRecords == o.bonjourTXTRecords &&
         lastKnownPairingPort == o.lastKnownPairingPort;
}

// ---------------------------------------------------------------------------

nlohmann::ordered_json VPNPeer::toJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = id;
  j["name"] = name;
  j["ip"] = ip;
  j["os"] = os;
  j["isOnline"] = isOnline;
  return j;
}

DecodeResult<VPNPeer> VPNPeer::fromJSON(const nlohmann::json& json) { return decodePeer(json); }
DecodeResult<VPNPeer> VPNPeer::fromJSON(const nlohmann::ordered_json& json) { return decodePeer(json); }

// ---------------------------------------------------------------------------

std::string BridgeState::statusText() const {
  switch (kind()) {
    case Kind::pairing: return Lf("bridge_state.pairing", asPairing()->step);
    case Kind::active: return Lf("bridge_state.active", asActive()->ip, asActive()->port);
    case Kind::error: return Lf("bridge_state.error", asError()->message);
    case Kind::off: break;
  }
  return L("bridge_state.off");
}

std::string BridgeTelemetry::uptimeFormatted(Date now) const {
  if (!startedAt) return "00:00:00";
  // A clock stepped back before the start reads as no uptime yet.
  const std::int64_t s = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(now - *startedAt).count());
  std::string out;
  appendTwoDigits(out, s / 3600);
  out.push_back(':');
  appendTwoDigits(out, (s % 3600) / 60);
  out.push_back(':');
  appendTwoDigits(out, s % 60);
  return out;
}

}  // namespace quorvane

std::size_t std::hash<quorvane::PairedDevice>::operator()(const quorvane::PairedDevice& d) const noexcept {
  using std::hash;
  std::size_t seed = 0;
  const auto str = [&seed](const std::string& s) { quorvane::hashCombine(seed, hash<std::string>{}(s)); };
  const auto num = [&seed](long long v) { quorvane::hashCombine(seed, hash<long long>{}(v)); };
  str(d.id);
  str(d.name);
  str(d.udid);
  str(d.coreDeviceIdentifier);
  str(d.marketingName);
  str(d.osVersion);
  num(static_cast<long long>(d.reality));
  num(static_cast<long long>(d.state));
  num(static_cast<long long>(d.potentialHostnames.size()));
  for (const auto& h : d.potentialHostnames) str(h);
  num(quorvane::microsSinceUnixEpoch(d.lastSeen));
  num(static_cast<long long>(d.vpnProvider));
  num(d.targetPort);
  str(d.lanIP);
  str(d.manualIP);
  num(static_cast<long long>(d.activeIPType));
  num(d.bonjourInstanceName.has_value());
  if (d.bonjourInstanceName) str(*d.bonjourInstanceName);
  num(d.bonjourHostTarget.has_value());
  if (d.bonjourHostTarget) str(*d.bonjourHostTarget);
  num(d.bonjourTXTRecords.has_value());
  if (d.bonjourTXTRecords) {
    num(static_cast<long long>(d.bonjourTXTRecords->size()));
    for (const auto& t : *d.bonjourTXTRecords) str(t);
  }
  num(d.lastKnownPairingPort.has_value());
  if (d.lastKnownPairingPort) num(*d.lastKnownPairingPort);
  return seed;
}

std::size_t std::hash<quorvane::VPNPeer>::operator()(const quorvane::VPNPeer& p) const noexcept {
  std::size_t seed = 0;
  for (const auto* s : {&p.id, &p.name, &p.ip, &p.os}) quorvane::hashCombine(seed, std::hash<std::string>{}(*s));
  quorvane::hashCombine(seed, p.isOnline ? 1 : 0);
  return seed;
}
