// The six tools and the dispatcher, against the in-memory services, called
// from an I/O strand as the server calls them.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include "AgentTestSupport.h"
#include "agent/AgentTools.h"
#include "model/LocalizationManager.h"
#include "services/InMemoryServices.h"

namespace quorvane {
namespace {

using agent::Json;
// Results compared without regard to member order.
using J = nlohmann::json;
using test::profile;

// Each test seeds these in-memory fakes, calls a tool, and then checks both the answer and what
// the fakes were asked to do.
class AgentToolsTest : public ::testing::Test {
 protected:
  // Opens every gate a fake may hold closed, so that a test which stops early never leaves a
  // start, stop or probe waiting when the fixture is destroyed.
  void TearDown() override {
    services.bridges.startGate.open();
    services.bridges.stopGate.open();
    services.vpn.probeGate.open();
  }

  // Parses the params text, runs the tool through test::callTool, and converts the agent's Json to
  // nlohmann::json, so that whole results compare with == regardless of member order.
  J call(const std::string& method, const std::string& params = "{}") {
    return J(test::callTool(tools, method, Json::parse(params)));
  }

  // Declared before tools because tools is initialised from services.services(), and members are
  // constructed in declaration order.
  InMemoryServices services;
  agent::AgentTools tools{services.services()};
};

TEST_F(AgentToolsTest, MethodNamesMatchExactlyWithOrWithoutTheToolPrefix) {
  services.devices.setDevices({profile("A", "Phone", "U1", "192.168.1.5", "", DeviceIPType::lan)});
  const J listed = call("quorvane_list_devices");
  ASSERT_EQ(listed["devices"].size(), 1u);
  // The form with the "tools/call/" prefix must give exactly the same answer as the bare tool
  // name.
  EXPECT_EQ(call("tools/call/quorvane_list_devices"), listed);

  // Each name differs from a tool name in letter case, surrounding blanks, a missing, empty or
  // doubled prefix, or is a protocol method. A valid "name" inside params must not rescue any of
  // them.
  for (const std::string name : {"QUORVANE_LIST_DEVICES", " quorvane_list_devices", "quorvane_list_devices ",
                                 "tools/call", "tools/list", "initialize", "", "tools/call/",
                                 "tools/call/tools/call/quorvane_list_devices", "tools/call/QUORVANE_BRIDGE_STATUS"}) {
    // The error echoes the method exactly as it was received, blanks and empty string included.
    EXPECT_EQ(call(name, R"({"name":"quorvane_list_devices"})"), J({{"error", "Unknown method: " + name}})) << name;
  }
}

TEST_F(AgentToolsTest, ListDevicesGivesTenTextsPerProfileInListOrder) {
  // With no profiles, devices is an empty array rather than a missing key.
  EXPECT_EQ(call("quorvane_list_devices"), J::parse(R"({"devices":[]})"));

  // The list order is M, L, X, which is neither id nor name order, and the answer must keep it;
  // non-ASCII names pass through unchanged.
  services.devices.setDevices({
      profile("M", "Zoë’s 📱", "U-M", "", "100.64.0.9", DeviceIPType::manual),
      profile("L", "Desk", "U-L", "192.168.1.7", "100.64.0.7", DeviceIPType::lan),
      // The preferred route is empty: the other address is the effective one.
      profile("X", "Spare", "U-X", "", "100.64.0.8", DeviceIPType::lan),
  });
  // Each entry has ten keys, with os and state supplied by test::profile. activeIPType is "LAN" or
  // "Manual". effectiveIP is the address of the preferred route unless that address is empty: X
  // prefers LAN, its lanIP is empty, so it gets 100.64.0.8. remoteVPNIP equals effectiveIP in
  // every row.
  const J expected = J::parse(R"({"devices":[
    {"id":"M","name":"Zoë’s 📱","udid":"U-M","os":"17.4","state":"paired","lanIP":"","manualIP":"100.64.0.9",
     "activeIPType":"Manual","effectiveIP":"100.64.0.9","remoteVPNIP":"100.64.0.9"},
    {"id":"L","name":"Desk","udid":"U-L","os":"17.4","state":"paired","lanIP":"192.168.1.7","manualIP":"100.64.0.7",
     "activeIPType":"LAN","effectiveIP":"192.168.1.7","remoteVPNIP":"192.168.1.7"},
    {"id":"X","name":"Spare","udid":"U-X","os":"17.4","state":"paired","lanIP":"","manualIP":"100.64.0.8",
     "activeIPType":"LAN","effectiveIP":"100.64.0.8","remoteVPNIP":"100.64.0.8"}]})");
  EXPECT_EQ(call("quorvane_list_devices"), expected);
}

