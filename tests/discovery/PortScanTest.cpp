// Connect probes and the batched scanner against real loopback listeners.
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "discovery/PortProbe.h"
#include "discovery/VPNProviderManager.h"
#include "discovery/ProbeTestSupport.h"
#include "model/QuorvaneLogger.h"
#include "platform/UserDefaults.h"

namespace quorvane {
namespace {

using test::awaitOnMain;
using test::LoopbackListener;

// A port on the address with nothing listening (taken from the system, then freed).
int freedPort(const std::string& address) {
  LoopbackListener reserve(address, 0);
  return reserve.port();
}

VPNProviderManager::Dependencies quietDependencies() {
  VPNProviderManager::Dependencies deps;
  deps.defaults = UserDefaults::makeInMemory();
  deps.interfaceAddresses = [] { return std::optional<std::vector<InterfaceAddress>>(std::vector<InterfaceAddress>{}); };
  return deps;
}

TEST(PortScanTest, ConnectProbeReportsOpenAndClosedPorts) {
  const std::string address = "127.77.2.1";
  LoopbackListener listener(address, 0);
  ASSERT_TRUE(listener.ok());
  const int closed = freedPort(address);
  VPNProviderManager manager(quietDependencies());

  const auto open = awaitOnMain(manager.probePortWithLatency(" \t127.77.2.1\r\n", listener.port(), 1.0));
  EXPECT_TRUE(open.isOpen);
  EXPECT_GE(open.rttMs, 0.1);  // never below the floor, however fast loopback is

  EXPECT_EQ(awaitOnMain(manager.probePortWithLatency(address, closed, 1.0)), (VPNProviderManager::PortProbeResult{}));
  EXPECT_TRUE(awaitOnMain(manager.probePort(address, listener.port(), 0.5)));
}

TEST(PortScanTest, ConnectProbeRefusesBadInputWithoutConnecting) {
  const std::string address = "127.77.2.2";
  LoopbackListener listener(address, 0);
  ASSERT_TRUE(listener.ok());
  const int port = listener.port();
  struct Case {
    const char* name;
    std::string ip;
    int port;
    double timeout;
  };
  const Case cases[] = {
      {"blank address", "   \n", port, 1.0},
      {"host name", "localhost", port, 1.0},
      {"IPv6", "::1", port, 1.0},
      {"port above range", address, 70000, 1.0},
      {"negative port", address, -1, 1.0},
      {"negative time-out", address, port, -0.5},
      {"time-out not a number", address, port, std::nan("")},
      {"infinite time-out", address, port, std::numeric_limits<double>::infinity()},
      {"time-out beyond 32-bit milliseconds", address, port, 2147483.648},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectProbe(trimmedAddress(c.ip), c.port, c.timeout).isOpen, false) << c.name;
  }
  // The same listener is reachable with sound arguments.
  EXPECT_TRUE(connectProbe(address, port, 2147483.647).isOpen);
}

// A socket bound to 127.0.0.1:P that connects to 127.0.0.1:P meets itself (TCP
// simultaneous open): connect succeeds with nothing listening. This is what a
// probe of one of the machine's own addresses runs into when the kernel picks
// the target port as the source port.
int socketBoundTo(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

sockaddr_in endpoint(const std::string& address, int port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
  return target;
}

TEST(PortScanTest, AConnectionToItselfIsNotAnOpenPort) {
  const std::string self = "127.0.0.1";
  // The fixture really produces a connection: a plain blocking connect succeeds.
  {
    const int port = freedPort(self);
    const int fd = socketBoundTo(self, port);
    ASSERT_GE(fd, 0);
    const auto target = endpoint(self, port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)), 0);
    EXPECT_TRUE(isConnectedToItself(fd));
    ::close(fd);
  }
  const int port = freedPort(self);
  const int fd = socketBoundTo(self, port);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(connectProbeOnSocket(fd, endpoint(self, port), 1000).isOpen);

  // The scanner, with its sockets bound the same way for two of its ports,
  // reports only the port that something listens on.
  LoopbackListener listener(self, 0);
  ASSERT_TRUE(listener.ok());
  const int selfA = freedPort(self);
  const int selfB = freedPort(self);
  const auto outcome = scanPorts(self, {selfA, listener.port(), selfB}, 1000, 16, nullptr, [&](int p) {
    return (p == selfA || p == selfB) ? socketBoundTo(self, p) : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  });
  EXPECT_EQ(outcome.openPorts, std::vector<int>{listener.port()});
  EXPECT_TRUE(outcome.complete);
}

