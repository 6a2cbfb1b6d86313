// The capture of the phones' own "_remotepairing._tcp" records and the LAN
// address look-ups, over the scripted DNS-SD stand-in: the DNS-SD steps and
// their budgets, the rules that tie a record to a profile (and those that
// refuse to), the stored identity and addresses, and whole runs.
#include <gtest/gtest.h>

#include <algorithm>

#include "DeviceScanTestSupport.h"

using namespace quorvane;
using namespace quorvane::test;
using namespace std::chrono_literals;

namespace {

using Kind = ScriptedDnsSd::Call::Kind;
using Record = CoreDeviceMonitor::CapturedBonjourRecord;
// A per-operation plan for the scripted DNS-SD: batches of replies, each with a delay. The tests
// below also set startError and noOperation on it.
template <typename Reply>
using Script = ScriptedDnsSd::Script<Reply>;

// Browses are asked for this type without a trailing dot. The resolves are scripted under the
// dotted kBrowsedType.
constexpr const char* kType = "_remotepairing._tcp";
constexpr const char* kBrowsedType = "_remotepairing._tcp.";
constexpr const char* kDomain = "local.";

// One batch of replies, pending as soon as the operation starts.
template <typename Reply>
Script<Reply> answers(std::vector<Reply> replies) {
  // A delay of 0 makes the whole batch pending at the start. The initializer_list overload below
  // lets a call site write answers({...}) and have the reply type deduced.
  Script<Reply> script;
  script.batches.push_back({0ms, std::move(replies)});
  return script;
}
template <typename Reply>
Script<Reply> answers(std::initializer_list<Reply> replies) {
  return answers(std::vector<Reply>(replies));
}

// Collects the names of calls of one kind, in call order, with duplicates kept. The tests use it
// to check both which operations started and their order.
std::vector<std::string> namesOf(const std::vector<ScriptedDnsSd::Call>& calls, Kind kind) {
  std::vector<std::string> names;
  for (const auto& call : calls) {
    if (call.kind == kind) names.push_back(call.name);
  }
  return names;
}

// Every DnsSdSteps test shares one scripted DNS-SD and ends with the same two checks on it.
struct DnsSdSteps : ::testing::Test {
  ScriptedDnsSd dns;

  void TearDown() override {
    // Every operation is released, and none was processed without a reply pending.
    EXPECT_EQ(dns.liveOperations(), 0);
    // A blocking-process count of 0 means every processing call found a reply waiting, so the code
    // under test never waits on a read.
    EXPECT_EQ(dns.blockingProcessCalls(), 0);
  }
};

}  // namespace

// --- DNS-SD steps ---

TEST_F(DnsSdSteps, BrowseCollectsEachInstanceOnceThenResolvesAndLooksUpItsHost) {
  // A reply with an error and a reply with no service name. Neither may start a resolve.
  DnsSdBrowseReply failed = ScriptedDnsSd::added("Broken");
  failed.error = kDnsSdErrorUnknown;
  DnsSdBrowseReply nameless = ScriptedDnsSd::added("x");
  nameless.serviceName.reset();
  // Alpha arrives twice, the second time on interface 7, but is resolved once. Beta is removed and
  // starts no resolve. Gamma and Delta are resolved after Alpha, in the order they first appeared.
  dns.scriptBrowse(kType, kDomain,
                   answers<DnsSdBrowseReply>({ScriptedDnsSd::added("Alpha"),
                                              ScriptedDnsSd::added("Alpha", kBrowsedType, kDomain, 7),
                                              ScriptedDnsSd::removed("Beta"), failed, nameless,
                                              ScriptedDnsSd::added("Gamma"), ScriptedDnsSd::added("Delta")}));
  // Only Alpha's host gets an A record. Delta's host has no scripted answer, so its record ends up
  // with no address.
  dns.scriptResolve("Alpha", kBrowsedType, kDomain,
                    answers({ScriptedDnsSd::resolved("Alpha-iPhone.local.", 49152, {"name=Alpha", "identifier=CD-A"})}));
  dns.scriptQuery("Alpha-iPhone.local.", kDnsSdTypeA,
                  answers({ScriptedDnsSd::addressRecord("Alpha-iPhone.local.", "192.168.1.20")}));
  // Gamma never resolves; Delta resolves but its host has no address.
  dns.scriptResolve("Delta", kBrowsedType, kDomain, answers({ScriptedDnsSd::resolved("delta.local.", 62000, {})}));

  // The answers are there from the start and the first quiet slice ends the
  // browse: a long budget costs nothing, and a thread held up before its first
  // look still finds them.
  auto budgets = quickBudgets();
  budgets.browseMs = 10000;
  const auto records = CoreDeviceMonitor::browseLocalRemotePairingServices(dns, budgets);

  // A record needs a resolve: Gamma never answers, so it is dropped. Delta did resolve, so it is
  // kept, with no address.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (Record{"Alpha", "Alpha-iPhone.local.", 49152, {"name=Alpha", "identifier=CD-A"},
                                std::string("192.168.1.20")}));
  EXPECT_EQ(records[1], (Record{"Delta", "delta.local.", 62000, {}, std::nullopt}));

  const auto calls = dns.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].kind, Kind::browse);
  // The browse uses flags 0 and interface index 0, which DNS-SD reads as all interfaces, in the
  // given type and domain.
  EXPECT_EQ(calls[0].flags, 0u);
  EXPECT_EQ(calls[0].interfaceIndex, 0u);
  EXPECT_EQ(calls[0].regtype, kType);
  EXPECT_EQ(calls[0].domain, kDomain);
  EXPECT_EQ(namesOf(calls, Kind::resolve), (std::vector<std::string>{"Alpha", "Gamma", "Delta"}));
  // Each resolved host is looked up once, as an A record of class IN. Gamma has no host, so
  // nothing is asked for it.
  EXPECT_EQ(namesOf(calls, Kind::queryRecord), (std::vector<std::string>{"Alpha-iPhone.local.", "delta.local."}));
  for (const auto& call : calls) {
    if (call.kind == Kind::queryRecord) {
      EXPECT_EQ(call.rrtype, kDnsSdTypeA);
      EXPECT_EQ(call.rrclass, kDnsSdClassIN);
    }
  }
}