TEST_F(AgentToolsTest, BridgeStatusReportsTheEnginesOverallStateAndFigures) {
  // With nothing started the answer is not live, shows the localized off text, zero figures and
  // uptime "00:00:00".
  EXPECT_EQ(call("quorvane_bridge_status"),
            J({{"isLive", false}, {"statusText", L("bridge_state.off")}, {"pingRTTMs", 0.0},
                  {"packetLossPercent", 0.0}, {"bytesTransferred", 0}, {"uptime", "00:00:00"}}));

  BridgeTelemetry figures;
  figures.pingRTTMs = 12.5;
  figures.packetLossPercent = 2.5;
  // Five billion does not fit in 32 bits, so the answer has to carry the byte count as a 64-bit
  // integer.
  figures.bytesTransferred = 5'000'000'000;
  // 3 × 3600 + 62 seconds is 3 h 1 min 2 s, which is written as two-digit hours, minutes and
  // seconds: "03:01:02".
  figures.startedAt = std::chrono::system_clock::now() - std::chrono::seconds(3 * 3600 + 62);
  services.bridges.setOverall(BridgeState::active("100.64.0.9", 49152), figures);
  const J live = call("tools/call/quorvane_bridge_status");
  EXPECT_EQ(live["isLive"], true);
  EXPECT_EQ(live["statusText"], BridgeState::active("100.64.0.9", 49152).statusText());
  EXPECT_EQ(live["pingRTTMs"], 12.5);
  EXPECT_EQ(live["packetLossPercent"], 2.5);
  EXPECT_EQ(live["bytesTransferred"], 5'000'000'000);
  // The clock may pass a second boundary between setting and reading.
  EXPECT_TRUE(live["uptime"] == "03:01:02" || live["uptime"] == "03:01:03") << live["uptime"];

  // Pairing and error states are not live, although they are not off, and the answer passes each
  // state's own statusText through.
  for (const auto& state : {BridgeState::pairing("step"), BridgeState::error("no route")}) {
    services.bridges.setOverall(state);
    const J status = call("quorvane_bridge_status");
    EXPECT_EQ(status["isLive"], false);
    EXPECT_EQ(status["statusText"], state.statusText());
  }
}

TEST_F(AgentToolsTest, BridgeStatusGivesTheMirroredBridgesFiguresAsTheyAreNow) {
  services.devices.setDevices({profile("P1", "Desk", "U1", "192.168.1.5", "", DeviceIPType::lan)});
  // The start goes through the tool so that the fake holds a session for P1, which refresh can
  // then rewrite.
  ASSERT_EQ(call("quorvane_start_bridge", R"({"id":"P1"})")["isLive"], true);

  // The live session refreshes its figures; the engine's overall copy, taken
  // at the start, does not follow.
  const auto refresh = [&](double ping, double loss, std::int64_t bytes) {
    // auto copies the session out of the map; setSession writes the changed copy back.
    auto session = services.bridges.sessions().at("P1");
    session.telemetry.pingRTTMs = ping;
    session.telemetry.packetLossPercent = loss;
    session.telemetry.bytesTransferred = bytes;
    services.bridges.setSession("P1", session);
  };
  refresh(23.5, 1.5, 15'000'000);
  // The answer must show the session's 23.5 ms, 1.5 % and 15,000,000 bytes, not the zero figures
  // the engine held when the bridge started.
  const J first = call("quorvane_bridge_status");
  EXPECT_EQ(first["isLive"], true);
  EXPECT_EQ(first["pingRTTMs"], 23.5);
  EXPECT_EQ(first["packetLossPercent"], 1.5);
  EXPECT_EQ(first["bytesTransferred"], 15'000'000);

  // A second refresh checks that each call reads the figures again instead of keeping the first
  // ones it saw.
  refresh(8.0, 0.0, 31'000'000);
  const J second = call("quorvane_bridge_status");
  EXPECT_EQ(second["pingRTTMs"], 8.0);
  EXPECT_EQ(second["bytesTransferred"], 31'000'000);

  // Stopped: the zero figures of no bridge.
  call("quorvane_stop_bridge", R"({"id":"P1"})");
  const J stopped = call("quorvane_bridge_status");
  EXPECT_EQ(stopped["isLive"], false);
  EXPECT_EQ(stopped["bytesTransferred"], 0);
  EXPECT_EQ(stopped["pingRTTMs"], 0.0);
}

// One row of the add-device table: a label, the params text, and the profiles the list should hold
// afterwards, in order.
struct AddCase {
  const char* name;
  const char* params;
  // What the list holds afterwards: name, udid, coreDeviceIdentifier, lanIP,
  // manualIP, route, port, provider, per created profile.
  struct Made {
    std::string name, udid, core, lan, manual;
    DeviceIPType route;
    int port;
    VPNProviderType vpn;
  };
  // One entry per profile the add should create; its size is also the createdCount the answer must
  // give.
  std::vector<Made> made;
};

TEST_F(AgentToolsTest, AddDeviceReadsItsParametersAndAddsOneOrTwoProfiles) {
  using R = DeviceIPType;
  using V = VPNProviderType;
  // The rows show the defaults: name "iPhone", coreDeviceIdentifier copied from udid, LAN route,
  // port 62078, and the default provider. Provider names match in any letter case, but "manual"
  // without "ip", or a non-string provider, falls back to the default. A port is used only when it
  // is a whole JSON number from 0 to 65535, so 5000.0 counts and "5000", true, 5000.5, -1 and
  // 70000 do not; a bad port never fails the add. With both addresses, two profiles are made: a
  // LAN one with the manual provider, then a manual one with the requested provider.
  const AddCase cases[] = {
      {"udid only", R"({"udid":"U1"})", {{"iPhone", "U1", "U1", "", "", R::lan, 62078, V::tailscale}}},
      {"everything, one address",
       R"({"name":"Desk","udid":"U1","coreDeviceIdentifier":"C1","manualIP":"100.64.0.2","port":5000,"vpn":"ZeroTier"})",
       {{"Desk", "U1", "C1", "", "100.64.0.2", R::manual, 5000, V::zerotier}}},
      {"both addresses split, LAN first",
       R"({"udid":"U1","lanIP":"192.168.1.2","manualIP":"100.64.0.2","vpn":"Netbird"})",
       {{"iPhone", "U1", "U1", "192.168.1.2", "", R::lan, 62078, V::manual},
        {"iPhone", "U1", "U1", "", "100.64.0.2", R::manual, 62078, V::netbird}}},
      {"provider letter case", R"({"udid":"U1","vpn":"nEtBiRd"})", {{"iPhone", "U1", "U1", "", "", R::lan, 62078, V::netbird}}},
      {"manual ip in small letters", R"({"udid":"U1","vpn":"manual ip"})",
       {{"iPhone", "U1", "U1", "", "", R::lan, 62078, V::manual}}},
      {"manual alone is no provider", R"({"udid":"U1","vpn":"manual"})",
       {{"iPhone", "U1", "U1", "", "", R::lan, 62078, V::tailscale}}},
      {"provider of the wrong type", R"({"udid":"U1","vpn":3})", {{"iPhone", "U1", "U1", "", "", R::lan, 62078, V::tailscale}}},
      {"port as digits is no port", R"({"udid":"U1","port":"5000"})",
       {{"iPhone", "U1", "U1", "", "", R::lan, 62078, V::tailscale}}},
      {"whole float port", R"({"udid":"U1","port":5000.0})", {{"iPhone", "U1", "U1", "", "", R::lan, 5000, V::tailscale}}},
      {"fractional port", R"({"udid":"U1","port":5000.5})", {{"iPhone", "U1", "U1", "", "", R::lan, 62078, V::tailscale}}},
      {"boolean port", R"({"udid":"U1","port":true})", {{"iPhone", "U1", "U1", "", "", R::lan, 62078, V::tailscale}}},
      {"port past 65535 would wrap", R"({"udid":"U1","port":70000})",
       {{"iPhone", "U1", "U1", "", "", R::lan, 62078, V::tailscale}}},
      {"port 65535", R"({"udid":"U1","port":65535})", {{"iPhone", "U1", "U1", "", "", R::lan, 65535, V::tailscale}}},
      {"negative port", R"({"udid":"U1","port":-1})", {{"iPhone", "U1", "U1", "", "", R::lan, 62078, V::tailscale}}},
      {"huge port", R"({"udid":"U1","port":1e300})", {{"iPhone", "U1", "U1", "", "", R::lan, 62078, V::tailscale}}},
      {"past the 64-bit range", R"({"udid":"U1","port":18446744073709551615})",
       {{"iPhone", "U1", "U1", "", "", R::lan, 62078, V::tailscale}}},
      {"name of the wrong type", R"({"udid":"U1","name":7})", {{"iPhone", "U1", "U1", "", "", R::lan, 62078, V::tailscale}}},
      {"texts are trimmed by the list", R"({"udid":" U1 ","name":" Desk ","lanIP":" 192.168.1.2 "})",
       {{"Desk", "U1", "U1", "192.168.1.2", "", R::lan, 62078, V::tailscale}}},
  };
  // Every row starts from an empty list, so the ids and the count belong to this add alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services.devices.setDevices({});
    const J result = call("quorvane_add_device", c.params);
    const auto& devices = services.devices.devices();
    ASSERT_EQ(devices.size(), c.made.size());
    // The ids are gathered in list order, and the answer's device_ids must name them in that same
    // order.
    J ids = J::array();
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const auto& d = devices[i];
      const auto& m = c.made[i];
      ids.push_back(d.id);
      EXPECT_EQ(d.name, m.name);
      EXPECT_EQ(d.udid, m.udid);
      EXPECT_EQ(d.coreDeviceIdentifier, m.core);
      EXPECT_EQ(d.lanIP, m.lan);
      EXPECT_EQ(d.manualIP, m.manual);
      EXPECT_EQ(d.activeIPType, m.route);
      EXPECT_EQ(d.targetPort, m.port);
      EXPECT_EQ(d.vpnProvider, m.vpn);
    }
    // A successful add answers with exactly these three keys.
    EXPECT_EQ(result, J({{"success", true}, {"createdCount", c.made.size()}, {"device_ids", ids}}));
  }
}

