// Reading the devicectl document into profiles, and one devicectl run against a
// fake xcrun: its command line, its output file, its failures and time-outs.
#include <gtest/gtest.h>

#include <csignal>

#include "DeviceScanTestSupport.h"
#include "platform/ChildProcess.h"
#include "platform/Uuid.h"

using namespace quorvane;
using namespace quorvane::test;
using namespace std::chrono_literals;

namespace {

// Copies each char into Bytes unchanged, so the reader gets raw bytes, including the invalid UTF-8
// byte one case below depends on.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Calls the static reader directly on text, with no tool run, so these document tests need no
// process or fixture.
CoreDeviceMonitor::DeviceListResult parse(const std::string& text) {
  return CoreDeviceMonitor::parseDeviceCtlJSON(bytesOf(text));
}

// One physical device in the newer layout. Its udid and identifier differ, so the hostname list
// gets three built names. The tool-run tests below reuse this text as the document the FakeXcrun
// writes.
const std::string kNewerLayout = R"({"info":{"outcome":"success"},"result":{"devices":[
  {"identifier":"C0FFEE00-1111-2222-3333-444455556666",
   "hardwareProperties":{"reality":"Physical","udid":"00008120-000A1B2C3D4E501E","marketingName":"iPhone 15"},
   "deviceProperties":{"name":"Test Phone","osVersionNumber":"17.4"},
   "connectionProperties":{"pairingState":"paired","potentialHostnames":[
     "00008120-000A1B2C3D4E501E.coredevice.local","Test-Phone.coredevice.local","tp.local"]},
   "visibilityClass":"default"}]}})";

}  // namespace

// Trace of the profile: the id is the udid plus "-manual". No address is read, so lanIP and
// manualIP are both empty. Of the tool's three hostnames, "Test-Phone.coredevice.local" (the name
// with its space turned into a hyphen) and the udid one are already built, so only "tp.local" is
// appended.
TEST(DeviceCtlDocument, NewerLayoutBuildsTheWholeProfile) {
  const auto result = parse(kNewerLayout);
  ASSERT_FALSE(result.error);
  ASSERT_EQ(result.devices.size(), 1u);
  const auto& d = result.devices[0];
  EXPECT_EQ(d.id, "00008120-000A1B2C3D4E501E-manual");
  EXPECT_EQ(d.name, "Test Phone");
  EXPECT_EQ(d.udid, "00008120-000A1B2C3D4E501E");
  EXPECT_EQ(d.coreDeviceIdentifier, "C0FFEE00-1111-2222-3333-444455556666");
  EXPECT_EQ(d.marketingName, "iPhone 15");
  EXPECT_EQ(d.osVersion, "17.4");
  EXPECT_EQ(d.state, DeviceConnectionState::paired);
  EXPECT_EQ(d.reality, DeviceReality::physical);
  // The provider, address type and port come from the reader, not the document, which carries none
  // of them.
  EXPECT_EQ(d.vpnProvider, VPNProviderType::tailscale);
  EXPECT_EQ(d.activeIPType, DeviceIPType::manual);
  EXPECT_EQ(d.targetPort, kDefaultDevicePort);
  EXPECT_TRUE(d.lanIP.empty() && d.manualIP.empty());
  EXPECT_FALSE(d.bonjourInstanceName || d.bonjourHostTarget || d.bonjourTXTRecords || d.lastKnownPairingPort);
  // The three built names first, then the tool's names not already listed.
  EXPECT_EQ(d.potentialHostnames,
            (std::vector<std::string>{"Test-Phone.coredevice.local", "00008120-000A1B2C3D4E501E.coredevice.local",
                                      "C0FFEE00-1111-2222-3333-444455556666.coredevice.local", "tp.local"}));
}

// Older layout under "properties". The software osVersionNumber, a stringValue object, wins over
// the state's plain "16.0". With no marketing name given, "iPhone" fills in.
TEST(DeviceCtlDocument, OlderLayoutAndItsSoftwareVersionFirst) {
  const auto result = parse(R"({"result":{"devices":[{"identifier":"ID-OLD",
      "properties":{"hardware":{"reality":"physical","udid":"U-OLD"},
                    "state":{"name":"Old Phone","osVersionNumber":"16.0"},
                    "software":{"osVersionNumber":{"stringValue":"16.7.2"}},
                    "connection":{"state":"Connected"}}}]}})");
  ASSERT_EQ(result.devices.size(), 1u);
  const auto& d = result.devices[0];
  EXPECT_EQ(d.name, "Old Phone");
  EXPECT_EQ(d.udid, "U-OLD");
  EXPECT_EQ(d.coreDeviceIdentifier, "ID-OLD");
  EXPECT_EQ(d.osVersion, "16.7.2");
  EXPECT_EQ(d.state, DeviceConnectionState::connected);
  EXPECT_EQ(d.marketingName, "iPhone");
}

