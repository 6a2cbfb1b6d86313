// The full RemotePairing and tunnel port discovery (lockdown probe, stages 1
// and 2, and the ephemeral fallback of stage 3) against a stand-in phone on
// 127.0.0.2, beside a plain scanner measured in the same run over the same
// ports: one thread, non-blocking connects checked once at once (poll with no
// wait: on loopback the answer is already there), the rest waited for with one
// poll, at most 256 sockets open, as the discovery's own limit. Run by hand;
// prints the ratios of wall time and of CPU time (the whole process, every
// thread) of the discovery to the plain scanner's.
// Traffic goes to 127.0.0.2 only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BenchOutput.h"
#include "discovery/PortProbe.h"
#include "discovery/VPNProviderManager.h"
#include "model/QuorvaneLogger.h"
#include "platform/Executors.h"
#include "platform/UserDefaults.h"

using namespace quorvane;
using Clock = std::chrono::steady_clock;

namespace {

const char* kPhone = "127.0.0.2";
constexpr auto kRunBound = std::chrono::seconds(60);

int listenOn(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, kPhone, &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || ::listen(fd, 512) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts and closes whatever connects, so the listeners never fill up.
void drain(std::vector<int> listeners, std::atomic<bool>& stop) {
  for (int fd : listeners) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int fd : listeners) {
    epoll_event ev{EPOLLIN, {.fd = fd}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  epoll_event events[16];
  while (!stop.load()) {
    const int n = ::epoll_wait(ep, events, 16, 50);
    for (int i = 0; i < n; ++i) {
      int client;
      while ((client = ::accept4(events[i].data.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) ::close(client);
    }
  }
  ::close(ep);
}

// The plain scanner: each connect checked once at once, the few that have not
// answered yet waited for together once 256 sockets are open or the list ends.
std::set<int> fastScan(const std::vector<int>& ports) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  ::inet_pton(AF_INET, kPhone, &target.sin_addr);
  std::set<int> open;
  std::vector<pollfd> pending;
  std::vector<int> pendingPorts;
  const auto judge = [&](const pollfd& entry, int port) {
    int error = 0;
    socklen_t length = sizeof(error);
    if ((entry.revents & POLLOUT) && !(entry.revents & (POLLERR | POLLHUP)) &&
        ::getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      open.insert(port);
    }
  };
  const auto waitPending = [&] {
    std::size_t unanswered = pending.size();
    while (unanswered > 0 && ::poll(pending.data(), pending.size(), 1000) > 0) {
      for (std::size_t i = 0; i < pending.size(); ++i) {
        if (pending[i].fd < 0 || pending[i].revents == 0) continue;
        judge(pending[i], pendingPorts[i]);
        ::close(pending[i].fd);
        pending[i].fd = -1;
        --unanswered;
      }
    }
    for (const auto& entry : pending) {
      if (entry.fd >= 0) ::close(entry.fd);
    }
    pending.clear();
    pendingPorts.clear();
  };
  for (int port : ports) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0) {
      open.insert(port);
      ::close(fd);
      continue;
    }
    if (errno != EINPROGRESS) {
      ::close(fd);
      continue;
    }
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, 0) == 1) {
      judge(entry, port);
      ::close(fd);
      continue;
    }
    pending.push_back(entry);
    pendingPorts.push_back(port);
    if (pending.size() == 256) waitPending();
  }
  waitPending();
  return open;
}

std::optional<VPNProviderManager::RemotePortDiscoveryResult> runDiscovery(VPNProviderManager& manager) {
  auto result = std::make_shared<std::optional<VPNProviderManager::RemotePortDiscoveryResult>>();
  asio::co_spawn(
      mainExecutor(),
      [&manager, result]() -> asio::awaitable<void> {
        *result = co_await manager.detectRemotePairingAndTunnelPorts(kPhone, std::nullopt, true);
      },
      asio::detached);
  if (!runMainUntil([&] { return result->has_value(); }, kRunBound)) return std::nullopt;
  return *result;
}

// Other programs may listen on 127.0.0.2 too; only a missed port is an error.
bool containsAll(const std::set<int>& found, const std::set<int>& expected) {
  return std::includes(found.begin(), found.end(), expected.begin(), expected.end());
}

