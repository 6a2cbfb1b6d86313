// The engine over real sessions: a stand-in phone on a loopback address, fake
// tools, relays on 127.0.0.1. Every bridge here really goes live (or really
// fails), so the saved list, the refusals and the re-route are checked against
// what the sessions did, not against a model of them.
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

// Looks up a localized string through the shared LocalizationManager, so expectations on error and
// step texts compare against whatever the current language yields rather than fixed English.
std::string t(const char* key) { return LocalizationManager::shared().t(key); }

// Each test gets its own StandInPhone; BridgeRig instances created inside a test all reach that
// one phone through the address and port that profile() writes into their profiles.
class BridgeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    phone_ = std::make_unique<StandInPhone>(loopbackCandidates(3),
                                            std::vector<PortChoice>{{62078, 62078}, {63000, 63999, "127.0.0.1"}});
    // GTEST_SKIP inside SetUp skips the test body, so a busy host gives a skipped test, not a
    // failure.
    if (!phone_->ok()) GTEST_SKIP() << "no loopback address with the phone's ports free";
  }

  // A profile of the stand-in phone. The stored RemotePairing port keeps the
  // port discovery to its fast path.
  PairedDevice profile(const std::string& id, const std::string& udid) const {
    // Every profile points at the same address and port, so tests make "the same physical phone"
    // by reusing a UDID across ids. The name is "Phone " plus the id, which is why log lines read
    // like "Phone a-dup (a-dup)".
    return makePhoneProfile(id, "Phone " + id, udid, phone_->address(), phone_->port(1));
  }

  // Owned by the fixture and alive for the whole test, across every rig and every session the test
  // creates.
  std::unique_ptr<StandInPhone> phone_;
};

// Calls `observer` with every state a session of `id` takes, from the moment
// the engine stores it; the subscriptions end with the returned object.
struct SessionStateWatch {
  // Each time the engine publishes its session map, the lambda looks up the id. A session pointer
  // not yet in seen gets exactly one state subscription, however often the map is republished. A
  // restart under the same id stores a new pointer, which then gets its own subscription.
  SessionStateWatch(BridgeEngine& engine, std::string id,
                    std::function<void(const std::shared_ptr<DeviceBridgeSession>&, const BridgeState&)> observer) {
    // The lambda captures this, so the watch must stay where it was constructed; a copy or move
    // would leave the callbacks writing into the old object.
    sessions = engine.activeSessions.subscribe([this, id, observer](const BridgeEngine::SessionMap& map) {
      auto it = map.find(id);
      if (it == map.end() || seen.count(it->second)) return;
      auto session = it->second;
      seen.insert(session);
      // The observer receives the session together with each state, so a test can keep the session
      // and inspect it after the engine has dropped it from the map.
      states.push_back(session->state.subscribe(
          [session, observer](const BridgeState& state) { observer(session, state); }));
    });
  }
  // Sessions already given a state subscription; it guards against subscribing twice to one
  // session.
  std::set<std::shared_ptr<DeviceBridgeSession>> seen;
  Subscription sessions;
  // One subscription per session seen; all of them end when the watch is destroyed.
  std::vector<Subscription> states;
};

TEST_F(BridgeEngineTest, GoesLiveMirrorsTheSessionAndStopsByUDID) {
  const auto a = profile("a-live", "00008110-ENGINE-A");
  BridgeRig rig({a});
  auto& engine = *rig.engine;

  // While the session works through its steps, the engine names its step.
  std::vector<std::pair<std::string, std::optional<std::string>>> steps;
  // For every pairing state, records the step the session reports next to the step the engine
  // reports at that same moment. The loop further down requires each pair to match, so the engine
  // must follow the session's step synchronously.
  SessionStateWatch watch(engine, a.id, [&](const auto&, const BridgeState& state) {
    if (auto* pairing = state.asPairing()) steps.emplace_back(pairing->step, engine.bridgeStatusStep(a.id));
  });

  // runOnMain drives the awaitable on the main executor. Every check below relies on startBridge
  // having finished, with the session already live.
  ASSERT_TRUE(runOnMain(engine.startBridge(a)));

  ASSERT_TRUE(engine.isBridgeLive(a.id));
  // Lookups by UDID and by profile id must land on the same session.
  EXPECT_TRUE(engine.isBridgeLive(a.udid));
  EXPECT_EQ(engine.session(a.udid), engine.session(a.id));
  // With a single live bridge, the engine's own state is that session's active state, carrying the
  // phone's address and RemotePairing port.
  EXPECT_EQ(engine.state.get(), BridgeState::active(phone_->address(), phone_->port(1)));
  ASSERT_TRUE(engine.activeDevice->has_value());
  EXPECT_EQ((*engine.activeDevice)->id, a.id);
  EXPECT_EQ(engine.telemetry->localRelayIP, "127.0.0.1");
  EXPECT_EQ(engine.telemetry->remotePairingPort, phone_->port(1));
  EXPECT_EQ(engine.telemetryFor(a.udid), engine.session(a.id)->telemetry.get());
  EXPECT_TRUE(engine.startingDeviceIDs->empty());
  EXPECT_TRUE(engine.deviceErrorMessages->empty());
  EXPECT_EQ(rig.savedIDs(), Strings{a.id});
  // Once live, no step is reported; steps exist only while pairing.
  EXPECT_FALSE(engine.bridgeStatusStep(a.id).has_value());
  // The std::function is asserted before it is called, because calling an empty std::function
  // throws.
  ASSERT_TRUE(rig.monitor->isBridgeActive);
  EXPECT_TRUE(rig.monitor->isBridgeActive());
  // The device scan learns our own records, so it never takes them for the phone.
  ASSERT_TRUE(rig.monitor->liveProxyRegistrations);
  // The monitor's registrations must match the session's advertised ones element by element, in
  // the same order.
  const auto ours = rig.monitor->liveProxyRegistrations();
  ASSERT_FALSE(ours.empty());
  const auto advertised = engine.session(a.id)->proxyRegistrations();
  ASSERT_EQ(ours.size(), advertised.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].instanceName, advertised[i].instanceName);
    EXPECT_EQ(ours[i].port, advertised[i].port);
  }

  // Without this guard, the loop below would pass with nothing checked if no pairing state had
  // been seen.
  ASSERT_FALSE(steps.empty());
  for (const auto& [step, shown] : steps) EXPECT_EQ(shown, step);

  auto session = engine.session(a.id);
  // The port is read before the stop, because a stopped session reports 0, as the overtaking-stop
  // test later expects.
  const auto relayPort = session->lockdownRelayListeningPort();
  ASSERT_NE(relayPort, 0);
  EXPECT_TRUE(acceptsConnections("127.0.0.1", relayPort));

  // A stop by UDID finds the session stored under the profile id. The local shared_ptr keeps the
  // object readable after the engine drops it.
  ASSERT_TRUE(runOnMain(engine.stopBridge(a.udid)));
  EXPECT_EQ(engine.session(a.id), nullptr);
  EXPECT_EQ(session->state.get(), BridgeState::off());
  EXPECT_FALSE(acceptsConnections("127.0.0.1", relayPort));
  EXPECT_EQ(engine.state.get(), BridgeState::off());
  EXPECT_FALSE(engine.activeDevice->has_value());
  // Telemetry falls back to a default-constructed value, not the last values of the stopped
  // session.
  EXPECT_EQ(engine.telemetry.get(), BridgeTelemetry{});
  EXPECT_EQ(engine.bridgeState(a.id), BridgeState::off());
  EXPECT_EQ(engine.telemetryFor(a.id), BridgeTelemetry{});
  // A user stop rewrites the saved list from the bridges still live, which here means none.
  EXPECT_EQ(rig.savedIDs(), Strings{});
  EXPECT_FALSE(rig.monitor->isBridgeActive());
  EXPECT_TRUE(rig.monitor->liveProxyRegistrations().empty());
}

