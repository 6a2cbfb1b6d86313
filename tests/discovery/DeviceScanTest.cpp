// Scans against a fake xcrun: the merge into the list, failures, refresh and
// stop (also a stop followed by a new scan), the periodic timer and what the
// monitor starts when it is created.
#include <gtest/gtest.h>

#include "DeviceScanTestSupport.h"
#include "platform/ChildProcess.h"

using namespace quorvane;
using namespace quorvane::test;
using namespace std::chrono_literals;

namespace {

// The known UDID matches the two "My Phone" profiles in startingList, so the scan updates them;
// the new UDID matches no starting profile, so the merge has to append it.
constexpr const char* kKnownUDID = "00008110-001122334455667E";
constexpr const char* kNewUDID = "00008030-00AABBCCDDEEFF1E";

// One known phone (now connected, on a newer OS) and one new phone.
std::string scanDocument() {
  // Four entries: the known phone, a new phone, a simulated device and one with neither identifier
  // nor UDID. Only the new phone is appended, which is why the merge test expects five starting
  // profiles plus one.
  return std::string(R"({"result":{"devices":[
    {"identifier":"KNOWN-CD","hardwareProperties":{"reality":"physical","udid":")") + kKnownUDID +
         R"(","marketingName":"iPhone 15 Pro"},
     "deviceProperties":{"name":"Scanned Name","osVersionNumber":"17.5"},
     "connectionProperties":{"pairingState":"connected"}},
    {"identifier":"NEW-CD","hardwareProperties":{"reality":"physical","udid":")" +
         kNewUDID + R"(","marketingName":"iPhone 12"},
     "deviceProperties":{"name":"New Phone","osVersionNumber":"17.1"},
     "connectionProperties":{"pairingState":"paired"}},
    {"identifier":"SIM","hardwareProperties":{"reality":"simulated","udid":"SIM-1"}},
    {"reality":"physical","deviceProperties":{"name":"No identity"}}]}})";
}

// Keeps list order, so comparing with storedIds also checks that the stored array has the same
// order as the live list.
std::vector<std::string> ids(const std::vector<PairedDevice>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.id);
  return out;
}

struct ScanFixture : MonitorFixture {
  FakeXcrun xcrun{dir.path() / "fake"};

  // Reads back what the monitor persisted under its storage key. A missing value, unparsable text
  // (parse is called with exceptions off) or a non-array all give an empty vector, and an item
  // without "id" gives an empty string.
  std::vector<std::string> storedIds() {
    std::vector<std::string> out;
    const auto data = defaults->data(CoreDeviceMonitor::profileStorageKey);
    if (!data) return out;
    const auto array = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
    if (!array.is_array()) return out;
    for (const auto& item : array) out.push_back(item.value("id", ""));
    return out;
  }

  // Tests index this list by position: 0 and 1 are the known phone's LAN and manual profiles, 2 is
  // a phone the scan never reports, 3 is a VPN peer and 4 is a simulated profile.
  std::vector<PairedDevice> startingList() {
    auto lan = profile(std::string(kKnownUDID) + "-lan", "My Phone", kKnownUDID, "KNOWN-CD", "192.168.1.20", "",
                       DeviceIPType::lan);
    auto manual = profile(std::string(kKnownUDID) + "-manual", "My Phone", kKnownUDID, "KNOWN-CD", "",
                          "100.101.1.2", DeviceIPType::manual);
    // A field the scan never carries, so the equality check below shows that the merge leaves it
    // untouched.
    manual.bonjourInstanceName = "kept";
    auto gone = profile("GONE-1-manual", "Old Phone", "GONE-1", "GONE-1", "", "100.101.1.3", DeviceIPType::manual);
    // The "VPN-" id prefix is what exempts this profile from being marked unavailable.
    auto vpn = profile("VPN-peer-1", "Peer", "VPN-peer-1", "VPN-peer-1", "", "100.101.1.4", DeviceIPType::manual);
    auto simulated = profile("SIMX-manual", "Sim", "SIMX", "SIMX", "", "100.101.1.5", DeviceIPType::manual);
    simulated.reality = DeviceReality::simulated;
    return {lan, manual, gone, vpn, simulated};
  }