// A log line printed before the first brace must not make the reader fail.
TEST(DeviceCtlDocument, TextBeforeTheDocumentIsSkipped) {
  const auto result = parse("devicectl: warming up\n" + kNewerLayout);
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.devices.size(), 1u);
}

// Each text is valid JSON, so no error is expected, but nothing in it yields a profile. Simulated
// entries and entries with no reality are dropped. An array root, a missing result or a non-array
// devices member gives nothing. A single non-object element rejects the whole array, so even the
// physical entry before the 7 is lost.
TEST(DeviceCtlDocument, ShapesThatYieldNoProfilesWithoutFailing) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"simulated", R"({"result":{"devices":[{"identifier":"S","hardwareProperties":{"reality":"simulated","udid":"S"}}]}})"},
      {"no reality at all", R"({"result":{"devices":[{"identifier":"N","hardwareProperties":{"udid":"N"}}]}})"},
      {"root is an array", R"([{"result":{"devices":[]}}])"},
      {"no result", R"({"devices":[{"reality":"physical","identifier":"X"}]})"},
      {"devices is an object", R"({"result":{"devices":{"reality":"physical"}}})"},
      {"one number spoils the array",
       R"({"result":{"devices":[{"reality":"physical","identifier":"X"},7]}})"},
  };
  for (const auto& [label, text] : cases) {
    const auto result = parse(text);
    EXPECT_FALSE(result.error) << label;
    EXPECT_TRUE(result.devices.empty()) << label;
  }
}

// Empty text, text with no brace, a cut-off document and a string holding a lone 0xFF byte must
// each produce an error rather than an empty list.
TEST(DeviceCtlDocument, WhatIsNotJSONFailsWithTheMonitorsDomain) {
  for (const std::string text : {"", "no document here", "{\"result\":", "{\"a\":\"\xff\"}"}) {
    const auto result = parse(text);
    ASSERT_TRUE(result.error) << text;
    EXPECT_EQ(result.error->domain, "CoreDeviceMonitor");
    EXPECT_FALSE(result.error->description.empty());
  }
}

// pairingState is read first and state second, and texts match regardless of case. "unpaired" maps
// to unavailable. A pairingState that is not a string is ignored, so visibilityClass "paired"
// decides. With nothing usable at all, the state is unavailable.
TEST(DeviceCtlDocument, StateTextsAndTheirFallbacks) {
  struct Case {
    const char* entry;
    DeviceConnectionState expected;
  };
  const Case cases[] = {
      {R"("connectionProperties":{"pairingState":"Connected"})", DeviceConnectionState::connected},
      {R"("connectionProperties":{"pairingState":"unpaired"})", DeviceConnectionState::unavailable},
      {R"("connectionProperties":{"state":"DISCONNECTED"})", DeviceConnectionState::disconnected},
      {R"("visibilityClass":"available")", DeviceConnectionState::available},
      {R"("connectionProperties":{"pairingState":7},"visibilityClass":"paired")", DeviceConnectionState::paired},
      {R"("connectionProperties":{})", DeviceConnectionState::unavailable},
  };
  for (const auto& c : cases) {
    // Splices the case text into a fixed entry that carries a top-level reality, so every case
    // yields exactly one profile.
    const auto result = parse(std::string(R"({"result":{"devices":[{"identifier":"I","reality":"physical",)") +
                              c.entry + "}]}}");
    ASSERT_EQ(result.devices.size(), 1u) << c.entry;
    EXPECT_EQ(result.devices[0].state, c.expected) << c.entry;
  }
}

// Trace: hardwareProperties is a string, so the top-level reality "PHYSICAL" counts, in any case.
// deviceProperties.name is a number, so the entry's own name is used. With no hardware udid, the
// identifier becomes the udid, and defaults fill the OS version and marketing name.
TEST(DeviceCtlDocument, MissingOrMistypedMembersTakeTheirDefaults) {
  // A wrong type counts as missing: the entry's own name and reality serve instead.
  auto result = parse(R"({"result":{"devices":[{"identifier":"I-1","reality":"PHYSICAL","name":"Entry Name",
      "hardwareProperties":"not an object","deviceProperties":{"name":42},
      "connectionProperties":{"potentialHostnames":["a.local",3]}}]}})");
  ASSERT_EQ(result.devices.size(), 1u);
  auto d = result.devices[0];
  EXPECT_EQ(d.name, "Entry Name");
  EXPECT_EQ(d.udid, "I-1");  // no hardware udid: the identifier
  EXPECT_EQ(d.osVersion, "iOS 17+");
  EXPECT_EQ(d.marketingName, "iPhone");
  // The host list with a number in it is ignored whole; the identifier equals the UDID.
  EXPECT_EQ(d.potentialHostnames, (std::vector<std::string>{"Entry-Name.coredevice.local", "I-1.coredevice.local"}));

  // Neither an identifier nor a hardware object: a new UUID stands in, and no name gives "iPhone".
  result = parse(R"({"result":{"devices":[{"reality":"physical"}]}})");
  ASSERT_EQ(result.devices.size(), 1u);
  d = result.devices[0];
  // The same generated UUID fills both udid and coreDeviceIdentifier.
  EXPECT_TRUE(isUUIDString(d.udid));
  EXPECT_EQ(d.coreDeviceIdentifier, d.udid);
  EXPECT_EQ(d.name, "iPhone");
}

