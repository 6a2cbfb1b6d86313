// Mesh-VPN detection and the Tailscale and Netbird peer lists, with fake tools
// that print recorded outputs.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "discovery/MeshVPNPeers.h"
#include "discovery/ProbeTestSupport.h"
#include "discovery/VPNProviderManager.h"
#include "platform/Executors.h"
#include "platform/ToolPaths.h"
#include "platform/UserDefaults.h"

namespace quorvane {
namespace {

using test::awaitOnMain;

// Builds a VPNPeer from its fields in declaration order (id, name, ip, os, online), so each
// expected list below reads as one row per peer.
VPNPeer peer(std::string id, std::string name, std::string ip, std::string os, bool online) {
  return VPNPeer{std::move(id), std::move(name), std::move(ip), std::move(os), online};
}

// Keeps only the names, in order, so a test can check which peers survived and in what order
// without spelling out every other field.
std::vector<std::string> names(const std::vector<VPNPeer>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.name);
  return out;
}

TEST(MeshPeersTest, TunnelDetection) {
  struct Case {
    const char* name;
    InterfaceAddress address;
    bool tunnel;
  };
  const Case cases[] = {
      {"utun with a shared-range address", {"utun4", true, true, true, "100.101.102.103"}, true},
      {"tailscale0, lowest of the range", {"tailscale0", true, true, true, "100.64.0.1"}, true},
      {"top of the range", {"utun0", true, true, true, "100.127.255.254"}, true},
      {"just above the range", {"utun4", true, true, true, "100.128.0.1"}, false},
      {"private address", {"utun4", true, true, true, "10.0.0.1"}, false},
      {"up but not running", {"tailscale0", true, true, false, "100.64.0.1"}, false},
      {"running but not up", {"tailscale0", true, false, true, "100.64.0.1"}, false},
      {"other interface name", {"en0", true, true, true, "100.64.0.1"}, false},
      {"not IPv4", {"utun4", false, true, true, "100.64.0.1"}, false},
      {"address not written out", {"utun4", true, true, true, std::nullopt}, false},
      {"too few parts", {"utun4", true, true, true, "100.64.1"}, false},
  };
  // Streaming the case name makes a failure report which row broke.
  for (const auto& c : cases) EXPECT_EQ(isTailscaleStyleAddress(c.address), c.tunnel) << c.name;
  // One matching interface anywhere in the list is enough, and an empty list gives false.
  EXPECT_TRUE(hasTailscaleStyleAddress({{"en0", true, true, true, "192.168.1.20"},
                                        {"utun3", true, true, true, "100.90.0.1"}}));
  EXPECT_FALSE(hasTailscaleStyleAddress({}));
}

// The expected order shows the sort keys: iOS peers come first, then online before offline, then
// names compared naturally, so peer9 precedes peer10. OS text is recapitalised ("Ios"), a missing
// HostName becomes "Unknown", and an Online value that is not a boolean reads as offline.
TEST(MeshPeersTest, ReadsTailscalePeersSortedIOSFirstThenOnlineThenByName) {
  const auto peers = parseTailscaleStatus(test::readFile(test::fakesDir() / "tailscale-status.json"));
  const std::vector<VPNPeer> expected{
      peer("nodekey:aa03", "work-iphone", "100.64.0.10", "Ios", true),
      peer("nodekey:aa02", "old-iphone", "100.64.0.9", "Ios", false),  // IPv4 picked after an IPv6 entry
      peer("nodekey:aa01", "linux-box", "100.64.0.20", "Linux", true),
      peer("nodekey:aa05", "peer9", "", "Windows", true),                 // no address list
      peer("nodekey:aa04", "peer10", "fd7a:115c:a1e0::44", "Windows", true),  // IPv6 only
      peer("nodekey:aa06", "Unknown", "100.90.1.2", "Android", false),   // no HostName, "Online" not a flag
  };
  EXPECT_EQ(peers, expected);
}

// Anything other than an object whose "Peer" member is an object of objects yields nothing, and so
// do truncated JSON and text that is not valid UTF-8. A single non-object entry such as "b": 5
// empties the whole result rather than being skipped.
TEST(MeshPeersTest, UnexpectedTailscaleOutputGivesNoPeers) {
  const char* cases[] = {
      "",
      "not json",
      "[]",
      "{}",
      R"({"Peer": []})",
      R"({"Peer": {"a": {"HostName": "x"}, "b": 5}})",
      R"({"Peer": {"a": {"HostName": "x"})",
      "{\"Peer\": {\"a\": {\"HostName\": \"\xff\"}}}",
  };
  for (const char* c : cases) EXPECT_TRUE(parseTailscaleStatus(c).empty()) << c;
  // A list that is not all texts counts as no list.
  const auto mixed = parseTailscaleStatus(R"({"Peer": {"k": {"HostName": "h", "TailscaleIPs": ["100.64.0.1", 5]}}})");
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0].ip, "");
  EXPECT_EQ(mixed[0].os, "");
}

