#include "bridge/LocalUDPForwarder.h"

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>
#include <vector>

#include "bridge/RelaySupport.h"
#include "model/QuorvaneLogger.h"
#include "platform/IoPool.h"

namespace quorvane {

using asio::ip::udp;
using relay_detail::decimal;
using relay_detail::Strand;
using relay_detail::Target;

namespace {

using FlowSocket = asio::basic_datagram_socket<udp, Strand>;
using FlowTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                             asio::wait_traits<std::chrono::steady_clock>, Strand>;
using FlowResolver = asio::ip::basic_resolver<udp, Strand>;

// Large enough for any UDP payload over IPv4 or IPv6, so no datagram is cut.
constexpr std::size_t datagramBufferSize = 65536;
// Datagrams taken from a socket with one system call, and sent with one.
constexpr int batchSize = 32;
// Batches handled in one go before the thread lets other work run.
constexpr int batchesPerTurn = 8;
// What the socket may hold while this process is busy elsewhere; the system
// caps it at its own limit (net.core.rmem_max).
constexpr int receiveBufferBytes = 4 << 20;
// What a flow holds for its upstream, or for its sender, while the other side
// cannot take it: at least as much as the socket buffer in front of it, so a
// burst is lost here no sooner than it would be there. Beyond that datagrams
// are dropped, as a full socket buffer drops them.
constexpr std::size_t queuedDatagramLimit = 16384;
constexpr std::size_t queuedByteLimit = 8 << 20;
// While a flow's answers wait for room on the listening socket, it looks again
// after this long (that socket belongs to the relay's thread, so the flow
// cannot wait on it).
constexpr auto answerRetryDelay = std::chrono::milliseconds(1);
// Capacity a drained queue keeps for the next burst.
constexpr std::size_t keptQueueBytes = 64 * 1024;

bool isWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// One batch of receive slots. Every slot can hold the largest datagram; only
// the pages a datagram touches become resident. One per thread: a batch is
// received and handed on within one handler.
struct DatagramBatch {
  DatagramBatch() : storage(std::make_unique_for_overwrite<char[]>(batchSize * datagramBufferSize)) {
    for (int i = 0; i < batchSize; ++i) {
      iov[i] = {storage.get() + static_cast<std::size_t>(i) * datagramBufferSize, datagramBufferSize};
    }
  }

  // Ready for the next receive; names: record each sender's address.
  mmsghdr* prepare(bool names) {
    for (int i = 0; i < batchSize; ++i) {
      messages[i].msg_hdr = {};
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      if (names) {
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      }
      messages[i].msg_len = 0;
    }
    return messages.data();
  }

  const char* data(int i) const { return static_cast<const char*>(iov[i].iov_base); }

  std::unique_ptr<char[]> storage;
  std::array<iovec, batchSize> iov{};
  std::array<mmsghdr, batchSize> messages{};
  std::array<sockaddr_storage, batchSize> senders{};
};

DatagramBatch& threadBatch() {
  thread_local DatagramBatch batch;
  return batch;
}

// Datagrams kept back to back in one buffer.
struct DatagramQueue {
  std::vector<char> bytes;
  std::vector<std::uint32_t> sizes;
  std::size_t sent = 0;        // datagrams of the queue already sent
  std::size_t sentBytes = 0;   // and their bytes

  bool empty() const { return sent == sizes.size(); }
  std::size_t size() const { return sizes.size() - sent; }
  bool full() const { return size() >= queuedDatagramLimit || bytes.size() - sentBytes >= queuedByteLimit; }
  void push(const char* data, std::size_t size) {
    bytes.insert(bytes.end(), data, data + size);
    sizes.push_back(static_cast<std::uint32_t>(size));
  }
  void clear() {
    bytes.clear();
    sizes.clear();
    sent = sentBytes = 0;
    if (bytes.capacity() > keptQueueBytes) {
      std::vector<char>().swap(bytes);
      std::vector<std::uint32_t>().swap(sizes);
    }
  }