TEST_F(BridgeEngineTest, RefusesADuplicateStartAndAStartOfALiveBridge) {
  const auto a = profile("a-dup", "00008110-ENGINE-DUP");
  BridgeRig rig({a});
  auto& engine = *rig.engine;
  std::set<DeviceBridgeSession*> created;
  // Collects every distinct session pointer that ever appears in the map; a set, so a republished
  // map is not counted twice.
  auto counting = engine.activeSessions.subscribe([&](const BridgeEngine::SessionMap& map) {
    for (const auto& [key, session] : map) created.insert(session.get());
  });

  LogWatch log;
  // Both starts are spawned before either can finish, so the second finds the first still in
  // progress.
  auto first = spawnOnMain(engine.startBridge(a));
  auto second = spawnOnMain(engine.startBridge(a));
  ASSERT_TRUE(waitUntil([&] { return *first && *second; }, 20s));
  // Exactly one refusal for the duplicate, and exactly one session was ever created.
  EXPECT_EQ(log.count("Bridge start already in progress for Phone a-dup (a-dup); ignoring duplicate trigger"), 1u);
  EXPECT_EQ(created.size(), 1u);
  ASSERT_TRUE(engine.isBridgeLive(a.id));

  // A start of a live bridge changes nothing at all, not even the published sets.
  const auto live = engine.session(a.id);
  int changes = 0;
  auto starting = engine.startingDeviceIDs.subscribe([&](const auto&) { ++changes; });
  auto errors = engine.deviceErrorMessages.subscribe([&](const auto&) { ++changes; });
  // A marker value in the saved list. A real start rewrites the list, so the marker survives only
  // if the refused start writes nothing.
  rig.defaults->setStringList(BridgeEngine::activeBridgeIDsStorageKey, {"untouched"});
  LogWatch again;
  ASSERT_TRUE(runOnMain(engine.startBridge(a)));
  // The only message logged; no step, telemetry or other line appears.
  EXPECT_EQ(again.messages(), Strings{"Bridge already active or pairing for Phone a-dup (a-dup)"});
  EXPECT_EQ(engine.session(a.id), live);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(rig.savedIDs(), Strings{"untouched"});
}

TEST_F(BridgeEngineTest, RefusesAPhoneSeenOnTheLocalNetworkAndStopsItsOtherBridge) {
  const auto a = profile("a-vpn", "00008110-ENGINE-LAN");
  const auto b = profile("b-lan", "00008110-ENGINE-LAN");
  BridgeRig rig({a, b});
  auto& engine = *rig.engine;
  ASSERT_TRUE(runOnMain(engine.startBridge(a)));
  ASSERT_TRUE(engine.isBridgeLive(a.id));
  const auto aSession = engine.session(a.id);

  // b's UDID is marked as seen locally before its start. a shares that UDID, so a's live bridge is
  // the same phone.
  rig.monitor->locallyVisibleBonjourUDIDs.set({b.udid});
  std::optional<std::string> stepWhileStarting;
  auto starting = engine.startingDeviceIDs.subscribe([&](const std::set<std::string>& ids) {
    // Records the step shown when b first enters the starting set. The expectation below shows b
    // counts as starting, with the relay-probing step, before it is refused.
    if (ids.count(b.id) && !stepWhileStarting) stepWhileStarting = engine.bridgeStatusStep(b.id);
  });

  LogWatch log;
  ASSERT_TRUE(runOnMain(engine.startBridge(b)));

  // One line for the refusal of b and one for the exclusion of a, which shares b's UDID.
  EXPECT_TRUE(log.contains(
      "[Phone b-lan] Same-network device detected on local Bonjour; bypassed proxy for direct Xcode debugging."));
  EXPECT_TRUE(log.contains(
      "[Phone a-vpn] Detected on same local Wi-Fi; excluding remote proxy and switching to direct connection."));
  EXPECT_EQ(engine.session(b.udid), nullptr);
  EXPECT_EQ(aSession->state.get(), BridgeState::off());
  // The error is keyed by the refused profile's id; the excluded bridge gets no error text.
  EXPECT_EQ(engine.deviceErrorMessages->at(b.id), t("bridge.err_same_lan"));
  EXPECT_EQ(engine.deviceErrorMessages->count(a.id), 0u);
  EXPECT_TRUE(engine.startingDeviceIDs->empty());
  EXPECT_EQ(stepWhileStarting, t("bridge.step_probing_relay"));
  // Neither the refusal nor the exclusion's stop writes the saved list.
  EXPECT_EQ(rig.savedIDs(), Strings{a.id});
  // a was stopped and b never went live, so the engine reports off.
  EXPECT_EQ(engine.state.get(), BridgeState::off());
}