TEST(MeshPeersTest, ReadsNetbirdPeerLines) {
  // Each recorded line becomes one peer whose id and ip are both the address from that line and
  // whose OS is always the fixed text "Netbird Peer".
  const auto recorded = parseNetbirdStatus(test::readFile(test::fakesDir() / "netbird-status-detail.txt"));
  EXPECT_EQ(recorded, (std::vector<VPNPeer>{peer("100.90.1.2", "iphone-15", "100.90.1.2", "Netbird Peer", true),
                                            peer("100.90.4.7", "build-server", "100.90.4.7", "Netbird Peer", true)}));
  struct Case {
    const char* name;
    std::string text;
    std::size_t peers;
  };
  // A line counts only if it has at least three space-separated words and a dot in the second
  // word. Tabs do not separate words, both CR LF and the Unicode line separator end lines, and
  // invalid UTF-8 anywhere drops every line, even a valid one before it.
  const Case cases[] = {
      {"disconnected still reads as online", "phone 100.90.1.2 Disconnected", 1},
      {"two words", "phone 100.90.1.2", 0},
      {"no dot in the second word", "phone host Connected", 0},
      {"tabs are not separators", "phone\t100.90.1.2\tConnected", 0},
      {"lines ending CR LF", "a 100.90.1.2 x\r\nb 100.90.1.3 y\r\n", 2},
      {"Unicode line separator", "a 100.90.1.2 x\xE2\x80\xA8" "b 100.90.1.3 y", 2},
      {"not UTF-8", "a 100.90.1.2 x\n\xff", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseNetbirdStatus(c.text).size(), c.peers) << c.name;
  // The third word decides online: "Disconnected" above still reads as online, but "idle" does
  // not.
  EXPECT_FALSE(parseNetbirdStatus("phone 100.90.1.2 idle")[0].isOnline);
}

TEST(MeshPeersTest, MergeKeepsTheFirstPeerOfEachAddress) {
  const std::vector<VPNPeer> tailscale{peer("t1", "phone", "100.64.0.9", "Ios", true), peer("t2", "a", "", "", true),
                                       peer("t3", "b", "", "", true)};
  const std::vector<VPNPeer> netbird{peer("100.64.0.9", "phone-nb", "100.64.0.9", "Netbird Peer", true),
                                     peer("100.90.1.2", "pad", "100.90.1.2", "Netbird Peer", true),
                                     peer("100.90.1.2", "pad-again", "100.90.1.2", "Netbird Peer", true)};
  EXPECT_EQ(names(mergePeers(tailscale, netbird)), (std::vector<std::string>{"phone", "a", "pad"}));
}

// capitalizedWords upper-cases the first letter of each word and lower-cases the rest.
// compareNamesNaturally returns -1, 0 or 1 and ignores case ("Peer" equals "peer", "alpha" before
// "Beta"). It compares digit runs by value, so leading zeros vanish ("x007" equals "x7") and "a2b"
// precedes "a10a" since 2 < 10; a name comes before a longer one that begins with it.
TEST(MeshPeersTest, TextHelpers) {
  EXPECT_EQ(capitalizedWords("iOS"), "Ios");
  EXPECT_EQ(capitalizedWords("macOS"), "Macos");
  EXPECT_EQ(capitalizedWords("windows SERVER"), "Windows Server");
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {{"peer9", "peer10", -1}, {"Peer", "peer", 0},  {"a2b", "a10a", -1},
                        {"x007", "x7", 0},       {"alpha", "Beta", -1}, {"phone", "phone2", -1}};
  for (const auto& c : cases) EXPECT_EQ(compareNamesNaturally(c.a, c.b), c.order) << c.a << " " << c.b;
}

// Candidates are tried in order: a missing path, a directory and a non-executable file are all
// passed over before the script is returned, and a list holding none of them gives nullopt.
TEST(MeshPeersTest, ToolSearchTakesTheFirstExecutableFile) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "dir-tool");
  test::writeFile(dir / "plain-file", "not a tool");
  const auto tool = test::writeScript(dir / "tool", "exit 0\n");
  EXPECT_EQ(findExecutable({(dir / "missing").string(), (dir / "dir-tool").string(), (dir / "plain-file").string(),
                            tool.string()}),
            tool.string());
  EXPECT_EQ(findExecutable({(dir / "dir-tool").string()}), std::nullopt);
}