  // Returns nullptr when no profile has the id.
  static const PairedDevice* byId(const CoreDeviceMonitor& monitor, const std::string& id) {
    for (const auto& d : monitor.devices.get()) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }
};

}  // namespace

TEST_F(ScanFixture, MergeUpdatesKnownDevicesAppendsNewOnesAndMarksTheMissing) {
  xcrun.set("doc.json", scanDocument());
  // makeMonitor resets the write counter after seeding, so any write counted later comes from the
  // scan itself.
  auto monitor = makeMonitor(startingList());
  const auto before = monitor->devices.get();
  // Clearing the shared log makes the logLinesContaining counts below cover only this scan.
  QuorvaneLogger::shared().clear();

  ASSERT_TRUE(refreshAndWait(*monitor));
  EXPECT_FALSE(monitor->isScanning.get());
  EXPECT_FALSE(monitor->lastScanError.get());

  const auto& list = monitor->devices.get();
  ASSERT_EQ(list.size(), 6u);
  // Both profiles of the known phone take the scanned state, OS and model, nothing else.
  for (int i : {0, 1}) {
    // The expected profile starts from the pre-scan copy, so any field the merge changes beyond
    // these three fails the equality check. lastSeen is copied from the result because its exact
    // time is unknown, then checked separately to have moved forward.
    auto expected = before[i];
    expected.state = DeviceConnectionState::connected;
    expected.osVersion = "17.5";
    expected.marketingName = "iPhone 15 Pro";
    expected.lastSeen = list[i].lastSeen;
    EXPECT_EQ(list[i], expected) << list[i].id;
    EXPECT_GT(list[i].lastSeen, before[i].lastSeen);
  }
  EXPECT_EQ(list[2].state, DeviceConnectionState::unavailable);  // not reported
  EXPECT_EQ(list[3].state, DeviceConnectionState::paired);       // VPN- profiles keep theirs
  EXPECT_EQ(list[4].state, DeviceConnectionState::paired);       // simulated ones too
  // A new profile's id is its UDID with "-device" appended.
  EXPECT_EQ(list[5].id, std::string(kNewUDID) + "-device");
  EXPECT_EQ(list[5].name, "New Phone");
  EXPECT_EQ(list[5].coreDeviceIdentifier, "NEW-CD");
  // The entry without any identity got a UUID as its UDID and was dropped.

  // Written at once, then the LAN run started.
  EXPECT_EQ(storedIds(), ids(list));
  EXPECT_TRUE(monitor->hasLANLookupTask());
  // The logged count is the whole merged list (5 starting plus 1 new), not the number of entries
  // in the document.
  EXPECT_EQ(logLinesContaining("CoreDevice scan completed: discovered 6 device(s)."), 1);
}

TEST_F(ScanFixture, AScanThatFindsNothingMarksEveryPhysicalProfileUnavailable) {
  // A result without "devices" counts as a successful empty scan, not a failure. Profiles 0 to 2
  // become unavailable, while the VPN and simulated profiles keep paired.
  xcrun.set("doc.json", R"({"result":{}})");
  auto monitor = makeMonitor(startingList());
  ASSERT_TRUE(refreshAndWait(*monitor));
  EXPECT_FALSE(monitor->lastScanError.get());
  std::vector<DeviceConnectionState> states;
  for (const auto& d : monitor->devices.get()) states.push_back(d.state);
  EXPECT_EQ(states, (std::vector<DeviceConnectionState>{
                        DeviceConnectionState::unavailable, DeviceConnectionState::unavailable,
                        DeviceConnectionState::unavailable, DeviceConnectionState::paired,
                        DeviceConnectionState::paired}));
  EXPECT_GE(defaults->writes, 1);
}

