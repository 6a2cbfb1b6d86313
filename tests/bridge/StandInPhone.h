#pragma once
// A phone on a loopback address and the macOS tools a bridge runs, for tests
// that drive whole bridges: the phone answers on its lockdown, RemotePairing
// and tunnel ports (TCP and UDP, echoing every byte back), the fake tools
// record their arguments into a temporary directory and behave as a bridge
// needs them to. Nothing here ever sends to an address outside 127.0.0.0/8,
// and no real pkill, log, dns-sd or xcrun is ever run.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/BridgeEngine.h"
#include "discovery/CoreDeviceMonitor.h"
#include "discovery/VPNProviderManager.h"
#include "model/DeviceModels.h"
#include "model/QuorvaneLogger.h"
#include "platform/Executors.h"
#include "platform/ToolPaths.h"
#include "platform/UserDefaults.h"
#include "support/TestSupport.h"

namespace quorvane::test {

// A port range the stand-in takes a free port of.
struct PortChoice {
  int first = 0;
  int last = 0;
  // When set, the port must also be free on this address (where a relay will
  // listen on the same number).
  std::string alsoFreeOn;
};

class StandInPhone {
 public:
  // Takes the first candidate address on which one port of every choice can be
  // bound for TCP and UDP alike (parallel tests may hold some). ok() is false
  // when no candidate works.
  StandInPhone(std::vector<std::string> candidateAddresses, std::vector<PortChoice> choices);
  ~StandInPhone();
  StandInPhone(const StandInPhone&) = delete;
  StandInPhone& operator=(const StandInPhone&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  // The port taken for each choice, in the order given.
  const std::vector<int>& ports() const { return ports_; }
  int port(std::size_t choice) const { return ports_.at(choice); }

  // What reached each port so far.
  std::size_t tcpBytesReceived(int port) const;
  std::size_t udpBytesReceived(int port) const;
  // Connections accepted and not yet closed, over all ports.
  int openConnections() const;

 private:
  void run();

  std::string address_;
  std::vector<int> ports_;
  std::vector<int> tcpListeners_;
  std::vector<int> udpSockets_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<int, std::size_t> tcpBytes_;
  std::map<int, std::size_t> udpBytes_;
  std::atomic<int> openConnections_{0};
};

// Scripts standing in for ping, log, dns-sd, xcrun and pkill, written into a
// temporary directory, and the tool table that points at them.
class FakeTools {
 public:
  FakeTools();

  // Every tool of the table points into the directory; the mesh-VPN tools are
  // looked for where nothing exists.
  ToolPaths paths() const;

  // Each run of a tool as its argument list, in the order the runs began.
  std::vector<std::vector<std::string>> runs(const std::string& tool) const;
  // Appends a line to what every running (and later) fake `log stream` prints.
  void emitLogLine(const std::string& line) const;

  const std::filesystem::path& directory() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Loopback addresses for the stand-in phones of one test binary: 127.0.0.<tag>
// first, then 127.<tag>.<n>.<tag>. Test cases run as parallel processes, and
// each takes the first address where its ports are free.
std::vector<std::string> loopbackCandidates(int tag);

// A physical profile reached at `address` over the manual route.
PairedDevice makePhoneProfile(const std::string& id, const std::string& name, const std::string& udid,
                              const std::string& address, std::optional<int> lastKnownPairingPort = std::nullopt);
// Stores profiles where the device monitor loads them from.
void storeProfiles(UserDefaults& defaults, const std::vector<PairedDevice>& profiles);

// True when something accepts TCP connections on address:port.
bool acceptsConnections(const std::string& address, int port);
// Sends data over TCP to address:port and reads as many bytes back; what came back.
std::string tcpRoundTrip(const std::string& address, int port, const std::string& data);
// Sends one datagram to address:port and waits briefly for the answer; what came back.
std::string udpRoundTrip(const std::string& address, int port, const std::string& data);

// Runs the awaitable on the main executor and drives the main context until it
// has finished (a bounded wait; the test fails when it runs out).
inline bool runOnMain(asio::awaitable<void> work, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(mainExecutor(), std::move(work), [done](std::exception_ptr) { *done = true; });
  return waitUntil([&] { return *done; }, limit);
}

// Starts the awaitable on the main executor without waiting for it; the flag
// turns true when it has finished.
inline std::shared_ptr<bool> spawnOnMain(asio::awaitable<void> work) {
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(mainExecutor(), std::move(work), [done](std::exception_ptr) { *done = true; });
  return done;
}

// The messages the diagnostic log recorded after this object was made.
class LogWatch {
 public:
  LogWatch() : before_(QuorvaneLogger::shared().logs()) {}
  std::vector<std::string> messages() const {
    const auto now = QuorvaneLogger::shared().logs();
    std::size_t from = 0;
    if (!before_.empty()) {
      for (std::size_t i = now.size(); i-- > 0;) {
        if (now[i] == before_.back()) {
          from = i + 1;
          break;
        }
      }
    }
    std::vector<std::string> out;
    for (std::size_t i = from; i < now.size(); ++i) out.push_back(messageOf(now[i]));
    return out;
  }
  std::size_t count(const std::string& message) const {
    std::size_t n = 0;
    for (const auto& m : messages()) n += m == message;
    return n;
  }
  bool contains(const std::string& message) const { return count(message) > 0; }

