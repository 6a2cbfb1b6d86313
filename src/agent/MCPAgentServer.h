#pragma once
// The agent tool server: a loopback HTTP listener that takes one JSON-RPC
// request per connection, runs the tool it names and answers with one result.
//
// An actor: a strand on quorvane::ioContext() owns the listener and every
// connection, and the parsing and the results run there. Every service call
// hops to the main executor and back (AgentTools), and the strand is free
// while a request waits, so a status request is answered while a long bridge
// start is in flight.
//
// A connection is held at most `idleLimit` from its accept until its request
// has arrived, and its answer is ended once the client has taken none of it
// for `idleLimit`; at most `maxConnections` are held at once (accepting waits
// while that many are open). After the answer the server ends its sending
// side and reads and drops whatever the client still sends, for at most
// `drainLimit`, so that closing never resets a connection whose client is
// still reading the answer.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <system_error>

#include "services/Services.h"

namespace quorvane {

// The errors start(on:) raises itself, as a std::system_error of this
// category (named "MCPAgentServer").
enum class MCPAgentServerError { invalidPort = 1 };
const std::error_category& mcpAgentServerCategory();
std::error_code make_error_code(MCPAgentServerError error);

class MCPAgentServer final : public AgentServerStatus {
 public:
  static constexpr int defaultPort = 58188;

  struct Options {
    std::chrono::milliseconds idleLimit{std::chrono::seconds(10)};
    std::size_t maxConnections = 64;
    std::chrono::milliseconds drainLimit{std::chrono::seconds(1)};
  };

  // Over sharedServices(); created on first use on the main thread and never
  // destroyed.
  static MCPAgentServer& shared();

  explicit MCPAgentServer(Services services);
  MCPAgentServer(Services services, Options options);
  // Main thread. Closes the listener; connections still open end on their
  // own, without reaching the services again.
  ~MCPAgentServer() override;
  MCPAgentServer(const MCPAgentServer&) = delete;
  MCPAgentServer& operator=(const MCPAgentServer&) = delete;

  // start(on:). Listens on 127.0.0.1 at `port` (0: a free port, which port()
  // then reports). Returns at once, changing nothing, while running. Throws
  // std::system_error: MCPAgentServerError::invalidPort ("Invalid port") for
  // a port outside 0...65535, or the system's error when no socket can be
  // made. A port that cannot be listened on (taken by another process, for
  // one) is logged as a warning and leaves the server stopped.
  asio::awaitable<void> start(int port);
  // Stops accepting; connections already accepted are answered and closed.
  // Never fails.
  asio::awaitable<void> stop();

  // Any thread.
  bool isRunning() const override;
  // The port of the last start that got past the running check.
  int port() const override;
  // Connections held open now.
  int openConnectionCount() const;
  // Told on the main thread after the running state changed.
  Subscription observe(ChangeHandler onChange) override;

  struct Impl;

 private:
  struct MainSide;
  std::shared_ptr<MainSide> main_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvane

template <>
struct std::is_error_code_enum<quorvane::MCPAgentServerError> : std::true_type {};
