// The phones' own "_remotepairing._tcp" records on this Mac's network: the
// background run that browses, resolves and looks up addresses, the step that
// ties records to profiles, and the LAN addresses stored from host names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <system_error>
#include <thread>

#include "discovery/CoreDeviceMonitorInternal.h"
#include "discovery/PingParser.h"
#include "model/QuorvaneLogger.h"
#include "platform/DnsSd.h"
#include "platform/Executors.h"

namespace quorvane {
namespace {

using monitor_text::asciiLowercased;
using monitor_text::containsIgnoringASCIICase;
using monitor_text::endsWith;
using monitor_text::equalsIgnoringASCIICase;
using monitor_text::startsWith;

constexpr const char* kServiceType = "_remotepairing._tcp";
constexpr const char* kServiceDomain = "local.";

std::int64_t monotonicRawNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// One wait for the operation's socket. Returns poll's result; revents holds the events.
int waitReadable(int fd, std::int32_t timeoutMs, short& revents) {
  pollfd p{fd, POLLIN, 0};
  const int rc = ::poll(&p, 1, std::max<std::int32_t>(timeoutMs, 0));
  revents = rc > 0 ? p.revents : 0;
  return rc;
}

// Waits once and, only when a reply is pending, processes it once.
void waitAndProcessOnce(DnsSdOperation& operation, std::int32_t timeoutMs) {
  const int fd = operation.socketFD();
  if (fd < 0) return;
  short revents = 0;
  if (waitReadable(fd, timeoutMs, revents) > 0 && (revents & POLLIN)) operation.processResult();
}

// An address of a phone on the LAN: private ranges only, never loopback,
// link-local, benchmarking (proxy tools' fake addresses) or carrier-grade NAT.
bool isAcceptedLANAddress(const std::string& address) {
  if (address.empty()) return false;
  for (const char* refused : {"127.", "169.254.", "198.18.", "198.19.", "100."}) {
    if (startsWith(address, refused)) return false;
  }
  if (startsWith(address, "192.168.") || startsWith(address, "10.")) return true;
  return startsWith(address, "172.") && PairedDevice::isRFC1918_172(address);
}

std::string hostWithoutTrailingDot(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// What follows `key` in the first entry that begins with it.
std::optional<std::string> txtValue(const std::vector<std::string>& entries, std::string_view key) {
  for (const auto& entry : entries) {
    if (startsWith(entry, key)) return entry.substr(key.size());
  }
  return std::nullopt;
}

bool isASCIIHostLabel(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && (std::isalnum(u) || c == '-');
  });
}

// Whether a host name is known to be this phone's: it carries the phone's
// UDID or CoreDevice identifier as its name, or it is the host of a record that
// carried the phone's identifier in this run. A name made from the phone's
// display name ("iPhone.local") may belong to any device and passes neither.
bool isVerifiedHostOfDevice(const std::string& candidate, const PairedDevice& device,
                            const std::vector<std::string>& identifiedHosts) {
  const std::string host = asciiLowercased(hostWithoutTrailingDot(candidate));
  if (std::find(identifiedHosts.begin(), identifiedHosts.end(), host) != identifiedHosts.end()) return true;
  if (!endsWith(host, ".local")) return false;
  const std::string label = host.substr(0, host.size() - std::string_view(".local").size());
  if (label.empty()) return false;
  return (!device.udid.empty() && equalsIgnoringASCIICase(label, device.udid)) ||
         (!device.coreDeviceIdentifier.empty() && equalsIgnoringASCIICase(label, device.coreDeviceIdentifier));
}

}  // namespace

// --- DNS-SD operations (background thread) ---

std::vector<std::string> CoreDeviceMonitor::parseTXTRecords(const std::vector<std::uint8_t>& txt) {
  std::vector<std::string> entries;
  std::size_t offset = 0;
  while (offset < txt.size()) {
    const std::size_t length = txt[offset];
    if (length == 0) break;
    if (offset + 1 + length > txt.size()) break;
    std::string entry(reinterpret_cast<const char*>(txt.data() + offset + 1), length);
    if (isValidUtf8(entry) && !entry.empty()) entries.push_back(std::move(entry));
    offset += 1 + length;
  }
  return entries;
}

