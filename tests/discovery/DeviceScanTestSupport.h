#pragma once
// Shared by the device monitor's scan and Bonjour tests: a device monitor wired
// to the scripted DNS-SD stand-in and fixed addresses, a store that counts its
// writes, and a fake xcrun steered by files in its folder.
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/CoreDeviceMonitor.h"
#include "model/QuorvaneLogger.h"
#include "platform/DnsSd.h"
#include "platform/Executors.h"
#include "platform/ToolPaths.h"
#include "support/TestSupport.h"

namespace quorvane::test {

using namespace std::chrono_literals;

// An in-memory store that counts the writes.
class CountingDefaults final : public UserDefaults {
 public:
  int writes = 0;

 protected:
  bool persist(const nlohmann::json&) override {
    ++writes;
    return true;
  }
};

// Lines of the diagnostic log containing `text`.
inline int logLinesContaining(const std::string& text) {
  int count = 0;
  for (const auto& line : QuorvaneLogger::shared().logs()) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

// A fake xcrun. Each run appends its pid to "runs", writes its arguments to
// "args" and then, steered by files in the folder:
//   stderr      printed to standard error first
//   trap-term   SIGTERM is caught (noted in "got-term") and ignored
//   hold        the run notes "holding" and waits until "release" exists
//   doc.json    copied to the output path (the fifth argument)
//   status      the exit status (default 0)
class FakeXcrun {
 public:
  explicit FakeXcrun(const std::filesystem::path& dir) : dir_(dir), scoped_(install(dir)) {}

  void set(const std::string& file, const std::string& text) { writeFile(dir_ / file, text); }
  void remove(const std::string& file) { std::filesystem::remove(dir_ / file); }
  bool has(const std::string& file) const { return std::filesystem::exists(dir_ / file); }

  std::vector<int> runs() const {
    std::istringstream in(readFile(dir_ / "runs"));
    std::vector<int> pids;
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
  }
  std::vector<std::string> args() const {
    std::istringstream in(readFile(dir_ / "args"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static bool gone(int pid) { return pid > 0 && !std::filesystem::exists("/proc/" + std::to_string(pid)); }

 private:
  static ScopedToolPaths install(const std::filesystem::path& dir) {
    const std::string d = dir.string();
    const auto script = writeScript(dir / "xcrun",
                                    "D='" + d + "'\n"
                                    "echo $$ >> \"$D/runs\"\n"
                                    "printf '%s\\n' \"$@\" > \"$D/args\"\n"
                                    "[ -f \"$D/stderr\" ] && cat \"$D/stderr\" >&2\n"
                                    "[ -f \"$D/trap-term\" ] && trap 'touch \"$D/got-term\"' TERM\n"
                                    "if [ -f \"$D/hold\" ]; then touch \"$D/holding\"; while [ ! -f \"$D/release\" ]; do sleep 0.02; done; fi\n"
                                    "[ -f \"$D/doc.json\" ] && cat \"$D/doc.json\" > \"$5\"\n"
                                    "exit $(cat \"$D/status\" 2>/dev/null || echo 0)\n");
    ToolPaths paths = ToolPaths::current();
    paths.xcrun = script.string();
    return ScopedToolPaths(paths);
  }

  std::filesystem::path dir_;
  ScopedToolPaths scoped_;
};

// Budgets short enough that a run without answers ends quickly.
inline BonjourLookupBudgets quickBudgets() {
  BonjourLookupBudgets budgets;
  budgets.browseMs = 120;
  budgets.browseSliceMs = 40;
  budgets.resolveMs = 300;
  budgets.recordHostLookupMs = 200;
  budgets.candidateHostLookupMs = 200;
  return budgets;
}

// This Mac in the tests: primary LAN address 192.168.1.5, a second interface
// at 10.20.30.40, and loopback.
inline constexpr const char* kMacPrimaryIP = "192.168.1.5";
inline constexpr const char* kMacSecondIP = "10.20.30.40";

struct MonitorFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<CountingDefaults> defaults = std::make_shared<CountingDefaults>();
  std::shared_ptr<ScriptedDnsSd> dnsSd = std::make_shared<ScriptedDnsSd>();

  CoreDeviceMonitor::Options options() {
    CoreDeviceMonitor::Options o;
    o.dnsSd = dnsSd;
    o.budgets = quickBudgets();
    o.primaryLANAddress = [] { return std::optional<std::string>(kMacPrimaryIP); };
    o.localAddresses = [] { return std::vector<std::string>{kMacPrimaryIP, kMacSecondIP, "127.0.0.1", "::1"}; };
    o.temporaryDirectory = dir.path() / "tmp";
    std::filesystem::create_directories(o.temporaryDirectory);
    o.toolTimeout = 10s;
    o.toolGrace = 300ms;
    return o;
  }

  std::unique_ptr<CoreDeviceMonitor> makeMonitor(std::vector<PairedDevice> list) {
    auto monitor = std::make_unique<CoreDeviceMonitor>(defaults, options());
    monitor->devices.set(std::move(list));
    defaults->writes = 0;
    return monitor;
  }

  bool tempFolderEmpty() const { return std::filesystem::is_empty(dir.path() / "tmp"); }
};

// Runs refreshDevices() to its end.
inline bool refreshAndWait(CoreDeviceMonitor& monitor, std::chrono::milliseconds timeout = 20s) {
  bool done = false;
  asio::co_spawn(mainExecutor(), monitor.refreshDevices(), [&](std::exception_ptr) { done = true; });
  return waitUntil([&] { return done; }, timeout);
}

inline PairedDevice profile(std::string id, std::string name, std::string udid, std::string identifier,
                            std::string lanIP, std::string manualIP, DeviceIPType type,
                            std::vector<std::string> hostnames = {}) {
  return PairedDevice::make(std::move(id), std::move(name), std::move(udid), std::move(identifier), "iPhone 14",
                            "iOS 17.0", DeviceReality::physical, DeviceConnectionState::paired, std::move(hostnames),
                            Date{} + std::chrono::hours(24 * 365 * 50), VPNProviderType::tailscale, std::move(lanIP),
                            std::move(manualIP), type, kDefaultDevicePort);
}

}  // namespace quorvane::test
