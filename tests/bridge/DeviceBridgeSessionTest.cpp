// The bridge session against fake tools and a stand-in phone on loopback:
// relays listen on an address of this process in 127.85/16, the phone on an address of its own in 127.86/15
// (one per test and process, so parallel runs, of this suite or of another
// copy of it, never scan each other's listeners), and the
// fake `log`, `dns-sd`, `xcrun` and `ping` are scripts in a temporary folder.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "bridge/DeviceBridgeSession.h"
#include "bridge/RelayTestSupport.h"
#include "bridge/RemotePairingIdentity.h"
#include "discovery/CoreDeviceMonitor.h"
#include "discovery/VPNProviderManager.h"
#include "model/LocalizationManager.h"
#include "model/QuorvaneLogger.h"
#include "platform/Executors.h"
#include "platform/ToolPaths.h"
#include "platform/UserDefaults.h"
#include "support/TestSupport.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using namespace quorvane::test;
using Ports = std::vector<std::uint16_t>;

// Relays listen on an address of this process alone: other test processes
// connect from 127.0.0.1 with source ports from the ephemeral range, and one of
// them could hold a relay's port the moment a test checks it is free again.
const char* relayHostText() {
  static const std::string host = [] {
    const int pid = static_cast<int>(::getpid());
    return "127.85." + std::to_string((pid / 250) % 250 + 1) + "." + std::to_string(pid % 250 + 1);
  }();
  // The pointer stays valid for the whole run because it points into a function-local static
  // string.
  return host.c_str();
}
const char* const kRelayHost = relayHostText();
constexpr const char* kUDID = "00008110-001A2C3E0E12801E";
constexpr const char* kName = "Lab iPhone";

// --- small helpers -----------------------------------------------------------------

template <class T>
std::optional<T> runOnMain(asio::awaitable<T> work, std::chrono::milliseconds limit = 20s) {
  // Result and flag live in shared storage, so a completion that arrives after a timed-out wait
  // still writes to live memory.
  auto result = std::make_shared<std::optional<T>>();
  auto done = std::make_shared<bool>(false);
  // On an exception the value is dropped and only `done` is set, which leaves the optional empty.
  asio::co_spawn(mainExecutor(), std::move(work), [result, done](std::exception_ptr error, T value) {
    if (!error) *result = std::move(value);
    *done = true;
  });
  EXPECT_TRUE(waitUntil([&] { return *done; }, limit));
  return *result;
}

// The void overload: an exception inside `work` only ends the wait and is not reported.
void runOnMain(asio::awaitable<void> work, std::chrono::milliseconds limit = 20s) {
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(mainExecutor(), std::move(work), [done](std::exception_ptr) { *done = true; });
  EXPECT_TRUE(waitUntil([&] { return *done; }, limit));
}

// TCP as a listener would bind, past the TIME_WAIT of earlier connections.
bool canBind(int type, const char* address, std::uint16_t port) {
  // The socket closes when `fd` leaves scope, so a true result means only that the port was free
  // at that moment.
  Fd fd(::socket(AF_INET, type, 0));
  // SO_REUSEADDR only for TCP, so connections left in TIME_WAIT do not count as taken. A UDP port
  // counts as taken while any socket is bound to it.
  if (type == SOCK_STREAM) {
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  auto sa = ipv4(address, port);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// As a new relay would listen: address reuse lets it past the TIME_WAIT of
// closed pairs, but never past another listener.
bool canListenAgain(std::uint16_t port) { return static_cast<bool>(tcpListen(kRelayHost, port, 1, true)); }

// Seeded once from the device, so each process and run tries different ports.
std::mt19937& rng() {
  static std::mt19937 generator(std::random_device{}());
  return generator;
}

// `count` consecutive ports in [low, high], free for TCP and UDP on the relay address
// and, when given, for TCP on the phone's address.
std::uint16_t pickPorts(int low, int high, int count, const std::string& phone = "") {
  // The upper bound leaves room for the whole run. With 61000, 64990 and 6, bases range
  // 61000..64985, and the last port is at most 64990.
  std::uniform_int_distribution<int> pick(low, high - count + 1);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int base = pick(rng());
    bool free = true;
    // Stops at the first port that is taken in any of the checked ways.
    for (int p = base; p < base + count && free; ++p) {
      const auto port = static_cast<std::uint16_t>(p);
      free = canBind(SOCK_STREAM, kRelayHost, port) && canBind(SOCK_DGRAM, kRelayHost, port) &&
             (phone.empty() || canBind(SOCK_STREAM, phone.c_str(), port));
    }
    if (free) return static_cast<std::uint16_t>(base);
  }
  // After 500 failed bases the test is marked failed, and 0 is returned. Callers treat 0 as
  // "nothing found".
  ADD_FAILURE() << "no free ports in " << low << "..." << high;
  return 0;
}

// Six free ports that overlap none of the given windows.
std::uint16_t pickWindowAvoiding(const std::vector<std::uint16_t>& windows) {
  // Retries until a window misses every given window. A 0 from pickPorts is returned at once so
  // the loop cannot spin forever.
  for (;;) {
    const auto base = pickPorts(61000, 64990, 6);
    const bool overlaps = std::any_of(windows.begin(), windows.end(),
                                      [&](std::uint16_t w) { return base < w + 6 && base + 6 > w; });
    if (!overlaps || base == 0) return base;
  }
}

// An address derived from the test's full name and this process's pid, so two tests, or two copies
// of the suite, rarely share a phone address.
std::string phoneAddressForThisTest() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Xor-then-multiply hash (FNV-1a style) over the name's bytes.
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // Folds in the pid's four bytes, low to high, so the same test in another process lands
  // elsewhere.
  for (int shift = 0; shift < 32; shift += 8) hash = (hash ^ ((pid >> shift) & 0xffu)) * 16777619u;
  // Bit 0 picks 86 or 87 (both inside 127.86/15), bits 1..8 give the third octet, and the rest
  // gives a fourth octet in 2..251, never 0, 1 or 255.
  return "127." + std::to_string(86 + hash % 2) + "." + std::to_string((hash >> 1) % 256) + "." +
         std::to_string((hash >> 9) % 250 + 2);
}

// A snapshot of the shared logger. SetUp clears it, so only this test's lines are seen.
std::vector<std::string> logLines() { return QuorvaneLogger::shared().logs(); }

// Counts lines, not occurrences: a line holding `text` twice adds one.
int countLog(const std::string& text) {
  int count = 0;
  for (const auto& line : logLines()) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

bool logged(const std::string& text) { return countLog(text) > 0; }

// Reads whitespace-separated integers. A missing file gives an empty list, and reading stops at
// the first token that is not a number.
std::vector<int> pidsIn(const std::filesystem::path& file) {
  std::vector<int> pids;
  std::ifstream in(file);
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Signal 0 only checks for existence. Only ESRCH counts as gone, so an unreaped zombie or a
// process we may not signal (EPERM) still counts as present.
bool processGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Looks through the process's descriptor links under /proc (Linux only). A missing directory,
// because the process ended or there is no procfs, reads as no socket.
bool holdsSocket(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return false;
  bool found = false;
  while (auto* entry = ::readdir(listing)) {
    char target[256] = {};
    const std::string link = dir + "/" + entry->d_name;
    // readlink writes no terminator, so the target is built from the returned length. The "." and
    // ".." entries fail here and are skipped.
    const auto n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind("socket:", 0) == 0) found = true;
  }
  ::closedir(listing);
  return found;
}

// A missing file gives no lines, which lets callers poll with waitUntil until a fake has written.
std::vector<std::string> linesOf(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The phone's side of a relayed connection: the one that carries `first`.
// Port discovery leaves its own closed probe connections in the backlog.
Fd acceptCarrying(int listener, const std::string& first) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    Fd fd = tcpAccept(listener);
    if (!fd) break;
    if (readExactly(fd.get(), first.size()) == first) return fd;
  }
  return Fd();
}

