/*
 * Checks NetworkReachabilityMonitor in two ways: first through its static rules, which choose the
 * primary LAN address, test the 100.64 shared range, and turn an interface list into path flags
 * and a signature; then as a running object. In the fixture, scripted interface lists are handed
 * out one per read, a fake event source triggers re-reads, and a text function renders each key
 * with the current language. The monitor reads interfaces on the I/O thread and applies the
 * results on the main thread. settle() therefore waits until every requested read has happened and
 * its result has come back. The tests check when the listener fires, how the description follows
 * the path and the language, and that nothing reaches the listener after stop or destruction.
 */
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "discovery/NetworkReachabilityMonitor.h"
#include "platform/Executors.h"
#include "support/TestSupport.h"

using namespace quorvane;
using namespace std::chrono_literals;

namespace {

// Builds an up, running interface with the given addresses and no other flags set by the helper;
// tunnels, bridges and unknown interfaces take this form in the tables.
NetworkInterface up(std::string name, std::vector<std::string> ipv4, std::vector<std::string> ipv6 = {}) {
  NetworkInterface interface;
  interface.name = std::move(name);
  interface.up = true;
  interface.running = true;
  interface.ipv4 = std::move(ipv4);
  interface.ipv6 = std::move(ipv6);
  return interface;
}
// Marks the interface as wireless and hardware, which is what counts as Wi-Fi below.
NetworkInterface wifi(std::string name, std::vector<std::string> ipv4) {
  auto interface = up(std::move(name), std::move(ipv4));
  interface.wireless = true;
  interface.hardware = true;
  return interface;
}
// A wired network card: backed by a device.
NetworkInterface nic(std::string name, std::vector<std::string> ipv4) {
  auto interface = up(std::move(name), std::move(ipv4));
  interface.hardware = true;
  return interface;
}
NetworkInterface loopback(std::string name) {
  auto interface = up(std::move(name), {"127.0.0.1"}, {"::1"});
  interface.loopback = true;
  return interface;
}

using List = std::vector<NetworkInterface>;
using Primary = std::optional<PrimaryLANAddress>;

// Renders an optional choice as "interface=ip" or "none", so a failed comparison prints both sides
// readably.
std::string show(const Primary& p) { return p ? p->interface + "=" + p->ip : "none"; }

}  // namespace