// --- the tool run ---

namespace {

// Adds a FakeXcrun whose control files live under the fixture's folder. Tests set them before
// calling run().
struct EnumerationFixture : MonitorFixture {
  FakeXcrun xcrun{dir.path() / "fake"};

  // Starts one devicectl run on the main executor. The completion handler stores the result,
  // ignoring the exception pointer, and waitUntil polls for it. If the time-out passes, the check
  // fails and an empty result is returned, so the caller's asserts fail instead of dereferencing
  // nothing.
  CoreDeviceMonitor::DeviceListResult run(CoreDeviceMonitor& monitor, std::chrono::milliseconds timeout = 20s) {
    std::optional<CoreDeviceMonitor::DeviceListResult> result;
    asio::co_spawn(mainExecutor(), monitor.runDeviceCtlList(),
                   [&](std::exception_ptr, CoreDeviceMonitor::DeviceListResult r) { result = std::move(r); });
    EXPECT_TRUE(waitUntil([&] { return result.has_value(); }, timeout));
    return result.value_or(CoreDeviceMonitor::DeviceListResult{});
  }
};

}  // namespace

// Checks the exact argument list and that the output path names a file in the monitor's temporary
// folder. That file must be gone afterwards, and no process may remain recorded.
TEST_F(EnumerationFixture, RunsListDevicesIntoANewFileInTheTemporaryFolderAndRemovesIt) {
  xcrun.set("doc.json", kNewerLayout);
  auto monitor = makeMonitor({});
  const auto result = run(*monitor);
  ASSERT_FALSE(result.error) << result.error->description;
  ASSERT_EQ(result.devices.size(), 1u);

  const auto args = xcrun.args();
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"devicectl", "list", "devices", "--json-output"}));
  const std::filesystem::path output = args[4];
  EXPECT_EQ(output.parent_path(), dir.path() / "tmp");
  const std::string file = output.filename().string();
  const std::string prefix = "quorvane_devices_";
  // Guarantees at least one character between the prefix and ".json" before the substr calls
  // below. Without it, a short name could make substr(file.size() - 5) throw.
  ASSERT_GT(file.size(), prefix.size() + 5);
  EXPECT_EQ(file.substr(0, prefix.size()), prefix);
  EXPECT_EQ(file.substr(file.size() - 5), ".json");
  EXPECT_TRUE(isUUIDString(file.substr(prefix.size(), file.size() - prefix.size() - 5)));
  EXPECT_TRUE(tempFolderEmpty());
  EXPECT_EQ(monitor->activeScanProcess(), nullptr);

  // A new name for every run.
  run(*monitor);
  // Each run draws a new UUID, so the second output path differs from the first.
  EXPECT_NE(xcrun.args().at(4), output.string());
}

// The error code is the tool's exit status, and the description is its standard error taken
// verbatim. With no standard error, the description is empty. Standard error that is not valid
// UTF-8 is replaced by a fixed text. A document written despite the failure is not read, so
// devices stay empty.
TEST_F(EnumerationFixture, FailuresCarryTheStatusAndStandardError) {
  struct Case {
    const char* label;
    std::string status;
    std::optional<std::string> stderrText;
    bool writeDocument;
    int code;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"status 1, silent", "1", std::nullopt, false, 1, ""},
      {"status 3 with a reason", "3", "ERROR: The developer disk image could not be mounted.\n", true, 3,
       "ERROR: The developer disk image could not be mounted.\n"},
      {"reason not UTF-8", "2", std::string("bad \xC3\x28 bytes"), false, 2, "xcrun devicectl timed out or failed"},
  };
  auto monitor = makeMonitor({});
  for (const auto& c : cases) {
    xcrun.set("status", c.status);
    // The monitor and the FakeXcrun are shared across cases, so each control file is set or
    // removed every time. A leftover from the previous case would otherwise leak into this one.
    if (c.stderrText) xcrun.set("stderr", *c.stderrText); else xcrun.remove("stderr");
    if (c.writeDocument) xcrun.set("doc.json", kNewerLayout); else xcrun.remove("doc.json");
    const auto result = run(*monitor);
    ASSERT_TRUE(result.error) << c.label;
    EXPECT_EQ(result.error->domain, "CoreDeviceMonitor") << c.label;
    EXPECT_EQ(result.error->code, c.code) << c.label;
    EXPECT_EQ(result.error->description, c.description) << c.label;
    EXPECT_TRUE(result.devices.empty()) << c.label;
    EXPECT_TRUE(tempFolderEmpty()) << c.label;
  }
}

