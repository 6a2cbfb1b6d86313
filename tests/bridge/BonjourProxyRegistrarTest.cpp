/*
 * Tests how a paired device is advertised through dns-sd proxy records, in two halves. The first
 * checks pure functions: the host name made from the device name or a captured target, whether a
 * captured identity counts as verified, which identity is chosen, and the ordered record list and
 * dns-sd argument list built from them. The second runs the registrar against a shell script
 * standing in for dns-sd, which saves its arguments in a file named by its pid, and checks launch
 * arguments, log lines, failure counting, stopping and process clean-up. fixedUUIDs makes extra
 * record names predictable.
 */
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <plist/plist.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/BonjourProxyRegistrar.h"
#include "model/QuorvaneLogger.h"
#include "platform/Executors.h"
#include "platform/ToolPaths.h"
#include "platform/Uuid.h"
#include "support/TestSupport.h"

using namespace quorvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Txt = std::vector<std::string>;

// Fixed identifiers for the device's UDID and core identifier and for the two UUIDs fixedUUIDs
// hands out; expected records are written in terms of them.
const std::string kUDID = "00008101-000A1B2C3D4E001E";
const std::string kCore = "5C1F9E2A-0B3D-4E6F-8A7B-9C0D1E2F3A4B";
const std::string kUUID1 = "11111111-1111-4111-8111-111111111111";
const std::string kUUID2 = "22222222-2222-4222-8222-222222222222";

// Sixteen bytes 0 through 15; a 15-byte key below falls back to a placeholder identity, so this
// length is the one that gives a derived identity.
Bytes key16() {
  Bytes key(16);
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// Name and core identifier vary per case because both feed the host and instance names; the UDID
// stays kUDID.
PairedDevice makeDevice(std::string name = "Ann's iPhone 15", std::string core = kCore) {
  PairedDevice d;
  d.id = "profile-1";
  d.name = std::move(name);
  d.udid = kUDID;
  d.coreDeviceIdentifier = std::move(core);
  return d;
}

// The tag is computed with the same routine the code under test uses, so derived expectations stay
// consistent; a peer without a key has no tag.
RemotePairingPeer makePeer(std::optional<Bytes> key) {
  RemotePairingPeer peer{"PEER-ID", key, std::nullopt, "iPhone15,3", "Ann's iPhone"};
  if (key) peer.authTag = RemotePairingIdentity::computeRemotePairingAuthTag(*key, peer.identifier);
  return peer;
}

// Gives kUUID1 on the first call and kUUID2 on every later one; the counter is shared by all
// copies of the function, so a copy passed along continues the same sequence.
std::function<std::string()> fixedUUIDs() {
  auto next = std::make_shared<int>(0);
  return [next] { return (*next)++ == 0 ? kUUID1 : kUUID2; };
}

// The TXT lists expected for each service type, in the exact order the builder emits them.
Txt pairingTxt(const std::string& identifier, const std::string& tag) {
  return {"identifier=" + identifier, "authTag=" + tag, "ver=26", "minVer=8", "flags=0"};
}
Txt remotedTxt(const std::string& name, const std::string& identifier) {
  return {"name=" + name, "DvNm=" + name,   "udid=" + kUDID,      "UDID=" + kUDID, "identifier=" + identifier,
          "Model=iPhone", "ProtocolVersion=2", "wireProtocolVersion=2"};
}
Txt mobdevTxt(const std::string& name) {
  return {"DvNm=" + name, "UDID=" + kUDID, "ConnType=WiFi", "Model=iPhone", "txtvers=1", "WirelessDevice=1"};
}

std::vector<BonjourProxyRegistration> plan(const PairedDevice& device, const std::optional<RemotePairingPeer>& peer,
                                           std::vector<std::uint16_t> extra, std::optional<std::string> buid) {
  // The identity is chosen as the registrar chooses it, then built with ports 62078 and 58181 and
  // a fresh fixedUUIDs, so every call starts at kUUID1.
  const auto identity = chooseBonjourIdentity(device, peer);
  return buildBonjourProxyRegistrations(device, identity, 62078, 58181, extra, buid, peer, fixedUUIDs());
}

// The log lines written after this object was made.
class LogCapture {
 public:
  // The unique marker lets lines() skip everything logged earlier; if the marker is no longer in
  // the shared log, seen never turns true and lines() returns nothing.
  LogCapture() : marker_("log-marker-" + newUUIDString()) { QuorvaneLogger::shared().info(marker_); }
  std::vector<std::string> lines() const {
    std::vector<std::string> after;
    bool seen = false;
    for (const auto& line : QuorvaneLogger::shared().logs()) {
      // The push comes before the marker check, so the marker line itself is left out.
      if (seen) after.push_back(line);
      if (line.find(marker_) != std::string::npos) seen = true;
    }
    return after;
  }
  // Lines of the level whose message ends with `message`.
  int count(const std::string& level, const std::string& message) const {
    int n = 0;
    for (const auto& line : lines()) {
      // A line counts when it holds the bracketed level anywhere and ends with message; an empty
      // message matches every line of that level, which count("ERROR", "") uses to count all
      // errors.
      if (line.find("[" + level + "]") != std::string::npos && line.size() >= message.size() &&
          line.compare(line.size() - message.size(), message.size(), message) == 0)
        ++n;
    }
    return n;
  }
  bool has(const std::string& level, const std::string& message) const { return count(level, message) > 0; }

 private:
  std::string marker_;
};

}  // namespace

