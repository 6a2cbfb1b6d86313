// The full RemotePairing and tunnel port discovery (lockdown probe, stages 1
// and 2, and the ephemeral fallback of stage 3) against a stand-in phone on
// 127.0.0.2, beside the physical limit measured in the same run: a plain loop
// of non-blocking connects over the same ports with as many connections in
// flight as the descriptor limit allows (and smaller windows), on one thread
// and on one thread per core. Run by hand; prints the ratio of the discovery
// to the fastest of those loops.
// Traffic goes to 127.0.0.2 only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// Connects to every port with up to `window` connections in flight; returns
// the open ports, or nothing when the run hit its time bound.
std::optional<std::set<int>> connectLoop(const std::vector<int>& ports, std::size_t window, Clock::time_point bound) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  ::inet_pton(AF_INET, kPhone, &target.sin_addr);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::set<int> open;
  std::size_t next = 0;
  std::size_t inFlight = 0;
  std::vector<epoll_event> events(std::max<std::size_t>(window, 1));
  const auto finish = [&](int fd, int port, bool connected) {
    int error = 0;
    socklen_t length = sizeof(error);
    if (connected || (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)) open.insert(port);
    ::close(fd);
  };
  while (next < ports.size() || inFlight > 0) {
    if (Clock::now() > bound) {
      ::close(ep);
      return std::nullopt;
    }
    while (next < ports.size() && inFlight < window) {
      const int port = ports[next++];
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        --next;
        break;
      }
      target.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0) {
        finish(fd, port, true);
      } else if (errno == EINPROGRESS) {
        epoll_event ev{EPOLLOUT, {.u64 = (static_cast<std::uint64_t>(port) << 32) | static_cast<std::uint32_t>(fd)}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        ++inFlight;
      } else {
        ::close(fd);
      }
    }
    if (inFlight == 0) continue;
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    for (int i = 0; i < n; ++i) {
      const int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
      const int port = static_cast<int>(events[i].data.u64 >> 32);
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      finish(fd, port, false);
      --inFlight;
    }
  }
  ::close(ep);
  return open;
}

// The same loop split over `threads` threads, each with its share of the window.
std::optional<std::set<int>> parallelConnectLoop(const std::vector<int>& ports, std::size_t window,
                                                 unsigned threads, Clock::time_point bound) {
  std::vector<std::vector<int>> shares(threads);
  for (std::size_t i = 0; i < ports.size(); ++i) shares[i % threads].push_back(ports[i]);
  std::mutex mutex;
  std::set<int> open;
  bool complete = true;
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto found = connectLoop(shares[t], std::max<std::size_t>(1, window / threads), bound);
      std::lock_guard lock(mutex);
      if (!found) complete = false;
      else open.insert(found->begin(), found->end());
    });
  }
  for (auto& w : workers) w.join();
  if (!complete) return std::nullopt;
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

std::string fixed(double value, int decimals) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals);
  return ec == std::errc() ? std::string(buffer, end) : "?";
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
  const std::size_t window = static_cast<std::size_t>(std::min<rlim_t>(files.rlim_cur - 256, 16384));
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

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

  // The limit is the fastest of several shapes of the loop: one thread or one
  // per core, each with the largest window the descriptor limit allows and
  // with smaller ones (a huge window is not always the quickest on loopback).
  struct Shape {
    unsigned threads;
    std::size_t window;
    std::vector<double> times;
  };
  std::vector<Shape> shapes;
  for (unsigned threads : {1u, cores}) {
    for (std::size_t w : {std::size_t{256} * threads, std::size_t{1024} * threads, window}) {
      if (w <= window) shapes.push_back({threads, w, {}});
    }
  }

  constexpr int kRounds = 7;
  std::vector<double> discovery;
  bool ok = true;
  runDiscovery(manager);  // warm-up: thread pool, page faults
  for (int round = 0; round < kRounds && ok; ++round) {
    auto start = Clock::now();
    const auto found = runDiscovery(manager);
    discovery.push_back(ms(Clock::now() - start));
    if (!found || !containsAll(std::set<int>(found->allOpenPorts.begin(), found->allOpenPorts.end()), expected)) {
      std::fprintf(stderr, "discovery: %s\n", found ? describe(found->allOpenPorts).c_str() : "time bound");
      ok = false;
    }

    for (auto& shape : shapes) {
      start = Clock::now();
      const auto open = shape.threads == 1 ? connectLoop(ports, shape.window, start + kRunBound)
                                           : parallelConnectLoop(ports, shape.window, shape.threads, start + kRunBound);
      shape.times.push_back(ms(Clock::now() - start));
      if (!open || !containsAll(*open, expected)) {
        std::fprintf(stderr, "loop of %u thread(s), %zu in flight: %s\n", shape.threads, shape.window,
                     open ? describe(std::vector<int>(open->begin(), open->end())).c_str() : "time bound");
        ok = false;
      }
    }
  }
  stopDrain = true;
  drainer.join();
  if (!ok) {
    std::fprintf(stderr, "a run missed its time bound or disagreed on the open ports\n");
    return 1;
  }

  const double d = median(discovery);
  double limit = 1e300;
  std::printf("ports: %zu on %s, open:", ports.size(), kPhone);
  for (int port : listening) std::printf(" %d", port);
  std::printf("\nrounds: %d, medians in ms\n", kRounds);
  std::printf("discovery (lockdown probe + stages 1-3): %s\n", fixed(d, 1).c_str());
  for (const auto& shape : shapes) {
    const double m = median(shape.times);
    limit = std::min(limit, m);
    std::printf("limit loop, %u thread(s), %zu in flight: %s\n", shape.threads, shape.window, fixed(m, 1).c_str());
  }
  std::printf("discovery/limit: %s\n", fixed(d / limit, 2).c_str());
  return 0;
}