// A Mac with a configurable tunnel and fake tools in a temporary directory.
class MeshPeersManagerTest : public ::testing::Test {
 protected:
  // The first Tailscale candidate lies under a directory that is never created, so finding the
  // tool shows the search moved past it. Every tool path points into the temporary directory, so a
  // test installs a tool just by writing its file.
  void SetUp() override {
    auto paths = ToolPaths::defaults();
    paths.tailscaleSearchPaths = {(dir_ / "none" / "tailscale").string(), (dir_ / "tailscale").string()};
    paths.netbirdSearchPaths = {(dir_ / "netbird").string()};
    paths.zeroTierSearchPaths = {(dir_ / "zerotier-cli").string()};
    tools_.emplace(std::move(paths));
    // In-memory defaults let the auto-start test read back what the manager stored.
    defaults_ = UserDefaults::makeInMemory();
  }

  // The interface reader checks tunnelUp_ on each call, so a test may set it before or after
  // building the manager. With the tunnel up it reports a utun with a shared-range address;
  // otherwise it reports only a LAN card. toolLimit bounds each tool run.
  std::unique_ptr<VPNProviderManager> makeManager(std::chrono::milliseconds toolLimit = std::chrono::seconds(20)) {
    VPNProviderManager::Dependencies deps;
    deps.defaults = defaults_;
    deps.interfaceAddresses = [this]() -> std::optional<std::vector<InterfaceAddress>> {
      if (!tunnelUp_) return std::vector<InterfaceAddress>{{"en0", true, true, true, "192.168.1.20"}};
      return std::vector<InterfaceAddress>{{"utun4", true, true, true, "100.101.102.103"}};
    };
    deps.toolTimeLimit = toolLimit;
    return std::make_unique<VPNProviderManager>(std::move(deps));
  }

  // A fake tool that records its arguments and prints a recorded output.
  void installTool(const std::string& name, const std::string& recording, const std::string& extra = "") {
    // The script first appends its arguments to <name>.args, then runs extra, then prints the
    // recording. The args file therefore holds one line per run and exists as soon as the tool
    // starts.
    test::writeScript(dir_ / name, "echo \"$@\" >> '" + (dir_ / (name + ".args")).string() + "'\n" + extra +
                                       "cat '" + (test::fakesDir() / recording).string() + "'\n");
  }
  std::string argsOf(const std::string& name) const { return test::readFile(dir_ / (name + ".args")); }

  test::TempDir dir_;
  std::optional<ScopedToolPaths> tools_;
  std::shared_ptr<UserDefaults> defaults_;
  // Read by the interface reader on every call; true makes Tailscale look connected.
  bool tunnelUp_ = true;
};

