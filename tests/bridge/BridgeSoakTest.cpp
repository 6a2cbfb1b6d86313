// Many bridges started and stopped in a row must not leave anything behind:
// descriptors, threads and child processes come back to where they were.
#include <gtest/gtest.h>

#include "bridge/StandInPhone.h"
#include "platform/Executors.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(BridgeSoakTest, TwoHundredStartStopCyclesLeaveNothingBehind) {
  StandInPhone phone(loopbackCandidates(4),
                     std::vector<PortChoice>{{62078, 62078}, {63000, 63999, "127.0.0.1"}});
  if (!phone.ok()) GTEST_SKIP() << "no loopback address with the phone's ports free";
  const auto a = makePhoneProfile("soak-a", "Soak A", "00008110-SOAK-A", phone.address(), phone.port(1));
  const auto b = makePhoneProfile("soak-b", "Soak B", "00008110-SOAK-B", phone.address(), phone.port(1));
  BridgeRig rig({a, b});
  auto& engine = *rig.engine;

  // One cycle first, so that everything created once per process (thread
  // pools, the logger's timer, ...) is part of the baseline.
  ASSERT_TRUE(runOnMain(engine.startBridge(a)));
  ASSERT_TRUE(engine.isBridgeLive(a.id));
  ASSERT_TRUE(runOnMain(engine.stopBridge(a.id)));
  ASSERT_TRUE(waitUntil([] { return childProcesses().empty(); }, 10s));
  ASSERT_TRUE(waitUntil([&] { return phone.openConnections() == 0; }, 5s));
  const int descriptors = openDescriptorCount();
  const int threads = threadCount();

  constexpr int kCycles = 200;
  int live = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const auto& profile = cycle % 2 ? b : a;
    switch (cycle % 5) {
      case 0: {  // A stop that overtakes the start at its first wait.
        auto started = spawnOnMain(engine.startBridge(profile));
        ASSERT_TRUE(waitUntil([&] { return engine.session(profile.id) != nullptr; }, 10s));
        ASSERT_TRUE(runOnMain(engine.stopBridge(profile.id)));
        ASSERT_TRUE(waitUntil([&] { return *started; }, 10s));
        break;
      }
      case 1: {  // Live, with traffic through the relays, then stopped by UDID.
        ASSERT_TRUE(runOnMain(engine.startBridge(profile)));
        auto session = engine.session(profile.id);
        ASSERT_TRUE(session && session->state->isLive());
        ++live;
        EXPECT_EQ(tcpRoundTrip("127.0.0.1", session->lockdownRelayListeningPort(), "soak"), "soak");
        EXPECT_EQ(tcpRoundTrip("127.0.0.1", session->pairingRelayListeningPort(), "soak"), "soak");
        ASSERT_TRUE(runOnMain(engine.stopBridge(profile.udid)));
        break;
      }
      case 2: {  // Two bridges, ended by a stop-all.
        ASSERT_TRUE(runOnMain(engine.startBridge(a)));
        ASSERT_TRUE(runOnMain(engine.startBridge(b)));
        live += engine.isBridgeLive(a.id) + engine.isBridgeLive(b.id);
        ASSERT_TRUE(runOnMain(engine.stopAllBridges()));
        break;
      }
      default: {
        ASSERT_TRUE(runOnMain(engine.startBridge(profile)));
        live += engine.isBridgeLive(profile.id);
        ASSERT_TRUE(runOnMain(engine.stopBridge(profile.id)));
        break;
      }
    }
    ASSERT_TRUE(engine.activeSessions->empty());
    ASSERT_TRUE(engine.startingDeviceIDs->empty());
  }
  // In every five cycles one start is overtaken and one cycle runs two bridges.
  EXPECT_EQ(live, kCycles);
  EXPECT_EQ(rig.savedIDs(), Strings{});
  EXPECT_EQ(engine.state.get(), BridgeState::off());

  // Processes end and are reaped in the background, and the warm-ups run
  // untracked for a moment after their bridge went live: give them that moment.
  EXPECT_TRUE(waitUntil([] { return childProcesses().empty(); }, 20s)) << childProcesses().size() << " children";
  EXPECT_TRUE(zombieChildren().empty());
  EXPECT_TRUE(waitUntil([&] { return phone.openConnections() == 0; }, 5s));
  EXPECT_TRUE(waitUntil([&] { return openDescriptorCount() <= descriptors; }, 10s))
      << openDescriptorCount() << " descriptors open, " << descriptors << " before";
  EXPECT_TRUE(waitUntil([&] { return threadCount() <= threads; }, 5s))
      << threadCount() << " threads, " << threads << " before";
}

}  // namespace
}  // namespace quorvane::test
