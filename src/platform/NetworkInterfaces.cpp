/*
 * Builds snapshots of the machine's interfaces from getifaddrs plus sysfs markers, judges them by
 * name prefix, and turns an rtnetlink socket into debounced change callbacks.
 * NetlinkPathEvents::start hands the opened socket to a Listener that waits, drains and arms a
 * timer on one strand. stop() detaches that Listener, whose pending handlers keep it alive until
 * the strand closes the descriptor.
 */
#include "platform/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <unordered_map>

#include "platform/Executors.h"

namespace quorvane {
namespace {

// substr clamps to the name's length, so a name shorter than a prefix simply fails to match ("l"
// against "lo").
bool startsWithAny(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes) {
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// Interface names never hold '/', but the name comes from outside and is used
// as a path component, so anything odd simply counts as not wireless.
bool isSafePathComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

// The first prefix hit wins, so the wireless flag only decides wifi or lan for unlisted names:
// "wg0" is vpnTunnel even if wireless, "bridge0" is nonLAN because it lacks the "br-" dash, and a
// wireless "wlan0" is wifi.
InterfaceRole interfaceRole(std::string_view name, bool wireless) {
  if (startsWithAny(name, {"lo"})) return InterfaceRole::loopback;
  if (startsWithAny(name, {"utun", "tun", "wg", "tailscale", "zt"})) return InterfaceRole::vpnTunnel;
  // Host-only networks of container engines and hypervisors: their address is
  // one the phone can never reach.
  if (startsWithAny(name, {"docker", "br-", "veth", "virbr", "vnet", "vboxnet", "vmnet", "lxdbr", "lxcbr", "incusbr",
                           "cni", "podman", "flannel", "cali", "mpqemubr"})) {
    return InterfaceRole::containerBridge;
  }
  if (startsWithAny(name, {"ipsec", "ppp", "awdl", "llw", "anpi", "bridge"})) return InterfaceRole::nonLAN;
  return wireless ? InterfaceRole::wifi : InterfaceRole::lan;
}

std::string_view rawValue(InterfaceRole role) {
  switch (role) {
    case InterfaceRole::loopback: return "loopback";
    case InterfaceRole::vpnTunnel: return "vpnTunnel";
    case InterfaceRole::containerBridge: return "containerBridge";
    case InterfaceRole::nonLAN: return "nonLAN";
    case InterfaceRole::wifi: return "wifi";
    case InterfaceRole::lan: return "lan";
  }
  return "lan";
}

bool isLinkLocalIPv6(std::string_view address) {
  // Drop a zone ("fe80::1%eth0") before parsing.
  const std::string text(address.substr(0, address.find('%')));
  in6_addr parsed{};
  if (::inet_pton(AF_INET6, text.c_str(), &parsed) != 1) return false;
  // Link-local means byte 0 is 0xfe and the top two bits of byte 1 are 10: "fe80::1" gives 0x80 &
  // 0xc0 = 0x80, true; "fec0::1" gives 0xc0, false.
  return parsed.s6_addr[0] == 0xfe && (parsed.s6_addr[1] & 0xc0) == 0x80;
}

std::vector<NetworkInterface> currentInterfaces(const std::filesystem::path& sysClassNet) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};

  std::vector<NetworkInterface> interfaces;
  std::unordered_map<std::string, std::size_t> indexByName;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    const std::string name(entry->ifa_name);
    // getifaddrs yields several entries per interface; the map folds them into one record per name
    // in first-seen order, holding indexes because push_back may reallocate the vector.
    auto [it, inserted] = indexByName.try_emplace(name, interfaces.size());
    if (inserted) {
      NetworkInterface fresh;
      fresh.name = name;
      interfaces.push_back(std::move(fresh));
    }
    NetworkInterface& interface = interfaces[it->second];
    // Every entry of the interface rewrites these flags, so the last entry's flags stand.
    interface.up = (entry->ifa_flags & IFF_UP) != 0;
    interface.running = (entry->ifa_flags & IFF_RUNNING) != 0;
    interface.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr && text[0] != '\0') {
        interface.ipv4.emplace_back(text);
      }
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      char text[INET6_ADDRSTRLEN] = {};
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      if (::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text) != nullptr && text[0] != '\0') {
        interface.ipv6.emplace_back(text);
      }
    }
  }
  ::freeifaddrs(list);

  // Names were copied into strings, so nothing here points into the freed list. A name failing the
  // path check, or an error from exists, leaves wireless and hardware false.
  for (auto& interface : interfaces) {
    if (!isSafePathComponent(interface.name)) continue;
    std::error_code ec;
    interface.wireless = std::filesystem::exists(sysClassNet / interface.name / "wireless", ec);
    interface.hardware = std::filesystem::exists(sysClassNet / interface.name / "device", ec);
  }
  return interfaces;
}

