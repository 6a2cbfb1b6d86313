#include "agent/MCPAgentServer.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <variant>

#include "agent/AgentProtocol.h"
#include "agent/AgentTools.h"
#include "bridge/RelaySupport.h"
#include "model/QuorvaneLogger.h"
#include "platform/Executors.h"
#include "services/SharedServices.h"

namespace quorvane {

using asio::ip::tcp;
using relay_detail::Strand;

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kAcceptBackoff{100};

class AgentServerCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "MCPAgentServer"; }
  std::string message(int code) const override {
    return code == static_cast<int>(MCPAgentServerError::invalidPort) ? "Invalid port" : "Unknown error";
  }
};

// One accepted connection and the timer that bounds its waits.
struct Connection {
  Connection(tcp::socket accepted, const Strand& strand) : socket(std::move(accepted)), timer(strand) {}
  tcp::socket socket;
  asio::steady_timer timer;
  // Moves on whenever a bounded wait begins or ends, so that an expiry that
  // was already on its way when its wait ended finds nothing to end.
  std::uint64_t phase = 0;
};

// Ends the connection's pending socket operations when `limit` has passed.
void limitWait(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds limit) {
  const std::uint64_t phase = ++connection->phase;
  connection->timer.expires_after(limit);
  connection->timer.async_wait([weak = std::weak_ptr<Connection>(connection), phase](const asio::error_code& ec) {
    if (ec) return;
    const auto held = weak.lock();
    if (!held || held->phase != phase) return;
    asio::error_code ignored;
    held->socket.cancel(ignored);
  });
}

void endWait(Connection& connection) {
  ++connection.phase;
  connection.timer.cancel();
}

bool isPassingAcceptError(const asio::error_code& ec) {
  return ec.category() == asio::system_category() &&
         (ec.value() == ECONNABORTED || ec.value() == EPROTO || ec.value() == EINTR);
}

bool isResourceShortage(const asio::error_code& ec) {
  return ec.category() == asio::system_category() &&
         (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM);
}

}  // namespace

const std::error_category& mcpAgentServerCategory() {
  static const AgentServerCategory category;
  return category;
}

std::error_code make_error_code(MCPAgentServerError error) {
  return {static_cast<int>(error), mcpAgentServerCategory()};
}

// What the main thread observes.
struct MCPAgentServer::MainSide {
  Published<bool> running{false};
};

struct MCPAgentServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(Services services, Options opts, std::weak_ptr<MainSide> mainSide)
      : options(opts),
        strand(asio::make_strand(ioContext())),
        tools(services),
        logger(services.logger),
        main(std::move(mainSide)),
        slotFree(strand) {}

  const Options options;
  const Strand strand;
  agent::AgentTools tools;
  QuorvaneLogger* const logger;
  const std::weak_ptr<MainSide> main;

  // Readable from any thread; written on the strand.
  std::atomic<bool> running{false};
  std::atomic<int> port{defaultPort};
  std::atomic<int> openCount{0};

  // Strand only.
  std::unique_ptr<tcp::acceptor> listener;
  // A new listener (or none) makes the accept loop of the old one end.
  std::uint64_t generation = 0;
  std::size_t open = 0;
  // Cancelled whenever a connection closes; the accept loop waits on it while
  // it holds as many connections as it may.
  asio::steady_timer slotFree;

  void log(LogLevel level, const std::string& message) const {
    if (logger) logger->log(level, std::nullopt, message);
  }

  bool isCurrent(std::uint64_t listenerGeneration) const { return listener && generation == listenerGeneration; }

  // The main thread reads the flag afresh when told, so a late or reordered
  // notice can never show an old state.
  void publishRunning() {
    postToMain([weakMain = main, weakSelf = weak_from_this()] {
      const auto mainSide = weakMain.lock();
      const auto self = weakSelf.lock();
      if (mainSide && self) mainSide->running.setIfChanged(self->running.load());
    });
  }

  void startListening(int requestedPort);
  void stopListening();
  void connectionClosed() {
    --open;
    openCount.store(static_cast<int>(open));
    slotFree.cancel();
  }
};