TEST_F(ScanFixture, AFailedScanSetsTheErrorAndLeavesTheListAlone) {
  // The fake exits with this status, and its standard error text becomes the scan error verbatim.
  xcrun.set("status", "1");
  xcrun.set("stderr", "No provider was found.");
  auto monitor = makeMonitor(startingList());
  const auto before = monitor->devices.get();
  QuorvaneLogger::shared().clear();

  ASSERT_TRUE(refreshAndWait(*monitor));
  EXPECT_EQ(monitor->lastScanError.get(), std::optional<std::string>("No provider was found."));
  EXPECT_FALSE(monitor->isScanning.get());
  EXPECT_EQ(monitor->devices.get(), before);
  // Zero writes shows that a failed scan neither persists nor starts a LAN run.
  EXPECT_EQ(defaults->writes, 0);
  EXPECT_FALSE(monitor->hasLANLookupTask());
  EXPECT_EQ(logLinesContaining("CoreDevice enumeration failed: No provider was found."), 1);

  // The next scan clears the error when it starts and a success leaves it absent.
  xcrun.set("status", "0");
  xcrun.set("doc.json", scanDocument());
  std::vector<std::optional<std::string>> seen;
  // The first value seen must be nullopt, showing the error is cleared when the scan starts rather
  // than only after it succeeds.
  auto subscription = monitor->lastScanError.subscribe([&](const auto& value) { seen.push_back(value); });
  ASSERT_TRUE(refreshAndWait(*monitor));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), std::nullopt);
  EXPECT_FALSE(monitor->lastScanError.get());
}

TEST_F(ScanFixture, ASecondRefreshWhileOneRunsReturnsAtOnce) {
  xcrun.set("doc.json", scanDocument());
  // With "hold" present the first run waits until "release" exists, so the second refresh overlaps
  // it.
  xcrun.set("hold", "");
  auto monitor = makeMonitor(startingList());
  QuorvaneLogger::shared().clear();

  bool firstDone = false;
  bool secondDone = false;
  asio::co_spawn(mainExecutor(), monitor->refreshDevices(), [&](std::exception_ptr) { firstDone = true; });
  ASSERT_TRUE(waitUntil([&] { return xcrun.runs().size() == 1; }, 10s));
  asio::co_spawn(mainExecutor(), monitor->refreshDevices(), [&](std::exception_ptr) { secondDone = true; });
  EXPECT_TRUE(waitUntil([&] { return secondDone; }));
  EXPECT_FALSE(firstDone);
  EXPECT_TRUE(monitor->isScanning.get());

  xcrun.set("release", "");
  ASSERT_TRUE(waitUntil([&] { return firstDone; }, 10s));
  // A single run after release proves that the second refresh never spawned the tool.
  EXPECT_EQ(xcrun.runs().size(), 1u);
  EXPECT_EQ(logLinesContaining("CoreDevice scan completed"), 1);
}

TEST_F(ScanFixture, StopEndsTheScanAtOnceAndTheStoppedToolReportsItsFailure) {
  xcrun.set("hold", "");
  xcrun.set("stderr", "interrupted");
  auto monitor = makeMonitor(startingList());
  QuorvaneLogger::shared().clear();

  bool done = false;
  asio::co_spawn(mainExecutor(), monitor->refreshDevices(), [&](std::exception_ptr) { done = true; });
  // Waiting for "holding" makes sure the fake is past its setup and blocked before it is stopped.
  ASSERT_TRUE(waitUntil([&] { return monitor->activeScanProcess() && xcrun.has("holding"); }, 10s));
  monitor->stopScan();
  // These hold right after stopScan returns, before the scan coroutine finishes.
  EXPECT_FALSE(monitor->isScanning.get());
  EXPECT_EQ(monitor->activeScanProcess(), nullptr);
  EXPECT_EQ(logLinesContaining("Stopping device scan requested by user..."), 1);

  ASSERT_TRUE(waitUntil([&] { return done; }, 10s));
  EXPECT_EQ(monitor->lastScanError.get(), std::optional<std::string>("interrupted"));
  EXPECT_EQ(logLinesContaining("CoreDevice enumeration failed: interrupted"), 1);
  EXPECT_TRUE(FakeXcrun::gone(xcrun.runs()[0]));
  // The scan's output file in the temporary folder is removed even when the run is stopped.
  EXPECT_TRUE(tempFolderEmpty());
}

TEST_F(ScanFixture, AStoppedScanEndingLateLeavesTheNewerScanAlone) {
  // Both runs hold until released and shrug off SIGTERM, so the stopped one
  // is still running when the new one starts and ends (by SIGKILL) during it.
  xcrun.set("hold", "");
  xcrun.set("trap-term", "");
  xcrun.set("doc.json", scanDocument());
  auto monitor = makeMonitor(startingList());
  QuorvaneLogger::shared().clear();

  bool oldDone = false;
  bool newDone = false;
  asio::co_spawn(mainExecutor(), monitor->refreshDevices(), [&](std::exception_ptr) { oldDone = true; });
  ASSERT_TRUE(waitUntil([&] { return xcrun.has("holding"); }, 10s));
  monitor->stopScan();
  asio::co_spawn(mainExecutor(), monitor->refreshDevices(), [&](std::exception_ptr) { newDone = true; });
  ASSERT_TRUE(waitUntil([&] { return xcrun.runs().size() == 2; }, 10s));
  // Captured so the test can check that the stopped run's late completion does not clear or
  // replace the newer run's process.
  const auto newProcess = monitor->activeScanProcess();
  ASSERT_NE(newProcess, nullptr);

  ASSERT_TRUE(waitUntil([&] { return oldDone; }, 10s));
  EXPECT_TRUE(FakeXcrun::gone(xcrun.runs()[0]));
  EXPECT_FALSE(newDone);
  EXPECT_TRUE(monitor->isScanning.get());
  // Once the old run ends, the scanning flag, process, error and log all still belong to the newer
  // scan.
  EXPECT_EQ(monitor->activeScanProcess(), newProcess);
  EXPECT_FALSE(monitor->lastScanError.get());
  EXPECT_EQ(logLinesContaining("CoreDevice enumeration failed"), 0);

  xcrun.set("release", "");
  ASSERT_TRUE(waitUntil([&] { return newDone; }, 10s));
  EXPECT_FALSE(monitor->isScanning.get());
  EXPECT_FALSE(monitor->lastScanError.get());
  EXPECT_EQ(monitor->activeScanProcess(), nullptr);
  EXPECT_EQ(logLinesContaining("CoreDevice scan completed"), 1);
}

TEST_F(ScanFixture, StopCancelsTheLANRunAndKeepsTheTimer) {
  auto monitor = makeMonitor(startingList());
  // Both a timer and a LAN run are started, so the test can show that stopScan treats them
  // differently.
  monitor->startPeriodicScan();
  monitor->enrichLANIPsInBackground();
  ASSERT_TRUE(monitor->hasLANLookupTask());
  monitor->stopScan();
  EXPECT_FALSE(monitor->hasLANLookupTask());
  EXPECT_TRUE(monitor->hasScanTimer());
  // The cancelled run still applies what it browsed, then looks nothing up.
  ASSERT_TRUE(waitUntil([&] { return monitor->finishedLANLookupRuns() == 1; }));
  // No record query after cancellation shows the run stopped after its browse step.
  for (const auto& call : dnsSd->calls()) EXPECT_NE(call.kind, ScriptedDnsSd::Call::Kind::queryRecord);
  // Only stopPeriodicScan removes the timer.
  monitor->stopPeriodicScan();
  EXPECT_FALSE(monitor->hasScanTimer());
}

TEST_F(ScanFixture, ATickSkipsWhileABridgeIsLiveOrAScanRuns) {
  xcrun.set("doc.json", scanDocument());
  auto monitor = makeMonitor(startingList());
  bool bridgeLive = true;
  // Replacing the hook lets the test switch the bridge state without a real engine.
  monitor->isBridgeActive = [&] { return bridgeLive; };

  // Work queued after the tick runs after anything the tick queued.
  auto scanningAfterTick = [&] {
    monitor->periodicScanTick();
    std::optional<bool> scanning;
    // The check is posted to the main executor after the tick, so it sees the scanning state after
    // anything the tick queued.
    postToMain([&] { scanning = monitor->isScanning.get(); });
    EXPECT_TRUE(waitUntil([&] { return scanning.has_value(); }));
    return scanning.value_or(false);
  };
  EXPECT_FALSE(scanningAfterTick());
  EXPECT_TRUE(xcrun.runs().empty());

  // Any other engine state (starting, failed, off) does not hold the scan back.
  bridgeLive = false;
  EXPECT_TRUE(scanningAfterTick());
  ASSERT_TRUE(waitUntil([&] { return !monitor->isScanning.get(); }, 10s));
  EXPECT_EQ(xcrun.runs().size(), 1u);
}

TEST_F(ScanFixture, TheTimerScansEveryInterval) {
  xcrun.set("doc.json", scanDocument());
  auto o = options();
  // A 40 ms interval gives at least two timer runs well within the wait.
  o.scanInterval = 40ms;
  CoreDeviceMonitor monitor(defaults, o);
  monitor.startPeriodicScan();
  EXPECT_TRUE(waitUntil([&] { return xcrun.runs().size() >= 2; }, 10s));
  monitor.stopPeriodicScan();
  EXPECT_FALSE(monitor.hasScanTimer());
  // Waits for the last scan to finish so the monitor is not destroyed while one still runs.
  EXPECT_TRUE(waitUntil([&] { return !monitor.isScanning.get(); }, 10s));
}

TEST_F(ScanFixture, CreationScansThenStartsTheTimer) {
  xcrun.set("doc.json", scanDocument());
  auto o = options();
  o.startScanning = true;
  // A one-hour interval keeps the timer from adding a second run, so exactly one run comes from
  // creation.
  o.scanInterval = std::chrono::hours(1);
  CoreDeviceMonitor monitor(defaults, o);  // nothing stored: the seed
  // The timer does not exist right after construction; it only appears once the first scan is
  // over.
  EXPECT_FALSE(monitor.hasScanTimer());
  ASSERT_TRUE(waitUntil([&] { return monitor.hasScanTimer(); }, 10s));
  EXPECT_EQ(xcrun.runs().size(), 1u);
  EXPECT_FALSE(monitor.isScanning.get());
  // With nothing stored, the monitor starts from its seed list, and the scanned new phone is
  // appended at the end.
  EXPECT_EQ(monitor.devices->back().id, std::string(kNewUDID) + "-device");
  monitor.stopPeriodicScan();
}

TEST_F(ScanFixture, CreationLooksUpLANAddressesOnlyForStoredProfiles) {
  xcrun.set("status", "1");  // no merge, so no run started by a merge
  auto o = options();
  o.startScanning = true;
  o.scanInterval = std::chrono::hours(1);
  auto browses = [&] {
    int n = 0;
    for (const auto& call : dnsSd->calls()) n += call.kind == ScriptedDnsSd::Call::Kind::browse;
    return n;
  };
  {
    CoreDeviceMonitor seeded(defaults, o);
    ASSERT_TRUE(waitUntil([&] { return seeded.hasScanTimer(); }, 10s));
    EXPECT_FALSE(seeded.hasLANLookupTask());
    // The seeded monitor stores its seed, which is what the second monitor then loads.
    seeded.stopPeriodicScan();
  }
  EXPECT_EQ(browses(), 0);

  // The seed is stored now, so the next monitor loads profiles and looks them up.
  CoreDeviceMonitor loaded(defaults, o);
  // The LAN run already exists when the constructor returns, because stored profiles were loaded.
  EXPECT_TRUE(loaded.hasLANLookupTask());
  ASSERT_TRUE(waitUntil([&] { return loaded.hasScanTimer() && loaded.finishedLANLookupRuns() == 1; }, 10s));
  EXPECT_EQ(browses(), 1);
  loaded.stopPeriodicScan();
}
