// Relay benchmark, run by hand: direct loopback, our TCP relay and socat as a
// peer relay, measured in one run on the same machine.
//
//   bulk throughput  2 GiB one way per run, three runs each, the median kept
//   round trips      1-byte ping-pong, 20,000 per path in interleaved runs,
//                    median and 99th percentile
//   idle memory      resident memory per idle relayed pair with 2,000 open
//
// Every figure is printed on its own line, every ratio too. Traffic stays on
// 127.0.0.0/8; every loop is bounded in count and in time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/LocalPortForwarder.h"
#include "model/QuorvaneLogger.h"
#include "platform/Executors.h"
#include "platform/UserDefaults.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kPhone = "127.0.4.21";
constexpr const char* kRelayHost = "127.0.0.1";
constexpr std::uint64_t kBulkBytes = 2ULL << 30;
constexpr std::size_t kWriteChunk = 256 * 1024;
constexpr int kBulkRuns = 3;
constexpr int kRttWarmup = 1000;
constexpr int kRttRounds = 5000;
// Round trips are taken in interleaved runs, so a passing burst of load on a
// shared machine falls on every path alike.
constexpr int kRttRuns = 4;
constexpr int kIdlePairs = 2000;
constexpr int kIoTimeoutMs = 20000;

std::string fixed(double value, int precision = 2) {
  char text[64];
  auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, precision);
  return std::string(text, result.ptr);
}

void line(const std::string& name, const std::string& value) { std::printf("%s: %s\n", name.c_str(), value.c_str()); std::fflush(stdout); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "relay_bench: %s (%s)\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

sockaddr_in ipv4(const char* address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  return sa;
}

void setTimeouts(int fd) {
  timeval tv{kIoTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int listenOn(const char* address, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto sa = ipv4(address, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) fail("phone listen");
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// Connects, retrying briefly while a freshly started relay is not listening yet.
int connectTo(const char* address, std::uint16_t port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto sa = ipv4(address, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      setTimeouts(fd);
      noDelay(fd);
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  fail("connect");
}

int acceptOne(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, kIoTimeoutMs) <= 0) fail("accept timed out");
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) fail("accept");
  setTimeouts(fd);
  noDelay(fd);
  return fd;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// --- the three paths --------------------------------------------------------

struct Path {
  std::string name;
  const char* host;
  std::uint16_t port;
};

// Bytes per second from the sender's first write to the receiver's end of stream.
double bulkThroughput(const Path& path, int phone) {
  std::uint64_t received = 0;
  Clock::time_point finished;
  std::thread receiver([&] {
    int fd = acceptOne(phone);
    std::vector<char> buffer(kWriteChunk);
    for (;;) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received += static_cast<std::uint64_t>(n);
    }
    finished = Clock::now();
    ::close(fd);
  });
  int fd = connectTo(path.host, path.port);
  std::vector<char> chunk(kWriteChunk, 'x');
  const auto started = Clock::now();
  for (std::uint64_t sent = 0; sent < kBulkBytes; sent += chunk.size()) {
    if (!writeAll(fd, chunk.data(), chunk.size())) break;
  }
  ::shutdown(fd, SHUT_WR);
  receiver.join();
  ::close(fd);
  if (received != kBulkBytes) fail(path.name + ": received " + std::to_string(received) + " bytes");
  return static_cast<double>(received) / std::chrono::duration<double>(finished - started).count();
}

struct RoundTrips {
  double medianUs = 0;
  double p99Us = 0;
};

void roundTrips(const Path& path, int phone, std::vector<double>& samples) {
  std::thread echo([&] {
    int fd = acceptOne(phone);
    char byte;
    while (::recv(fd, &byte, 1, 0) == 1) {
      if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
    }
    ::close(fd);
  });
  int fd = connectTo(path.host, path.port);
  char byte = 'r';
  for (int i = 0; i < kRttWarmup + kRttRounds; ++i) {
    const auto before = Clock::now();
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &byte, 1, 0) != 1) fail(path.name + ": round trip");
    const auto after = Clock::now();
    if (i >= kRttWarmup) samples.push_back(std::chrono::duration<double, std::micro>(after - before).count());
  }
  ::close(fd);
  echo.join();
}

RoundTrips percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// --- socat ------------------------------------------------------------------

