/*
 * Tracks the network path as observable values. A callback from the event source asks for a fresh
 * interface read, which runs on a strand; the result is posted to the main thread, where
 * evaluatePath reduces it to connectivity, Wi-Fi, VPN and a primary LAN address. processPath
 * publishes each value only when it changes, rebuilds the localized description, and calls
 * onNetworkPathChanged when a compact signature differs from the last one. A generation counter
 * and a weak pointer to alive_ make stale callbacks, or callbacks after destruction, do nothing.
 * The constructor fills in the LAN address at once and starts monitoring.
 */
#include "discovery/NetworkReachabilityMonitor.h"

#include <asio/post.hpp>

#include <algorithm>
#include <charconv>
#include <initializer_list>

#include "model/QuorvaneLogger.h"
#include "platform/Executors.h"

namespace quorvane {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return startsWith(text, p); });
}

bool canBeLAN(const NetworkInterface& interface) {
  const auto role = interfaceRole(interface.name, interface.wireless);
  return role == InterfaceRole::lan || role == InterfaceRole::wifi;
}

// Tunnel devices named in the VPN description; a mesh VPN that names its
// interface after itself (tailscale0) is known without the list.
bool isListedTunnel(std::string_view name) {
  return interfaceRole(name, false) == InterfaceRole::vpnTunnel && !startsWith(name, "tailscale");
}

