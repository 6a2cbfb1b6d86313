// One device profile bridged end to end on loopback: a stand-in phone on
// 127.0.0.2 (lockdown, RemotePairing and tunnel ports), relays on 127.0.0.1,
// fake ping, log, dns-sd, xcrun and pkill. The bridge goes live, bytes cross
// every relay both ways, a tunnel endpoint named in the pairing daemons' log
// gets its relay, the bridge survives a quit and relaunch and a network
// change, and a stop leaves nothing listening and nothing running.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "bridge/StandInPhone.h"
#include "model/LocalizationManager.h"
#include "platform/Executors.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// True when `wanted` appear in `lines` in this order (other lines may come between).
::testing::AssertionResult inOrder(const Strings& lines, const Strings& wanted) {
  auto at = lines.begin();
  for (const auto& line : wanted) {
    at = std::find(at, lines.end(), line);
    if (at == lines.end()) return ::testing::AssertionFailure() << "missing or out of order: " << line;
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// (type, port, local address) of every dns-sd registration run.
std::vector<std::tuple<std::string, std::string, std::string>> registrations(const FakeTools& tools) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (const auto& run : tools.runs("dns-sd")) {
    if (run.size() >= 7 && run[0] == "-P") out.emplace_back(run[2], run[4], run[6]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The ports a session listens on right now, TCP only.
std::vector<int> listeningPorts(const DeviceBridgeSession& session) {
  std::vector<int> ports{session.lockdownRelayListeningPort(), session.pairingRelayListeningPort()};
  for (auto port : session.tunnelTCPPorts()) ports.push_back(port);
  return ports;
}

TEST(BridgeEndToEndTest, OneProfileBridgedEndToEnd) {
  // The phone: lockdown, a RemotePairing port, a tunnel port that the start's
  // scan finds, and a tunnel port that only the daemons' log names. The
  // relays will listen on the same numbers on 127.0.0.1, so those must be free there.
  StandInPhone phone(loopbackCandidates(2),
                     {{62078, 62078}, {49164, 49175, "127.0.0.1"}, {55000, 58000, "127.0.0.1"}, {61000, 61900, "127.0.0.1"}});
  if (!phone.ok()) GTEST_SKIP() << "no loopback address with the phone's ports free";
  const std::string remote = phone.address();
  const int pairing = phone.port(1);
  const int tunnel = phone.port(2);
  const int endpoint = phone.port(3);

  const auto profile = makePhoneProfile("e2e-phone-manual", "E2E Phone", "00008110-E2E-PHONE", remote);
  // The relays try the phone's own lockdown port first, as they would for Xcode.
  BridgeRig rig({profile}, 300ms, 62078);
  auto& engine = *rig.engine;

  std::vector<BridgeState> engineStates;
  auto engineWatch = engine.state.subscribe([&](const BridgeState& s) { engineStates.push_back(s); });
  std::vector<BridgeState> sessionStates;
  Subscription sessionWatch;
  auto sessionsWatch = engine.activeSessions.subscribe([&](const BridgeEngine::SessionMap& map) {
    if (auto it = map.find(profile.id); it != map.end() && !sessionWatch) {
      sessionWatch = it->second->state.subscribe([&](const BridgeState& s) { sessionStates.push_back(s); });
    }
  });

  // --- start ---------------------------------------------------------------
  LogWatch startLog;
  ASSERT_TRUE(runOnMain(engine.startBridge(profile), 60s));
  auto session = engine.session(profile.id);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->state->isLive()) << session->state->statusText();

  const auto& text = LocalizationManager::shared();
  const BridgeState live = BridgeState::active(remote, pairing);
  EXPECT_EQ(engineStates, (std::vector<BridgeState>{BridgeState::pairing(text.t("bridge.step_starting_relay")), live}));
  EXPECT_EQ(sessionStates,
            (std::vector<BridgeState>{BridgeState::pairing(text.tf("bridge.step_probing_ports", "E2E Phone", remote)),
                                      BridgeState::pairing(text.tf("bridge.step_bonjour", "lo", "127.0.0.1")), live}));
  EXPECT_EQ(engine.state.get(), live);
  EXPECT_EQ(engine.activeDevice->value().id, profile.id);
  EXPECT_EQ(engine.telemetry->localRelayIP, "127.0.0.1");
  EXPECT_EQ(engine.telemetry->remotePairingPort, pairing);
  EXPECT_EQ(engine.telemetry->activeTunnelPorts, std::vector<std::uint16_t>{static_cast<std::uint16_t>(tunnel)});
  EXPECT_TRUE(engine.telemetry->startedAt.has_value());
  EXPECT_TRUE(engine.startingDeviceIDs->empty());
  EXPECT_TRUE(engine.deviceErrorMessages->empty());
  EXPECT_EQ(rig.savedIDs(), Strings{profile.id});
  // The found port is remembered in the device list for the next start.
  EXPECT_EQ(rig.monitor->devices->front().lastKnownPairingPort, pairing);

  const int lockdownRelay = session->lockdownRelayListeningPort();
  const int pairingRelay = session->pairingRelayListeningPort();
  ASSERT_NE(lockdownRelay, 0);
  ASSERT_NE(pairingRelay, 0);
  EXPECT_EQ(session->pairingUDPRelayListeningPort(), pairingRelay);
  const std::string P = std::to_string(pairing), T = std::to_string(tunnel);
  EXPECT_TRUE(inOrder(
      startLog.messages(),
      {"[E2E Phone] Resolved local Bonjour relay interface lo = 127.0.0.1 -> remote " + remote,
       "Starting bridge for E2E Phone [00008110-E2E-PHONE] -> " + remote,
       "[E2E Phone] Discovered live RemotePairing control port: " + P + " (open ports: [" + P + ", " + T + ", 62078])",
       "[E2E Phone] Lockdown TCP Relay 127.0.0.1:" + std::to_string(lockdownRelay) + " -> " + remote + ":62078",
       "[E2E Phone] RemotePairing TCP Relay 127.0.0.1:" + std::to_string(pairingRelay) + " -> " + remote + ":" + P,
       "[E2E Phone] CoreDevice Tunnel 1:1 Relay *:" + T + " -> " + remote + ":" + T + " (TCP=true, UDP=true)",
       "[E2E Phone] Started live remotepairingd/remoted (default-level, PTY line-buffered) tunnel port watcher",
       "Quorvane Bridge is LIVE for E2E Phone: Bonjour 127.0.0.1:" + std::to_string(pairingRelay) + " -> VPN " +
           remote + ":" + P}));

  // The tools, with their exact arguments. Ping was awaited; the watcher and
  // the registrations keep running, and each fake writes its record from
  // inside its own process, whenever that gets there.
  EXPECT_EQ(rig.tools.runs("ping").back().back(), remote);
  EXPECT_TRUE(waitUntil([&] { return !rig.tools.runs("log").empty(); }, 10s));
  EXPECT_EQ(rig.tools.runs("log"),
            (std::vector<Strings>{{"stream", "--level", "default", "--style", "compact", "--predicate",
                                   "(process == \"remotepairingd\" OR process == \"remoted\") AND (eventMessage "
                                   "CONTAINS \"Got tunnel endpoint\" OR eventMessage CONTAINS \"Tunnel established\" "
                                   "OR eventMessage CONTAINS \"for server port\" OR eventMessage CONTAINS \"connectx "
                                   "failed\")"}}));
  const auto lockdownText = std::to_string(lockdownRelay), pairingText = std::to_string(pairingRelay);
  std::vector<std::tuple<std::string, std::string, std::string>> advertised{
      {"_apple-mobdev2._tcp", lockdownText, "127.0.0.1"},
      {"_remoted._tcp", pairingText, "127.0.0.1"},
      {"_remotepairing._tcp", pairingText, "127.0.0.1"},
      {"_remotepairing._tcp", T, "127.0.0.1"},  // the first tunnel port as a further candidate
  };
  std::sort(advertised.begin(), advertised.end());
  EXPECT_TRUE(waitUntil([&] { return registrations(rig.tools).size() >= advertised.size(); }, 10s));
  EXPECT_EQ(registrations(rig.tools), advertised);
  const Strings warmUp{"devicectl", "device", "info", "lockState", "--device", "00008110-E2E-PHONE"};
  EXPECT_TRUE(waitUntil([&] { return !rig.tools.runs("xcrun").empty(); }, 10s));
  EXPECT_EQ(rig.tools.runs("xcrun").front(), warmUp);

  // --- bytes both ways through every relay -----------------------------------
  const std::string hello = "lockdown says hello";
  EXPECT_EQ(tcpRoundTrip("127.0.0.1", lockdownRelay, hello), hello);
  EXPECT_GE(phone.tcpBytesReceived(62078), hello.size());
  const std::string pairingBytes(70000, 'p');
  EXPECT_EQ(tcpRoundTrip("127.0.0.1", pairingRelay, pairingBytes), pairingBytes);
  EXPECT_GE(phone.tcpBytesReceived(pairing), pairingBytes.size());
  EXPECT_EQ(udpRoundTrip("127.0.0.1", pairingRelay, "quic over the pairing port"), "quic over the pairing port");
  EXPECT_GT(phone.udpBytesReceived(pairing), 0u);
  EXPECT_EQ(tcpRoundTrip("127.0.0.1", tunnel, "tunnel tcp"), "tunnel tcp");
  EXPECT_GT(phone.tcpBytesReceived(tunnel), 0u);
  EXPECT_EQ(udpRoundTrip("127.0.0.1", tunnel, "tunnel udp"), "tunnel udp");
  EXPECT_GT(phone.udpBytesReceived(tunnel), 0u);

  // --- a tunnel endpoint in the daemons' log opens its relay ------------------
  LogWatch tunnelLog;
  const std::string line = "2026-12-17 06:30:00.123 Df remotepairingd[311:4c1] [com.apple.dt.remotepairing:tunnel] "
                           "Got tunnel endpoint: '[fd35:8a1c::1]:" + std::to_string(endpoint) + "'";
  rig.tools.emitLogLine(line);
  ASSERT_TRUE(waitUntil(
      [&] {
        auto ports = session->tunnelTCPPorts();
        return std::count(ports.begin(), ports.end(), endpoint) > 0;
      },
      10s));
  EXPECT_EQ(tcpRoundTrip("127.0.0.1", endpoint, "through the endpoint relay"), "through the endpoint relay");
  EXPECT_GT(phone.tcpBytesReceived(endpoint), 0u);
  EXPECT_TRUE(tunnelLog.contains("[E2E Phone][remotepairingd] " + line));
  // The window's line comes once all six relays have had their try.
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto lines = tunnelLog.messages();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& m) {
          return m.rfind("[E2E Phone] Pre-bound CoreDevice TCP tunnel window *:" + std::to_string(endpoint) + "...",
                         0) == 0;
        });
      },
      10s));
  // The missed race makes CoreDevice retry with the window in place.
  EXPECT_TRUE(waitUntil([&] { return rig.tools.runs("xcrun").size() >= 2; }, 10s));

  // --- quit keeps the list; the next launch restores the bridge ----------------
  const auto beforeQuit = listeningPorts(*session);
  ASSERT_TRUE(runOnMain(engine.stopAllBridgesForTermination()));
  EXPECT_EQ(rig.savedIDs(), Strings{profile.id});
  for (int port : beforeQuit) EXPECT_FALSE(acceptsConnections("127.0.0.1", port)) << port;
  EXPECT_EQ(rig.tools.runs("pkill").back(), (Strings{"-U", std::to_string(::getuid()), "-f", "dns-sd -P"}));
  engineWatch.reset();
  sessionWatch.reset();
  sessionsWatch.reset();

  rig.relaunch();
  LogWatch restoreLog;
  ASSERT_TRUE(runOnMain(rig.engine->restoreActiveBridgesOnLaunch(), 60s));
  EXPECT_TRUE(restoreLog.contains("Restoring previously active bridge for E2E Phone (e2e-phone-manual)"));
  session = rig.engine->session(profile.id);
  ASSERT_TRUE(session && session->state->isLive());
  EXPECT_EQ(rig.savedIDs(), Strings{profile.id});
  EXPECT_EQ(tcpRoundTrip("127.0.0.1", session->pairingRelayListeningPort(), "after relaunch"), "after relaunch");

  // --- a network change re-routes the bridge -----------------------------------
  const auto beforeChange = session;
  ASSERT_TRUE(rig.pathChanged);
  rig.pathChanged();
  ASSERT_TRUE(waitUntil(
      [&] {
        auto now = rig.engine->session(profile.id);
        return now && now != beforeChange && now->state->isLive();
      },
      60s));
  session = rig.engine->session(profile.id);
  EXPECT_EQ(beforeChange->state.get(), BridgeState::off());
  EXPECT_EQ(tcpRoundTrip("127.0.0.1", session->lockdownRelayListeningPort(), "after re-route"), "after re-route");
  EXPECT_EQ(rig.savedIDs(), Strings{profile.id});

  // --- stop: nothing listening, nothing running ----------------------------------
  const auto beforeStop = listeningPorts(*session);
  ASSERT_TRUE(runOnMain(rig.engine->stopBridge(profile.id)));
  EXPECT_EQ(rig.engine->session(profile.id), nullptr);
  EXPECT_EQ(rig.engine->state.get(), BridgeState::off());
  EXPECT_EQ(rig.engine->telemetry.get(), BridgeTelemetry{});
  EXPECT_EQ(rig.savedIDs(), Strings{});
  for (int port : beforeStop) EXPECT_FALSE(acceptsConnections("127.0.0.1", port)) << port;
  EXPECT_EQ(session->proxyProcessCount(), 0u);
  EXPECT_FALSE(session->hasLogWatcher());
  EXPECT_TRUE(session->tunnelTCPPorts().empty());
  EXPECT_TRUE(session->tunnelUDPPorts().empty());
  // The untracked warm-up ends by itself; everything else was ended by the stop.
  EXPECT_TRUE(waitUntil([] { return childProcesses().empty(); }, 15s)) << childProcesses().size() << " children";
  EXPECT_TRUE(zombieChildren().empty());
  EXPECT_TRUE(waitUntil([&] { return phone.openConnections() == 0; }, 5s));
}

}  // namespace
}  // namespace quorvane::test
