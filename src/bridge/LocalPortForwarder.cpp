#include "bridge/LocalPortForwarder.h"

#include <asio/bind_executor.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <unordered_map>
#include <vector>

#include "bridge/RelaySupport.h"
#include "model/QuorvaneLogger.h"
#include "platform/IoPool.h"

namespace quorvane {

using asio::ip::tcp;
using relay_detail::decimal;
using relay_detail::Strand;
using relay_detail::Target;

namespace {

using KeepIdle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
using KeepInterval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;

// A pair's sockets and timer complete on the pair's strand.
using PairSocket = asio::basic_stream_socket<tcp, Strand>;
using PairTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                             asio::wait_traits<std::chrono::steady_clock>, Strand>;
using PairResolver = asio::ip::basic_resolver<tcp, Strand>;

constexpr int keepaliveIdleSeconds = 15;
constexpr int keepaliveIntervalSeconds = 5;
// Chunks relayed in one go before the direction lets other pairs of the
// thread run.
constexpr int chunksPerTurn = 16;
// Spare chunk buffers kept for the next busy direction; an idle pair holds none.
constexpr std::size_t spareBufferLimit = 2;

using Buffer = std::unique_ptr<char[]>;

// The idle read's buffer: large enough for the typical request or answer, small
// enough that thousands of idle pairs stay cheap.
constexpr std::size_t smallChunk = 2048;
// Spare pipes kept for the next bulk transfer: two descriptors each.
constexpr std::size_t sparePipeLimit = 4;

// No Nagle delay (round trips of small requests dominate), and keep-alive so a
// vanished phone or client is noticed within about a minute. Set on the
// listening socket, accepted clients inherit them.
template <class Socket>
void applyConnectionOptions(Socket& socket) {
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.set_option(KeepIdle(keepaliveIdleSeconds), ignored);
  socket.set_option(KeepInterval(keepaliveIntervalSeconds), ignored);
}

void applyConnectionOptions(int fd) {
  const int one = 1, idle = keepaliveIdleSeconds, interval = keepaliveIntervalSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// True when an accepted client carries the options its listener was given.
bool inheritedConnectionOptions(int fd) {
  int noDelay = 0, idle = 0;
  socklen_t length = sizeof noDelay;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) != 0) return false;
  length = sizeof idle;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length) != 0) return false;
  return noDelay != 0 && idle == keepaliveIdleSeconds;
}

int pendingSocketError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

bool isTransientAcceptError(const asio::error_code& ec) {
  const int value = ec.value();
  return ec.category() == asio::system_category() &&
         (value == ECONNABORTED || value == EPROTO || value == EPERM || value == EINTR || value == ENETDOWN ||
          value == ENOPROTOOPT || value == EHOSTDOWN || value == ENONET || value == EHOSTUNREACH ||
          value == EOPNOTSUPP || value == ENETUNREACH);
}

bool isResourceShortage(const asio::error_code& ec) {
  const int value = ec.value();
  return ec.category() == asio::system_category() &&
         (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM);
}

// A pipe that carries one busy direction's bytes from socket to socket inside
// the kernel (splice), so they are never copied through this process.
struct SplicePipe {
  int readEnd = -1;
  int writeEnd = -1;
  explicit operator bool() const { return readEnd >= 0; }
  void close() {
    if (readEnd >= 0) ::close(readEnd);
    if (writeEnd >= 0) ::close(writeEnd);
    readEnd = writeEnd = -1;
  }
};

struct Direction {
  // The target of the read that waits while the direction is idle. A read
  // that fills it means more is coming: the direction then moves the rest in
  // bulk, through a pipe or a pooled chunk buffer held only while busy.
  std::array<char, smallChunk> small;
  Buffer buffer;
  SplicePipe pipe;
  std::size_t inPipe = 0;  // received, not yet sent on

  Direction() = default;
  Direction(const Direction&) = delete;
  Direction& operator=(const Direction&) = delete;
  ~Direction() { pipe.close(); }
};