TEST_F(BridgeEngineTest, AFailedStartLeavesItsReasonUntilTheNextStartOfThatProfile) {
  auto broken = profile("a-broken", "00008110-ENGINE-FAIL");
  // A manual IP made only of whitespace counts as empty: the start fails with err_empty_ip and
  // leaves no session.
  broken.manualIP = " \n\t";
  BridgeRig rig({broken});
  auto& engine = *rig.engine;
  // A stale list. The failed start must rewrite it to empty, as the check below shows.
  rig.defaults->setStringList(BridgeEngine::activeBridgeIDsStorageKey, {"stale"});

  ASSERT_TRUE(runOnMain(engine.startBridge(broken)));
  EXPECT_EQ(engine.deviceErrorMessages->at(broken.id), t("bridge.err_empty_ip"));
  EXPECT_EQ(engine.session(broken.id), nullptr);
  EXPECT_TRUE(engine.startingDeviceIDs->empty());
  EXPECT_EQ(engine.state.get(), BridgeState::off());
  EXPECT_EQ(rig.savedIDs(), Strings{});

  // The text goes as soon as the next start of the profile begins, before
  // its session does anything.
  std::optional<bool> textPresentWhenStarting;
  // At the first pairing state the engine publishes, checks whether the old error text is still
  // there. The expectation of false means it is cleared before the session starts pairing.
  auto starting = engine.state.subscribe([&](const BridgeState& state) {
    if (state.asPairing() && !textPresentWhenStarting) {
      textPresentWhenStarting = engine.deviceErrorMessages->count(broken.id) > 0;
    }
  });
  // Same id as the broken profile but no manual IP, so the error stored under that id is the one
  // the new start clears.
  auto repaired = profile("a-broken", "00008110-ENGINE-FAIL");
  ASSERT_TRUE(runOnMain(engine.startBridge(repaired)));
  EXPECT_EQ(textPresentWhenStarting, false);
  EXPECT_TRUE(engine.isBridgeLive(repaired.id));
  EXPECT_TRUE(engine.deviceErrorMessages->empty());
  EXPECT_EQ(rig.savedIDs(), Strings{repaired.id});
}

TEST_F(BridgeEngineTest, ANewRouteToTheSamePhoneReplacesTheOlderBridgeFirst) {
  const auto a = profile("a-old-route", "00008110-ENGINE-SAME");
  const auto b = profile("b-new-route", "00008110-ENGINE-SAME");
  BridgeRig rig({a, b});
  auto& engine = *rig.engine;
  ASSERT_TRUE(runOnMain(engine.startBridge(a)));
  const auto old = engine.session(a.id);
  ASSERT_TRUE(old && old->state->isLive());
  const auto oldRelay = old->lockdownRelayListeningPort();

  LogWatch log;
  ASSERT_TRUE(runOnMain(engine.startBridge(b)));

  const auto lines = log.messages();
  // Both lines are found in the log, and the stop of the older route must come before the start
  // line of the new one.
  const auto replaced = std::find(lines.begin(), lines.end(),
                                  "Stopping previous bridge session for same physical UDID 00008110-ENGINE-SAME "
                                  "before starting new route");
  const auto started = std::find(lines.begin(), lines.end(),
                                 "Starting bridge for Phone b-new-route [00008110-ENGINE-SAME] -> " + phone_->address());
  ASSERT_NE(replaced, lines.end());
  ASSERT_NE(started, lines.end());
  EXPECT_LT(replaced, started);

  EXPECT_EQ(old->state.get(), BridgeState::off());
  // The older route's relay no longer accepts connections, so the new route is not sharing the
  // phone with a leftover listener.
  EXPECT_FALSE(acceptsConnections("127.0.0.1", oldRelay));
  EXPECT_EQ(engine.activeSessions->size(), 1u);
  ASSERT_TRUE(engine.isBridgeLive(b.id));
  // A lookup by the shared UDID now gives b's session, since a's has been removed.
  EXPECT_EQ(engine.session(a.udid), engine.session(b.id));
  // Created after the older one was removed: the map was empty, offset 0.
  EXPECT_EQ(engine.session(b.id)->localPortLockdown(), 58180);
  EXPECT_EQ(rig.savedIDs(), Strings{b.id});
}

TEST_F(BridgeEngineTest, PortOffsetsCountTheSessionsHeldWhenCreated) {
  const auto a = profile("a-offset", "00008110-ENGINE-OFF-A");
  const auto b = profile("b-offset", "00008110-ENGINE-OFF-B");
  const auto c = profile("c-offset", "00008110-ENGINE-OFF-C");
  BridgeRig rig({a, b, c});
  auto& engine = *rig.engine;
  ASSERT_TRUE(runOnMain(engine.startBridge(a)));
  ASSERT_TRUE(runOnMain(engine.startBridge(b)));
  // Each session takes two ports from its offset, which is the number of sessions held when it was
  // created. a had 0 before it, giving 58180; b had 1, giving 58182 for lockdown and 58183 for
  // CoreDevice.
  EXPECT_EQ(engine.session(a.id)->localPortLockdown(), 58180);
  EXPECT_EQ(engine.session(b.id)->localPortLockdown(), 58182);
  EXPECT_EQ(engine.session(b.id)->localPortCoreDevice(), 58183);

  ASSERT_TRUE(runOnMain(engine.stopBridge(a.id)));
  ASSERT_TRUE(runOnMain(engine.startBridge(c)));
  // After a is stopped the map holds only b, so c is created with offset 1 and gets 58182. The
  // offset counts sessions held, not free slots.
  EXPECT_EQ(engine.session(c.id)->localPortLockdown(), 58182);
  EXPECT_TRUE(engine.isBridgeLive(b.id));
  EXPECT_TRUE(engine.isBridgeLive(c.id));
}

