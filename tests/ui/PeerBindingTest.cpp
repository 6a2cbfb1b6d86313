/*
 * Pure-function tests for binding a VPN peer to a paired profile: matching a peer to profiles by
 * name, deriving a UDID for a new profile, and rewriting a profile to use the peer's address.
 * Plain value types are built by helpers, and each case checks only the returned value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/dashboard/PeerBinding.h"

using namespace quorvane;
using namespace quorvane::ui;

namespace {

// Builds profiles in list order with ids p0, p1… so a candidate index is also that profile's
// position.
std::vector<PairedDevice> named(const std::vector<std::string>& names) {
  std::vector<PairedDevice> devices;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PairedDevice d;
    d.id = "p" + std::to_string(i);
    d.name = names[i];
    d.udid = "UDID-" + std::to_string(i);
    devices.push_back(d);
  }
  return devices;
}

// An online peer with a fixed address and OS. Only the name and id vary between cases.
VPNPeer peerNamed(std::string name, std::string id = "node") {
  return VPNPeer{std::move(id), std::move(name), "100.64.0.9", "iOS", true};
}

// Names are compared ignoring case and surrounding blanks. An equal name beats containment in
// either direction. Several equal names, or several containments with no equal name, come back as
// several candidates. An empty profile name matches no peer name except an empty one.
TEST(PeerBinding, AnEqualNameWinsOverContainmentAndTiesAreLeftToThePerson) {
  using Kind = PeerMatch::Kind;
  struct Case {
    const char* peer;
    std::vector<std::string> profiles;
    Kind kind;
    std::vector<std::size_t> candidates;
  };
  const Case cases[] = {
      // The first profile merely contains the peer's name; the second is it.
      {"iPhone 15", {"iPhone", "iPhone 15"}, Kind::one, {1}},
      {"iPhone 15", {"iPhone 15 Pro", "IPHONE 15"}, Kind::one, {1}},
      {"iPhone", {"Test IPHONE 15"}, Kind::one, {0}},
      {"Test iPhone 15 Pro", {"iphone"}, Kind::one, {0}},
      {"  iphone 15 ", {"iPhone 15"}, Kind::one, {0}},
      {"iphone 15", {"iPhone 15", "IPHONE 15"}, Kind::several, {0, 1}},
      {"iPhone", {"iPhone 14", "Watch", "iPhone 15"}, Kind::several, {0, 2}},
      {"Pad", {""}, Kind::none, {}},
      {"", {"Pad", ""}, Kind::one, {1}},
      {"Watch", {"iPhone"}, Kind::none, {}},
      {"iPhone", {}, Kind::none, {}},
  };
  for (const auto& c : cases) {
    const PeerMatch match = matchPeerToProfile(named(c.profiles), peerNamed(c.peer));
    EXPECT_EQ(match.kind, c.kind) << "peer '" << c.peer << "'";
    EXPECT_EQ(match.candidates, c.candidates) << "peer '" << c.peer << "'";
  }
}

// A derived UDID is VPN- followed by the peer name uppercased, with each run of other characters
// turned into a single dash and edge dashes removed. If the name yields nothing, the peer id is
// used, then a fixed word. The result is at most 44 characters. A clash with a UDID already in the
// list, compared without regard to case, adds -2, -3 and so on.
TEST(PeerBinding, DerivedUdidsHoldNoBlanksAndAreUniqueInTheList) {
  struct Case {
    VPNPeer peer;
    std::vector<std::string> udidsInList;
    const char* udid;
  };
  const Case cases[] = {
      {peerNamed("my iphone 15"), {}, "VPN-MY-IPHONE-15"},
      {peerNamed("my iphone 16"), {"VPN-MY-IPHONE-15"}, "VPN-MY-IPHONE-16"},
      {peerNamed("Pad"), {}, "VPN-PAD"},
      {peerNamed("Pad"), {"VPN-PAD", "vpn-pad-2"}, "VPN-PAD-3"},
      {peerNamed("  ann's   iPhone (work) "), {}, "VPN-ANN-S-IPHONE-WORK"},
      {peerNamed("../../etc/passwd"), {}, "VPN-ETC-PASSWD"},
      // Nothing usable in the name: the peer's id, then a fixed word.
      {peerNamed("我的手机", "nodeKey:abc"), {}, "VPN-NODEKEY-ABC"},
      {peerNamed("我的手机", "节点"), {}, "VPN-PEER"},
      {peerNamed(std::string(80, 'x')), {}, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<PairedDevice> devices;
    for (const auto& udid : c.udidsInList) {
      PairedDevice d;
      d.udid = udid;
      devices.push_back(d);
    }
    const std::string udid = derivedPeerUDID(c.peer, devices);
    // The 80-character name has no fixed expectation. It only has to keep the prefix, blank, dash
    // and length rules checked below.
    if (c.udid) {
      EXPECT_EQ(udid, c.udid) << c.peer.name;
    }
    EXPECT_EQ(udid.rfind("VPN-", 0), 0u) << udid;
    EXPECT_EQ(udid.find(' '), std::string::npos) << udid;
    EXPECT_NE(udid.back(), '-') << udid;
    EXPECT_LE(udid.size(), 4u + 40u) << udid;
  }
}

// Binding switches the profile to its manual route using the peer's address trimmed of white
// space. It takes the given provider and leaves every other field as it was.
TEST(PeerBinding, TheBoundProfileUsesTheManualRouteAndKeepsEverythingElse) {
  PairedDevice lan;
  lan.id = "p1";
  lan.name = "Desk phone";
  lan.udid = "00008120-001A2B3C4D5E6F70";
  lan.lanIP = "192.168.1.20";
  lan.manualIP = "100.64.0.1";
  lan.activeIPType = DeviceIPType::lan;
  lan.targetPort = 62100;
  lan.vpnProvider = VPNProviderType::zerotier;
  const VPNPeer peer{"n1", "desk", " 100.64.0.9\n", "iOS", true};

  const PairedDevice bound = boundProfile(lan, peer, VPNProviderType::netbird);
  EXPECT_EQ(bound.manualIP, "100.64.0.9");
  EXPECT_EQ(bound.activeIPType, DeviceIPType::manual);
  EXPECT_EQ(bound.lanIP, "192.168.1.20");
  EXPECT_EQ(bound.targetPort, 62100);
  EXPECT_EQ(bound.vpnProvider, VPNProviderType::netbird);
  EXPECT_FALSE(bound.isLAN());
  PairedDevice expected = lan;
  expected.manualIP = bound.manualIP;
  expected.activeIPType = bound.activeIPType;
  expected.vpnProvider = bound.vpnProvider;
  EXPECT_EQ(bound, expected);

  // A peer no current list holds: the profile keeps its provider.
  EXPECT_EQ(boundProfile(lan, peer, std::nullopt).vpnProvider, VPNProviderType::zerotier);
}

}  // namespace
