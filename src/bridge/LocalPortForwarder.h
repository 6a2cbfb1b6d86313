#pragma once
// The TCP relay: listens on one local port and relays every accepted client,
// byte for byte and in both directions, to one fixed remote host and port.
// Half-closes are carried through: when one side ends its stream the other
// side sees the end while data still flows the other way.
//
// Each relay is an actor: a strand on one thread of the I/O pool (IoPool.h)
// owns its listener, its start and stop. Every accepted client is placed, with
// its upstream connection, on a strand of its own on the pool thread that
// holds the fewest, so the relays' connections use all the cores. The owner
// drives the relay from the main thread; the readers and stop() are safe from
// any thread.
//
// Costs: an idle pair holds its two sockets and two 2 KiB read buffers, no
// more. A direction in the middle of a bulk transfer borrows a pipe (two
// descriptors) and moves the bytes with splice, without copying them through
// this process; the pipe goes back to a small per-relay pool (at most four)
// as soon as the source runs dry. Where no pipe can be had it copies through
// a pooled 128 KiB buffer instead.
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane {

class LocalPortForwarder {
 public:
  struct Options {
    // The address to listen on. None: every interface (IPv6 dual-stack, else IPv4).
    std::optional<asio::ip::address> listenAddress;
    // An upstream that is not connected within this time ends its pair.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  };

  // Called on the relay's strand once per accepted client, before its upstream
  // connects; it must not block.
  using ClientCallback = std::function<void()>;

  static constexpr std::size_t maxChunk = 131072;

  LocalPortForwarder();
  explicit LocalPortForwarder(Options options);
  ~LocalPortForwarder();
  LocalPortForwarder(const LocalPortForwarder&) = delete;
  LocalPortForwarder& operator=(const LocalPortForwarder&) = delete;

  // Starts listening and returns the bound port (localPort 0: any free port).
  // On a running relay returns the bound port at once and changes nothing.
  // Throws std::system_error when the port cannot be bound, and
  // asio::error::operation_aborted when stop() overtook the start.
  asio::awaitable<std::uint16_t> start(std::uint16_t localPort, std::string remoteHost, std::uint16_t remotePort,
                                       ClientCallback onClientConnected = {});
  // Closes the listener and every pair and forgets the callback. When it
  // returns (called off the I/O threads), the port can be bound again and
  // every pair's sockets are closed.
  void stop();

  // Readers, from any thread.
  std::uint16_t listeningPort() const;
  std::string targetHost() const;
  std::uint16_t targetPort() const;
  bool isRunning() const;
  int activeConnectionCount() const;
  // Bytes received from clients and from the remote side since the last start.
  std::int64_t bytesTransferred() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvane
