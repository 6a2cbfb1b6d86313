/*
 * Tests how CoreDeviceMonitor keeps its device profile list in UserDefaults. The monitor reads the
 * list when constructed, falls back to a seed list when nothing usable is stored, and cleans or
 * splits what it loads without writing it back. Unreadable values are copied under separate keys,
 * and writes that the next load would lose are refused. Each test builds a monitor over an
 * in-memory or file-backed store, changes the list through the monitor's methods, then checks the
 * raw stored text or builds a second monitor over the same store to see what survives a restart.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "discovery/CoreDeviceMonitor.h"
#include "model/QuorvaneLogger.h"
#include "platform/Uuid.h"
#include "support/TestSupport.h"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Returns the raw stored bytes as text, or empty when the key is absent. Comparing this text
// before and after an operation detects whether anything was written.
std::string storedText(UserDefaults& defaults) {
  auto data = defaults.data(CoreDeviceMonitor::profileStorageKey);
  return data ? std::string(data->begin(), data->end()) : std::string();
}

std::vector<std::string> ids(const std::vector<PairedDevice>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.id);
  return out;
}

// The ids of the seed list for an empty argument, the reference list that every fallback load is
// compared with.
std::vector<std::string> seedIds() { return ids(CoreDeviceMonitor::seedProfiles({})); }

// Gives each test a fresh in-memory store. store() must run before a monitor is built, because the
// monitor reads the list in its constructor.
struct Fixture : ::testing::Test {
  std::shared_ptr<UserDefaults> defaults = UserDefaults::makeInMemory();
  void store(const std::string& json) { defaults->setData(CoreDeviceMonitor::profileStorageKey, bytesOf(json)); }
};

}  // namespace

// The second monitor sees the same list only because the first one wrote the seed into the empty
// store.
TEST_F(Fixture, NothingStoredLoadsTheSeedAndWritesIt) {
  CoreDeviceMonitor monitor(defaults);
  EXPECT_EQ(ids(monitor.devices.get()), seedIds());
  CoreDeviceMonitor again(defaults);
  EXPECT_EQ(again.devices.get(), monitor.devices.get());
}

// rfind(prefix, 0) == 0 is a prefix test. Every seed address must fall in one of the three
// documentation ranges.
TEST_F(Fixture, SeedUsesOnlyDocumentationAddresses) {
  for (const auto& d : CoreDeviceMonitor::seedProfiles({})) {
    const auto address = d.effectiveIP();
    const bool documentation = address.rfind("192.0.2.", 0) == 0 || address.rfind("198.51.100.", 0) == 0 ||
                               address.rfind("203.0.113.", 0) == 0;
    EXPECT_TRUE(documentation) << address;
  }
}

// One profile is simulated and the other uses a UUID as its udid. Both are dropped at load,
// leaving nothing, so the seed takes their place and a second monitor sees it too.
TEST_F(Fixture, OnlySimulatedOrUuidProfilesStoredGivesTheSeedWrittenBack) {
  store(R"([{"udid":"00008110-AAAA","reality":"simulated","remoteVPNIP":"100.64.0.1"},
            {"udid":")" + newUUIDString() + R"(","remoteVPNIP":"100.64.0.2"}])");
  CoreDeviceMonitor monitor(defaults);
  EXPECT_EQ(ids(monitor.devices.get()), seedIds());
  EXPECT_EQ(ids(CoreDeviceMonitor(defaults).devices.get()), seedIds());
}

// Trace: A holds both a LAN and a manual address, so it is split into A-lan and A-manual. The LAN
// part gets provider manual and the default port, and loses its Bonjour name. B's LAN address is
// in 198.18/15 and C's manual one in 198.19, so each is dropped. That leaves B and C with one
// address each, so they keep their ids.
TEST_F(Fixture, LoadCleansAndSplitsButDoesNotWriteBack) {
  const std::string stored =
      R"([{"id":"A-x","udid":"A","lanIP":"192.168.1.20","manualIP":"100.101.20.30","activeIPType":"Manual","vpnProvider":"Tailscale","targetPort":0,"bonjourInstanceName":"inst"},
          {"id":"B-x","udid":"B","lanIP":"198.18.0.7","manualIP":"100.101.20.31","activeIPType":"Manual"},
          {"id":"C-x","udid":"C","lanIP":"192.168.1.9","manualIP":"198.19.3.3","activeIPType":"LAN","targetPort":0}])";
  store(stored);
  CoreDeviceMonitor monitor(defaults);
  const auto& list = monitor.devices.get();
  ASSERT_EQ(ids(list), (std::vector<std::string>{"A-lan", "A-manual", "B-x", "C-x"}));
  EXPECT_EQ(list[0].lanIP, "192.168.1.20");
  EXPECT_EQ(list[0].manualIP, "");
  EXPECT_EQ(list[0].activeIPType, DeviceIPType::lan);
  EXPECT_EQ(list[0].vpnProvider, VPNProviderType::manual);
  EXPECT_EQ(list[0].targetPort, kDefaultDevicePort);
  EXPECT_FALSE(list[0].bonjourInstanceName.has_value());
  EXPECT_EQ(list[1].manualIP, "100.101.20.30");
  EXPECT_EQ(list[1].vpnProvider, VPNProviderType::tailscale);
  EXPECT_EQ(list[1].activeIPType, DeviceIPType::manual);
  EXPECT_EQ(list[2].lanIP, "");  // fake proxy address dropped, not split
  EXPECT_EQ(list[3].manualIP, "");
  EXPECT_EQ(list[3].targetPort, 0);  // unsplit profiles are not corrected
  // The cleaned list lives only in memory. The store still holds exactly what was there before.
  EXPECT_EQ(storedText(*defaults), stored);
}

// The first profile's lastSeen is one the loader treats as out of range. Both profiles still load,
// and no unreadable copy is made.
TEST_F(Fixture, AnOutOfRangeDateDoesNotCostTheList) {
  store(R"([{"id":"A-x","udid":"A","manualIP":"100.64.0.1","lastSeen":63113904000},
            {"id":"B-x","udid":"B","manualIP":"100.64.0.2","lastSeen":757382400}])");
  CoreDeviceMonitor monitor(defaults);
  EXPECT_EQ(ids(monitor.devices.get()), (std::vector<std::string>{"A-x", "B-x"}));
  EXPECT_FALSE(defaults->has(CoreDeviceMonitor::unreadableProfilesKey));
}

// The second entry's state "sleeping" makes the whole list unreadable. The first write after the
// load copies the original text under unreadableProfilesKey before the changed seed list replaces
// it.
TEST_F(Fixture, UnreadableStoreIsKeptAcrossTheNextWrite) {
  const std::string stored = R"([{"udid":"A","remoteVPNIP":"100.64.0.1"},{"udid":"B","state":"sleeping"}])";
  store(stored);
  CoreDeviceMonitor monitor(defaults);
  EXPECT_EQ(ids(monitor.devices.get()), seedIds());
  EXPECT_EQ(storedText(*defaults), stored);  // the seed is not written over it
  // The id passed is an element of the list being changed.
  monitor.removeDevice(monitor.devices.get().front().id);
  EXPECT_EQ(monitor.devices.get().size(), seedIds().size() - 1);
  auto kept = defaults->data(CoreDeviceMonitor::unreadableProfilesKey);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::string(kept->begin(), kept->end()), stored);

  // A later unreadable load does not replace the first copy.
  store("not json");
  CoreDeviceMonitor later(defaults);
  kept = defaults->data(CoreDeviceMonitor::unreadableProfilesKey);
  EXPECT_EQ(std::string(kept->begin(), kept->end()), stored);
}

// What each unreadable load leaves under the numbered keys, and the warning it logs.
TEST_F(Fixture, EveryDistinctUnreadableListIsKeptUnderAKeyOfItsOwn) {
  const std::string base = "Quorvane_SavedDeviceProfiles_v1_unreadable";
  auto kept = [&](const std::string& key) -> std::optional<std::string> {
    auto data = defaults->data(key);
    if (!data) return std::nullopt;
    return std::string(data->begin(), data->end());
  };
  // Collects WARN lines logged after the snapshot, indexing from its size. This relies on the log
  // only being appended to in between.
  auto warnings = [](const std::vector<std::string>& before) {
    std::vector<std::string> out;
    const auto now = QuorvaneLogger::shared().logs();
    for (std::size_t i = before.size(); i < now.size(); ++i) {
      if (now[i].find("[WARN]") != std::string::npos) out.push_back(now[i]);
    }
    return out;
  };
  // Clearing the log makes warnings({}) at the end cover this whole test.
  QuorvaneLogger::shared().clear();
  struct Load {
    std::string stored;
    const char* keptUnder;  // nullptr: not copied again
  };
  // Trace: each distinct unreadable value takes the next free key, the base key and then _2 to _5.
  // A repeat of an already kept value is not copied again. The sixth distinct value finds all five
  // keys taken, so it is not kept.
  const Load loads[] = {
      {"first broken", "Quorvane_SavedDeviceProfiles_v1_unreadable"},
      {R"([{"udid":"A","state":"sleeping"}])", "Quorvane_SavedDeviceProfiles_v1_unreadable_2"},
      {"first broken", nullptr},  // the same value again
      {"third", "Quorvane_SavedDeviceProfiles_v1_unreadable_3"},
      {"fourth", "Quorvane_SavedDeviceProfiles_v1_unreadable_4"},
      {"fifth", "Quorvane_SavedDeviceProfiles_v1_unreadable_5"},
      {"sixth", nullptr},  // no room left
  };
  for (const auto& load : loads) {
    SCOPED_TRACE(load.stored);
    const auto before = QuorvaneLogger::shared().logs();
    store(load.stored);
    CoreDeviceMonitor monitor(defaults);
    EXPECT_EQ(ids(monitor.devices.get()), seedIds());
    EXPECT_EQ(storedText(*defaults), load.stored);  // the seed is not written over it
    const auto logged = warnings(before);
    // The warning is logged on every unreadable load, whether or not a copy is made.
    ASSERT_EQ(logged.size(), 1u);  // every time, kept or not
    if (load.keptUnder) {
      EXPECT_EQ(kept(load.keptUnder), load.stored);
      EXPECT_NE(logged[0].find(std::string("kept under ") + load.keptUnder + " "), std::string::npos) << logged[0];
    }
  }
  EXPECT_EQ(kept(base), "first broken");
  EXPECT_EQ(kept(base + "_2"), R"([{"udid":"A","state":"sleeping"}])");
  EXPECT_FALSE(defaults->has(base + "_6"));
  // The final warning, from the load that found no free key, says so.
  EXPECT_NE(warnings({}).back().find("were not kept"), std::string::npos);
}

// Values of other types are kept as text. A string is kept as written, a number in its decimal
// form, a flag as "true", and a string list as a compact JSON array. Each case uses its own store,
// so no earlier copy blocks the key.
TEST_F(Fixture, AStoredValueOfAnotherTypeIsKeptWithWhatItHolds) {
  struct Case {
    const char* what;
    std::function<void(UserDefaults&, const char*)> store;
    std::string kept;
  };
  const Case cases[] = {
      {"text", [](UserDefaults& d, const char* k) { d.setString(k, "[garbage"); }, "[garbage"},
      {"number", [](UserDefaults& d, const char* k) { d.setNumber(k, 42.5); }, "42.5"},
      {"flag", [](UserDefaults& d, const char* k) { d.setBool(k, true); }, "true"},
      {"list of texts", [](UserDefaults& d, const char* k) { d.setStringList(k, {"a", "b"}); }, R"(["a","b"])"},
  };
  for (const auto& c : cases) {
    auto store = UserDefaults::makeInMemory();
    c.store(*store, CoreDeviceMonitor::profileStorageKey);
    CoreDeviceMonitor monitor(store);
    EXPECT_EQ(ids(monitor.devices.get()), seedIds()) << c.what;
    auto kept = store->data(CoreDeviceMonitor::unreadableProfilesKey);
    ASSERT_TRUE(kept) << c.what;
    EXPECT_EQ(std::string(kept->begin(), kept->end()), c.kept) << c.what;
  }

  // Data the store itself cannot decode is kept as the store holds it.
  test::TempDir dir;
  // A "$data" value that is not valid base64 cannot be decoded by the file store. The kept copy is
  // that value object, written as compact JSON.
  test::writeFile(dir / "defaults.json",
                  R"({"Quorvane_SavedDeviceProfiles_v1": {"$data": "not base64!"}})");
  auto file = UserDefaults::makeFile(dir / "defaults.json");
  CoreDeviceMonitor monitor(file);
  auto kept = file->data(CoreDeviceMonitor::unreadableProfilesKey);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::string(kept->begin(), kept->end()), R"({"$data":"not base64!"})");
}

// Uses both addCustomDevice forms. The inner scope ends the first monitor before the second opens
// the same file, so the second really reads from disk.
TEST_F(Fixture, ListWrittenByOneMonitorLoadsInTheNext) {
  test::TempDir dir;
  auto file = UserDefaults::makeFile(dir / "defaults.json");
  std::vector<PairedDevice> written;
  {
    CoreDeviceMonitor monitor(file);
    monitor.addCustomDevice("Lab Phone", "00008120-0001", "", "192.168.7.7", "100.70.0.7", DeviceIPType::manual, 0,
                            VPNProviderType::tailscale, true);
    monitor.addCustomDevice("Desk", "00008120-0002", "CD-2", "10.0.0.5", 62078, VPNProviderType::netbird);
    written = monitor.devices.get();
  }
  CoreDeviceMonitor next(UserDefaults::makeFile(dir / "defaults.json"));
  EXPECT_EQ(next.devices.get(), written);
}

// The store already holds X. Name and udid are trimmed, and the port -5 becomes the default. The
// split ids carry four upper-case hex digits, and the LAN part gets provider manual. The
// identifier equals the udid "U1", so it adds no third hostname.
TEST_F(Fixture, AddFullFormSplitsOrKeepsOne) {
  store(R"([{"id":"X","udid":"X","remoteVPNIP":"100.64.0.1"}])");
  CoreDeviceMonitor monitor(defaults);
  const auto split = monitor.addCustomDevice("  My iPhone ", " U1 ", "U1", "192.168.1.2", "100.64.1.2",
                                             DeviceIPType::manual, -5, VPNProviderType::tailscale, true);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_TRUE(std::regex_match(split[0].id, std::regex("U1-lan-[0-9A-F]{4}"))) << split[0].id;
  EXPECT_TRUE(std::regex_match(split[1].id, std::regex("U1-manual-[0-9A-F]{4}"))) << split[1].id;
  EXPECT_EQ(split[0].vpnProvider, VPNProviderType::manual);
  EXPECT_EQ(split[1].vpnProvider, VPNProviderType::tailscale);
  EXPECT_EQ(split[0].name, "My iPhone");
  EXPECT_EQ(split[0].targetPort, kDefaultDevicePort);
  EXPECT_EQ(split[0].potentialHostnames,
            (std::vector<std::string>{"My-iPhone.coredevice.local", "U1.coredevice.local"}));
  EXPECT_EQ(split[0].state, DeviceConnectionState::paired);

  // A blank name becomes "iPhone". With the split flag false, one profile keeps both addresses
  // under a UUID id, and CD2 differs from U2, which gives a third hostname.
  const auto one = monitor.addCustomDevice("   ", "U2", "CD2", "192.168.1.3", "100.64.1.3", DeviceIPType::lan, 1234,
                                           VPNProviderType::netbird, false);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(isUUIDString(one[0].id));
  EXPECT_EQ(one[0].name, "iPhone");
  EXPECT_EQ(one[0].lanIP, "192.168.1.3");
  EXPECT_EQ(one[0].manualIP, "100.64.1.3");
  EXPECT_EQ(one[0].activeIPType, DeviceIPType::lan);
  EXPECT_EQ(one[0].potentialHostnames.size(), 3u);
  EXPECT_EQ(monitor.devices.get().size(), 4u);
  // The next load splits the two-address profile as it would any stored one.
  const auto reloaded = ids(CoreDeviceMonitor(defaults).devices.get());
  EXPECT_EQ(reloaded, (std::vector<std::string>{"X", split[0].id, split[1].id, "U2-lan", "U2-manual"}));
}

TEST_F(Fixture, AddShortFormSortsTheAddress) {
  CoreDeviceMonitor monitor(defaults);
  struct Case {
    const char* ip;
    DeviceIPType type;
  } cases[] = {{"10.0.0.5", DeviceIPType::manual}, {" 172.20.1.1\n", DeviceIPType::lan},
               {"172.40.1.1", DeviceIPType::manual}, {"192.168.0.9", DeviceIPType::lan},
               {"100.64.0.1", DeviceIPType::manual}};
  for (const auto& c : cases) {
    const auto d = monitor.addCustomDevice("P", "U", "", c.ip, 0, VPNProviderType::manual);
    EXPECT_EQ(d.activeIPType, c.type) << c.ip;
    EXPECT_EQ(d.effectiveIP(), trimWhitespaceAndNewlines(c.ip));
    EXPECT_EQ(c.type == DeviceIPType::lan ? d.manualIP : d.lanIP, "");
  }
}

TEST_F(Fixture, UpdateRenameSplitRemove) {
  store(R"([{"id":"a","udid":"A","remoteVPNIP":"100.64.0.1"},
            {"id":"b","udid":"B","remoteVPNIP":"100.64.0.2"},
            {"id":"c","udid":"C","lanIP":"192.168.3.3","manualIP":"100.64.0.3","activeIPType":"LAN"},
            {"id":"d","udid":"D","remoteVPNIP":"100.64.0.4"}])");
  CoreDeviceMonitor monitor(defaults);
  // "c" was split at load into C-lan and C-manual; put a two-address profile third again.
  auto list = monitor.devices.get();
  ASSERT_EQ(ids(list), (std::vector<std::string>{"a", "b", "C-lan", "C-manual", "d"}));

  // Giving b a LAN address beside its manual one is what lets the split further down divide it.
  PairedDevice both = list[1];
  both.lanIP = "192.168.2.2";
  monitor.updateDeviceProfile(both);
  EXPECT_EQ(monitor.devices.get()[1].lanIP, "192.168.2.2");

  // An unknown id on update or rename, and a name that is only spaces, are each ignored. The
  // stored text must stay unchanged.
  PairedDevice stranger = both;
  stranger.id = "nobody";
  const auto before = storedText(*defaults);
  monitor.updateDeviceProfile(stranger);
  monitor.updateDeviceName("nobody", "x");
  monitor.updateDeviceName("a", "   ");
  EXPECT_EQ(storedText(*defaults), before);

  monitor.updateDeviceName("a", " Renamed ");
  EXPECT_EQ(monitor.devices.get()[0].name, "Renamed");

  // The two B parts take b's place in the list, with suffixed ids, and the rest keeps its order.
  monitor.splitDeviceIntoLANAndManual("b");
  const auto afterSplit = ids(monitor.devices.get());
  ASSERT_EQ(afterSplit.size(), 6u);
  EXPECT_EQ(afterSplit[0], "a");
  EXPECT_EQ(afterSplit[1].rfind("B-lan-", 0), 0u);
  EXPECT_EQ(afterSplit[2].rfind("B-manual-", 0), 0u);
  EXPECT_EQ(afterSplit[3], "C-lan");
  EXPECT_EQ(afterSplit[5], "d");
  monitor.splitDeviceIntoLANAndManual("d");  // one address only: nothing happens
  EXPECT_EQ(ids(monitor.devices.get()), afterSplit);

  // Appends a second profile with id "a"; removeDevice must drop every profile with that id, not
  // only the first. The split parts each hold one address, so the reload below leaves them as they
  // are.
  PairedDevice dup = monitor.devices.get()[0];
  monitor.devices.modify([&](auto& l) { l.push_back(dup); });
  monitor.removeDevice("a");
  for (const auto& d : monitor.devices.get()) EXPECT_NE(d.id, "a");
  EXPECT_EQ(CoreDeviceMonitor(defaults).devices.get(), monitor.devices.get());
}

// Every operation that writes a profile from outside values, against every
// kind of value the next launch would drop or empty: such a value is refused
// whole (the list and the store stay as they were), and whatever is accepted
// comes back after a restart.
TEST(ProfileWrites, WhatTheNextLaunchWouldLoseIsRefusedAndWhatIsAcceptedSurvivesIt) {
  // The refused values are a UUID udid in either case, and any address in 198.18/15, including its
  // last host and including one next to a good LAN address. The neighbouring addresses just
  // outside that range are accepted, and so is a UUID-length text that is not a UUID.
  struct Value {
    const char* what;
    std::string udid;
    std::string lan;
    std::string manual;
    bool accepted;
  };
  const Value values[] = {
      {"UUID as UDID", "12345678-1234-1234-1234-123456789ABC", "", "100.64.0.9", false},
      {"UUID in small letters as UDID", "12345678-1234-1234-1234-123456789abc", "192.168.1.5", "", false},
      {"LAN address in 198.18", "00008120-0001", "198.18.0.7", "", false},
      {"LAN address at the end of 198.19", "00008120-0001", "198.19.255.254", "", false},
      {"manual address in 198.18", "00008120-0001", "", "198.18.3.3", false},
      {"manual address in 198.19 beside a good LAN one", "00008120-0001", "192.168.1.5", "198.19.0.1", false},
      {"just outside 198.18/15 both sides", "00008120-0001", "198.17.255.255", "198.20.0.1", true},
      {"a UDID of UUID length that is none", "00008120-001A2B3C4D5E6F70-ABCDEFGHIJ", "", "100.64.0.9", true},
      {"an ordinary phone", "00008120-001A2B3C4D5E6F70", "192.168.1.5", "100.64.0.9", true},
  };
  // Each entry writes a Value through one public method. oneAddress tells the check which
  // addresses that write should have stored.
  struct EntryPoint {
    const char* what;
    std::function<void(CoreDeviceMonitor&, const Value&)> write;
    bool oneAddress = false;  // writes only the manual address, else the LAN one
  };
  const EntryPoint entryPoints[] = {
      {"add, split",
       [](CoreDeviceMonitor& m, const Value& v) {
         m.addCustomDevice("P", v.udid, "", v.lan, v.manual, DeviceIPType::manual, 0, VPNProviderType::tailscale, true);
       }},
      {"add, one profile",
       [](CoreDeviceMonitor& m, const Value& v) {
         m.addCustomDevice("P", v.udid, "", v.lan, v.manual, DeviceIPType::lan, 0, VPNProviderType::tailscale, false);
       }},
      {"add from one address",
       [](CoreDeviceMonitor& m, const Value& v) {
         // The short form takes a single address: the manual one when set, otherwise the LAN one.
         m.addCustomDevice("P", v.udid, "", v.manual.empty() ? v.lan : v.manual, 0, VPNProviderType::netbird);
       },
       true},
      {"update",
       [](CoreDeviceMonitor& m, const Value& v) {
         // Edits a copy of the stored "base" profile. The copy keeps its id, which is what lets
         // updateDeviceProfile find the original.
         PairedDevice d = m.devices.get().front();
         d.udid = v.udid;
         d.lanIP = v.lan;
         d.manualIP = v.manual;
         m.updateDeviceProfile(d);
       }},
  };
  for (const auto& entry : entryPoints) {
    for (const auto& value : values) {
      SCOPED_TRACE(std::string(entry.what) + ": " + value.what);
      auto defaults = UserDefaults::makeInMemory();
      // Each pair starts from one stored profile, so a refused write can be checked against an
      // unchanged list and an unchanged store.
      defaults->setData(CoreDeviceMonitor::profileStorageKey,
                        bytesOf(R"([{"id":"base","udid":"00008120-BASE","manualIP":"100.64.0.1"}])"));
      CoreDeviceMonitor monitor(defaults);
      const auto listBefore = monitor.devices.get();
      const auto storeBefore = storedText(*defaults);
      entry.write(monitor, value);
      if (!value.accepted) {
        EXPECT_EQ(monitor.devices.get(), listBefore);
        EXPECT_EQ(storedText(*defaults), storeBefore);
        continue;
      }
      ASSERT_NE(storedText(*defaults), storeBefore);
      // A profile with both addresses comes back split: look at all of its parts.
      std::set<std::string> addresses;
      bool found = false;
      const CoreDeviceMonitor reloaded(defaults);
      for (const auto& d : reloaded.devices.get()) {
        if (d.udid != value.udid) continue;
        found = true;
        // Adds both fields of each matching profile. The empty strings this adds do no harm,
        // because empty written addresses are skipped below.
        addresses.insert({d.lanIP, d.manualIP});
      }
      ASSERT_TRUE(found);
      std::vector<std::string> written{value.lan, value.manual};
      if (entry.oneAddress) written = {value.manual.empty() ? value.lan : value.manual};
      for (const auto& address : written) {
        if (!address.empty()) EXPECT_TRUE(addresses.count(address)) << address;
      }
    }
  }
}

// A device list that cannot be written: the list says why after each write,
// the log warns once for the whole run of failures and says when saving works
// again, and nothing added meanwhile is lost once it does.
TEST(ProfileWrites, AListThatCannotBeSavedSaysWhyAndTheLogWarnsOnce) {
  test::TempDir dir;
  const auto blocker = dir / "config";
  const auto file = blocker / "quorvane" / "defaults.json";
  // A regular file sits where the folder should be, so every save of the file store fails until it
  // is removed.
  test::writeFile(blocker, "a file where the folder should be");
  auto& logger = QuorvaneLogger::shared();
  logger.clear();
  auto linesWith = [&](const std::string& text) {
    int count = 0;
    for (const auto& line : logger.logs()) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  };

  CoreDeviceMonitor monitor(UserDefaults::makeFile(file));
  monitor.addCustomDevice("B", "00008120-000B", "", "", "100.64.0.2", DeviceIPType::manual, 0,
                          VPNProviderType::tailscale, true);
  ASSERT_TRUE(monitor.lastSaveFailure());
  EXPECT_NE(monitor.lastSaveFailure()->find(file.string()), std::string::npos) << *monitor.lastSaveFailure();
  monitor.addCustomDevice("C", "00008120-000C", "", "192.168.1.3", "", DeviceIPType::lan, 0,
                          VPNProviderType::tailscale, true);
  EXPECT_TRUE(monitor.lastSaveFailure());
  EXPECT_EQ(linesWith("] Could not save the settings to " + file.string()), 1);
  // Two failed saves produce one warning, and it carries the system's reason text.
  EXPECT_EQ(linesWith("[WARN]"), 1);
  EXPECT_EQ(linesWith("Not a directory"), 1);

  fs::remove(blocker);
  // Although this removal matches no profile, the save runs again, now succeeds, and clears
  // lastSaveFailure.
  monitor.removeDevice("nobody");
  EXPECT_FALSE(monitor.lastSaveFailure());
  EXPECT_EQ(linesWith("Settings are saved to " + file.string() + " again"), 1);
  std::set<std::string> names;
  // Both profiles added while saving failed are in the file once a save succeeds.
  const CoreDeviceMonitor reloaded(UserDefaults::makeFile(file));
  for (const auto& d : reloaded.devices.get()) names.insert(d.name);
  EXPECT_TRUE(names.count("B"));
  EXPECT_TRUE(names.count("C"));
}

// The Bonjour UDID set starts empty, and lookups compare case-sensitively.
TEST_F(Fixture, LocallyVisibleUdidsStartEmptyAndMatchExactly) {
  CoreDeviceMonitor monitor(defaults);
  EXPECT_TRUE(monitor.locallyVisibleBonjourUDIDs.get().empty());
  monitor.locallyVisibleBonjourUDIDs.set({"ABC"});
  EXPECT_TRUE(monitor.isDeviceLocallyVisibleOnBonjour("ABC"));
  EXPECT_FALSE(monitor.isDeviceLocallyVisibleOnBonjour("abc"));
}
