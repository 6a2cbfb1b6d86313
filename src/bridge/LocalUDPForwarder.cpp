#include "bridge/LocalUDPForwarder.h"

#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <unordered_map>
#include <vector>

#include "bridge/RelaySupport.h"
#include "model/QuorvaneLogger.h"
#include "platform/Executors.h"

namespace quorvane {

using asio::ip::udp;
using relay_detail::decimal;
using relay_detail::Strand;

namespace {

// Large enough for any UDP payload over IPv4 or IPv6.
constexpr std::size_t datagramBufferSize = 65536;
// Datagrams relayed in one go before a flow lets others of the strand run.
constexpr int datagramsPerTurn = 16;
// Datagrams kept while a flow's upstream host name is still being resolved.
constexpr std::size_t waitingDatagramLimit = 32;

bool isWouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

struct Flow {
  Flow(std::uint64_t flowId, udp::endpoint from, const Strand& strand)
      : id(flowId), sender(std::move(from)), upstream(strand) {}

  std::uint64_t id;
  udp::endpoint sender;
  udp::socket upstream;
  bool connected = false;
  bool closed = false;
  std::vector<std::vector<char>> waiting;
};

using FlowPtr = std::shared_ptr<Flow>;

}  // namespace

struct LocalUDPForwarder::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Options opts) : options(std::move(opts)), strand(asio::make_strand(ioContext())) {}

  const Options options;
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
  std::uint64_t listenerGeneration = 0;
  std::unordered_map<std::uint64_t, FlowPtr> activeFlows;
  std::deque<std::uint64_t> activeFlowOrder;  // oldest first
  std::map<udp::endpoint, std::uint64_t> flowBySender;
  std::uint64_t nextFlowId = 0;
  std::uint16_t listeningPort = 0;
  std::string targetHost;
  std::uint16_t targetPort = 0;
  std::optional<asio::ip::address> targetAddress;
  // One buffer for the listener's pending receive, one for the answers read
  // from the flows' upstream sockets; both live while the relay runs.
  std::unique_ptr<char[]> listenBuffer;
  std::unique_ptr<char[]> answerBuffer;
  udp::endpoint lastSender;

  // --- start and stop -----------------------------------------------------

  asio::error_code startOnStrand(std::uint16_t localPort, std::string host, std::uint16_t port,
                                 std::uint16_t& bound) {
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

    auto socket = std::make_unique<udp::socket>(strand);
    asio::error_code ec = openListener(*socket, localPort);
    if (ec) {
      socket.reset();
      stopOnStrand();
      return ec;
    }
    if (listener) listener->close(ec);
    listener = std::move(socket);
    const std::uint64_t generation = ++listenerGeneration;
    listenBuffer = std::make_unique_for_overwrite<char[]>(datagramBufferSize);
    answerBuffer = std::make_unique_for_overwrite<char[]>(datagramBufferSize);
    setStarted(listener->local_endpoint(ec).port());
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
    socket.bind(udp::endpoint(address, localPort), ec);
    if (ec) return ec;
    socket.non_blocking(true, ec);
    return ec;
  }

  void setStarted(std::uint16_t actualPort) {
    listeningPort = actualPort;
    publishedPort = actualPort;
    running = true;
    logInfo("UDP Relay listening on *:" + decimal(actualPort) + " -> " + targetHost + ":" + decimal(targetPort));
  }

  void stopOnStrand() {
    running = false;
    asio::error_code ignored;
    if (listener) {
      listener->close(ignored);
      listener.reset();
    }
    ++listenerGeneration;
    for (auto& [id, flow] : activeFlows) {
      flow->closed = true;
      flow->upstream.close(ignored);
    }
    activeFlows.clear();
    activeFlowOrder.clear();
    flowBySender.clear();
    flowCount = 0;
    listenBuffer.reset();
    answerBuffer.reset();
  }

  // --- datagrams from senders -----------------------------------------------

  void receiveNext(std::uint64_t generation) {
    if (!listener || generation != listenerGeneration) return;
    listener->async_receive_from(asio::buffer(listenBuffer.get(), datagramBufferSize), lastSender,
                                 [self = shared_from_this(), generation](asio::error_code ec, std::size_t size) {
                                   self->onDatagram(generation, ec, size);
                                 });
  }

  void onDatagram(std::uint64_t generation, const asio::error_code& ec, std::size_t size) {
    // Late events of a closed or replaced socket never touch the current one.
    if (generation != listenerGeneration || !listener) return;
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      for (int turn = 0;; ++turn) {
        relayFromSender(lastSender, size);
        if (turn + 1 >= datagramsPerTurn) break;
        asio::error_code next;
        size = listener->receive_from(asio::buffer(listenBuffer.get(), datagramBufferSize), lastSender, 0, next);
        if (next) break;
      }
    }
    // Errors on the shared socket (an ICMP report for one sender) are not the
    // end of the relay: keep receiving.
    if (listener && generation == listenerGeneration) {
      asio::post(strand, [self = shared_from_this(), generation] { self->receiveNext(generation); });
    }
  }

  void relayFromSender(const udp::endpoint& sender, std::size_t size) {
    FlowPtr flow;
    if (auto found = flowBySender.find(sender); found != flowBySender.end()) {
      flow = activeFlows.at(found->second);
    } else {
      flow = handleIncomingFlow(sender);
      if (!flow) return;
    }
    if (size == 0) return;
    byteCounter.add(static_cast<std::int64_t>(size));
    if (!flow->connected) {
      if (flow->waiting.size() < waitingDatagramLimit) {
        flow->waiting.emplace_back(listenBuffer.get(), listenBuffer.get() + size);
      }
      return;
    }
    sendUpstream(flow, listenBuffer.get(), size);
  }

  void sendUpstream(const FlowPtr& flow, const char* data, std::size_t size) {
    asio::error_code ec;
    flow->upstream.send(asio::buffer(data, size), 0, ec);
    if (!ec) return;
    if (isWouldBlock(ec)) {
      auto copy = std::make_shared<std::vector<char>>(data, data + size);
      flow->upstream.async_send(asio::buffer(*copy),
                                [self = shared_from_this(), flow, copy](asio::error_code sendError, std::size_t) {
                                  if (sendError && !flow->closed) self->closeFlow(flow->id);
                                });
      return;
    }
    closeFlow(flow->id);
  }

  FlowPtr handleIncomingFlow(const udp::endpoint& sender) {
    if (targetPort == 0) return nullptr;
    if (activeFlows.size() >= maxActiveFlows && !activeFlowOrder.empty()) closeFlow(activeFlowOrder.front());
    auto flow = std::make_shared<Flow>(++nextFlowId, sender, strand);
    activeFlows.emplace(flow->id, flow);
    activeFlowOrder.push_back(flow->id);
    flowBySender.emplace(sender, flow->id);
    flowCount = static_cast<int>(activeFlows.size());
    if (targetAddress) {
      connectUpstream(flow, udp::endpoint(*targetAddress, targetPort));
      return flow;
    }
    auto resolver = std::make_shared<udp::resolver>(strand);
    resolver->async_resolve(targetHost, decimal(targetPort), udp::resolver::numeric_service,
                            [self = shared_from_this(), flow, resolver](asio::error_code ec,
                                                                         udp::resolver::results_type results) {
                              if (flow->closed) return;
                              if (ec || results.empty()) {
                                self->closeFlow(flow->id);
                                return;
                              }
                              self->connectUpstream(flow, *results.begin());
                            });
    return flow;
  }

  void connectUpstream(const FlowPtr& flow, const udp::endpoint& target) {
    asio::error_code ec;
    flow->upstream.open(target.protocol(), ec);
    if (!ec) flow->upstream.connect(target, ec);
    if (!ec) flow->upstream.non_blocking(true, ec);
    if (ec) {
      closeFlow(flow->id);
      return;
    }
    flow->connected = true;
    auto waiting = std::move(flow->waiting);
    flow->waiting.clear();
    for (const auto& datagram : waiting) {
      if (flow->closed) return;
      sendUpstream(flow, datagram.data(), datagram.size());
    }
    if (!flow->closed) armAnswer(flow);
  }

  // --- answers from upstream ------------------------------------------------

  void armAnswer(const FlowPtr& flow) {
    flow->upstream.async_wait(udp::socket::wait_read, [self = shared_from_this(), flow](asio::error_code ec) {
      if (flow->closed) return;
      if (ec) {
        self->closeFlow(flow->id);
        return;
      }
      self->relayAnswers(flow);
    });
  }

  void relayAnswers(const FlowPtr& flow) {
    for (int turn = 0; turn < datagramsPerTurn; ++turn) {
      asio::error_code ec;
      const std::size_t size = flow->upstream.receive(asio::buffer(answerBuffer.get(), datagramBufferSize), 0, ec);
      if (isWouldBlock(ec)) {
        armAnswer(flow);
        return;
      }
      if (ec) {
        // Typically the target's port is closed (an ICMP report): the flow
        // ends, and the sender's next datagram opens a new one.
        closeFlow(flow->id);
        return;
      }
      if (size == 0) continue;
      byteCounter.add(static_cast<std::int64_t>(size));
      if (!sendToSender(flow, answerBuffer.get(), size)) return;
    }
    asio::post(strand, [self = shared_from_this(), flow] {
      if (!flow->closed) self->relayAnswers(flow);
    });
  }

  // Answers leave through the listening socket, so the sender sees them come
  // from the address and port it sent to.
  bool sendToSender(const FlowPtr& flow, const char* data, std::size_t size) {
    if (!listener) return false;
    asio::error_code ec;
    listener->send_to(asio::buffer(data, size), flow->sender, 0, ec);
    if (!ec) return true;
    if (isWouldBlock(ec)) {
      auto copy = std::make_shared<std::vector<char>>(data, data + size);
      listener->async_send_to(asio::buffer(*copy), flow->sender,
                              [self = shared_from_this(), flow, copy](asio::error_code sendError, std::size_t) {
                                if (sendError && !flow->closed) self->closeFlow(flow->id);
                              });
      return true;
    }
    closeFlow(flow->id);
    return false;
  }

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
    flow->closed = true;
    flow->waiting.clear();
    asio::error_code ignored;
    flow->upstream.close(ignored);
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
  relay_detail::runOnStrandAndWait(impl_->strand, [impl = impl_] { impl->stopOnStrand(); });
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