// One accepted client and its upstream connection. A pair lives on its own
// strand on one thread of the pool; everything below that takes a pair runs
// there. It touches the relay only through what the relay shares under a lock
// or atomically: the pair table, the byte counter and the spare pipes and buffers.
struct Pair {
  Pair(std::uint64_t pairId, IoPoolLease placement, const Strand& pairStrand, PairSocket client,
       std::shared_ptr<LocalPortForwarder::Impl> owner, std::shared_ptr<const Target> startTarget)
      : id(pairId),
        lease(std::move(placement)),
        strand(pairStrand),
        local(std::move(client)),
        remote(pairStrand),
        relay(std::move(owner)),
        target(std::move(startTarget)) {}

  std::uint64_t id;
  IoPoolLease lease;
  Strand strand;
  PairSocket local;
  PairSocket remote;
  // Only while an upstream connection is really pending: on a fast link the
  // connect has completed when it is first checked.
  std::optional<PairTimer> connectTimer;
  std::shared_ptr<LocalPortForwarder::Impl> relay;
  std::shared_ptr<const Target> target;
  HalfCloseTracker tracker;
  bool upstreamConnected = false;
  Direction toRemote;  // client to upstream
  Direction toLocal;   // upstream to client
};

using PairPtr = std::shared_ptr<Pair>;

}  // namespace

