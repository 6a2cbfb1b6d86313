/*
 * Tests how network interfaces are classified and listed, and how route-change messages are merged
 * into notifications. An interface's role comes from its name first and from the wireless flag
 * only after that, and link-local IPv6 means the fe80::/10 range. currentInterfaces reads the live
 * system, but it takes the wireless and hardware flags from a sys directory that a test can
 * replace with a temporary one. NetlinkPathEvents opens its socket through an injected opener, so
 * a socket pair can feed it bursts and the test can see when it closes that socket.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "platform/Executors.h"
#include "platform/NetworkInterfaces.h"
#include "support/TestSupport.h"

using namespace quorvane;
using namespace std::chrono_literals;

TEST(InterfaceRole, DecidedByNameThenWirelessFlag) {
  struct Case {
    const char* name;
    bool wireless;
    InterfaceRole role;
  };
  const Case cases[] = {
      // macOS-style names
      {"en0", true, InterfaceRole::wifi},
      {"en1", false, InterfaceRole::lan},
      {"utun3", false, InterfaceRole::vpnTunnel},
      {"bridge100", false, InterfaceRole::nonLAN},
      {"awdl0", false, InterfaceRole::nonLAN},
      {"llw0", false, InterfaceRole::nonLAN},
      {"anpi0", false, InterfaceRole::nonLAN},
      {"ipsec0", false, InterfaceRole::nonLAN},
      {"lo0", false, InterfaceRole::loopback},
      // Linux names
      {"lo", false, InterfaceRole::loopback},
      {"eth0", false, InterfaceRole::lan},
      {"enp3s0", false, InterfaceRole::lan},
      {"wlan0", true, InterfaceRole::wifi},
      {"wlp2s0", true, InterfaceRole::wifi},
      {"ppp0", false, InterfaceRole::nonLAN},
      {"docker0", false, InterfaceRole::containerBridge},
      {"br-1a2b", false, InterfaceRole::containerBridge},
      {"br0", false, InterfaceRole::lan},  // a plain bridge often carries the host's LAN address
      {"veth12", false, InterfaceRole::containerBridge},
      {"virbr0", false, InterfaceRole::containerBridge},
      {"vboxnet0", false, InterfaceRole::containerBridge},
      {"vmnet8", false, InterfaceRole::containerBridge},
      {"lxdbr0", false, InterfaceRole::containerBridge},
      {"lxcbr0", false, InterfaceRole::containerBridge},
      {"incusbr0", false, InterfaceRole::containerBridge},
      {"cni0", false, InterfaceRole::containerBridge},
      {"podman0", false, InterfaceRole::containerBridge},
      {"flannel.1", false, InterfaceRole::containerBridge},
      {"cali1a2b3c4d", false, InterfaceRole::containerBridge},
      {"vnet3", false, InterfaceRole::containerBridge},
      {"mpqemubr0", false, InterfaceRole::containerBridge},
      {"tailscale0", false, InterfaceRole::vpnTunnel},
      {"wg0", false, InterfaceRole::vpnTunnel},
      {"tun0", false, InterfaceRole::vpnTunnel},
      {"zt1234", false, InterfaceRole::vpnTunnel},
      // The name wins over the wireless flag.
      {"docker0", true, InterfaceRole::containerBridge},
      {"wg0", true, InterfaceRole::vpnTunnel},
  };
  // Each case is checked separately, and the name and flag are printed on failure so the failing
  // row can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(rawValue(interfaceRole(c.name, c.wireless)), rawValue(c.role)) << c.name << " wireless=" << c.wireless;
  }
}

TEST(InterfaceRole, LinkLocalIPv6) {
  EXPECT_TRUE(isLinkLocalIPv6("fe80::1"));
  // An address carrying a %zone suffix is still recognised.
  EXPECT_TRUE(isLinkLocalIPv6("fe80::fc:ff:fe00:1%eth0"));
  // febf sits at the top of fe80::/10 and fec0 just past it, so these two cases pin both ends of
  // the range.
  EXPECT_TRUE(isLinkLocalIPv6("febf::1"));
  EXPECT_FALSE(isLinkLocalIPv6("fec0::1"));
  EXPECT_FALSE(isLinkLocalIPv6("2001:db8::5"));
  EXPECT_FALSE(isLinkLocalIPv6("::1"));
  EXPECT_FALSE(isLinkLocalIPv6("not an address"));
}

TEST(CurrentInterfaces, ListsLoopbackOnceWithItsFlagsAndAddress) {
  // This reads the live system; the test relies on the host having an interface named lo.
  const auto interfaces = currentInterfaces();
  ASSERT_FALSE(interfaces.empty());
  const auto lo = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.name == "lo"; });
  ASSERT_NE(lo, interfaces.end());
  EXPECT_TRUE(lo->up);
  EXPECT_TRUE(lo->loopback);
  EXPECT_FALSE(lo->wireless);
  EXPECT_NE(std::find(lo->ipv4.begin(), lo->ipv4.end(), "127.0.0.1"), lo->ipv4.end());
  // An interface with several addresses must come back as one merged entry, and this count checks
  // that for lo.
  EXPECT_EQ(std::count_if(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.name == "lo"; }), 1);
}

TEST(CurrentInterfaces, WirelessFlagComesFromTheSysDirectory) {
  test::TempDir sys;
  // Only an empty "wireless" directory under the interface's name is created, so the flag rests on
  // its existence alone.
  std::filesystem::create_directories(sys / "lo" / "wireless");
  // With this sys path, any interface that has no entry there, which is every one but lo, must
  // read as not wireless.
  const auto interfaces = currentInterfaces(sys.path());
  const auto lo = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.name == "lo"; });
  ASSERT_NE(lo, interfaces.end());
  EXPECT_TRUE(lo->wireless);
  for (const auto& interface : interfaces) {
    if (interface.name != "lo") {
      EXPECT_FALSE(interface.wireless) << interface.name;
    }
  }
}

TEST(CurrentInterfaces, HardwareFlagComesFromTheSysDirectory) {
  {
    test::TempDir sys;
    // A "device" entry under the name marks the interface as hardware in the same way.
    std::filesystem::create_directories(sys / "lo" / "device");
    const auto interfaces = currentInterfaces(sys.path());
    for (const auto& interface : interfaces) EXPECT_EQ(interface.hardware, interface.name == "lo") << interface.name;
  }
  // The real loopback is no device.
  for (const auto& interface : currentInterfaces()) {
    if (interface.name == "lo") EXPECT_FALSE(interface.hardware);
  }
}

namespace {

// A datagram socket pair standing in for the kernel's routing socket: what is
// written to `peer` arrives as path events.
struct FakeRouteSocket {
  // The listening end is handed over through opener() and closed by the events object, which is
  // why the destructor closes only peer.
  int listen = -1;
  int peer = -1;
  FakeRouteSocket() {
    int fds[2];
    // A nonblocking datagram pair delivers each send as one separate message, as each routing
    // notification would be.
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) == 0) {
      listen = fds[0];
      peer = fds[1];
    }
  }
  ~FakeRouteSocket() {
    if (peer >= 0) ::close(peer);
  }
  void burst(int messages) const {
    // A failing ASSERT inside this void helper returns from burst only, not from the calling test.
    for (int i = 0; i < messages; ++i) ASSERT_EQ(::send(peer, "x", 1, 0), 1);
  }
  // F_GETFD fails with EBADF once the descriptor is closed; this is how the tests see that the
  // events object has closed its socket.
  bool listeningEndClosed() const { return ::fcntl(listen, F_GETFD) == -1 && errno == EBADF; }
  NetlinkPathEvents::SocketOpener opener() const {
    // The opener leaves the error code untouched and always returns the same descriptor.
    return [fd = listen](std::error_code&) { return fd; };
  }
};

}  // namespace

TEST(NetlinkPathEvents, CoalescesEachBurstIntoOneNotification) {
  FakeRouteSocket socket;
  ASSERT_GE(socket.listen, 0);
  std::atomic<int> notifications{0};
  // The 30 ms argument is the window in which messages are merged into one notification, and
  // reading runs on the I/O context.
  NetlinkPathEvents events(ioContext(), 30ms, socket.opener());

  socket.burst(50);  // queued before listening starts: all of it is one burst
  // start returns whether the socket could be opened and listening began.
  ASSERT_TRUE(events.start([&] { ++notifications; }));
  ASSERT_TRUE(test::waitUntil([&] { return notifications == 1; }));
  // Turning the main loop for 150 ms, five windows long, gives any extra notification time to show
  // up.
  runMainFor(150ms);
  EXPECT_EQ(notifications, 1);

  // Listening goes on after a notification. (One message: a burst sent from
  // here could be split by a pause of this thread longer than the window.)
  socket.burst(1);
  ASSERT_TRUE(test::waitUntil([&] { return notifications == 2; }));
  events.stop();
  EXPECT_TRUE(test::waitUntil([&] { return socket.listeningEndClosed(); }));
}

TEST(NetlinkPathEvents, NothingArrivesAfterStopAndTheSocketIsClosed) {
  FakeRouteSocket socket;
  ASSERT_GE(socket.listen, 0);
  std::atomic<int> notifications{0};
  NetlinkPathEvents events(ioContext(), 30ms, socket.opener());
  ASSERT_TRUE(events.start([&] { ++notifications; }));

  socket.burst(1);
  events.stop();  // the burst's notification is still pending
  EXPECT_TRUE(test::waitUntil([&] { return socket.listeningEndClosed(); }));
  runMainFor(100ms);  // well past the coalescing window
  EXPECT_EQ(notifications, 0);
}

TEST(NetlinkPathEvents, StartFailsCleanlyWhenTheSocketCannotBeOpened) {
  // The opener reports failure the way the real one would: it sets the error code and returns -1.
  NetlinkPathEvents events(ioContext(), 30ms, [](std::error_code& ec) {
    ec = std::make_error_code(std::errc::permission_denied);
    return -1;
  });
  EXPECT_FALSE(events.start([] {}));
  // stop after a failed start must simply do nothing.
  events.stop();
}

TEST(NetlinkPathEvents, RealRouteSocketStartsAndStopsWithoutLeaking) {
  // The I/O context opens its own descriptors (epoll, wake-up) on first use
  // and keeps them; those are not ours to count.
  { asio::posix::stream_descriptor warmUp(ioContext()); }
  const int baseline = test::openDescriptorCount();
  {
    // A default-constructed object opens a real rtnetlink socket, which some environments do not
    // allow.
    NetlinkPathEvents events;
    if (!events.start([] {})) GTEST_SKIP() << "no rtnetlink socket in this environment";
    // Listening costs exactly one descriptor, the route socket itself.
    EXPECT_EQ(test::openDescriptorCount(), baseline + 1);
    events.stop();
    ASSERT_TRUE(events.start([] {}));  // a second listening period after stop
    events.stop();
  }
  // The count is polled rather than read once, so the close may complete after the scope ends.
  EXPECT_TRUE(test::waitUntil([&] { return test::openDescriptorCount() == baseline; }));
}