std::optional<CoreDeviceMonitor::ResolvedService> CoreDeviceMonitor::resolveSingleRemotePairingService(
    DnsSd& dnsSd, const std::string& name, const std::string& regtype, const std::string& domain,
    std::int32_t timeoutMs) {
  struct ResolveCtx {
    std::string hostTarget;
    int port = 0;
    std::vector<std::string> txtRecords;
    bool resolved = false;
  } ctx;
  std::unique_ptr<DnsSdOperation> operation;
  const DnsSdError error = dnsSd.resolve(
      0, 0, name, regtype, domain,
      [&ctx](const DnsSdResolveReply& reply) {
        if (reply.error != kDnsSdNoError || !reply.hostTarget) return;
        ctx.hostTarget = *reply.hostTarget;
        ctx.port = ntohs(reply.portNetworkOrder);
        ctx.txtRecords = parseTXTRecords(reply.txtRecord);
        ctx.resolved = true;
      },
      operation);
  if (error != kDnsSdNoError || !operation) return std::nullopt;
  waitAndProcessOnce(*operation, timeoutMs);
  operation.reset();  // before ctx goes: no reply may reach it afterwards
  if (!ctx.resolved) return std::nullopt;
  return ResolvedService{std::move(ctx.hostTarget), ctx.port, std::move(ctx.txtRecords)};
}

std::optional<std::string> CoreDeviceMonitor::resolveSingleHostAsync(DnsSd& dnsSd, const std::string& cleanHost,
                                                                     std::int32_t timeoutMs) {
  std::string host = cleanHost;
  if (host.empty() || host.back() != '.') host += '.';
  std::optional<std::string> foundIP;
  std::unique_ptr<DnsSdOperation> operation;
  // avahi's library has no address-info call; an A-record query gives the same IPv4 answers.
  const DnsSdError error = dnsSd.queryRecord(
      0, 0, host, kDnsSdTypeA, kDnsSdClassIN,
      [&foundIP](const DnsSdRecordReply& reply) {
        if (reply.error != kDnsSdNoError || reply.rrtype != kDnsSdTypeA || !reply.rdata || reply.rdata->size() != 4) {
          return;
        }
        char text[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, reply.rdata->data(), text, sizeof text)) return;
        const std::string address(text);
        if (isAcceptedLANAddress(address)) foundIP = address;
      },
      operation);
  if (error != kDnsSdNoError || !operation) return std::nullopt;
  waitAndProcessOnce(*operation, timeoutMs);
  operation.reset();
  return foundIP;
}