namespace {

using Impl = MCPAgentServer::Impl;

// The answer to the bytes of one request, waiting while its tool runs.
asio::awaitable<std::string> processRequestData(std::shared_ptr<Impl> impl, std::string_view bytes) {
  agent::ParsedRequest parsed = agent::parseRequest(bytes);
  if (auto* answer = std::get_if<std::string>(&parsed)) co_return std::move(*answer);
  auto& call = std::get<agent::AgentCall>(parsed);
  agent::Json result;
  bool failed = false;
  try {
    result = co_await impl->tools.executeMethod(call.method, std::move(call.params));
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) co_return agent::makeHTTPResponse(500, R"({"error":"Serialization failed"})", call.origin);
  co_return agent::makeResultResponse(std::move(call), std::move(result));
}

// The request, read once, or on until its announced body has come; the
// answer; then the drain of whatever the client still sends.
asio::awaitable<void> receiveNext(std::shared_ptr<Impl> impl, std::shared_ptr<Connection> connection) {
  // Left uninitialised: only the bytes read are ever looked at.
  std::unique_ptr<char[]> buffer(new char[agent::kMaxRequestBytes]);
  std::size_t size = 0;
  limitWait(connection, impl->options.idleLimit);
  for (;;) {
    auto [ec, n] = co_await connection->socket.async_read_some(
        asio::buffer(buffer.get() + size, agent::kMaxRequestBytes - size), asTuple);
    size += n;
    if (ec || n == 0 || agent::bytesStillExpected(std::string_view(buffer.get(), size)) == 0) break;
  }
  endWait(*connection);
  // Nothing came: the client ended, failed, or kept silent too long.
  if (size == 0) co_return;

  const std::string response = co_await processRequestData(impl, std::string_view(buffer.get(), size));
  // Bounded like the read, but by progress: every piece the client takes
  // starts the limit afresh, so a slow reader gets a long answer whole, while
  // a client that reads nothing cannot hold its connection for good.
  std::string_view unsent = response;
  while (!unsent.empty()) {
    limitWait(connection, impl->options.idleLimit);
    auto [writeError, written] = co_await connection->socket.async_write_some(asio::buffer(unsent), asTuple);
    endWait(*connection);
    if (writeError == asio::error::operation_aborted) {
      // The client took nothing for the whole limit. Reset rather than
      // close: a close would leave the kernel delivering the rest of the
      // answer to a client that may never read it.
      asio::error_code ignored;
      connection->socket.set_option(asio::socket_base::linger(true, 0), ignored);
    }
    if (writeError) co_return;
    unsent.remove_prefix(written);
  }

  asio::error_code ignored;
  connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
  limitWait(connection, impl->options.drainLimit);
  for (;;) {
    auto [ec, n] = co_await connection->socket.async_read_some(
        asio::buffer(buffer.get(), agent::kMaxRequestBytes), asTuple);
    if (ec) break;
  }
  endWait(*connection);
}

asio::awaitable<void> serveConnection(std::shared_ptr<Impl> impl, tcp::socket socket) {
  auto connection = std::make_shared<Connection>(std::move(socket), impl->strand);
  try {
    co_await receiveNext(impl, connection);
  } catch (...) {
    // Only an allocation can fail here; the connection ends all the same.
  }
  endWait(*connection);
  asio::error_code ignored;
  connection->socket.close(ignored);
  impl->connectionClosed();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> impl, std::uint64_t generation) {
  asio::steady_timer backoff(impl->strand);
  for (;;) {
    while (impl->isCurrent(generation) && impl->open >= impl->options.maxConnections) {
      impl->slotFree.expires_at(asio::steady_timer::time_point::max());
      co_await impl->slotFree.async_wait(asTuple);
    }
    if (!impl->isCurrent(generation)) co_return;
    auto [ec, socket] = co_await impl->listener->async_accept(asTuple);
    if (!impl->isCurrent(generation)) co_return;
    if (ec) {
      if (isPassingAcceptError(ec)) continue;
      // Out of descriptors or memory, or an error that would only repeat:
      // wait a moment instead of spinning.
      if (isResourceShortage(ec)) impl->log(LogLevel::warning, "MCP Agent Server could not accept: " + ec.message());
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(asTuple);
      continue;
    }
    ++impl->open;
    impl->openCount.store(static_cast<int>(impl->open));
    asio::co_spawn(impl->strand, serveConnection(impl, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> startOnStrand(std::shared_ptr<Impl> impl, int port) {
  impl->startListening(port);
  co_return;
}

asio::awaitable<void> stopOnStrand(std::shared_ptr<Impl> impl) {
  impl->stopListening();
  co_return;
}

}  // namespace

void MCPAgentServer::Impl::startListening(int requestedPort) {
  if (running.load()) return;
  port.store(requestedPort);
  if (requestedPort < 0 || requestedPort > 65535) throw std::system_error(make_error_code(MCPAgentServerError::invalidPort));

  auto acceptor = std::make_unique<tcp::acceptor>(strand);
  asio::error_code ec;
  acceptor->open(tcp::v4(), ec);
  // Address reuse lets a restarted server listen while answers of the old
  // one linger; port sharing is never asked for, so no other process can
  // listen beside us.
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) throw std::system_error(ec);

  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(requestedPort));
  acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log(LogLevel::warning, "MCP Agent Server listener failed: " + ec.message());
    return;
  }
  const int bound = acceptor->local_endpoint(ec).port();
  if (!ec) port.store(bound);

