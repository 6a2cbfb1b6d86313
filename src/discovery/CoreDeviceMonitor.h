#pragma once
// The device list: every profile the engine, the agent server and the windows
// work from, its store in the user defaults, and the operations that edit it;
// the scans that fill it from `devicectl`; the capture of the phones' own
// Bonjour records on this Mac's network and the look-up of their LAN addresses.
//
// Everything here belongs to the main thread. The only work elsewhere is the
// wait for the `devicectl` process (on the I/O thread, without blocking the
// main thread) and the DNS-SD run, which blocks in poll on a thread of its own
// and hands every result back to the main thread.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery/CoreDeviceTool.h"
#include "model/DeviceModels.h"
#include "platform/Published.h"
#include "platform/UserDefaults.h"

namespace quorvane {

class ChildProcess;
class DnsSd;

// How long each DNS-SD step may block its thread, in milliseconds.
struct BonjourLookupBudgets {
  std::int32_t browseMs = 900;               // the whole browse when nobody answers
  std::int32_t browseSliceMs = 150;          // one poll of the browse
  std::int32_t resolveMs = 500;              // one browsed instance
  std::int32_t recordHostLookupMs = 300;     // the host of one resolved instance
  std::int32_t candidateHostLookupMs = 350;  // one host name of a profile
};

class CoreDeviceMonitor {
 public:
  static CoreDeviceMonitor& shared();

  static constexpr const char* profileStorageKey = "Quorvane_SavedDeviceProfiles_v1";
  // Where stored data that no longer decodes is kept, so the next write of the
  // list never loses it: the first such value under this key, each later
  // different one under this key followed by "_2", "_3", ... up to
  // maxUnreadableProfileCopies.
  static constexpr const char* unreadableProfilesKey = "Quorvane_SavedDeviceProfiles_v1_unreadable";
  static constexpr int maxUnreadableProfileCopies = 5;

  // One resolved local "_remotepairing._tcp" service.
  struct CapturedBonjourRecord {
    std::string instanceName;  // as browsed
    std::string hostTarget;    // as resolved, normally ending with "."
    int port = 0;              // host byte order
    std::vector<std::string> txtRecords;  // "key=value" entries in record order
    std::optional<std::string> resolvedIP;  // IPv4, accepted ranges only
    bool operator==(const CapturedBonjourRecord&) const = default;
  };

  // One of our own live `dns-sd` proxy registrations.
  struct ProxyRegistration {
    std::string instanceName;
    int port = 0;
  };

  // A failed scan.
  struct ScanError {
    std::string domain = "CoreDeviceMonitor";
    int code = 0;
    std::string description;
  };

  // The profiles a `devicectl` run produced, or why it failed.
  struct DeviceListResult {
    std::vector<PairedDevice> devices;
    std::optional<ScanError> error;
  };

  struct Options {
    // Creation starts the LAN run (when the store held profiles), the first
    // scan and, after it, the periodic scan. Only shared() does.
    bool startScanning = false;
    std::chrono::milliseconds scanInterval{60000};
    std::chrono::milliseconds toolTimeout = CoreDeviceTool::listDevicesTimeout;
    // A tool still running this long after SIGTERM gets SIGKILL.
    std::chrono::milliseconds toolGrace{1000};
    // Null: none, so LAN runs find nothing. shared() uses the system's service;
    // nothing else should reach the machine's mDNS by accident.
    std::shared_ptr<DnsSd> dnsSd;
    BonjourLookupBudgets budgets;
    // This Mac's primary LAN address; called off the main thread. Null: the
    // network path monitor's choice from the interface list.
    std::function<std::optional<std::string>()> primaryLANAddress;
    // Every address of this Mac; main thread. Null: every address of every interface.
    std::function<std::vector<std::string>()> localAddresses;
    // Where the `devicectl` output file goes. Empty: the system's temporary folder.
    std::filesystem::path temporaryDirectory;
  };