std::vector<CoreDeviceMonitor::CapturedBonjourRecord> CoreDeviceMonitor::browseLocalRemotePairingServices(
    DnsSd& dnsSd, const BonjourLookupBudgets& budgets) {
  struct Item {
    std::string name;
    std::string regtype;
    std::string domain;
  };
  struct BrowseCtx {
    std::vector<Item> items;
  } ctx;
  std::unique_ptr<DnsSdOperation> operation;
  const DnsSdError error = dnsSd.browse(
      0, 0, kServiceType, kServiceDomain,
      [&ctx](const DnsSdBrowseReply& reply) {
        if (!(reply.flags & kDnsSdFlagsAdd) || reply.error != kDnsSdNoError || !reply.serviceName || !reply.regtype ||
            !reply.replyDomain) {
          return;
        }
        // The same instance seen on two interfaces is one service.
        for (const auto& item : ctx.items) {
          if (item.name == *reply.serviceName && item.domain == *reply.replyDomain) return;
        }
        ctx.items.push_back({*reply.serviceName, *reply.regtype, *reply.replyDomain});
      },
      operation);
  if (error != kDnsSdNoError || !operation) return {};

  const int fd = operation->socketFD();
  const std::int64_t sliceNs = std::int64_t{std::max<std::int32_t>(budgets.browseSliceMs, 1)} * 1'000'000;
  const std::int64_t deadline = monotonicRawNanoseconds() + std::int64_t{std::max<std::int32_t>(budgets.browseMs, 0)} * 1'000'000;
  while (fd >= 0) {
    const std::int64_t now = monotonicRawNanoseconds();
    if (now >= deadline) break;
    const std::int64_t remaining = std::min(deadline - now, sliceNs);
    const auto waitMs = static_cast<std::int32_t>(std::max<std::int64_t>(remaining / 1'000'000, 1));
    short revents = 0;
    const int rc = waitReadable(fd, waitMs, revents);
    if (rc == 0) {
      // The first quiet moment after an answer: everyone nearby has spoken.
      if (!ctx.items.empty()) break;
      continue;
    }
    if (rc < 0) continue;
    if (revents & POLLIN) {
      // A broken connection stays readable and fails every time; waiting out
      // the budget in a busy loop would gain nothing.
      if (operation->processResult() != kDnsSdNoError) break;
      continue;
    }
    break;  // hung up or failed without a reply pending: nothing more will come
  }
  operation.reset();

  std::vector<CapturedBonjourRecord> records;
  for (const auto& item : ctx.items) {
    auto service = resolveSingleRemotePairingService(dnsSd, item.name, item.regtype, item.domain, budgets.resolveMs);
    if (!service) continue;
    CapturedBonjourRecord record;
    record.instanceName = item.name;
    record.hostTarget = service->hostTarget;
    record.port = service->port;
    record.txtRecords = std::move(service->txtRecords);
    record.resolvedIP = resolveSingleHostAsync(dnsSd, service->hostTarget, budgets.recordHostLookupMs);
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<std::string> CoreDeviceMonitor::lanHostCandidates(const PairedDevice& device) {
  static constexpr std::string_view kCoreDeviceSuffix = ".coredevice.local";
  std::vector<std::string> candidates;
  for (const auto& host : device.potentialHostnames) {
    if (endsWith(host, kCoreDeviceSuffix)) {
      candidates.push_back(host.substr(0, host.size() - kCoreDeviceSuffix.size()) + ".local");
    } else if (endsWith(host, ".local")) {
      candidates.push_back(host);
    }
  }
  std::string dashed = device.name;
  std::replace(dashed.begin(), dashed.end(), ' ', '-');
  if (isASCIIHostLabel(dashed)) candidates.push_back(dashed + ".local");
  return candidates;
}

// --- the run ---

std::set<std::string> CoreDeviceMonitor::ownAddresses() const {
  std::set<std::string> addresses;
  try {
    for (auto& address : options_.localAddresses()) addresses.insert(std::move(address));
  } catch (...) {
  }
  return addresses;
}

void CoreDeviceMonitor::enrichLANIPsInBackground() {
  if (lanLookupTask_) lanLookupTask_->cancelled = true;
  auto run = std::make_shared<LanLookupRun>();
  lanLookupTask_ = run;

  // The thread gets copies of all it needs and touches the monitor only
  // through work handed back to the main thread.
  std::shared_ptr<DnsSd> dnsSd = options_.dnsSd;
  const BonjourLookupBudgets budgets = options_.budgets;
  auto primaryLANAddress = options_.primaryLANAddress;
  const std::weak_ptr<int> alive = alive_;
  CoreDeviceMonitor* monitor = this;
  try {
    std::thread([run, dnsSd, budgets, primaryLANAddress, alive, monitor] {
      std::optional<std::string> macLocalIP;
      try {
        macLocalIP = primaryLANAddress();
      } catch (...) {
      }
      auto records = browseLocalRemotePairingServices(*dnsSd, budgets);
      postToMain([run, alive, monitor, macLocalIP, records = std::move(records)] {
        if (alive.expired()) return;
        monitor->continueLANRun(run, records, macLocalIP);
      });
    }).detach();
  } catch (const std::system_error&) {
    ++finishedLANLookupRuns_;  // no thread to be had: this run found nothing
  }
}

void CoreDeviceMonitor::continueLANRun(const std::shared_ptr<LanLookupRun>& run,
                                       const std::vector<CapturedBonjourRecord>& records,
                                       const std::optional<std::string>& macLocalIP) {
  auto identifiedHosts = applyCapturedBonjourRecords(records, macLocalIP);

  std::vector<LanLookupTarget> targets;
  for (const auto& device : devices.get()) {
    if (device.reality != DeviceReality::physical || startsWith(device.udid, "VPN-")) continue;
    LanLookupTarget target{device.udid, {}};
    const auto& hosts = identifiedHosts[device.udid];
    for (auto& candidate : lanHostCandidates(device)) {
      if (isVerifiedHostOfDevice(candidate, device, hosts)) target.candidates.push_back(std::move(candidate));
    }
    targets.push_back(std::move(target));
  }
  // An address of this Mac is never a phone's, whichever interface holds it.
  std::set<std::string> own = ownAddresses();
  if (macLocalIP) own.insert(*macLocalIP);

  std::shared_ptr<DnsSd> dnsSd = options_.dnsSd;
  const std::int32_t timeoutMs = options_.budgets.candidateHostLookupMs;
  const std::weak_ptr<int> alive = alive_;
  CoreDeviceMonitor* monitor = this;
  auto finished = [alive, monitor] {
    if (!alive.expired()) ++monitor->finishedLANLookupRuns_;
  };
  try {
    std::thread([run, dnsSd, timeoutMs, alive, monitor, targets = std::move(targets), own = std::move(own),
                 finished] {
      for (const auto& target : targets) {
        if (run->cancelled) break;
        for (const auto& candidate : target.candidates) {
          const auto ip = resolveSingleHostAsync(*dnsSd, candidate, timeoutMs);
          if (!ip || own.count(*ip)) continue;
          postToMain([alive, monitor, ip = *ip, udid = target.udid] {
            if (!alive.expired()) monitor->handleDiscoveredLANIP(ip, udid);
          });
          break;
        }
      }
      postToMain(finished);
    }).detach();
  } catch (const std::system_error&) {
    finished();
  }
}

// --- main-thread steps ---

std::map<std::string, std::vector<std::string>> CoreDeviceMonitor::applyCapturedBonjourRecords(
    const std::vector<CapturedBonjourRecord>& records, const std::optional<std::string>& macLocalIP) {
  std::set<std::string> visible;
  std::map<std::string, std::vector<std::string>> identifiedHosts;
  bool anyMatched = false;

  const std::set<std::string> own = ownAddresses();
  std::vector<ProxyRegistration> ourRegistrations;
  if (liveProxyRegistrations) {
    try {
      ourRegistrations = liveProxyRegistrations();
    } catch (...) {
    }
  }

  auto list = devices.get();
  for (const auto& record : records) {
    if (record.resolvedIP) {
      const std::string& ip = *record.resolvedIP;
      if ((macLocalIP && *macLocalIP == ip) || own.count(ip)) continue;
      if (startsWith(ip, "10.0.8.") || startsWith(ip, "100.")) continue;
    }
    const std::string lowerHost = asciiLowercased(record.hostTarget);
    if (endsWith(lowerHost, ".coredevice.local.") || endsWith(lowerHost, ".coredevice.local")) continue;
    // Our own proxy registration replays the phone's identity; seeing it must
    // not stop the very bridge that made it.
    const bool ours = std::any_of(ourRegistrations.begin(), ourRegistrations.end(), [&](const auto& registration) {
      return registration.port == record.port && equalsIgnoringASCIICase(registration.instanceName, record.instanceName);
    });
    if (ours) {
      logDebug("Ignored local _remotepairing._tcp record of our own proxy: instance=" + record.instanceName +
               ", port=" + std::to_string(record.port));
      continue;
    }

    const std::string txtName = txtValue(record.txtRecords, "name=").value_or("");
    const std::string txtIdentifier = txtValue(record.txtRecords, "identifier=").value_or(record.instanceName);

    for (auto& device : list) {
      const std::string& identifier = device.coreDeviceIdentifier;
      // Only the phone's identifier ties a record to it; an empty one ties nothing.
      const bool byIdentifier =
          !identifier.empty() && (equalsIgnoringASCIICase(identifier, txtIdentifier) ||
                                  equalsIgnoringASCIICase(identifier, record.instanceName) ||
                                  containsIgnoringASCIICase(record.hostTarget, identifier));
      if (!byIdentifier) {
        // Anyone on the network can announce a name; a name alone proves nothing.
        if (!txtName.empty() &&
            (containsIgnoringASCIICase(device.name, txtName) || containsIgnoringASCIICase(txtName, device.name))) {
          logDebug("Local _remotepairing._tcp for " + device.name +
                   " matched by name only, not by identifier; ignored: instance=" + record.instanceName +
                   ", host=" + record.hostTarget);
        }
        continue;
      }
      anyMatched = true;
      visible.insert(device.udid);
      identifiedHosts[device.udid].push_back(asciiLowercased(hostWithoutTrailingDot(record.hostTarget)));
      device.bonjourInstanceName = record.instanceName;
      device.bonjourHostTarget = record.hostTarget;
      if (!record.txtRecords.empty()) device.bonjourTXTRecords = record.txtRecords;
      if (record.port > 1024) device.lastKnownPairingPort = record.port;
      logInfo("Captured live local _remotepairing._tcp for " + device.name + ": instance=" + record.instanceName +
              ", host=" + record.hostTarget + ", port=" + std::to_string(record.port));
    }
  }

  if (anyMatched) devices.set(std::move(list));
  locallyVisibleBonjourUDIDs.set(visible);
  if (!visible.empty()) {
    postToMain([alive = std::weak_ptr<int>(alive_), monitor = this,
                udids = std::vector<std::string>(visible.begin(), visible.end())] {
      if (alive.expired()) return;
      for (const auto& udid : udids) {
        // Read at each call: the hook may be installed or replaced meanwhile.
        if (!monitor->onLocalDeviceSeen) return;
        try {
          monitor->onLocalDeviceSeen(udid);
        } catch (...) {
        }
        if (alive.expired()) return;
      }
    });
  }
  if (anyMatched) persistProfiles();
  return identifiedHosts;
}

void CoreDeviceMonitor::handleDiscoveredLANIP(const std::string& ip, const std::string& udid) {
  if (ip.empty()) return;
  auto list = devices.get();
  const auto now = std::chrono::system_clock::now();

  auto lan = std::find_if(list.begin(), list.end(),
                          [&](const auto& d) { return d.udid == udid && d.activeIPType == DeviceIPType::lan; });
  if (lan != list.end()) {
    lan->lanIP = ip;
    lan->state = DeviceConnectionState::connected;
    lan->lastSeen = now;
    const std::string name = lan->name;
    devices.set(std::move(list));
    persistProfiles();
    logInfo("Updated existing LAN device for " + name + ": " + ip);
    return;
  }

  auto first = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.udid == udid; });
  if (first == list.end()) return;
  if (!first->manualIP.empty()) {
    // The manual route stays as the user set it; the LAN route becomes a profile of its own.
    const PairedDevice& source = *first;
    PairedDevice spawned = PairedDevice::make(
        udid + "-lan", source.name, udid, source.coreDeviceIdentifier.empty() ? udid : source.coreDeviceIdentifier,
        source.marketingName, source.osVersion, source.reality, DeviceConnectionState::connected,
        source.potentialHostnames, now, VPNProviderType::manual, ip, "", DeviceIPType::lan,
        source.targetPort < 1 ? kDefaultDevicePort : source.targetPort);
    const std::string line = "Spawned separate LAN device for " + source.name + " [" + udid + "]: " + ip;
    list.push_back(std::move(spawned));
    devices.set(std::move(list));
    persistProfiles();
    logInfo(line);
    return;
  }
  first->lanIP = ip;
  first->activeIPType = DeviceIPType::lan;
  first->state = DeviceConnectionState::connected;
  devices.set(std::move(list));
  persistProfiles();
}

}  // namespace quorvane
