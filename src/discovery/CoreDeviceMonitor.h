#pragma once
// The device list: every profile the engine, the agent server and the windows
// work from, its store in the user defaults, and the operations that edit it.
// Everything here belongs to the main thread.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/DeviceModels.h"
#include "platform/Published.h"
#include "platform/UserDefaults.h"

namespace quorvane {


class CoreDeviceMonitor {
 public:
  static CoreDeviceMonitor& shared();

  static constexpr const char* profileStorageKey = "Quorvane_SavedDeviceProfiles_v1";
  // Where stored data that no longer decodes is kept, so the next write of the
  // list never loses it.
  static constexpr const char* unreadableProfilesKey = "Quorvane_SavedDeviceProfiles_v1_unreadable";

  // Loads the list from the store (or the seed). Starts no scan.
  explicit CoreDeviceMonitor(std::shared_ptr<UserDefaults> defaults);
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

  // Adds by hand; with both addresses and splitIfBothExist, a LAN and a manual
  // profile (LAN first), else one profile with a UUID id.
  std::vector<PairedDevice> addCustomDevice(const std::string& name, const std::string& udid,
                                            const std::string& coreDeviceIdentifier, const std::string& lanIP,
                                            const std::string& manualIP, DeviceIPType activeType, int port,
                                            VPNProviderType vpn, bool splitIfBothExist);
  // Adds one profile, sorting the address into the LAN or the manual route.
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

  // Writes the whole list to the store.
  void persistProfiles();

  // The built-in sample profiles used when nothing usable is stored. Their
  // addresses lie in the documentation ranges, which nothing routes.
  static std::vector<PairedDevice> seedProfiles(Date now);

 private:
  void loadPersistedProfiles();
  void keepUnreadableData(const Bytes& raw);
  std::vector<PairedDevice> splitProfile(const PairedDevice& device, bool shortSuffixes) const;

  std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace quorvane
