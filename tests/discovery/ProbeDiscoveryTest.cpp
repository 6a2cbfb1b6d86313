// RemotePairing and tunnel port discovery and the device probe, against stand-in
// phones listening on 127.77.3.x and 127.77.4.x.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "discovery/PortProbe.h"
#include "discovery/ProbeTestSupport.h"
#include "discovery/VPNProviderManager.h"
#include "model/LocalizationManager.h"
#include "model/QuorvaneLogger.h"
#include "platform/ToolPaths.h"
#include "platform/UserDefaults.h"

namespace quorvane {
namespace {

using test::awaitOnMain;
using test::LoopbackListener;
using Discovery = VPNProviderManager::RemotePortDiscoveryResult;

// Builds settings that live in memory only and an interface lookup that reports no addresses, so
// the manager sees no local interfaces of its own.
VPNProviderManager::Dependencies quietDependencies() {
  VPNProviderManager::Dependencies deps;
  deps.defaults = UserDefaults::makeInMemory();
  deps.interfaceAddresses = [] { return std::optional<std::vector<InterfaceAddress>>(std::vector<InterfaceAddress>{}); };
  return deps;
}

// Searches every line the shared logger holds, including lines from earlier tests, so the tests
// put the phone address into each fragment to keep it from matching another test's line.
bool logged(const std::string& fragment) {
  const auto lines = QuorvaneLogger::shared().logs();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
}

// The expected values fit five times the round trip, truncated to whole milliseconds and held
// between 350 and 900: 120 gives 600, 100.39 gives 501.95 and so 501, 50 is raised to 350 and 400
// is capped at 900. A zero round trip, or a closed lockdown port, gives 450 instead.
TEST(ProbeDiscoveryTest, ScanTimeOutFollowsTheLockdownRoundTrip) {
  struct Case {
    bool open;
    double rtt;
    int expected;
  };
  const Case cases[] = {{true, 50, 350},   {true, 120, 600}, {true, 400, 900}, {true, 100.39, 501},
                        {true, 0.1, 350},  {false, 0, 450},  {true, 0, 450}};
  for (const auto& c : cases) EXPECT_EQ(discoveryScanTimeoutMs(c.open, c.rtt), c.expected) << c.rtt;
}

// The cases show this order of choice: a preferred port that was found, then the lowest port in
// the RemotePairing range, then the lowest of the known ports such as 54540 and 54958, then the
// lowest candidate. An empty list yields nothing, even with a preference.
TEST(ProbeDiscoveryTest, PairingPortChoice) {
  struct Case {
    const char* name;
    std::vector<int> candidates;
    std::optional<int> preferred;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"RemotePairing range first", {49153, 55001, 58000}, std::nullopt, 49153},
      {"known port before the rest", {49999, 54958, 55001}, std::nullopt, 54958},
      {"lowest of the known ports", {54540, 54958}, std::nullopt, 54540},
      {"else the lowest", {55001, 60001}, std::nullopt, 55001},
      {"preferred port beats the range", {49155, 58000}, 58000, 58000},
      {"preferred port not found", {49155, 58000}, 58001, 49155},
      {"nothing found", {}, 49152, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseRemotePairingPort(c.candidates, c.preferred), c.expected) << c.name;
}

// Stage one always holds 26 ports starting at 49152. A preferred port goes in front only when it
// is a pairing candidate: 55001 makes 27, while 62078 and 1024 leave the list unchanged. Stage
// three leaves out 62078 and runs from 49176 up to 65535.
TEST(ProbeDiscoveryTest, StagePortLists) {
  for (auto preferred : {std::optional<int>{}, std::optional<int>{62078}, std::optional<int>{1024}}) {
    const auto ports = discoveryStageOnePorts(preferred);
    EXPECT_EQ(ports.size(), 26u);
    EXPECT_EQ(ports.front(), 49152);
  }
  EXPECT_EQ(discoveryStageOnePorts(55001).front(), 55001);
  EXPECT_EQ(discoveryStageOnePorts(55001).size(), 27u);
  EXPECT_EQ(discoveryStageTwoPorts().size(), 3001u);
  const auto third = discoveryStageThreePorts();
  EXPECT_EQ(third.size(), 5824u + 7534u);
  EXPECT_EQ(std::count(third.begin(), third.end(), 62078), 0);
  EXPECT_EQ(third.front(), 49176);
  EXPECT_EQ(third.back(), 65535);
}

// Listens on the lockdown port, one range port and two higher ports. 60001 is reachable only
// through the fallback stage, which does not run because stages one and two already found a
// pairing port.
TEST(ProbeDiscoveryTest, FindsPairingAndTunnelPortsInStagesOneAndTwo) {
  const std::string phone = "127.77.3.1";
  QUORVANE_LISTEN(lockdown, phone, 62078);
  QUORVANE_LISTEN(pairing, phone, 49153);
  QUORVANE_LISTEN(tunnelA, phone, 55001);
  QUORVANE_LISTEN(tunnelB, phone, 58000);
  QUORVANE_LISTEN(fallbackOnly, phone, 60001);  // stage 3 is not needed, so never seen
  VPNProviderManager manager(quietDependencies());

  // The address is passed with a blank before it and a newline after it. The result uses the
  // trimmed address, while the log line checked below repeats the raw input.
  const auto result = awaitOnMain(manager.detectRemotePairingAndTunnelPorts(" " + phone + "\n", std::nullopt, true));
  EXPECT_EQ(result, (Discovery{49153, {55001, 58000}, true, {49153, 55001, 58000, 62078}}));
  // The time-out follows the lockdown round trip measured in this run, which a
  // loaded machine can stretch: both are read back from the line. The line
  // rounds the round trip to a tenth, so the time-out may come from either side of it.
  const std::string head = "Port discovery on  " + phone + "\n (lockdown62078=true, rtt=";
  const std::string tail = "ms): open=[49153, 55001, 58000, 62078], pairing=49153, tunnels=[55001, 58000]";
  const auto lines = QuorvaneLogger::shared().logs();
  const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(head) != std::string::npos && l.find(tail) != std::string::npos;
  });
  ASSERT_NE(line, lines.end());
  // The round trip sits between the head and the text "ms, timeout=", and the time-out follows
  // that text. Both are parsed back, so the check assumes no fixed machine speed.
  const auto rttAt = line->find(head) + head.size();
  const auto timeoutAt = line->find("ms, timeout=", rttAt);
  ASSERT_NE(timeoutAt, std::string::npos) << *line;
  const double rtt = std::stod(line->substr(rttAt, timeoutAt - rttAt));
  const int timeout = std::stoi(line->substr(timeoutAt + std::string("ms, timeout=").size()));
  // The logged round trip is rounded to a tenth, so the measured one lies within 0.05 of it. The
  // time-out must therefore fall between the values for those two ends.
  EXPECT_GE(timeout, discoveryScanTimeoutMs(true, rtt - 0.05)) << *line;
  EXPECT_LE(timeout, discoveryScanTimeoutMs(true, rtt + 0.05)) << *line;
}