TEST_F(DnsSdSteps, BrowseStopsAtTheFirstQuietSliceAfterAnAnswer) {
  // secondAfter is when the second answer becomes pending. sliceMs is the browse slice length.
  // expected is the instance list that must come out.
  struct Case {
    const char* label;
    std::chrono::milliseconds secondAfter;
    std::int32_t sliceMs;
    std::vector<std::string> expected;
  };
  // The budget is long: only a quiet slice can end these browses early, and
  // the late answer comes long after one, however slowly this thread runs.
  const Case cases[] = {
      {"answers keep coming", 15ms, 150, {"First", "Second"}},
      {"a quiet slice ends it", 5000ms, 40, {"First"}},
  };
  // Each case gets its own DNS-SD, so scripts, calls and live-operation counts do not leak between
  // cases.
  for (const auto& c : cases) {
    ScriptedDnsSd local;
    Script<DnsSdBrowseReply> script;
    // In the first case Second is pending 15 ms after First, inside one 150 ms slice, so no slice
    // is quiet and both are kept. In the second case a 40 ms slice passes long before Second at
    // 5000 ms, so only First is kept.
    script.batches.push_back({0ms, {ScriptedDnsSd::added("First")}});
    script.batches.push_back({c.secondAfter, {ScriptedDnsSd::added("Second")}});
    local.scriptBrowse(kType, kDomain, script);
    for (const auto& name : {"First", "Second"}) {
      local.scriptResolve(name, kBrowsedType, kDomain, answers({ScriptedDnsSd::resolved("h.local.", 50000, {})}));
    }
    auto budgets = quickBudgets();
    budgets.browseMs = 10000;
    budgets.browseSliceMs = c.sliceMs;
    // The host look-up gets no budget here. Only the instance names are compared, so the records'
    // addresses do not matter.
    budgets.recordHostLookupMs = 0;
    std::vector<std::string> instances;
    for (const auto& record : CoreDeviceMonitor::browseLocalRemotePairingServices(local, budgets)) {
      instances.push_back(record.instanceName);
    }
    EXPECT_EQ(instances, c.expected) << c.label;
    EXPECT_EQ(local.liveOperations(), 0) << c.label;
  }
}

TEST_F(DnsSdSteps, OperationsThatCannotStartGiveEmptyResults) {
  Script<DnsSdBrowseReply> refused;
  // A browse that cannot start gives an empty list rather than an error.
  refused.startError = kDnsSdErrorServiceNotRunning;
  dns.scriptBrowse(kType, kDomain, refused);
  EXPECT_TRUE(CoreDeviceMonitor::browseLocalRemotePairingServices(dns, quickBudgets()).empty());

  Script<DnsSdResolveReply> noOperation;
  noOperation.noOperation = true;
  dns.scriptResolve("X", kBrowsedType, kDomain, noOperation);
  // With noOperation the resolve hands back no operation at all. The resolve then reports no
  // result.
  EXPECT_FALSE(CoreDeviceMonitor::resolveSingleRemotePairingService(dns, "X", kBrowsedType, kDomain, 100));

  Script<DnsSdRecordReply> queryRefused;
  queryRefused.startError = kDnsSdErrorUnknown;
  // The query is scripted under "h.local." but asked with "h.local", so a name without a trailing
  // dot is asked with one added. A query that fails to start still yields nullopt.
  dns.scriptQuery("h.local.", kDnsSdTypeA, queryRefused);
  EXPECT_FALSE(CoreDeviceMonitor::resolveSingleHostAsync(dns, "h.local", 100));

  // A resolve reply carrying an error, or no host, resolves nothing.
  DnsSdResolveReply failed = ScriptedDnsSd::resolved("h.local.", 50000, {});
  failed.error = kDnsSdErrorUnknown;
  DnsSdResolveReply hostless = ScriptedDnsSd::resolved("h.local.", 50000, {});
  hostless.hostTarget.reset();
  // Both replies are unusable, one with an error and one with no host, so waiting through them
  // still resolves nothing.
  dns.scriptResolve("Y", kBrowsedType, kDomain, answers({failed, hostless}));
  EXPECT_FALSE(CoreDeviceMonitor::resolveSingleRemotePairingService(dns, "Y", kBrowsedType, kDomain, 200));
}