TEST_F(BridgeEngineTest, SavedListAfterEachKindOfStop) {
  const auto a = profile("a-saved", "00008110-ENGINE-SAVE-A");
  const auto b = profile("b-saved", "00008110-ENGINE-SAVE-B");
  BridgeRig rig({a, b});
  auto& engine = *rig.engine;
  ASSERT_TRUE(runOnMain(engine.startBridge(a)));
  ASSERT_TRUE(runOnMain(engine.startBridge(b)));
  EXPECT_EQ(rig.savedIDs(), (Strings{a.id, b.id}));

  // A stop that matches nothing still rewrites the list from the live bridges.
  rig.defaults->setStringList(BridgeEngine::activeBridgeIDsStorageKey, {"stale"});
  ASSERT_TRUE(runOnMain(engine.stopBridge(std::string("no-such-profile"))));
  EXPECT_EQ(rig.savedIDs(), (Strings{a.id, b.id}));
  EXPECT_EQ(engine.activeSessions->size(), 2u);

  // The same-network exclusion stops without writing.
  ASSERT_TRUE(runOnMain(engine.excludeSameNetworkDeviceIfNeeded(b.udid)));
  EXPECT_EQ(engine.session(b.id), nullptr);
  EXPECT_EQ(rig.savedIDs(), (Strings{a.id, b.id}));

  // Quitting keeps the list for the next launch.
  LogWatch quitting;
  // Quitting empties the map but keeps the list, so the next launch can restore both bridges.
  ASSERT_TRUE(runOnMain(engine.stopAllBridgesForTermination()));
  EXPECT_TRUE(engine.activeSessions->empty());
  EXPECT_EQ(engine.state.get(), BridgeState::off());
  EXPECT_EQ(rig.savedIDs(), (Strings{a.id, b.id}));
  // pkill runs once, matching this user's processes whose full command line contains "dns-sd -P".
  EXPECT_EQ(rig.tools.runs("pkill"), (std::vector<Strings>{{"-U", std::to_string(::getuid()), "-f", "dns-sd -P"}}));
  EXPECT_EQ(quitting.messages().front(), "Stopping all active Quorvane bridges...");
  EXPECT_EQ(quitting.messages().back(), "All Quorvane bridges stopped successfully");

  // A user's stop-all empties it, with no bridge at all as with one.
  ASSERT_TRUE(runOnMain(engine.startBridge(a)));
  EXPECT_EQ(rig.savedIDs(), Strings{a.id});
  // A user's stop-all writes an empty list right after a start had written a.
  ASSERT_TRUE(runOnMain(engine.stopAllBridges()));
  EXPECT_EQ(rig.savedIDs(), Strings{});
  rig.defaults->setStringList(BridgeEngine::activeBridgeIDsStorageKey, {"stale"});
  LogWatch idle;
  ASSERT_TRUE(runOnMain(engine.stopAllBridges()));
  EXPECT_EQ(rig.savedIDs(), Strings{});
  EXPECT_EQ(idle.messages(),
            (Strings{"Stopping all active Quorvane bridges...", "All Quorvane bridges stopped successfully"}));
  // Three pkill runs in total: one from termination and one from each stop-all, including the
  // stop-all with no bridge live.
  EXPECT_EQ(rig.tools.runs("pkill").size(), 3u);
}

TEST_F(BridgeEngineTest, StopAllGoesOnWhenPkillCannotBeStarted) {
  const auto a = profile("a-nopkill", "00008110-ENGINE-NOPKILL");
  BridgeRig rig({a});
  auto paths = rig.tools.paths();
  // Points pkill at a file that does not exist in the tools directory; ScopedToolPaths keeps that
  // override for the rest of the test.
  paths.pkill = (rig.tools.directory() / "missing-pkill").string();
  ScopedToolPaths noPkill(paths);
  ASSERT_TRUE(runOnMain(rig.engine->startBridge(a)));
  LogWatch log;
  ASSERT_TRUE(runOnMain(rig.engine->stopAllBridges()));
  // The stop-all still completes, logs success, drops the session and empties the list.
  EXPECT_TRUE(log.contains("All Quorvane bridges stopped successfully"));
  EXPECT_TRUE(rig.engine->activeSessions->empty());
  EXPECT_EQ(rig.savedIDs(), Strings{});
}

TEST_F(BridgeEngineTest, RestoresSavedBridgesOneAfterAnother) {
  const auto a = profile("a-restore", "00008110-ENGINE-REST-A");
  const auto b = profile("b-restore", "00008110-ENGINE-REST-B");
  const auto c = profile("c-restore", "00008110-ENGINE-REST-C");
  BridgeRig rig({a, b, c});
  auto& engine = *rig.engine;
  // c is seen locally, so restoring it must be skipped with the launch-specific log line.
  rig.monitor->locallyVisibleBonjourUDIDs.set({c.udid});
  // Saved order is b, an id no profile has, c, then a. This order drives the sequence checked
  // below.
  rig.defaults->setStringList(BridgeEngine::activeBridgeIDsStorageKey, {b.id, "deleted-profile", c.id, a.id});

  std::vector<std::set<std::string>> startingSeen;
  auto starting = engine.startingDeviceIDs.subscribe([&](const auto& ids) { startingSeen.push_back(ids); });
  LogWatch log;
  ASSERT_TRUE(runOnMain(engine.restoreActiveBridgesOnLaunch()));

  // In the saved order, each start over before the next begins, although the
  // first start already rewrote the list.
  EXPECT_EQ(startingSeen, (std::vector<std::set<std::string>>{{b.id}, {}, {a.id}, {}}));
  EXPECT_TRUE(engine.isBridgeLive(a.id));
  EXPECT_TRUE(engine.isBridgeLive(b.id));
  EXPECT_EQ(engine.session(c.id), nullptr);
  // The rewritten list follows the map's id order, a before b, not the order the bridges were
  // restored in.
  EXPECT_EQ(rig.savedIDs(), (Strings{a.id, b.id}));

  const auto lines = log.messages();
  EXPECT_TRUE(log.contains("Restoring previously active bridge for Phone b-restore (b-restore)"));
  EXPECT_TRUE(log.contains(
      "[Phone c-restore] Same local Wi-Fi detected on launch; skipping remote proxy so Xcode uses direct connection."));
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.find("deleted-profile") != std::string::npos; }));
}

TEST_F(BridgeEngineTest, RestoreDoesNothingWithoutAUsableList) {
  const auto a = profile("a-nolist", "00008110-ENGINE-NOLIST");
  BridgeRig rig({a});
  // Three unusable stored values: no key, a plain string where a list is expected, and an empty
  // list. None of them may start anything.
  for (auto store : std::vector<std::function<void(UserDefaults&)>>{
           [](UserDefaults& d) { d.remove(BridgeEngine::activeBridgeIDsStorageKey); },
           [](UserDefaults& d) { d.setString(BridgeEngine::activeBridgeIDsStorageKey, "a-nolist"); },
           [](UserDefaults& d) { d.setStringList(BridgeEngine::activeBridgeIDsStorageKey, {}); },
       }) {
    store(*rig.defaults);
    ASSERT_TRUE(runOnMain(rig.engine->restoreActiveBridgesOnLaunch()));
    EXPECT_TRUE(rig.engine->activeSessions->empty());
  }
}