// Accepts only a whole string that from_chars parses to its end; "" or "12x" gives nullopt.
std::optional<long long> decimal(std::string_view piece) {
  long long value = 0;
  const auto* end = piece.data() + piece.size();
  const auto [ptr, ec] = std::from_chars(piece.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

NetworkReachabilityMonitor::Dependencies NetworkReachabilityMonitor::Dependencies::standard() {
  Dependencies deps;
  deps.events = std::make_shared<NetlinkPathEvents>();
  deps.readInterfaces = [] { return currentInterfaces(); };
  deps.text = [](std::string_view key, const std::vector<TextArg>& args) {
    return args.empty() ? L(key) : LocalizationManager::shared().t(key, args);
  };
  deps.observeLanguage = [](std::function<void()> onChange) {
    return LocalizationManager::shared().subscribeLanguage(
        [onChange = std::move(onChange)](const AppLanguage&) { onChange(); });
  };
  return deps;
}

NetworkReachabilityMonitor& NetworkReachabilityMonitor::shared() {
  // Created on first use and never deleted, so the destructor never runs for the shared instance.
  static auto* monitor = new NetworkReachabilityMonitor(Dependencies::standard());
  return *monitor;
}

NetworkReachabilityMonitor::NetworkReachabilityMonitor(Dependencies dependencies)
    : deps_(std::move(dependencies)), strand_(asio::make_strand(ioContext())) {
  // The initializing text stays until the first evaluation sets hasEvaluatedPath_.
  currentPathDescription_.set(text("network.initializing"));

  if (deps_.readInterfaces) {
    // Fills in the LAN address right away, so readers have a value before the first asynchronous
    // evaluation arrives.
    if (auto primary = resolvePrimaryLocalLANIP(deps_.readInterfaces())) {
      localLANInterface_.set(primary->interface);
      localLANIP_.set(primary->ip);
    }
  }

  if (deps_.observeLanguage) {
    // Rendered on a later turn of the main loop, so the lookup already uses the
    // new language whatever order the language's own observers run in.
    auto rerender = [this, alive = std::weak_ptr<int>(alive_)] {
      postToMain([this, alive] {
        if (alive.lock()) refreshLocalizedPathDescription();
      });
    };
    languageCancellable_ = deps_.observeLanguage(rerender);
    // Also queued once here, so the first description is rendered through the same deferred path
    // as later language changes.
    rerender();
  }

  start();
}

NetworkReachabilityMonitor::~NetworkReachabilityMonitor() {
  // Reset first, so that any lambda already posted finds its weak pointer expired and does
  // nothing.
  alive_.reset();
  stop();
}

void NetworkReachabilityMonitor::start() {
  if (running_) return;
  running_ = true;
  // Bumping the generation voids any evaluation queued under an earlier start, because processPath
  // runs only while the captured generation equals generation_.
  auto evaluate = evaluationRequest(++generation_);
  const bool eventsStarted = deps_.events && deps_.events->start(evaluate);
  if (!eventsStarted) logWarning("Network path events unavailable; the path is read only at start");
  // Evaluated once at once, so a path is known even when the event source failed to start.
  evaluate();
}

std::function<void()> NetworkReachabilityMonitor::evaluationRequest(std::uint64_t generation) {
  // Called from the event source's thread: everything it needs is captured by
  // value, and the monitor itself is touched only on the main thread, after
  // checking that it still exists and has not been stopped since.
  return [this, alive = std::weak_ptr<int>(alive_), generation, strand = strand_, read = deps_.readInterfaces] {
    asio::post(strand, [this, alive, generation, read] {
      // The read runs on the strand, not on the event thread or the main thread; with no read
      // function, the path evaluates as disconnected.
      auto interfaces = read ? read() : std::vector<NetworkInterface>{};
      postToMain([this, alive, generation, interfaces = std::move(interfaces)] {
        // The result is dropped when the monitor is gone or when stop() or start() has changed
        // generation_ since the request.
        if (!alive.lock() || generation != generation_) return;
        processPath(interfaces);
      });
    });
  };
}

void NetworkReachabilityMonitor::stop() {
  running_ = false;
  ++generation_;
  if (deps_.events) deps_.events->stop();
}

void NetworkReachabilityMonitor::processPath(const std::vector<NetworkInterface>& interfaces) {
  const NetworkPath path = evaluatePath(interfaces);

  isConnected_.setIfChanged(path.isConnected);
  activeInterfaces_.setIfChanged(path.activeInterfaces);
  isWiFiActive_.setIfChanged(path.isWiFiActive);
  isVPNActive_.setIfChanged(path.isVPNActive);
  // Both LAN fields become nullopt together when no primary address remains.
  localLANInterface_.setIfChanged(path.primary ? std::optional(path.primary->interface) : std::nullopt);
  localLANIP_.setIfChanged(path.primary ? std::optional(path.primary->ip) : std::nullopt);

  hasEvaluatedPath_ = true;
  refreshLocalizedPathDescription();

  std::string signature = pathSignature(path);
  // The first evaluation only records the signature: lastSignature_ starts empty and a signature
  // never is, so no change is reported at startup.
  const bool changed = !lastSignature_.empty() && lastSignature_ != signature;
  lastSignature_ = std::move(signature);
  if (!changed) return;
  logInfo("Network path changed -> " + lastSignature_);
  // A copy: the listener may replace itself or stop the monitor while it runs.
  if (auto listener = onNetworkPathChanged) listener();
}

void NetworkReachabilityMonitor::refreshLocalizedPathDescription() {
  std::string description;
  if (!hasEvaluatedPath_) {
    description = text("network.initializing");
  } else if (!isConnected_.get()) {
    description = text("network.offline");
  } else if (isVPNActive_.get()) {
    std::string tunnels;
    // Lists the names in activeInterfaces_ that pass isListedTunnel, in their order, joined with
    // ", ".
    for (const auto& name : activeInterfaces_.get()) {
      if (!isListedTunnel(name)) continue;
      if (!tunnels.empty()) tunnels += ", ";
      tunnels += name;
    }
    std::string suffix;
    // The interface=ip suffix appears only when both the interface and the IP are known.
    if (localLANInterface_.get() && localLANIP_.get()) {
      suffix = " \xC2\xB7 " + *localLANInterface_.get() + "=" + *localLANIP_.get();
    }
    description = text("network.vpn_ready", {tunnels, suffix});
  } else if (isWiFiActive_.get()) {
    const std::string suffix = localLANIP_.get() ? " (" + *localLANIP_.get() + ")" : "";
    description = text("network.wifi_ready", {suffix});
  } else {
    description = text("network.local_connected");
  }
  currentPathDescription_.setIfChanged(std::move(description));
}

std::string NetworkReachabilityMonitor::text(std::string_view key, const std::vector<TextArg>& args) const {
  // With no text function, the raw key is shown.
  return deps_.text ? deps_.text(key, args) : std::string(key);
}

std::optional<PrimaryLANAddress> NetworkReachabilityMonitor::resolvePrimaryLocalLANIP() {
  return resolvePrimaryLocalLANIP(currentInterfaces());
}

std::optional<PrimaryLANAddress> NetworkReachabilityMonitor::resolvePrimaryLocalLANIP(
    const std::vector<NetworkInterface>& interfaces) {
  struct Candidate {
    bool madeUp;  // neither backed by a device nor wireless
    int priority;
    const std::string* interface;
    const std::string* ip;
  };
  std::vector<Candidate> candidates;
  for (const auto& interface : interfaces) {
    // Eligible: up, running, not loopback, a LAN or Wi-Fi role, and a non-empty IPv4 outside the
    // 127., 169.254., 198.18. and 198.19. prefixes and the 100.64–127 range.
    if (!interface.up || !interface.running || interface.loopback) continue;
    if (!canBeLAN(interface)) continue;
    for (const auto& ip : interface.ipv4) {
      if (ip.empty()) continue;
      if (startsWithAny(ip, {"127.", "169.254.", "198.18.", "198.19."})) continue;
      if (isTailscaleCGNAT(ip)) continue;
      // en0 gets 0, other en* names get 1, the rest get 2; so en0 beats en7, and en7 beats
      // bridge100 when both are equally real.
      const int priority = interface.name == "en0" ? 0 : startsWith(interface.name, "en") ? 1 : 2;
      candidates.push_back({!interface.hardware && !interface.wireless, priority, &interface.name, &ip});
    }
  }
  if (candidates.empty()) return std::nullopt;
  // A network card or Wi-Fi first: an interface the system made up (a bridge
  // of some virtualisation tool that no table knows) holds the LAN address
  // only when nothing real does, as a bridge that took over the card's does.
  // Stable: several addresses of one interface keep the system's order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.madeUp != b.madeUp) return !a.madeUp;
    if (a.priority != b.priority) return a.priority < b.priority;
    // The last tie-break compares names as plain strings, so "en10" sorts before "en2".
    return *a.interface < *b.interface;
  });
  return PrimaryLANAddress{*candidates.front().interface, *candidates.front().ip};
}