// No control files are set, so the fake exits successfully without writing a document. The error
// then comes from reading the missing output, in the same domain as the reader's errors.
TEST_F(EnumerationFixture, SuccessWithoutADocumentIsTheReadersError) {
  auto monitor = makeMonitor({});
  const auto result = run(*monitor);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->domain, "CoreDeviceMonitor");
  EXPECT_TRUE(tempFolderEmpty());
}

// ScopedToolPaths points xcrun at a path that does not exist for this test only. The spawn fails,
// and rfind(..., 0) == 0 checks that the description starts with the spawn-failure text.
TEST_F(EnumerationFixture, AMissingToolFailsWithCodeOne) {
  ToolPaths paths = ToolPaths::current();
  paths.xcrun = (dir.path() / "nowhere" / "xcrun").string();
  ScopedToolPaths missing(paths);
  auto monitor = makeMonitor({});
  const auto result = run(*monitor);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, 1);
  EXPECT_EQ(result.error->description.rfind("Failed to spawn xcrun devicectl: ", 0), 0u) << result.error->description;
  EXPECT_EQ(monitor->activeScanProcess(), nullptr);
  EXPECT_TRUE(tempFolderEmpty());
}

// "hold" keeps the fake running past the time-out, so the monitor sends SIGTERM, collects the exit
// and reports it as an error. FakeXcrun::gone confirms the process was waited for and not left
// behind.
TEST_F(EnumerationFixture, AHangingToolIsTerminatedAfterItsTimeAndWaitedFor) {
  xcrun.set("hold", "");
  xcrun.set("stderr", "still thinking\n");
  xcrun.set("doc.json", kNewerLayout);
  auto o = options();
  // Counted from the spawn: time enough for the fake to say its piece and
  // start holding, also on a loaded machine.
  o.toolTimeout = 1500ms;
  CoreDeviceMonitor monitor(defaults, o);
  const auto result = run(monitor);
  ASSERT_TRUE(result.error);
  // The code is 128 plus the signal number; with SIGTERM as 15, that is 143.
  EXPECT_EQ(result.error->code, 128 + SIGTERM);
  // Standard error was read while the tool ran.
  EXPECT_EQ(result.error->description, "still thinking\n");
  ASSERT_EQ(xcrun.runs().size(), 1u);
  EXPECT_TRUE(FakeXcrun::gone(xcrun.runs()[0]));
  EXPECT_TRUE(tempFolderEmpty());
}

// "trap-term" makes the fake ignore SIGTERM and leave a "got-term" marker. The run is started by
// hand instead of through run(), so the state between SIGTERM and SIGKILL can be observed.
TEST_F(EnumerationFixture, AToolIgnoringSIGTERMIsKilledWhileTheMainThreadGoesOn) {
  xcrun.set("hold", "");
  xcrun.set("trap-term", "");
  auto o = options();
  // The fake must have set its trap before the time-out, which runs from the spawn.
  o.toolTimeout = 1500ms;
  o.toolGrace = 1500ms;
  CoreDeviceMonitor monitor(defaults, o);
  std::optional<CoreDeviceMonitor::DeviceListResult> result;
  asio::co_spawn(mainExecutor(), monitor.runDeviceCtlList(),
                 [&](std::exception_ptr, CoreDeviceMonitor::DeviceListResult r) { result = std::move(r); });
  // The tool has refused SIGTERM and still runs, and the main thread keeps
  // working meanwhile: the run has not ended yet.
  EXPECT_TRUE(waitUntil([&] { return xcrun.has("got-term"); }, 10s));
  // The marker exists but the result does not, so the run is still waiting through the grace
  // period without blocking this thread.
  EXPECT_FALSE(result.has_value());
  EXPECT_NE(monitor.activeScanProcess(), nullptr);
  // After the grace period SIGKILL ends it.
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, 10s));
  ASSERT_TRUE(result->error);
  // 128 plus SIGKILL; with SIGKILL as 9, that is 137.
  EXPECT_EQ(result->error->code, 128 + SIGKILL);
  EXPECT_TRUE(FakeXcrun::gone(xcrun.runs().at(0)));
  EXPECT_EQ(monitor.activeScanProcess(), nullptr);
  EXPECT_TRUE(tempFolderEmpty());
}