// Sessions seen under an id over a test, in order.
struct SessionHistory {
  // Appends the session under the id whenever it differs from the last one recorded, so
  // republished maps with the same session add nothing. A map without the id records nothing.
  SessionHistory(BridgeEngine& engine, std::string id) {
    subscription = engine.activeSessions.subscribe([this, id](const BridgeEngine::SessionMap& map) {
      auto it = map.find(id);
      if (it != map.end() && (seen.empty() || seen.back() != it->second)) seen.push_back(it->second);
    });
  }
  std::vector<std::shared_ptr<DeviceBridgeSession>> seen;
  Subscription subscription;
};

// The text names a count of 1, so it matches only when one bridge is active. The two-bridge test
// uses its own literal.
const char* kRerouteLine = "Network path / en0 IP changed; automatically checking 1 active bridge(s)...";

TEST_F(BridgeEngineTest, TwoPathChangesGiveOneRerouteFromTheSessionsOwnProfile) {
  const auto a = profile("a-reroute", "00008110-ENGINE-ROUTE");
  const auto delay = 400ms;
  // The second argument is the wait between a path change and its recovery. The test later runs
  // the main loop for twice this wait.
  BridgeRig rig({a}, delay);
  auto& engine = *rig.engine;
  ASSERT_TRUE(runOnMain(engine.startBridge(a)));
  SessionHistory history(engine, a.id);
  // The history is seeded with the live session, so a final size of 2 means exactly one
  // replacement.
  history.seen.push_back(engine.session(a.id));

  // An edit of the list meanwhile does not change the route being restarted.
  auto edited = rig.monitor->devices->front();
  edited.name = "Renamed in the list";
  rig.monitor->updateDeviceProfile(edited);

  LogWatch log;
  ASSERT_TRUE(rig.pathChanged);
  {
    // The second change reaches the engine before the first one's wait can
    // end, however slowly this thread gets there.
    IoThreadHold hold;
    rig.pathChanged();
    // drainMain runs the queued main-thread work, so each change is handed to the engine before
    // the next is raised.
    drainMain();
    rig.pathChanged();
    drainMain();
  }
  // Waits for a second session under the id and for it to be live.
  ASSERT_TRUE(waitUntil([&] { return history.seen.size() >= 2 && engine.isBridgeLive(a.id); }, 20s));
  // Long enough for the first change's recovery, had it not been cancelled.
  runMainFor(delay * 2);

  EXPECT_EQ(log.count(kRerouteLine), 1u);
  EXPECT_EQ(history.seen.size(), 2u);
  // The replaced session ended off rather than being left running beside the new one.
  EXPECT_EQ(history.seen.front()->state.get(), BridgeState::off());
  EXPECT_EQ(engine.session(a.id)->device->name, "Phone a-reroute");
  EXPECT_EQ(rig.savedIDs(), Strings{a.id});
}

TEST_F(BridgeEngineTest, PathChangesThatRerouteNothing) {
  const auto a = profile("a-noroute", "00008110-ENGINE-NOROUTE");
  const auto delay = 300ms;

  {  // No session when the change comes: nothing is scheduled, even for a bridge started right after.
    BridgeRig rig({a}, delay);
    LogWatch log;
    rig.pathChanged();
    // The change is processed while no session exists; the bridge started afterwards must not be
    // re-routed by it.
    runMainFor(10ms);
    ASSERT_TRUE(runOnMain(rig.engine->startBridge(a)));
    const auto live = rig.engine->session(a.id);
    runMainFor(delay * 2);
    EXPECT_EQ(log.count(kRerouteLine), 0u);
    EXPECT_EQ(rig.engine->session(a.id), live);
  }
  {  // The Mac not connected when the wait ends.
    BridgeRig rig({a}, delay);
    ASSERT_TRUE(runOnMain(rig.engine->startBridge(a)));
    const auto live = rig.engine->session(a.id);
    LogWatch log;
    // The rig reports the Mac as not connected, so when the wait ends the recovery restarts
    // nothing and the same session stays live.
    rig.connected = false;
    rig.pathChanged();
    runMainFor(delay * 2);
    EXPECT_EQ(log.count(kRerouteLine), 0u);
    EXPECT_EQ(rig.engine->session(a.id), live);
    EXPECT_TRUE(live->state->isLive());
  }
  {  // A stop-all cancels the waiting recovery.
    BridgeRig rig({a}, delay);
    ASSERT_TRUE(runOnMain(rig.engine->startBridge(a)));
    LogWatch log;
    {
      // The stop-all begins before the recovery's wait can end. Its stops
      // wait for the I/O thread, which is let go once it has begun.
      IoThreadHold hold;
      rig.pathChanged();
      drainMain();
      // Once the log shows the stop-all has begun, the held I/O thread is let go so the stop-all's
      // stops can finish.
      hold.releaseWhen([&] { return log.contains("Stopping all active Quorvane bridges..."); });
      ASSERT_TRUE(runOnMain(rig.engine->stopAllBridges()));
    }
    // A fresh bridge after the stop-all. If the cancelled recovery still ran, it would find this
    // bridge and log the reroute line.
    ASSERT_TRUE(runOnMain(rig.engine->startBridge(a)));
    runMainFor(delay * 2);
    EXPECT_EQ(log.count(kRerouteLine), 0u);
  }
}

TEST_F(BridgeEngineTest, ARerouteLeavesOutAPhoneNowSeenOnTheLocalNetwork) {
  const auto a = profile("a-nowlan", "00008110-ENGINE-NOWLAN");
  BridgeRig rig({a}, 200ms);
  auto& engine = *rig.engine;
  ASSERT_TRUE(runOnMain(engine.startBridge(a)));

  LogWatch log;
  rig.pathChanged();
  // The phone is marked as seen locally right after the change, before the 200ms wait ends, so the
  // reroute finds it seen locally.
  rig.monitor->locallyVisibleBonjourUDIDs.set({a.udid});
  ASSERT_TRUE(waitUntil([&] { return engine.activeSessions->empty(); }, 20s));
  ASSERT_TRUE(waitUntil(
      [&] {
        return log.contains("[Phone a-nowlan] Same local Wi-Fi detected after network change; excluding remote "
                            "proxy for direct Xcode connection.");
      },
      5s));
  EXPECT_EQ(log.count(kRerouteLine), 1u);
  // The re-route's stop does not write the list; nothing was restarted to write it.
  EXPECT_EQ(rig.savedIDs(), Strings{a.id});
  // With its only bridge excluded, the engine reports off.
  EXPECT_EQ(engine.state.get(), BridgeState::off());
}