TEST(PortScanTest, ScannerReportsEachOpenPortOnceAscendingAcrossBatches) {
  const std::string address = "127.77.2.3";
  LoopbackListener a(address, 0), b(address, 0), c(address, 0);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  std::vector<int> ports;
  for (int i = 0; i < 40; ++i) ports.push_back(freedPort(address));
  // Listeners spread over three batches of 16, in descending order, one twice,
  // plus entries no scan may connect to.
  std::vector<int> expected{a.port(), b.port(), c.port()};
  std::sort(expected.begin(), expected.end());
  ports[2] = expected[2];
  ports[20] = expected[1];
  ports[21] = expected[1];
  ports[37] = expected[0];
  ports.insert(ports.end(), {0, 70000, -5});

  VPNProviderManager manager(quietDependencies());
  EXPECT_EQ(awaitOnMain(manager.scanOpenPorts(" " + address + "\n", ports, 1000, 1)), expected);
}

TEST(PortScanTest, ScannerReturnsNothingForInputItCannotScan) {
  const std::string address = "127.77.2.4";
  LoopbackListener listener(address, 0);
  ASSERT_TRUE(listener.ok());
  VPNProviderManager manager(quietDependencies());
  EXPECT_TRUE(awaitOnMain(manager.scanOpenPorts(address, {}, 500, 16)).empty());
  EXPECT_TRUE(awaitOnMain(manager.scanOpenPorts("  ", {listener.port()}, 500, 16)).empty());
  EXPECT_TRUE(awaitOnMain(manager.scanOpenPorts(address, {listener.port()}, -1, 16)).empty());
  EXPECT_TRUE(awaitOnMain(manager.scanOpenPorts("localhost", {listener.port()}, 500, 16)).empty());
  EXPECT_EQ(awaitOnMain(manager.scanOpenPorts(address, {listener.port()}, 500, 16)), std::vector<int>{listener.port()});
}

// A listener whose accept queue is full drops further SYNs: its port stays
// silent until the prober gives up.
class SilentPort {
 public:
  explicit SilentPort(const std::string& address) : listener_(address, 0, /*backlog=*/0) {
    if (!listener_.ok()) return;
    for (int i = 0; i < 2; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const auto target = endpoint(address, listener_.port());
      ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
      fillers_.push_back(fd);
    }
    pollfd first{fillers_[0], POLLOUT, 0};
    ok_ = ::poll(&first, 1, 2000) == 1;
  }
  ~SilentPort() {
    for (int fd : fillers_) ::close(fd);
  }
  bool ok() const { return ok_; }
  int port() const { return listener_.port(); }

 private:
  LoopbackListener listener_;
  std::vector<int> fillers_;
  bool ok_ = false;
};

TEST(PortScanTest, SilentPortCountsAsClosedAndRefusalsDoNotWaitForTheDeadline) {
  const std::string address = "127.77.2.5";
  SilentPort silent(address);
  ASSERT_TRUE(silent.ok());
  LoopbackListener open(address, 0);
  ASSERT_TRUE(open.ok());
  const int closed = freedPort(address);

  VPNProviderManager manager(quietDependencies());
  EXPECT_EQ(awaitOnMain(manager.scanOpenPorts(address, {silent.port(), open.port(), closed}, 300, 16)),
            std::vector<int>{open.port()});

  // Ports that all answer at once end their batch long before a one-minute
  // deadline; waiting for it would outlast the bound of this wait.
  std::vector<int> refused;
  for (int i = 0; i < 20; ++i) refused.push_back(freedPort(address));
  refused.push_back(open.port());
  EXPECT_EQ(awaitOnMain(manager.scanOpenPorts(address, refused, 60000, 64), std::chrono::seconds(10)),
            std::vector<int>{open.port()});
}

TEST(PortScanTest, BatchSizeIsHeldBetween16And256Sockets) {
  // Every entry is the silent port, so each batch keeps all its sockets
  // connecting until its (short) deadline.
  SilentPort silent("127.77.2.6");
  ASSERT_TRUE(silent.ok());
  const std::vector<int> ports(300, silent.port());
  for (const auto& [requested, expectedBatch] : {std::pair{1, 16}, std::pair{1000, 256}, std::pair{48, 48}}) {
    const int baseline = test::openDescriptorCount();
    int peak = 0;
    const auto outcome = scanPorts("127.77.2.6", ports, 30, requested, nullptr, [&](int) {
      peak = std::max(peak, test::openDescriptorCount() - baseline);
      return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    });
    EXPECT_TRUE(outcome.openPorts.empty());
    EXPECT_EQ(outcome.portsProbed, ports.size());
    // peak counts the sockets of the batch already open when the next is made.
    EXPECT_GE(peak, expectedBatch - 1) << requested;
    EXPECT_LE(peak, expectedBatch + 3) << requested;  // a few descriptors of other threads
  }
}

