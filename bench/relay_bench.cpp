// Relay benchmark, run by hand: direct loopback, our relays and socat as the
// relay a user would pick instead (with the 128 KiB buffer a user tunes it to),
// measured side by side in one run on the same machine.
//
//   tcp1       one stream, 2 GiB one way, three runs per path, median kept
//   tcp8       eight streams at once, 512 MiB each, three runs, median kept
//   rtt        1-byte ping-pong, 5,000 per path in four interleaved runs
//   conn       connect, one byte each way, close, from several client threads
//              for one second, three interleaved runs, median kept
//   udp        64-byte datagrams from one sender, flat out and paced at
//              100,000 a second, delivered counts and loss
//   idle       resident memory, descriptors and CPU per idle relayed pair,
//              with 2,000 pairs open
//
// Every figure is printed on its own line, every ratio too. Traffic stays on
// 127.0.0.0/8; every loop is bounded in count and in time.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchOutput.h"
#include "bridge/LocalPortForwarder.h"
#include "bridge/LocalUDPForwarder.h"
#include "model/QuorvaneLogger.h"
#include "platform/Executors.h"
#include "platform/UserDefaults.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kPhone = "127.0.4.21";
constexpr const char* kRelayHost = "127.0.0.1";
constexpr std::uint64_t kOneStreamBytes = 2ULL << 30;
constexpr int kManyStreams = 8;
constexpr std::uint64_t kManyStreamBytes = 512ULL << 20;
constexpr std::size_t kWriteChunk = 256 * 1024;
constexpr int kBulkRuns = 3;
constexpr int kRttWarmup = 1000;
constexpr int kRttRounds = 5000;
// Round trips and connection rates are taken in interleaved runs, so a passing
// burst of load on a shared machine falls on every path alike.
constexpr int kRttRuns = 4;
constexpr int kConnRuns = 3;
constexpr auto kConnDuration = 1s;
constexpr std::size_t kDatagram = 64;
constexpr auto kUdpDuration = 1s;
constexpr int kPacedRate = 100000;
constexpr int kUdpRuns = 3;
constexpr int kIdlePairs = 2000;
constexpr int kIoTimeoutMs = 20000;
constexpr int kSocatBuffer = 131072;

using quorvane::bench::fail;
using quorvane::bench::fixed;
using quorvane::bench::line;

// The cores this process may run on (taskset narrows them).
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

sockaddr_in ipv4(const char* address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  return sa;
}

std::uint16_t boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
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
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto sa = ipv4(address, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) fail("phone listen");
  port = boundPort(fd);
  return fd;
}

// Connects, retrying briefly while a freshly started relay is not listening yet.
int connectTo(const char* address, std::uint16_t port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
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

int openDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count - 1;  // the directory's own descriptor
}

// CPU time of the whole process (all threads), in seconds.
double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- the paths --------------------------------------------------------------

struct Path {
  std::string name;
  const char* host;
  std::uint16_t port;
};

// --- bulk throughput --------------------------------------------------------

// Bytes per second over `streams` streams at once, each carrying `bytes` one
// way: from the first write to the last receiver's end of stream.
double bulkThroughput(const Path& path, int phone, int streams, std::uint64_t bytes) {
  std::vector<std::uint64_t> received(static_cast<std::size_t>(streams), 0);
  std::mutex finishLock;
  Clock::time_point finished{};
  std::vector<std::thread> receivers;
  for (int i = 0; i < streams; ++i) {
    receivers.emplace_back([&, i] {
      int fd = acceptOne(phone);
      std::vector<char> buffer(kWriteChunk);
      std::uint64_t total = 0;
      for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
      }
      const auto now = Clock::now();
      ::close(fd);
      received[static_cast<std::size_t>(i)] = total;
      std::lock_guard lock(finishLock);
      finished = std::max(finished, now);
    });
  }
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) fds.push_back(connectTo(path.host, path.port));
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int fd : fds) {
    senders.emplace_back([&, fd] {
      std::vector<char> chunk(kWriteChunk, 'x');
      while (!go.load()) std::this_thread::yield();
      for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
        if (!writeAll(fd, chunk.data(), chunk.size())) break;
      }
      ::shutdown(fd, SHUT_WR);
    });
  }
  const auto started = Clock::now();
  go = true;
  for (auto& t : senders) t.join();
  for (auto& t : receivers) t.join();
  for (int fd : fds) ::close(fd);
  std::uint64_t total = 0;
  for (auto r : received) {
    if (r != bytes) fail(path.name + ": a stream received " + std::to_string(r) + " bytes");
    total += r;
  }
  return static_cast<double>(total) / seconds(finished - started);
}