// The person stops while a re-route restarts the first of two bridges (the
// map holds them in id order): what was stopped stays stopped.
TEST_F(BridgeEngineTest, AStopDuringARerouteHolds) {
  struct Case {
    const char* name;
    bool stopAll;  // else a stop of the second bridge, by its UDID
  };
  // The second bridge is stopped either alone, by UDID, or through a stop-all.
  for (const Case& c : {Case{"stop of the bridge not yet re-routed", false}, Case{"stop-all", true}}) {
    SCOPED_TRACE(c.name);
    const auto a = profile("a-rerouted", "00008110-ENGINE-REROUTED-A");
    const auto b = profile("b-rerouted", "00008110-ENGINE-REROUTED-B");
    BridgeRig rig({a, b}, 100ms);
    auto& engine = *rig.engine;
    ASSERT_TRUE(runOnMain(engine.startBridge(a)));
    ASSERT_TRUE(runOnMain(engine.startBridge(b)));
    const auto firstA = engine.session(a.id);

    // Every start that begins from the moment of the stop on.
    std::shared_ptr<bool> stopDone;
    std::vector<std::string> startedAfterStop;
    auto starting = engine.startingDeviceIDs.subscribe([&](const std::set<std::string>& ids) {
      // Starts seen before the stop is issued belong to the re-route itself and are ignored.
      if (!stopDone) return;
      for (const auto& id : ids) {
        if (std::find(startedAfterStop.begin(), startedAfterStop.end(), id) == startedAfterStop.end()) {
          startedAfterStop.push_back(id);
        }
      }
    });
    // The stop is issued once the re-route has put a's new session in place.
    auto sessions = engine.activeSessions.subscribe([&](const BridgeEngine::SessionMap& map) {
      auto it = map.find(a.id);
      // Fires only once, and only when a's entry holds a session other than the original, meaning
      // the re-route has replaced it.
      if (stopDone || it == map.end() || it->second == firstA) return;
      stopDone = std::make_shared<bool>(false);
      // Posted rather than run in place, so the stop does not run inside the map-publishing
      // callback. done is captured by value, so the completion handler keeps its own reference.
      postToMain([&, done = stopDone] {
        auto stop = c.stopAll ? engine.stopAllBridges() : engine.stopBridge(b.udid);
        // The completion handler ignores any exception and marks the stop done either way, so the
        // waits below cannot hang on a stop that threw.
        asio::co_spawn(mainExecutor(), std::move(stop), [done](std::exception_ptr) { *done = true; });
      });
    });

    LogWatch log;
    rig.pathChanged();
    ASSERT_TRUE(waitUntil([&] { return stopDone && *stopDone; }, 30s));
    // The restart of a ends (live, or overtaken by the stop-all); a re-route
    // that went on to b would begin b's start right then.
    ASSERT_TRUE(waitUntil([&] { return engine.startingDeviceIDs->empty(); }, 30s));
    // Runs any queued main-thread work, such as a start of b that the re-route might still post,
    // before the checks.
    drainMain();

    // One re-route covering both bridges, logged once.
    EXPECT_EQ(log.count("Network path / en0 IP changed; automatically checking 2 active bridge(s)..."), 1u);
    // b never entered the starting set after the stop, so the re-route did not go on to restart
    // it.
    EXPECT_EQ(std::count(startedAfterStop.begin(), startedAfterStop.end(), b.id), 0);
    EXPECT_FALSE(engine.isBridgeLive(b.id));
    if (c.stopAll) {
      EXPECT_TRUE(engine.activeSessions->empty());
      EXPECT_EQ(rig.savedIDs(), Strings{});
      EXPECT_TRUE(log.contains("All Quorvane bridges stopped successfully"));
    } else {
      EXPECT_TRUE(engine.isBridgeLive(a.id));
      EXPECT_EQ(engine.activeSessions->size(), 1u);
      // The stop of b by UDID rewrites the list from what remains live, which is a's restarted
      // bridge.
      EXPECT_EQ(rig.savedIDs(), Strings{a.id});
    }
  }
}

// A stop that arrives while a start is suspended: the session ends off, the
// engine neither keeps nor revives it, and nothing of it is left running.
TEST_F(BridgeEngineTest, AStopOvertakingAStartLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool atBonjourStep;  // else while probing ports
    int stopper;         // 0 stopBridge, 1 stopAllBridges, 2 same-network exclusion
  };
  // The exclusion case is run only while probing.
  const Case cases[] = {
      {"stop while probing", false, 0},    {"stop at the Bonjour step", true, 0},
      {"stop-all while probing", false, 1}, {"stop-all at the Bonjour step", true, 1},
      {"exclusion while probing", false, 2},
  };
  const std::string bonjourStep = LocalizationManager::shared().tf("bridge.step_bonjour", "lo", "127.0.0.1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = profile("a-overtaken", "00008110-ENGINE-OVERTAKEN");
    BridgeRig rig({a});
    auto& engine = *rig.engine;
    // Whichever stopper runs, the check at the end expects an empty list, so this stale value must
    // be rewritten.
    rig.defaults->setStringList(BridgeEngine::activeBridgeIDsStorageKey, {"stale"});

    std::shared_ptr<DeviceBridgeSession> session;
    std::shared_ptr<bool> stopDone;
    SessionStateWatch watch(engine, a.id, [&](const auto& s, const BridgeState& state) {
      const auto* pairing = state.asPairing();
      if (!pairing || stopDone) return;
      // With atBonjourStep, only the Bonjour step triggers the stop; otherwise any pairing step
      // except it does.
      if (c.atBonjourStep != (pairing->step == bonjourStep)) return;
      session = s;
      stopDone = std::make_shared<bool>(false);
      // Not from inside the session's own state change: queued behind it.
      postToMain([&, done = stopDone] {
        // 0 stops by profile id, 1 stops every bridge, 2 runs the same-network exclusion by UDID.
        asio::awaitable<void> stop = c.stopper == 0   ? engine.stopBridge(a.id)
                                     : c.stopper == 1 ? engine.stopAllBridges()
                                                      : engine.excludeSameNetworkDeviceIfNeeded(a.udid);
        asio::co_spawn(mainExecutor(), std::move(stop), [done](std::exception_ptr) { *done = true; });
      });
    });

    // startBridge returns once the overtaken start has wound down.
    ASSERT_TRUE(runOnMain(engine.startBridge(a)));
    // Fails if the chosen pairing step never appeared, meaning no stop was issued.
    ASSERT_TRUE(stopDone);
    ASSERT_TRUE(waitUntil([&] { return *stopDone; }, 10s));

    EXPECT_EQ(session->state.get(), BridgeState::off());
    EXPECT_TRUE(engine.activeSessions->empty());
    EXPECT_TRUE(engine.startingDeviceIDs->empty());
    EXPECT_TRUE(engine.deviceErrorMessages->empty());
    EXPECT_EQ(engine.state.get(), BridgeState::off());
    EXPECT_EQ(rig.savedIDs(), Strings{});
    // Every relay listener, proxy process and the log watcher are gone from the session itself.
    EXPECT_EQ(session->lockdownRelayListeningPort(), 0);
    EXPECT_EQ(session->pairingRelayListeningPort(), 0);
    EXPECT_EQ(session->pairingUDPRelayListeningPort(), 0);
    EXPECT_EQ(session->proxyProcessCount(), 0u);
    EXPECT_FALSE(session->hasLogWatcher());
    // Polls, because child processes may take a moment to exit after the stop.
    EXPECT_TRUE(waitUntil([] { return childProcesses().empty(); }, 10s));
  }
}