TEST_F(AgentToolsTest, AddDeviceWithoutAUsableUdidAddsNothing) {
  // After trimming, none of these leaves a usable udid: empty, blanks only, a U+2028 separator, a
  // number, null, or a key spelled in other letter case. Key lookup is case-sensitive.
  for (const char* params : {R"({})", R"({"udid":""})", R"({"udid":"  \t\n"})", R"({"udid":"\u2028"})",
                             R"({"udid":42})", R"({"udid":null})", R"({"UDID":"U1"})"}) {
    SCOPED_TRACE(params);
    EXPECT_EQ(call("quorvane_add_device", params), J({{"error", "Missing UDID parameter"}}));
  }
  // The check happens before the device list is called at all, so both the list and its call log
  // stay empty.
  EXPECT_TRUE(services.devices.devices().empty());
  EXPECT_TRUE(services.devices.calls.empty());
}

// What the device list would drop or empty at the next launch is refused
// with the reason, naming the parameter, and nothing is added; values beside
// the refused ranges are added as usual.
TEST_F(AgentToolsTest, AddDeviceRefusesWhatTheNextLaunchWouldLose) {
  struct Case {
    const char* params;
    const char* refusedParameter;  // nullptr: added
  };
  const Case cases[] = {
      {R"({"udid":"12345678-1234-1234-1234-123456789ABC","manualIP":"100.64.0.9"})", "udid"},
      {R"({"udid":" 12345678-1234-1234-1234-123456789abc "})", "udid"},
      {R"({"udid":"U1","lanIP":"198.18.0.7"})", "lanIP"},
      {R"({"udid":"U1","lanIP":" 198.19.255.254\n","manualIP":"100.64.0.9"})", "lanIP"},
      {R"({"udid":"U1","manualIP":"198.18.3.3"})", "manualIP"},
      {R"({"udid":"U1","lanIP":"192.168.1.5","manualIP":"198.19.0.1"})", "manualIP"},
      {R"({"udid":"U1","lanIP":"198.17.255.255","manualIP":"198.20.0.1"})", nullptr},
      {R"({"udid":"U1","coreDeviceIdentifier":"12345678-1234-1234-1234-123456789ABC"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    services.devices.setDevices({});
    services.devices.calls.clear();
    const J result = call("quorvane_add_device", c.params);
    if (!c.refusedParameter) {
      EXPECT_EQ(result["success"], true);
      EXPECT_FALSE(result.contains("error"));
      EXPECT_FALSE(services.devices.devices().empty());
      continue;
    }
    EXPECT_EQ(result["success"], false);
    ASSERT_TRUE(result.contains("error"));
    const std::string error = result["error"];
    // rfind from position 0 checks the prefix only: the error starts with "Device not added: ",
    // then the parameter name and an opening quote before the refused value.
    EXPECT_EQ(error.rfind(std::string("Device not added: ") + c.refusedParameter + " \"", 0), 0u) << error;
    // A refusal carries only success and error, with no createdCount or device_ids.
    EXPECT_EQ(result.size(), 2u) << result.dump();
    EXPECT_TRUE(services.devices.devices().empty());
    // The refusal comes before the list is called, so nothing is recorded.
    EXPECT_TRUE(services.devices.calls.empty());
  }
}

// An add whose list cannot be saved is no success: the answer says why and
// that the device will be gone after a restart. The folder is unwritable
// because a regular file stands where its parent should be, which stops root
// as well.
TEST_F(AgentToolsTest, AddDeviceSaysWhenTheListCouldNotBeSaved) {
  test::TempDir dir;
  const auto blocker = dir / "config";
  // The path runs through config, which is written as a regular file on the next line, so the
  // folders for defaults.json can never be created.
  const auto file = blocker / "quorvane" / "defaults.json";
  test::writeFile(blocker, "a file where the folder should be");
  InMemoryDeviceList devices(UserDefaults::makeFile(file));
  // The fixture's fakes are copied and only the device list is replaced with one backed by that
  // file; the local tools below use this copy.
  Services wired = services.services();
  wired.devices = &devices;
  agent::AgentTools tools{wired};
  auto add = [&](const char* params) { return J(test::callTool(tools, "quorvane_add_device", Json::parse(params))); };

  // The profile is still added in memory: createdCount is 1 and one id is returned, yet success is
  // false because the save failed.
  const J failed = add(R"({"udid":"U1","name":"B","manualIP":"100.64.0.2"})");
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["createdCount"], 1);
  ASSERT_EQ(failed["device_ids"].size(), 1u);
  ASSERT_TRUE(failed.contains("error"));
  const std::string error = failed["error"];
  EXPECT_NE(error.find("could not be saved"), std::string::npos) << error;
  // The error names the exact file path that could not be written.
  EXPECT_NE(error.find(file.string()), std::string::npos) << error;
  EXPECT_NE(error.find("gone after a restart"), std::string::npos) << error;

  // With the blocking file gone, the next add can create the folders and save.
  std::filesystem::remove(blocker);
  const J saved = add(R"({"udid":"U2","name":"C","manualIP":"100.64.0.3"})");
  EXPECT_EQ(saved["success"], true);
  EXPECT_FALSE(saved.contains("error"));
  // Both reach the file once a save works.
  std::set<std::string> names;
  // A fresh monitor reads the same file; B appears even though its own save failed, because the
  // later save writes the whole list.
  const CoreDeviceMonitor reloaded(UserDefaults::makeFile(file));
  for (const auto& d : reloaded.devices.get()) names.insert(d.name);
  EXPECT_EQ(names, (std::set<std::string>{"B", "C"}));
  tools.detach();
}