  // Sends what is queued in batches; returns 0 when all went, else the errno
  // that stopped it (EAGAIN: no room for now, the rest stays queued).
  int sendTo(int fd, const sockaddr* name, socklen_t nameLength) {
    std::array<iovec, batchSize> iov{};
    std::array<mmsghdr, batchSize> messages{};
    while (!empty()) {
      const int count = static_cast<int>(std::min<std::size_t>(batchSize, size()));
      std::size_t offset = sentBytes;
      for (int i = 0; i < count; ++i) {
        const std::uint32_t length = sizes[sent + static_cast<std::size_t>(i)];
        iov[i] = {bytes.data() + offset, length};
        messages[i].msg_hdr = {};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(name);
        messages[i].msg_hdr.msg_namelen = nameLength;
        offset += length;
      }
      const int done = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
      if (done < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      for (int i = 0; i < done; ++i) sentBytes += sizes[sent + static_cast<std::size_t>(i)];
      sent += static_cast<std::size_t>(done);
    }
    clear();
    return 0;
  }
};

// The listening socket's descriptor, duplicated for the answers that the
// flows send from their own threads. Closed by whoever lets go of it last;
// a synchronous stop() waits for every flow, also those that left the table
// before it and may not have closed yet, so that is the stop itself.
struct AnswerPort {
  explicit AnswerPort(int descriptor) : fd(descriptor) {}
  ~AnswerPort() {
    if (fd >= 0) ::close(fd);
  }
  AnswerPort(const AnswerPort&) = delete;
  AnswerPort& operator=(const AnswerPort&) = delete;
  int fd;
};

// One sender's datagrams and its own connected upstream socket, on a strand of
// its own on a thread of the pool other than the relay's. The relay's strand
// owns the flow table and hands the sender's datagrams over through the
// inbound queue; the flow's strand owns the upstream socket and sends both
// ways. A flow that fails asks the relay to close it; only the relay's close
// (or its stop) ends the flow on its strand.
struct Flow {
  Flow(std::uint64_t flowId, IoPoolLease placement, const udp::endpoint& from,
          std::shared_ptr<LocalUDPForwarder::Impl> owner, std::shared_ptr<AnswerPort> port,
          std::shared_ptr<const Target> startTarget)
      : id(flowId),
        lease(std::move(placement)),
        strand(asio::make_strand(lease.context())),
        sender(from),
        upstream(strand),
        relay(std::move(owner)),
        answers(std::move(port)),
        target(std::move(startTarget)) {}

  const std::uint64_t id;
  IoPoolLease lease;
  const Strand strand;
  const udp::endpoint sender;
  FlowSocket upstream;
  std::shared_ptr<LocalUDPForwarder::Impl> relay;
  std::shared_ptr<AnswerPort> answers;
  std::shared_ptr<const Target> target;

  // Set by the relay's strand when it closes the flow.
  std::atomic<bool> closed{false};

  // The sender's datagrams on their way to the flow's strand.
  std::mutex inboundLock;
  DatagramQueue inbound;
  bool drainScheduled = false;

  // Flow strand only.
  bool connected = false;
  bool failed = false;
  bool waitingWritable = false;
  DatagramQueue outbound;
  DatagramQueue pendingAnswers;
  std::optional<FlowTimer> answerRetry;
};

using FlowPtr = std::shared_ptr<Flow>;

}  // namespace

struct LocalUDPForwarder::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Options opts)
      : options(std::move(opts)), lease(leaseIoPoolContext()), strand(asio::make_strand(lease.context())) {}

  const Options options;
  // The relay's strand: its listening socket, its flow table, start and stop.
  IoPoolLease lease;
  const Strand strand;

  std::atomic<std::uint16_t> publishedPort{0};
  std::atomic<std::uint16_t> publishedTargetPort{0};
  std::atomic<bool> running{false};
  std::atomic<int> flowCount{0};
  mutable std::mutex targetHostLock;
  std::string publishedTargetHost;
  AtomicByteCounter byteCounter;
  relay_detail::PendingStart pendingStart;

  // Strand-only state.
  std::unique_ptr<udp::socket> listener;
  std::shared_ptr<AnswerPort> answerPort;
  std::uint64_t listenerGeneration = 0;
  std::unordered_map<std::uint64_t, FlowPtr> activeFlows;
  std::deque<std::uint64_t> activeFlowOrder;  // oldest first
  std::map<udp::endpoint, std::uint64_t> flowBySender;
  // Flows that left the table (pushed out by a new sender, or failed): each
  // holds the listening port through its answer port until it has closed on
  // its own thread, and until it is gone a stop has to wait for it.
  std::vector<std::weak_ptr<Flow>> leavingFlows;
  std::uint64_t nextFlowId = 0;
  std::uint16_t listeningPort = 0;
  std::string targetHost;
  std::uint16_t targetPort = 0;
  std::shared_ptr<const Target> target;