// With lockdown closed, the round trip logs as 0.0 and the time-out is the 450 ms of the closed
// case. The known port 54958 becomes the pairing port because no range port answers, and 55001 is
// a tunnel.
TEST(ProbeDiscoveryTest, KnownPortIsPairingWhenTheRangeIsEmptyAndLockdownClosed) {
  const std::string phone = "127.77.3.2";
  QUORVANE_LISTEN(known, phone, 54958);
  QUORVANE_LISTEN(tunnel, phone, 55001);
  VPNProviderManager manager(quietDependencies());

  const auto result = awaitOnMain(manager.detectRemotePairingAndTunnelPorts(phone, std::nullopt, false));
  EXPECT_EQ(result, (Discovery{54958, {55001}, false, {54958, 55001}}));
  EXPECT_TRUE(logged("Port discovery on " + phone +
                     " (lockdown62078=false, rtt=0.0ms, timeout=450ms): open=[54958, 55001], pairing=54958, "
                     "tunnels=[55001]"));
}

// The first call does not ask for the fallback stage, so 60001 is missed and only the lockdown
// port is open, with no pairing port. The second call asks for it, and because stages one and two
// found nothing, 60001 becomes the pairing port.
TEST(ProbeDiscoveryTest, FallbackStageRunsOnlyWhenAskedAndNothingElseWasFound) {
  const std::string phone = "127.77.3.3";
  QUORVANE_LISTEN(lockdown, phone, 62078);
  QUORVANE_LISTEN(late, phone, 60001);
  VPNProviderManager manager(quietDependencies());

  EXPECT_EQ(awaitOnMain(manager.detectRemotePairingAndTunnelPorts(phone, std::nullopt, false)),
            (Discovery{std::nullopt, {}, true, {62078}}));
  EXPECT_TRUE(logged("open=[62078], pairing=none, tunnels=[]"));
  EXPECT_EQ(awaitOnMain(manager.detectRemotePairingAndTunnelPorts(phone, std::nullopt, true)),
            (Discovery{60001, {}, true, {60001, 62078}}));
}

