/*
 * Decides how a VPN peer maps onto device profiles, using only plain values. Matching splits the
 * profiles into an exact-name tier and a containing-name tier, and the first non-empty tier
 * decides. Binding rewrites a profile's address and route. Derived UDIDs sanitise the peer's name
 * and add a numeric suffix until the result is unique.
 */
#include "ui/dashboard/PeerBinding.h"

#include <QtCore/QString>

#include <cctype>
#include <set>

namespace quorvane::ui {

namespace {

// Both sides are trimmed before comparing, so " Phone " matches "Phone".
QString comparable(const std::string& name) { return QString::fromStdString(trimWhitespaceAndNewlines(name)); }

bool sameName(const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseInsensitive) == 0; }

bool eitherContains(const QString& a, const QString& b) {
  // An empty name never counts as containing or contained; two empty names still meet as an exact
  // match through sameName.
  if (a.isEmpty() || b.isEmpty()) return false;
  return a.contains(b, Qt::CaseInsensitive) || b.contains(a, Qt::CaseInsensitive);
}

constexpr std::size_t kMaxDerivedLength = 40;

std::string udidPart(const std::string& text) {
  std::string out;
  bool pendingDash = false;
  for (unsigned char c : text) {
    // Bytes of 0x80 and above, which includes every byte of a multi-byte UTF-8 character, act as
    // separators.
    if (c < 0x80 && std::isalnum(c)) {
      const bool dash = pendingDash && !out.empty();
      // The cap counts a pending dash too, so the result never exceeds 40 characters and cuts off
      // at a boundary between characters.
      if (out.size() + (dash ? 2 : 1) > kMaxDerivedLength) break;
      if (dash) out.push_back('-');
      pendingDash = false;
      out.push_back(static_cast<char>(std::toupper(c)));
    } else {
      // A run of separators leaves one pending dash; a leading or trailing run leaves none,
      // because leading ones meet an empty result and trailing ones are never flushed.
      pendingDash = true;
    }
  }
  return out;
}

std::string upper(const std::string& text) {
  std::string out = text;
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

PeerMatch matchPeerToProfile(const std::vector<PairedDevice>& devices, const VPNPeer& peer) {
  const QString peerName = comparable(peer.name);
  std::vector<std::size_t> exact;
  std::vector<std::size_t> containing;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const QString name = comparable(devices[i].name);
    if (sameName(name, peerName)) {
      exact.push_back(i);
    } else if (eitherContains(name, peerName)) {
      containing.push_back(i);
    }
  }
  // Example: for peer "phone" with profiles "Phone" and "My Phone", exact is [0], so the
  // containing match [1] is ignored and the kind is one.
  const auto& tier = exact.empty() ? containing : exact;
  PeerMatch match;
  match.candidates = tier;
  if (tier.size() == 1) {
    match.kind = PeerMatch::Kind::one;
  } else if (tier.size() > 1) {
    match.kind = PeerMatch::Kind::several;
  }
  return match;
}

PairedDevice boundProfile(PairedDevice profile, const VPNPeer& peer, std::optional<VPNProviderType> provider) {
  profile.manualIP = trimWhitespaceAndNewlines(peer.ip);
  profile.activeIPType = DeviceIPType::manual;
  if (provider) profile.vpnProvider = *provider;
  return profile;
}

std::string derivedPeerUDID(const VPNPeer& peer, const std::vector<PairedDevice>& devices) {
  std::string base = udidPart(peer.name);
  if (base.empty()) base = udidPart(peer.id);
  if (base.empty()) base = "PEER";
  std::set<std::string> taken;
  for (const auto& d : devices) taken.insert(upper(d.udid));
  // Example: the name "Ana's phone" gives "VPN-ANA-S-PHONE"; if that UDID is taken, the result is
  // "VPN-ANA-S-PHONE-2", then "-3".
  std::string candidate = "VPN-" + base;
  for (int n = 2; taken.count(candidate) > 0; ++n) candidate = "VPN-" + base + "-" + std::to_string(n);
  return candidate;
}

}  // namespace quorvane::ui