// ---- names and identity ----------------------------------------------------

TEST(BonjourProxyHost, Rules) {
  struct Case {
    std::string name;
    std::string core;
    std::optional<std::string> target;
    std::string host;
  };
  // A target host is used with its trailing dot removed unless it is empty, a lone dot, or a
  // coredevice.local name in any letter case; otherwise the device name keeps only ASCII letters,
  // digits and hyphens and gets .local, so the apostrophe and spaces vanish and AnnsiPhone15.local
  // results; a name left empty falls back to the core identifier, or the UDID when that is empty,
  // plus .coredevice.local.
  const Case cases[] = {
      {"Ann's iPhone 15", kCore, std::nullopt, "AnnsiPhone15.local"},
      {"Ann's iPhone 15", kCore, "Johns-iPhone.local.", "Johns-iPhone.local"},
      {"Ann's iPhone 15", kCore, "Johns-iPhone.local", "Johns-iPhone.local"},
      {"Ann's iPhone 15", kCore, "MyPhone.Local.", "MyPhone.Local"},  // letters keep their case
      {"Ann's iPhone 15", kCore, "ABCD.CoreDevice.Local.", "AnnsiPhone15.local"},
      {"Ann's iPhone 15", kCore, "abcd.coredevice.local", "AnnsiPhone15.local"},
      {"Ann's iPhone 15", kCore, "", "AnnsiPhone15.local"},
      {"Ann's iPhone 15", kCore, ".", "AnnsiPhone15.local"},  // names no host
      {"Ann's \"Lab\" iPhone", kCore, std::nullopt, "AnnsLabiPhone.local"},
      {"\xC3\x84nn\xC3\xA4-1", kCore, std::nullopt, "nn-1.local"},  // non-ASCII letters are dropped
      {"\xE6\x97\xA5\xE6\x9C\xAC", kCore, std::nullopt, kCore + ".coredevice.local"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "", std::nullopt, kUDID + ".coredevice.local"},
      {"\"\"", kCore, std::nullopt, kCore + ".coredevice.local"},
  };
  for (const auto& c : cases) {
    auto device = makeDevice(c.name, c.core);
    // The target is set per case; std::nullopt means no captured host at all.
    device.bonjourHostTarget = c.target;
    EXPECT_EQ(bonjourProxyHost(device), c.host) << c.name << " / " << c.target.value_or("(none)");
  }
}