  // --- start and stop -----------------------------------------------------

  asio::error_code startOnStrand(std::uint16_t localPort, std::string host, std::uint16_t port,
                                 std::uint16_t& bound) {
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

    auto socket = std::make_unique<udp::socket>(strand);
    asio::error_code ec = openListener(*socket, localPort);
    std::shared_ptr<AnswerPort> answers;
    if (!ec) {
      const int duplicate = ::fcntl(socket->native_handle(), F_DUPFD_CLOEXEC, 0);
      if (duplicate < 0) {
        ec = asio::error_code(errno, asio::system_category());
      } else {
        answers = std::make_shared<AnswerPort>(duplicate);
      }
    }
    if (ec) {
      socket.reset();
      stopOnStrand(nullptr);
      return ec;
    }
    closeListener();
    listener = std::move(socket);
    answerPort = std::move(answers);
    const std::uint64_t generation = ++listenerGeneration;
    setStarted(listener->local_endpoint(ec).port());
    target = relay_detail::makeTarget(targetHost, targetPort, listeningPort);
    bound = listeningPort;
    receiveNext(generation);
    return {};
  }

  // No SO_REUSEADDR here: on Linux it would let a second UDP socket bind the
  // same port, and the two would steal each other's datagrams.
  asio::error_code openListener(udp::socket& socket, std::uint16_t localPort) {
    asio::ip::address address;
    asio::error_code ec = relay_detail::openOnListenAddress<udp>(socket, options.listenAddress, address);
    if (ec) return ec;
    enlargeReceiveBuffer(socket.native_handle());
    socket.bind(udp::endpoint(address, localPort), ec);
    if (ec) return ec;
    socket.non_blocking(true, ec);
    return ec;
  }

  // Room for a burst while the thread is busy; the system may grant less.
  static void enlargeReceiveBuffer(int fd) {
    const int bytes = receiveBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }

  void setStarted(std::uint16_t actualPort) {
    listeningPort = actualPort;
    publishedPort = actualPort;
    running = true;
    logInfo("UDP Relay listening on *:" + decimal(actualPort) + " -> " + targetHost + ":" + decimal(targetPort));
  }

  // The socket leaves the reactor before it is closed: the answer port is a
  // copy of it, and epoll keeps a closed descriptor in its set for as long as
  // any copy of it lives. Left there, it would wake this thread for a socket
  // the relay no longer owns, and the thread polling it when the last copy
  // goes would free the port only on its way out of epoll_wait, which can be
  // after stop() returned.
  void closeListener() {
    if (!listener) return;
    asio::error_code ignored;
    const int fd = listener->release(ignored);
    if (fd >= 0) ::close(fd);
    listener.reset();
  }

  void stopOnStrand(const std::shared_ptr<relay_detail::CloseLatch>& latch) {
    running = false;
    closeListener();
    answerPort.reset();
    ++listenerGeneration;
    std::vector<FlowPtr> leaving;
    for (const auto& left : leavingFlows) {
      if (FlowPtr flow = left.lock()) leaving.push_back(std::move(flow));
    }
    leavingFlows.clear();
    if (latch) latch->add(activeFlows.size() + leaving.size());
    for (auto& [id, flow] : activeFlows) endFlow(flow, latch);
    // Queued behind its first close on its strand, a second one tells the
    // latch when that first one is done.
    for (const FlowPtr& flow : leaving) endFlow(flow, latch);
    activeFlows.clear();
    activeFlowOrder.clear();
    flowBySender.clear();
    flowCount = 0;
  }

  // --- datagrams from senders -----------------------------------------------

  void receiveNext(std::uint64_t generation) {
    if (!listener || generation != listenerGeneration) return;
    listener->async_wait(udp::socket::wait_read, [self = shared_from_this(), generation](asio::error_code ec) {
      if (generation != self->listenerGeneration || !self->listener) return;
      if (ec == asio::error::operation_aborted) return;
      self->receiveBatches(generation);
    });
  }

