/*
 * Checks the paired-device profile model through its public builders, address rules and stored
 * JSON form, along with the model enumerations, bridge state, telemetry and the trimming helper.
 * Small helpers build profiles with the identity fields fixed, so each table-driven test varies
 * only the route or address inputs it is about. The JSON tests go both ways: decoding older and
 * current layouts, with their defaults and failures, and encoding with a fixed key order that must
 * read back into an equal profile with an equal hash. Each case prints its own inputs on failure,
 * so a single bad row is easy to find.
 */
#include "model/DeviceModels.h"

#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

#include "model/LocalizationManager.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Builds a Date from fractional Unix seconds; duration_cast truncates toward zero any precision
// finer than Date::duration, so whole-second inputs such as 1.7e9 map to exact points.
Date unixSeconds(double seconds) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}

// A profile with everything but the route fields fixed.
PairedDevice route(DeviceIPType type, std::string lanIP, std::string manualIP) {
  // Passes the route type, LAN address and manual address through unchanged, with id U1-lan and
  // core identifier CD1 given, so tests see exactly what make keeps as stored; 62078 is also the
  // default port checked later.
  return PairedDevice::make("U1-lan", "Test Phone", "U1", "CD1", "iPhone", "iOS 18.1", DeviceReality::physical,
                            DeviceConnectionState::connected, {}, unixSeconds(1.7e9), VPNProviderType::manual,
                            std::move(lanIP), std::move(manualIP), type, 62078);
}

// Wraps PairedDevice::fromAddress, which sorts a single address into the LAN or manual route and
// derives the id; the core identifier is given empty so the builder's fallback to the UDID can be
// observed.
PairedDevice fromAddress(std::string_view address, std::optional<std::string> detected = std::nullopt,
                         int port = 62078) {
  return PairedDevice::fromAddress("Test Phone", "U1", "", "iPhone", "iOS 18.1", DeviceReality::physical,
                                   DeviceConnectionState::available, {"u1.coredevice.local"}, unixSeconds(1.7e9),
                                   VPNProviderType::tailscale, address, port, std::move(detected));
}

// Reports the stored text and the decode error on failure but returns a default profile instead of
// aborting, so a table loop keeps checking its later rows.
PairedDevice decodeOrFail(const json& stored) {
  auto result = PairedDevice::fromJSON(stored);
  EXPECT_TRUE(result) << stored.dump() << ": " << result.error;
  return result.value.value_or(PairedDevice{});
}

// ---------------------------------------------------------------------------
// Address rules