// A remembered port that answers is returned at once, together with the lockdown port. 49152
// listens too but is absent from the open list, which shows that no stage ran.
TEST(ProbeDiscoveryTest, FastPathReturnsTheRememberedPortAlone) {
  const std::string phone = "127.77.3.4";
  QUORVANE_LISTEN(lockdown, phone, 62078);
  QUORVANE_LISTEN(remembered, phone, 55001);
  QUORVANE_LISTEN(range, phone, 49152);  // not scanned: the fast path answers first
  VPNProviderManager manager(quietDependencies());

  EXPECT_EQ(awaitOnMain(manager.detectRemotePairingAndTunnelPorts(phone, 55001, true)),
            (Discovery{55001, {}, true, {55001, 62078}}));
  EXPECT_TRUE(logged("Fast-path port discovery on " + phone + ": cached RemotePairing port 55001 is OPEN (rtt="));
  EXPECT_TRUE(logged("ms, lockdown62078=true)"));
}

// 1024 is not a pairing candidate, so it is neither probed first nor found by the stages, and
// 49160 in the range is chosen instead.
TEST(ProbeDiscoveryTest, PortsThatAreNoPairingCandidatesSkipTheFastPath) {
  const std::string phone = "127.77.3.5";
  QUORVANE_LISTEN(low, phone, 1024);
  QUORVANE_LISTEN(range, phone, 49160);
  VPNProviderManager manager(quietDependencies());

  // 1024 is neither tried first nor added to stage 1.
  EXPECT_EQ(awaitOnMain(manager.detectRemotePairingAndTunnelPorts(phone, 1024, false)),
            (Discovery{49160, {}, false, {49160}}));
  // A remembered port that is closed falls back to the stages.
  EXPECT_EQ(awaitOnMain(manager.detectRemotePairingAndTunnelPorts(phone, 58000, false)),
            (Discovery{49160, {}, false, {49160}}));
  // For this phone, detectActiveDebuggingPort yields 49160, the same port the discovery chose
  // above.
  EXPECT_EQ(awaitOnMain(manager.detectActiveDebuggingPort(phone)), std::optional<int>(49160));
}

// Replaces ping with a script that appends a line to runs each time it starts. Once the answer
// file exists, it prints a reply with time=12.5 ms and exits 0; otherwise it exits 1. pingRan
// therefore tells whether any probe started the tool.
class ProbeDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalizationManager::shared().setLanguage(AppLanguage::en);
    auto paths = ToolPaths::defaults();
    paths.ping = test::writeScript(dir_ / "ping", "echo run >> '" + (dir_ / "runs").string() + "'\n" +
                                                      "if [ -e '" + (dir_ / "answer").string() + "' ]; then\n" +
                                                      "  echo '64 bytes from x: icmp_seq=1 ttl=64 time=12.5 ms'\n" +
                                                      "  exit 0\nfi\nexit 1\n")
                     .string();
    tools_.emplace(std::move(paths));
  }
  void pingAnswers() { test::writeFile(dir_ / "answer", ""); }
  bool pingRan() const { return std::filesystem::exists(dir_ / "runs"); }

  test::TempDir dir_;
  std::optional<ScopedToolPaths> tools_;
  VPNProviderManager manager_{quietDependencies()};
};