bool anyLineContains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A failed bind returns an empty Fd and closes the new socket. The bound one gets the shared test
// timeouts before it is handed out.
Fd udpBind(const std::string& address, std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  auto sa = ipv4(address.c_str(), port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fd();
  setTimeouts(fd.get());
  return fd;
}

// --- the fixture ---------------------------------------------------------------------

class BridgeSessionTest : public ::testing::Test {
 protected:
  // Runs before each test and builds everything the session needs on disk and in `environment`.
  // Tests may still change `environment` before they call makeSession.
  void SetUp() override {
    // Cleared first so that logged() and countLog() only see this test.
    QuorvaneLogger::shared().clear();
    phone = phoneAddressForThisTest();
    const std::string d = dir.path().string();
    const std::string fakes = fakesDir().string();
    // The fake ping answers only while the file ping-ok exists. Otherwise it prints the no-reply
    // sample and exits 1, which tests read as an unanswered ping.
    writeScript(dir / "ping", "printf '%s\\n' \"$*\" >> '" + d + "/ping.args'\nif [ -e '" + d + "/ping-ok' ]; then cat '" +
                                  fakes + "/ping-iputils-reply.txt'; exit 0; fi\ncat '" + fakes +
                                  "/ping-iputils-no-reply.txt'\nexit 1\n");
    // exec keeps the pid that was written, so dns-sd.pids names the long-lived process that stop
    // must end.
    writeScript(dir / "dns-sd", "echo $$ >> '" + d + "/dns-sd.pids'\nprintf '%s\\n' \"$*\" >> '" + d +
                                    "/dns-sd.args'\nexec sleep 300\n");
    writeScript(dir / "xcrun", "printf '%s\\n' \"$*\" >> '" + d + "/xcrun.args'\nexit 0\n");
    // The log tool waits for the test to say go, so its lines reach a live bridge.
    writeScript(dir / "log", "echo $$ > '" + d + "/log.pid'\nprintf '%s\\n' \"$*\" > '" + d +
                                 "/log.args'\nwhile [ ! -e '" + d + "/log-go' ]; do sleep 0.02; done\nif [ -e '" + d +
                                 "/log-emit.sh' ]; then source '" + d + "/log-emit.sh'; fi\nexec sleep 300\n");

    // Starts from the defaults and points every external tool at a fake or at a path that does not
    // exist, so no real pkill or VPN client can run.
    ToolPaths paths = ToolPaths::defaults();
    paths.ping = d + "/ping";
    paths.dnsSd = d + "/dns-sd";
    paths.xcrun = d + "/xcrun";
    paths.log = d + "/log";
    paths.pkill = d + "/no-pkill";
    paths.tailscaleSearchPaths = {d + "/no-tailscale"};
    paths.netbirdSearchPaths = {d + "/no-netbird"};
    paths.zeroTierSearchPaths = {d + "/no-zerotier"};
    // Held in an optional so the override is built here, once the temporary folder is known, and
    // lasts as long as the fixture.
    tools.emplace(paths);
    // Both kinds of pairing record are sent into the temporary folder.
    PairingRecordLocations records;
    records.remotePairingDirectory = dir / "records";
    records.lockdownDirectory = dir / "records";
    pairingRecords.emplace(records);

    // The VPN manager gets in-memory defaults and an empty interface list, so no host state leaks
    // into a test.
    VPNProviderManager::Dependencies deps;
    deps.defaults = UserDefaults::makeInMemory();
    deps.interfaceAddresses = [] { return std::optional<std::vector<InterfaceAddress>>(std::vector<InterfaceAddress>{}); };
    deps.pingTimeLimit = 3000ms;
    vpn = std::make_unique<VPNProviderManager>(deps);
    monitor = std::make_unique<CoreDeviceMonitor>(UserDefaults::makeInMemory());

    // The preferred lockdown relay port, free on the relay address for TCP and UDP.
    lockdownPort = pickPorts(61000, 64999, 1);
    // An offset whose second-choice ports lie in 61000...65535, away from the
    // ephemeral range, and are free now.
    std::uniform_int_distribution<int> offsets(1410, 3676);
    // Tries up to 200 offsets. Offsets 1410..3676 put the second-choice lockdown port in
    // 61000..65532 (58180 + 2 × 1410 = 61000), with its neighbour one above. If no offset is free,
    // `offset` stays 0.
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int k = offsets(rng());
      // The second-choice lockdown port for offset k. BridgeSessionPorts checks this formula and
      // its +1 neighbour.
      const auto a = static_cast<std::uint16_t>(58180 + 2 * k);
      if (a != lockdownPort && canBind(SOCK_STREAM, kRelayHost, a) && canBind(SOCK_STREAM, kRelayHost, a + 1) &&
          canBind(SOCK_DGRAM, kRelayHost, a + 1)) {
        offset = k;
        break;
      }
    }

    environment.vpnManager = vpn.get();
    environment.deviceMonitor = monitor.get();
    // Counts lookups so tests can see whether the session got as far as resolving the LAN address.
    // Resetting `lan` simulates a missing LAN.
    environment.resolveLocalLANIP = [this] {
      ++lanLookups;
      return lan;
    };
    environment.relayListenAddress = kRelayHost;
    environment.preferredLockdownPort = lockdownPort;
    // Scans and telemetry only where a test asks for them.
    environment.timings.telemetryInterval = 1h;
    environment.timings.initialScanDelay = 1h;
    environment.timings.clientScanDelay = 0ms;
    environment.timings.rescanSecondPassDelay = 1h;
    // Zero delays let warm-ups start as soon as the bridge is live or a tunnel retry happens.
    environment.timings.warmUpDelayAfterLive = 0ms;
    environment.timings.warmUpDelayAfterTunnelRetry = 0ms;
    environment.timings.warmUpTimeout = 3000ms;
    environment.timings.bonjourSettle = 30ms;
    // The session reads this fake clock, so tests step time by adding to fakeNow and get exact
    // results at debounce limits.
    fakeNow = std::chrono::steady_clock::now();
    environment.clock = [this] { return fakeNow; };
  }

  // Stops a session a test left running, then gives the background reaper up to 5 s. A timeout
  // there is ignored.
  void TearDown() override {
    if (session) runOnMain(session->stop());
    session.reset();
    waitUntil([] { return zombieChildren().empty(); }, 5s);
  }

  // Registers the phone as a custom device in the monitor, so write-backs to the device list can
  // be checked.
  PairedDevice addDevice(int targetPort = kDefaultDevicePort) {
    return monitor->addCustomDevice(kName, kUDID, "", phone, targetPort, VPNProviderType::manual);
  }

  // Listens on the phone's RemotePairing port (TCP, and UDP for the QUIC side).
  std::uint16_t phonePairingPort() {
    // Chosen once per test, in 49152..49175 and free on the phone's address as well. Later calls
    // return the same port.
    if (!pairingPort) {
      pairingPort = pickPorts(49152, 49175, 1, phone);
      // Tests that call phoneTunnelPort first find the tunnel listener at index 0 and this one at
      // index 1.
      phoneListeners.push_back(tcpListen(phone.c_str(), pairingPort, 128, true));
      phoneUDP = udpBind(phone, pairingPort);
      EXPECT_TRUE(phoneListeners.back());
    }
    return pairingPort;
  }

  // Each call adds a new phone listener in 55000..58000, which lies outside the relay windows
  // chosen from 61000 up.
  std::uint16_t phoneTunnelPort() {
    const auto port = pickPorts(55000, 58000, 1, phone);
    phoneListeners.push_back(tcpListen(phone.c_str(), port, 128, true));
    EXPECT_TRUE(phoneListeners.back());
    return port;
  }

  // Six free ports for a tunnel window, picked before going live: the lockdown
  // relay does not listen yet, so its port still looks free.
  std::uint16_t pickWindowBeforeLive() {
    // Windows holding lockdownPort are rejected, since pickPorts would still see that port as
    // free.
    for (;;) {
      const auto window = pickPorts(61000, 64990, 6);
      if (window == 0 || lockdownPort < window || lockdownPort >= window + 6) return window;
    }
  }

  // Every session shares the fixture's offset and the `environment` as it stands at this call.
  std::shared_ptr<DeviceBridgeSession> makeSession(PairedDevice device) {
    return DeviceBridgeSession::create(std::move(device), offset, environment);
  }

  // Makes sure a pairing listener exists, so port discovery finds a live port. Its ASSERTs end
  // only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void startLive() {
    phonePairingPort();
    session = makeSession(addDevice());
    const auto result = runOnMain(session->start());
    // Comparing the optional with true also fails when start timed out or threw.
    ASSERT_EQ(result, true);
    ASSERT_TRUE(session->state->isLive());
  }

  // The fake log prints these pieces, 0.1 s apart, once the test says go.
  void setLogOutput(const std::vector<std::string>& pieces, bool exitAfterwards = false) {
    std::string script;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto file = dir / ("piece-" + std::to_string(i));
      writeFile(file, pieces[i]);
      if (i > 0) script += "sleep 0.1\n";
      script += "cat '" + file.string() + "'\n";
    }
    // The script is sourced, so this exit ends the fake before its final sleep, and its output
    // closes.
    if (exitAfterwards) script += "exit 0\n";
    writeFile(dir / "log-emit.sh", script);
  }
  // Releases the fake log's polling loop, so anything written by setLogOutput is sent after this
  // point.
  void letLogSpeak() { writeFile(dir / "log-go", ""); }

  // Every dns-sd pid plus the log fake's pid, which is what stop has to end.
  std::vector<int> fakePids() {
    auto pids = pidsIn(dir / "dns-sd.pids");
    for (int pid : pidsIn(dir / "log.pid")) pids.push_back(pid);
    return pids;
  }

  // True at once when no fake has written a pid yet.
  bool allFakesGone() {
    const auto pids = fakePids();
    return std::all_of(pids.begin(), pids.end(), processGone) && zombieChildren().empty();
  }

  // The temporary folder that holds the fakes, their records and the pairing records.
  TempDir dir;
  std::optional<ScopedToolPaths> tools;
  std::optional<ScopedPairingRecordLocations> pairingRecords;
  std::unique_ptr<VPNProviderManager> vpn;
  std::unique_ptr<CoreDeviceMonitor> monitor;
  std::string phone;
  // Phone-side listeners in the order they were created. Tests index into this list.
  std::vector<Fd> phoneListeners;
  Fd phoneUDP;
  // 0 means phonePairingPort has not chosen a port yet.
  std::uint16_t pairingPort = 0;
  std::uint16_t lockdownPort = 0;
  int offset = 0;
  // What resolveLocalLANIP returns. The interface name "lo-test" and the relay address show up in
  // the logs that are checked.
  std::optional<PrimaryLANAddress> lan = PrimaryLANAddress{"lo-test", kRelayHost};
  int lanLookups = 0;
  std::chrono::steady_clock::time_point fakeNow;
  SessionEnvironment environment;
  // The session under test. TearDown stops it if a test left it running.
  std::shared_ptr<DeviceBridgeSession> session;
};

