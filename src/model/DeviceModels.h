#pragma once
// The values every subsystem exchanges: the device profile with its stored
// JSON form and address rules, the mesh-VPN peer, the small enumerations a
// profile carries, and the state and live figures of one bridge. All are plain
// values without references to services; their texts come from the text table.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane {

// The lockdown port: the default device port everywhere.
inline constexpr int kDefaultDevicePort = 62078;

using Date = std::chrono::system_clock::time_point;

// Stored dates are seconds since 1 January 2001 00:00:00 UTC, which is this
// many seconds after the Unix epoch.
inline constexpr std::int64_t kReferenceDateUnixOffset = 978307200;
// Whole microseconds are kept: a double of that size holds them exactly, so
// a date survives encoding and decoding unchanged at that precision.
double secondsSinceReferenceDate(Date date);
// No value for a number that is not finite or lies outside the clock's range.
std::optional<Date> dateFromSecondsSinceReferenceDate(double seconds);
// The same, held to the clock's range (the reference date for a number that is
// not one at all).
Date clampedDateFromSecondsSinceReferenceDate(double seconds);

// Leading and trailing white space and line breaks removed (ASCII ones and the
// Unicode space and line separators).
std::string trimWhitespaceAndNewlines(std::string_view text);

// The outcome of decoding a stored value: the value, or a readable reason.
template <typename T>
struct DecodeResult {
  std::optional<T> value;
  std::string error;

  static DecodeResult success(T v) { return DecodeResult{std::move(v), {}}; }
  static DecodeResult failure(std::string why) { return DecodeResult{std::nullopt, std::move(why)}; }
  explicit operator bool() const { return value.has_value(); }
};

// ---------------------------------------------------------------------------
// Enumerations. Each has a raw text (what the JSON form stores), a parser that
// yields no value for a text naming no case, and its cases in order.

enum class DeviceReality { physical, simulated };
enum class DeviceConnectionState { available, paired, connected, disconnected, unavailable, unknown };
enum class VPNProviderType { tailscale, netbird, zerotier, manual };
enum class DeviceIPType { lan, manual };

inline constexpr DeviceReality kAllDeviceRealities[] = {DeviceReality::physical, DeviceReality::simulated};
inline constexpr DeviceConnectionState kAllDeviceConnectionStates[] = {
    DeviceConnectionState::available,    DeviceConnectionState::paired,      DeviceConnectionState::connected,
    DeviceConnectionState::disconnected, DeviceConnectionState::unavailable, DeviceConnectionState::unknown};
inline constexpr VPNProviderType kAllVPNProviderTypes[] = {VPNProviderType::tailscale, VPNProviderType::netbird,
                                                           VPNProviderType::zerotier, VPNProviderType::manual};
inline constexpr DeviceIPType kAllDeviceIPTypes[] = {DeviceIPType::lan, DeviceIPType::manual};

std::string_view rawValue(DeviceReality value);          // "physical", "simulated"
std::string_view rawValue(DeviceConnectionState value);  // "available", ... "unknown"
std::string_view rawValue(VPNProviderType value);        // "Tailscale", "Netbird", "ZeroTier", "Manual IP"
std::string_view rawValue(DeviceIPType value);           // "LAN", "Manual"

std::optional<DeviceReality> deviceRealityFromRaw(std::string_view raw);
std::optional<DeviceConnectionState> deviceConnectionStateFromRaw(std::string_view raw);
std::optional<VPNProviderType> vpnProviderTypeFromRaw(std::string_view raw);
std::optional<DeviceIPType> deviceIPTypeFromRaw(std::string_view raw);

// fromRaw<DeviceIPType>("LAN") and so on, for generic callers.
template <typename E>
std::optional<E> fromRaw(std::string_view raw);
template <> inline std::optional<DeviceReality> fromRaw<DeviceReality>(std::string_view raw) { return deviceRealityFromRaw(raw); }
template <> inline std::optional<DeviceConnectionState> fromRaw<DeviceConnectionState>(std::string_view raw) { return deviceConnectionStateFromRaw(raw); }
template <> inline std::optional<VPNProviderType> fromRaw<VPNProviderType>(std::string_view raw) { return vpnProviderTypeFromRaw(raw); }
template <> inline std::optional<DeviceIPType> fromRaw<DeviceIPType>(std::string_view raw) { return deviceIPTypeFromRaw(raw); }