std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto sa = ipv4(kRelayHost, 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

bool portBound(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto sa = ipv4(kRelayHost, port);
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

// socat in its own process group, so its per-connection children end with it.
pid_t startSocat(std::uint16_t listenPort, std::uint16_t phonePort) {
  std::string listen = "TCP4-LISTEN:" + std::to_string(listenPort) + ",bind=" + kRelayHost + ",reuseaddr,fork,nodelay";
  std::string target = std::string("TCP4:") + kPhone + ":" + std::to_string(phonePort) + ",nodelay";
  std::vector<char*> argv{const_cast<char*>("socat"), listen.data(), target.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, "/usr/bin/socat", &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    errno = error;
    return -1;
  }
  const auto deadline = Clock::now() + 5s;
  while (!portBound(listenPort) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return pid;
}

void stopSocat(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// --- the relay --------------------------------------------------------------

std::uint16_t startRelay(quorvane::LocalPortForwarder& relay, std::uint16_t phonePort) {
  std::optional<std::uint16_t> port;
  bool done = false;
  asio::co_spawn(quorvane::mainExecutor(), relay.start(0, kPhone, phonePort),
                 [&](std::exception_ptr error, std::uint16_t bound) {
                   if (!error) port = bound;
                   done = true;
                 });
  quorvane::runMainUntil([&] { return done; }, 5s);
  if (!port) fail("relay start");
  return *port;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Resident memory added per idle relayed pair, in KiB, with kIdlePairs open.
double idlePairKiB(int phone, std::uint16_t phonePort) {
  quorvane::LocalPortForwarder relay(
      quorvane::LocalPortForwarder::Options{asio::ip::make_address(kRelayHost), std::chrono::seconds(10)});
  const std::uint16_t port = startRelay(relay, phonePort);
  std::vector<int> clients, upstreams;
  clients.reserve(kIdlePairs);
  upstreams.reserve(kIdlePairs);
  // One warm-up pair, so the relay's first-use allocations are in the baseline.
  {
    int client = connectTo(kRelayHost, port);
    int upstream = acceptOne(phone);
    char byte = 'w';
    writeAll(client, &byte, 1);
    ::recv(upstream, &byte, 1, 0);
    ::close(client);
    ::close(upstream);
    quorvane::runMainUntil([&] { return relay.activeConnectionCount() == 0; }, 5s);
  }
  const long before = residentBytes();
  for (int i = 0; i < kIdlePairs; ++i) {
    clients.push_back(connectTo(kRelayHost, port));
    upstreams.push_back(acceptOne(phone));
  }
  // One byte each way through every pair: an idle pair is one that has been used.
  for (int i = 0; i < kIdlePairs; ++i) {
    char byte = 'i';
    if (!writeAll(clients[i], &byte, 1) || ::recv(upstreams[i], &byte, 1, 0) != 1) fail("idle pair request");
    if (!writeAll(upstreams[i], &byte, 1) || ::recv(clients[i], &byte, 1, 0) != 1) fail("idle pair answer");
  }
  if (relay.activeConnectionCount() != kIdlePairs) fail("idle pairs not all relayed");
  const long after = residentBytes();
  for (int fd : clients) ::close(fd);
  for (int fd : upstreams) ::close(fd);
  relay.stop();
  return static_cast<double>(after - before) / kIdlePairs / 1024.0;
}

}  // namespace

// An optional first argument names the only part to run: "throughput", "rtt"
// or "idle".
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  auto wanted = [&](const char* part) { return only.empty() || only == part; };
  std::signal(SIGPIPE, SIG_IGN);
  // Four descriptors per relayed pair live in this one process (client,
  // both relay ends, the phone's end).
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4 * kIdlePairs + 1024);
  ::setrlimit(RLIMIT_NOFILE, &limit);

  quorvane::markMainThread();
  quorvane::UserDefaults::replaceStandard(quorvane::UserDefaults::makeInMemory());
  quorvane::startIoThread();
  // Thousands of per-connection lines would only measure the terminal.
  quorvane::QuorvaneLogger::shared().setLoggingEnabled(false);

  std::uint16_t phonePort = 0;
  const int phone = listenOn(kPhone, phonePort);

  quorvane::LocalPortForwarder relay(
      quorvane::LocalPortForwarder::Options{asio::ip::make_address(kRelayHost), std::chrono::seconds(10)});
  const std::uint16_t relayPort = startRelay(relay, phonePort);
  const std::uint16_t socatPort = freePort();
  const pid_t socat = startSocat(socatPort, phonePort);
  if (socat <= 0) fail("socat could not be started");

  const std::vector<Path> paths{{"direct", kPhone, phonePort}, {"relay", kRelayHost, relayPort},
                                {"socat", kRelayHost, socatPort}};
  std::vector<std::vector<double>> throughput(paths.size());
  for (int run = 0; run < (wanted("throughput") ? kBulkRuns : 0); ++run) {
    for (std::size_t i = 0; i < paths.size(); ++i) throughput[i].push_back(bulkThroughput(paths[i], phone));
  }
  std::vector<double> mibPerSecond;
  for (std::size_t i = 0; i < paths.size() && wanted("throughput"); ++i) {
    mibPerSecond.push_back(median(throughput[i]) / (1024.0 * 1024.0));
    line("throughput " + paths[i].name + " MiB/s", fixed(mibPerSecond.back(), 0));
  }
  if (wanted("throughput")) {
    line("throughput relay/direct", fixed(mibPerSecond[1] / mibPerSecond[0]));
    line("throughput relay/socat", fixed(mibPerSecond[1] / mibPerSecond[2]));
  }

  if (wanted("rtt")) {
    std::vector<std::vector<double>> samples(paths.size());
    for (int run = 0; run < kRttRuns; ++run) {
      for (std::size_t i = 0; i < paths.size(); ++i) roundTrips(paths[i], phone, samples[i]);
    }
    std::vector<RoundTrips> rtts;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const Path& path = paths[i];
      rtts.push_back(percentiles(samples[i]));
      line("rtt " + path.name + " median-us", fixed(rtts.back().medianUs));
      line("rtt " + path.name + " p99-us", fixed(rtts.back().p99Us));
    }
    line("rtt-added-median-us", fixed(rtts[1].medianUs - rtts[0].medianUs));
    line("rtt-added-median-us socat", fixed(rtts[2].medianUs - rtts[0].medianUs));
  }

  stopSocat(socat);
  relay.stop();
  if (wanted("idle")) line("idle-pair-kib", fixed(idlePairKiB(phone, phonePort)));

  ::close(phone);
  quorvane::stopIoThread();
  return 0;
}