TEST_F(ProbeDeviceTest, AddressesThatAreNotWorthProbingSendNothing) {
  using R = VPNProviderManager::DeviceProbeResult;
  // An empty address fails at once, and the given port, even -3, is echoed back as the active
  // port.
  EXPECT_EQ(awaitOnMain(manager_.probeTargetDevice(" \n ", -3)), (R{false, false, -3, 0, "IP address is empty"}));
  const std::string fake =
      "Probe failed: Detected proxy Fake-IP (198.18.x.x). Please enter a real LAN or VPN IP.";
  // Addresses in both 198.18.x.x and 198.19.x.x get the Fake-IP message, and the leading blank in
  // the next case is trimmed before the check.
  EXPECT_EQ(awaitOnMain(manager_.probeTargetDevice("198.19.3.4", 0)), (R{false, false, 0, 0, fake}));
  EXPECT_EQ(awaitOnMain(manager_.probeTargetDevice(" 198.18.0.1", 49152)), (R{false, false, 49152, 0, fake}));
  // None of these rejected addresses started the fake ping.
  EXPECT_FALSE(pingRan());
}

TEST_F(ProbeDeviceTest, PreferredPortThatIsOpen) {
  const std::string phone = "127.77.4.1";
  LoopbackListener listener(phone, 0);
  ASSERT_TRUE(listener.ok());
  // A preferred port that answers becomes the active port, with a round trip of at least 0.1 ms in
  // the "Ping succeeded" message.
  const auto result = awaitOnMain(manager_.probeTargetDevice(phone, listener.port()));
  EXPECT_TRUE(result.isReachable && result.isPortOpen);
  EXPECT_EQ(result.activePort, listener.port());
  EXPECT_GE(result.rttMs, 0.1);
  EXPECT_TRUE(result.message.starts_with("Ping succeeded: RTT ")) << result.message;
  EXPECT_TRUE(result.message.ends_with(" ms (debug port " + std::to_string(listener.port()) + " open)"))
      << result.message;
}

TEST_F(ProbeDeviceTest, AutoAdaptsToTheFirstOpenFallbackPort) {
  struct Case {
    const char* phone;
    int preferred;
    std::vector<int> listening;
    int expected;
  };
  // Port 0 tries 62078 and then 49152 to 49155. A closed preferred port is followed by 62078
  // before the range, so 62078 wins over 49152. A port of 70000 only fails its own probe, and
  // 49155 is then found.
  const Case cases[] = {
      {"127.77.4.2", 0, {49154}, 49154},           // 0 means the lockdown port, then 49152...49155
      {"127.77.4.3", 49153, {49152, 62078}, 62078},  // the lockdown port is the first fallback
      {"127.77.4.4", 70000, {49155}, 49155},       // an impossible port just fails its own probe
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<LoopbackListener>> listeners;
    for (int port : c.listening) {
      listeners.push_back(std::make_unique<LoopbackListener>(c.phone, port));
      // Binding a fixed port fails if the port is already taken on this address; the test is then
      // skipped, not failed.
      if (!listeners.back()->ok()) GTEST_SKIP() << "cannot listen on " << c.phone << ":" << port;
    }
    const auto result = awaitOnMain(manager_.probeTargetDevice(c.phone, c.preferred));
    EXPECT_TRUE(result.isReachable && result.isPortOpen) << c.phone;
    EXPECT_EQ(result.activePort, c.expected) << c.phone;
    EXPECT_TRUE(result.message.starts_with("Ping succeeded: Auto-adapted debug port " + std::to_string(c.expected) +
                                           " (RTT "))
        << result.message;
  }
  // Every case found an open port, so the ping fallback never started.
  EXPECT_FALSE(pingRan());
}

// With no port open, ping decides. Without a reply the device is unreachable, with 62078 reported
// for a preferred port of 0. Once the script answers, the host is reachable with the 12.5 ms read
// from its output, and the port is still reported closed.
TEST_F(ProbeDeviceTest, PingDecidesWhenNoPortIsOpen) {
  using R = VPNProviderManager::DeviceProbeResult;
  const std::string phone = "127.77.4.5";  // nothing listens here
  EXPECT_EQ(awaitOnMain(manager_.probeTargetDevice(phone, 0)),
            (R{false, false, 62078, 0, "Probe failed: Target device offline or unreachable (timeout)"}));
  EXPECT_TRUE(pingRan());

  pingAnswers();
  EXPECT_EQ(awaitOnMain(manager_.probeTargetDevice(phone, 49153)),
            (R{true, false, 49153, 12.5,
               "Host online (RTT 12.5 ms), but debug port 49153 is closed (unlock iPhone & keep screen awake)"}));
}

}  // namespace
}  // namespace quorvane