struct LocalPortForwarder::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Options opts)
      : options(std::move(opts)),
        lease(leaseIoPoolContext()),
        strand(asio::make_strand(lease.context())),
        acceptRetry(strand) {}

  ~Impl() { clearSpares(); }

  const Options options;
  // The relay's own strand (listener, start and stop) on one thread of the
  // pool; its pairs are placed over the whole pool.
  IoPoolLease lease;
  const Strand strand;

  // Published for readers on any thread; written on the strand.
  std::atomic<std::uint16_t> publishedPort{0};
  std::atomic<std::uint16_t> publishedTargetPort{0};
  std::atomic<bool> running{false};
  std::atomic<int> connectionCount{0};
  mutable std::mutex targetHostLock;
  std::string publishedTargetHost;
  AtomicByteCounter byteCounter;

  relay_detail::PendingStart pendingStart;

  // Added to on the relay's strand, removed from by each pair on its own.
  std::mutex pairsLock;
  std::unordered_map<std::uint64_t, PairPtr> activeConnections;

  // Shared by the pairs of every thread.
  std::mutex sparesLock;
  std::vector<Buffer> spareBuffers;
  std::vector<SplicePipe> sparePipes;
  std::atomic<bool> spliceWorks{true};

  // Strand-only state.
  std::unique_ptr<tcp::acceptor> listener;
  std::uint64_t listenerGeneration = 0;
  asio::steady_timer acceptRetry;
  std::uint64_t nextPairId = 0;
  ClientCallback onClientConnected;
  std::uint16_t listeningPort = 0;
  std::string targetHost;
  std::uint16_t targetPort = 0;
  std::shared_ptr<const Target> target;
  // Whether accepted clients need their options set one by one (checked on
  // the first client of each start).
  std::optional<bool> clientsNeedOptions;

  // --- start and stop -----------------------------------------------------

  asio::error_code startOnStrand(std::uint16_t localPort, std::string host, std::uint16_t port,
                                 ClientCallback callback, std::uint16_t& bound) {
    if (running.load()) {
      bound = listeningPort;
      return {};
    }
    targetHost = std::move(host);
    targetPort = port;
    {
      std::lock_guard guard(targetHostLock);
      publishedTargetHost = targetHost;
    }
    publishedTargetPort = port;
    byteCounter.reset();
    onClientConnected = std::move(callback);

    auto acceptor = std::make_unique<tcp::acceptor>(strand);
    asio::error_code ec = openListener(*acceptor, localPort);
    if (ec) {
      acceptor.reset();
      stopOnStrand(nullptr);
      return ec;
    }
    // Replace whatever an earlier start left; its late events carry the old
    // generation and are ignored.
    if (listener) listener->close(ec);
    listener = std::move(acceptor);
    const std::uint64_t generation = ++listenerGeneration;
    setStarted(listener->local_endpoint(ec).port());
    target = relay_detail::makeTarget(targetHost, targetPort, listeningPort);
    clientsNeedOptions.reset();
    bound = listeningPort;
    acceptNext(generation);
    return {};
  }

  asio::error_code openListener(tcp::acceptor& acceptor, std::uint16_t localPort) {
    asio::ip::address address;
    asio::error_code ec = relay_detail::openOnListenAddress<tcp>(acceptor, options.listenAddress, address);
    if (ec) return ec;
    // Old pairs of a stopped relay may sit in TIME_WAIT; the port must still
    // be bindable at once. (On Linux this never lets two listeners share a port.)
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return ec;
    applyConnectionOptions(acceptor);
    acceptor.bind(tcp::endpoint(address, localPort), ec);
    if (ec) return ec;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  }

  void setStarted(std::uint16_t actualPort) {
    listeningPort = actualPort;
    publishedPort = actualPort;
    running = true;
    logInfo("TCP Relay listening on *:" + decimal(actualPort) + " -> " + targetHost + ":" + decimal(targetPort));
  }

  // Closes the listener at once and hands every pair to its own strand to be
  // closed; latch (when given) counts those closes.
  void stopOnStrand(const std::shared_ptr<relay_detail::CloseLatch>& latch) {
    running = false;
    onClientConnected = nullptr;
    asio::error_code ignored;
    if (listener) {
      listener->close(ignored);
      listener.reset();
    }
    ++listenerGeneration;
    acceptRetry.cancel();
    std::unordered_map<std::uint64_t, PairPtr> pairs;
    {
      std::lock_guard guard(pairsLock);
      pairs.swap(activeConnections);
      connectionCount = 0;
    }
    if (latch) latch->add(pairs.size());
    for (auto& [id, pair] : pairs) {
      // An init-capture: clang before 16 refuses to capture a structured binding.
      relay_detail::closeOnStrand(pair->strand, latch, [pair = pair] { closeForStop(*pair); });
    }
  }

  // A stop closes cleanly, as a client that hangs up would: both ends see
  // the end of their stream. Pipes still holding bytes go with the pair.
  static void closeForStop(Pair& pair) {
    if (!pair.tracker.closeOnce()) return;
    closeSockets(pair, false);
    pair.toRemote.pipe.close();
    pair.toLocal.pipe.close();
    pair.toRemote.buffer.reset();
    pair.toLocal.buffer.reset();
  }

  void clearSpares() {
    std::lock_guard guard(sparesLock);
    spareBuffers.clear();
    for (auto& pipe : sparePipes) pipe.close();
    sparePipes.clear();
  }

  // --- accepting ------------------------------------------------------------

  // Each client is accepted straight onto the pool thread that will relay it.
  void acceptNext(std::uint64_t generation) {
    if (!listener || generation != listenerGeneration) return;
    IoPoolLease placement = leaseIoPoolContext();
    const Strand pairStrand = asio::make_strand(placement.context());
    listener->async_accept(pairStrand, [self = shared_from_this(), generation, placement = std::move(placement),
                                        pairStrand](asio::error_code ec, PairSocket client) mutable {
      self->onAccepted(generation, ec, std::move(client), std::move(placement), pairStrand);
    });
  }

  void onAccepted(std::uint64_t generation, const asio::error_code& ec, PairSocket client, IoPoolLease placement,
                  const Strand& pairStrand) {
    // A late event of a listener that was closed or replaced must never touch
    // the current one.
    if (generation != listenerGeneration || !listener) return;
    if (!ec) {
      handleIncomingConnection(std::move(client), std::move(placement), pairStrand);
      acceptNext(generation);
      return;
    }
    if (ec == asio::error::operation_aborted) return;
    if (isTransientAcceptError(ec)) {
      acceptNext(generation);
      return;
    }
    if (isResourceShortage(ec)) {
      // Out of descriptors: accepting again at once would spin; the pending
      // client waits in the backlog until a pair ends.
      acceptRetry.expires_after(std::chrono::milliseconds(100));
      acceptRetry.async_wait([self = shared_from_this(), generation](asio::error_code timerError) {
        if (!timerError) self->acceptNext(generation);
      });
      return;
    }
    // The listener itself failed: the relay stops, silently.
    stopOnStrand(nullptr);
  }

  void handleIncomingConnection(PairSocket client, IoPoolLease placement, const Strand& pairStrand) {
    if (targetPort == 0) {
      asio::error_code ignored;
      client.close(ignored);
      return;
    }
    if (!clientsNeedOptions) clientsNeedOptions = !inheritedConnectionOptions(client.native_handle());
    auto pair = std::make_shared<Pair>(++nextPairId, std::move(placement), pairStrand, std::move(client),
                                            shared_from_this(), target);
    int active = 0;
    {
      std::lock_guard guard(pairsLock);
      activeConnections.emplace(pair->id, pair);
      active = static_cast<int>(activeConnections.size());
      connectionCount = active;
    }
    logInfo("TCP Relay accepted client on *:" + decimal(listeningPort) + " -> " + targetHost + ":" +
            decimal(targetPort) + " (active=" + decimal(static_cast<std::uint64_t>(active)) + ")");
    if (onClientConnected) {
      try {
        onClientConnected();
      } catch (...) {
        // The owner's callback must not take the relay down.
      }
    }
    asio::post(pair->strand, [pair, setOptions = *clientsNeedOptions] {
      if (pair->tracker.isClosed()) return;
      if (setOptions) applyConnectionOptions(pair->local);
      asio::error_code ignored;
      pair->local.non_blocking(true, ignored);
      connectUpstream(pair);
    });
  }

  // --- upstream (on the pair's strand) --------------------------------------

  static void connectUpstream(const PairPtr& pair) {
    const Target& target = *pair->target;
    if (target.address) {
      connectToAddress(pair, tcp::endpoint(*target.address, target.port));
      return;
    }
    armConnectTimer(pair);
    auto resolver = std::make_shared<PairResolver>(pair->strand);
    resolver->async_resolve(
        target.host, decimal(target.port), tcp::resolver::numeric_service,
        [pair, resolver](asio::error_code ec, PairResolver::results_type results) {
          if (pair->tracker.isClosed()) return;
          if (ec) {
            upstreamFailed(pair, ec);
            return;
          }
          asio::async_connect(pair->remote, results, [pair](asio::error_code connectError, const tcp::endpoint&) {
            if (pair->tracker.isClosed()) return;
            if (!connectError) {
              applyConnectionOptions(pair->remote);
              pair->remote.non_blocking(true, connectError);
            }
            onUpstream(pair, connectError);
          });
        });
  }

  // A non-blocking connect that is checked once before anything waits for it:
  // on loopback and fast links it has completed by then, and the pair needs
  // neither a wait nor a timer.
  static void connectToAddress(const PairPtr& pair, const tcp::endpoint& endpoint) {
    asio::error_code ec;
    pair->remote.open(endpoint.protocol(), ec);
    // Non-blocking for this code too: the direct reads and writes of the
    // pumps must never wait.
    if (!ec) pair->remote.non_blocking(true, ec);
    if (ec) {
      upstreamFailed(pair, ec);
      return;
    }
    const int fd = pair->remote.native_handle();
    applyConnectionOptions(fd);
    int error = 0;
    bool pending = false;
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        error = 0;
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, 0) == 1 && entry.revents != 0) {
          if (entry.revents & (POLLERR | POLLHUP)) error = pendingSocketError(fd);
          if (error == 0 && !(entry.revents & POLLOUT)) error = ECONNREFUSED;
        } else {
          pending = true;
        }
      }
    }
    if (error != 0) {
      upstreamFailed(pair, asio::error_code(error, asio::system_category()));
      return;
    }
    if (!pending) {
      onUpstream(pair, {});
      return;
    }
    armConnectTimer(pair);
    pair->remote.async_wait(tcp::socket::wait_write, [pair](asio::error_code waitError) {
      if (pair->tracker.isClosed()) return;
      if (!waitError) {
        if (const int pendingError = pendingSocketError(pair->remote.native_handle())) {
          waitError = asio::error_code(pendingError, asio::system_category());
        }
      }
      onUpstream(pair, waitError);
    });
  }

  static void armConnectTimer(const PairPtr& pair) {
    pair->connectTimer.emplace(pair->strand);
    pair->connectTimer->expires_after(pair->relay->options.connectTimeout);
    pair->connectTimer->async_wait([pair](asio::error_code ec) {
      if (ec || pair->upstreamConnected) return;
      upstreamFailed(pair, asio::error::timed_out);
    });
  }

  static void upstreamFailed(const PairPtr& pair, const asio::error_code& ec) {
    if (pair->tracker.isClosed()) return;
    logWarning("Remote TCP tunnel connection to " + pair->target->host + ":" + decimal(pair->target->port) +
               " failed: " + ec.message());
    if (pair->tracker.closeOnce()) closeConnection(pair, false);
  }

  static void onUpstream(const PairPtr& pair, const asio::error_code& ec) {
    if (pair->tracker.isClosed()) return;
    if (ec) {
      upstreamFailed(pair, ec);
      return;
    }
    pair->upstreamConnected = true;
    if (pair->connectTimer) pair->connectTimer->cancel();
    const Target& target = *pair->target;
    logInfo("TCP Relay connected upstream *:" + decimal(target.listeningPort) + " -> " + target.host + ":" +
            decimal(target.port));
    armRead(pair, true);
    armRead(pair, false);
  }

  // --- pumps (on the pair's strand) -----------------------------------------
  // One chunk in flight per direction: the next read is issued only after the
  // other side took the whole chunk. An idle direction waits in a read into its
  // small buffer (no extra system call per message, which keeps round trips
  // short); a full small buffer switches it to bulk until the source runs dry.

  static void armRead(const PairPtr& pair, bool toRemote) {
    PairSocket& from = toRemote ? pair->local : pair->remote;
    Direction& direction = toRemote ? pair->toRemote : pair->toLocal;
    from.async_read_some(asio::buffer(direction.small),
                         [pair, toRemote](asio::error_code ec, std::size_t received) {
                           if (pair->tracker.isClosed()) return;
                           onSmallRead(pair, toRemote, ec, received);
                         });
  }

  static void onSmallRead(const PairPtr& pair, bool toRemote, const asio::error_code& ec, std::size_t received) {
    if (ec == asio::error::eof) {
      endOfStream(pair, toRemote);
      return;
    }
    if (ec) {
      finish(pair, true);
      return;
    }
    pair->relay->byteCounter.add(static_cast<std::int64_t>(received));
    PairSocket& to = toRemote ? pair->remote : pair->local;
    Direction& direction = toRemote ? pair->toRemote : pair->toLocal;
    const bool more = received == direction.small.size();
    asio::error_code writeError;
    const std::size_t sent = to.write_some(asio::buffer(direction.small.data(), received), writeError);
    if (writeError && writeError != asio::error::would_block && writeError != asio::error::try_again) {
      finish(pair, true);
      return;
    }
    if (sent < received) {
      asio::async_write(to, asio::buffer(direction.small.data() + sent, received - sent),
                        [pair, toRemote, more](asio::error_code error, std::size_t) {
                          if (pair->tracker.isClosed()) return;
                          if (error) {
                            finish(pair, true);
                            return;
                          }
                          continueAfterChunk(pair, toRemote, more);
                        });
      return;
    }
    continueAfterChunk(pair, toRemote, more);
  }

  static void continueAfterChunk(const PairPtr& pair, bool toRemote, bool more) {
    if (!more) {
      armRead(pair, toRemote);
      return;
    }
    Direction& direction = toRemote ? pair->toRemote : pair->toLocal;
    if (!direction.pipe) direction.pipe = pair->relay->takePipe();
    if (direction.pipe) {
      splicePump(pair, toRemote);
    } else {
      copyPump(pair, toRemote);
    }
  }

  // The end of the stream, after every byte before it was sent on: carry the
  // half-close over. When the other direction has ended already, the close
  // that follows carries it.
  static void endOfStream(const PairPtr& pair, bool toRemote) {
    if (pair->tracker.markFinished(false)) {
      closeConnection(pair, false);
      return;
    }
    PairSocket& to = toRemote ? pair->remote : pair->local;
    asio::error_code shutdownError;
    to.shutdown(tcp::socket::shutdown_send, shutdownError);
    if (shutdownError) finish(pair, true);
  }

  // Bulk through a pipe: socket to pipe, pipe to socket, all in the kernel.
  // The bytes are counted as they leave the source, like every other read.
  static void splicePump(const PairPtr& pair, bool toRemote) {
    PairSocket& from = toRemote ? pair->local : pair->remote;
    PairSocket& to = toRemote ? pair->remote : pair->local;
    Direction& direction = toRemote ? pair->toRemote : pair->toLocal;
    Impl& relay = *pair->relay;
    for (int turn = 0; turn < chunksPerTurn; ++turn) {
      if (direction.inPipe == 0) {
        const ssize_t received = ::splice(from.native_handle(), nullptr, direction.pipe.writeEnd, nullptr, maxChunk,
                                          SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          relay.releasePipe(direction);
          armRead(pair, toRemote);
          return;
        }
        if (received < 0 && errno == EINTR) continue;
        if (received < 0 && (errno == EINVAL || errno == ENOSYS)) {
          // This kernel cannot splice these descriptors: copy from now on.
          relay.spliceWorks = false;
          relay.releasePipe(direction);
          copyPump(pair, toRemote);
          return;
        }
        if (received < 0) {
          relay.releasePipe(direction);
          finish(pair, true);
          return;
        }
        if (received == 0) {
          relay.releasePipe(direction);
          endOfStream(pair, toRemote);
          return;
        }
        relay.byteCounter.add(received);
        direction.inPipe = static_cast<std::size_t>(received);
      }
      while (direction.inPipe > 0) {
        const ssize_t sent = ::splice(direction.pipe.readEnd, nullptr, to.native_handle(), nullptr, direction.inPipe,
                                      SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (sent > 0) {
          direction.inPipe -= static_cast<std::size_t>(sent);
          continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          to.async_wait(tcp::socket::wait_write, [pair, toRemote](asio::error_code ec) {
            if (pair->tracker.isClosed()) return;
            if (ec) {
              finish(pair, true);
              return;
            }
            splicePump(pair, toRemote);
          });
          return;
        }
        finish(pair, true);
        return;
      }
    }
    // A busy direction yields so the thread's other pairs get their turn.
    asio::post(pair->strand, [pair, toRemote] {
      if (!pair->tracker.isClosed()) splicePump(pair, toRemote);
    });
  }

  // Bulk by copying through a pooled chunk buffer, where no pipe can be had.
  static void copyPump(const PairPtr& pair, bool toRemote) {
    PairSocket& from = toRemote ? pair->local : pair->remote;
    PairSocket& to = toRemote ? pair->remote : pair->local;
    Direction& direction = toRemote ? pair->toRemote : pair->toLocal;
    Impl& relay = *pair->relay;
    for (int turn = 0; turn < chunksPerTurn; ++turn) {
      if (!direction.buffer) direction.buffer = relay.takeBuffer();
      asio::error_code ec;
      const std::size_t received = from.read_some(asio::buffer(direction.buffer.get(), maxChunk), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        relay.releaseBuffer(direction);
        armRead(pair, toRemote);
        return;
      }
      if (ec == asio::error::eof) {
        relay.releaseBuffer(direction);
        endOfStream(pair, toRemote);
        return;
      }
      if (ec) {
        relay.releaseBuffer(direction);
        finish(pair, true);
        return;
      }
      relay.byteCounter.add(static_cast<std::int64_t>(received));
      const std::size_t sent = to.write_some(asio::buffer(direction.buffer.get(), received), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        relay.releaseBuffer(direction);
        finish(pair, true);
        return;
      }
      if (sent < received) {
        asio::async_write(to, asio::buffer(direction.buffer.get() + sent, received - sent),
                          [pair, toRemote](asio::error_code writeError, std::size_t) {
                            if (pair->tracker.isClosed()) return;
                            if (writeError) {
                              finish(pair, true);
                              return;
                            }
                            copyPump(pair, toRemote);
                          });
        return;
      }
    }
    asio::post(pair->strand, [pair, toRemote] {
      if (!pair->tracker.isClosed()) copyPump(pair, toRemote);
    });
  }

  Buffer takeBuffer() {
    {
      std::lock_guard guard(sparesLock);
      if (!spareBuffers.empty()) {
        Buffer buffer = std::move(spareBuffers.back());
        spareBuffers.pop_back();
        return buffer;
      }
    }
    return std::make_unique_for_overwrite<char[]>(maxChunk);
  }

  void releaseBuffer(Direction& direction) {
    if (!direction.buffer) return;
    std::lock_guard guard(sparesLock);
    if (spareBuffers.size() < spareBufferLimit) spareBuffers.push_back(std::move(direction.buffer));
    direction.buffer.reset();
  }

  // A pipe for one busy direction; none when splicing is off or descriptors
  // are short (the direction then copies).
  SplicePipe takePipe() {
    if (!spliceWorks) return {};
    {
      std::lock_guard guard(sparesLock);
      if (!sparePipes.empty()) {
        SplicePipe pipe = sparePipes.back();
        sparePipes.pop_back();
        return pipe;
      }
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return {};
    // Room for one whole chunk, so a chunk moves in one pair of calls.
    ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(maxChunk));
    return SplicePipe{ends[0], ends[1]};
  }

  // An empty pipe goes back to the pool; one still holding bytes of a pair
  // that ended is closed with them.
  void releasePipe(Direction& direction) {
    if (!direction.pipe) return;
    {
      std::lock_guard guard(sparesLock);
      if (direction.inPipe == 0 && sparePipes.size() < sparePipeLimit) {
        sparePipes.push_back(direction.pipe);
        direction.pipe = {};
      }
    }
    direction.pipe.close();
    direction.inPipe = 0;
  }

  static void finish(const PairPtr& pair, bool force) {
    if (pair->tracker.markFinished(force)) closeConnection(pair, force);
  }

  // --- closing --------------------------------------------------------------

  // abortive: the pair ended in an error, so both ends see a reset rather than
  // a clean end of stream that would hide lost bytes. Its descriptors go back
  // before it leaves the table, so a stop that no longer finds it there has
  // nothing of it left to wait for.
  static void closeConnection(const PairPtr& pair, bool abortive) {
    closeSockets(*pair, abortive);
    Impl& relay = *pair->relay;
    for (Direction* direction : {&pair->toRemote, &pair->toLocal}) {
      relay.releaseBuffer(*direction);
      relay.releasePipe(*direction);
    }
    std::lock_guard guard(relay.pairsLock);
    auto found = relay.activeConnections.find(pair->id);
    if (found == relay.activeConnections.end() || found->second != pair) return;
    relay.activeConnections.erase(found);
    relay.connectionCount = static_cast<int>(relay.activeConnections.size());
  }

  static void closeSockets(Pair& pair, bool abortive) {
    asio::error_code ignored;
    if (pair.connectTimer) pair.connectTimer->cancel();
    for (PairSocket* socket : {&pair.local, &pair.remote}) {
      if (!socket->is_open()) continue;
      if (abortive) socket->set_option(asio::socket_base::linger(true, 0), ignored);
      socket->close(ignored);
    }
  }
};