  // Loads the list from the store (or the seed). Starts no scan.
  explicit CoreDeviceMonitor(std::shared_ptr<UserDefaults> defaults);
  CoreDeviceMonitor(std::shared_ptr<UserDefaults> defaults, Options options);
  // Stops the timer and the LAN run; a scan still running finds the monitor
  // gone when it ends and changes nothing.
  ~CoreDeviceMonitor();
  CoreDeviceMonitor(const CoreDeviceMonitor&) = delete;
  CoreDeviceMonitor& operator=(const CoreDeviceMonitor&) = delete;

  Published<std::vector<PairedDevice>> devices;
  Published<bool> isScanning{false};
  Published<std::optional<std::string>> lastScanError;
  // UDIDs whose own _remotepairing._tcp record was just seen on this Mac's network.
  Published<std::set<std::string>> locallyVisibleBonjourUDIDs;

  // Installed by the bridge engine, which sits above this library: told of
  // every UDID seen on the local network, and asked whether a bridge is live
  // (the periodic scan then skips). Main thread; either may be empty.
  std::function<void(const std::string& udid)> onLocalDeviceSeen;
  std::function<bool()> isBridgeActive;
  // Also installed by the engine: the instance names and ports of our own
  // live proxy registrations. They replay a phone's identity, so a capture of
  // one must never count as the phone being on this network. Main thread.
  std::function<std::vector<ProxyRegistration>()> liveProxyRegistrations;

  // --- scanning (main thread) ---

  // One scan and merge, unless one is running (then it returns at once).
  // Never fails: a failure ends in lastScanError and a log line.
  asio::awaitable<void> refreshDevices();
  // Cancels the LAN run and terminates the scan's tool; isScanning becomes
  // false at once. The stopped scan still reports its own end, unless a newer
  // scan has started meanwhile.
  void stopScan();
  // (Re)starts the repeating scan timer; the first tick comes one interval later.
  void startPeriodicScan();
  void stopPeriodicScan();
  bool hasScanTimer() const { return scanTimer_ != nullptr; }
  // One tick of the timer: skipped while a scan runs or a bridge is live.
  void periodicScanTick();
  // The `devicectl` process of the scan in progress, if any.
  const std::shared_ptr<ChildProcess>& activeScanProcess() const { return activeScanProcess_; }

  // Runs `devicectl list devices` and reads its output file.
  asio::awaitable<DeviceListResult> runDeviceCtlList();
  // The profiles of a `devicectl` JSON document; an error only when the bytes
  // are not JSON. A document without the expected members gives no profiles.
  static DeviceListResult parseDeviceCtlJSON(const Bytes& bytes);
  // Updates listed devices, appends new ones, marks the missing unavailable,
  // writes the list and starts the LAN run.
  void mergeScannedDevices(const std::vector<PairedDevice>& scanned);

  // --- Bonjour capture and LAN addresses ---

  // Main thread: cancels the previous run and starts a new one in the background.
  void enrichLANIPsInBackground();
  bool hasLANLookupTask() const { return lanLookupTask_ != nullptr; }
  // Runs that have handed back their last result (also cancelled ones).
  std::uint64_t finishedLANLookupRuns() const { return finishedLANLookupRuns_; }

  // Main thread. Ties captured records to profiles by identifier and stores
  // the phone's identity in them, publishes the UDIDs seen and hands each to
  // onLocalDeviceSeen. Returns, per UDID, the host targets (lower case, no
  // trailing dot) of the records that carried that phone's identifier.
  std::map<std::string, std::vector<std::string>> applyCapturedBonjourRecords(
      const std::vector<CapturedBonjourRecord>& records, const std::optional<std::string>& macLocalIP);
  // Main thread: stores a LAN address found for a UDID.
  void handleDiscoveredLANIP(const std::string& ip, const std::string& udid);

  // These block the calling thread (never the main thread) for at most their budgets.
  static std::vector<CapturedBonjourRecord> browseLocalRemotePairingServices(DnsSd& dnsSd,
                                                                             const BonjourLookupBudgets& budgets);
  struct ResolvedService {
    std::string hostTarget;
    int port = 0;
    std::vector<std::string> txtRecords;
  };
  static std::optional<ResolvedService> resolveSingleRemotePairingService(DnsSd& dnsSd, const std::string& name,
                                                                          const std::string& regtype,
                                                                          const std::string& domain,
                                                                          std::int32_t timeoutMs);
  // The host's IPv4 address in an accepted range, if one was pending within the time.
  static std::optional<std::string> resolveSingleHostAsync(DnsSd& dnsSd, const std::string& cleanHost,
                                                           std::int32_t timeoutMs);
  // Length-prefixed TXT entries; stops at a zero length or a truncated entry.
  static std::vector<std::string> parseTXTRecords(const std::vector<std::uint8_t>& txt);
  // The ".local" names a profile's phone may answer to, in look-up order.
  static std::vector<std::string> lanHostCandidates(const PairedDevice& device);