// One listening period: lives on a strand of the I/O context and is kept alive
// by its own pending operations, so stop() never waits for the I/O thread.
struct NetlinkPathEvents::Listener : std::enable_shared_from_this<Listener> {
  Listener(asio::io_context& io, std::chrono::milliseconds window, ChangeHandler onChange)
      : strand(asio::make_strand(io)),
        descriptor(strand),
        timer(strand),
        window(window),
        onChange(std::move(onChange)) {}

  void waitForEvents() {
    // Each wait captures a shared pointer, so the Listener outlives stop() until this handler
    // runs; after the close it fires with an error and the chain ends.
    descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](std::error_code ec) {
      if (ec || self->stopped) return;
      bool keepListening = true;
      if (self->drain(keepListening)) self->scheduleNotification();
      // Re-arms only while the socket is usable; a hard recv error ends listening without calling
      // the handler.
      if (keepListening) self->waitForEvents();
    });
  }

  // Reads what is queued without blocking; true when anything arrived. A burst
  // too large for one turn is left for the next wait, so the strand is never
  // held for long.
  bool drain(bool& keepListening) {
    std::array<char, 8192> buffer;
    bool received = false;
    // At most 256 reads per wakeup; datagrams are only counted, never parsed, since any message
    // means something changed.
    for (int turn = 0; turn < 256; ++turn) {
      const ssize_t n = ::recv(descriptor.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) {
        received = true;
        continue;
      }
      if (errno == EINTR) continue;
      // The kernel dropped messages because we were slow: something changed.
      if (errno == ENOBUFS) {
        received = true;
        continue;
      }
      // EAGAIN means the queue is empty; any other error marks the socket as dead.
      if (errno != EAGAIN && errno != EWOULDBLOCK) keepListening = false;
      break;
    }
    return received;
  }

  // One notification per burst, `window` after its first message.
  void scheduleNotification() {
    // Later messages ride on the pending timer: a burst at 0, 50 and 150 ms with a 200 ms window
    // gives one call at 200 ms.
    if (notificationPending) return;
    notificationPending = true;
    timer.expires_after(window);
    timer.async_wait([self = shared_from_this()](std::error_code ec) {
      self->notificationPending = false;
      if (ec || self->stopped) return;
      self->onChange();
    });
  }

  void shutDown() {
    // Set at once on the caller's thread so queued handlers return early; cancel and close run on
    // the strand, the only place the timer and descriptor are touched.
    stopped = true;
    asio::dispatch(strand, [self = shared_from_this()] {
      self->timer.cancel();
      std::error_code ignored;
      self->descriptor.close(ignored);
    });
  }

  asio::strand<asio::io_context::executor_type> strand;
  asio::posix::stream_descriptor descriptor;
  asio::steady_timer timer;
  std::chrono::milliseconds window;
  ChangeHandler onChange;
  std::atomic<bool> stopped{false};
  bool notificationPending = false;  // strand only
};

NetlinkPathEvents::NetlinkPathEvents()
    : NetlinkPathEvents(ioContext(), defaultCoalesceWindow, &NetlinkPathEvents::openRouteSocket) {}

NetlinkPathEvents::NetlinkPathEvents(asio::io_context& io, std::chrono::milliseconds coalesceWindow, SocketOpener open)
    : io_(io), window_(coalesceWindow), open_(std::move(open)) {}

NetlinkPathEvents::~NetlinkPathEvents() { stop(); }

bool NetlinkPathEvents::start(ChangeHandler onChange) {
  // A second start keeps the running listener and its first handler; the new onChange is dropped.
  if (listener_) return true;
  std::error_code ec;
  const int fd = open_(ec);
  // The opener's descriptor is owned here until assign succeeds, so only a failed assign needs the
  // close below.
  if (fd < 0) return false;
  auto listener = std::make_shared<Listener>(io_, window_, std::move(onChange));
  listener->descriptor.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  asio::dispatch(listener->strand, [listener] { listener->waitForEvents(); });
  listener_ = std::move(listener);
  return true;
}

void NetlinkPathEvents::stop() {
  // Clearing listener_ first lets a later start() open a fresh socket while the old Listener winds
  // down by itself.
  if (auto listener = std::exchange(listener_, nullptr)) listener->shutDown();
}

int NetlinkPathEvents::openRouteSocket(std::error_code& ec) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    ec.assign(errno, std::generic_category());
    return -1;
  }
  // A larger buffer makes overruns during interface storms (VPN start-up, a
  // container host) rarer; an overrun still only costs one extra evaluation.
  const int bufferSize = 256 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);

  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Subscribes to links, IPv4 and IPv6 addresses and IPv4 routes; nl_pid left zero lets the kernel
  // pick the port id.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ec.assign(errno, std::generic_category());
    ::close(fd);
    return -1;
  }
  ec.clear();
  return fd;
}

}  // namespace quorvane