// Prefixes in the log tool's compact style for the two watched processes. The tests put these in
// front of the phrases the watcher looks for.
const std::string kRemotepairingd =
    "2025-03-02 10:14:07.532 Df remotepairingd[412:2f1c] [com.apple.dt.remotepairing:tunnel] ";
const std::string kRemoted = "2025-03-02 10:14:07.540 Df remoted[118:2f20] [com.apple.RemoteServiceDiscovery:remoted] ";

// --- going live and the log watcher ------------------------------------------------------

TEST_F(BridgeSessionTest, RecordedLogLinesOpenExactlyTheExpectedRelays) {
  // Picked before going live, so the window cannot hold the lockdown relay's port.
  const std::uint16_t window = pickWindowBeforeLive();
  std::vector<std::uint16_t> singles;
  // Four distinct single ports, outside the window and apart from lockdownPort, so every expected
  // set has clear members.
  while (singles.size() < 4) {
    const auto port = pickPorts(61000, 64999, 1);
    const bool clash = (port >= window && port < window + 6) || port == lockdownPort ||
                       std::find(singles.begin(), singles.end(), port) != singles.end();
    if (!clash) singles.push_back(port);
  }
  // fallback is the destination in the "connectx failed" line and source is its source port.
  // keyword appears in "for server port". sixDigitPrefix plus a trailing 2 forms a six-digit
  // number, for example 612342, which must not be read as a port.
  const std::uint16_t fallback = singles[0], keyword = singles[1], source = singles[2], sixDigitPrefix = singles[3];
  const std::string w = std::to_string(window);
  // Lines arrive in pieces: the endpoint's port and the "ü" of a name are
  // split across reads; the terminal ends every line with "\r\n".
  setLogOutput({
      kRemotepairingd + "Got tunnel endpoint: 'fd7a:115c:a1e0::5%utun6:" + w.substr(0, 2),
      w.substr(2) + "'\n" + kRemoted + "connectx failed [C12 " + kRelayHost + ":" + std::to_string(source) +
          " -> " + kRelayHost + ":" + std::to_string(fallback) + "] (Lab-iPhone-J\xc3",
      "\xbcrgen) refused\n" + kRemoted + "nw_endpoint_handler_cancel [C3.1 " + kRelayHost + ":" + std::to_string(source) +
          "] refused\n" + kRemoted + std::string(60000, 'a') +
          "\n" + kRemoted + "Created listener for server port " + std::to_string(keyword) + " (rsd)\n" + kRemoted +
          "tunnel port=" + std::to_string(sixDigitPrefix) + "2 ready\n" + kRemotepairingd +
          "Tunnel established for device " + kUDID + "\n",
  });
  // Started only after the script exists. The fake still holds back its output until letLogSpeak.
  ASSERT_NO_FATAL_FAILURE(startLive());
  // The fake writes its arguments from inside its own process, whenever that gets there.
  EXPECT_TRUE(waitUntil([&] { return !linesOf(dir / "log.args").empty(); }));
  // The exact `log stream` command line, including the predicate that limits it to the two
  // processes and four phrases.
  EXPECT_EQ(linesOf(dir / "log.args"),
            (std::vector<std::string>{"stream --level default --style compact --predicate (process == "
                                      "\"remotepairingd\" OR process == \"remoted\") AND (eventMessage CONTAINS \"Got "
                                      "tunnel endpoint\" OR eventMessage CONTAINS \"Tunnel established\" OR "
                                      "eventMessage CONTAINS \"for server port\" OR eventMessage CONTAINS \"connectx "
                                      "failed\")"}));
  // Released only after the arguments were checked.
  letLogSpeak();

  // The window's six ports and the two single ports are expected on TCP. Only the two single ports
  // get UDP, because an endpoint window relays TCP alone.
  Ports expectedTCP;
  for (int i = 0; i < 6; ++i) expectedTCP.push_back(static_cast<std::uint16_t>(window + i));
  expectedTCP.push_back(fallback);
  expectedTCP.push_back(keyword);
  std::sort(expectedTCP.begin(), expectedTCP.end());
  Ports expectedUDP{fallback, keyword};
  std::sort(expectedUDP.begin(), expectedUDP.end());
  // The excluded source port and the first five digits of the six-digit run
  // would show up here, and the sets would never match.
  EXPECT_TRUE(waitUntil([&] {
    return session->isTunnelEstablished() && session->tunnelTCPPorts() == expectedTCP &&
           session->tunnelUDPPorts() == expectedUDP;
  }));
  EXPECT_EQ(session->tunnelTCPPorts(), expectedTCP);
  EXPECT_EQ(session->tunnelUDPPorts(), expectedUDP);
  // Telemetry lists the union of TCP and UDP ports. Here every UDP port is also a TCP port, so the
  // union equals the TCP set.
  Ports union_ = expectedTCP;
  EXPECT_EQ(session->telemetry->activeTunnelPorts, union_);

  // The watcher echoes the reassembled line with device and process tags, so the window's port
  // split over two reads shows up whole.
  EXPECT_TRUE(logged("[Lab iPhone][remotepairingd] " + kRemotepairingd + "Got tunnel endpoint: 'fd7a:115c:a1e0::5%utun6:" +
                     w + "'"));
  // The two bytes of "ü", split across reads, come back as one character.
  EXPECT_TRUE(logged("(Lab-iPhone-J\xc3\xbcrgen) refused"));
  // Lines outside the four watched phrases are not echoed, even when they carry a port.
  EXPECT_FALSE(logged("nw_endpoint_handler_cancel"));
  // The window is pre-bound with all six ports: nothing held any of them.
  EXPECT_TRUE(logged("[Lab iPhone] Pre-bound CoreDevice TCP tunnel window *:" + w + "..." +
                     std::to_string(window + 5) + " (6 ports) -> " + phone));
  // The new endpoint triggered one automatic retry.
  EXPECT_EQ(countLog("missed 4ms race"), 1);
  // The connectx fallback port gets a 1:1 relay on both protocols.
  EXPECT_TRUE(logged("[Lab iPhone] CoreDevice Tunnel 1:1 Relay *:" + std::to_string(fallback) + " -> " + phone + ":" +
                     std::to_string(fallback) + " (TCP=true, UDP=true)"));
  // The warm-up after going live and the retry after the new endpoint.
  const std::string lockState = std::string("devicectl device info lockState --device ") + kUDID;
  // Two lockState queries: one warm-up after going live and one after the endpoint retry.
  EXPECT_TRUE(waitUntil([&] { return linesOf(dir / "xcrun.args").size() == 2; }));
  for (const auto& line : linesOf(dir / "xcrun.args")) EXPECT_EQ(line, lockState);

  // No fake tool inherited one of our sockets.
  ASSERT_TRUE(waitUntil([&] { return fakePids().size() == 4; }));
  // Four fakes: three dns-sd registrations and the log watcher. None of them may hold a socket
  // inherited from this process.
  const auto pids = fakePids();
  for (int pid : pids) EXPECT_FALSE(holdsSocket(pid)) << pid;
}