  // The operations that write a profile from outside values (both adds and
  // the update) refuse one that breaks a rule of the store (ProfileRules.h):
  // nothing changes, and the reason is logged. Callers that can tell someone
  // why check the same rules first.

  // Adds by hand; with both addresses and splitIfBothExist, a LAN and a manual
  // profile (LAN first), else one profile with a UUID id. None when refused.
  std::vector<PairedDevice> addCustomDevice(const std::string& name, const std::string& udid,
                                            const std::string& coreDeviceIdentifier, const std::string& lanIP,
                                            const std::string& manualIP, DeviceIPType activeType, int port,
                                            VPNProviderType vpn, bool splitIfBothExist);
  // Adds one profile, sorting the address into the LAN or the manual route.
  // When refused, the profile returned is not in the list.
  PairedDevice addCustomDevice(const std::string& name, const std::string& udid,
                               const std::string& coreDeviceIdentifier, const std::string& ip, int port,
                               VPNProviderType vpn);

  // Ids and profiles are taken by value: callers often pass an element of
  // `devices` itself, which the operation replaces.
  // Replaces the first profile with the same id whole; nothing when none has it.
  void updateDeviceProfile(PairedDevice device);
  void updateDeviceConfiguration(PairedDevice device) { updateDeviceProfile(std::move(device)); }
  void updateDeviceName(std::string id, const std::string& newName);
  void splitDeviceIntoLANAndManual(std::string id);
  // Removes every profile with that id; writes and logs also when none had it.
  void removeDevice(std::string id);
  bool isDeviceLocallyVisibleOnBonjour(const std::string& udid) const;

  // Writes the whole list to the store; false when it did not reach the file.
  bool persistProfiles();
  // Where and why the latest write of the list failed; none once one works.
  const std::optional<std::string>& lastSaveFailure() const { return lastSaveFailure_; }

  // The built-in sample profiles used when nothing usable is stored. Their
  // addresses lie in the documentation ranges, which nothing routes.
  static std::vector<PairedDevice> seedProfiles(Date now);

 private:
  struct LanLookupRun;
  struct PeriodicTimer;
  struct LanLookupTarget;

  void loadPersistedProfiles();
  void keepUnreadableData(const Bytes& raw);
  std::vector<PairedDevice> splitProfile(const PairedDevice& device, bool shortSuffixes) const;

  asio::awaitable<void> firstScanThenPeriodic();
  // I/O thread: arms the next tick at `at`.
  static void armPeriodicTimer(const std::shared_ptr<PeriodicTimer>& periodic,
                               std::chrono::steady_clock::time_point at, std::chrono::milliseconds interval,
                               std::weak_ptr<int> alive, CoreDeviceMonitor* monitor);
  void continueLANRun(const std::shared_ptr<LanLookupRun>& run, const std::vector<CapturedBonjourRecord>& records,
                      const std::optional<std::string>& macLocalIP);
  std::set<std::string> ownAddresses() const;

  std::shared_ptr<UserDefaults> defaults_;
  Options options_;
  bool loadedSeed_ = false;
  std::optional<std::string> lastSaveFailure_;

  std::shared_ptr<ChildProcess> activeScanProcess_;
  // Bumped by every scan that starts; a scan whose number is no longer the
  // latest (stopped, then overtaken by a new one) leaves the monitor alone.
  std::uint64_t scanGeneration_ = 0;
  std::shared_ptr<PeriodicTimer> scanTimer_;
  std::shared_ptr<LanLookupRun> lanLookupTask_;
  std::uint64_t finishedLANLookupRuns_ = 0;
  // Work handed back to the main thread holds this weakly and does nothing
  // once the monitor is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace quorvane