TEST_F(AgentToolsTest, StartBridgeFindsTheProfileByItsKey) {
  services.devices.setDevices({
      profile("P1", "Desk", "U1", "192.168.1.5", "", DeviceIPType::lan),
      profile("P2", "Travel", "U2", "", "100.64.0.2", DeviceIPType::manual),
  });
  // Rows: a string id is used first, and a non-string id falls through to udid. device_id is
  // matched against udids, so "U2" finds P2. An empty-string id ends the lookup as not found even
  // when a valid udid follows, and null or array values are ignored.
  const std::string notFound = "Device not found or missing ID/UDID";
  struct Case {
    const char* params;
    const char* startedId;  // nullptr: not found
  } cases[] = {
      {R"({"id":"P2"})", "P2"},
      {R"({"udid":"U1"})", "P1"},
      {R"({"device_id":"U2"})", "P2"},
      {R"({"id":7,"udid":"U1"})", "P1"},
      {R"({"id":"","udid":"U1"})", nullptr},
      {R"({"id":"nope"})", nullptr},
      {R"({})", nullptr},
      {R"({"id":null,"device_id":["P1"]})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    // Cleared per row so that a miss can be shown to send no start request to the bridge service.
    services.bridges.started.clear();
    const J result = call("quorvane_start_bridge", c.params);
    if (!c.startedId) {
      EXPECT_EQ(result, J({{"success", false}, {"message", notFound}}));
      EXPECT_TRUE(services.bridges.started.empty());
      continue;
    }
    ASSERT_EQ(services.bridges.started.size(), 1u);
    EXPECT_EQ(services.bridges.started[0].id, c.startedId);
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(result["isLive"], true);
  }
}

TEST_F(AgentToolsTest, StartBridgeUsesAGivenAddressForThisStartOnly) {
  services.devices.setDevices({
      profile("P1", "Desk", "U1", "192.168.1.5", "100.64.0.1", DeviceIPType::lan),
      profile("P2", "Travel", "U2", "192.168.1.6", "100.64.0.2", DeviceIPType::manual),
  });
  // The given ip replaces only the address of the profile's active route: P1 prefers LAN, so lanIP
  // changes; P2 prefers manual, so manualIP changes. An empty or non-string ip is ignored. The
  // message shows the address used, in brackets.
  struct Case {
    const char* params;
    const char* lan;
    const char* manual;
    const char* message;
  } cases[] = {
      {R"({"id":"P1","ip":"192.168.9.9"})", "192.168.9.9", "100.64.0.1", "Bridge started for Desk [192.168.9.9]"},
      {R"({"id":"P2","ip":"100.99.0.1"})", "192.168.1.6", "100.99.0.1", "Bridge started for Travel [100.99.0.1]"},
      {R"({"id":"P1","ip":""})", "192.168.1.5", "100.64.0.1", "Bridge started for Desk [192.168.1.5]"},
      {R"({"id":"P1","ip":5})", "192.168.1.5", "100.64.0.1", "Bridge started for Desk [192.168.1.5]"},
  };
  const auto before = services.devices.devices();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    services.bridges.started.clear();
    const J result = call("quorvane_start_bridge", c.params);
    ASSERT_EQ(services.bridges.started.size(), 1u);
    EXPECT_EQ(services.bridges.started[0].lanIP, c.lan);
    EXPECT_EQ(services.bridges.started[0].manualIP, c.manual);
    EXPECT_EQ(result["message"], c.message);
  }
  // The stored profiles are unchanged afterwards, because the override applies only to the copy
  // handed to the start.
  EXPECT_EQ(services.devices.devices(), before);
}