TEST(BonjourCapturedIdentity, OnlyTheFirstAuthTagEntryIsJudged) {
  struct Case {
    const char* what;
    std::optional<std::string> instance;
    std::optional<Txt> txt;
    bool verified;
  };
  // A capture is verified only with a non-empty instance name and when the first entry whose key
  // is exactly authTag holds valid base64 of six bytes; later authTag entries are never consulted,
  // so a bad first one fails even with a good one after it.
  const Case cases[] = {
      {"six bytes", "X", Txt{"authTag=AAECAwQF"}, true},
      {"after other entries", "X", Txt{"rpBA=1", "authTag=AAECAwQF", "flags=0"}, true},
      {"five bytes", "X", Txt{"authTag=AAECAwQ="}, false},
      {"seven bytes", "X", Txt{"authTag=AAECAwQFBg=="}, false},
      {"first invalid, later valid", "X", Txt{"authTag=not-b64!", "authTag=AAECAwQF"}, false},
      {"first too short, later valid", "X", Txt{"authTag=AAAA", "authTag=AAECAwQF"}, false},
      {"empty tag", "X", Txt{"authTag="}, false},
      {"key differs in case", "X", Txt{"authtag=AAECAwQF"}, false},
      {"no authTag entry", "X", Txt{"identifier=X"}, false},
      {"empty list", "X", Txt{}, false},
      {"no list", "X", std::nullopt, false},
      {"empty instance", "", Txt{"authTag=AAECAwQF"}, false},
      {"no instance", std::nullopt, Txt{"authTag=AAECAwQF"}, false},
  };
  for (const auto& c : cases) {
    auto device = makeDevice();
    device.bonjourInstanceName = c.instance;
    device.bonjourTXTRecords = c.txt;
    EXPECT_EQ(hasVerifiedCapturedIdentity(device), c.verified) << c.what;
  }
}

// ---- registration lists ----------------------------------------------------

TEST(BonjourRegistrations, PlaceholderWithoutExtrasOrBUIDGivesThreeRecords) {
  const std::string host = "AnnsiPhone15.local";
  const std::string name = "Ann's iPhone 15";
  // Without a peer or verified capture, the pairing record is named by the core identifier with
  // the placeholder tag; pairing and remoted records share port 58181, and the mobdev2 record uses
  // 62078 and is named by the UDID.
  const std::vector<BonjourProxyRegistration> expected = {
      {kCore, "_remotepairing._tcp", host, 58181, pairingTxt(kCore, "AAAAAAAA")},
      {kCore, "_remoted._tcp", host, 58181, remotedTxt(name, kCore)},
      {kUDID, "_apple-mobdev2._tcp", host, 62078, mobdevTxt(name)},
  };
  EXPECT_EQ(plan(makeDevice(), std::nullopt, {}, std::nullopt), expected);
}

TEST(BonjourRegistrations, DerivedIdentityWithExtrasAndBUIDPutsTheSubtypeLast) {
  const std::string host = "AnnsiPhone15.local";
  const std::string name = "Ann's iPhone 15";
  // A keyed peer names the pairing record and supplies its tag; each extra port adds a pairing
  // record named by the next UUID with its own tag, and a BUID adds a second mobdev2 record whose
  // type carries it as a subtype, placed last.
  const std::vector<BonjourProxyRegistration> expected = {
      {"PEER-ID", "_remotepairing._tcp", host, 58181, pairingTxt("PEER-ID", "WDYmY2MV")},
      {kCore, "_remoted._tcp", host, 58181, remotedTxt(name, kCore)},
      {kUDID, "_apple-mobdev2._tcp", host, 62078, mobdevTxt(name)},
      {kUUID1, "_remotepairing._tcp", host, 49160, pairingTxt(kUUID1, "em7xSn3J")},
      {kUUID2, "_remotepairing._tcp", host, 49161, pairingTxt(kUUID2, "ScbXX4rh")},
      {kUDID, "_apple-mobdev2._tcp,_024a0126", host, 62078, mobdevTxt(name)},
  };
  EXPECT_EQ(plan(makeDevice(), makePeer(key16()), {49160, 49161}, "024a0126"), expected);
}