// Lowers this process's descriptor limit so that only a few more can be opened.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int headroom) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    std::vector<bool> used(4096, false);
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (auto* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd >= 0 && fd < static_cast<int>(used.size())) used[fd] = true;
      }
      ::closedir(dir);
    }
    // The limit sits just above the headroom-th free descriptor number.
    int limit = 0;
    for (int free = 0; limit < static_cast<int>(used.size()) && free < headroom; ++limit) {
      if (!used[limit]) ++free;
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    applied_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  bool applied() const { return applied_; }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
  bool applied_ = false;
};

// A scan of many batches runs on its own thread alone: it starts no other
// thread, and the descriptors it holds are one batch's sockets at most, so
// near the descriptor limit nothing but the batch itself competes for them.
TEST(PortScanTest, AScanOfManyBatchesStartsNoThreadAndHoldsOneBatchAtMost) {
  const std::string address = "127.77.2.8";
  SilentPort silent(address);
  ASSERT_TRUE(silent.ok());
  LoopbackListener open(address, 0);
  ASSERT_TRUE(open.ok());
  std::vector<int> ports(5 * 64, silent.port());
  ports.push_back(open.port());

  const int threads = test::threadCount();
  const int descriptors = test::openDescriptorCount();
  std::atomic<bool> done{false};
  PortScanOutcome outcome;
  std::thread scanner([&] {
    // Long enough per batch that a sampler on a loaded machine still sees one.
    outcome = scanPorts(address, ports, 200, 64);
    done = true;
  });
  int peakThreads = 0, peakDescriptors = 0;
  while (!done.load()) {
    peakThreads = std::max(peakThreads, test::threadCount() - threads);
    peakDescriptors = std::max(peakDescriptors, test::openDescriptorCount() - descriptors);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  scanner.join();
  EXPECT_EQ(outcome.openPorts, std::vector<int>{open.port()});
  EXPECT_TRUE(outcome.complete);
  EXPECT_EQ(peakThreads, 1);  // the scanner itself
  EXPECT_GT(peakDescriptors, 32);
  EXPECT_LE(peakDescriptors, 64 + 2);  // the directory listing that counts them
}

TEST(PortScanTest, RunningOutOfDescriptorsStopsTheScanInsteadOfReportingClosedPorts) {
  const std::string address = "127.77.2.7";
  LoopbackListener early(address, 0), late(address, 0);
  ASSERT_TRUE(early.ok() && late.ok());
  // Connections to the silent port hold their descriptors until the deadline.
  SilentPort silent(address);
  ASSERT_TRUE(silent.ok());
  std::vector<int> ports{early.port()};
  for (int i = 0; i < 60; ++i) ports.push_back(silent.port());
  ports.push_back(late.port());

  PortScanOutcome outcome;
  {
    DescriptorLimit limit(6);
    ASSERT_TRUE(limit.applied());
    outcome = scanPorts(address, ports, 100, 64);
  }
  EXPECT_FALSE(outcome.complete);
  EXPECT_EQ(outcome.stopError, EMFILE);
  EXPECT_LT(outcome.portsProbed, ports.size());
  // What was probed before the limit still counts; the late port was never probed.
  EXPECT_EQ(outcome.openPorts, std::vector<int>{early.port()});

  const auto logs = QuorvaneLogger::shared().logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& line) {
    return line.find("Port scan of " + address + " stopped after") != std::string::npos;
  }));

  // A scan of many batches stops the same way.
  std::vector<int> many(300, silent.port());
  many.push_back(late.port());
  {
    DescriptorLimit limit(20);
    ASSERT_TRUE(limit.applied());
    outcome = scanPorts(address, many, 100, 64);
  }
  EXPECT_FALSE(outcome.complete);
  EXPECT_EQ(outcome.stopError, EMFILE);
  EXPECT_LT(outcome.portsProbed, many.size());
  EXPECT_TRUE(outcome.openPorts.empty());

  // With descriptors back the same scans are complete.
  EXPECT_EQ(scanPorts(address, many, 30, 64).openPorts, std::vector<int>{late.port()});
  const auto full = scanPorts(address, ports, 30, 64);
  EXPECT_TRUE(full.complete);
  EXPECT_EQ(full.openPorts, (std::vector<int>{std::min(early.port(), late.port()), std::max(early.port(), late.port())}));
}

}  // namespace
}  // namespace quorvane