TEST_F(DnsSdSteps, AddressLookUpAcceptsOnlyLANRanges) {
  struct Case {
    // All addresses of a case come as separate replies in one batch, so the order of acceptance
    // can be checked.
    std::vector<std::string> addresses;  // one reply each, in one batch
    std::optional<std::string> expected;
  };
  // The cases probe the edges of the private ranges: 192.168, 10 and 172.16 to 172.31 are
  // accepted. 172.40, 100.x, loopback, 169.254, 198.18/198.19 and public addresses are refused.
  // Among accepted answers the last one wins, and a refused later answer does not replace an
  // accepted one.
  const std::vector<Case> cases = {
      {{"192.168.1.2"}, "192.168.1.2"},
      {{"10.0.8.5"}, "10.0.8.5"},  // only the capture refuses 10.0.8.x
      {{"172.16.0.9"}, "172.16.0.9"},
      {{"172.31.255.1"}, "172.31.255.1"},
      {{"172.40.0.1"}, std::nullopt},
      {{"100.101.1.1"}, std::nullopt},
      {{"127.0.0.1"}, std::nullopt},
      {{"169.254.3.3"}, std::nullopt},
      {{"198.18.0.7"}, std::nullopt},
      {{"198.19.0.7"}, std::nullopt},
      {{"11.2.3.4"}, std::nullopt},
      {{"192.168.1.2", "10.1.1.1"}, "10.1.1.1"},  // a later accepted answer wins
      {{"192.168.1.2", "100.64.0.1"}, "192.168.1.2"},
  };
  for (const auto& c : cases) {
    ScriptedDnsSd local;
    std::vector<DnsSdRecordReply> replies;
    for (const auto& a : c.addresses) replies.push_back(ScriptedDnsSd::addressRecord("phone.local.", a));
    local.scriptQuery("phone.local.", kDnsSdTypeA, answers(replies));
    // A failure is labelled with the case's first address.
    EXPECT_EQ(CoreDeviceMonitor::resolveSingleHostAsync(local, "phone.local", 200), c.expected) << c.addresses[0];
  }

  // Replies with an error, of another type or of the wrong size are ignored.
  auto withError = ScriptedDnsSd::addressRecord("p.local.", "192.168.1.9");
  withError.error = kDnsSdErrorUnknown;
  auto otherType = ScriptedDnsSd::addressRecord("p.local.", "192.168.1.9");
  // Type 28 is an AAAA record, which is not an IPv4 answer.
  otherType.rrtype = 28;
  auto shortData = ScriptedDnsSd::addressRecord("p.local.", "192.168.1.9");
  // Dropping a byte leaves the data shorter than the four bytes of an IPv4 address.
  shortData.rdata->pop_back();
  dns.scriptQuery("p.local.", kDnsSdTypeA, answers({withError, otherType, shortData}));
  // A name that already ends with a dot is asked for as it is.
  EXPECT_FALSE(CoreDeviceMonitor::resolveSingleHostAsync(dns, "p.local.", 200));
  // Only "p.local." was asked, with no second dot added.
  EXPECT_EQ(namesOf(dns.calls(), Kind::queryRecord), (std::vector<std::string>{"p.local."}));
}

