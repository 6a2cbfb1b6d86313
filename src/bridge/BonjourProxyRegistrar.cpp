/*
 * Turns a paired device profile into the Bonjour records a bridge advertises, and keeps one dns-sd
 * process running per record. The free functions build the pieces in turn: a sanitised name and a
 * host, then an identity taken from a captured record, a key-derived tag or a placeholder, then
 * the registration list and each process's argument list. The registrar launches those processes,
 * keeps them and their registrations, then polls their exit status through a settle period.
 * terminateAll() ends the processes and bumps a shared generation counter, which a start that is
 * still waiting reads after every poll.
 */
#include "bridge/BonjourProxyRegistrar.h"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "model/QuorvaneLogger.h"
#include "platform/Executors.h"
#include "platform/ToolPaths.h"
#include "platform/Uuid.h"

namespace quorvane {
namespace {

constexpr std::string_view kRemotePairingType = "_remotepairing._tcp";
constexpr std::string_view kRemotedType = "_remoted._tcp";
constexpr std::string_view kMobileDeviceType = "_apple-mobdev2._tcp";
constexpr std::string_view kPlaceholderAuthTag = "AAAAAAAA";  // six zero bytes

// Only A to Z are folded, so the suffix checks below match any case of ASCII letters while other
// bytes stay as they are.
std::string lowercasedASCII(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string joined(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out.push_back(' ');
    out += e;
  }
  return out;
}

std::vector<std::string> remotePairingTXT(const std::string& identifier, const std::string& tag) {
  return {"identifier=" + identifier, "authTag=" + tag, "ver=26", "minVer=8", "flags=0"};
}

std::vector<std::string> mobileDeviceTXT(const std::string& name, const std::string& udid) {
  return {"DvNm=" + name, "UDID=" + udid, "ConnType=WiFi", "Model=iPhone", "txtvers=1", "WirelessDevice=1"};
}

std::string failureDescription(int status) {
  // A status above 128 is read as an end by signal: 143 gives "dns-sd ended by signal 15", while 1
  // gives "dns-sd exited with status 1".
  if (status > 128) return "dns-sd ended by signal " + std::to_string(status - 128);
  return "dns-sd exited with status " + std::to_string(status);
}

}  // namespace

std::string sanitizedDeviceName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c != '"') out.push_back(c);
  }
  return out;
}

std::string bonjourDeviceIdentifier(const PairedDevice& device) {
  return device.coreDeviceIdentifier.empty() ? device.udid : device.coreDeviceIdentifier;
}

std::string bonjourProxyHost(const PairedDevice& device) {
  if (device.bonjourHostTarget && !device.bonjourHostTarget->empty()) {
    const std::string lower = lowercasedASCII(*device.bonjourHostTarget);
    // Both spellings are checked because a captured target may or may not end with the root dot:
    // "Phone.Local." is kept as "Phone.Local", while "X.CoreDevice.local." falls through to the
    // name.
    if (!endsWith(lower, ".coredevice.local.") && !endsWith(lower, ".coredevice.local")) {
      std::string host = *device.bonjourHostTarget;
      if (!host.empty() && host.back() == '.') host.pop_back();
      // A target of just "." names no host at all.
      if (!host.empty()) return host;
    }
  }
  // The fallback label keeps only ASCII letters, digits and "-": a name of My "iPhone" 15 gives
  // MyiPhone15.local, and a name with none of those characters gives the identifier plus
  // ".coredevice.local".
  std::string label;
  for (const char c : sanitizedDeviceName(device.name)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') label.push_back(c);
  }
  if (!label.empty()) return label + ".local";
  return bonjourDeviceIdentifier(device) + ".coredevice.local";
}

bool hasVerifiedCapturedIdentity(const PairedDevice& device) {
  if (!device.bonjourInstanceName || device.bonjourInstanceName->empty() || !device.bonjourTXTRecords) return false;
  constexpr std::string_view prefix = "authTag=";
  for (const auto& entry : *device.bonjourTXTRecords) {
    // compare() stops at the end of a short entry, so an entry shorter than the prefix simply
    // doesn't match.
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    // Only the first authTag entry counts.
    const auto decoded = base64DecodeStrict(std::string_view(entry).substr(prefix.size()));
    return decoded && decoded->size() == 6;
  }
  return false;
}