 private:
  // "[time] [LEVEL] [CATEGORY] message"
  static std::string messageOf(const std::string& line) {
    std::size_t at = 0;
    for (int i = 0; i < 3 && at != std::string::npos; ++i) {
      at = line.find("] ", at);
      if (at != std::string::npos) at += 2;
    }
    return at == std::string::npos ? line : line.substr(at);
  }
  std::vector<std::string> before_;
};

// An engine over its own device list, probe service, store and fake tools,
// with relays on 127.0.0.1 and a path monitor the test drives by hand.
class BridgeRig {
 public:
  // The lockdown relay takes any free port unless told otherwise: 62078 on
  // 127.0.0.1 is shared by every test binary running at the same time.
  explicit BridgeRig(const std::vector<PairedDevice>& profiles,
                     std::chrono::milliseconds recoveryDelay = std::chrono::seconds(2),
                     std::uint16_t preferredLockdownPort = 0,
                     std::chrono::milliseconds telemetryInterval = SessionTimings{}.telemetryInterval)
      : toolPaths_(tools.paths()) {
    storeProfiles(*defaults, profiles);
    monitor = std::make_unique<CoreDeviceMonitor>(defaults);
    VPNProviderManager::Dependencies probes;
    probes.defaults = defaults;
    vpn = std::make_unique<VPNProviderManager>(probes);

    BridgeEngine::Dependencies deps;
    deps.defaults = defaults;
    deps.deviceMonitor = monitor.get();
    deps.network.isConnected = [this] { return connected; };
    deps.network.isVPNActive = [this] { return vpnActive; };
    deps.network.installPathChangeHandler = [this](std::function<void()> handler) { pathChanged = std::move(handler); };
    deps.sessionEnvironment.vpnManager = vpn.get();
    deps.sessionEnvironment.deviceMonitor = monitor.get();
    deps.sessionEnvironment.resolveLocalLANIP = [] { return std::optional<PrimaryLANAddress>({"lo", "127.0.0.1"}); };
    deps.sessionEnvironment.relayListenAddress = "127.0.0.1";
    deps.sessionEnvironment.preferredLockdownPort = preferredLockdownPort;
    // The fake dns-sd never fails, so there is nothing to wait for.
    deps.sessionEnvironment.timings.bonjourSettle = std::chrono::milliseconds(20);
    deps.sessionEnvironment.timings.telemetryInterval = telemetryInterval;
    deps.networkRecoveryDelay = recoveryDelay;
    deps_ = deps;
    engine = std::make_unique<BridgeEngine>(std::move(deps));
  }

  // A new engine over the same store and device list, as after a relaunch.
  void relaunch() {
    engine.reset();
    engine = std::make_unique<BridgeEngine>(deps_);
  }

  ~BridgeRig() {
    // Nothing may outlive the test: stop whatever is still held, then let the
    // children of the sessions end.
    if (!engine->activeSessions->empty()) runOnMain(engine->stopAllBridgesForTermination());
    waitUntil([] { return childProcesses().empty(); }, std::chrono::seconds(10));
  }

  std::optional<std::vector<std::string>> savedIDs() const {
    return defaults->stringList(BridgeEngine::activeBridgeIDsStorageKey);
  }

  FakeTools tools;

 private:
  ScopedToolPaths toolPaths_;
  BridgeEngine::Dependencies deps_;

 public:
  std::shared_ptr<UserDefaults> defaults = UserDefaults::makeInMemory();
  std::unique_ptr<CoreDeviceMonitor> monitor;
  std::unique_ptr<VPNProviderManager> vpn;
  bool connected = true;
  bool vpnActive = false;
  std::function<void()> pathChanged;
  std::unique_ptr<BridgeEngine> engine;
};

}  // namespace quorvane::test