// --- round trips ------------------------------------------------------------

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

// --- connection rate --------------------------------------------------------

// The phone's side of short connections: read one byte, answer it, wait for
// the client's end, close. One thread per client, so the phone is never the
// narrowest point.
class ShortConnectionPhone {
 public:
  ShortConnectionPhone(int threads) {
    listener_ = listenOn(kPhone, port_);
    ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        ::pthread_setname_np(::pthread_self(), "bench-phone");
        serve();
      });
    }
  }
  ~ShortConnectionPhone() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      setTimeouts(fd);
      char byte;
      if (::recv(fd, &byte, 1, 0) == 1 && ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1) {
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Connections per second from `clients` threads, each from a source address of
// its own so no thread waits for another's ports to leave TIME_WAIT.
double connectionRate(const Path& path, int clients, std::chrono::milliseconds duration) {
  std::atomic<std::uint64_t> completed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  const auto deadline = std::make_shared<Clock::time_point>();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      // Named, so a per-thread profile tells the relay's threads from these.
      ::pthread_setname_np(::pthread_self(), "bench-client");
      const std::string source = "127.0.5." + std::to_string(i + 1);
      while (!go.load()) std::this_thread::yield();
      std::uint64_t done = 0;
      while (Clock::now() < *deadline) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto local = ipv4(source.c_str(), 0);
        auto remote = ipv4(path.host, path.port);
        setTimeouts(fd);
        // The port is chosen by the connect, which may take one still in
        // TIME_WAIT from an earlier run; a bind would search for a fresh one.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        char byte = 'c';
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 ||
            ::send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &byte, 1, 0) != 1) {
          ::close(fd);
          fail(path.name + ": short connection");
        }
        ::close(fd);
        ++done;
      }
      completed += done;
    });
  }
  const auto started = Clock::now();
  *deadline = started + duration;
  go = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(completed.load()) / seconds(Clock::now() - started);
}

// --- UDP --------------------------------------------------------------------