TEST(BonjourRegistrations, IdentityCasesAndTheirExtraRecords) {
  struct Case {
    const char* what;
    std::optional<std::string> capturedInstance;
    std::optional<Txt> capturedTxt;
    std::optional<RemotePairingPeer> peer;
    BonjourIdentity identity;
    BonjourProxyRegistration extra;  // the record for extra port 49160
  };
  // This list holds a verified tag, so it is replayed verbatim, the unrelated entries included.
  const Txt captured = {"rpHN=abc", "authTag=AAECAwQF", "identifier=CAPTURED", "rpFl=0x20000", "vendorKey=x"};
  const Txt placeholder = pairingTxt(kCore, "AAAAAAAA");
  const Txt peerPlaceholder = pairingTxt("PEER-ID", "AAAAAAAA");
  const std::string host = "AnnsiPhone15.local";
  // Extras are named by UUID with their own tags whenever the peer has any key, even one too short
  // to derive from; otherwise they are named instance-port and reuse the chosen identity's TXT
  // list.
  const Case cases[] = {
      {"no capture, no peer: placeholder named after the device identifier", std::nullopt, std::nullopt,
       std::nullopt, {BonjourIdentitySource::placeholder, kCore, placeholder, "AAAAAAAA"},
       {kCore + "-49160", "_remotepairing._tcp", host, 49160, placeholder}},
      {"peer without a key: placeholder named after the peer", std::nullopt, std::nullopt, makePeer(std::nullopt),
       {BonjourIdentitySource::placeholder, "PEER-ID", peerPlaceholder, "AAAAAAAA"},
       {"PEER-ID-49160", "_remotepairing._tcp", host, 49160, peerPlaceholder}},
      {"peer with a 15-byte key: placeholder, but UUID-named extras with the identity's list", std::nullopt,
       std::nullopt, makePeer(Bytes(15, 1)),
       {BonjourIdentitySource::placeholder, "PEER-ID", peerPlaceholder, "AAAAAAAA"},
       {kUUID1, "_remotepairing._tcp", host, 49160, peerPlaceholder}},
      {"peer with a key: derived", std::nullopt, std::nullopt, makePeer(key16()),
       {BonjourIdentitySource::derived, "PEER-ID", pairingTxt("PEER-ID", "WDYmY2MV"), "WDYmY2MV"},
       {kUUID1, "_remotepairing._tcp", host, 49160, pairingTxt(kUUID1, "em7xSn3J")}},
      {"verified capture is replayed verbatim; extras without a peer reuse it", "Captured Instance", captured,
       std::nullopt, {BonjourIdentitySource::replayed, "Captured Instance", captured, ""},
       {"Captured Instance-49160", "_remotepairing._tcp", host, 49160, captured}},
      {"a replay with a keyed peer still gets UUID-named extras with their own tags", "Captured Instance", captured,
       makePeer(key16()), {BonjourIdentitySource::replayed, "Captured Instance", captured, ""},
       {kUUID1, "_remotepairing._tcp", host, 49160, pairingTxt(kUUID1, "em7xSn3J")}},
      {"an unverified capture is not replayed", "Captured Instance", Txt{"authTag=AAAA", "authTag=AAECAwQF"},
       std::nullopt, {BonjourIdentitySource::placeholder, kCore, placeholder, "AAAAAAAA"},
       {kCore + "-49160", "_remotepairing._tcp", host, 49160, placeholder}},
  };
  for (const auto& c : cases) {
    auto device = makeDevice();
    device.bonjourInstanceName = c.capturedInstance;
    device.bonjourTXTRecords = c.capturedTxt;
    EXPECT_EQ(chooseBonjourIdentity(device, c.peer), c.identity) << c.what;
    const auto list = plan(device, c.peer, {49160}, std::nullopt);
    // One extra port always gives four records: pairing, remoted, mobdev2, then the extra at index
    // 3.
    ASSERT_EQ(list.size(), 4u) << c.what;
    EXPECT_EQ(list[0].instanceName, c.identity.instanceName) << c.what;
    EXPECT_EQ(list[0].txt, c.identity.txt) << c.what;
    EXPECT_EQ(list[1].instanceName, kCore) << c.what;  // "_remoted._tcp" keeps the device identifier
    EXPECT_EQ(list[3], c.extra) << c.what;
  }
}