  listener = std::move(acceptor);
  const std::uint64_t listenerGeneration = ++generation;
  running.store(true);
  publishRunning();
  log(LogLevel::info, "MCP Agent Server listening on 127.0.0.1:" + std::to_string(port.load()));
  asio::co_spawn(strand, acceptLoop(shared_from_this(), listenerGeneration), asio::detached);
}

void MCPAgentServer::Impl::stopListening() {
  if (listener) {
    asio::error_code ignored;
    listener->close(ignored);
    listener.reset();
  }
  ++generation;
  slotFree.cancel();
  if (running.exchange(false)) publishRunning();
}

MCPAgentServer& MCPAgentServer::shared() {
  static MCPAgentServer* server = new MCPAgentServer(sharedServices());
  return *server;
}

MCPAgentServer::MCPAgentServer(Services services) : MCPAgentServer(services, Options{}) {}

MCPAgentServer::MCPAgentServer(Services services, Options options)
    : main_(std::make_shared<MainSide>()), impl_(std::make_shared<Impl>(services, options, main_)) {}

MCPAgentServer::~MCPAgentServer() {
  impl_->tools.detach();
  relay_detail::runOnStrandAndWait(impl_->strand, [impl = impl_] { impl->stopListening(); });
}

asio::awaitable<void> MCPAgentServer::start(int port) {
  return asio::co_spawn(impl_->strand, startOnStrand(impl_, port), asio::use_awaitable);
}

asio::awaitable<void> MCPAgentServer::stop() {
  return asio::co_spawn(impl_->strand, stopOnStrand(impl_), asio::use_awaitable);
}

bool MCPAgentServer::isRunning() const { return impl_->running.load(); }

int MCPAgentServer::port() const { return impl_->port.load(); }

int MCPAgentServer::openConnectionCount() const { return impl_->openCount.load(); }

Subscription MCPAgentServer::observe(ChangeHandler onChange) {
  return main_->running.subscribe([onChange = std::move(onChange)](const bool&) { onChange(); });
}

}  // namespace quorvane