int udpSocket(const char* address, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  auto sa = ipv4(address, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail("udp bind");
  return fd;
}

// The phone's UDP port: counts every datagram, reading in batches into a
// large buffer, so that whatever is lost is lost before it.
class UdpPhone {
 public:
  UdpPhone() : fd_(udpSocket(kPhone, 8 << 20)) {
    thread_ = std::thread([this] { receive(); });
  }
  ~UdpPhone() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return boundPort(fd_); }
  std::uint64_t received() const { return received_.load(); }
  // Waits until nothing has come for a while, so the count is final.
  void settle() const {
    std::uint64_t last = received();
    for (;;) {
      std::this_thread::sleep_for(100ms);
      const std::uint64_t now = received();
      if (now == last) return;
      last = now;
    }
  }

 private:
  void receive() {
    constexpr int kBatch = 256;
    std::vector<char> buffers(kBatch * 2048);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> messages(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {buffers.data() + i * 2048, 2048};
      messages[i].msg_hdr = {};
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int n = ::recvmmsg(fd_, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) received_ += static_cast<std::uint64_t>(n);
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

// Datagrams the system dropped at a local UDP port for want of room, from
// /proc/net/udp (IPv4 sockets).
std::uint64_t udpDrops(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string row;
  std::getline(table, row);
  std::uint64_t drops = 0;
  while (std::getline(table, row)) {
    std::istringstream fields(row);
    std::vector<std::string> field{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (field.size() < 13) continue;
    const auto colon = field[1].find(':');
    if (colon == std::string::npos || std::stoul(field[1].substr(colon + 1), nullptr, 16) != port) continue;
    drops += std::stoull(field.back());
  }
  return drops;
}

struct UdpResult {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t takenIn = 0;  // by the relay, from its byte count
  double lossPercent() const {
    return sent == 0 ? 0.0 : 100.0 * static_cast<double>(sent - std::min(sent, received)) / static_cast<double>(sent);
  }
};

// One sender, one datagram per system call as an application sends them,
// flat out (rate 0) or paced in 1 ms steps.
UdpResult udpRun(const char* host, std::uint16_t port, UdpPhone& phone, int rate) {
  const int fd = udpSocket(kRelayHost);
  const auto target = ipv4(host, port);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  char payload[kDatagram];
  std::memset(payload, 'u', sizeof payload);
  const std::uint64_t before = phone.received();
  UdpResult result;
  const auto started = Clock::now();
  const auto end = started + kUdpDuration;
  if (rate == 0) {
    while (Clock::now() < end) {
      for (int i = 0; i < 64; ++i) result.sent += ::send(fd, payload, sizeof payload, 0) == sizeof payload;
    }
  } else {
    const int perStep = rate / 1000;
    auto step = started;
    while (step < end) {
      for (int i = 0; i < perStep; ++i) result.sent += ::send(fd, payload, sizeof payload, 0) == sizeof payload;
      step += 1ms;
      std::this_thread::sleep_until(step);
    }
  }
  phone.settle();
  result.received = phone.received() - before;
  ::close(fd);
  return result;
}

// --- socat ------------------------------------------------------------------

std::uint16_t freePort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  auto sa = ipv4(kRelayHost, 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  const std::uint16_t port = boundPort(fd);
  ::close(fd);
  return port;
}

bool portBound(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  auto sa = ipv4(kRelayHost, port);
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

// socat in its own process group, so its per-connection children end with it.
// Returns once it listens, or -1 when it ended first (someone else took the
// port between our choosing it and socat binding it).
pid_t spawnSocat(const std::string& listen, const std::string& target, int type, std::uint16_t listenPort) {
  std::string buffer = std::to_string(kSocatBuffer);
  std::vector<std::string> args{"socat", "-b", buffer, listen, target};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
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
    fail("socat could not be started");
  }
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return -1;
    if (portBound(type, listenPort)) return pid;
    std::this_thread::sleep_for(5ms);
  }
  return pid;
}

struct Socat {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

template <class Arguments>
Socat startSocat(int type, Arguments arguments) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = freePort(type);
    const auto [listen, target] = arguments(port);
    if (const pid_t pid = spawnSocat(listen, target, type, port); pid > 0) return {pid, port};
  }
  fail("socat did not come up");
}

Socat startTcpSocat(std::uint16_t phonePort) {
  return startSocat(SOCK_STREAM, [phonePort](std::uint16_t port) {
    return std::pair{"TCP4-LISTEN:" + std::to_string(port) + ",bind=" + kRelayHost + ",reuseaddr,fork,nodelay",
                     std::string("TCP4:") + kPhone + ":" + std::to_string(phonePort) + ",nodelay"};
  });
}

Socat startUdpSocat(std::uint16_t phonePort) {
  return startSocat(SOCK_DGRAM, [phonePort](std::uint16_t port) {
    return std::pair{"UDP4-LISTEN:" + std::to_string(port) + ",bind=" + kRelayHost,
                     std::string("UDP4:") + kPhone + ":" + std::to_string(phonePort)};
  });
}

void stopSocat(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// --- the relays -------------------------------------------------------------

template <class Relay, class... Args>
std::uint16_t startRelay(Relay& relay, Args... args) {
  std::optional<std::uint16_t> port;
  bool done = false;
  asio::co_spawn(quorvane::mainExecutor(), relay.start(0, kPhone, args...),
                 [&](std::exception_ptr error, std::uint16_t bound) {
                   if (!error) port = bound;
                   done = true;
                 });
  quorvane::runMainUntil([&] { return done; }, 5s);
  if (!port) fail("relay start");
  return *port;
}

quorvane::LocalPortForwarder::Options tcpOptions() {
  return quorvane::LocalPortForwarder::Options{asio::ip::make_address(kRelayHost), std::chrono::seconds(10)};
}

struct IdleCost {
  double kib = 0;
  double descriptors = 0;
  double cpuMsPerSecond = 0;
  long poolTicks = 0;
};

// CPU time, in clock ticks, of this process's threads whose name begins with
// prefix (the relays' pool threads).
long threadTicks(const std::string& prefix) {
  long ticks = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(task + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream stat(task + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> field{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    // After the name: state is field 3 of the file, utime and stime 14 and 15.
    if (field.size() > 12) ticks += std::stol(field[11]) + std::stol(field[12]);
  }
  ::closedir(dir);
  return ticks;
}

// What an idle relayed pair costs, with kIdlePairs open: resident memory and
// descriptors of the relay, and the CPU the process spends while they idle.
IdleCost idlePairCost(int phone, std::uint16_t phonePort) {
  quorvane::LocalPortForwarder relay(tcpOptions());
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
  const int descriptorsBefore = openDescriptors();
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
  IdleCost cost;
  cost.kib = static_cast<double>(residentBytes() - before) / kIdlePairs / 1024.0;
  // The client's and the phone's ends are this process's too.
  cost.descriptors = static_cast<double>(openDescriptors() - descriptorsBefore - 2 * kIdlePairs) / kIdlePairs;
  std::this_thread::sleep_for(200ms);
  const double cpuBefore = processCpuSeconds();
  const long ticksBefore = threadTicks("quorvane-io");
  const auto idleStart = Clock::now();
  std::this_thread::sleep_for(2s);
  cost.cpuMsPerSecond = (processCpuSeconds() - cpuBefore) * 1000.0 / seconds(Clock::now() - idleStart);
  cost.poolTicks = threadTicks("quorvane-io") - ticksBefore;
  for (int fd : clients) ::close(fd);
  for (int fd : upstreams) ::close(fd);
  relay.stop();
  return cost;
}

}  // namespace

// Optional arguments name the only parts to run: tcp1, tcp8, rtt, conn, udp, idle.
int main(int argc, char** argv) {
  std::vector<std::string> only(argv + 1, argv + argc);
  auto wanted = [&](const char* part) { return only.empty() || std::find(only.begin(), only.end(), part) != only.end(); };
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

  std::printf("cores: %u\n", usableCores());

  std::uint16_t phonePort = 0;
  const int phone = listenOn(kPhone, phonePort);
  {
    quorvane::LocalPortForwarder relay(tcpOptions());
    const std::uint16_t relayPort = startRelay(relay, phonePort);
    const Socat socat = startTcpSocat(phonePort);
    const std::uint16_t socatPort = socat.port;
    const std::vector<Path> paths{{"direct", kPhone, phonePort}, {"relay", kRelayHost, relayPort},
                                  {"socat", kRelayHost, socatPort}};

    for (auto [part, streams, bytes] : {std::tuple{"tcp1", 1, kOneStreamBytes},
                                        std::tuple{"tcp8", kManyStreams, kManyStreamBytes}}) {
      if (!wanted(part)) continue;
      std::vector<std::vector<double>> runs(paths.size());
      for (int run = 0; run < kBulkRuns; ++run) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
          runs[i].push_back(bulkThroughput(paths[i], phone, streams, bytes));
        }
      }
      std::vector<double> mib;
      for (std::size_t i = 0; i < paths.size(); ++i) {
        mib.push_back(median(runs[i]) / (1024.0 * 1024.0));
        line(std::string(part) + " " + paths[i].name + " MiB/s", fixed(mib.back(), 0));
      }
      line(std::string(part) + " relay/direct", fixed(mib[1] / mib[0]));
      line(std::string(part) + " relay/socat", fixed(mib[1] / mib[2]));
    }

    if (wanted("rtt")) {
      std::vector<std::vector<double>> samples(paths.size());
      for (int run = 0; run < kRttRuns; ++run) {
        for (std::size_t i = 0; i < paths.size(); ++i) roundTrips(paths[i], phone, samples[i]);
      }
      std::vector<double> medians;
      for (std::size_t i = 0; i < paths.size(); ++i) {
        auto& s = samples[i];
        std::sort(s.begin(), s.end());
        medians.push_back(s[s.size() / 2]);
        line("rtt " + paths[i].name + " median-us", fixed(medians.back()));
        line("rtt " + paths[i].name + " p99-us", fixed(s[s.size() * 99 / 100]));
      }
      const double relayAdded = medians[1] - medians[0];
      const double socatAdded = medians[2] - medians[0];
      line("rtt-added relay-us", fixed(relayAdded));
      line("rtt-added socat-us", fixed(socatAdded));
      line("rtt-added relay/socat", fixed(relayAdded / socatAdded));
    }
    stopSocat(socat.pid);
    relay.stop();
  }

  if (wanted("conn")) {
    const int clients = static_cast<int>(std::max(2u, usableCores() / 2));
    ShortConnectionPhone shortPhone(clients);
    quorvane::LocalPortForwarder relay(tcpOptions());
    const std::uint16_t relayPort = startRelay(relay, shortPhone.port());
    const Socat socat = startTcpSocat(shortPhone.port());
    const std::uint16_t socatPort = socat.port;
    const std::vector<Path> paths{{"direct", kPhone, shortPhone.port()},
                                  {"relay", kRelayHost, relayPort},
                                  {"socat", kRelayHost, socatPort}};
    std::vector<std::vector<double>> rates(paths.size());
    std::vector<double> cpu(paths.size(), 0.0), count(paths.size(), 0.0);
    for (int run = 0; run < kConnRuns; ++run) {
      for (std::size_t i = 0; i < paths.size(); ++i) {
        const double cpuBefore = processCpuSeconds();
        const auto started = Clock::now();
        const double rate = connectionRate(paths[i], clients, kConnDuration);
        rates[i].push_back(rate);
        cpu[i] += processCpuSeconds() - cpuBefore;
        count[i] += rate * seconds(Clock::now() - started);
        // Let the last pairs close, so no run starts with another's work.
        quorvane::runMainUntil([&] { return relay.activeConnectionCount() == 0; }, 5s);
      }
    }
    line("conn clients", std::to_string(clients));
    for (std::size_t i = 0; i < paths.size(); ++i) {
      line("conn " + paths[i].name + " per-s", fixed(median(rates[i]), 0));
    }
    // The relay's own CPU per connection: the process's CPU in the relayed
    // runs beyond what clients and phone spent per connection in the direct ones.
    line("conn relay cpu-us/conn", fixed((cpu[1] / count[1] - cpu[0] / count[0]) * 1e6, 1));
    line("conn relay/direct", fixed(median(rates[1]) / median(rates[0])));
    line("conn relay/socat", fixed(median(rates[1]) / median(rates[2])));
    stopSocat(socat.pid);
    relay.stop();
  }

  if (wanted("udp")) {
    UdpPhone udpPhone;
    quorvane::LocalUDPForwarder relay(quorvane::LocalUDPForwarder::Options{asio::ip::make_address(kRelayHost)});
    const std::uint16_t relayPort = startRelay(relay, udpPhone.port());
    // Interleaved runs, the median kept; socat's UDP listener serves its first
    // sender only, so each of its runs gets a fresh socat.
    std::vector<UdpResult> direct, relayed, socat, directPaced, relayedPaced;
    const std::uint64_t phoneDropsBefore = udpDrops(udpPhone.port());
    for (int run = 0; run < kUdpRuns; ++run) {
      direct.push_back(udpRun(kPhone, udpPhone.port(), udpPhone, 0));
      std::int64_t bytesBefore = relay.bytesTransferred();
      relayed.push_back(udpRun(kRelayHost, relayPort, udpPhone, 0));
      relayed.back().takenIn = static_cast<std::uint64_t>(relay.bytesTransferred() - bytesBefore) / kDatagram;
      const Socat socatRelay = startUdpSocat(udpPhone.port());
      socat.push_back(udpRun(kRelayHost, socatRelay.port, udpPhone, 0));
      stopSocat(socatRelay.pid);
      directPaced.push_back(udpRun(kPhone, udpPhone.port(), udpPhone, kPacedRate));
      bytesBefore = relay.bytesTransferred();
      relayedPaced.push_back(udpRun(kRelayHost, relayPort, udpPhone, kPacedRate));
      relayedPaced.back().takenIn = static_cast<std::uint64_t>(relay.bytesTransferred() - bytesBefore) / kDatagram;
    }
    auto delivered = [](const std::vector<UdpResult>& runs) {
      std::vector<double> values;
      for (const auto& r : runs) values.push_back(static_cast<double>(r.received));
      return median(values);
    };
    auto loss = [](const std::vector<UdpResult>& runs) {
      std::vector<double> values;
      for (const auto& r : runs) values.push_back(r.lossPercent());
      return median(values);
    };
    auto worstLoss = [](const std::vector<UdpResult>& runs) {
      double worst = 0;
      for (const auto& r : runs) worst = std::max(worst, r.lossPercent());
      return worst;
    };
    line("udp direct delivered/s", fixed(delivered(direct), 0));
    line("udp relay delivered/s", fixed(delivered(relayed), 0));
    line("udp socat delivered/s", fixed(delivered(socat), 0));
    line("udp relay/direct", fixed(delivered(relayed) / delivered(direct)));
    line("udp direct loss%", fixed(loss(direct), 1));
    line("udp relay loss%", fixed(loss(relayed), 1));
    line("udp socat loss%", fixed(loss(socat), 1));
    line("udp 100k/s direct worst loss%", fixed(worstLoss(directPaced), 2));
    line("udp 100k/s relay worst loss%", fixed(worstLoss(relayedPaced), 2));
    // Where the relay's losses happened: before the relay took the datagrams
    // in, or after.
    for (const auto* runs : {&relayed, &relayedPaced}) {
      std::string text;
      for (const auto& r : *runs) {
        text += std::to_string(r.sent) + "/" + std::to_string(r.takenIn) + "/" + std::to_string(r.received) + " ";
      }
      line(runs == &relayed ? "udp relay sent/taken-in/delivered per run" : "udp 100k/s relay sent/taken-in/delivered per run",
           text);
    }
    line("udp relay socket drops", std::to_string(udpDrops(relayPort)));
    line("udp phone socket drops", std::to_string(udpDrops(udpPhone.port()) - phoneDropsBefore));
    relay.stop();
  }

  if (wanted("idle")) {
    const IdleCost cost = idlePairCost(phone, phonePort);
    line("idle-pair-kib", fixed(cost.kib));
    line("idle-pair-descriptors", fixed(cost.descriptors));
    line("idle cpu-ms/s", fixed(cost.cpuMsPerSecond, 3));
    line("idle pool-thread cpu ticks in 2 s", std::to_string(cost.poolTicks));
  }

  ::close(phone);
  quorvane::stopIoThread();
  return 0;
}