std::string describe(const std::vector<int>& ports) {
  std::string text = "open";
  for (int port : ports) text += " " + std::to_string(port);
  return text;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

using quorvane::bench::fixed;

// CPU time of the whole process (every thread), in milliseconds.
double processCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

int main() {
  markMainThread();
  auto defaults = UserDefaults::makeInMemory();
  defaults->setBool(QuorvaneLogger::enabledKey, false);  // one discovery line per round is noise here
  UserDefaults::replaceStandard(defaults);
  startIoThread();

  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  // The phone: the lockdown port and a few ports that only the fallback stage
  // reaches, so the whole discovery runs.
  std::vector<int> listeners;
  std::vector<int> listening;
  for (int wanted : {62078, 50123, 60123, 63456}) {
    for (int port = wanted; port < wanted + 20; ++port) {
      if (const int fd = listenOn(port); fd >= 0) {
        listeners.push_back(fd);
        listening.push_back(port);
        break;
      }
    }
  }
  if (listening.empty() || listening.front() != 62078) {
    std::fprintf(stderr, "cannot listen on %s:62078\n", kPhone);
    return 1;
  }
  std::atomic<bool> stopDrain{false};
  std::thread drainer(drain, listeners, std::ref(stopDrain));

  std::vector<int> ports{kLockdownPort};
  for (const auto& stage : {discoveryStageOnePorts(std::nullopt), discoveryStageTwoPorts(), discoveryStageThreePorts()}) {
    ports.insert(ports.end(), stage.begin(), stage.end());
  }
  const std::set<int> expected(listening.begin(), listening.end());

  VPNProviderManager::Dependencies deps;
  deps.defaults = defaults;
  deps.interfaceAddresses = [] { return std::optional<std::vector<InterfaceAddress>>(std::vector<InterfaceAddress>{}); };
  VPNProviderManager manager(std::move(deps));

  constexpr int kRounds = 7;
  std::vector<double> discoveryWall, discoveryCpu, fastWall, fastCpu;
  bool ok = true;
  runDiscovery(manager);  // warm-up: thread pool, page faults
  fastScan(ports);
  for (int round = 0; round < kRounds && ok; ++round) {
    auto start = Clock::now();
    double cpu = processCpuMs();
    const auto found = runDiscovery(manager);
    discoveryWall.push_back(ms(Clock::now() - start));
    discoveryCpu.push_back(processCpuMs() - cpu);
    if (!found || !containsAll(std::set<int>(found->allOpenPorts.begin(), found->allOpenPorts.end()), expected)) {
      std::fprintf(stderr, "discovery: %s\n", found ? describe(found->allOpenPorts).c_str() : "time bound");
      ok = false;
    }

    start = Clock::now();
    cpu = processCpuMs();
    const auto open = fastScan(ports);
    fastWall.push_back(ms(Clock::now() - start));
    fastCpu.push_back(processCpuMs() - cpu);
    if (!containsAll(open, expected)) {
      std::fprintf(stderr, "plain scanner: %s\n", describe(std::vector<int>(open.begin(), open.end())).c_str());
      ok = false;
    }
  }
  stopDrain = true;
  drainer.join();
  if (!ok) {
    std::fprintf(stderr, "a run missed its time bound or disagreed on the open ports\n");
    return 1;
  }

  std::printf("ports: %zu on %s, open:", ports.size(), kPhone);
  for (int port : listening) std::printf(" %d", port);
  std::printf("\nrounds: %d, medians\n", kRounds);
  std::printf("discovery wall ms: %s\n", fixed(median(discoveryWall), 1).c_str());
  std::printf("fastscan wall ms: %s\n", fixed(median(fastWall), 1).c_str());
  std::printf("discovery cpu ms: %s\n", fixed(median(discoveryCpu), 1).c_str());
  std::printf("fastscan cpu ms: %s\n", fixed(median(fastCpu), 1).c_str());
  std::printf("discovery/fastscan wall: %s\n", fixed(median(discoveryWall) / median(fastWall), 2).c_str());
  std::printf("discovery/fastscan cpu: %s\n", fixed(median(discoveryCpu) / median(fastCpu), 2).c_str());
  stopIoThread();
  return 0;
}