NetworkPath NetworkReachabilityMonitor::evaluatePath(const std::vector<NetworkInterface>& interfaces) {
  NetworkPath path;
  for (const auto& interface : interfaces) {
    if (!interface.up || !interface.running || interface.loopback) continue;
    const auto role = interfaceRole(interface.name, interface.wireless);
    // Loopback and container-bridge roles never count as active, even when they are up with
    // addresses.
    if (role == InterfaceRole::loopback || role == InterfaceRole::containerBridge) continue;
    const bool hasAddress =
        !interface.ipv4.empty() ||
        std::any_of(interface.ipv6.begin(), interface.ipv6.end(), [](const std::string& a) { return !isLinkLocalIPv6(a); });
    if (!hasAddress) continue;
    path.activeInterfaces.push_back(interface.name);
    if (role == InterfaceRole::wifi) path.isWiFiActive = true;
    if (role == InterfaceRole::vpnTunnel) path.isVPNActive = true;
  }
  path.isConnected = !path.activeInterfaces.empty();
  // primary can be set while Wi-Fi is inactive, as on a wired LAN, and can be absent while
  // connected, as when only a tunnel is up.
  path.primary = resolvePrimaryLocalLANIP(interfaces);
  return path;
}

std::string NetworkReachabilityMonitor::pathSignature(const NetworkPath& path) {
  std::string signature;
  signature += flag(path.isConnected);
  signature += '|';
  signature += flag(path.isVPNActive);
  signature += '|';
  signature += flag(path.isWiFiActive);
  signature += '|';
  if (path.primary) signature += path.primary->interface;
  signature += '|';
  if (path.primary) signature += path.primary->ip;
  return signature;
}

bool NetworkReachabilityMonitor::isTailscaleCGNAT(std::string_view ip) {
  std::vector<std::string_view> pieces;
  std::size_t begin = 0;
  while (begin <= ip.size()) {
    const auto dot = ip.find('.', begin);
    const auto end = dot == std::string_view::npos ? ip.size() : dot;
    if (end > begin) pieces.push_back(ip.substr(begin, end - begin));
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  if (pieces.size() != 4) return false;
  const auto first = decimal(pieces[0]);
  const auto second = decimal(pieces[1]);
  return first == 100 && second && *second >= 64 && *second <= 127;
}

}  // namespace quorvane