// A profile deleted from the list while its bridge starts: when the start
// completes, the engine stops that bridge. A start for a profile the list
// never held (a copy handed over as it stands) is kept.
TEST_F(BridgeEngineTest, ABridgeWhoseProfileWasDeletedWhileStartingIsStopped) {
  struct Case {
    const char* name;
    bool listed;
    bool deleteWhileStarting;
  };
  const Case cases[] = {
      {"deleted while starting", true, true},
      {"listed and kept", true, false},
      {"never listed", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = profile("a-deleted", "00008110-ENGINE-DELETED");
    // In the never-listed case the rig's device list is empty, so the profile reaches startBridge
    // only as the copy passed in.
    BridgeRig rig(c.listed ? std::vector<PairedDevice>{a} : std::vector<PairedDevice>{});
    auto& engine = *rig.engine;
    std::shared_ptr<DeviceBridgeSession> session;
    bool deleted = false;
    SessionStateWatch watch(engine, a.id, [&](const auto& s, const BridgeState& state) {
      // Updated on every state, so it holds the session even in the cases that never delete.
      session = s;
      // Deletes once, on the first pairing state, and only in the deleting case.
      if (!c.deleteWhileStarting || deleted || !state.asPairing()) return;
      deleted = true;
      // As the dashboard deletes: the profile leaves the list, nothing is stopped.
      postToMain([&] { rig.monitor->removeDevice(a.id); });
    });

    ASSERT_TRUE(runOnMain(engine.startBridge(a)));
    ASSERT_NE(session, nullptr);
    // Confirms the deletion actually happened while starting, so the off checks below test what
    // they claim.
    EXPECT_EQ(deleted, c.deleteWhileStarting);
    EXPECT_TRUE(engine.startingDeviceIDs->empty());
    EXPECT_TRUE(engine.deviceErrorMessages->empty());
    // The two kept cases end live and saved; the teardown checks apply only to the deleted
    // profile.
    if (!c.deleteWhileStarting) {
      EXPECT_TRUE(engine.isBridgeLive(a.id));
      EXPECT_EQ(rig.savedIDs(), Strings{a.id});
      continue;
    }
    EXPECT_EQ(session->state.get(), BridgeState::off());
    EXPECT_TRUE(engine.activeSessions->empty());
    EXPECT_EQ(engine.state.get(), BridgeState::off());
    EXPECT_EQ(rig.savedIDs(), Strings{});
    EXPECT_EQ(session->lockdownRelayListeningPort(), 0);
    EXPECT_EQ(session->pairingRelayListeningPort(), 0);
    EXPECT_EQ(session->proxyProcessCount(), 0u);
    EXPECT_FALSE(session->hasLogWatcher());
    EXPECT_TRUE(waitUntil([] { return childProcesses().empty(); }, 10s));
  }
}

TEST_F(BridgeEngineTest, TerminatingChildProcessesLeavesSessionsAndRelaysInPlace) {
  const auto a = profile("a-terminate", "00008110-ENGINE-TERM");
  BridgeRig rig({a});
  auto& engine = *rig.engine;
  ASSERT_TRUE(runOnMain(engine.startBridge(a)));
  auto session = engine.session(a.id);
  ASSERT_TRUE(session->hasLogWatcher());
  ASSERT_GT(session->proxyProcessCount(), 0u);
  ASSERT_FALSE(childProcesses().empty());
  rig.defaults->setStringList(BridgeEngine::activeBridgeIDsStorageKey, {"untouched"});

  // Called directly, without the main executor; it returns once the termination has been issued.
  engine.terminateAllChildProcessesSynchronously();

  EXPECT_TRUE(waitUntil([] { return childProcesses().empty(); }, 10s));
  // Only processes end: the session stays stored and live, its relay still accepts connections,
  // and the list is untouched.
  EXPECT_EQ(engine.session(a.id), session);
  EXPECT_TRUE(session->state->isLive());
  EXPECT_TRUE(acceptsConnections("127.0.0.1", session->lockdownRelayListeningPort()));
  EXPECT_EQ(rig.savedIDs(), Strings{"untouched"});
}

TEST_F(BridgeEngineTest, TheDeviceMonitorsLocalSightingStopsTheBridge) {
  const auto a = profile("a-sighted", "00008110-ENGINE-SIGHTED");
  BridgeRig rig({a});
  ASSERT_TRUE(runOnMain(rig.engine->startBridge(a)));
  ASSERT_TRUE(rig.monitor->onLocalDeviceSeen);
  // A UDID with no bridge; after 20ms of the main loop the bridge must still be live.
  rig.monitor->onLocalDeviceSeen("00008110-SOME-OTHER-PHONE");
  runMainFor(20ms);
  EXPECT_TRUE(rig.engine->isBridgeLive(a.id));
  rig.monitor->onLocalDeviceSeen(a.udid);
  EXPECT_TRUE(waitUntil([&] { return rig.engine->activeSessions->empty(); }, 10s));
  // The sighting's stop leaves the saved list as it was.
  EXPECT_EQ(rig.savedIDs(), Strings{a.id});
}

// Phones seen on the local network are excluded one after another in the
// order they were seen, each stop over before the next exclusion begins.
TEST_F(BridgeEngineTest, LocalSightingsAreExcludedOneAfterAnother) {
  const auto a = profile("a-seen", "00008110-ENGINE-SEEN-A");
  const auto b = profile("b-seen", "00008110-ENGINE-SEEN-B");
  BridgeRig rig({a, b});
  auto& engine = *rig.engine;
  ASSERT_TRUE(runOnMain(engine.startBridge(a)));
  ASSERT_TRUE(runOnMain(engine.startBridge(b)));
  const auto sessionA = engine.session(a.id);
  const auto sessionB = engine.session(b.id);

  // Each removal from the map, in order, with the state its session had by then.
  std::vector<std::string> events;
  std::set<std::string> removed;
  // Logs each session's first disappearance from the map, with whether its state was already off
  // at that moment.
  auto removals = engine.activeSessions.subscribe([&](const BridgeEngine::SessionMap& map) {
    for (const auto& [id, session] : std::vector<std::pair<std::string, std::shared_ptr<DeviceBridgeSession>>>{
             {a.id, sessionA}, {b.id, sessionB}}) {
      // A second insert of the same id returns false, so each removal is recorded once.
      if (map.count(id) || !removed.insert(id).second) continue;
      events.push_back("removed " + id + (session->state->kind() == BridgeState::Kind::off ? " off" : " not off"));
    }
  });
  LogWatch log;
  // Three sightings raised back to back without waiting; the middle UDID has no bridge and must be
  // skipped.
  rig.monitor->onLocalDeviceSeen(b.udid);
  rig.monitor->onLocalDeviceSeen("00008110-NOT-BRIDGED");
  rig.monitor->onLocalDeviceSeen(a.udid);
  ASSERT_TRUE(waitUntil([&] { return engine.activeSessions->empty(); }, 10s));

  // b is removed before a, and each session is already off when it leaves the map.
  EXPECT_EQ(events, (Strings{"removed b-seen off", "removed a-seen off"}));
  const auto lines = log.messages();
  // Finds the exclusion line logged for a profile, by its name.
  const auto lineOf = [&](const PairedDevice& p) {
    return std::find(lines.begin(), lines.end(),
                     "[" + p.name + "] Detected on same local Wi-Fi; excluding remote proxy and switching to direct "
                     "connection.");
  };
  const auto stoppedB = std::find(lines.begin(), lines.end(), "Bridge stopped for Phone b-seen");
  ASSERT_NE(lineOf(b), lines.end());
  ASSERT_NE(lineOf(a), lines.end());
  // b's stop line falls between b's and a's exclusion lines, so a's exclusion began only after b's
  // stop ended.
  EXPECT_LT(lineOf(b), stoppedB);
  EXPECT_LT(stoppedB, lineOf(a));
  EXPECT_EQ(rig.savedIDs(), (Strings{a.id, b.id}));

  // The queue is worked again for a later sighting.
  ASSERT_TRUE(runOnMain(engine.startBridge(a)));
  rig.monitor->onLocalDeviceSeen(a.udid);
  EXPECT_TRUE(waitUntil([&] { return engine.activeSessions->empty(); }, 10s));
}

TEST_F(BridgeEngineTest, RescanStartsAMissingBridgeFromTheListAndKeepsALiveOne) {
  const auto a = profile("a-rescan", "00008110-ENGINE-RESCAN");
  BridgeRig rig({a});
  auto& engine = *rig.engine;
  // A rescan by UDID of a profile with no bridge starts one from the list.
  ASSERT_TRUE(runOnMain(engine.rescanPorts(a.udid)));
  ASSERT_TRUE(engine.isBridgeLive(a.id));
  const auto live = engine.session(a.id);
  ASSERT_TRUE(runOnMain(engine.rescanPorts(a.id)));
  // A rescan by id of a live bridge keeps the same session, still live.
  EXPECT_EQ(engine.session(a.id), live);
  EXPECT_TRUE(live->state->isLive());
  EXPECT_EQ(engine.state.get(), live->state.get());
  // An id that matches no profile starts nothing; the map still holds one session.
  ASSERT_TRUE(runOnMain(engine.rescanPorts("no-such-profile")));
  EXPECT_EQ(engine.activeSessions->size(), 1u);
}

TEST_F(BridgeEngineTest, SameNetworkConflict) {
  const auto a = profile("a-conflict", "00008110-ENGINE-CONFLICT");
  BridgeRig rig({a});
  auto& engine = *rig.engine;
  struct Row {
    const char* address;
    bool vpnActive;
    bool conflict;
  };
  const Row rows[] = {
      {"192.168.1.20", false, true}, {"10.1.2.3", false, true},   {"172.16.0.9", false, true},
      {"172.99.0.9", false, true},   {"100.64.1.2", false, false}, {"192.168.1.20", true, false},
      {"172.99.0.9", true, false},
  };
  for (const auto& row : rows) {
    rig.vpnActive = row.vpnActive;
    EXPECT_EQ(engine.checkSameNetworkConflict(row.address), row.conflict) << row.address << " vpn=" << row.vpnActive;
  }
  // No bridge is live and no phone is seen locally, so no detection is reported.
  EXPECT_FALSE(engine.isSameNetworkDetected());

  // A live bridge of a phone now seen locally is a conflict whatever the address.
  ASSERT_TRUE(runOnMain(engine.startBridge(a)));
  rig.monitor->locallyVisibleBonjourUDIDs.set({a.udid});
  // The VPN is on and the address is one the table marks as no conflict, yet the check now reports
  // a conflict because the bridged phone is seen locally.
  rig.vpnActive = true;
  EXPECT_TRUE(engine.isSameNetworkDetected());
  EXPECT_TRUE(engine.checkSameNetworkConflict("100.64.1.2"));
}

TEST_F(BridgeEngineTest, ProfilesWithoutAUDIDAreNotOnePhone) {
  const auto a = profile("a-no-udid", "");
  const auto b = profile("b-no-udid", "");
  BridgeRig rig({a, b});
  auto& engine = *rig.engine;
  ASSERT_TRUE(runOnMain(engine.startBridge(a)));
  ASSERT_TRUE(runOnMain(engine.startBridge(b)));
  EXPECT_TRUE(engine.isBridgeLive(a.id));
  EXPECT_TRUE(engine.isBridgeLive(b.id));
  // An empty UDID does not link the two profiles: both are live, a lookup by "" finds nothing, and
  // a stop by "" stops neither.
  EXPECT_EQ(engine.session(""), nullptr);
  ASSERT_TRUE(runOnMain(engine.stopBridge(std::string())));
  EXPECT_EQ(engine.activeSessions->size(), 2u);
}

}  // namespace
}  // namespace quorvane::test