TEST_F(BridgeSessionTest, GoesLiveWithRelaysRegistrationsAndTheDiscoveredPort) {
  // Created before startLive, so this listener is index 0 and the pairing one is index 1.
  const auto tunnel = phoneTunnelPort();
  ASSERT_NO_FATAL_FAILURE(startLive());
  const auto p = pairingPort;

  // Live, pointing at the phone and the discovered pairing port.
  EXPECT_EQ(*session->state, BridgeState::active(phone, p));
  EXPECT_EQ(session->activeLocalRelayIP(), kRelayHost);
  EXPECT_EQ(session->activeLockdownPort(), lockdownPort);
  EXPECT_EQ(session->lockdownRelayListeningPort(), lockdownPort);
  // The pairing relay listens for TCP and UDP on the same port it advertises.
  EXPECT_EQ(session->pairingRelayListeningPort(), session->activePairingPort());
  EXPECT_EQ(session->pairingUDPRelayListeningPort(), session->activePairingPort());
  // A phone port found during discovery is relayed 1:1 on both protocols.
  EXPECT_EQ(session->tunnelTCPPorts(), Ports{tunnel});
  EXPECT_EQ(session->tunnelUDPPorts(), Ports{tunnel});
  EXPECT_TRUE(session->hasLogWatcher());
  // One dns-sd per registration: RemotePairing, remoted, lockdown, and the tunnel port as an extra
  // RemotePairing candidate.
  EXPECT_EQ(session->proxyProcessCount(), 4u);

  const auto& t = *session->telemetry;
  EXPECT_TRUE(t.startedAt.has_value());
  EXPECT_EQ(t.localRelayIP, kRelayHost);
  EXPECT_EQ(t.remotePairingPort, p);
  EXPECT_EQ(t.activeTunnelPorts, Ports{tunnel});
  // Nothing has passed through the relays yet.
  EXPECT_EQ(t.bytesTransferred, 0);

  // The port is remembered on the session's profile and in the device list.
  EXPECT_EQ(session->device->lastKnownPairingPort, std::optional<int>(p));
  // The discovered port is also written back to the monitor's list entry.
  EXPECT_EQ(monitor->devices->back().lastKnownPairingPort, std::optional<int>(p));

  // The registrations advertise the local relays on the LAN address; the
  // tunnel port is an extra RemotePairing candidate. (The fakes run side by
  // side, so their lines come in any order.)
  ASSERT_TRUE(waitUntil([&] { return linesOf(dir / "dns-sd.args").size() == 4; }));
  // Registrations use the device name with its space removed, "LabiPhone", as host.
  const auto args = linesOf(dir / "dns-sd.args");
  const std::string pairing = std::to_string(session->activePairingPort());
  EXPECT_TRUE(anyLineContains(args, "_remotepairing._tcp local " + pairing + " LabiPhone.local " + std::string(kRelayHost) + " "));
  EXPECT_TRUE(anyLineContains(args, "_remoted._tcp local " + pairing + " LabiPhone.local " + std::string(kRelayHost) + " "));
  EXPECT_TRUE(anyLineContains(args, "_apple-mobdev2._tcp local " + std::to_string(lockdownPort) + " LabiPhone.local "));
  EXPECT_TRUE(anyLineContains(args, "_remotepairing._tcp local " + std::to_string(tunnel) + " LabiPhone.local "));

  EXPECT_TRUE(logged("[Lab iPhone] Resolved local Bonjour relay interface lo-test = " + std::string(kRelayHost) + " -> remote " + phone));
  EXPECT_TRUE(logged("Starting bridge for Lab iPhone [" + std::string(kUDID) + "] -> " + phone));
  // No ping-ok file exists, so the fake ping fails and the session goes on to scan ports.
  EXPECT_TRUE(logged("Pre-flight reachability to " + phone + " timed out; continuing with port scan"));
  // The scan reports every open phone port it found, pairing first here.
  EXPECT_TRUE(logged("[Lab iPhone] Discovered live RemotePairing control port: " + std::to_string(p) +
                     " (open ports: [" + std::to_string(p) + ", " + std::to_string(tunnel) + "])"));
  EXPECT_TRUE(logged("[Lab iPhone] Lockdown TCP Relay " + std::string(kRelayHost) + ":" + std::to_string(lockdownPort) + " -> " + phone +
                     ":62078"));
  EXPECT_TRUE(logged("[Lab iPhone] RemotePairing TCP Relay " + std::string(kRelayHost) + ":" + pairing + " -> " + phone + ":" +
                     std::to_string(p)));
  EXPECT_TRUE(logged("[Lab iPhone] Started live remotepairingd/remoted (default-level, PTY line-buffered) tunnel port "
                     "watcher"));
  EXPECT_TRUE(logged("Quorvane Bridge is LIVE for Lab iPhone: Bonjour " + std::string(kRelayHost) + ":" + pairing + " -> VPN " + phone +
                     ":" + std::to_string(p)));

  // Bytes pass through the RemotePairing relay to the phone and back.
  Fd client = tcpConnect(kRelayHost, session->activePairingPort());
  // Traffic through the pairing relay reaches the phone's listener (index 1) and comes back the
  // same way.
  ASSERT_TRUE(client);
  ASSERT_TRUE(sendAll(client.get(), "hello"));
  // acceptCarrying skips the discovery probes still waiting in the listener's backlog.
  Fd served = acceptCarrying(phoneListeners[1].get(), "hello");
  ASSERT_TRUE(served);
  ASSERT_TRUE(sendAll(served.get(), "olleh"));
  EXPECT_EQ(readExactly(client.get(), 5), "olleh");
}

// After stop, every listener is gone, relayed clients are cut, all children end and all state
// returns to zero. A second stop logs nothing.
TEST_F(BridgeSessionTest, StopReleasesEveryPortClosesClientsAndEndsEveryChild) {
  const auto tunnel = phoneTunnelPort();
  ASSERT_NO_FATAL_FAILURE(startLive());

  Fd client = tcpConnect(kRelayHost, session->activePairingPort());
  ASSERT_TRUE(client);
  ASSERT_TRUE(sendAll(client.get(), "x"));
  // The pairing connection lands on listener 1 and the tunnel connection on listener 0, by
  // creation order.
  Fd served = acceptCarrying(phoneListeners[1].get(), "x");
  ASSERT_TRUE(served);
  Fd tunnelClient = tcpConnect(kRelayHost, tunnel);
  ASSERT_TRUE(tunnelClient);
  ASSERT_TRUE(sendAll(tunnelClient.get(), "y"));
  Fd tunnelServed = acceptCarrying(phoneListeners[0].get(), "y");
  ASSERT_TRUE(tunnelServed);

  // Captured before stop, because stop resets these getters to 0.
  const Ports tcpPorts{session->activeLockdownPort(), session->activePairingPort(), tunnel};
  const Ports udpPorts{session->activePairingPort(), tunnel};
  // Five fakes this time: four registrations, counting the tunnel candidate, plus the log watcher.
  ASSERT_TRUE(waitUntil([&] { return fakePids().size() == 5; }));

  // The checks that follow run right after stop returns, with no waiting, to show stop released
  // everything before finishing.
  runOnMain(session->stop());

  // At once: every port can be listened on again.
  for (auto port : tcpPorts) EXPECT_TRUE(canListenAgain(port)) << port;
  // UDP relays are checked by a plain bind, which fails while any socket holds the port.
  for (auto port : udpPorts) EXPECT_TRUE(canBind(SOCK_DGRAM, kRelayHost, port)) << port;
  // A 0 from readEnd shows the relay closed the client's side.
  EXPECT_EQ(readEnd(client.get()), 0);
  EXPECT_EQ(readEnd(tunnelClient.get()), 0);

  EXPECT_EQ(*session->state, BridgeState::off());
  // Telemetry returns to the default-built value.
  EXPECT_EQ(*session->telemetry, BridgeTelemetry{});
  EXPECT_TRUE(session->tunnelTCPPorts().empty());
  EXPECT_TRUE(session->tunnelUDPPorts().empty());
  EXPECT_EQ(session->activeLocalRelayIP(), "");
  EXPECT_EQ(session->activeLockdownPort(), 0);
  EXPECT_EQ(session->activePairingPort(), 0);
  EXPECT_FALSE(session->hasLogWatcher());
  EXPECT_FALSE(session->hasPendingRescan());
  EXPECT_EQ(session->proxyProcessCount(), 0u);
  EXPECT_TRUE(logged("Stopping bridge for Lab iPhone (" + std::string(kUDID) + ")..."));
  EXPECT_TRUE(logged("Bridge stopped for Lab iPhone"));
  EXPECT_TRUE(waitUntil([&] { return allFakesGone(); }));

  // A second stop finds nothing to do and says nothing.
  runOnMain(session->stop());
  // Still one "Stopping bridge for" line: the second stop returned without logging.
  EXPECT_EQ(countLog("Stopping bridge for"), 1);
}