// A TXT record is a run of entries, each a length byte followed by that many bytes. Parsing stops
// at a zero length or at an entry longer than the bytes left. An entry that is not valid UTF-8 is
// skipped, but the entries after it are still read.
TEST(TXTRecords, EntriesUntilAZeroLengthOrTheEnd) {
  auto bytes = [](std::vector<std::uint8_t> b) { return b; };
  struct Case {
    const char* label;
    std::vector<std::uint8_t> txt;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"two entries", ScriptedDnsSd::txtRecord({"identifier=CD-1", "name=Phone"}), {"identifier=CD-1", "name=Phone"}},
      {"a zero length ends it", bytes({3, 'a', '=', 'b', 0, 3, 'c', '=', 'd'}), {"a=b"}},
      {"a truncated entry ends it", bytes({3, 'a', '=', 'b', 9, 'c', '='}), {"a=b"}},
      {"non-UTF-8 entry skipped", bytes({2, 0xC3, 0x28, 3, 'x', '=', '1'}), {"x=1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(CoreDeviceMonitor::parseTXTRecords(c.txt), c.expected) << c.label;
}

TEST(LANHostCandidates, FromHostNamesThenTheDisplayName) {
  struct Case {
    std::string name;
    std::vector<std::string> hostnames;
    std::vector<std::string> expected;
  };
  // ".coredevice.local" becomes ".local" and plain ".local" names pass as they are, duplicates
  // included. Other names are dropped, including the mixed-case CoreDevice one. The display name
  // with spaces turned to hyphens comes last. The apostrophe and non-ASCII names add no
  // display-name candidate.
  const std::vector<Case> cases = {
      {"Test Phone 2",
       {"U1.coredevice.local", "tp.local", "other.example", "X.CoreDevice.Local", "tp.local"},
       {"U1.local", "tp.local", "tp.local", "Test-Phone-2.local"}},
      {"Anna's iPhone", {"Annas-iPhone.coredevice.local"}, {"Annas-iPhone.local"}},
      {"Ünïcode", {}, {}},
  };
  for (const auto& c : cases) {
    auto device = profile("id", c.name, "U1", "U1", "", "", DeviceIPType::manual, c.hostnames);
    EXPECT_EQ(CoreDeviceMonitor::lanHostCandidates(device), c.expected) << c.name;
  }
}

// --- tying records to profiles ---

namespace {

constexpr const char* kAlphaUDID = "00008120-AAAA000000000001";
constexpr const char* kAlphaCD = "CD-ALPHA-0001";

// Profiles 0 and 1 are the LAN and manual profiles of one phone, sharing UDID and identifier.
// Profile 2 is an unrelated phone with a stored instance name. The manual profile carries TXT
// entries and a port, so the tests can see whether they are kept or replaced.
struct ApplyFixture : MonitorFixture {
  std::vector<std::string> seen;
  std::unique_ptr<CoreDeviceMonitor> monitor;

  void SetUp() override {
    auto lan = profile(std::string(kAlphaUDID) + "-lan", "Alpha Phone", kAlphaUDID, kAlphaCD, "192.168.1.20", "",
                       DeviceIPType::lan);
    auto manual = profile(std::string(kAlphaUDID) + "-manual", "Alpha Phone", kAlphaUDID, kAlphaCD, "",
                          "100.101.1.2", DeviceIPType::manual);
    manual.bonjourTXTRecords = std::vector<std::string>{"kept=1"};
    manual.lastKnownPairingPort = 50000;
    auto other = profile("OTHER-manual", "Test Phone", "OTHER", "CD-OTHER", "", "100.101.1.3", DeviceIPType::manual);
    other.bonjourInstanceName = "Stored instance";
    monitor = makeMonitor({lan, manual, other});
    // Records each UDID handed over, in order, so the tests can check both whether and how often
    // it happened.
    monitor->onLocalDeviceSeen = [this](const std::string& udid) { seen.push_back(udid); };
  }

  // Applies, then lets the queued hand-over run.
  void apply(const std::vector<Record>& records) {
    monitor->applyCapturedBonjourRecords(records, std::string(kMacPrimaryIP));
    bool flushed = false;
    // The flag is posted after the apply, so waiting for it also waits for whatever the apply
    // queued on the main thread before it.
    postToMain([&] { flushed = true; });
    EXPECT_TRUE(waitUntil([&] { return flushed; }));
  }

  // Indexes follow the profile order in SetUp: 0 is the LAN profile, 1 the manual one, 2 the other
  // phone.
  const PairedDevice& at(std::size_t i) const { return monitor->devices.get().at(i); }
};

// Names the phone through its TXT identifier and resolves to the LAN profile's address. It is used
// wherever a record that would otherwise be accepted is needed.
Record alphaRecord() {
  return Record{"Alpha Instance", "Alpha-iPhone.local.", 49152, {"name=Alpha Phone", std::string("identifier=") + kAlphaCD},
                std::string("192.168.1.20")};
}

}  // namespace

TEST_F(ApplyFixture, TheIdentifierTiesARecordToEveryProfileOfThePhone) {
  // The identifier is read from the TXT entry, case-insensitively. Without such an entry it is
  // read from the instance name, and failing that from the host's first label.
  const std::vector<std::pair<const char*, Record>> cases = {
      {"TXT identifier, other case",
       Record{"inst", "h.local.", 49152, {"identifier=cd-alpha-0001"}, std::string("192.168.1.20")}},
      {"no identifier entry: the instance name",
       Record{"CD-ALPHA-0001", "h.local.", 49152, {"name=x"}, std::string("192.168.1.20")}},
      {"the host carries the identifier", Record{"inst", "cd-alpha-0001.local.", 49152, {}, std::nullopt}},
  };
  for (const auto& [label, record] : cases) {
    seen.clear();
    // The writes, the hand-overs and the visible set are reset for each case, so each case's one
    // write and one hand-over are counted alone.
    defaults->writes = 0;
    monitor->locallyVisibleBonjourUDIDs.set({});
    apply({record});
    EXPECT_EQ(monitor->locallyVisibleBonjourUDIDs.get(), (std::set<std::string>{kAlphaUDID})) << label;
    EXPECT_EQ(seen, (std::vector<std::string>{kAlphaUDID})) << label;
    for (std::size_t i : {0u, 1u}) {
      EXPECT_EQ(at(i).bonjourInstanceName, record.instanceName) << label;
      EXPECT_EQ(at(i).bonjourHostTarget, record.hostTarget) << label;
      EXPECT_EQ(at(i).lastKnownPairingPort, 49152) << label;
    }
    EXPECT_EQ(at(2).bonjourInstanceName, "Stored instance") << label;
    // Both profiles are updated, yet the store is written once per apply.
    EXPECT_EQ(defaults->writes, 1) << label;
  }
}

TEST_F(ApplyFixture, TheHandOverIsQueuedNotCalledFromTheApplyStep) {
  monitor->applyCapturedBonjourRecords({alphaRecord()}, std::string(kMacPrimaryIP));
  // Right after the apply nothing has been handed over yet. The hand-over arrives only once the
  // main thread runs the queued work.
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(waitUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen, (std::vector<std::string>{kAlphaUDID}));
}

TEST_F(ApplyFixture, PortAndTXTAreStoredOnlyWhenTheyMeanSomething) {
  // Port 1024 is not stored, so the manual profile keeps 50000 and the LAN one stays unset. Empty
  // TXT entries leave the stored ones in place.
  apply({Record{std::string(kAlphaCD), "h.local.", 1024, {}, std::nullopt}});
  EXPECT_EQ(at(1).lastKnownPairingPort, 50000);
  EXPECT_EQ(at(1).bonjourTXTRecords, (std::vector<std::string>{"kept=1"}));
  EXPECT_EQ(at(0).lastKnownPairingPort, std::nullopt);

  // A port of 49152 and a non-empty TXT list both replace what was stored.
  apply({Record{std::string(kAlphaCD), "h.local.", 49152, {"a=1"}, std::nullopt}});
  EXPECT_EQ(at(1).lastKnownPairingPort, 49152);
  EXPECT_EQ(at(1).bonjourTXTRecords, (std::vector<std::string>{"a=1"}));
}

TEST_F(ApplyFixture, ANameAloneNeitherMarksNorOverwrites) {
  // Anyone can announce "Test Phone"; the identifier names another phone.
  apply({Record{"Test Phone", "Test-Phone.local.", 49152, {"name=Test Phone", "identifier=CD-SOMEONE-ELSE"},
                std::string("192.168.1.99")}});
  EXPECT_TRUE(monitor->locallyVisibleBonjourUDIDs->empty());
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(at(2).bonjourInstanceName, "Stored instance");
  EXPECT_EQ(at(2).bonjourHostTarget, std::nullopt);
  EXPECT_EQ(defaults->writes, 0);
}

TEST_F(ApplyFixture, AnEmptyIdentifierMatchesNothing) {
  auto blank = profile("BLANK-manual", "Blank", "BLANK", "", "", "100.101.1.9", DeviceIPType::manual);
  blank.coreDeviceIdentifier.clear();  // as an older store may hold it
  monitor->devices.modify([&](auto& list) { list.push_back(blank); });
  // One record has an empty instance name and the other an empty host; both carry an empty
  // identifier entry. Neither matches the blank profile's empty identifier.
  apply({Record{"", "blank.local.", 49152, {"identifier="}, std::nullopt},
         Record{"x", "", 49152, {"identifier="}, std::nullopt}});
  EXPECT_TRUE(monitor->locallyVisibleBonjourUDIDs->empty());
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(monitor->devices->back().bonjourInstanceName, std::nullopt);
}

TEST_F(ApplyFixture, RecordsOfThisMacOurOwnProxyOrTunnelsAreIgnored) {
  monitor->liveProxyRegistrations = [] {
    return std::vector<CoreDeviceMonitor::ProxyRegistration>{{"Alpha Instance", 58181}};
  };
  // Copies alphaRecord and changes one field, so each ignored case differs from an accepted record
  // in only that field.
  auto variant = [](auto change) {
    Record record = alphaRecord();
    change(record);
    return record;
  };
  // Records are refused when they point at this Mac's addresses, loopback, a CoreDevice host in
  // any case, a mesh-VPN or tunnel address, or the live proxy registration. The registration is
  // matched by instance name, ignoring case, together with its port, and matches with or without a
  // LAN address.
  const std::vector<std::pair<const char*, Record>> ignored = {
      {"this Mac's primary address", variant([](Record& r) { r.resolvedIP = kMacPrimaryIP; })},
      {"another address of this Mac", variant([](Record& r) { r.resolvedIP = kMacSecondIP; })},
      {"loopback", variant([](Record& r) { r.resolvedIP = "127.0.0.1"; })},
      {"a CoreDevice tunnel host", variant([](Record& r) { r.hostTarget = "x.CoreDevice.Local."; })},
      {"a mesh-VPN address", variant([](Record& r) { r.resolvedIP = "100.70.1.1"; })},
      {"a tunnel address", variant([](Record& r) { r.resolvedIP = "10.0.8.4"; })},
      {"our registration, no address", variant([](Record& r) {
         r.port = 58181;
         r.resolvedIP.reset();
       })},
      {"our registration, other case and an outside address", variant([](Record& r) {
         r.instanceName = "ALPHA INSTANCE";
         r.port = 58181;
       })},
  };
  for (const auto& [label, record] : ignored) {
    seen.clear();
    apply({record});
    EXPECT_TRUE(monitor->locallyVisibleBonjourUDIDs->empty()) << label;
    EXPECT_TRUE(seen.empty()) << label;
    EXPECT_EQ(at(0).bonjourInstanceName, std::nullopt) << label;
    EXPECT_EQ(defaults->writes, 0) << label;
  }

  // The same instance on another port is the phone itself.
  apply({variant([](Record& r) { r.port = 49152; })});
  EXPECT_EQ(monitor->locallyVisibleBonjourUDIDs.get(), (std::set<std::string>{kAlphaUDID}));
  EXPECT_EQ(seen, (std::vector<std::string>{kAlphaUDID}));
}

TEST_F(ApplyFixture, ThePhoneLeavingEmptiesTheSetWithoutAWrite) {
  // The phone is made visible first, so the empty apply below has something to clear.
  apply({alphaRecord()});
  ASSERT_FALSE(monitor->locallyVisibleBonjourUDIDs->empty());
  defaults->writes = 0;
  seen.clear();
  apply({});
  EXPECT_TRUE(monitor->locallyVisibleBonjourUDIDs->empty());
  EXPECT_TRUE(seen.empty());
  // Clearing the visible set alone stores nothing and hands nothing over.
  EXPECT_EQ(defaults->writes, 0);
  // The stored identity stays.
  EXPECT_EQ(at(0).bonjourInstanceName, "Alpha Instance");
}

// --- LAN addresses ---

TEST_F(MonitorFixture, ALANAddressLandsOnTheRightProfile) {
  // targetPort 0 lets the test show that the new LAN profile gets kDefaultDevicePort instead. The
  // bare profile has neither address.
  auto manualOnly = profile("M-manual", "Manual Phone", "M", "CD-M", "", "100.101.1.2", DeviceIPType::manual,
                            {"M.coredevice.local"});
  manualOnly.targetPort = 0;
  auto bare = profile("B-x", "Bare Phone", "B", "CD-B", "", "", DeviceIPType::manual);
  auto monitor = makeMonitor({manualOnly, bare});
  const auto before = monitor->devices.get();
  // The log is cleared so the line counts below see only this test's messages.
  QuorvaneLogger::shared().clear();

  // Nothing for an empty address or an unknown UDID.
  monitor->handleDiscoveredLANIP("", "M");
  monitor->handleDiscoveredLANIP("192.168.1.50", "NOBODY");
  EXPECT_EQ(monitor->devices.get(), before);
  EXPECT_EQ(defaults->writes, 0);

  // A phone bound to a manual address gets a LAN profile of its own.
  monitor->handleDiscoveredLANIP("192.168.1.50", "M");
  ASSERT_EQ(monitor->devices->size(), 3u);
  EXPECT_EQ(monitor->devices->at(0), before[0]);
  const auto spawned = monitor->devices->at(2);
  EXPECT_EQ(spawned.id, "M-lan");
  EXPECT_EQ(spawned.lanIP, "192.168.1.50");
  EXPECT_EQ(spawned.manualIP, "");
  EXPECT_EQ(spawned.activeIPType, DeviceIPType::lan);
  EXPECT_EQ(spawned.vpnProvider, VPNProviderType::manual);
  EXPECT_EQ(spawned.state, DeviceConnectionState::connected);
  EXPECT_EQ(spawned.targetPort, kDefaultDevicePort);
  EXPECT_EQ(spawned.coreDeviceIdentifier, "CD-M");
  EXPECT_EQ(spawned.potentialHostnames, before[0].potentialHostnames);
  EXPECT_EQ(logLinesContaining("Spawned separate LAN device for Manual Phone [M]: 192.168.1.50"), 1);
  EXPECT_EQ(defaults->writes, 1);

  // The next address updates that profile instead of spawning another.
  monitor->handleDiscoveredLANIP("192.168.1.51", "M");
  ASSERT_EQ(monitor->devices->size(), 3u);
  EXPECT_EQ(monitor->devices->at(2).lanIP, "192.168.1.51");
  EXPECT_EQ(logLinesContaining("Updated existing LAN device for Manual Phone: 192.168.1.51"), 1);

  // A phone without a manual address switches its own profile to the LAN.
  monitor->handleDiscoveredLANIP("192.168.1.60", "B");
  const auto& b = monitor->devices->at(1);
  EXPECT_EQ(b.lanIP, "192.168.1.60");
  EXPECT_EQ(b.activeIPType, DeviceIPType::lan);
  EXPECT_EQ(b.state, DeviceConnectionState::connected);
  EXPECT_EQ(b.lastSeen, before[1].lastSeen);
  EXPECT_EQ(defaults->writes, 3);
}

// --- whole runs ---

namespace {

struct RunFixture : MonitorFixture {
  std::vector<std::string> seen;

  // Each profile takes one path through a run. Alpha is the local phone. Bravo is remote and only
  // reached through our proxy. Charlie has a common name. Delta's first host answers with this
  // Mac's address. Peer is on a mesh-VPN. Sim is simulated.
  static std::vector<PairedDevice> profiles() {
    auto alpha = profile("ALPHA-manual", "Alpha", "ALPHA-UDID", "CD-ALPHA", "", "100.101.1.1", DeviceIPType::manual,
                         {"Alpha-iPhone.coredevice.local"});
    auto bravo = profile("BRAVO-manual", "Bravo", "BRAVO-UDID", "CD-BRAVO", "", "100.101.1.2", DeviceIPType::manual,
                         {"Bravo-iPhone.coredevice.local"});
    // Named like countless phones: only its identifier-named host may count.
    auto charlie = profile("CHARLIE-x", "iPhone", "CHARLIE-UDID", "CHARLIE-UDID", "", "", DeviceIPType::manual,
                           {"iPhone.coredevice.local", "CHARLIE-UDID.coredevice.local"});
    auto delta = profile("DELTA-x", "Delta", "DELTA-UDID", "CD-DELTA", "", "", DeviceIPType::manual,
                         {"DELTA-UDID.coredevice.local", "CD-DELTA.coredevice.local"});
    auto peer = profile("VPN-peer", "Peer", "VPN-peer", "VPN-peer", "", "100.101.1.5", DeviceIPType::manual,
                        {"VPN-peer.coredevice.local"});
    auto simulated = profile("SIM-x", "Sim", "SIM", "SIM", "", "", DeviceIPType::manual, {"SIM.coredevice.local"});
    simulated.reality = DeviceReality::simulated;
    return {alpha, bravo, charlie, delta, peer, simulated};
  }

  // Scripts the browse, the resolves and every host answer that a run might ask for. Hosts that
  // must never be asked are scripted too, so asking them would yield an address.
  void script() {
    // All three instances are pending at once. Only Alpha's record may be accepted.
    dnsSd->scriptBrowse(kType, kDomain,
                        answers<DnsSdBrowseReply>({ScriptedDnsSd::added("Alpha Instance"),
                                                   ScriptedDnsSd::added("Bravo Instance"),
                                                   ScriptedDnsSd::added("Bravo Elsewhere")}));
    // The phone on this network.
    dnsSd->scriptResolve("Alpha Instance", kBrowsedType, kDomain,
                         answers({ScriptedDnsSd::resolved("Alpha-iPhone.local.", 49152,
                                                          {"name=Alpha", "identifier=cd-alpha"})}));
    dnsSd->scriptQuery("Alpha-iPhone.local.", kDnsSdTypeA,
                       answers({ScriptedDnsSd::addressRecord("Alpha-iPhone.local.", "192.168.1.20")}));
    // Our own proxy records of the remote phone Bravo: one on our relay port
    // whose host does not answer, one pointing at this Mac.
    dnsSd->scriptResolve("Bravo Instance", kBrowsedType, kDomain,
                         answers({ScriptedDnsSd::resolved("Bravo-iPhone.local.", 58181,
                                                          {"name=Bravo", "identifier=CD-BRAVO"})}));
    dnsSd->scriptResolve("Bravo Elsewhere", kBrowsedType, kDomain,
                         answers({ScriptedDnsSd::resolved("bravo-proxy.local.", 62078,
                                                          {"name=Bravo", "identifier=CD-BRAVO"})}));
    dnsSd->scriptQuery("bravo-proxy.local.", kDnsSdTypeA,
                       answers({ScriptedDnsSd::addressRecord("bravo-proxy.local.", kMacSecondIP)}));
    // Host names: another device answers to "iPhone.local".
    dnsSd->scriptQuery("iPhone.local.", kDnsSdTypeA,
                       answers({ScriptedDnsSd::addressRecord("iPhone.local.", "192.168.1.77")}));
    dnsSd->scriptQuery("CHARLIE-UDID.local.", kDnsSdTypeA,
                       answers({ScriptedDnsSd::addressRecord("CHARLIE-UDID.local.", "192.168.1.30")}));
    // Delta's first candidate answers with this Mac's address. The run moves on to CD-DELTA, which
    // answers with 192.168.1.40.
    dnsSd->scriptQuery("DELTA-UDID.local.", kDnsSdTypeA,
                       answers({ScriptedDnsSd::addressRecord("DELTA-UDID.local.", kMacSecondIP)}));
    dnsSd->scriptQuery("CD-DELTA.local.", kDnsSdTypeA,
                       answers({ScriptedDnsSd::addressRecord("CD-DELTA.local.", "192.168.1.40")}));
    dnsSd->scriptQuery("VPN-peer.local.", kDnsSdTypeA,
                       answers({ScriptedDnsSd::addressRecord("VPN-peer.local.", "192.168.1.41")}));
    dnsSd->scriptQuery("SIM.local.", kDnsSdTypeA,
                       answers({ScriptedDnsSd::addressRecord("SIM.local.", "192.168.1.42")}));
  }

  // Finds a profile by id in the monitor's current list, and gives nullptr when there is none.
  static const PairedDevice* byId(const CoreDeviceMonitor& monitor, const std::string& id) {
    for (const auto& d : monitor.devices.get()) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }
};

}  // namespace

TEST_F(RunFixture, ALocalPhoneIsSeenAndHandedOverWhileOurOwnProxyNeverIs) {
  script();
  auto monitor = makeMonitor(profiles());
  const auto bravoBefore = *byId(*monitor, "BRAVO-manual");
  monitor->onLocalDeviceSeen = [this](const std::string& udid) { seen.push_back(udid); };
  monitor->liveProxyRegistrations = [] {
    return std::vector<CoreDeviceMonitor::ProxyRegistration>{{"Bravo Instance", 58181}};
  };

  // The look-ups run in the background. The wait needs both one finished run and the hand-over,
  // which is posted to the main thread separately.
  monitor->enrichLANIPsInBackground();
  // The "seen" notice is work of its own on the main thread: wait for it too.
  ASSERT_TRUE(waitUntil([&] { return monitor->finishedLANLookupRuns() == 1 && !seen.empty(); }, 10s));

  // Alpha is on this network: published and handed over, so its bridge is
  // stopped and refused; its own identity is stored.
  EXPECT_EQ(monitor->locallyVisibleBonjourUDIDs.get(), (std::set<std::string>{"ALPHA-UDID"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"ALPHA-UDID"}));
  const auto* alpha = byId(*monitor, "ALPHA-manual");
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->bonjourInstanceName, "Alpha Instance");
  EXPECT_EQ(alpha->bonjourHostTarget, "Alpha-iPhone.local.");
  EXPECT_EQ(alpha->lastKnownPairingPort, 49152);
  // Storing the identity leaves the manual address as it was.
  EXPECT_EQ(alpha->manualIP, "100.101.1.1");
  // Its LAN address came from the host its own record named.
  const auto* alphaLAN = byId(*monitor, "ALPHA-UDID-lan");
  ASSERT_NE(alphaLAN, nullptr);
  EXPECT_EQ(alphaLAN->lanIP, "192.168.1.20");

  // Bravo's records were our own proxies: Bravo is untouched.
  EXPECT_EQ(*byId(*monitor, "BRAVO-manual"), bravoBefore);
  EXPECT_EQ(byId(*monitor, "BRAVO-UDID-lan"), nullptr);

  // Charlie: the name-made host is never asked; the identifier-named one is.
  EXPECT_EQ(byId(*monitor, "CHARLIE-x")->lanIP, "192.168.1.30");
  // Delta: an answer naming this Mac is passed over for the next name.
  EXPECT_EQ(byId(*monitor, "DELTA-x")->lanIP, "192.168.1.40");
  // Mesh-VPN and simulated profiles are not looked up.
  EXPECT_EQ(byId(*monitor, "VPN-peer")->lanIP, "");
  EXPECT_EQ(byId(*monitor, "SIM-x")->lanIP, "");

  // Counts each queried name to show which hosts were asked and which never were.
  const auto queried = namesOf(dnsSd->calls(), Kind::queryRecord);
  for (const char* never : {"iPhone.local.", "Bravo-iPhone.local.", "VPN-peer.local.", "SIM.local."}) {
    // Bravo's host was asked once, for its record; never as a LAN candidate.
    const auto n = std::count(queried.begin(), queried.end(), never);
    // Bravo-iPhone.local. was asked once, while its own record was being resolved, and never again
    // as a LAN candidate.
    EXPECT_EQ(n, std::string(never) == "Bravo-iPhone.local." ? 1 : 0) << never;
  }
  EXPECT_EQ(dnsSd->liveOperations(), 0);
  EXPECT_EQ(dnsSd->blockingProcessCalls(), 0);

  // Every change reached the store.
  CoreDeviceMonitor reloaded(defaults);
  EXPECT_EQ(reloaded.devices->size(), monitor->devices->size() - 1);  // the simulated profile is not loaded
}