  // Takes the waiting datagrams in batches and hands each batch's datagrams
  // to their flows, one hand-over per flow and batch.
  void receiveBatches(std::uint64_t generation) {
    DatagramBatch& batch = threadBatch();
    const int fd = listener->native_handle();
    for (int turn = 0; turn < batchesPerTurn; ++turn) {
      const int count = ::recvmmsg(fd, batch.prepare(true), batchSize, MSG_DONTWAIT, nullptr);
      if (count < 0) {
        if (errno == EINTR) continue;
        // Drained, or an error on the shared socket (an ICMP report for one
        // sender), which is not the end of the relay: wait for more.
        receiveNext(generation);
        return;
      }
      for (int i = 0; i < count;) {
        udp::endpoint from;
        std::memcpy(from.data(), &batch.senders[i], batch.messages[i].msg_hdr.msg_namelen);
        from.resize(batch.messages[i].msg_hdr.msg_namelen);
        // This sender's run of datagrams in the batch.
        int end = i + 1;
        while (end < count && batch.messages[end].msg_hdr.msg_namelen == batch.messages[i].msg_hdr.msg_namelen &&
               std::memcmp(&batch.senders[end], &batch.senders[i], batch.messages[i].msg_hdr.msg_namelen) == 0) {
          ++end;
        }
        FlowPtr flow = flowFor(from);
        if (flow) handOver(flow, batch, i, end);
        i = end;
      }
      if (count < batchSize) {
        receiveNext(generation);
        return;
      }
    }
    // More is waiting: go on after the thread's other work.
    asio::post(strand, [self = shared_from_this(), generation] {
      if (generation == self->listenerGeneration && self->listener) self->receiveBatches(generation);
    });
  }

  FlowPtr flowFor(const udp::endpoint& sender) {
    if (auto found = flowBySender.find(sender); found != flowBySender.end()) return activeFlows.at(found->second);
    return handleIncomingFlow(sender);
  }

  // Queues datagrams [first, end) of the batch for the flow's strand, counted
  // before anything can have sent them on. Empty datagrams carry nothing and
  // are not sent on.
  void handOver(const FlowPtr& flow, const DatagramBatch& batch, int first, int end) {
    std::int64_t bytes = 0;
    bool schedule = false;
    {
      std::lock_guard guard(flow->inboundLock);
      for (int i = first; i < end; ++i) {
        const std::size_t size = batch.messages[i].msg_len;
        if (size == 0) continue;
        bytes += static_cast<std::int64_t>(size);
        if (!flow->inbound.full()) flow->inbound.push(batch.data(i), size);
      }
      byteCounter.add(bytes);
      if (!flow->inbound.empty() && !flow->drainScheduled) {
        flow->drainScheduled = true;
        schedule = true;
      }
    }
    if (schedule) asio::post(flow->strand, [flow] { drainInbound(flow); });
  }

  FlowPtr handleIncomingFlow(const udp::endpoint& sender) {
    if (targetPort == 0 || !answerPort) return nullptr;
    if (activeFlows.size() >= maxActiveFlows && !activeFlowOrder.empty()) closeFlow(activeFlowOrder.front());
    auto flow = std::make_shared<Flow>(++nextFlowId, leaseIoPoolContext(lease.index()), sender,
                                          shared_from_this(), answerPort, target);
    activeFlows.emplace(flow->id, flow);
    activeFlowOrder.push_back(flow->id);
    flowBySender.emplace(sender, flow->id);
    flowCount = static_cast<int>(activeFlows.size());
    asio::post(flow->strand, [flow] { openUpstream(flow); });
    return flow;
  }

  // Removes the flow from the tables and ends it on its strand.
  void closeFlow(std::uint64_t id) {
    for (auto it = activeFlowOrder.begin(); it != activeFlowOrder.end();) {
      it = *it == id ? activeFlowOrder.erase(it) : it + 1;
    }
    auto found = activeFlows.find(id);
    if (found == activeFlows.end()) return;
    FlowPtr flow = std::move(found->second);
    activeFlows.erase(found);
    flowCount = static_cast<int>(activeFlows.size());
    if (auto bySender = flowBySender.find(flow->sender); bySender != flowBySender.end() && bySender->second == id) {
      flowBySender.erase(bySender);
    }
    endFlow(flow, nullptr);
    std::erase_if(leavingFlows, [](const std::weak_ptr<Flow>& left) { return left.expired(); });
    leavingFlows.push_back(flow);
  }

  static void endFlow(const FlowPtr& flow, const std::shared_ptr<relay_detail::CloseLatch>& latch) {
    flow->closed = true;
    relay_detail::closeOnStrand(flow->strand, latch, [flow] { shutDown(*flow); });
  }

  // --- a flow, on its own strand --------------------------------------------