// With no tool files every installed check is false, a refresh still completes with empty lists,
// and the fetching flag ends false.
TEST_F(MeshPeersManagerTest, NothingInstalledAndNoTunnel) {
  tunnelUp_ = false;
  auto manager = makeManager();
  EXPECT_FALSE(manager->isTailscaleConnected().get());
  EXPECT_FALSE(manager->isTailscaleInstalled().get());
  EXPECT_FALSE(manager->isNetbirdInstalled().get());
  EXPECT_FALSE(manager->isZeroTierInstalled().get());
  awaitOnMain(manager->refreshAllPeers());
  EXPECT_TRUE(manager->tailscalePeers()->empty());
  EXPECT_TRUE(manager->detectedPeers()->empty());
  EXPECT_FALSE(manager->isFetchingPeers().get());
}

TEST_F(MeshPeersManagerTest, RefreshMergesTailscaleAndNetbirdPeers) {
  installTool("tailscale", "tailscale-status.json");
  installTool("netbird", "netbird-status-detail.txt");
  // This ZeroTier script only leaves a marker. It is found as installed, but the marker must never
  // appear, so a scan does not run it.
  test::writeScript(dir_ / "zerotier-cli", "touch '" + (dir_ / "zerotier.ran").string() + "'\n");
  auto manager = makeManager();
  EXPECT_TRUE(manager->isTailscaleConnected().get());
  EXPECT_TRUE(manager->isTailscaleInstalled().get());
  EXPECT_TRUE(manager->isNetbirdInstalled().get());
  EXPECT_TRUE(manager->isZeroTierInstalled().get());

  std::vector<bool> fetching;
  // Records every published fetching value while watch lives; the expected {true, false} is
  // exactly one fetch cycle.
  auto watch = manager->isFetchingPeers().subscribe([&](bool value) { fetching.push_back(value); });
  awaitOnMain(manager->scanLocalMeshVPNs());

  EXPECT_EQ(argsOf("tailscale"), "status --json\n");
  EXPECT_EQ(argsOf("netbird"), "status --detail\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "zerotier.ran"));
  EXPECT_EQ(fetching, (std::vector<bool>{true, false}));
  // Six peers come from the recording and two from Netbird, and the merge then keeps seven.
  EXPECT_EQ(manager->tailscalePeers()->size(), 6u);
  EXPECT_EQ(manager->netbirdPeers()->size(), 2u);
  // iphone-15 shares 100.90.1.2 with a Tailscale peer and is dropped.
  EXPECT_EQ(names(manager->detectedPeers().get()),
            (std::vector<std::string>{"work-iphone", "old-iphone", "linux-box", "peer9", "peer10", "Unknown",
                                      "build-server"}));
}

// The tunnel decides: with it down, Tailscale is reported not installed even though its file
// exists. No args file appears, so the tool is never run.
TEST_F(MeshPeersManagerTest, TailscaleIsNotAskedWhileTheTunnelIsDown) {
  tunnelUp_ = false;
  installTool("tailscale", "tailscale-status.json");
  auto manager = makeManager();
  EXPECT_FALSE(manager->isTailscaleInstalled().get());
  awaitOnMain(manager->refreshAllPeers());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tailscale.args"));
  EXPECT_TRUE(manager->detectedPeers()->empty());
}

// The Netbird list does not need a tunnel. Once the tool is gone, a refresh marks it not installed
// yet keeps the peers from the earlier run.
TEST_F(MeshPeersManagerTest, NetbirdPeersOutliveTheTool) {
  installTool("netbird", "netbird-status-detail.txt");
  tunnelUp_ = false;
  auto manager = makeManager();
  awaitOnMain(manager->refreshAllPeers());
  ASSERT_EQ(manager->detectedPeers()->size(), 2u);

  std::filesystem::remove(dir_ / "netbird");
  awaitOnMain(manager->refreshAllPeers());
  EXPECT_FALSE(manager->isNetbirdInstalled().get());
  EXPECT_EQ(names(manager->detectedPeers().get()), (std::vector<std::string>{"iphone-15", "build-server"}));
}

TEST_F(MeshPeersManagerTest, ARefreshWhileOneRunsReturnsAtOnce) {
  // The fake Tailscale tool holds its answer until the test releases it.
  const auto release = dir_ / "release";
  // The loop polls for the release file every 0.01 s for at most 6000 rounds, about a minute, so
  // the first refresh stays blocked until the test writes the file.
  installTool("tailscale", "tailscale-status.json",
              "for i in $(seq 1 6000); do [ -e '" + release.string() + "' ] && break; sleep 0.01; done\n");
  auto manager = makeManager();
  // The flag is shared so the spawned coroutine holds its own reference and sets it only after its
  // refresh has finished.
  auto first = std::make_shared<bool>(false);
  asio::co_spawn(
      mainExecutor(),
      [&manager, first]() -> asio::awaitable<void> {
        co_await manager->refreshAllPeers();
        *first = true;
      },
      asio::detached);
  // The args file exists only once the tool has started, so the first refresh is surely in flight
  // here.
  ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(dir_ / "tailscale.args"); }));
  EXPECT_TRUE(manager->isFetchingPeers().get());

  // The second refresh must not start another tool run, and isScanning stays true until the first
  // one finishes.
  awaitOnMain(manager->refreshAllPeers());  // returns while the first still waits
  EXPECT_FALSE(*first);
  EXPECT_TRUE(manager->isScanning().get());

  test::writeFile(release, "");
  ASSERT_TRUE(test::waitUntil([&] { return *first; }));
  EXPECT_EQ(argsOf("tailscale"), "status --json\n");  // one run only
  EXPECT_EQ(manager->detectedPeers()->size(), 6u);
  EXPECT_FALSE(manager->isScanning().get());
}