TEST(PairedDeviceAddress, EffectiveIPPrefersTheActiveRouteAndFallsBackToTheOther) {
  // Each row gives the active route, both stored addresses and the expected result: the active
  // route's address when it is non-empty, otherwise the other route's address, returned without
  // any trimming.
  struct Case {
    DeviceIPType type;
    std::string lan, manual, expected;
  } cases[] = {
      {DeviceIPType::manual, "192.168.1.20", "100.101.20.30", "100.101.20.30"},
      {DeviceIPType::manual, "192.168.1.20", "", "192.168.1.20"},
      {DeviceIPType::lan, "192.168.1.20", "100.101.20.30", "192.168.1.20"},
      {DeviceIPType::lan, "", "100.101.20.30", "100.101.20.30"},
      {DeviceIPType::lan, " 192.168.1.20\n", "", " 192.168.1.20\n"},  // as stored, untrimmed
      {DeviceIPType::manual, "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route(c.type, c.lan, c.manual).effectiveIP(), c.expected) << c.lan << " / " << c.manual;
  }
}

TEST(PairedDeviceAddress, IsLANFollowsTheRouteThenTheAddressRanges) {
  // A LAN route with a non-empty LAN address is LAN whatever that address is; otherwise the
  // effective address is trimmed and range-tested, so a LAN route with an empty LAN address falls
  // back to the manual address's range, and mesh-VPN 100.x, 198.18 and 198.19, loopback and public
  // addresses count as not LAN.
  struct Case {
    DeviceIPType type;
    std::string lan, manual;
    bool expected;
  } cases[] = {
      {DeviceIPType::manual, "192.168.1.20", "", true},   // falls back to the LAN address
      {DeviceIPType::lan, "100.101.20.30", "", true},     // a LAN route with any address
      {DeviceIPType::manual, "", "100.101.20.30", false},  // mesh-VPN range
      {DeviceIPType::manual, "", "198.18.0.1", false},     // proxy fake address
      {DeviceIPType::manual, "", "198.19.3.3", false},
      {DeviceIPType::manual, "", "127.0.0.1", false},
      {DeviceIPType::manual, "", "172.16.5.5", true},
      {DeviceIPType::manual, "", "172.32.0.1", false},
      {DeviceIPType::manual, "", "10.0.0.2", true},
      {DeviceIPType::manual, "", " 10.0.0.2\n", true},    // trimmed before the tests
      {DeviceIPType::manual, "", "8.8.8.8", false},
      {DeviceIPType::manual, "", "", false},
      {DeviceIPType::lan, "", "", false},
      {DeviceIPType::lan, "", "192.168.0.9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route(c.type, c.lan, c.manual).isLAN(), c.expected)
        << rawValue(c.type) << " lan=" << c.lan << " manual=" << c.manual;
  }
}

TEST(PairedDeviceAddress, IsRFC1918_172ReadsTheSecondPiece) {
  // Per these rows, the function reads the second non-empty dot-separated piece and accepts 16
  // through 31. For example, "172..20.1" reads 20 because the empty piece is dropped. One leading
  // plus is allowed, while any minus or trailing letter fails, a leading zero still reads as
  // decimal 16, and a number too large for the parse fails instead of wrapping.
  struct Case {
    std::string_view address;
    bool expected;
  } cases[] = {
      {"172.31.255.1", true}, {"172.16.0.1", true},   {"172.15.0.1", false},  {"172.32.0.1", false},
      {"172", false},         {"172.x.1.1", false},   {"", false},            {"172..20.1", true},  // empty pieces skipped
      {"172.+16.0.1", true},  {"172.-16.0.1", false}, {"172.--16.0.1", false}, {"172.+-16.0.1", false},
      {"172.016.0.1", true},  {"172.20x.0.1", false}, {"172.99999999999999999999.1", false},
      {"10.20.0.1", true},  // only the second piece counts; callers test the prefix
  };
  for (const auto& c : cases) EXPECT_EQ(PairedDevice::isRFC1918_172(c.address), c.expected) << c.address;
}

TEST(PairedDeviceAddress, FromAddressSortsTheAddressIntoARoute) {
  // Per these rows, 192.168 and 172.16 to 172.31 addresses become the LAN route with id U1-lan,
  // and anything else, 10.x included, becomes the manual route with id U1-manual. A non-blank
  // detected LAN address replaces a private given address as lanIP, and is stored beside a manual
  // one. An empty address yields the manual route with both fields empty.
  struct Case {
    std::string_view address;
    std::optional<std::string> detected;
    std::string lan, manual;
    DeviceIPType type;
    std::string id;
  } cases[] = {
      {"10.0.0.7", std::nullopt, "", "10.0.0.7", DeviceIPType::manual, "U1-manual"},
      {"172.20.1.9", std::nullopt, "172.20.1.9", "", DeviceIPType::lan, "U1-lan"},
      {"172.40.1.9", std::nullopt, "", "172.40.1.9", DeviceIPType::manual, "U1-manual"},
      {"192.168.1.20", "192.168.1.30", "192.168.1.30", "", DeviceIPType::lan, "U1-lan"},
      {"100.101.20.30", "192.168.1.30", "192.168.1.30", "100.101.20.30", DeviceIPType::manual, "U1-manual"},
      {"  192.168.1.20\n", std::nullopt, "192.168.1.20", "", DeviceIPType::lan, "U1-lan"},
      // A blank LAN address is none: the given address is kept.
      {"192.168.1.20", "", "192.168.1.20", "", DeviceIPType::lan, "U1-lan"},
      {"192.168.1.20", " \n", "192.168.1.20", "", DeviceIPType::lan, "U1-lan"},
      {"", std::nullopt, "", "", DeviceIPType::manual, "U1-manual"},
  };
  for (const auto& c : cases) {
    const auto d = fromAddress(c.address, c.detected);
    EXPECT_EQ(d.lanIP, c.lan) << c.address;
    EXPECT_EQ(d.manualIP, c.manual) << c.address;
    EXPECT_EQ(d.activeIPType, c.type) << c.address;
    EXPECT_EQ(d.id, c.id) << c.address;
  }
}

// With port 0, fromAddress stores kDefaultDevicePort, and because the core identifier was given
// empty it takes the UDID; all four Bonjour and pairing-port optionals stay unset.
TEST(PairedDeviceAddress, BuildersCorrectIdentifierAndPort) {
  const auto d = fromAddress("10.0.0.7", std::nullopt, 0);
  EXPECT_EQ(d.coreDeviceIdentifier, "U1");
  EXPECT_EQ(d.targetPort, kDefaultDevicePort);
  EXPECT_FALSE(d.bonjourInstanceName || d.bonjourHostTarget || d.bonjourTXTRecords || d.lastKnownPairingPort);

  // make replaces zero and negative ports with 62078 and keeps positive ones, fills the empty core
  // identifier from the UDID U2, and passes the Bonjour fields and the pairing port through.
  for (auto [given, stored] : {std::pair{-5, 62078}, {0, 62078}, {1, 1}, {49152, 49152}}) {
    const auto p = PairedDevice::make("id", "n", "U2", "", "m", "o", DeviceReality::simulated,
                                      DeviceConnectionState::paired, {}, Date{}, VPNProviderType::netbird, "", "",
                                      DeviceIPType::lan, given, "inst", "host", std::vector<std::string>{"k=v"}, 5000);
    EXPECT_EQ(p.targetPort, stored) << given;
    EXPECT_EQ(p.coreDeviceIdentifier, "U2");
    EXPECT_EQ(p.lastKnownPairingPort, 5000);
  }
  EXPECT_EQ(route(DeviceIPType::lan, "", "").coreDeviceIdentifier, "CD1");  // a given one is kept
}

TEST(PairedDeviceAddress, TwoAddressAccessorsWriteThePreferredRoute) {
  // remoteVPNIP reads the effective address, so a manual route with an empty manual address
  // reports its LAN address; setRemoteVPNIP writes only the active route's field and leaves the
  // other one untouched.
  auto manual = route(DeviceIPType::manual, "192.168.1.20", "");
  EXPECT_EQ(manual.remoteVPNIP(), "192.168.1.20");
  manual.setRemoteVPNIP("100.64.0.9");
  EXPECT_EQ(manual.manualIP, "100.64.0.9");
  EXPECT_EQ(manual.lanIP, "192.168.1.20");

  auto lan = route(DeviceIPType::lan, "192.168.1.20", "100.64.0.9");
  lan.setRemoteVPNIP("192.168.1.21");
  EXPECT_EQ(lan.lanIP, "192.168.1.21");
  EXPECT_EQ(lan.manualIP, "100.64.0.9");

  // detectedLANIP is a view of lanIP that maps empty to nullopt in both directions: setting
  // nullopt clears lanIP, and setting a value writes it there.
  EXPECT_EQ(lan.detectedLANIP(), std::optional<std::string>("192.168.1.21"));
  lan.setDetectedLANIP(std::nullopt);
  EXPECT_EQ(lan.lanIP, "");
  EXPECT_EQ(lan.detectedLANIP(), std::nullopt);
  lan.setDetectedLANIP("192.168.7.7");
  EXPECT_EQ(lan.lanIP, "192.168.7.7");
}

// Per these cases, the first lower-case .coredevice.local entry is used as written, while an
// upper-case one is not taken as written. Otherwise the name becomes the host part with each space
// turned into a dash, so two spaces give two dashes.
TEST(PairedDeviceAddress, PrimaryHostname) {
  auto d = route(DeviceIPType::lan, "", "");
  d.name = "My iPhone";
  d.potentialHostnames = {"My-iPhone.local", "x.COREDEVICE.LOCAL"};
  EXPECT_EQ(d.primaryHostname(), "My-iPhone.coredevice.local");
  d.potentialHostnames = {"a.local", "abc.coredevice.local", "def.coredevice.local"};
  EXPECT_EQ(d.primaryHostname(), "abc.coredevice.local");
  d.potentialHostnames = {};
  d.name = "Ann's  phone";
  EXPECT_EQ(d.primaryHostname(), "Ann's--phone.coredevice.local");
}

// ---------------------------------------------------------------------------
// Stored form

TEST(PairedDeviceJSON, DecodesOlderLayouts) {
  // Each row is a stored object plus the routes and id expected after decoding. In the older
  // remoteVPNIP and detectedLANIP layout, a private remoteVPNIP becomes the LAN route, and a
  // mesh-VPN one becomes the manual route with detectedLANIP kept as lanIP. Empty or null values
  // count as missing. The current lanIP, manualIP and activeIPType keys take precedence over that
  // older pair, and a missing, null or empty id becomes the UDID plus the route suffix.
  struct Case {
    const char* what;
    json stored;
    std::string lan, manual;
    DeviceIPType type;
    std::string id;
  } cases[] = {
      {"mesh-VPN address only", {{"udid", "U1"}, {"remoteVPNIP", "100.101.20.30"}}, "", "100.101.20.30",
       DeviceIPType::manual, "U1-manual"},
      {"both older keys on the LAN",
       {{"udid", "U1"}, {"remoteVPNIP", "192.168.1.20"}, {"detectedLANIP", "192.168.1.20"}}, "192.168.1.20", "",
       DeviceIPType::lan, "U1-lan"},
      {"home address only", {{"udid", "U1"}, {"remoteVPNIP", "192.168.1.20"}}, "192.168.1.20", "",
       DeviceIPType::lan, "U1-lan"},
      {"home address with an empty LAN key",
       {{"udid", "U1"}, {"remoteVPNIP", "192.168.1.20"}, {"detectedLANIP", ""}}, "192.168.1.20", "",
       DeviceIPType::lan, "U1-lan"},
      {"mesh-VPN address and a LAN address",
       {{"udid", "U1"}, {"remoteVPNIP", "100.64.1.1"}, {"detectedLANIP", "192.168.1.30"}}, "192.168.1.30",
       "100.64.1.1", DeviceIPType::manual, "U1-manual"},
      {"no address at all", {{"udid", "U1"}}, "", "", DeviceIPType::manual, "U1-manual"},
      {"current layout wins over the older keys",
       {{"udid", "U1"},
        {"lanIP", "192.168.1.5"},
        {"manualIP", "100.64.1.1"},
        {"activeIPType", "LAN"},
        {"remoteVPNIP", "10.9.9.9"},
        {"detectedLANIP", "192.168.9.9"}},
       "192.168.1.5", "100.64.1.1", DeviceIPType::lan, "U1-lan"},
      {"null counts as missing",
       {{"udid", "U1"}, {"lanIP", nullptr}, {"detectedLANIP", "192.168.1.8"}, {"id", nullptr}}, "192.168.1.8", "",
       DeviceIPType::lan, "U1-lan"},
      {"empty id is replaced", {{"udid", "U1"}, {"id", ""}, {"manualIP", "10.1.1.1"}}, "", "10.1.1.1",
       DeviceIPType::manual, "U1-manual"},
      {"stored id is kept", {{"udid", "U1"}, {"id", "ABC"}, {"lanIP", "192.168.1.5"}}, "192.168.1.5", "",
       DeviceIPType::lan, "ABC"},
  };
  for (const auto& c : cases) {
    // The row itself is a JSON value that is awkward to print per expectation, so every failure in
    // this iteration is tagged with the row's description instead.
    SCOPED_TRACE(c.what);
    const auto d = decodeOrFail(c.stored);
    EXPECT_EQ(d.lanIP, c.lan);
    EXPECT_EQ(d.manualIP, c.manual);
    EXPECT_EQ(d.activeIPType, c.type);
    EXPECT_EQ(d.id, c.id);
  }
}

TEST(PairedDeviceJSON, MissingKeysTakeTheirDefaults) {
  const auto before = std::chrono::system_clock::now();
  // Only udid and one older address are stored, so each other field shows its decode default;
  // lastSeen has no stored value and comes from the clock, which is why it is bracketed by
  // readings taken just before and just after.
  const auto d = decodeOrFail({{"udid", "U1"}, {"remoteVPNIP", "100.101.20.30"}});
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(d.name, "iPhone");
  EXPECT_EQ(d.coreDeviceIdentifier, "U1");
  EXPECT_EQ(d.marketingName, "iPhone");
  EXPECT_EQ(d.osVersion, "iOS 17+");
  EXPECT_EQ(d.reality, DeviceReality::physical);
  EXPECT_EQ(d.state, DeviceConnectionState::unavailable);
  EXPECT_TRUE(d.potentialHostnames.empty());
  EXPECT_EQ(d.vpnProvider, VPNProviderType::manual);
  EXPECT_EQ(d.targetPort, 62078);
  EXPECT_FALSE(d.bonjourInstanceName || d.bonjourHostTarget || d.bonjourTXTRecords || d.lastKnownPairingPort);
  EXPECT_GE(d.lastSeen, before);
  EXPECT_LE(d.lastSeen, after);

  // An object with no keys still decodes: the UDID is empty and the derived id is only the route
  // suffix.
  const auto empty = decodeOrFail(json::object());
  EXPECT_EQ(empty.udid, "");
  EXPECT_EQ(empty.id, "-manual");
}

TEST(PairedDeviceJSON, StoredValuesAreTakenAsTheyAre) {
  // Values that are present are kept rather than repaired: an empty core identifier stays empty
  // and port 0 stays 0. A provider text that names no case decodes as manual instead of failing,
  // unlike state and reality. A whole-valued double is accepted as an integer port.
  const auto d = decodeOrFail({{"udid", "U1"},
                               {"coreDeviceIdentifier", ""},
                               {"targetPort", 0},
                               {"vpnProvider", "WireGuard"},
                               {"state", "connected"},
                               {"reality", "simulated"},
                               {"lastKnownPairingPort", 49152.0}});
  EXPECT_EQ(d.coreDeviceIdentifier, "");  // only a missing key takes the UDID
  EXPECT_EQ(d.targetPort, 0);             // not corrected when read
  EXPECT_EQ(d.vpnProvider, VPNProviderType::manual);
  EXPECT_EQ(d.state, DeviceConnectionState::connected);
  EXPECT_EQ(d.reality, DeviceReality::simulated);
  EXPECT_EQ(d.lastKnownPairingPort, 49152);
  EXPECT_EQ(decodeOrFail({{"vpnProvider", "ZeroTier"}}).vpnProvider, VPNProviderType::zerotier);
}

TEST(PairedDeviceJSON, WrongTypesAndUnknownCasesFailTheWholeProfile) {
  // Each row must fail with a non-empty error. The rows include unknown raw values for state,
  // reality or route type, matched case-sensitively, and strings or fractional numbers where
  // numbers are needed. Non-string names, a non-list or mixed-type hostname list, an object where
  // TXT records must be a list, and any top level that is not an object, null included, fail as
  // well.
  const json cases[] = {
      {{"udid", "U1"}, {"state", "sleeping"}},
      {{"udid", "U1"}, {"reality", "virtual"}},
      {{"udid", "U1"}, {"activeIPType", "lan"}},  // raw values are case-sensitive
      {{"udid", "U1"}, {"targetPort", "62078"}},
      {{"udid", "U1"}, {"targetPort", 62078.5}},
      {{"udid", "U1"}, {"lastSeen", "2024-01-01T00:00:00Z"}},
      {{"udid", 42}},
      {{"udid", "U1"}, {"name", true}},
      {{"udid", "U1"}, {"vpnProvider", 3}},
      {{"udid", "U1"}, {"potentialHostnames", "a.local"}},
      {{"udid", "U1"}, {"potentialHostnames", {"a.local", 7}}},
      {{"udid", "U1"}, {"bonjourTXTRecords", {{"k", "v"}}}},
      {{"udid", "U1"}, {"lastKnownPairingPort", "49152"}},
      json::array({"U1"}),
      json("U1"),
      json(),
  };
  for (const auto& stored : cases) {
    const auto result = PairedDevice::fromJSON(stored);
    EXPECT_FALSE(result) << stored.dump();
    EXPECT_FALSE(result.error.empty()) << stored.dump();
  }
}

// Numbers the clock or an int cannot hold are held to the nearest end: one
// such value must not fail its profile and with it the whole stored list.
TEST(PairedDeviceJSON, NumbersOutOfRangeAreHeldToTheirEnds) {
  // The helper clamps seconds since the reference point into Date's range, so the largest and
  // lowest doubles give the latest and earliest representable points; the two bounds checks only
  // confirm these lie far beyond realistic dates.
  const Date latest = clampedDateFromSecondsSinceReferenceDate(std::numeric_limits<double>::max());
  const Date earliest = clampedDateFromSecondsSinceReferenceDate(std::numeric_limits<double>::lowest());
  EXPECT_GT(latest, unixSeconds(7e9));  // past the year 2190
  EXPECT_LT(earliest, unixSeconds(-5e9));
  struct Case {
    const char* what;
    json stored;
    std::optional<Date> lastSeen;
    int targetPort;
  };
  // The in-range row confirms stored seconds count from Unix second 978307200: 86400.25 lands
  // exactly that many seconds later. Ports beyond int, whether written as a large integer or as a
  // whole-valued double, clamp to the int limits instead of failing the profile.
  const Case cases[] = {
      {"distant-future sentinel", {{"lastSeen", 63113904000.0}}, latest, 62078},
      {"distant past", {{"lastSeen", -63114076800.0}}, earliest, 62078},
      {"beyond any clock", {{"lastSeen", 1e300}}, latest, 62078},
      {"a date in range is kept", {{"lastSeen", 86400.25}}, unixSeconds(978307200.0 + 86400.25), 62078},
      {"port beyond 32 bits", {{"targetPort", 4294967296LL}}, std::nullopt, std::numeric_limits<int>::max()},
      {"whole port written large", {{"targetPort", 1e12}}, std::nullopt, std::numeric_limits<int>::max()},
      {"very negative port", {{"targetPort", -1e12}}, std::nullopt, std::numeric_limits<int>::min()},
  };
  // Each row gets a UDID added so only the field under test differs, and lastSeen is compared only
  // where the row names an expected date.
  for (const auto& c : cases) {
    json stored = c.stored;
    stored["udid"] = "U1";
    const auto d = decodeOrFail(stored);
    if (c.lastSeen) EXPECT_EQ(d.lastSeen, *c.lastSeen) << c.what;
    EXPECT_EQ(d.targetPort, c.targetPort) << c.what;
  }
  // The optional pairing port is clamped the same way as targetPort.
  EXPECT_EQ(decodeOrFail({{"lastKnownPairingPort", 1e15}}).lastKnownPairingPort, std::numeric_limits<int>::max());

  // A clamped date encodes as its end, which reads back as itself.
  auto d = decodeOrFail({{"udid", "U1"}, {"lastSeen", 63113904000.0}});
  // After a full text round trip the profile must be equal, so the clamped end must encode to a
  // number that decodes back to that same end.
  EXPECT_EQ(decodeOrFail(json::parse(d.toJSON().dump())), d);
}

// toJSON returns ordered JSON, so the key order can be checked. The fixed fields come first, then
// each optional Bonjour field and the pairing port only when set. In both cases the older
// remoteVPNIP and detectedLANIP pair comes last, filled from the effective address and the LAN
// address.
TEST(PairedDeviceJSON, EncodesKeysInOrderWithTheOlderPairLast) {
  auto d = route(DeviceIPType::manual, "", "100.64.0.2");
  auto keys = [](const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  };
  const std::vector<std::string> base = {"id",          "name",        "udid",     "coreDeviceIdentifier",
                                         "marketingName", "osVersion", "reality",  "state",
                                         "potentialHostnames", "lastSeen", "vpnProvider", "targetPort",
                                         "lanIP",       "manualIP",    "activeIPType"};
  auto expected = base;
  expected.insert(expected.end(), {"remoteVPNIP", "detectedLANIP"});
  const auto plain = d.toJSON();
  EXPECT_EQ(keys(plain), expected);
  EXPECT_EQ(plain["detectedLANIP"], "");  // written even when empty
  EXPECT_EQ(plain["remoteVPNIP"], "100.64.0.2");
  EXPECT_EQ(plain["vpnProvider"], "Manual IP");
  EXPECT_EQ(plain["activeIPType"], "Manual");
  EXPECT_EQ(plain["state"], "connected");
  // The port must be written as an integer type, not a double, since decoding rejects fractional
  // numbers.
  EXPECT_TRUE(plain["targetPort"].is_number_integer());

  d.bonjourInstanceName = "inst";
  d.bonjourHostTarget = "host.local.";
  d.bonjourTXTRecords = std::vector<std::string>{"identifier=X", "authTag=Y"};
  d.lastKnownPairingPort = 49152;
  expected = base;
  expected.insert(expected.end(), {"bonjourInstanceName", "bonjourHostTarget", "bonjourTXTRecords",
                                   "lastKnownPairingPort", "remoteVPNIP", "detectedLANIP"});
  EXPECT_EQ(keys(d.toJSON()), expected);
}

TEST(PairedDeviceJSON, DatesAreSecondsSinceTheStartOf2001) {
  // lastSeen is written as seconds relative to Unix second 978307200: that instant writes 0, a day
  // and a quarter second later writes 86400.25, and the Unix epoch writes the negative offset.
  auto d = route(DeviceIPType::lan, "192.168.1.2", "");
  d.lastSeen = unixSeconds(978307200.0);
  EXPECT_EQ(d.toJSON()["lastSeen"].get<double>(), 0.0);
  d.lastSeen = unixSeconds(978307200.0 + 86400.25);
  EXPECT_EQ(d.toJSON()["lastSeen"].get<double>(), 86400.25);
  d.lastSeen = unixSeconds(0);
  EXPECT_EQ(d.toJSON()["lastSeen"].get<double>(), -978307200.0);

  EXPECT_EQ(decodeOrFail({{"lastSeen", 86400.25}}).lastSeen, unixSeconds(978307200.0 + 86400.25));
  // An integer stored value is accepted too and counts as whole seconds, so 10 lands at Unix
  // second 978307210.
  EXPECT_EQ(decodeOrFail({{"lastSeen", 10}}).lastSeen, unixSeconds(978307210.0));
}

TEST(PairedDeviceJSON, EncodingThenDecodingGivesAnEqualProfile) {
  // The profiles cover empty addresses, both routes, non-ASCII text, every optional field set,
  // non-positive ports and a date before 1970; each must survive dump and parse with an equal
  // value and an equal hash.
  std::vector<PairedDevice> profiles;
  profiles.push_back(route(DeviceIPType::lan, "", ""));  // empty addresses
  profiles.push_back(fromAddress("100.101.20.30", "192.168.1.30"));
  auto full = route(DeviceIPType::manual, "192.168.1.20", "100.64.3.3");
  full.name = "Élodie’s iPhone 📱";
  full.potentialHostnames = {"a.coredevice.local", "b.local"};
  full.bonjourInstanceName = "ABCDEF";
  full.bonjourHostTarget = "ABCDEF.local.";
  full.bonjourTXTRecords = std::vector<std::string>{"identifier=1", "ver=24"};
  full.lastKnownPairingPort = 52011;
  // A clock reading with nanoseconds: the stored form keeps microseconds.
  full.lastSeen = Date(std::chrono::nanoseconds(1'734'567'890'123'456'789LL));
  profiles.push_back(full);
  // Assigning the field directly bypasses make's clamping, so 0 and -3 check that encoding and
  // decoding also keep them as written.
  for (int port : {0, -3}) {
    auto p = full;
    p.targetPort = port;
    profiles.push_back(p);
  }
  auto old = full;
  old.lastSeen = unixSeconds(-1.5e9);  // before 1970
  profiles.push_back(old);

  for (const auto& original : profiles) {
    // The replace handler makes dump substitute invalid UTF-8 instead of throwing, and parsing the
    // text from scratch ensures the decoded profile shares nothing with the encoded JSON object.
    const std::string text = original.toJSON().dump(-1, ' ', false, json::error_handler_t::replace);
    const auto decoded = PairedDevice::fromJSON(json::parse(text));
    ASSERT_TRUE(decoded) << text << ": " << decoded.error;
    EXPECT_EQ(*decoded.value, original) << text;
    EXPECT_EQ(std::hash<PairedDevice>{}(*decoded.value), std::hash<PairedDevice>{}(original));
  }
}

TEST(PairedDeviceJSON, EqualityAndHashingCoverEveryField) {
  // Each variant changes exactly one field of the base, nineteen in all, and must compare unequal
  // to it. Setting an unset optional to an empty value must still count as a change. Since the set
  // uses equality, reaching twenty entries shows no two variants compare equal to each other
  // either.
  const auto base = fromAddress("100.101.20.30", "192.168.1.30");
  std::vector<PairedDevice> variants;
  auto vary = [&](auto change) {
    auto copy = base;
    change(copy);
    variants.push_back(copy);
  };
  vary([](PairedDevice& d) { d.id += "x"; });
  vary([](PairedDevice& d) { d.name += "x"; });
  vary([](PairedDevice& d) { d.udid += "x"; });
  vary([](PairedDevice& d) { d.coreDeviceIdentifier += "x"; });
  vary([](PairedDevice& d) { d.marketingName += "x"; });
  vary([](PairedDevice& d) { d.osVersion += "x"; });
  vary([](PairedDevice& d) { d.reality = DeviceReality::simulated; });
  vary([](PairedDevice& d) { d.state = DeviceConnectionState::unknown; });
  vary([](PairedDevice& d) { d.potentialHostnames.push_back("h"); });
  vary([](PairedDevice& d) { d.lastSeen += 1ms; });
  vary([](PairedDevice& d) { d.vpnProvider = VPNProviderType::netbird; });
  vary([](PairedDevice& d) { d.targetPort = 1; });
  vary([](PairedDevice& d) { d.lanIP += "1"; });
  vary([](PairedDevice& d) { d.manualIP += "1"; });
  vary([](PairedDevice& d) { d.activeIPType = DeviceIPType::lan; });
  vary([](PairedDevice& d) { d.bonjourInstanceName = ""; });
  vary([](PairedDevice& d) { d.bonjourHostTarget = ""; });
  vary([](PairedDevice& d) { d.bonjourTXTRecords = std::vector<std::string>{}; });
  vary([](PairedDevice& d) { d.lastKnownPairingPort = 0; });

  std::unordered_set<PairedDevice> set{base};
  for (const auto& v : variants) {
    EXPECT_NE(v, base) << v.toJSON().dump();
    set.insert(v);
  }
  EXPECT_EQ(set.size(), variants.size() + 1);
}

TEST(VPNPeerJSON, RoundTripsAndRequiresEveryKey) {
  // The peer encodes its five keys in declaration order. Decoding needs each key with the right
  // type, so removing any key, storing a string for isOnline, or passing an array must fail.
  const VPNPeer peer{"n1", "Phone", "100.64.0.5", "iOS", true};
  const auto encoded = peer.toJSON();
  EXPECT_EQ(encoded.dump(), R"({"id":"n1","name":"Phone","ip":"100.64.0.5","os":"iOS","isOnline":true})");
  const auto decoded = VPNPeer::fromJSON(json::parse(encoded.dump()));
  ASSERT_TRUE(decoded) << decoded.error;
  EXPECT_EQ(*decoded.value, peer);

  for (const char* key : {"id", "name", "ip", "os", "isOnline"}) {
    json missing = json::parse(encoded.dump());
    missing.erase(key);
    EXPECT_FALSE(VPNPeer::fromJSON(missing)) << key;
  }
  json wrong = json::parse(encoded.dump());
  wrong["isOnline"] = "yes";
  EXPECT_FALSE(VPNPeer::fromJSON(wrong));
  EXPECT_FALSE(VPNPeer::fromJSON(json::array()));
}

// ---------------------------------------------------------------------------
// Enumerations

template <typename E, std::size_t N>
void expectRawRoundTrip(const E (&cases)[N]) {
  // Each listed case must convert to its raw text and back, and no two cases may share a text,
  // which is what lets fromRaw return a single case.
  std::unordered_set<std::string_view> seen;
  for (E value : cases) {
    EXPECT_EQ(fromRaw<E>(rawValue(value)), value) << rawValue(value);
    EXPECT_TRUE(seen.insert(rawValue(value)).second) << rawValue(value);
  }
}

TEST(ModelEnumerations, RawValuesRoundTripAndUnknownTextsNameNoCase) {
  expectRawRoundTrip(kAllDeviceRealities);
  expectRawRoundTrip(kAllDeviceConnectionStates);
  expectRawRoundTrip(kAllVPNProviderTypes);
  expectRawRoundTrip(kAllDeviceIPTypes);

  // Raw texts must match exactly: a different capitalization or the empty text gives nullopt
  // rather than the nearest case.
  EXPECT_EQ(rawValue(VPNProviderType::manual), "Manual IP");
  EXPECT_EQ(rawValue(DeviceIPType::lan), "LAN");
  EXPECT_EQ(rawValue(DeviceConnectionState::disconnected), "disconnected");
  EXPECT_EQ(vpnProviderTypeFromRaw("tailscale"), std::nullopt);
  EXPECT_EQ(deviceIPTypeFromRaw("Lan"), std::nullopt);
  EXPECT_EQ(deviceConnectionStateFromRaw(""), std::nullopt);
  EXPECT_EQ(deviceRealityFromRaw("Physical"), std::nullopt);

  EXPECT_EQ(systemIcon(VPNProviderType::tailscale), "point.3.connected.trianglepath.dotted");
  EXPECT_EQ(systemIcon(VPNProviderType::netbird), "network");
  EXPECT_EQ(systemIcon(VPNProviderType::zerotier), "shield.lefthalf.filled");
  EXPECT_EQ(systemIcon(VPNProviderType::manual), "server.rack");
}

TEST(ModelEnumerations, TitlesComeFromTheirTextKeys) {
  // Each state's title is the localized text under device_state. followed by its raw value, so a
  // new state needs a matching text key for this to hold.
  for (auto state : kAllDeviceConnectionStates) {
    EXPECT_EQ(displayTitle(state), L("device_state." + std::string(rawValue(state))));
  }
  EXPECT_EQ(displayTitle(DeviceIPType::lan), L("ip_type.lan"));
  EXPECT_EQ(displayTitle(DeviceIPType::manual), L("ip_type.manual"));
}

// ---------------------------------------------------------------------------
// Bridge state and telemetry

TEST(BridgeStateTest, OnlyActiveIsLiveAndPayloadsDecideEquality) {
  // A default BridgeState equals off, and only active reports live. asActive gives the payload for
  // that kind only and nullptr otherwise. Equality compares kind and payload, so pairing and error
  // with the same text differ.
  EXPECT_EQ(BridgeState(), BridgeState::off());
  EXPECT_FALSE(BridgeState::off().isLive());
  EXPECT_FALSE(BridgeState::pairing("step").isLive());
  EXPECT_FALSE(BridgeState::error("boom").isLive());
  EXPECT_TRUE(BridgeState::active("192.168.1.2", 49152).isLive());

  EXPECT_EQ(BridgeState::active("a", 1), BridgeState::active("a", 1));
  EXPECT_NE(BridgeState::active("a", 1), BridgeState::active("a", 2));
  EXPECT_NE(BridgeState::pairing("x"), BridgeState::error("x"));
  EXPECT_EQ(BridgeState::error("x").kind(), BridgeState::Kind::error);
  ASSERT_NE(BridgeState::active("a", 7).asActive(), nullptr);
  EXPECT_EQ(BridgeState::active("a", 7).asActive()->port, 7);
  EXPECT_EQ(BridgeState::off().asActive(), nullptr);
}

TEST(BridgeStateTest, StatusTextFormatsItsKeyWithThePayload) {
  // Each state's text is its bridge_state key formatted with that state's payload, host then port
  // for active.
  EXPECT_EQ(BridgeState::off().statusText(), L("bridge_state.off"));
  EXPECT_EQ(BridgeState::pairing("Starting relays").statusText(), Lf("bridge_state.pairing", "Starting relays"));
  EXPECT_EQ(BridgeState::active("192.168.1.2", 49152).statusText(),
            Lf("bridge_state.active", "192.168.1.2", 49152));
  EXPECT_EQ(BridgeState::error("port busy").statusText(), Lf("bridge_state.error", "port busy"));
}

TEST(BridgeTelemetryTest, StartsZeroed) {
  const BridgeTelemetry t;
  EXPECT_EQ(t.pingRTTMs, 0);
  EXPECT_EQ(t.packetLossPercent, 0);
  EXPECT_EQ(t.bytesTransferred, 0);
  EXPECT_FALSE(t.startedAt);
  EXPECT_EQ(t.localRelayIP, "");
  EXPECT_EQ(t.remotePairingPort, 0);
  EXPECT_TRUE(t.activeTunnelPorts.empty());
}

TEST(BridgeTelemetryTest, UptimeCountsWholeSecondsAndNeverGoesNegative) {
  // uptimeFormatted floors the elapsed time to whole seconds and prints uncapped hours with
  // two-digit minutes and seconds. For example, 1h 2min 5s gives 01:02:05, and 100 hours widens
  // the hour field. A negative elapsed time and an unset start both print zero.
  const Date start = unixSeconds(1.7e9);
  struct Case {
    Date::duration elapsed;
    std::string expected;
  } cases[] = {
      {0s, "00:00:00"},
      {500ms, "00:00:00"},
      {59s + 999ms, "00:00:59"},
      {1h + 2min + 5s, "01:02:05"},
      {100h, "100:00:00"},
      {-5s, "00:00:00"},  // the clock stepped back
      {-500ms, "00:00:00"},
      {-3h, "00:00:00"},
  };
  BridgeTelemetry t;
  t.startedAt = start;
  for (const auto& c : cases) EXPECT_EQ(t.uptimeFormatted(start + c.elapsed), c.expected) << c.expected;

  t.startedAt.reset();
  EXPECT_EQ(t.uptimeFormatted(start), "00:00:00");
}

TEST(TrimTest, RemovesWhiteSpaceAndLineBreaksAtBothEnds) {
  // Trimming drops ASCII spaces, tabs and line breaks, and per these cases also U+00A0, U+3000 and
  // U+2028 at either end, while inner spaces and trailing non-UTF-8 bytes other than the space are
  // kept.
  EXPECT_EQ(trimWhitespaceAndNewlines(" \t10.0.0.1\r\n"), "10.0.0.1");
  EXPECT_EQ(trimWhitespaceAndNewlines("\u00A0\u300010.0.0.1\u2028"), "10.0.0.1");
  EXPECT_EQ(trimWhitespaceAndNewlines("a b"), "a b");
  EXPECT_EQ(trimWhitespaceAndNewlines(" \n "), "");
  EXPECT_EQ(trimWhitespaceAndNewlines("é "), "é");
  EXPECT_EQ(trimWhitespaceAndNewlines("x\xff "), "x\xff");  // bytes that are not UTF-8 stay
}

}  // namespace
}  // namespace quorvane
