#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/CoreDeviceTool.h"
#include "platform/Executors.h"
#include "platform/ToolPaths.h"
#include "support/TestSupport.h"

using namespace quorvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class CoreDeviceToolFixture : public ::testing::Test {
 protected:
  // A fake xcrun that records its pid and arguments (one per line), then runs `tail`.
  ScopedToolPaths fakeXcrun(const std::string& tail) {
    const auto record = (dir_ / "args").string();
    const auto script = test::writeScript(
        dir_ / "xcrun", "printf '%s\\n' \"$$\" \"$@\" > \"" + record + ".tmp\"\nmv \"" + record + ".tmp\" \"" +
                            record + "\"\n" + tail + "\n");
    ToolPaths paths = ToolPaths::current();
    paths.xcrun = script.string();
    return ScopedToolPaths(paths);
  }

  // The recorded pid and arguments, once the fake has written them.
  std::pair<pid_t, std::vector<std::string>> recorded() {
    EXPECT_TRUE(test::waitUntil([&] { return fs::exists(dir_ / "args"); }, 10s));
    std::istringstream in(test::readFile(dir_ / "args"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.empty()) return {0, {}};
    const pid_t pid = std::stoi(lines.front());
    lines.erase(lines.begin());
    return {pid, lines};
  }

  ProcessResult list(const std::string& path, std::chrono::milliseconds timeout) {
    std::optional<ProcessResult> result;
    asio::co_spawn(mainExecutor(), CoreDeviceTool::listDevices(path, timeout),
                   [&](std::exception_ptr, ProcessResult r) { result = std::move(r); });
    EXPECT_TRUE(test::waitUntil([&] { return result.has_value(); }, 20s));
    return result.value_or(ProcessResult{});
  }

  static bool gone(pid_t pid) { return pid > 0 && !fs::exists("/proc/" + std::to_string(pid)); }

  test::TempDir dir_;
};

}  // namespace

TEST_F(CoreDeviceToolFixture, ListWritesTheDocumentToTheGivenFile) {
  auto tools = fakeXcrun("echo '{\"result\":{\"devices\":[]}}' > \"$5\"\necho 'stdout is not the document'\nexit 0");
  const auto json = (dir_ / "quorvane_devices_X.json").string();
  const auto result = list(json, CoreDeviceTool::listDevicesTimeout);
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(recorded().second, (std::vector<std::string>{"devicectl", "list", "devices", "--json-output", json}));
  EXPECT_EQ(test::readFile(json), "{\"result\":{\"devices\":[]}}\n");
}

TEST_F(CoreDeviceToolFixture, ListFailureCarriesStandardError) {
  auto tools = fakeXcrun("echo 'xcrun: error: unable to find utility \"devicectl\"' >&2\nexit 72");
  const auto result = list((dir_ / "out.json").string(), CoreDeviceTool::listDevicesTimeout);
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.succeeded());
  EXPECT_EQ(result.status, 72);
  EXPECT_EQ(result.err, "xcrun: error: unable to find utility \"devicectl\"\n");
}

// The fakes below may be ended before they get to write their record: what is
// checked is that no child of ours is left, not what the fake wrote.
TEST_F(CoreDeviceToolFixture, ListThatOverrunsItsTimeIsEndedAndReaped) {
  auto tools = fakeXcrun("exec sleep 600");
  const auto result = list((dir_ / "out.json").string(), 300ms);
  EXPECT_TRUE(result.timedOut);
  EXPECT_FALSE(result.succeeded());
  EXPECT_TRUE(test::childProcesses().empty());
}

TEST_F(CoreDeviceToolFixture, ListWithoutTheToolDoesNotStart) {
  ToolPaths paths = ToolPaths::current();
  paths.xcrun = (dir_ / "absent" / "xcrun").string();
  ScopedToolPaths tools(paths);
  const auto result = list((dir_ / "out.json").string(), CoreDeviceTool::listDevicesTimeout);
  EXPECT_FALSE(result.started);
  EXPECT_FALSE(result.succeeded());
}

TEST_F(CoreDeviceToolFixture, WarmUpAsksForTheLockStateOfTheDevice) {
  auto tools = fakeXcrun("exit 1");
  CoreDeviceTool::startLockStateWarmUp("00008101-000A1B2C3D4E001E", 10ms);
  const auto [pid, args] = recorded();
  EXPECT_EQ(args, (std::vector<std::string>{"devicectl", "device", "info", "lockState", "--device",
                                            "00008101-000A1B2C3D4E001E"}));
  EXPECT_TRUE(test::waitUntil([&, pid = pid] { return gone(pid); }, 10s));
}

TEST_F(CoreDeviceToolFixture, WarmUpThatNeverEndsIsTerminatedAndReaped) {
  auto tools = fakeXcrun("exec sleep 600");
  CoreDeviceTool::startLockStateWarmUp("UDID-1", 0ms, 1s);
  // The warm-up spawns on the main thread, which checks right afterwards; it
  // is ended from the I/O thread a second later at the soonest.
  ASSERT_TRUE(test::waitUntil([] { return !test::childProcesses().empty(); }, 10s));
  EXPECT_TRUE(test::waitUntil([] { return test::childProcesses().empty(); }, 10s));
}

// The tool path in force when the warm-up is asked for is the one it runs,
// even when the table changes during the delay.
TEST_F(CoreDeviceToolFixture, WarmUpCommandIsFixedWhenAskedFor) {
  {
    auto tools = fakeXcrun("exit 0");
    CoreDeviceTool::startLockStateWarmUp("UDID-2", 100ms);
  }
  const auto args = recorded().second;
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), "UDID-2");
}