// Each of the 6000 entries gets a distinct address 100.64.(i/200).(i%200); for example, i=6000
// gives 100.64.30.0. The merge therefore drops none, and all 6000 must survive the read.
TEST_F(MeshPeersManagerTest, LongOutputIsReadWhole) {
  // About a megabyte: far more than a pipe holds while the tool waits to exit.
  test::writeScript(dir_ / "tailscale",
                    "printf '{\"Peer\": {'\n"
                    "for i in $(seq 1 6000); do\n"
                    "  [ $i -gt 1 ] && printf ','\n"
                    "  printf '\"k%d\": {\"HostName\": \"host-%d-padding-padding-padding-padding-padding-padding-"
                    "padding-padding-padding-padding-padding\", \"OS\": \"linux\", \"TailscaleIPs\": [\"100.64.%d.%d\"], "
                    "\"Online\": true}' $i $i $((i / 200)) $((i % 200))\n"
                    "done\n"
                    "printf '}}'\n");
  auto manager = makeManager();
  // The longer wait covers producing and parsing the whole output.
  awaitOnMain(manager->refreshAllPeers(), std::chrono::seconds(60));
  EXPECT_EQ(manager->tailscalePeers()->size(), 6000u);
  EXPECT_EQ(manager->detectedPeers()->size(), 6000u);
}

TEST_F(MeshPeersManagerTest, AToolThatNeverExitsIsEndedAndListsNothing) {
  // exec replaces the shell with sleep, so ending the process ends the sleep itself.
  test::writeScript(dir_ / "tailscale", "exec sleep 30\n");
  // A 300 ms limit against a 30 s sleep makes the run time out; the test expects no peers and the
  // fetching flag back at false.
  auto manager = makeManager(std::chrono::milliseconds(300));
  awaitOnMain(manager->refreshAllPeers());
  EXPECT_TRUE(manager->tailscalePeers()->empty());
  EXPECT_FALSE(manager->isFetchingPeers().get());
}

// A stored true is read without being rewritten, yet the published flag stays false, and setting
// it to true stores false.
TEST_F(MeshPeersManagerTest, AutoStartFlagOnlyEverHoldsFalse) {
  defaults_->setBool(VPNProviderManager::autoStartVPNKey, true);
  auto manager = makeManager();
  EXPECT_FALSE(manager->autoStartVPN().get());
  EXPECT_EQ(defaults_->boolean(VPNProviderManager::autoStartVPNKey), true);  // read, not rewritten

  manager->setAutoStartVPN(true);
  EXPECT_FALSE(manager->autoStartVPN().get());
  EXPECT_EQ(defaults_->boolean(VPNProviderManager::autoStartVPNKey), false);
}

}  // namespace
}  // namespace quorvane