TEST(BonjourRegistrations, QuotesReachNeitherHostNorEntries) {
  const auto list = plan(makeDevice("Ann's \"Lab\" iPhone", ""), std::nullopt, {}, std::nullopt);
  for (const auto& r : list) {
    // The quotes are stripped from the name before it reaches host, instance or TXT entries, so no
    // argument passed to dns-sd carries one.
    for (const auto& arg : dnsSdArguments(r, "192.168.1.20")) EXPECT_EQ(arg.find('"'), std::string::npos) << arg;
  }
  EXPECT_EQ(list[1].txt, remotedTxt("Ann's Lab iPhone", kUDID));  // empty core identifier: the UDID
  EXPECT_EQ(list[0].host, "AnnsLabiPhone.local");
}

TEST(BonjourRegistrations, DnsSdArgumentListOrder) {
  const BonjourProxyRegistration r{"Inst", "_apple-mobdev2._tcp,_024a0126", "Host.local", 62078, {"a=1", "b=two words"}};
  // The order is -P, instance, service type, the domain local, port, host, address, then each TXT
  // entry as its own argument with its spaces kept.
  EXPECT_EQ(dnsSdArguments(r, "192.168.1.20"),
            (std::vector<std::string>{"-P", "Inst", "_apple-mobdev2._tcp,_024a0126", "local", "62078", "Host.local",
                                       "192.168.1.20", "a=1", "b=two words"}));
}

// ---- processes -------------------------------------------------------------

namespace {

class RegistrarFixture : public ::testing::Test {
 protected:
  RegistrarFixture()
      : locations_{dir_ / "RemotePairing", dir_ / "lockdown"}, registrar_(RemotePairingIdentity(locations_)) {
    registrar_.setUUIDGenerator(fixedUUIDs());
    // The fake writes into args, so the folder must exist before any fake runs.
    fs::create_directories(dir_ / "args");
  }
  ~RegistrarFixture() override {
    registrar_.terminateAll();
    // Every fake ends and is reaped before the next test.
    test::waitUntil([&] { return allGone(pids_); }, 10s);
  }

  // A fake dns-sd that records its arguments, one per line, then runs `tail`.
  ToolPaths fakeTool(const std::string& tail) {
    // The fake writes a .tmp file and renames it to its pid only once complete, so a reader
    // polling for the pid file never sees half the arguments; tail then decides how the fake ends.
    const auto script = test::writeScript(
        dir_ / "dns-sd", "printf '%s\\n' \"$@\" > \"" + (dir_ / "args").string() + "/$$.tmp\"\n" + "mv \"" +
                             (dir_ / "args").string() + "/$$.tmp\" \"" + (dir_ / "args").string() + "/$$\"\n" + tail +
                             "\n");
    // Only the dns-sd path is swapped; every other tool path stays as current.
    ToolPaths paths = ToolPaths::current();
    paths.dnsSd = script.string();
    return paths;
  }

  std::optional<bool> start(const PairedDevice& device, std::vector<std::uint16_t> extra,
                            std::chrono::milliseconds settle) {
    std::optional<bool> result;
    // An exception from the start gives nullopt, a normal end the returned bool; the handler runs
    // on the main executor while the test thread waits up to 20 seconds.
    asio::co_spawn(mainExecutor(), registrar_.startBonjourProxies(device, "192.168.1.20", 62078, 58181, extra, settle),
                   [&](std::exception_ptr error, bool ok) { result = error ? std::nullopt : std::optional(ok); });
    EXPECT_TRUE(test::waitUntil([&] { return result.has_value(); }, 20s));
    // Every launched pid is kept so the destructor can wait for it to leave /proc.
    for (const auto& p : registrar_.processes()) pids_.push_back(p->pid());
    return result;
  }

