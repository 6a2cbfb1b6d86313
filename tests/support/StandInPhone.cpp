/*
 * Supplies loopback test doubles. StandInPhone binds, on the first candidate address where every
 * port choice succeeds, a TCP listener and a UDP socket per port. A background thread then echoes
 * TCP and UDP data back, counting bytes per port under a mutex until a byte on a wake pipe stops
 * it. FakeTools writes shell scripts that append their arguments to per-tool run files, and
 * readRuns parses those files back. Free helpers build profiles and probe an address with connects
 * and round trips.
 */
#include "bridge/StandInPhone.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorvane::test {
namespace {

sockaddr_in socketAddress(const std::string& address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

// Returns a nonblocking, close-on-exec descriptor, or -1 with nothing left open; only stream
// sockets get SO_REUSEADDR and a listen backlog of 128.
int bindSocket(int type, const std::string& address, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int yes = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  auto sa = socketAddress(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || (type == SOCK_STREAM && ::listen(fd, 128) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void setTimeouts(int fd, int milliseconds) {
  // Splits milliseconds into seconds and microseconds: 1500 gives {1, 500000}.
  timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One run per line, arguments separated by the unit separator.
std::vector<std::vector<std::string>> readRuns(const std::filesystem::path& file) {
  std::vector<std::vector<std::string>> runs;
  std::istringstream lines(readFile(file));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> args;
    std::string current;
    // Every argument is terminated by the separator, so "a\x1fb\x1f" yields {"a", "b"}; text after
    // the last separator is dropped.
    for (char c : line) {
      if (c == '\x1f') {
        args.push_back(current);
        current.clear();
      } else {
        current += c;
      }
    }
    runs.push_back(std::move(args));
  }
  return runs;
}

}  // namespace

// --- the phone ---------------------------------------------------------------

StandInPhone::StandInPhone(std::vector<std::string> candidateAddresses, std::vector<PortChoice> choices) {
  // Takes the first candidate address on which every choice finds a port; the ports, tcp and udp
  // vectors stay parallel, indexed in choice order.
  for (const auto& candidate : candidateAddresses) {
    std::vector<int> ports, tcp, udp;
    bool complete = true;
    for (const auto& choice : choices) {
      bool found = false;
      // Each process starts at its own place in the range, so test cases
      // running side by side rarely want the same port.
      const int span = choice.last - choice.first + 1;
      // With first 40000, last 40099 and pid 12345, span is 100 and shift 45, so 40045 is tried
      // first and the search wraps to 40000 after 40099. A span of zero or less tries nothing and
      // fails the candidate.
      const int shift = span > 0 ? static_cast<int>(::getpid() % span) : 0;
      for (int k = 0; k < span && !found; ++k) {
        const int port = choice.first + (shift + k) % span;
        // The port must also be bindable for TCP and UDP on that other address; the probes are
        // closed at once.
        if (!choice.alsoFreeOn.empty()) {
          int tcpProbe = bindSocket(SOCK_STREAM, choice.alsoFreeOn, port);
          int udpProbe = bindSocket(SOCK_DGRAM, choice.alsoFreeOn, port);
          if (tcpProbe >= 0) ::close(tcpProbe);
          if (udpProbe >= 0) ::close(udpProbe);
          if (tcpProbe < 0 || udpProbe < 0) continue;
        }
        int listener = bindSocket(SOCK_STREAM, candidate, port);
        if (listener < 0) continue;
        // A port already bound for an earlier choice fails here or above, so choices sharing a
        // range get distinct ports.
        int datagram = bindSocket(SOCK_DGRAM, candidate, port);
        if (datagram < 0) {
          ::close(listener);
          continue;
        }
        ports.push_back(port);
        tcp.push_back(listener);
        udp.push_back(datagram);
        found = true;
      }
      // One unsatisfiable choice abandons the candidate, and the sockets already bound for earlier
      // choices are closed below.
      if (!found) {
        complete = false;
        break;
      }
    }
    if (!complete) {
      for (int fd : tcp) ::close(fd);
      for (int fd : udp) ::close(fd);
      continue;
    }
    address_ = candidate;
    ports_ = std::move(ports);
    tcpListeners_ = std::move(tcp);
    udpSockets_ = std::move(udp);
    break;
  }
  if (!ok()) return;
  int pipeFds[2];
  // Without the pipe no thread starts, and the destructor only closes sockets.
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  thread_ = std::thread([this] { run(); });
}

StandInPhone::~StandInPhone() {
  // The byte makes the wake pipe readable so poll returns; joining before closing means the thread
  // never polls a closed descriptor.
  if (thread_.joinable()) {
    const char byte = 'x';
    (void)!::write(wakeWrite_, &byte, 1);
    thread_.join();
  }
  for (int fd : tcpListeners_) ::close(fd);
  for (int fd : udpSockets_) ::close(fd);
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

// A port that has seen no traffic reports 0; the lock pairs with the updates made by the thread.
std::size_t StandInPhone::tcpBytesReceived(int port) const {
  std::lock_guard lock(mutex_);
  auto it = tcpBytes_.find(port);
  return it == tcpBytes_.end() ? 0 : it->second;
}

std::size_t StandInPhone::udpBytesReceived(int port) const {
  std::lock_guard lock(mutex_);
  auto it = udpBytes_.find(port);
  return it == udpBytes_.end() ? 0 : it->second;
}

int StandInPhone::openConnections() const { return openConnections_.load(); }

void StandInPhone::run() {
  struct Connection {
    int fd;
    int port;
  };
  std::vector<Connection> connections;
  char buffer[65536];
  for (;;) {
    // Rebuilt each pass because connections change; entry 0 is the wake pipe, then listeners, UDP
    // sockets and connections, the same order index walks below.
    std::vector<pollfd> polled;
    polled.push_back({wakeRead_, POLLIN, 0});
    for (int fd : tcpListeners_) polled.push_back({fd, POLLIN, 0});
    for (int fd : udpSockets_) polled.push_back({fd, POLLIN, 0});
    for (const auto& c : connections) polled.push_back({c.fd, POLLIN, 0});
    // An interrupted poll is retried; any other error ends the loop.
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (polled[0].revents) break;
    // Connections accepted below were not part of this poll: they wait for the next.
    const std::size_t polledConnections = connections.size();
    std::size_t index = 1;
    for (std::size_t i = 0; i < tcpListeners_.size(); ++i, ++index) {
      if (!polled[index].revents) continue;
      // Listeners are nonblocking, so accepting until failure drains every pending connection;
      // accepted sockets stay blocking, bounded by the two-second timeouts.
      for (;;) {
        int fd = ::accept4(tcpListeners_[i], nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        setTimeouts(fd, 2000);
        connections.push_back({fd, ports_[i]});
        ++openConnections_;
      }
    }
    for (std::size_t i = 0; i < udpSockets_.size(); ++i, ++index) {
      if (!polled[index].revents) continue;
      // Drains all queued datagrams and sends each back to its sender.
      for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = ::recvfrom(udpSockets_[i], buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) break;
        {
          std::lock_guard lock(mutex_);
          udpBytes_[ports_[i]] += static_cast<std::size_t>(n);
        }
        ::sendto(udpSockets_[i], buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    }
    std::vector<Connection> still;
    for (std::size_t i = 0; i < connections.size(); ++i, ++index) {
      auto& c = connections[i];
      bool keep = true;
      // Connections accepted in this pass have no poll entry, so only the first polledConnections
      // may read polled[index].
      if (i < polledConnections && polled[index].revents) {
        ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        // Zero means the peer closed; a negative result includes a timed-out read.
        if (n <= 0) {
          keep = false;
        } else {
          {
            std::lock_guard lock(mutex_);
            tcpBytes_[c.port] += static_cast<std::size_t>(n);
          }
          std::size_t sent = 0;
          // Repeats until the whole chunk is echoed, since send may write only part of it.
          while (sent < static_cast<std::size_t>(n)) {
            ssize_t w = ::send(c.fd, buffer + sent, static_cast<std::size_t>(n) - sent, MSG_NOSIGNAL);
            if (w <= 0) {
              keep = false;
              break;
            }
            sent += static_cast<std::size_t>(w);
          }
        }
      }
      if (keep) {
        still.push_back(c);
      } else {
        ::close(c.fd);
        --openConnections_;
      }
    }
    connections = std::move(still);
  }
  // Closing the rest on exit brings openConnections back down by each one still open.
  for (const auto& c : connections) {
    ::close(c.fd);
    --openConnections_;
  }
}

// --- the tools -----------------------------------------------------------------

FakeTools::FakeTools() {
  const auto dir = dir_.path().string();
  // One append per run: a short O_APPEND write is never split by a parallel run.
  const std::string record = "line=$(printf '%s\\x1f' \"$@\"); printf '%s\\n' \"$line\" >> '" + dir + "/";
  // Created empty so the log script's tail has a file to follow from its first line.
  writeFile(dir_ / "log-feed.txt", "");
  writeScript(dir_ / "ping", record + "ping.runs'\n"
                                       "target=\"${@: -1}\"\n"
                                       "echo \"PING $target ($target) 56(84) bytes of data.\"\n"
                                       "echo \"64 bytes from $target: icmp_seq=1 ttl=64 time=0.045 ms\"\n"
                                       "exit 0\n");
  // Follows the feed file, so a test can make the pairing daemons "say" a line.
  writeScript(dir_ / "log", record + "log.runs'\nexec tail -n +1 -F '" + dir + "/log-feed.txt' 2>/dev/null\n");
  // A registration lives as long as its process.
  writeScript(dir_ / "dns-sd", record + "dns-sd.runs'\nexec sleep 300\n");
  writeScript(dir_ / "xcrun", record + "xcrun.runs'\nexit 0\n");
  writeScript(dir_ / "pkill", record + "pkill.runs'\nexit 0\n");
}

ToolPaths FakeTools::paths() const {
  // Starts from the defaults and points each tool at its script; the VPN search paths name files
  // never created, so those lookups find nothing.
  ToolPaths paths = ToolPaths::defaults();
  paths.ping = (dir_ / "ping").string();
  paths.log = (dir_ / "log").string();
  paths.dnsSd = (dir_ / "dns-sd").string();
  paths.xcrun = (dir_ / "xcrun").string();
  paths.pkill = (dir_ / "pkill").string();
  paths.pingWaitInSeconds = true;
  paths.tailscaleSearchPaths = {(dir_ / "absent-tailscale").string()};
  paths.netbirdSearchPaths = {(dir_ / "absent-netbird").string()};
  paths.zeroTierSearchPaths = {(dir_ / "absent-zerotier-cli").string()};
  return paths;
}

std::vector<std::vector<std::string>> FakeTools::runs(const std::string& tool) const {
  return readRuns(dir_ / (tool + ".runs"));
}

void FakeTools::emitLogLine(const std::string& line) const {
  // Appended lines reach the log script through its tail -F.
  std::ofstream out(dir_ / "log-feed.txt", std::ios::app);
  out << line << "\n";
}

// --- profiles and probes ----------------------------------------------------------

std::vector<std::string> loopbackCandidates(int tag) {
  const auto t = std::to_string(tag);
  std::vector<std::string> addresses{"127.0.0." + t};
  for (int n = 1; n <= 200; ++n) addresses.push_back("127." + t + "." + std::to_string(n) + "." + t);
  return addresses;
}

PairedDevice makePhoneProfile(const std::string& id, const std::string& name, const std::string& udid,
                              const std::string& address, std::optional<int> lastKnownPairingPort) {
  return PairedDevice::make(id, name, udid, udid, "iPhone", "iOS 17.5", DeviceReality::physical,
                            DeviceConnectionState::paired, {}, std::chrono::system_clock::now(),
                            VPNProviderType::manual, "", address, DeviceIPType::manual, kDefaultDevicePort,
                            std::nullopt, std::nullopt, std::nullopt, lastKnownPairingPort);
}

void storeProfiles(UserDefaults& defaults, const std::vector<PairedDevice>& profiles) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& profile : profiles) list.push_back(profile.toJSON());
  // Compact output; invalid UTF-8 is replaced instead of throwing during the dump.
  const auto text = list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  defaults.setData("Quorvane_SavedDeviceProfiles_v1", Bytes(text.begin(), text.end()));
}


bool acceptsConnections(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  setTimeouts(fd, 2000);
  auto sa = socketAddress(address, port);
  // A blocking connect; on Linux the send timeout also bounds how long it may wait.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return connected;
}

std::string tcpRoundTrip(const std::string& address, int port, const std::string& data) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  setTimeouts(fd, 5000);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto sa = socketAddress(address, port);
  std::string back;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size())) {
    char buffer[4096];
    // Reads until as many bytes as were sent come back, the peer closes or five seconds pass;
    // failed connect or send returns empty, and a short echo returns what arrived.
    while (back.size() < data.size()) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      back.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return back;
}

std::string udpRoundTrip(const std::string& address, int port, const std::string& data) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  auto sa = socketAddress(address, port);
  std::string back;
  // A datagram may be lost while the relay sets up its upstream side: ask a few times.
  for (int attempt = 0; attempt < 5 && back.empty(); ++attempt) {
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Each attempt waits up to one second, so no reply gives an empty result after about five
    // seconds; an empty reply datagram counts as none.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) {
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) back.assign(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return back;
}

}  // namespace quorvane::test