TEST_F(AgentToolsTest, StartBridgeTellsHowTheStartEnded) {
  services.devices.setDevices({
      profile("P1", "Desk", "U1", "192.168.1.5", "", DeviceIPType::lan),
      profile("P2", "Near", "U2", "192.168.1.6", "", DeviceIPType::lan),
      profile("P3", "Broken", "U3", "192.168.1.7", "", DeviceIPType::lan),
  });
  // Marking U2 as visible locally turns its start into the same-LAN error instead of a live
  // bridge.
  services.devices.setLocallyVisible({"U2"});
  // The fake's outcome: P3 ends in an error state, and every other profile goes active at its
  // effective address on port 62078.
  services.bridges.startOutcome = [](const PairedDevice& device) {
    return device.id == "P3" ? BridgeState::error("lockdown port closed")
                             : BridgeState::active(device.effectiveIP(), 62078);
  };

  EXPECT_EQ(call("quorvane_start_bridge", R"({"id":"P1"})"),
            J({{"success", true},
                  {"message", "Bridge started for Desk [192.168.1.5]"},
                  {"isLive", true},
                  {"statusText", BridgeState::active("192.168.1.5", 62078).statusText()}}));
  // success stays true even when the bridge is not live. The failure shows as isLive false, the
  // off text rather than the error state's text, and an error field.
  EXPECT_EQ(call("quorvane_start_bridge", R"({"id":"P2"})"),
            J({{"success", true},
                  {"message", "Bridge started for Near [192.168.1.6]"},
                  {"isLive", false},
                  {"statusText", L("bridge_state.off")},
                  {"error", L("bridge.err_same_lan")}}));
  // The udid finds P3, and the error state's message is passed through verbatim as the error.
  EXPECT_EQ(call("quorvane_start_bridge", R"({"udid":"U3"})"),
            J({{"success", true},
                  {"message", "Bridge started for Broken [192.168.1.7]"},
                  {"isLive", false},
                  {"statusText", L("bridge_state.off")},
                  {"error", "lockdown port closed"}}));
}