  // The argument lists the fakes recorded, in launch order.
  std::vector<std::vector<std::string>> recordedArguments() {
    std::vector<std::vector<std::string>> all;
    for (const auto& p : registrar_.processes()) {
      const auto file = dir_ / "args" / std::to_string(p->pid());
      // With a zero settle the start can return before a fake has written its file, so each file
      // gets up to 10 seconds to appear.
      EXPECT_TRUE(test::waitUntil([&] { return fs::exists(file); }, 10s));
      std::vector<std::string> args;
      std::istringstream in(test::readFile(file));
      for (std::string line; std::getline(in, line);) args.push_back(line);
      all.push_back(args);
    }
    return all;
  }

  static bool allGone(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) {
      // A child keeps its /proc entry until it is reaped, so gone here also means reaped.
      if (fs::exists("/proc/" + std::to_string(pid))) return false;
    }
    return true;
  }

  test::TempDir dir_;
  PairingRecordLocations locations_;
  BonjourProxyRegistrar registrar_;
  std::vector<pid_t> pids_;
};

// Writes a binary plist holding only SystemBUID; in the launch test, the value abc yields the
// subtype _024a0126.
void writeLockdownRecord(const fs::path& file, const std::string& buid) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "SystemBUID", plist_new_string(buid.c_str()));
  char* out = nullptr;
  uint32_t length = 0;
  // plist_to_bin allocates out, which is released with std::free after the copy into the file;
  // plist_free then releases the dictionary and the string in it.
  plist_to_bin(dict, &out, &length);
  test::writeFile(file, std::string(out, length));
  std::free(out);
  plist_free(dict);
}

}  // namespace

TEST_F(RegistrarFixture, LaunchesOneDnsSdPerRecordWithItsExactArguments) {
  ScopedToolPaths tools(fakeTool("exec sleep 600"));
  // The lockdown record for kUDID adds the BUID subtype record, so one extra port gives five
  // processes.
  writeLockdownRecord(locations_.lockdownDirectory / (kUDID + ".plist"), "abc");
  LogCapture log;
  EXPECT_EQ(start(makeDevice(), {49160}, 0ms), true);
  ASSERT_EQ(registrar_.processes().size(), 5u);

  const std::string host = "AnnsiPhone15.local";
  const std::string name = "Ann's iPhone 15";
  const std::vector<std::vector<std::string>> expected = {
      {"-P", kCore, "_remotepairing._tcp", "local", "58181", host, "192.168.1.20", "identifier=" + kCore,
       "authTag=AAAAAAAA", "ver=26", "minVer=8", "flags=0"},
      {"-P", kCore, "_remoted._tcp", "local", "58181", host, "192.168.1.20", "name=" + name, "DvNm=" + name,
       "udid=" + kUDID, "UDID=" + kUDID, "identifier=" + kCore, "Model=iPhone", "ProtocolVersion=2",
       "wireProtocolVersion=2"},
      {"-P", kUDID, "_apple-mobdev2._tcp", "local", "62078", host, "192.168.1.20", "DvNm=" + name, "UDID=" + kUDID,
       "ConnType=WiFi", "Model=iPhone", "txtvers=1", "WirelessDevice=1"},
      {"-P", kCore + "-49160", "_remotepairing._tcp", "local", "49160", host, "192.168.1.20",
       "identifier=" + kCore, "authTag=AAAAAAAA", "ver=26", "minVer=8", "flags=0"},
      {"-P", kUDID, "_apple-mobdev2._tcp,_024a0126", "local", "62078", host, "192.168.1.20", "DvNm=" + name,
       "UDID=" + kUDID, "ConnType=WiFi", "Model=iPhone", "txtvers=1", "WirelessDevice=1"},
  };
  EXPECT_EQ(recordedArguments(), expected);

  // No capture and no peer file: the placeholder warning is logged, and no line at ERROR level
  // appears.
  EXPECT_TRUE(log.has("WARN", "[Ann's iPhone 15] No verified 6-byte authTag or readable altIRK found; connect iPhone "
                              "on same Wi-Fi once to capture real _remotepairing._tcp authTag."));
  EXPECT_TRUE(log.has("INFO", "[Ann's iPhone 15] Bonjour Proxy _apple-mobdev2._tcp,_024a0126 [" + kUDID + "] -> " +
                                  host + " @ 192.168.1.20:62078 (DvNm=Ann's iPhone 15 UDID=" + kUDID +
                                  " ConnType=WiFi Model=iPhone txtvers=1 WirelessDevice=1)"));
  EXPECT_EQ(log.count("ERROR", ""), 0);
}