// The table pins these rules. Interfaces that are down, not running or flagged loopback are
// skipped, as are link-local, 100.64 shared-range, loopback and 198.18 or 198.19 addresses and
// empty text. The first usable address of an interface wins. en* names beat others and compare as
// strings, so en10 precedes en5. Tunnel, link-only, container and host-only names never win, and a
// hardware card beats a bridge no table knows even when the bridge sorts first by name.
TEST(PrimaryLANAddress, ChosenFromInterfaceTables) {
  // Each variant below differs from a usable en0 in one flag only.
  auto downed = up("en0", {"192.168.1.20"});
  downed.up = false;
  auto notRunning = up("en0", {"192.168.1.20"});
  notRunning.running = false;
  auto loopbackFlagged = up("eth0", {"192.168.1.5"});
  loopbackFlagged.loopback = true;

  struct Case {
    const char* what;
    List interfaces;
    Primary expected;
  };
  const Case cases[] = {
      {"macOS laptop",
       {loopback("lo0"), wifi("en0", {"192.168.1.20"}), up("en1", {"10.0.0.1"}), up("utun3", {"100.101.1.2"}),
        up("bridge100", {"192.168.64.1"}), up("awdl0", {}, {"fe80::1"}), up("llw0", {}, {"fe80::2"})},
       PrimaryLANAddress{"en0", "192.168.1.20"}},
      {"en0 link-local only", {up("en0", {"169.254.7.9"}), up("en5", {"10.0.0.5"})}, PrimaryLANAddress{"en5", "10.0.0.5"}},
      {"en0 in carrier-grade NAT", {up("en0", {"100.100.1.1"}), up("en5", {"10.0.0.5"})},
       PrimaryLANAddress{"en5", "10.0.0.5"}},
      {"just outside carrier-grade NAT", {up("en0", {"100.128.0.1"})}, PrimaryLANAddress{"en0", "100.128.0.1"}},
      {"loopback and benchmarking ranges",
       {up("en0", {"127.0.0.2", "198.18.0.1", "198.19.3.4"}), up("en7", {"10.1.1.1"})},
       PrimaryLANAddress{"en7", "10.1.1.1"}},
      {"en1 before en5", {up("en5", {"10.0.0.5"}), up("en1", {"10.0.0.1"})}, PrimaryLANAddress{"en1", "10.0.0.1"}},
      {"en10 before en5 (string order)", {up("en5", {"10.0.0.5"}), up("en10", {"10.0.0.10"})},
       PrimaryLANAddress{"en10", "10.0.0.10"}},
      {"en* before other names", {up("abc0", {"10.0.0.9"}), up("en9", {"10.0.0.8"})},
       PrimaryLANAddress{"en9", "10.0.0.8"}},
      {"never a link-only or tunnel interface",
       {up("bridge100", {"192.168.64.1"}), up("awdl0", {"10.2.0.1"}), up("llw0", {"10.3.0.1"}), up("utun2", {"10.4.0.1"}),
        up("ipsec0", {"10.5.0.1"}), up("ppp0", {"10.6.0.1"}), up("anpi0", {"10.7.0.1"})},
       std::nullopt},
      {"first of two addresses", {up("en0", {"192.168.1.21", "192.168.1.20"})}, PrimaryLANAddress{"en0", "192.168.1.21"}},
      {"down interface", {downed, up("en3", {"10.0.0.3"})}, PrimaryLANAddress{"en3", "10.0.0.3"}},
      {"not running", {notRunning, up("en3", {"10.0.0.3"})}, PrimaryLANAddress{"en3", "10.0.0.3"}},
      {"loopback flag", {loopbackFlagged}, std::nullopt},
      {"IPv6 only", {up("en0", {}, {"2001:db8::5", "fe80::1"})}, std::nullopt},
      {"empty address text", {up("en0", {""}), up("en2", {"10.0.0.2"})}, PrimaryLANAddress{"en2", "10.0.0.2"}},
      // Linux names
      {"wired host with docker0",
       {loopback("lo"), up("docker0", {"172.17.0.1"}), up("eth0", {"192.168.1.5"}), up("veth12", {"169.254.3.3"})},
       PrimaryLANAddress{"eth0", "192.168.1.5"}},
      {"container bridges only",
       {loopback("lo"), up("docker0", {"172.17.0.1"}), up("br-1a2b", {"172.18.0.1"}), up("veth12", {"172.18.0.2"}),
        up("virbr0", {"192.168.122.1"})},
       std::nullopt},
      {"predictable wired name before Wi-Fi", {wifi("wlp2s0", {"192.168.0.7"}), nic("enp3s0", {"192.168.0.8"})},
       PrimaryLANAddress{"enp3s0", "192.168.0.8"}},
      {"Wi-Fi beside docker0", {up("docker0", {"172.17.0.1"}), wifi("wlan0", {"192.168.0.9"})},
       PrimaryLANAddress{"wlan0", "192.168.0.9"}},
      {"eth0 before wlan0 by name", {wifi("wlan0", {"192.168.0.9"}), nic("eth0", {"192.168.0.4"})},
       PrimaryLANAddress{"eth0", "192.168.0.4"}},
      {"a plain bridge holding the LAN", {up("docker0", {"172.17.0.1"}), up("br0", {"192.168.1.9"})},
       PrimaryLANAddress{"br0", "192.168.1.9"}},
      {"a bridge that took over the card's address", {nic("enp3s0", {}), up("br0", {"192.168.1.9"})},
       PrimaryLANAddress{"br0", "192.168.1.9"}},
      // Host-only networks of hypervisors and container engines, whose names
      // sort before the real interface's.
      {"VirtualBox host-only beside Wi-Fi", {up("vboxnet0", {"192.168.56.1"}), wifi("wlp2s0", {"192.168.0.7"})},
       PrimaryLANAddress{"wlp2s0", "192.168.0.7"}},
      {"LXD, CNI, libvirt and VMware bridges beside a card",
       {up("cni0", {"10.22.0.1"}), up("lxdbr0", {"10.10.10.1"}), up("incusbr0", {"10.11.0.1"}),
        up("podman0", {"10.88.0.1"}), up("vmnet8", {"192.168.137.1"}), nic("wlx00c0ca", {"192.168.0.12"})},
       PrimaryLANAddress{"wlx00c0ca", "192.168.0.12"}},
      {"host-only networks alone", {up("vboxnet0", {"192.168.56.1"}), up("lxcbr0", {"10.0.3.1"})}, std::nullopt},
      {"a bridge no table knows, beside a card", {up("hostonly7", {"192.168.99.1"}), nic("eth1", {"192.168.1.40"})},
       PrimaryLANAddress{"eth1", "192.168.1.40"}},
      {"Wi-Fi before a bridge no table knows", {up("aaabr0", {"10.1.0.1"}), wifi("wlan0", {"192.168.0.9"})},
       PrimaryLANAddress{"wlan0", "192.168.0.9"}},
      {"VPN tunnels with private addresses beside Wi-Fi",
       {up("tailscale0", {"100.90.1.2"}), up("wg0", {"10.8.0.2"}), up("tun0", {"10.9.0.2"}), up("zt1234", {"10.147.17.5"}),
        wifi("wlp2s0", {"192.168.0.7"})},
       PrimaryLANAddress{"wlp2s0", "192.168.0.7"}},
      {"only VPN", {loopback("lo"), up("wg0", {"10.8.0.2"}), up("tun0", {"10.9.0.2"})}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  // Compared as rendered text so that a mismatch names both the interface and the address.
  for (const auto& c : cases) {
    EXPECT_EQ(show(NetworkReachabilityMonitor::resolvePrimaryLocalLANIP(c.interfaces)), show(c.expected)) << c.what;
  }
}

// Inside means a first part of 100 and a second part from 64 to 127, with exactly four parts.
// Empty pieces are dropped before counting, so "100..64.1.1" still reads as four parts, while
// letters, overflow or empty input give false.
TEST(PrimaryLANAddress, CarrierGradeNATRange) {
  struct Case {
    const char* ip;
    bool inside;
  };
  const Case cases[] = {
      {"100.64.0.1", true},     {"100.127.255.255", true}, {"100.100.1.1", true}, {"100.63.255.255", false},
      {"100.128.0.1", false},   {"10.64.0.1", false},      {"100.64", false},     {"100.64.0.1.9", false},
      {"100..64.1.1", true},  // empty pieces are dropped
      {"x.64.0.1", false},      {"100.6a.0.1", false},     {"", false},           {"100.99999999999999999999.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NetworkReachabilityMonitor::isTailscaleCGNAT(c.ip), c.inside) << c.ip;
}

// The signature is connected|vpn|wifi|LAN interface|LAN ip. Connected needs an up, non-loopback,
// non-container interface with a LAN IPv4 or global IPv6 address, so link-local IPv6 alone or an
// address-less Wi-Fi card is not enough. Global IPv6 alone connects but leaves both LAN fields
// empty. Active interfaces keep input order and include tunnels, which also set the VPN flag, even
// on their own.
TEST(NetworkPathEvaluation, FlagsAndInterfacesFromTables) {
  auto down = up("eth1", {"192.168.9.9"});
  down.running = false;
  struct Case {
    const char* what;
    List interfaces;
    bool connected, vpn, wifi;
    std::vector<std::string> active;
    const char* signature;
  };
  const Case cases[] = {
      {"nothing", {}, false, false, false, {}, "false|false|false||"},
      {"loopback only", {loopback("lo")}, false, false, false, {}, "false|false|false||"},
      {"container bridge alone is no path", {loopback("lo"), up("docker0", {"172.17.0.1"})}, false, false, false, {},
       "false|false|false||"},
      {"Wi-Fi still without an address", {wifi("wlan0", {})}, false, false, false, {}, "false|false|false||"},
      {"link-local IPv6 is not enough", {up("eth0", {}, {"fe80::1"})}, false, false, false, {}, "false|false|false||"},
      {"wired with docker0 and a down NIC",
       {loopback("lo"), up("eth0", {"192.168.1.5"}), down, up("docker0", {"172.17.0.1"}), up("veth12", {}, {"fe80::9"})},
       true, false, false, {"eth0"}, "true|false|false|eth0|192.168.1.5"},
      {"Wi-Fi", {wifi("wlp2s0", {"192.168.0.7"})}, true, false, true, {"wlp2s0"}, "true|false|true|wlp2s0|192.168.0.7"},
      {"global IPv6 only", {up("eth0", {}, {"2001:db8::5"})}, true, false, false, {"eth0"}, "true|false|false||"},
      {"only VPN", {up("wg0", {"10.8.0.2"})}, true, true, false, {"wg0"}, "true|true|false||"},
      {"macOS Wi-Fi with two tunnels",
       {loopback("lo0"), wifi("en0", {"192.168.1.20"}), up("utun3", {"100.101.1.2"}), up("utun4", {"10.0.8.2"}),
        up("awdl0", {}, {"fe80::1"})},
       true, true, true, {"en0", "utun3", "utun4"}, "true|true|true|en0|192.168.1.20"},
      {"each Linux tunnel kind counts as VPN",
       {up("eth0", {"192.168.1.5"}), up("tun0", {"10.9.0.2"}), up("zt1234", {"10.147.17.5"}),
        up("tailscale0", {"100.90.1.2"})},
       true, true, false, {"eth0", "tun0", "zt1234", "tailscale0"}, "true|true|false|eth0|192.168.1.5"},
  };
  for (const auto& c : cases) {
    const auto path = NetworkReachabilityMonitor::evaluatePath(c.interfaces);
    EXPECT_EQ(path.isConnected, c.connected) << c.what;
    EXPECT_EQ(path.isVPNActive, c.vpn) << c.what;
    EXPECT_EQ(path.isWiFiActive, c.wifi) << c.what;
    EXPECT_EQ(path.activeInterfaces, c.active) << c.what;
    EXPECT_EQ(NetworkReachabilityMonitor::pathSignature(path), c.signature) << c.what;
  }
}

namespace {

// Interface lists handed out one per read, in the order pushed; once they run
// out, the last one repeats.
class ScriptedInterfaces {
 public:
  // Queues a list for a later read; the lock is needed because reads run on the I/O thread.
  void push(List list) {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(list));
  }
  // The count is atomic, so tests poll it without the lock.
  int reads() const { return state_->reads; }
  // Each read takes the next queued list, or repeats the last one once the queue is empty,
  // starting from an empty list. The function holds the shared state, so it works on whatever
  // thread the monitor calls it from.
  std::function<List()> reader() const {
    return [state = state_] {
      std::lock_guard lock(state->mutex);
      ++state->reads;
      if (!state->queue.empty()) {
        state->current = std::move(state->queue.front());
        state->queue.pop_front();
      }
      return state->current;
    };
  }

 private:
  struct State {
    std::mutex mutex;
    std::deque<List> queue;
    List current;
    std::atomic<int> reads{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Fakes the path event source: start refuses when available is false, and fire() calls whatever
// handler start received.
class FakeEvents : public PathEventSource {
 public:
  bool available = true;
  bool started = false;
  int stops = 0;
  ChangeHandler handler;

  bool start(ChangeHandler onChange) override {
    if (!available) return false;
    started = true;
    handler = std::move(onChange);
    return true;
  }
  // stop only records the call; fire() still works afterwards, which the stop test relies on.
  void stop() override {
    started = false;
    ++stops;
  }
  // Like the kernel, keeps firing whatever the monitor did; the handler is
  // kept after stop() on purpose.
  void fire() { handler(); }
};

// Gives the tag that text() puts in front of each key, so a test can see which language a
// description was rendered in.
const char* tag(AppLanguage language) {
  switch (language) {
    case AppLanguage::system: return "system";
    case AppLanguage::zhHans: return "zh-Hans";
    case AppLanguage::en: return "en";
    case AppLanguage::zhHant: return "zh-Hant";
  }
  // Reached only for a value outside the four listed.
  return "?";
}

class MonitorTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  ScriptedInterfaces interfaces;
  Published<AppLanguage> language{AppLanguage::en};
  std::unique_ptr<NetworkReachabilityMonitor> monitor;
  int listenerCalls = 0;
  int expectedReads = 0;  // one at creation, one for the evaluation at start, one per event

  // Renders a key and its arguments so tests can see both, and the language.
  std::string text(std::string_view key, const std::vector<TextArg>& args = {}) const {
    // Arguments are read as strings and each is appended in angle brackets; for example, key "k"
    // with args a and b in English gives "[en]k<a><b>".
    std::string out = std::string("[") + tag(language.get()) + "]" + std::string(key);
    for (const auto& arg : args) out += "<" + std::get<std::string>(arg) + ">";
    return out;
  }

  // The two reads counted here are the one made during construction and the one for the evaluation
  // started right away. The listener is attached only after construction, which is fine because
  // that first evaluation never notifies.
  void create() {
    NetworkReachabilityMonitor::Dependencies deps;
    deps.events = events;
    deps.readInterfaces = interfaces.reader();
    deps.text = [this](std::string_view key, const std::vector<TextArg>& args) { return text(key, args); };
    // The subscription is returned to the monitor to keep, and each language change just calls
    // onChange.
    deps.observeLanguage = [this](std::function<void()> onChange) {
      return language.subscribe([onChange = std::move(onChange)](const AppLanguage&) { onChange(); });
    };
    expectedReads += 2;
    monitor = std::make_unique<NetworkReachabilityMonitor>(std::move(deps));
    monitor->onNetworkPathChanged = [this] { ++listenerCalls; };
  }

  // Waits until every evaluation asked for so far has reached the main thread.
  // Each one reads the interfaces on the I/O thread and, in the same handler,
  // hands its result to the main thread; a marker posted to the (single) I/O
  // thread once all reads happened therefore arrives on the main thread after
  // every one of those results.
  void settle() {
    // Every requested read must have happened before the marker is posted, or the marker could
    // overtake a result still to be produced.
    ASSERT_TRUE(test::waitUntil([&] { return interfaces.reads() >= expectedReads; }));
    bool reached = false;
    // The marker goes through the I/O thread and then to the main thread, the same path every
    // result takes, so it arrives last.
    asio::post(ioContext(), [&reached] { postToMain([&reached] { reached = true; }); });
    ASSERT_TRUE(test::waitUntil([&] { return reached; }));
  }

  void fire() {
    // Counted before firing so that settle() waits for the read this event causes.
    ++expectedReads;
    events->fire();
  }

  // Each step queues the next list, triggers one read and waits for its result, so the assertions
  // that follow see it.
  void change(List list) {
    interfaces.push(std::move(list));
    fire();
    settle();
  }
};

}  // namespace

// Construction reads eth0 at once and exposes its LAN address. Until the first evaluation lands,
// the description reads "initializing", and isConnected and hasEvaluatedPath are false. That
// evaluation reads the second list and replaces every value without calling the listener.
TEST_F(MonitorTest, CreationShowsInitialisingAndTheFirstEvaluationNeverNotifies) {
  interfaces.push({up("eth0", {"192.168.1.5"})});                       // read at creation
  interfaces.push({wifi("wlan0", {"192.168.0.9"}), up("wg0", {"10.8.0.2"})});  // first evaluation
  create();

  EXPECT_FALSE(monitor->hasEvaluatedPath());
  EXPECT_EQ(monitor->currentPathDescription().get(), text("network.initializing"));
  EXPECT_EQ(monitor->localLANInterface().get(), "eth0");
  EXPECT_EQ(monitor->localLANIP().get(), "192.168.1.5");
  EXPECT_FALSE(monitor->isConnected().get());
  EXPECT_TRUE(events->started);

  settle();
  EXPECT_TRUE(monitor->hasEvaluatedPath());
  EXPECT_EQ(listenerCalls, 0);
  EXPECT_TRUE(monitor->isConnected().get());
  EXPECT_TRUE(monitor->isVPNActive().get());
  EXPECT_TRUE(monitor->isWiFiActive().get());
  EXPECT_EQ(monitor->activeInterfaces().get(), (std::vector<std::string>{"wlan0", "wg0"}));
  EXPECT_EQ(monitor->localLANInterface().get(), "wlan0");
  EXPECT_EQ(monitor->localLANIP().get(), "192.168.0.9");
  EXPECT_EQ(monitor->lastSignature(), "true|true|true|wlan0|192.168.0.9");
}

// The listener fires only when the signature differs from the previous one. Extra bridges, a veth
// or a second tunnel leave it unchanged, while losing the LAN address or every interface changes
// it. An empty list stands for an unreadable one.
TEST_F(MonitorTest, ListenerFiresOncePerRealChange) {
  const auto eth0 = up("eth0", {"192.168.1.5"});
  const auto wlan0 = wifi("wlan0", {"192.168.0.9"});
  struct Step {
    const char* what;
    List interfaces;
    bool notifies;
    const char* signature;
  };
  const Step steps[] = {
      {"same path again", {loopback("lo"), eth0}, false, "true|false|false|eth0|192.168.1.5"},
      {"docker0 and a veth appear", {loopback("lo"), up("docker0", {"172.17.0.1"}), eth0, up("veth12", {}, {"fe80::9"})},
       false, "true|false|false|eth0|192.168.1.5"},
      {"moved to Wi-Fi", {loopback("lo"), wlan0}, true, "true|false|true|wlan0|192.168.0.9"},
      {"a tunnel comes up", {loopback("lo"), wlan0, up("utun3", {"100.101.1.2"})}, true,
       "true|true|true|wlan0|192.168.0.9"},
      {"a second tunnel", {loopback("lo"), wlan0, up("utun3", {"100.101.1.2"}), up("utun4", {"10.0.8.2"})}, false,
       "true|true|true|wlan0|192.168.0.9"},
      {"LAN address lost, still connected", {loopback("lo"), up("utun3", {"100.101.1.2"})}, true, "true|true|false||"},
      {"interface list unreadable", {}, true, "false|false|false||"},
      {"still nothing", {}, false, "false|false|false||"},
  };

  interfaces.push({loopback("lo"), eth0});
  create();
  settle();
  ASSERT_EQ(listenerCalls, 0);

  int expectedCalls = 0;
  for (const auto& step : steps) {
    change(step.interfaces);
    if (step.notifies) ++expectedCalls;
    EXPECT_EQ(listenerCalls, expectedCalls) << step.what;
    EXPECT_EQ(monitor->lastSignature(), step.signature) << step.what;
  }
  // The last steps leave no LAN address, so both LAN fields end empty rather than keeping eth0 or
  // wlan0.
  EXPECT_FALSE(monitor->localLANIP().get().has_value());
  EXPECT_FALSE(monitor->localLANInterface().get().has_value());
}

// vpn_ready takes two arguments: the tunnel names joined by ", ", leaving out tailscale0, and the
// separator text followed by interface=ip, or empty text when there is no LAN address. wifi_ready
// takes the LAN address in parentheses, or empty text when the only address is link-local. A wired
// LAN beside a container bridge gives local_connected.
TEST_F(MonitorTest, DescriptionFollowsThePathAndTheLanguage) {
  const std::string dot = " \xC2\xB7 ";
  struct Case {
    const char* what;
    List interfaces;
    std::string expected;
  };
  const Case cases[] = {
      {"offline", {loopback("lo")}, text("network.offline")},
      {"tunnels and LAN",
       {wifi("en0", {"192.168.1.20"}), up("utun3", {"100.101.1.2"}), up("utun4", {"10.0.8.2"})},
       text("network.vpn_ready", {std::string("utun3, utun4"), dot + "en0=192.168.1.20"})},
      {"tailscale0 alone is VPN with nothing listed", {up("tailscale0", {"100.90.1.2"})},
       text("network.vpn_ready", {std::string(), std::string()})},
      {"Linux tunnels are listed", {up("eth0", {"192.168.1.5"}), up("wg0", {"10.8.0.2"}), up("tailscale0", {"100.90.1.2"})},
       text("network.vpn_ready", {std::string("wg0"), dot + "eth0=192.168.1.5"})},
      {"Wi-Fi with address", {wifi("wlp2s0", {"192.168.0.7"})}, text("network.wifi_ready", {std::string(" (192.168.0.7)")})},
      {"Wi-Fi without a LAN address", {wifi("wlp2s0", {"169.254.1.1"})}, text("network.wifi_ready", {std::string()})},
      {"wired", {up("eth0", {"192.168.1.5"}), up("docker0", {"172.17.0.1"})}, text("network.local_connected")},
  };

  interfaces.push({loopback("lo")});
  create();
  for (const auto& c : cases) {
    change(c.interfaces);
    EXPECT_EQ(monitor->currentPathDescription().get(), c.expected) << c.what;
  }

  // A language change alone re-renders the description for the last path. The test waits for it
  // because it arrives without an event.
  language.set(AppLanguage::zhHant);
  ASSERT_TRUE(test::waitUntil([&] { return monitor->currentPathDescription().get() == text("network.local_connected"); }));
  EXPECT_EQ(monitor->currentPathDescription().get(), "[zh-Hant]network.local_connected");
}

// An update already queued for the main thread when stop() runs must be dropped, and so must one
// from an event the source fires after stop().
TEST_F(MonitorTest, NoQueuedUpdateReachesTheListenerAfterStop) {
  interfaces.push({up("eth0", {"192.168.1.5"})});
  create();
  settle();
  const std::string before = monitor->lastSignature();

  // An update on its way to the main thread when stop() comes.
  interfaces.push({wifi("wlan0", {"192.168.0.9"})});
  fire();
  // Waited for without running the main thread, so the update stays queued.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  // Polling the read count ensures the update exists before stop(), rather than merely that fire()
  // was called.
  while (interfaces.reads() < expectedReads && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(interfaces.reads(), expectedReads);
  monitor->stop();
  EXPECT_EQ(events->stops, 1);
  // The queued update runs now and must change nothing.
  settle();

  // And one the source still delivers afterwards.
  fire();
  settle();

  // The listener was never called, and every value still shows the eth0 path from before stop().
  EXPECT_EQ(listenerCalls, 0);
  EXPECT_EQ(monitor->lastSignature(), before);
  EXPECT_EQ(monitor->localLANInterface().get(), "eth0");
  EXPECT_FALSE(monitor->isWiFiActive().get());
}

// The first change notifies, and the listener stops the monitor from inside the call. The second
// change is then ignored, so the count stays at 1 and the LAN interface stays wlan0.
TEST_F(MonitorTest, ListenerMayStopTheMonitorWhileBeingCalled) {
  interfaces.push({up("eth0", {"192.168.1.5"})});
  create();
  monitor->onNetworkPathChanged = [this] {
    ++listenerCalls;
    monitor->stop();
  };
  settle();
  change({wifi("wlan0", {"192.168.0.9"})});
  change({up("eth0", {"192.168.1.5"})});
  EXPECT_EQ(listenerCalls, 1);
  EXPECT_EQ(monitor->localLANInterface().get(), "wlan0");
}

// With start() refused, the monitor gets no events, yet it still runs its one evaluation, so the
// Wi-Fi values and description appear.
TEST_F(MonitorTest, WithoutPathEventsThePathIsStillReadAtStart) {
  events->available = false;
  interfaces.push({wifi("wlan0", {"192.168.0.9"})});
  create();
  settle();
  EXPECT_TRUE(monitor->hasEvaluatedPath());
  EXPECT_EQ(monitor->localLANIP().get(), "192.168.0.9");
  EXPECT_EQ(monitor->currentPathDescription().get(), text("network.wifi_ready", {std::string(" (192.168.0.9)")}));
}

// An event is fired and the monitor destroyed before settle() lets the result reach the main
// thread. The queued update then finds no monitor and must be dropped.
TEST_F(MonitorTest, UpdatesQueuedForADestroyedMonitorAreDropped) {
  interfaces.push({up("eth0", {"192.168.1.5"})});
  create();
  fire();
  monitor.reset();
  settle();  // would crash or trip the sanitizer if a queued update touched the monitor
  SUCCEED();
}
