#include "bridge/LocalPortForwarder.h"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <unordered_map>
#include <vector>

#include "bridge/RelaySupport.h"
#include "model/QuorvaneLogger.h"
#include "platform/Executors.h"

namespace quorvane {

using asio::ip::tcp;
using relay_detail::decimal;
using relay_detail::Strand;

namespace {

using KeepIdle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
using KeepInterval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;

constexpr int keepaliveIdleSeconds = 15;
constexpr int keepaliveIntervalSeconds = 5;
// Chunks relayed in one go before the direction lets other pairs of the
// strand run.
constexpr int chunksPerTurn = 16;
// Spare chunk buffers kept for the next busy direction; an idle pair holds none.
constexpr std::size_t spareBufferLimit = 2;

using Buffer = std::unique_ptr<char[]>;

// The idle read's buffer: large enough for the typical request or answer, small
// enough that thousands of idle pairs stay cheap.
constexpr std::size_t smallChunk = 2048;
// Spare pipes kept for the next bulk transfer: two descriptors each.
constexpr std::size_t sparePipeLimit = 4;

// Both sockets: no Nagle delay (round trips of small requests dominate), and
// keep-alive so a vanished phone or client is noticed within about a minute.
void applyConnectionOptions(tcp::socket& socket) {
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.set_option(KeepIdle(keepaliveIdleSeconds), ignored);
  socket.set_option(KeepInterval(keepaliveIntervalSeconds), ignored);
  socket.non_blocking(true, ignored);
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

struct Pair {
  Pair(std::uint64_t pairId, tcp::socket client, const Strand& strand)
      : id(pairId), local(std::move(client)), remote(strand), connectTimer(strand) {}

  std::uint64_t id;
  tcp::socket local;
  tcp::socket remote;
  asio::steady_timer connectTimer;
  HalfCloseTracker tracker;
  bool upstreamConnected = false;
  Direction toRemote;  // client to upstream
  Direction toLocal;   // upstream to client
};

using PairPtr = std::shared_ptr<Pair>;

}  // namespace

struct LocalPortForwarder::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Options opts)
      : options(std::move(opts)), strand(asio::make_strand(ioContext())), acceptRetry(strand) {}

  const Options options;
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

  // Strand-only state.
  std::unique_ptr<tcp::acceptor> listener;
  std::uint64_t listenerGeneration = 0;
  asio::steady_timer acceptRetry;
  std::unordered_map<std::uint64_t, PairPtr> activeConnections;
  std::uint64_t nextPairId = 0;
  ClientCallback onClientConnected;
  std::uint16_t listeningPort = 0;
  std::string targetHost;
  std::uint16_t targetPort = 0;
  std::optional<asio::ip::address> targetAddress;  // targetHost when it is a literal address
  std::vector<Buffer> spareBuffers;
  std::vector<SplicePipe> sparePipes;
  bool spliceWorks = true;

  // --- start and stop -----------------------------------------------------

  asio::error_code startOnStrand(std::uint16_t localPort, std::string host, std::uint16_t port,
                                 ClientCallback callback, std::uint16_t& bound) {
    if (running.load()) {
      bound = listeningPort;
      return {};
    }
    targetHost = std::move(host);
    targetPort = port;
    asio::error_code parseError;
    auto literal = asio::ip::make_address(targetHost, parseError);
    targetAddress = parseError ? std::nullopt : std::optional(literal);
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
      stopOnStrand();
      return ec;
    }
    // Replace whatever an earlier start left; its late events carry the old
    // generation and are ignored.
    if (listener) listener->close(ec);
    listener = std::move(acceptor);
    const std::uint64_t generation = ++listenerGeneration;
    setStarted(listener->local_endpoint(ec).port());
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

  void stopOnStrand() {
    running = false;
    onClientConnected = nullptr;
    asio::error_code ignored;
    if (listener) {
      listener->close(ignored);
      listener.reset();
    }
    ++listenerGeneration;
    acceptRetry.cancel();
    auto pairs = std::move(activeConnections);
    activeConnections.clear();
    connectionCount = 0;
    for (auto& [id, pair] : pairs) {
      pair->tracker.closeOnce();
      closeSockets(*pair, false);
      pair->toRemote.pipe.close();
      pair->toLocal.pipe.close();
    }
    spareBuffers.clear();
    for (auto& pipe : sparePipes) pipe.close();
    sparePipes.clear();
  }