// The text of "device_state.<raw value>".
std::string displayTitle(DeviceConnectionState value);
// The text of "ip_type.lan" or "ip_type.manual".
std::string displayTitle(DeviceIPType value);
// The symbol image name of a provider.
std::string_view systemIcon(VPNProviderType value);

// ---------------------------------------------------------------------------

// One device profile. Profiles are plain values: change a copy and hand it back
// to the device list. Build them through make() or fromAddress(), which apply
// the corrections every profile relies on; the decoder applies its own.
struct PairedDevice {
  std::string id;
  std::string name;
  std::string udid;  // begins "VPN-" for a profile made from a mesh-VPN peer
  std::string coreDeviceIdentifier;
  std::string marketingName;
  std::string osVersion;
  DeviceReality reality = DeviceReality::physical;
  DeviceConnectionState state = DeviceConnectionState::unavailable;
  std::vector<std::string> potentialHostnames;
  Date lastSeen{};
  VPNProviderType vpnProvider = VPNProviderType::manual;
  int targetPort = kDefaultDevicePort;
  std::string lanIP;
  std::string manualIP;
  DeviceIPType activeIPType = DeviceIPType::manual;
  std::optional<std::string> bonjourInstanceName;
  std::optional<std::string> bonjourHostTarget;
  std::optional<std::vector<std::string>> bonjourTXTRecords;  // "key=value" entries
  std::optional<int> lastKnownPairingPort;

  // Every field, in this order (note: the port after the addresses). An empty
  // coreDeviceIdentifier becomes the udid; a targetPort below 1 becomes 62078.
  static PairedDevice make(std::string id, std::string name, std::string udid, std::string coreDeviceIdentifier,
                           std::string marketingName, std::string osVersion, DeviceReality reality,
                           DeviceConnectionState state, std::vector<std::string> potentialHostnames, Date lastSeen,
                           VPNProviderType vpnProvider, std::string lanIP, std::string manualIP,
                           DeviceIPType activeIPType, int targetPort,
                           std::optional<std::string> bonjourInstanceName = std::nullopt,
                           std::optional<std::string> bonjourHostTarget = std::nullopt,
                           std::optional<std::vector<std::string>> bonjourTXTRecords = std::nullopt,
                           std::optional<int> lastKnownPairingPort = std::nullopt);

  // A profile from one address, sorted into the LAN route (192.168.x.x and
  // 172.16-31.x.x) or the manual route (everything else, 10.x.x.x included).
  // The id is the udid followed by "-lan" or "-manual". A detectedLANIP that is
  // blank counts as none, so a LAN address is never replaced by an empty one.
  static PairedDevice fromAddress(std::string name, std::string udid, std::string coreDeviceIdentifier,
                                  std::string marketingName, std::string osVersion, DeviceReality reality,
                                  DeviceConnectionState state, std::vector<std::string> potentialHostnames,
                                  Date lastSeen, VPNProviderType vpnProvider, std::string_view remoteVPNIP,
                                  int targetPort, std::optional<std::string> detectedLANIP = std::nullopt);

  // The address of the preferred route, falling back to the other one; as
  // stored (untrimmed), empty when both are.
  std::string effectiveIP() const;

  // The older two-address view. remoteVPNIP reads as effectiveIP; setting it
  // writes the preferred route's address. detectedLANIP is lanIP, absent when empty.
  std::string remoteVPNIP() const { return effectiveIP(); }
  void setRemoteVPNIP(std::string address);
  std::optional<std::string> detectedLANIP() const;
  void setDetectedLANIP(std::optional<std::string> address);

  // The first host name ending ".coredevice.local", else the name with blanks
  // turned into "-" plus ".coredevice.local".
  std::string primaryHostname() const;

  // Whether the device is reached on the local network.
  bool isLAN() const;