TEST_F(RegistrarFixture, IdentityLogLines) {
  ScopedToolPaths tools(fakeTool("exec sleep 600"));
  {
    LogCapture log;
    auto device = makeDevice("Ann's \"Lab\" iPhone");
    device.bonjourInstanceName = "Captured";
    device.bonjourTXTRecords = Txt{"authTag=AAECAwQF", "rpFl=0x20000"};
    // The name holds quotes and the capture is verified, so the replay line is checked along with
    // every other line for a stray quote.
    EXPECT_EQ(start(device, {}, 0ms), true);
    EXPECT_TRUE(log.has("INFO", "[Ann's Lab iPhone] Replaying verified local _remotepairing._tcp identity: Captured "
                                "(TXT=authTag=AAECAwQF rpFl=0x20000)"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find('"'), std::string::npos) << line;
  }
  // The first start's processes end before the second start, which reads a peer file instead.
  registrar_.terminateAll();
  {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "identifier", plist_new_string("PEER-ID"));
    plist_dict_set_item(dict, "udid", plist_new_string(kUDID.c_str()));
    const Bytes key = key16();
    plist_dict_set_item(dict, "altIRK", plist_new_data(reinterpret_cast<const char*>(key.data()), key.size()));
    char* out = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict, &out, &length);
    // The peers folder is per user, so the file goes under the current uid; its altIRK of key16
    // makes the registrar derive the tag.
    test::writeFile(locations_.remotePairingDirectory / ("user_" + std::to_string(::getuid())) / "peers" /
                        "peer.plist",
                    std::string(out, length));
    std::free(out);
    plist_free(dict);

    LogCapture log;
    EXPECT_EQ(start(makeDevice(), {}, 0ms), true);
    EXPECT_TRUE(log.has("INFO", "[Ann's iPhone 15] Computed cryptographic SipHash-2-4 authTag=WDYmY2MV from altIRK "
                                "for _remotepairing._tcp [PEER-ID]"));
  }
}

TEST_F(RegistrarFixture, ProcessThatFailsAtOnceCountsAsFailed) {
  ScopedToolPaths tools(fakeTool("exit 3"));
  LogCapture log;
  // Each of the three fakes exits with 3, so the start reports false even though the 20 second
  // settle is allowed.
  EXPECT_EQ(start(makeDevice(), {}, 20s), false);
  EXPECT_EQ(log.count("ERROR", "Failed to register Bonjour proxy for _remotepairing._tcp: dns-sd exited with status 3"),
            1);
  // Each record logs its own failure line.
  EXPECT_EQ(log.count("ERROR", "dns-sd exited with status 3"), 3);
}

TEST_F(RegistrarFixture, OneFailedRecordDoesNotFailTheOthers) {
  // The others end too, but without a failure status, so the wait ends as
  // soon as all three have exited.
  ScopedToolPaths tools(fakeTool("[ \"$3\" = _remoted._tcp ] && exit 4\nexit 0"));
  LogCapture log;
  EXPECT_EQ(start(makeDevice(), {}, 20s), true);
  EXPECT_EQ(log.count("ERROR", "[Ann's iPhone 15] Failed to register Bonjour proxy for _remoted._tcp: dns-sd exited "
                               "with status 4"),
            1);
  // The exits with status 0 log no ERROR line, so exactly one failure is logged and the start
  // still reports true.
  EXPECT_EQ(log.count("ERROR", ""), 1);
}

TEST_F(RegistrarFixture, MissingToolFailsEveryRecordAndKeepsEarlierProcesses) {
  {
    // Scoped so the working fake is put back before the missing path is installed.
    ScopedToolPaths tools(fakeTool("exec sleep 600"));
    EXPECT_EQ(start(makeDevice(), {}, 0ms), true);
  }
  const auto before = registrar_.processes();
  ToolPaths missing = ToolPaths::current();
  missing.dnsSd = (dir_ / "absent" / "dns-sd").string();
  ScopedToolPaths tools(missing);
  LogCapture log;
  EXPECT_EQ(start(makeDevice(), {}, 0ms), false);
  // A spawn that fails leaves the processes of the earlier start untouched.
  EXPECT_EQ(registrar_.processes(), before);
  EXPECT_EQ(log.count("ERROR", "[Ann's iPhone 15] Failed to register Bonjour proxy for _remotepairing._tcp: No such "
                               "file or directory"),
            1);
  // Each of the three records logs the spawn error's text.
  EXPECT_EQ(log.count("ERROR", ": No such file or directory"), 3);
}

TEST_F(RegistrarFixture, StopDuringTheSettleWaitEndsTheStartWithoutFailureLines) {
  ScopedToolPaths tools(fakeTool("exec sleep 600"));
  LogCapture log;
  std::optional<bool> result;
  // A 60 second settle keeps the start pending after the three processes are up.
  asio::co_spawn(mainExecutor(), registrar_.startBonjourProxies(makeDevice(), "192.168.1.20", 62078, 58181, {}, 60s),
                 [&](std::exception_ptr, bool ok) { result = ok; });
  ASSERT_TRUE(test::waitUntil([&] { return registrar_.processes().size() == 3; }, 20s));
  for (const auto& p : registrar_.processes()) pids_.push_back(p->pid());
  EXPECT_FALSE(result.has_value());
  // Stopping during the settle makes the start end with false and log no ERROR line.
  registrar_.terminateAll();
  ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }, 20s));
  EXPECT_EQ(result, false);
  EXPECT_EQ(log.count("ERROR", ""), 0);
}

TEST_F(RegistrarFixture, FakeHoldsNoneOfOurSocketsAndStopLeavesNoZombie) {
  // A descriptor that is not close-on-exec passes into a child unless the spawn closes it, so
  // every fake's table is scanned for this listener's link.
  auto listener = test::openInheritableListener();  // not close-on-exec, like the relays' sockets
  ASSERT_TRUE(listener);
  const std::string ours = listener->link;

  ScopedToolPaths tools(fakeTool("exec sleep 600"));
  EXPECT_EQ(start(makeDevice(), {}, 0ms), true);
  // Waiting for all three argument files makes sure each fake has started before its descriptors
  // are read.
  ASSERT_EQ(recordedArguments().size(), 3u);  // every fake has started
  for (const auto& p : registrar_.processes()) {
    for (const auto& [fd, target] : test::descriptorTable(p->pid())) {
      EXPECT_NE(target, ours) << "fake " << p->pid() << " holds our listener";
    }
  }
  listener.reset();

  const auto pids = pids_;
  registrar_.terminateAll();
  // The registrar is empty as soon as terminateAll returns; the processes then leave /proc and no
  // child is left a zombie.
  EXPECT_TRUE(registrar_.empty());
  EXPECT_TRUE(test::waitUntil([&] { return allGone(pids); }, 10s));
  EXPECT_TRUE(test::zombieChildren().empty());
}

TEST_F(RegistrarFixture, DestroyingTheRegistrarEndsItsProcesses) {
  ScopedToolPaths tools(fakeTool("exec sleep 600"));
  std::vector<pid_t> pids;
  {
    // A second registrar over the same locations; its destructor at the closing brace has to end
    // the three processes it launched.
    BonjourProxyRegistrar other{RemotePairingIdentity(locations_)};
    std::optional<bool> result;
    asio::co_spawn(mainExecutor(), other.startBonjourProxies(makeDevice(), "192.168.1.20", 62078, 58181, {}, 0ms),
                   [&](std::exception_ptr, bool ok) { result = ok; });
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }, 20s));
    EXPECT_EQ(result, true);
    for (const auto& p : other.processes()) pids.push_back(p->pid());
  }
  ASSERT_EQ(pids.size(), 3u);
  // The pids were taken inside the scope, so this wait checks that the destructor ended and reaped
  // them.
  EXPECT_TRUE(test::waitUntil([&] { return allGone(pids); }, 10s));
}