  // --- accepting ------------------------------------------------------------

  void acceptNext(std::uint64_t generation) {
    if (!listener || generation != listenerGeneration) return;
    listener->async_accept([self = shared_from_this(), generation](asio::error_code ec, tcp::socket client) {
      self->onAccepted(generation, ec, std::move(client));
    });
  }

  void onAccepted(std::uint64_t generation, const asio::error_code& ec, tcp::socket client) {
    // A late event of a listener that was closed or replaced must never touch
    // the current one.
    if (generation != listenerGeneration || !listener) return;
    if (!ec) {
      handleIncomingConnection(std::move(client));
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
    stopOnStrand();
  }

  void handleIncomingConnection(tcp::socket client) {
    if (targetPort == 0) {
      asio::error_code ignored;
      client.close(ignored);
      return;
    }
    auto pair = std::make_shared<Pair>(++nextPairId, std::move(client), strand);
    activeConnections.emplace(pair->id, pair);
    const int active = static_cast<int>(activeConnections.size());
    connectionCount = active;
    logInfo("TCP Relay accepted client on *:" + decimal(listeningPort) + " -> " + targetHost + ":" +
            decimal(targetPort) + " (active=" + decimal(static_cast<std::uint64_t>(active)) + ")");
    if (onClientConnected) {
      try {
        onClientConnected();
      } catch (...) {
        // The owner's callback must not take the relay down.
      }
    }
    applyConnectionOptions(pair->local);
    connectUpstream(pair);
  }

  // --- upstream -------------------------------------------------------------

  void connectUpstream(const PairPtr& pair) {
    pair->connectTimer.expires_after(options.connectTimeout);
    pair->connectTimer.async_wait([self = shared_from_this(), pair](asio::error_code ec) {
      if (ec || pair->upstreamConnected) return;
      self->upstreamFailed(pair, asio::error::timed_out);
    });
    if (targetAddress) {
      pair->remote.async_connect(tcp::endpoint(*targetAddress, targetPort),
                                 [self = shared_from_this(), pair](asio::error_code ec) { self->onUpstream(pair, ec); });
      return;
    }
    auto resolver = std::make_shared<tcp::resolver>(strand);
    resolver->async_resolve(
        targetHost, decimal(targetPort), tcp::resolver::numeric_service,
        [self = shared_from_this(), pair, resolver](asio::error_code ec, tcp::resolver::results_type results) {
          if (pair->tracker.isClosed()) return;
          if (ec) {
            self->upstreamFailed(pair, ec);
            return;
          }
          asio::async_connect(pair->remote, results,
                              [self, pair](asio::error_code connectError, const tcp::endpoint&) {
                                self->onUpstream(pair, connectError);
                              });
        });
  }

  void upstreamFailed(const PairPtr& pair, const asio::error_code& ec) {
    if (pair->tracker.isClosed()) return;
    logWarning("Remote TCP tunnel connection to " + targetHost + ":" + decimal(targetPort) + " failed: " +
               ec.message());
    if (pair->tracker.closeOnce()) closeConnection(pair->id, false);
  }

  void onUpstream(const PairPtr& pair, const asio::error_code& ec) {
    if (pair->tracker.isClosed()) return;
    if (ec) {
      upstreamFailed(pair, ec);
      return;
    }
    pair->upstreamConnected = true;
    pair->connectTimer.cancel();
    logInfo("TCP Relay connected upstream *:" + decimal(listeningPort) + " -> " + targetHost + ":" +
            decimal(targetPort));
    applyConnectionOptions(pair->remote);
    armRead(pair, true);
    armRead(pair, false);
  }

  // --- pumps ----------------------------------------------------------------
  // One chunk in flight per direction: the next read is issued only after the
  // other side took the whole chunk. An idle direction waits in a read into its
  // small buffer (no extra system call per message, which keeps round trips
  // short); a full small buffer switches it to bulk until the source runs dry.

  void armRead(const PairPtr& pair, bool toRemote) {
    tcp::socket& from = toRemote ? pair->local : pair->remote;
    Direction& direction = toRemote ? pair->toRemote : pair->toLocal;
    from.async_read_some(asio::buffer(direction.small),
                         [self = shared_from_this(), pair, toRemote](asio::error_code ec, std::size_t received) {
                           if (pair->tracker.isClosed()) return;
                           self->onSmallRead(pair, toRemote, ec, received);
                         });
  }

  void onSmallRead(const PairPtr& pair, bool toRemote, const asio::error_code& ec, std::size_t received) {
    if (ec == asio::error::eof) {
      endOfStream(pair, toRemote);
      return;
    }
    if (ec) {
      finish(pair, true);
      return;
    }
    byteCounter.add(static_cast<std::int64_t>(received));
    tcp::socket& to = toRemote ? pair->remote : pair->local;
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
                        [self = shared_from_this(), pair, toRemote, more](asio::error_code error, std::size_t) {
                          if (pair->tracker.isClosed()) return;
                          if (error) {
                            self->finish(pair, true);
                            return;
                          }
                          self->continueAfterChunk(pair, toRemote, more);
                        });
      return;
    }
    continueAfterChunk(pair, toRemote, more);
  }

  void continueAfterChunk(const PairPtr& pair, bool toRemote, bool more) {
    if (!more) {
      armRead(pair, toRemote);
      return;
    }
    Direction& direction = toRemote ? pair->toRemote : pair->toLocal;
    if (!direction.pipe) direction.pipe = takePipe();
    if (direction.pipe) {
      splicePump(pair, toRemote);
    } else {
      copyPump(pair, toRemote);
    }
  }

  // The end of the stream, after every byte before it was sent on: carry the
  // half-close over.
  void endOfStream(const PairPtr& pair, bool toRemote) {
    tcp::socket& to = toRemote ? pair->remote : pair->local;
    asio::error_code shutdownError;
    to.shutdown(tcp::socket::shutdown_send, shutdownError);
    finish(pair, static_cast<bool>(shutdownError));
  }

  // Bulk through a pipe: socket to pipe, pipe to socket, all in the kernel.
  // The bytes are counted as they leave the source, like every other read.
  void splicePump(const PairPtr& pair, bool toRemote) {
    tcp::socket& from = toRemote ? pair->local : pair->remote;
    tcp::socket& to = toRemote ? pair->remote : pair->local;
    Direction& direction = toRemote ? pair->toRemote : pair->toLocal;
    for (int turn = 0; turn < chunksPerTurn; ++turn) {
      if (direction.inPipe == 0) {
        const ssize_t received = ::splice(from.native_handle(), nullptr, direction.pipe.writeEnd, nullptr, maxChunk,
                                          SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          releasePipe(direction);
          armRead(pair, toRemote);
          return;
        }
        if (received < 0 && errno == EINTR) continue;
        if (received < 0 && (errno == EINVAL || errno == ENOSYS)) {
          // This kernel cannot splice these descriptors: copy from now on.
          spliceWorks = false;
          releasePipe(direction);
          copyPump(pair, toRemote);
          return;
        }
        if (received < 0) {
          releasePipe(direction);
          finish(pair, true);
          return;
        }
        if (received == 0) {
          releasePipe(direction);
          endOfStream(pair, toRemote);
          return;
        }
        byteCounter.add(received);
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
          to.async_wait(tcp::socket::wait_write, [self = shared_from_this(), pair, toRemote](asio::error_code ec) {
            if (pair->tracker.isClosed()) return;
            if (ec) {
              self->finish(pair, true);
              return;
            }
            self->splicePump(pair, toRemote);
          });
          return;
        }
        finish(pair, true);
        return;
      }
    }
    // A busy direction yields so the strand's other pairs get their turn.
    asio::post(strand, [self = shared_from_this(), pair, toRemote] {
      if (!pair->tracker.isClosed()) self->splicePump(pair, toRemote);
    });
  }

  // Bulk by copying through a pooled chunk buffer, where no pipe can be had.
  void copyPump(const PairPtr& pair, bool toRemote) {
    tcp::socket& from = toRemote ? pair->local : pair->remote;
    tcp::socket& to = toRemote ? pair->remote : pair->local;
    Direction& direction = toRemote ? pair->toRemote : pair->toLocal;
    for (int turn = 0; turn < chunksPerTurn; ++turn) {
      if (!direction.buffer) direction.buffer = takeBuffer();
      asio::error_code ec;
      const std::size_t received = from.read_some(asio::buffer(direction.buffer.get(), maxChunk), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        releaseBuffer(direction);
        armRead(pair, toRemote);
        return;
      }
      if (ec == asio::error::eof) {
        releaseBuffer(direction);
        endOfStream(pair, toRemote);
        return;
      }
      if (ec) {
        releaseBuffer(direction);
        finish(pair, true);
        return;
      }
      byteCounter.add(static_cast<std::int64_t>(received));
      const std::size_t sent = to.write_some(asio::buffer(direction.buffer.get(), received), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        releaseBuffer(direction);
        finish(pair, true);
        return;
      }
      if (sent < received) {
        asio::async_write(to, asio::buffer(direction.buffer.get() + sent, received - sent),
                          [self = shared_from_this(), pair, toRemote](asio::error_code writeError, std::size_t) {
                            if (pair->tracker.isClosed()) return;
                            if (writeError) {
                              self->finish(pair, true);
                              return;
                            }
                            self->copyPump(pair, toRemote);
                          });
        return;
      }
    }
    asio::post(strand, [self = shared_from_this(), pair, toRemote] {
      if (!pair->tracker.isClosed()) self->copyPump(pair, toRemote);
    });
  }

  Buffer takeBuffer() {
    if (!spareBuffers.empty()) {
      Buffer buffer = std::move(spareBuffers.back());
      spareBuffers.pop_back();
      return buffer;
    }
    return std::make_unique_for_overwrite<char[]>(maxChunk);
  }

  void releaseBuffer(Direction& direction) {
    if (!direction.buffer) return;
    if (spareBuffers.size() < spareBufferLimit) spareBuffers.push_back(std::move(direction.buffer));
    direction.buffer.reset();
  }

  // A pipe for one busy direction; none when splicing is off or descriptors
  // are short (the direction then copies).
  SplicePipe takePipe() {
    if (!spliceWorks) return {};
    if (!sparePipes.empty()) {
      SplicePipe pipe = sparePipes.back();
      sparePipes.pop_back();
      return pipe;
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
    if (direction.inPipe == 0 && sparePipes.size() < sparePipeLimit) {
      sparePipes.push_back(direction.pipe);
    } else {
      direction.pipe.close();
    }
    direction.pipe = {};
    direction.inPipe = 0;
  }

  void finish(const PairPtr& pair, bool force) {
    if (pair->tracker.markFinished(force)) closeConnection(pair->id, force);
  }

  // --- closing --------------------------------------------------------------

  // abortive: the pair ended in an error, so both ends see a reset rather than
  // a clean end of stream that would hide lost bytes.
  void closeConnection(std::uint64_t id, bool abortive) {
    auto found = activeConnections.find(id);
    if (found == activeConnections.end()) return;
    PairPtr pair = std::move(found->second);
    activeConnections.erase(found);
    connectionCount = static_cast<int>(activeConnections.size());
    closeSockets(*pair, abortive);
    for (Direction* direction : {&pair->toRemote, &pair->toLocal}) {
      releaseBuffer(*direction);
      releasePipe(*direction);
    }
  }

  static void closeSockets(Pair& pair, bool abortive) {
    asio::error_code ignored;
    pair.connectTimer.cancel();
    for (tcp::socket* socket : {&pair.local, &pair.remote}) {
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
  relay_detail::runOnStrandAndWait(impl_->strand, [impl = impl_] { impl->stopOnStrand(); });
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