  static void shutDown(Flow& flow) {
    asio::error_code ignored;
    flow.upstream.close(ignored);
    if (flow.answerRetry) flow.answerRetry->cancel();
    flow.answers.reset();
    flow.outbound.clear();
    flow.pendingAnswers.clear();
    std::lock_guard guard(flow.inboundLock);
    flow.inbound.clear();
  }

  // The flow cannot go on: it stops here and asks the relay to close it; the
  // sender's next datagram opens a new one.
  static void fail(const FlowPtr& flow) {
    if (flow->failed) return;
    flow->failed = true;
    auto relay = flow->relay;
    asio::post(relay->strand, [relay, id = flow->id] { relay->closeFlow(id); });
  }

  static bool active(const Flow& flow) { return !flow.closed.load() && !flow.failed; }

  static void openUpstream(const FlowPtr& flow) {
    if (!active(*flow)) return;
    const Target& target = *flow->target;
    if (target.address) {
      connectUpstream(flow, udp::endpoint(*target.address, target.port));
      return;
    }
    auto resolver = std::make_shared<FlowResolver>(flow->strand);
    resolver->async_resolve(target.host, decimal(target.port), udp::resolver::numeric_service,
                            [flow, resolver](asio::error_code ec, FlowResolver::results_type results) {
                              if (!active(*flow)) return;
                              if (ec || results.empty()) {
                                fail(flow);
                                return;
                              }
                              connectUpstream(flow, *results.begin());
                            });
  }

  static void connectUpstream(const FlowPtr& flow, const udp::endpoint& target) {
    asio::error_code ec;
    flow->upstream.open(target.protocol(), ec);
    if (!ec) {
      enlargeReceiveBuffer(flow->upstream.native_handle());
      flow->upstream.connect(target, ec);
    }
    if (!ec) flow->upstream.non_blocking(true, ec);
    if (ec) {
      fail(flow);
      return;
    }
    flow->connected = true;
    armAnswers(flow);
    drainInbound(flow);
  }

  // Sends what the relay handed over, in order; waits for room when the
  // socket has none.
  static void drainInbound(const FlowPtr& flow) {
    if (!active(*flow) || !flow->connected || flow->waitingWritable) return;
    const int fd = flow->upstream.native_handle();
    for (;;) {
      if (flow->outbound.empty()) {
        std::lock_guard guard(flow->inboundLock);
        if (flow->inbound.empty()) {
          flow->drainScheduled = false;
          return;
        }
        flow->outbound.clear();
        std::swap(flow->outbound, flow->inbound);
      }
      const int error = flow->outbound.sendTo(fd, nullptr, 0);
      if (error == 0) continue;
      if (isWouldBlock(error)) {
        flow->waitingWritable = true;
        flow->upstream.async_wait(udp::socket::wait_write, [flow](asio::error_code ec) {
          flow->waitingWritable = false;
          if (!active(*flow)) return;
          if (ec) {
            fail(flow);
            return;
          }
          drainInbound(flow);
        });
        return;
      }
      fail(flow);
      return;
    }
  }

  // --- answers from upstream ------------------------------------------------

  static void armAnswers(const FlowPtr& flow) {
    flow->upstream.async_wait(udp::socket::wait_read, [flow](asio::error_code ec) {
      if (!active(*flow)) return;
      if (ec) {
        fail(flow);
        return;
      }
      relayAnswers(flow);
    });
  }

  static void relayAnswers(const FlowPtr& flow) {
    DatagramBatch& batch = threadBatch();
    const int fd = flow->upstream.native_handle();
    for (int turn = 0; turn < batchesPerTurn; ++turn) {
      const int count = ::recvmmsg(fd, batch.prepare(false), batchSize, MSG_DONTWAIT, nullptr);
      if (count < 0) {
        if (errno == EINTR) continue;
        if (isWouldBlock(errno)) {
          armAnswers(flow);
        } else {
          // Typically the target's port is closed (an ICMP report).
          fail(flow);
        }
        return;
      }
      if (!sendAnswers(flow, batch, count)) return;
      if (count < batchSize) {
        armAnswers(flow);
        return;
      }
    }
    asio::post(flow->strand, [flow] {
      if (active(*flow)) relayAnswers(flow);
    });
  }