LocalPortForwarder::LocalPortForwarder() : LocalPortForwarder(Options{}) {}

LocalPortForwarder::LocalPortForwarder(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

LocalPortForwarder::~LocalPortForwarder() { stop(); }

asio::awaitable<std::uint16_t> LocalPortForwarder::start(std::uint16_t localPort, std::string remoteHost,
                                                         std::uint16_t remotePort, ClientCallback onClientConnected) {
  auto impl = impl_;
  return relay_detail::startOnStrand(
      impl->strand, impl->pendingStart, impl,
      [impl, localPort, remotePort, host = std::move(remoteHost),
       callback = std::move(onClientConnected)](std::uint16_t& bound) mutable {
        return impl->startOnStrand(localPort, std::move(host), remotePort, std::move(callback), bound);
      });
}

void LocalPortForwarder::stop() {
  impl_->pendingStart.abort();
  // Off the I/O threads the stop waits until every pair has closed on its own
  // thread; an I/O thread must not wait, its pairs close right after.
  const bool wait = !relay_detail::onIoThread();
  auto latch = wait ? std::make_shared<relay_detail::CloseLatch>() : nullptr;
  relay_detail::runOnStrandAndWait(impl_->strand, [impl = impl_, latch] { impl->stopOnStrand(latch); });
  if (!latch) return;
  latch->wait();
  impl_->clearSpares();
}

std::uint16_t LocalPortForwarder::listeningPort() const { return impl_->publishedPort.load(); }

std::string LocalPortForwarder::targetHost() const {
  std::lock_guard lock(impl_->targetHostLock);
  return impl_->publishedTargetHost;
}

std::uint16_t LocalPortForwarder::targetPort() const { return impl_->publishedTargetPort.load(); }

bool LocalPortForwarder::isRunning() const { return impl_->running.load(); }

int LocalPortForwarder::activeConnectionCount() const { return impl_->connectionCount.load(); }

std::int64_t LocalPortForwarder::bytesTransferred() const { return impl_->byteCounter.total(); }

}  // namespace quorvane