BonjourIdentity chooseBonjourIdentity(const PairedDevice& device, const std::optional<RemotePairingPeer>& peer) {
  if (hasVerifiedCapturedIdentity(device)) {
    // The captured name and TXT entries go out unchanged, and nothing is recomputed even when a
    // peer key is also at hand.
    return {BonjourIdentitySource::replayed, *device.bonjourInstanceName, *device.bonjourTXTRecords, ""};
  }
  // If no tag can be computed from the altIRK, the code falls through to the placeholder instead
  // of failing.
  if (peer && peer->altIRK) {
    if (auto tag = RemotePairingIdentity::computeRemotePairingAuthTag(*peer->altIRK, peer->identifier)) {
      return {BonjourIdentitySource::derived, peer->identifier, remotePairingTXT(peer->identifier, *tag), *tag};
    }
  }
  // The placeholder instance is the peer's identifier when a peer record exists, else the
  // profile's coreDeviceIdentifier or UDID.
  const std::string instance = peer ? peer->identifier : bonjourDeviceIdentifier(device);
  const std::string tag = (peer && peer->authTag) ? *peer->authTag : std::string(kPlaceholderAuthTag);
  return {BonjourIdentitySource::placeholder, instance, remotePairingTXT(instance, tag), tag};
}

std::vector<BonjourProxyRegistration> buildBonjourProxyRegistrations(
    const PairedDevice& device, const BonjourIdentity& identity, std::uint16_t lockdownPort,
    std::uint16_t pairingPort, const std::vector<std::uint16_t>& extraCandidatePairingPorts,
    const std::optional<std::string>& buid, const std::optional<RemotePairingPeer>& peer,
    const std::function<std::string()>& newUUID) {
  const std::string name = sanitizedDeviceName(device.name);
  const std::string& udid = device.udid;
  const std::string identifier = bonjourDeviceIdentifier(device);
  const std::string host = bonjourProxyHost(device);

  std::vector<BonjourProxyRegistration> list;
  // The first two records share pairingPort; only the _apple-mobdev2 records use lockdownPort.
  list.push_back({identity.instanceName, std::string(kRemotePairingType), host, pairingPort, identity.txt});
  list.push_back({identifier,
                  std::string(kRemotedType),
                  host,
                  pairingPort,
                  {"name=" + name, "DvNm=" + name, "udid=" + udid, "UDID=" + udid, "identifier=" + identifier,
                   "Model=iPhone", "ProtocolVersion=2", "wireProtocolVersion=2"}});
  list.push_back({udid, std::string(kMobileDeviceType), host, lockdownPort, mobileDeviceTXT(name, udid)});

  for (const std::uint16_t port : extraCandidatePairingPorts) {
    // A UUID is drawn for every extra port, even when the name will not use it. An empty newUUID
    // falls back to newUUIDString().
    const std::string uuid = newUUID ? newUUID() : newUUIDString();
    BonjourProxyRegistration extra{"", std::string(kRemotePairingType), host, port, identity.txt};
    // With a key, each extra record gets the fresh UUID as its name and identifier, plus a tag
    // derived from that UUID.
    if (peer && peer->altIRK) {
      extra.instanceName = uuid;
      if (auto tag = RemotePairingIdentity::computeRemotePairingAuthTag(*peer->altIRK, uuid)) {
        extra.txt = remotePairingTXT(uuid, *tag);
      }
    } else {
      // Without a key, the extras reuse the main TXT list and differ only by name: instance ABC
      // with port 49153 gives ABC-49153.
      extra.instanceName = identity.instanceName + "-" + std::to_string(port);
    }
    list.push_back(std::move(extra));
  }

  // The subtype record repeats the UDID-named registration with the type "_apple-mobdev2._tcp,_"
  // followed by the BUID checksum.
  if (buid) {
    list.push_back({udid, std::string(kMobileDeviceType) + ",_" + *buid, host, lockdownPort,
                    mobileDeviceTXT(name, udid)});
  }
  return list;
}

std::vector<std::string> dnsSdArguments(const BonjourProxyRegistration& registration, const std::string& localIP) {
  std::vector<std::string> args = {"-P",
                                   registration.instanceName,
                                   registration.type,
                                   "local",
                                   std::to_string(registration.port),
                                   registration.host,
                                   localIP};
  args.insert(args.end(), registration.txt.begin(), registration.txt.end());
  return args;
}

// ---- the registrar ---------------------------------------------------------

BonjourProxyRegistrar::BonjourProxyRegistrar(RemotePairingIdentity identity) : identity_(std::move(identity)) {}

BonjourProxyRegistrar::~BonjourProxyRegistrar() { terminateAll(); }

void BonjourProxyRegistrar::terminateAll() {
  // The generation is bumped before anything is terminated, so a start in its settle loop sees the
  // change on its next poll and returns false.
  ++*generation_;
  for (const auto& process : processes_) {
    // Only running processes are signalled; both lists are cleared either way.
    if (process && process->isRunning()) process->terminate();
  }
  processes_.clear();
  registrations_.clear();
}