// The script exits after its last piece, so the final unterminated line reaches the watcher only
// at end of stream.
TEST_F(BridgeSessionTest, LogOutputThatEndsWithoutANewlineStillCounts) {
  const std::uint16_t window = pickWindowBeforeLive();
  setLogOutput({kRemotepairingd + "Got tunnel endpoint: '[fd7a::5]:" + std::to_string(window) + "'"}, true);
  ASSERT_NO_FATAL_FAILURE(startLive());
  letLogSpeak();
  EXPECT_TRUE(waitUntil([&] { return session->tunnelTCPPorts().size() == 6; }));
  EXPECT_EQ(session->tunnelTCPPorts().front(), window);
  // An endpoint window relays TCP only.
  EXPECT_TRUE(session->tunnelUDPPorts().empty());
}

// The script writes to stderr first, then stdout. Once the stdout window shows up, the stderr
// lines have been produced earlier, yet they changed nothing.
TEST_F(BridgeSessionTest, TheLogToolsOwnErrorsAreNeverParsed) {
  const std::uint16_t inError = pickPorts(61000, 64990, 6);
  // Kept apart from inError, so the window's first port tells which line was parsed.
  const std::uint16_t window = pickWindowAvoiding({inError});
  // Lines that would mark the tunnel established and open a window, but on
  // standard error; then a real line, whose window shows the earlier ones were read.
  writeFile(dir / "error-lines", kRemotepairingd + "Tunnel established for device " + kUDID + "\n" + kRemotepairingd +
                                     "Got tunnel endpoint: '[fd7a::5]:" + std::to_string(inError) + "'\n");
  writeFile(dir / "output-line", kRemotepairingd + "Got tunnel endpoint: '[fd7a::5]:" + std::to_string(window) + "'\n");
  writeFile(dir / "log-emit.sh", "cat '" + (dir / "error-lines").string() + "' >&2\ncat '" +
                                     (dir / "output-line").string() + "'\n");
  ASSERT_NO_FATAL_FAILURE(startLive());
  letLogSpeak();
  ASSERT_TRUE(waitUntil([&] { return session->tunnelTCPPorts().size() == 6; }));
  EXPECT_EQ(session->tunnelTCPPorts().front(), window);
  // The stderr "Tunnel established" line was neither parsed nor logged.
  EXPECT_FALSE(session->isTunnelEstablished());
  EXPECT_FALSE(logged("Tunnel established for device"));
  EXPECT_FALSE(logged("[fd7a::5]:" + std::to_string(inError)));
}

// A log tool that cannot start only costs the watcher, and going live still succeeds.
TEST_F(BridgeSessionTest, WithoutTheLogToolTheBridgeStillGoesLive) {
  // current() returns the fixture's fake paths, so only `log` changes. The override ends with this
  // test's scope.
  auto paths = ToolPaths::current();
  paths.log = (dir / "missing-log").string();
  ScopedToolPaths noLog(paths);
  ASSERT_NO_FATAL_FAILURE(startLive());
  EXPECT_FALSE(session->hasLogWatcher());
  EXPECT_TRUE(logged("[Lab iPhone] Log stream watcher unavailable (falling back to active port scans): "));
}

// --- start failures and the profile ------------------------------------------------------

struct AddressCase {
  // Label shown when a case fails.
  const char* what;
  // Replaces the device's manual address when set.
  const char* remote;  // nullptr: the phone's address
  // false resets `lan`, so resolving the LAN address fails.
  bool hasLAN;
  // Localisation key for the expected error state.
  const char* textKey;
  const char* logLine;
  // Expected LAN lookups. 0 shows the blank address failed before the LAN lookup; 1 shows the
  // lookup ran and failed.
  int lanLookups;
};

class BridgeSessionAddressTest : public BridgeSessionTest, public ::testing::WithParamInterface<AddressCase> {};