TEST_F(AgentToolsTest, StopBridgeStopsOneOrAll) {
  struct Case {
    const char* params;
    const char* stopped;
    const char* message;
  } cases[] = {
      {R"({"id":"P1"})", "P1", "Bridge stopped for P1"},
      {R"({"udid":"U9"})", "U9", "Bridge stopped for U9"},
      {R"({"id":5,"device_id":"P2"})", "P2", "Bridge stopped for P2"},
      {R"({"id":""})", "*", "All bridges stopped"},
      {R"({"id":5})", "*", "All bridges stopped"},
      {R"({})", "*", "All bridges stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    services.bridges.stopped.clear();
    EXPECT_EQ(call("quorvane_stop_bridge", c.params), J({{"success", true}, {"message", c.message}}));
    // Each request makes exactly one stop call.
    EXPECT_EQ(services.bridges.stopped, std::vector<std::string>{c.stopped});
  }
}

TEST_F(AgentToolsTest, PingDeviceProbesTheAddressAsGiven) {
  // For this address the fake answers reachable, port open, port 62078, 23.5 ms, plus a message
  // text.
  services.vpn.probeResults["100.64.0.9"] = {true, true, 62078, 23.5, "reachable text"};
  struct Case {
    const char* params;
    const char* probedIp;  // nullptr: nothing probed
    int probedPort;
  } cases[] = {
      {R"({"ip":"100.64.0.9"})", "100.64.0.9", 62078},
      {R"({"ip":"100.64.0.9","port":5000})", "100.64.0.9", 5000},
      {R"({"ip":"100.64.0.9","port":"5000"})", "100.64.0.9", 62078},
      {R"({"ip":"100.64.0.9","port":70000})", "100.64.0.9", 62078},
      {R"({"ip":"100.64.0.9","port":0})", "100.64.0.9", 62078},
      {R"({"ip":" "})", " ", 62078},
      {R"({"ip":""})", nullptr, 0},
      {R"({"ip":1})", nullptr, 0},
      {R"({})", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    services.vpn.probes.clear();
    const J result = call("quorvane_ping_device", c.params);
    if (!c.probedIp) {
      EXPECT_EQ(result, J({{"error", "Missing IP parameter"}}));
      EXPECT_TRUE(services.vpn.probes.empty());
      continue;
    }
    ASSERT_EQ(services.vpn.probes.size(), 1u);
    // The fake records each probe as an (ip, port) pair.
    EXPECT_EQ(services.vpn.probes[0], std::make_pair(std::string(c.probedIp), c.probedPort));
    EXPECT_EQ(result["ip"], c.probedIp);
  }

  // The port answered is the one reported, whichever was asked for.
  EXPECT_EQ(call("quorvane_ping_device", R"({"ip":"100.64.0.9","port":5000})"),
            J({{"ip", "100.64.0.9"},
                  {"port", 62078},
                  {"rttMs", 23.5},
                  {"reachable", true},
                  {"portOpen", true},
                  {"message", "reachable text"}}));
}

// integerParam accepts integer and float JSON numbers whose value is whole and fits in int64;
// anything else gives nullopt. -0.0 gives 0. The unsigned 2^63 is one past the int64 maximum and
// is refused. As doubles, -2^63 is exactly the int64 minimum and is accepted, while +2^63 is out
// of range.
TEST(AgentParameters, IntegersAreWholeFiniteNumbersInRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json value;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {5000, 5000},
      {-3, -3},
      {5000.0, 5000},
      {-0.0, 0},
      {5000.25, std::nullopt},
      {true, std::nullopt},
      {false, std::nullopt},
      {"5000", std::nullopt},
      {nullptr, std::nullopt},
      {Json::array({5000}), std::nullopt},
      {nan, std::nullopt},
      {inf, std::nullopt},
      {-inf, std::nullopt},
      {9223372036854775807LL, 9223372036854775807LL},
      {std::uint64_t{9223372036854775808ULL}, std::nullopt},
      {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
      {9223372036854775808.0, std::nullopt},
      {1e300, std::nullopt},
  };
  for (const auto& c : cases) {
    Json params = Json::object();
    params["n"] = c.value;
    EXPECT_EQ(agent::integerParam(params, "n"), c.expected) << c.value.dump();
  }
  // A missing key also gives nullopt.
  EXPECT_EQ(agent::integerParam(Json::object(), "n"), std::nullopt);
}

}  // namespace
}  // namespace quorvane
