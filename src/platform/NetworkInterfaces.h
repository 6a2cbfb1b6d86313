#pragma once
// The machine's network interfaces and their change events, on Linux.
//
// A snapshot is plain data (names, flags, addresses), so every decision made
// from it can be tested from tables of interface lists without touching the
// real network. Change events come from an rtnetlink socket read on the I/O
// context; bursts of kernel messages (one address change easily produces a
// dozen) are coalesced into one notification.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace asio {
class io_context;
}

namespace quorvane {

struct NetworkInterface {
  std::string name;
  bool up = false;
  bool running = false;
  bool loopback = false;
  bool wireless = false;
  // Backed by a device (a network card, a USB adapter): not a bridge, tunnel
  // or other interface the system made up.
  bool hardware = false;
  // Addresses as text, in the order the system lists them.
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;

  bool operator==(const NetworkInterface&) const = default;
};

// What an interface is good for, judged by its name and wireless flag.
enum class InterfaceRole {
  loopback,         // lo, lo0
  vpnTunnel,        // utun*, tun*, wg*, tailscale*, zt*
  containerBridge,  // docker*, br-*, veth*, virbr*, vboxnet*, lxdbr*, cni*, ...: host-internal
                    // networks of containers and virtual machines, never the LAN
  nonLAN,           // ipsec*, ppp*, awdl*, llw*, anpi*, bridge*: links that are not the LAN
  wifi,             // a wireless interface
  lan,              // anything else: wired or otherwise physical
};

InterfaceRole interfaceRole(std::string_view name, bool wireless);
std::string_view rawValue(InterfaceRole role);

// True for an IPv6 address in fe80::/10 (given as text).
bool isLinkLocalIPv6(std::string_view address);

// The interfaces of this machine in the system's order (by interface index),
// from getifaddrs, with the wireless flag from <sysClassNet>/NAME/wireless and
// the hardware flag from <sysClassNet>/NAME/device.
// Empty when the list cannot be read.
std::vector<NetworkInterface> currentInterfaces(const std::filesystem::path& sysClassNet = "/sys/class/net");

// A source of "the network path may have changed" notifications.
class PathEventSource {
 public:
  using ChangeHandler = std::function<void()>;
  virtual ~PathEventSource() = default;
  // Begins delivering notifications to onChange, from any thread. Returns false
  // when no events can be had (the caller then only sees what it reads itself).
  virtual bool start(ChangeHandler onChange) = 0;
  // No notification is started after this returns; one already running may finish.
  virtual void stop() = 0;
};

// Kernel routing-socket events: links, IPv4 and IPv6 addresses, IPv4 routes.
class NetlinkPathEvents final : public PathEventSource {
 public:
  // Opens the socket to listen on; returns a descriptor or -1 with ec set.
  using SocketOpener = std::function<int(std::error_code& ec)>;

  static constexpr std::chrono::milliseconds defaultCoalesceWindow{200};

  NetlinkPathEvents();
  // Tests hand in another datagram socket (a socketpair end) instead of netlink.
  NetlinkPathEvents(asio::io_context& io, std::chrono::milliseconds coalesceWindow, SocketOpener open);
  ~NetlinkPathEvents() override;
  NetlinkPathEvents(const NetlinkPathEvents&) = delete;
  NetlinkPathEvents& operator=(const NetlinkPathEvents&) = delete;

  bool start(ChangeHandler onChange) override;
  // The socket is closed on the I/O context shortly after.
  void stop() override;

  // The rtnetlink socket, subscribed to the groups above.
  static int openRouteSocket(std::error_code& ec);

 private:
  struct Listener;
  asio::io_context& io_;
  std::chrono::milliseconds window_;
  SocketOpener open_;
  std::shared_ptr<Listener> listener_;
};

}  // namespace quorvane