  // Whether the second dot-separated part of an address is a decimal number
  // from 16 to 31; callers test the "172." prefix themselves.
  static bool isRFC1918_172(std::string_view address);

  // The stored form, keys in a fixed order, plus "remoteVPNIP" and
  // "detectedLANIP" for older readers. Dump it with error_handler_t::replace:
  // texts from outside may hold invalid UTF-8.
  nlohmann::ordered_json toJSON() const;
  // Tolerant: missing keys take defaults, older layouts are read. Fails when a
  // key holds the wrong JSON type or an enumeration text names no case.
  // Never throws.
  static DecodeResult<PairedDevice> fromJSON(const nlohmann::json& json);
  static DecodeResult<PairedDevice> fromJSON(const nlohmann::ordered_json& json);

  // Every field equal; lastSeen compared at the microsecond precision the
  // stored form keeps, so a decoded copy equals the profile it came from.
  bool operator==(const PairedDevice& other) const;
};

// One mesh-VPN peer.
struct VPNPeer {
  std::string id;
  std::string name;
  std::string ip;
  std::string os;
  bool isOnline = false;

  nlohmann::ordered_json toJSON() const;
  // All five keys are required, each with its JSON type. Never throws.
  static DecodeResult<VPNPeer> fromJSON(const nlohmann::json& json);
  static DecodeResult<VPNPeer> fromJSON(const nlohmann::ordered_json& json);

  bool operator==(const VPNPeer&) const = default;
};

// ---------------------------------------------------------------------------

// The state of one bridge: a start in progress with its step text, live with
// the device's address and RemotePairing port, failed with its reason, or off.
class BridgeState {
 public:
  struct Pairing {
    std::string step;
    bool operator==(const Pairing&) const = default;
  };
  struct Active {
    std::string ip;
    int port = 0;
    bool operator==(const Active&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  struct Off {
    bool operator==(const Off&) const = default;
  };
  using Value = std::variant<Pairing, Active, Error, Off>;
  enum class Kind { pairing, active, error, off };

  BridgeState() : value_(Off{}) {}
  static BridgeState pairing(std::string step) { return BridgeState(Pairing{std::move(step)}); }
  static BridgeState active(std::string ip, int port) { return BridgeState(Active{std::move(ip), port}); }
  static BridgeState error(std::string message) { return BridgeState(Error{std::move(message)}); }
  static BridgeState off() { return BridgeState(Off{}); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }
  // The payloads, present only in their own case.
  const Pairing* asPairing() const { return std::get_if<Pairing>(&value_); }
  const Active* asActive() const { return std::get_if<Active>(&value_); }
  const Error* asError() const { return std::get_if<Error>(&value_); }

  // Only an active bridge is live.
  bool isLive() const { return kind() == Kind::active; }
  // The localised one-line state ("bridge_state.*").
  std::string statusText() const;

  bool operator==(const BridgeState&) const = default;

 private:
  explicit BridgeState(Value value) : value_(std::move(value)) {}
  Value value_;
};

// The live figures of one bridge; a default-built value is the telemetry of a
// bridge that is not live.
struct BridgeTelemetry {
  double pingRTTMs = 0;
  double packetLossPercent = 0;
  std::int64_t bytesTransferred = 0;
  std::optional<Date> startedAt;
  std::string localRelayIP;
  int remotePairingPort = 0;
  std::vector<std::uint16_t> activeTunnelPorts;

  // Whole seconds since startedAt as "HH:MM:SS", hours uncapped; "00:00:00"
  // without startedAt, and also when the clock has stepped back before it.
  std::string uptimeFormatted(Date now = std::chrono::system_clock::now()) const;

  bool operator==(const BridgeTelemetry&) const = default;
};

}  // namespace quorvane

template <>
struct std::hash<quorvane::PairedDevice> {
  std::size_t operator()(const quorvane::PairedDevice& device) const noexcept;
};

template <>
struct std::hash<quorvane::VPNPeer> {
  std::size_t operator()(const quorvane::VPNPeer& peer) const noexcept;
};