asio::awaitable<bool> BonjourProxyRegistrar::startBonjourProxies(PairedDevice device, std::string localIP,
                                                                 std::uint16_t lockdownPort, std::uint16_t pairingPort,
                                                                 std::vector<std::uint16_t> extraCandidatePairingPorts,
                                                                 std::chrono::milliseconds settle) {
  const std::string name = sanitizedDeviceName(device.name);
  const std::string prefix = "[" + name + "] ";

  const auto buid = identity_.computeBUIDAdler32(device.udid);
  const auto peer = identity_.loadMatchingRemotePairingPeer(name, device.udid, bonjourDeviceIdentifier(device));
  const BonjourIdentity identity = chooseBonjourIdentity(device, peer);
  switch (identity.source) {
    case BonjourIdentitySource::replayed:
      logInfo(prefix + "Replaying verified local _remotepairing._tcp identity: " + identity.instanceName +
              " (TXT=" + joined(identity.txt) + ")");
      break;
    case BonjourIdentitySource::derived:
      logInfo(prefix + "Computed cryptographic SipHash-2-4 authTag=" + identity.authTag +
              " from altIRK for _remotepairing._tcp [" + identity.instanceName + "]");
      break;
    case BonjourIdentitySource::placeholder:
      logWarning(prefix +
                 "No verified 6-byte authTag or readable altIRK found; connect iPhone on same Wi-Fi once to capture "
                 "real _remotepairing._tcp authTag.");
      break;
  }

  const auto registrations = buildBonjourProxyRegistrations(device, identity, lockdownPort, pairingPort,
                                                            extraCandidatePairingPorts, buid, peer, newUUID_);
  const std::string tool = ToolPaths::current().dnsSd;

  struct Launched {
    std::shared_ptr<ChildProcess> process;
    std::string type;
  };
  std::vector<Launched> launched;
  for (const auto& registration : registrations) {
    // Each registration gets its own process, so one refused record does not stop the others.
    ProcessSpec spec{tool, dnsSdArguments(registration, localIP), ProcessSpec::Output::discard};
    std::error_code error;
    auto process = ChildProcess::start(spec, {}, error);
    if (!process) {
      logError(prefix + "Failed to register Bonjour proxy for " + registration.type + ": " +
               (error ? error.message() : std::string("unknown error")));
      // A launch failure is logged and skipped, and the remaining registrations are still tried.
      continue;
    }
    // Stored before any suspension, so a terminateAll() during the wait below reaches these
    // processes too.
    processes_.push_back(process);
    registrations_.push_back(registration);
    launched.push_back({process, registration.type});
    logInfo(prefix + "Bonjour Proxy " + registration.type + " [" + registration.instanceName + "] -> " +
            registration.host + " @ " + localIP + ":" + std::to_string(registration.port) + " (" +
            joined(registration.txt) + ")");
  }
  // When nothing was launched there is no wait: false comes back before the first suspension.
  if (launched.empty()) co_return false;

  // From here on only locals are touched: the session may stop the bridge,
  // or drop the registrar, while this waits.
  const std::shared_ptr<std::uint64_t> generation = generation_;
  const std::uint64_t launchedIn = *generation;
  const auto stoppedMeanwhile = [&] { return *generation != launchedIn; };
  const auto deadline = std::chrono::steady_clock::now() + settle;
  const auto allExited = [&] {
    return std::none_of(launched.begin(), launched.end(), [](const Launched& l) { return l.process->isRunning(); });
  };
  // Polls in steps of at most 10 ms, so the default 300 ms settle means about 30 wake-ups. The
  // loop ends early once every launched process has exited or a stop is seen, and a settle of zero
  // skips the wait.
  while (!allExited() && !stoppedMeanwhile()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    asio::steady_timer timer(ioContext(), std::min<std::chrono::steady_clock::duration>(
                                              deadline - now, std::chrono::milliseconds(10)));
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const std::exception&) {
      break;  // the I/O context is going down: count what we know
    }
  }

  // Ended by our own stop: nothing was refused, and nothing is registered.
  if (stoppedMeanwhile()) co_return false;

  std::size_t registered = 0;
  for (const auto& l : launched) {
    // A process that is still running has no status yet and counts as registered, as does one that
    // exited with 0; only a non-zero status counts as a failure.
    const auto status = l.process->exitStatus();
    if (status && *status != 0) {
      logError(prefix + "Failed to register Bonjour proxy for " + l.type + ": " + failureDescription(*status));
    } else {
      ++registered;
    }
  }
  // One surviving registration is enough for true: with three of five failed, the result is still
  // true.
  co_return registered > 0;
}

}  // namespace quorvane