  // Answers leave through the listening socket, so the sender sees them come
  // from the address and port it sent to. False when the flow stops reading
  // for now (answers wait for room, or the flow failed).
  static bool sendAnswers(const FlowPtr& flow, DatagramBatch& batch, int count) {
    std::int64_t bytes = 0;
    std::array<mmsghdr, batchSize> messages{};
    int outgoing = 0;
    for (int i = 0; i < count; ++i) {
      if (batch.messages[i].msg_len == 0) continue;
      bytes += batch.messages[i].msg_len;
      batch.iov[i].iov_len = batch.messages[i].msg_len;
      messages[outgoing].msg_hdr = {};
      messages[outgoing].msg_hdr.msg_iov = &batch.iov[i];
      messages[outgoing].msg_hdr.msg_iovlen = 1;
      messages[outgoing].msg_hdr.msg_name = const_cast<sockaddr*>(flow->sender.data());
      messages[outgoing].msg_hdr.msg_namelen = static_cast<socklen_t>(flow->sender.size());
      ++outgoing;
    }
    flow->relay->byteCounter.add(bytes);
    int done = 0;
    int error = 0;
    while (done < outgoing) {
      const int sent = ::sendmmsg(flow->answers->fd, messages.data() + done, static_cast<unsigned>(outgoing - done),
                                  MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      done += sent;
    }
    if (error != 0 && isWouldBlock(error)) {
      for (int i = done; i < outgoing; ++i) {
        const iovec& slot = *messages[i].msg_hdr.msg_iov;
        if (!flow->pendingAnswers.full()) {
          flow->pendingAnswers.push(static_cast<const char*>(slot.iov_base), slot.iov_len);
        }
      }
    }
    // The slots go back to full size for the next receive.
    for (int i = 0; i < count; ++i) batch.iov[i].iov_len = datagramBufferSize;
    if (error == 0) return true;
    if (isWouldBlock(error)) {
      retryAnswers(flow);
    } else {
      fail(flow);
    }
    return false;
  }

  static void retryAnswers(const FlowPtr& flow) {
    if (!flow->answerRetry) flow->answerRetry.emplace(flow->strand);
    flow->answerRetry->expires_after(answerRetryDelay);
    flow->answerRetry->async_wait([flow](asio::error_code ec) {
      if (ec || !active(*flow)) return;
      const int error = flow->pendingAnswers.sendTo(flow->answers->fd, flow->sender.data(),
                                                    static_cast<socklen_t>(flow->sender.size()));
      if (error == 0) {
        armAnswers(flow);
      } else if (isWouldBlock(error)) {
        retryAnswers(flow);
      } else {
        fail(flow);
      }
    });
  }
};

LocalUDPForwarder::LocalUDPForwarder() : LocalUDPForwarder(Options{}) {}

LocalUDPForwarder::LocalUDPForwarder(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

LocalUDPForwarder::~LocalUDPForwarder() { stop(); }

asio::awaitable<std::uint16_t> LocalUDPForwarder::start(std::uint16_t localPort, std::string remoteHost,
                                                        std::uint16_t remotePort) {
  auto impl = impl_;
  return relay_detail::startOnStrand(
      impl->strand, impl->pendingStart, impl,
      [impl, localPort, remotePort, host = std::move(remoteHost)](std::uint16_t& bound) mutable {
        return impl->startOnStrand(localPort, std::move(host), remotePort, bound);
      });
}

void LocalUDPForwarder::stop() {
  impl_->pendingStart.abort();
  // Off the I/O threads the stop waits until every flow has ended on its own
  // thread, and with the last one the listening port is free.
  const bool wait = !relay_detail::onIoThread();
  auto latch = wait ? std::make_shared<relay_detail::CloseLatch>() : nullptr;
  relay_detail::runOnStrandAndWait(impl_->strand, [impl = impl_, latch] { impl->stopOnStrand(latch); });
  if (latch) latch->wait();
}

std::uint16_t LocalUDPForwarder::listeningPort() const { return impl_->publishedPort.load(); }

std::string LocalUDPForwarder::targetHost() const {
  std::lock_guard lock(impl_->targetHostLock);
  return impl_->publishedTargetHost;
}

std::uint16_t LocalUDPForwarder::targetPort() const { return impl_->publishedTargetPort.load(); }

bool LocalUDPForwarder::isRunning() const { return impl_->running.load(); }

std::int64_t LocalUDPForwarder::bytesTransferred() const { return impl_->byteCounter.total(); }

int LocalUDPForwarder::activeFlowCount() const { return impl_->flowCount.load(); }

}  // namespace quorvane
