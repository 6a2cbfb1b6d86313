#pragma once
// The Bonjour proxy registrations of one bridge: the services that make the
// remote phone look like a wireless device on the Mac's own network, each
// registered by one `dns-sd -P` process that keeps the registration alive for
// as long as it runs. Host names resolve to the Mac's LAN address; ports are
// the bridge's local relays.
//
// The pure pieces (names, identity, the registration list, the argument list)
// are free functions so they can be checked without running anything. The
// registrar owns the processes: the bridge session keeps one registrar, calls
// startBonjourProxies() once per start and terminateAll() when it stops.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/RemotePairingIdentity.h"
#include "model/DeviceModels.h"
#include "platform/ChildProcess.h"

namespace quorvane {

struct BonjourProxyRegistration {
  std::string instanceName;
  std::string type;  // for a subtype registration: type + "," + subtype
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value" entries in order
  bool operator==(const BonjourProxyRegistration&) const = default;
};

enum class BonjourIdentitySource { replayed, derived, placeholder };

// Instance name and TXT list of the main "_remotepairing._tcp" record.
struct BonjourIdentity {
  BonjourIdentitySource source = BonjourIdentitySource::placeholder;
  std::string instanceName;
  std::vector<std::string> txt;
  std::string authTag;  // the tag of a derived or placeholder identity; empty for a replay
  bool operator==(const BonjourIdentity&) const = default;
};

// The device name with every double quote removed; it names the device in log
// lines and in the "name=" and "DvNm=" entries.
std::string sanitizedDeviceName(std::string_view name);
// coreDeviceIdentifier when not empty, else udid.
std::string bonjourDeviceIdentifier(const PairedDevice& device);
// The host every record registers: the captured host target (one trailing "."
// removed) unless it is a ".coredevice.local" name; else the sanitised name
// reduced to ASCII letters, digits and "-" plus ".local"; else the device
// identifier plus ".coredevice.local".
std::string bonjourProxyHost(const PairedDevice& device);
// True when the profile holds a non-empty instance name and a TXT list whose
// first "authTag=" entry is strict Base64 of exactly 6 bytes.
bool hasVerifiedCapturedIdentity(const PairedDevice& device);
// Replayed capture, else derived from the peer's key, else placeholder.
BonjourIdentity chooseBonjourIdentity(const PairedDevice& device, const std::optional<RemotePairingPeer>& peer);

// Every registration of a bridge, in launch order: "_remotepairing._tcp",
// "_remoted._tcp", "_apple-mobdev2._tcp", one "_remotepairing._tcp" per extra
// port, then the "_apple-mobdev2._tcp" subtype when a BUID checksum is given.
// newUUID gives the names of extra records when the peer has a key.
std::vector<BonjourProxyRegistration> buildBonjourProxyRegistrations(
    const PairedDevice& device, const BonjourIdentity& identity, std::uint16_t lockdownPort,
    std::uint16_t pairingPort, const std::vector<std::uint16_t>& extraCandidatePairingPorts,
    const std::optional<std::string>& buid, const std::optional<RemotePairingPeer>& peer,
    const std::function<std::string()>& newUUID);

// "-P", instance, type, "local", port, host, localIP, then every TXT entry.
std::vector<std::string> dnsSdArguments(const BonjourProxyRegistration& registration, const std::string& localIP);

class BonjourProxyRegistrar {
 public:
  // How long a start waits for registrations that fail at once (a refused
  // registration, a missing daemon) before counting the rest as registered.
  static constexpr std::chrono::milliseconds defaultSettleTime{300};

  explicit BonjourProxyRegistrar(RemotePairingIdentity identity = RemotePairingIdentity());
  // Terminates whatever still runs: an orphaned registration could never be
  // ended and would keep advertising a bridge that no longer exists.
  ~BonjourProxyRegistrar();
  BonjourProxyRegistrar(const BonjourProxyRegistrar&) = delete;
  BonjourProxyRegistrar& operator=(const BonjourProxyRegistrar&) = delete;

  // Main thread. Reads the BUID checksum and the peer record, chooses the
  // identity, and launches one ToolPaths::current().dnsSd process per
  // registration (output to the null device) before its first suspension;
  // every launched process is appended to processes(), entries already there
  // stay. Then it waits up to `settle` without blocking the thread: a process
  // that has exited with a failure status by then counts as failed and is
  // logged like a launch failure. True when at least one process of this call
  // was launched and has not failed. A terminateAll() (or the registrar's
  // end) during the wait ends it with false and no failure lines.
  asio::awaitable<bool> startBonjourProxies(PairedDevice device, std::string localIP, std::uint16_t lockdownPort,
                                            std::uint16_t pairingPort,
                                            std::vector<std::uint16_t> extraCandidatePairingPorts,
                                            std::chrono::milliseconds settle = defaultSettleTime);

  // Ends every process (SIGTERM, SIGKILL after a grace period, reaped in the
  // background) without waiting, then empties the list.
  void terminateAll();

  const std::vector<std::shared_ptr<ChildProcess>>& processes() const { return processes_; }
  bool empty() const { return processes_.empty(); }
  // What the launched processes advertise, until terminateAll(). The device
  // scan needs it to tell our own records from the phone's.
  const std::vector<BonjourProxyRegistration>& registrations() const { return registrations_; }

  // Tests: fixed names for extra records.
  void setUUIDGenerator(std::function<std::string()> generator) { newUUID_ = std::move(generator); }

 private:
  RemotePairingIdentity identity_;
  std::function<std::string()> newUUID_;
  std::vector<std::shared_ptr<ChildProcess>> processes_;
  std::vector<BonjourProxyRegistration> registrations_;
  // Bumped by every terminateAll(); shared with a start that is waiting, so
  // it notices the stop without touching the registrar.
  std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
};

}  // namespace quorvane