// Both address failures end in an error state before any ping, relay or child process is started.
TEST_P(BridgeSessionAddressTest, FailsBeforeProbingAnything) {
  const auto& c = GetParam();
  auto device = addDevice();
  if (c.remote) device.manualIP = c.remote;
  if (!c.hasLAN) lan.reset();
  session = makeSession(device);
  EXPECT_EQ(runOnMain(session->start()), false);
  EXPECT_EQ(*session->state, BridgeState::error(L(c.textKey)));
  EXPECT_TRUE(logged(c.logLine)) << c.what;
  EXPECT_EQ(lanLookups, c.lanLookups);
  // No ping.args file means the fake ping was never run.
  EXPECT_FALSE(std::filesystem::exists(dir / "ping.args"));
  EXPECT_EQ(session->proxyProcessCount(), 0u);
  EXPECT_FALSE(session->hasLogWatcher());
  EXPECT_EQ(session->activeLocalRelayIP(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeSessionAddressTest,
    ::testing::Values(AddressCase{"blank address", " \t\r\n ", true, "bridge.err_empty_ip",
                                  "Remote IP is empty for device: Lab iPhone", 0},
                      AddressCase{"no LAN", nullptr, false, "bridge.err_no_lan",
                                  "[Lab iPhone] Cannot resolve Mac primary local LAN IP (en0)", 1}));

// stored is the device's last known pairing port, targetPort its configured port, and hint the
// expected pairingPortHint result.
struct HintCase {
  std::optional<int> stored;
  int targetPort;
  std::optional<int> hint;
};

TEST(PairingPortHint, StoredPortFirstThenAHighTargetPort) {
  const HintCase cases[] = {
      {std::nullopt, 62078, std::nullopt}, {std::nullopt, 40000, std::nullopt}, {std::nullopt, 40001, 40001},
      {std::nullopt, 65535, 65535},        {std::nullopt, 65536, std::nullopt}, {50000, 40001, 50000},
      {50000, 62078, 50000},               {0, 40001, 40001},                   {-5, 62078, std::nullopt},
      {70000, 62078, std::nullopt},        {65536, 41000, 41000},               {1, 62078, 1},
  };
  for (const auto& c : cases) {
    PairedDevice device;
    device.lastKnownPairingPort = c.stored;
    device.targetPort = c.targetPort;
    EXPECT_EQ(pairingPortHint(device), c.hint) << c.stored.value_or(-1) << " / " << c.targetPort;
  }
}

// The cases show the first two entries taken in the given order and then filtered. In the first
// case 50000 never enters, because the pairing port 49152 used up the second slot. 1024 is
// dropped, and an empty list gives an empty list.
TEST(ExtraCandidatePairingPorts, FirstTwoTunnelPortsThatCanBeAdvertised) {
  EXPECT_EQ(extraCandidatePairingPorts({49153, 49152, 50000}, 49152), Ports{49153});
  EXPECT_EQ(extraCandidatePairingPorts({49152, 49153, 50000}, 49152), Ports{49153});
  EXPECT_EQ(extraCandidatePairingPorts({1024, 1025, 65535}, 49152), Ports{1025});
  EXPECT_EQ(extraCandidatePairingPorts({55001, 55002, 55003}, 49152), (Ports{55001, 55002}));
  EXPECT_EQ(extraCandidatePairingPorts({}, 49152), Ports{});
}

// With no phone listener, discovery fails and the hint from target port 40001 is used. A hinted
// port is not written back as last known.
TEST_F(BridgeSessionTest, WithoutAPairingPortTheHintIsUsedAndTheProfileKept) {
  // Nothing listens on the phone: the hint from the target port stands in.
  session = makeSession(addDevice(40001));
  EXPECT_EQ(runOnMain(session->start()), true);
  EXPECT_EQ(*session->state, BridgeState::active(phone, 40001));
  EXPECT_TRUE(logged("[Lab iPhone] No active RemotePairing port detected on " + phone +
                     " (lockdown=false); falling back to 40001. Make sure iPhone is unlocked and connected to Wi-Fi."));
  EXPECT_EQ(monitor->devices->back().lastKnownPairingPort, std::nullopt);
  EXPECT_EQ(session->device->lastKnownPairingPort, std::nullopt);
}

// The session runs on a copy with a different address. The listed device is renamed during start,
// and the write-back must change only the pairing port.
TEST_F(BridgeSessionTest, OnlyThePairingPortIsWrittenBackOntoTheListedProfile) {
  const auto p = phonePairingPort();
  // The list keeps its own address; the agent asked for a one-off one.
  const PairedDevice stored =
      monitor->addCustomDevice(kName, kUDID, "", "127.86.255.254", kDefaultDevicePort, VPNProviderType::manual);
  PairedDevice oneOff = stored;
  oneOff.manualIP = phone;
  session = makeSession(oneOff);
  bool renamed = false;
  // Renames the listed entry once, at the first Pairing state, while start is still running. The
  // subscription lasts as long as this variable.
  auto subscription = session->state.subscribe([&](const BridgeState& s) {
    if (!renamed && s.asPairing()) {
      renamed = true;
      monitor->updateDeviceName(stored.id, "Renamed meanwhile");
    }
  });
  EXPECT_EQ(runOnMain(session->start()), true);

  const auto& listed = monitor->devices->back();
  EXPECT_EQ(listed.id, stored.id);
  EXPECT_EQ(listed.name, "Renamed meanwhile");
  EXPECT_EQ(listed.manualIP, "127.86.255.254");
  EXPECT_EQ(listed.lastKnownPairingPort, std::optional<int>(p));
  // The session's own copy keeps the one-off address.
  EXPECT_EQ(session->device->manualIP, phone);
  EXPECT_EQ(session->device->lastKnownPairingPort, std::optional<int>(p));
}

// --- relay ports -------------------------------------------------------------------

struct LockdownCase {
  // Occupies the preferred lockdown port on the relay address before start.
  bool holdPreferred;
  // Also occupies the offset's second-choice lockdown port.
  bool holdSecond;
};

class BridgeSessionLockdownTest : public BridgeSessionTest, public ::testing::WithParamInterface<LockdownCase> {};

TEST_P(BridgeSessionLockdownTest, LockdownRelayFallsBackAndIsAdvertisedWhereItListens) {
  const auto& c = GetParam();
  session = makeSession(addDevice());
  std::vector<Fd> held;
  if (c.holdPreferred) held.push_back(tcpListen(kRelayHost, lockdownPort));
  // The second-choice port is known from the offset before start.
  if (c.holdSecond) held.push_back(tcpListen(kRelayHost, session->localPortLockdown()));
  for (const auto& fd : held) ASSERT_TRUE(fd);
  phonePairingPort();
  ASSERT_EQ(runOnMain(session->start()), true);

  const auto port = session->activeLockdownPort();
  // Preferred free: it is used. Only the preferred one held: 58180 + 2 × offset. Both held: some
  // third port.
  if (!c.holdPreferred) {
    EXPECT_EQ(port, lockdownPort);
  } else if (!c.holdSecond) {
    EXPECT_EQ(port, 58180 + 2 * offset);
  } else {
    EXPECT_NE(port, lockdownPort);
    EXPECT_NE(port, session->localPortLockdown());
  }
  EXPECT_EQ(session->lockdownRelayListeningPort(), port);
  // Three registrations, since no tunnel port exists. The lockdown one advertises whichever port
  // the relay ended up on.
  ASSERT_TRUE(waitUntil([&] { return linesOf(dir / "dns-sd.args").size() == 3; }));
  EXPECT_TRUE(anyLineContains(linesOf(dir / "dns-sd.args"), "_apple-mobdev2._tcp local " + std::to_string(port) + " "));
  EXPECT_TRUE(logged("[Lab iPhone] Lockdown TCP Relay " + std::string(kRelayHost) + ":" + std::to_string(port) + " -> " + phone + ":62078"));
}

INSTANTIATE_TEST_SUITE_P(Cases, BridgeSessionLockdownTest,
                         ::testing::Values(LockdownCase{false, false}, LockdownCase{true, false},
                                           LockdownCase{true, true}));

// When no relay can listen, the bridge still goes live and advertises the default ports.
TEST_F(BridgeSessionTest, EveryRelayFailingStillGoesLiveWithTheDefaultPorts) {
  // Nothing can listen on an address this machine does not have.
  environment.relayListenAddress = "::2";
  environment.preferredLockdownPort = 62078;
  ASSERT_NO_FATAL_FAILURE(startLive());
  // The active lockdown port keeps the preferred value even though nothing listens (listening port
  // 0).
  EXPECT_EQ(session->activeLockdownPort(), 62078);
  EXPECT_EQ(session->activePairingPort(), pairingPort);
  EXPECT_EQ(session->lockdownRelayListeningPort(), 0);
  // The log shows the LAN address from `lan`, not the listen address.
  EXPECT_TRUE(logged("[Lab iPhone] Lockdown TCP Relay " + std::string(kRelayHost) + ":62078 -> " + phone + ":62078"));
  ASSERT_TRUE(waitUntil([&] { return linesOf(dir / "dns-sd.args").size() == 3; }));
  EXPECT_TRUE(anyLineContains(linesOf(dir / "dns-sd.args"), "_apple-mobdev2._tcp local 62078 "));
}

// Lockdown is 58180 + 2 × offset and CoreDevice one above it; a port outside 0..65535 becomes 0.
// Offset 3677 gives 65534/65535, 3678 would give 65536/65537 and so both are 0, and -29090 gives
// exactly 0, so CoreDevice is 1.
TEST(BridgeSessionPorts, SecondChoicePortsFollowTheOffset) {
  struct Case {
    int offset;
    std::uint16_t lockdown;
    std::uint16_t coreDevice;
  };
  for (const auto& c : {Case{0, 58180, 58181}, Case{3, 58186, 58187}, Case{3677, 65534, 65535}, Case{3678, 0, 0},
                        Case{-29090, 0, 1}}) {
    // The two-argument create gives a new session that starts in the off state.
    const auto s = DeviceBridgeSession::create(PairedDevice{}, c.offset);
    EXPECT_EQ(s->localPortLockdown(), c.lockdown) << c.offset;
    EXPECT_EQ(s->localPortCoreDevice(), c.coreDevice) << c.offset;
    EXPECT_EQ(*s->state, BridgeState::off());
  }
}

// --- stops that overtake other work --------------------------------------------------------

struct StopDuringStartCase {
  // The start's status text that the observer waits for: "probing" or "bonjour".
  const char* step;    // the pairing step whose change triggers the stop
  // true defers the stop through postToMain, so it begins only after the state change has been
  // delivered.
  bool posted;         // false: the observer stops right inside the change
  // Expected "Bonjour Proxy" launch lines before the stop takes effect.
  std::size_t launchedRegistrations;
};

class BridgeSessionStopDuringStartTest : public BridgeSessionTest,
                                         public ::testing::WithParamInterface<StopDuringStartCase> {};

// A stop during start makes start return false and leaves the state off. Every relay, child, timer
// and pending scan is gone.
TEST_P(BridgeSessionStopDuringStartTest, UndoesWhatItOpenedAndEndsOff) {
  const auto& c = GetParam();
  const std::string step = c.step;
  const auto tunnel = phoneTunnelPort();
  const auto p = phonePairingPort();
  // A 300 ms settle gives a posted stop a wait to land on during registration, and a 20 ms
  // telemetry interval would show any timer left running.
  environment.timings.bonjourSettle = 300ms;
  environment.timings.telemetryInterval = 20ms;
  session = makeSession(addDevice());
  // The localised text the start shows for the chosen step.
  const std::string stepText = step == "probing" ? Lf("bridge.step_probing_ports", kName, phone)
                                                 : Lf("bridge.step_bonjour", "lo-test", kRelayHost);
  bool stopped = false;
  auto subscription = session->state.subscribe([&](const BridgeState& s) {
    // Reacts once, and only to the matching Pairing step.
    if (stopped || !s.asPairing() || s.asPairing()->step != stepText) return;
    stopped = true;
    if (c.posted) {
      // Lands at the start's next wait: the ping, or the registrations' settling.
      postToMain([this] { asio::co_spawn(mainExecutor(), session->stop(), asio::detached); });
    } else {
      asio::co_spawn(mainExecutor(), session->stop(), asio::detached);
    }
  });
  EXPECT_EQ(runOnMain(session->start()), false);
  EXPECT_TRUE(stopped);

  EXPECT_EQ(*session->state, BridgeState::off());
  EXPECT_EQ(*session->telemetry, BridgeTelemetry{});
  EXPECT_EQ(session->lockdownRelayListeningPort(), 0);
  EXPECT_EQ(session->pairingRelayListeningPort(), 0);
  EXPECT_EQ(session->pairingUDPRelayListeningPort(), 0);
  EXPECT_TRUE(session->tunnelTCPPorts().empty());
  EXPECT_TRUE(session->tunnelUDPPorts().empty());
  EXPECT_FALSE(session->hasLogWatcher());
  EXPECT_FALSE(session->hasPendingRescan());
  EXPECT_EQ(session->proxyProcessCount(), 0u);
  EXPECT_EQ(session->activeLocalRelayIP(), "");
  // Every phone-facing port can be listened on again on the relay address.
  for (auto port : {lockdownPort, p, tunnel}) EXPECT_TRUE(canListenAgain(port)) << port;
  // Counted at launch: a fake ended at once may never have written its pid.
  EXPECT_EQ(countLog("[Lab iPhone] Bonjour Proxy "), static_cast<int>(c.launchedRegistrations));
  EXPECT_TRUE(waitUntil([&] { return allFakesGone(); }));
  EXPECT_EQ(countLog("Stopping bridge for"), 1);
  EXPECT_FALSE(logged("Quorvane Bridge is LIVE"));
  // No telemetry timer survived: the figures stay zeroed.
  runMainFor(60ms);
  EXPECT_EQ(*session->telemetry, BridgeTelemetry{});
}

// Both timings for each of the two steps.
INSTANTIATE_TEST_SUITE_P(Steps, BridgeSessionStopDuringStartTest,
                         ::testing::Values(StopDuringStartCase{"probing", false, 0},
                                           StopDuringStartCase{"probing", true, 0},
                                           StopDuringStartCase{"bonjour", false, 0},
                                           StopDuringStartCase{"bonjour", true, 4}));

// A dns-sd that cannot launch makes the first registration, _remotepairing._tcp, fail. The start
// then runs the normal stop and ends in an error state.
TEST_F(BridgeSessionTest, AFailedRegistrationTearsEverythingDown) {
  auto paths = ToolPaths::current();
  paths.dnsSd = (dir / "missing-dns-sd").string();
  ScopedToolPaths noDnsSd(paths);
  const auto tunnel = phoneTunnelPort();
  const auto p = phonePairingPort();
  session = makeSession(addDevice());
  // The missing tool applies only inside this test's scope.
  EXPECT_EQ(runOnMain(session->start()), false);

  EXPECT_EQ(*session->state, BridgeState::error(L("bridge.err_bonjour")));
  EXPECT_TRUE(logged("[Lab iPhone] Failed to register Bonjour proxy for _remotepairing._tcp: "));
  EXPECT_TRUE(logged("Stopping bridge for Lab iPhone"));
  EXPECT_EQ(*session->telemetry, BridgeTelemetry{});
  EXPECT_FALSE(session->hasLogWatcher());
  EXPECT_TRUE(session->tunnelTCPPorts().empty());
  for (auto port : {lockdownPort, p, tunnel}) EXPECT_TRUE(canListenAgain(port)) << port;
  EXPECT_TRUE(waitUntil([&] { return allFakesGone(); }));
}

// The rescan starts, then stop runs before it finishes. The late phone port must not get a relay.
TEST_F(BridgeSessionTest, ARescanOvertakenByAStopOpensNothing) {
  ASSERT_NO_FATAL_FAILURE(startLive());
  const auto late = phoneTunnelPort();
  bool rescanned = false;
  // The completion captures `rescanned` by reference; the wait below keeps it alive until the
  // handler has run.
  asio::co_spawn(mainExecutor(), session->rescanTunnelPorts(), [&](std::exception_ptr) { rescanned = true; });
  runOnMain(session->stop());
  EXPECT_TRUE(waitUntil([&] { return rescanned; }));
  EXPECT_TRUE(session->tunnelTCPPorts().empty());
  EXPECT_TRUE(session->tunnelUDPPorts().empty());
  EXPECT_TRUE(canListenAgain(late));
  EXPECT_TRUE(canBind(SOCK_DGRAM, kRelayHost, late));
  EXPECT_FALSE(logged("Opened dynamic CoreDevice tunnel relay(s)"));
}

// Same as the rescan case, but for a detected endpoint window: no pre-bind and no retry after
// stop.
TEST_F(BridgeSessionTest, AnEndpointWindowOvertakenByAStopOpensNothing) {
  ASSERT_NO_FATAL_FAILURE(startLive());
  const std::uint16_t window = pickPorts(61000, 64990, 6);
  bool handled = false;
  asio::co_spawn(mainExecutor(), session->handleDetectedTunnelEndpointPort(window, phone),
                 [&](std::exception_ptr) { handled = true; });
  runOnMain(session->stop());
  EXPECT_TRUE(waitUntil([&] { return handled; }));
  EXPECT_TRUE(session->tunnelTCPPorts().empty());
  for (int p = window; p < window + 6; ++p) EXPECT_TRUE(canListenAgain(static_cast<std::uint16_t>(p))) << p;
  EXPECT_FALSE(logged("Pre-bound CoreDevice TCP tunnel window"));
  EXPECT_FALSE(logged("missed 4ms race"));
}

// Ending the children leaves the bridge live with its relays. A later stop still runs in full.
TEST_F(BridgeSessionTest, EndingChildProcessesLeavesRelaysAndState) {
  ASSERT_NO_FATAL_FAILURE(startLive());
  ASSERT_TRUE(waitUntil([&] { return fakePids().size() == 4; }));
  session->terminateChildProcessesSynchronously();
  EXPECT_FALSE(session->hasLogWatcher());
  EXPECT_EQ(session->proxyProcessCount(), 0u);
  EXPECT_TRUE(waitUntil([&] { return allFakesGone(); }));
  EXPECT_TRUE(session->state->isLive());
  EXPECT_NE(session->pairingRelayListeningPort(), 0);
  EXPECT_NE(session->lockdownRelayListeningPort(), 0);

  runOnMain(session->stop());
  EXPECT_TRUE(logged("Stopping bridge for Lab iPhone"));
  EXPECT_EQ(*session->state, BridgeState::off());
}

// Stop on a session never started does nothing and logs nothing. Start on a live session returns
// true without starting again.
TEST_F(BridgeSessionTest, StopOfAFreshSessionIsSilentAndStartOfALiveOneChangesNothing) {
  auto fresh = makeSession(addDevice());
  runOnMain(fresh->stop());
  EXPECT_FALSE(logged("Stopping bridge"));
  EXPECT_FALSE(logged("Bridge stopped"));

  ASSERT_NO_FATAL_FAILURE(startLive());
  const auto before = *session->telemetry;
  EXPECT_EQ(runOnMain(session->start()), true);
  EXPECT_EQ(*session->telemetry, before);
  EXPECT_EQ(countLog("Starting bridge for"), 1);
  // Three registrations: with no phone tunnel port there is no extra candidate.
  EXPECT_EQ(session->proxyProcessCount(), 3u);
}

// --- tunnel relays ---------------------------------------------------------------------

TEST_F(BridgeSessionTest, ATunnelPortWhoseTCPSideIsTakenKeepsItsUDPRelayAndIsRetried) {
  // A relay that keeps UDP after a TCP bind failure gets TCP added by a later call, and some ports
  // are never relayed.
  ASSERT_NO_FATAL_FAILURE(startLive());
  const auto port = pickPorts(61000, 64999, 1);
  {
    // Holds the TCP side only while this block runs.
    Fd taken = tcpListen(kRelayHost, port);
    ASSERT_TRUE(taken);
    runOnMain(session->ensureTunnelForwarder(port, phone));
    EXPECT_TRUE(session->tunnelTCPPorts().empty());
    EXPECT_EQ(session->tunnelUDPPorts(), Ports{port});
    EXPECT_EQ(session->telemetry->activeTunnelPorts, Ports{port});
    EXPECT_TRUE(logged("[Lab iPhone] CoreDevice Tunnel 1:1 Relay *:" + std::to_string(port) + " -> " + phone + ":" +
                       std::to_string(port) + " (TCP=false, UDP=true)"));
  }
  // Same port again after the block released it: TCP is added and UDP is not duplicated.
  runOnMain(session->ensureTunnelForwarder(port, phone));
  EXPECT_EQ(session->tunnelTCPPorts(), Ports{port});
  EXPECT_EQ(session->tunnelUDPPorts(), Ports{port});
  EXPECT_TRUE(logged("(TCP=true, UDP=true)"));

  // Never relayed: privileged ports and the fixed relays' own ports.
  for (auto skipped : {std::uint16_t{1023}, session->activePairingPort(), session->activeLockdownPort()}) {
    runOnMain(session->ensureTunnelForwarder(skipped, phone));
  }
  EXPECT_EQ(session->tunnelTCPPorts(), Ports{port});
  EXPECT_EQ(session->tunnelUDPPorts(), Ports{port});
}

// Pre-binding skips taken and already relayed ports. A retry on a new endpoint happens at most
// once per 4 s.
TEST_F(BridgeSessionTest, EndpointWindowsPreBindAndRetryAtMostEveryFourSeconds) {
  ASSERT_NO_FATAL_FAILURE(startLive());
  const std::uint16_t w = pickPorts(61000, 64990, 6);
  // Blocks w+4, so the window cannot bind it.
  Fd taken = tcpListen(kRelayHost, w + 4);
  ASSERT_TRUE(taken);
  // w+2 already has a TCP and UDP relay before the window arrives.
  runOnMain(session->ensureTunnelForwarder(w + 2, phone));
  runOnMain(session->handleDetectedTunnelEndpointPort(w, phone));
  // w+2 was already relayed and w+4 is taken, so four new ports are pre-bound and five are relayed
  // in all.
  const Ports expected{w, static_cast<std::uint16_t>(w + 1), static_cast<std::uint16_t>(w + 2),
                       static_cast<std::uint16_t>(w + 3), static_cast<std::uint16_t>(w + 5)};
  EXPECT_EQ(session->tunnelTCPPorts(), expected);
  EXPECT_EQ(session->tunnelUDPPorts(), Ports{static_cast<std::uint16_t>(w + 2)});
  EXPECT_TRUE(logged("[Lab iPhone] Pre-bound CoreDevice TCP tunnel window *:" + std::to_string(w) + "..." +
                     std::to_string(w + 5) + " (4 ports) -> " + phone));
  // The retry is logged against w itself, on the rest of the pre-bound window, w+1..w+5.
  EXPECT_TRUE(logged("[Lab iPhone] Tunnel port " + std::to_string(w) +
                     " missed 4ms race; triggering automatic CoreDevice retry on pre-bound window " +
                     std::to_string(w + 1) + "..." + std::to_string(w + 5)));

  // A second new endpoint within 4 s pre-binds but does not retry.
  const std::uint16_t w2 = pickWindowAvoiding({w});
  runOnMain(session->handleDetectedTunnelEndpointPort(w2, phone));
  EXPECT_EQ(session->tunnelTCPPorts().size(), 11u);
  EXPECT_EQ(countLog("missed 4ms race"), 1);

  // 4 s later: an endpoint that was already relayed still does not retry,
  // nor does 65535, whose window is empty; a new one does.
  fakeNow += 4s;
  // w already has relays, so even after 4 s it adds no ports and no retry.
  runOnMain(session->handleDetectedTunnelEndpointPort(w, phone));
  runOnMain(session->handleDetectedTunnelEndpointPort(65535, phone));
  EXPECT_EQ(countLog("missed 4ms race"), 1);
  EXPECT_EQ(session->tunnelTCPPorts().size(), 11u);
  // A new window after 4 s retries again, so the retry count becomes 2.
  const std::uint16_t w3 = pickWindowAvoiding({w, w2});
  runOnMain(session->handleDetectedTunnelEndpointPort(w3, phone));
  EXPECT_EQ(countLog("missed 4ms race"), 2);
}

TEST_F(BridgeSessionTest, ScheduledScansAreDebouncedAndRelayNewPhonePorts) {
  // Emitted only after letLogSpeak, so the tunnel counts as established only at the end.
  setLogOutput({kRemotepairingd + "Tunnel established for device " + kUDID + "\n"});
  environment.timings.rescanSecondPassDelay = 0ms;
  ASSERT_NO_FATAL_FAILURE(startLive());
  // Added after going live, so only a scan can find it.
  const auto late = phoneTunnelPort();

  // Going live scheduled a scan just now: the next one may come 2 s later,
  // and replaces it; one 1.999 s after that is dropped.
  fakeNow += 2s;
  // Two seconds after the scan that going live scheduled, this one replaces it: the warm-up label
  // never appears.
  session->scheduleDynamicTunnelScan("first", 0ms);
  EXPECT_TRUE(session->hasPendingRescan());
  // 1.999 s after "first" is still inside the 2 s limit, so "second" is dropped.
  fakeNow += 1999ms;
  session->scheduleDynamicTunnelScan("second", 0ms);
  EXPECT_TRUE(waitUntil([&] { return logged("[Lab iPhone] Scanning CoreDevice tunnel ports (first)..."); }));
  EXPECT_TRUE(waitUntil([&] {
    return logged("[Lab iPhone] Opened dynamic CoreDevice tunnel relay(s): [" + std::to_string(late) + "]");
  }));
  EXPECT_FALSE(logged("(second)"));
  EXPECT_FALSE(logged("(initial CoreDevice warm-up)"));
  EXPECT_EQ(session->tunnelTCPPorts(), Ports{late});
  EXPECT_EQ(session->tunnelUDPPorts(), Ports{late});

  // A client of the RemotePairing relay asks for a scan of its own.
  fakeNow += 2s;
  // Clock moved 2 s first, so the scan that this client's connection asks for is not debounced.
  Fd client = tcpConnect(kRelayHost, session->activePairingPort());
  ASSERT_TRUE(client);
  EXPECT_TRUE(waitUntil(
      [&] { return logged("[Lab iPhone] Scanning CoreDevice tunnel ports (remotepairingd connected)..."); }));
  EXPECT_TRUE(waitUntil([&] { return !session->hasPendingRescan(); }));

  // Once the tunnel is reported established, nothing is scheduled any more.
  letLogSpeak();
  // Once established, later scheduling does nothing, even 10 s after.
  ASSERT_TRUE(waitUntil([&] { return session->isTunnelEstablished(); }));
  fakeNow += 10s;
  session->scheduleDynamicTunnelScan("late", 0ms);
  EXPECT_FALSE(session->hasPendingRescan());
}

// --- telemetry -------------------------------------------------------------------------

TEST_F(BridgeSessionTest, TelemetryCountsEveryRelayAndPrefersTheLockdownProbe) {
  // A phone listener on the default lockdown port acts as the probe target for telemetry latency.
  Fd lockdown = tcpListen(phone.c_str(), kDefaultDevicePort, 256, true);
  if (!lockdown) GTEST_SKIP() << "port 62078 on " << phone << " is taken";
  const auto tunnel = phoneTunnelPort();
  environment.timings.telemetryInterval = 30ms;
  // The pre-flight ping gets an answer.
  writeFile(dir / "ping-ok", "");
  ASSERT_NO_FATAL_FAILURE(startLive());

  Fd client = tcpConnect(kRelayHost, session->activePairingPort());
  ASSERT_TRUE(client);
  // 5 + 11 bytes over TCP and 7 over UDP: bytesTransferred must reach exactly 23.
  ASSERT_TRUE(sendAll(client.get(), "12345"));
  Fd tunnelClient = tcpConnect(kRelayHost, tunnel);
  ASSERT_TRUE(tunnelClient);
  ASSERT_TRUE(sendAll(tunnelClient.get(), "hello world"));
  Fd datagrams(::socket(AF_INET, SOCK_DGRAM, 0));
  auto to = ipv4(kRelayHost, session->activePairingPort());
  ASSERT_EQ(::sendto(datagrams.get(), "quic-ok", 7, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 7);
  char received[16];
  // Waits until the datagram reached the phone, so the UDP bytes count.
  ASSERT_EQ(::recv(phoneUDP.get(), received, sizeof received, 0), 7);

  EXPECT_TRUE(waitUntil([&] {
    const auto& t = *session->telemetry;
    return t.bytesTransferred == 5 + 11 + 7 && t.pingRTTMs > 0 && t.packetLossPercent == 0;
  }));
  EXPECT_EQ(session->telemetry->activeTunnelPorts, Ports{tunnel});
  // The port probe answered, so only the pre-flight ever pinged.
  EXPECT_EQ(linesOf(dir / "ping.args").size(), 1u);

  runOnMain(session->stop());
  EXPECT_EQ(*session->telemetry, BridgeTelemetry{});
}

// With no lockdown listener and no ping-ok, telemetry falls back to ping and reports 100 % loss
// with an RTT of 0.
TEST_F(BridgeSessionTest, TelemetryWithoutAnyAnswerShowsFullLoss) {
  environment.timings.telemetryInterval = 30ms;
  ASSERT_NO_FATAL_FAILURE(startLive());
  EXPECT_TRUE(waitUntil([&] {
    const auto& t = *session->telemetry;
    return t.packetLossPercent == 100 && t.pingRTTMs == 0;
  }));
  // At least the pre-flight and one telemetry ping.
  EXPECT_GE(linesOf(dir / "ping.args").size(), 2u);
  runOnMain(session->stop());
  EXPECT_EQ(*session->telemetry, BridgeTelemetry{});
}

}  // namespace
}  // namespace quorvane
