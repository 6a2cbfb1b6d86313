#pragma once
// A raw socket client for the agent server, and helpers that wait for the
// server's work while the main context runs (the tools hop to the main
// thread, and in tests the main thread is the one running the test).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <cerrno>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/AgentTools.h"
#include "model/DeviceModels.h"
#include "platform/Executors.h"
#include "support/TestSupport.h"

namespace quorvane::test {

using namespace std::chrono_literals;

// A paired profile with the given addresses.
inline PairedDevice profile(std::string id, std::string name, std::string udid, std::string lan, std::string manual,
                            DeviceIPType route, VPNProviderType vpn = VPNProviderType::tailscale) {
  return PairedDevice::make(std::move(id), std::move(name), std::move(udid), "", "", "17.4", DeviceReality::physical,
                            DeviceConnectionState::paired, {}, Date{}, vpn, std::move(lan), std::move(manual), route,
                            62078);
}

// What one exchange brought back.
struct RawReply {
  bool connected = false;
  std::string bytes;    // everything read until the end of the stream
  bool reset = false;   // the stream ended in an error (a reset) instead of a clean end
  bool timedOut = false;

  std::string head() const {
    const auto end = bytes.find("\r\n\r\n");
    return end == std::string::npos ? bytes : bytes.substr(0, end + 4);
  }
  std::string body() const {
    const auto end = bytes.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : bytes.substr(end + 4);
  }
  int status() const {
    if (bytes.compare(0, 9, "HTTP/1.1 ") != 0 || bytes.size() < 12) return 0;
    return std::stoi(bytes.substr(9, 3));
  }
};

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A blocking client socket connected to 127.0.0.1:port, or -1.
inline int connectTo(std::uint16_t port, std::chrono::seconds timeout = 15s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const auto address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the end of the stream (or an error, or the socket's time-out).
inline void readToEnd(int fd, RawReply& reply) {
  char chunk[16384];
  for (;;) {
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      reply.bytes.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) reply.timedOut = true;
    if (n < 0 && !reply.timedOut) reply.reset = true;
    return;
  }
}

// Connects, writes the request in the given pieces (with a pause between
// them) and reads the answer to the end of the stream. Blocking: run it off
// the main thread.
inline RawReply rawExchange(std::uint16_t port, std::vector<std::string> pieces,
                            std::chrono::milliseconds pause = 0ms) {
  RawReply reply;
  const int fd = connectTo(port);
  if (fd < 0) return reply;
  reply.connected = true;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    if (!sendAll(fd, pieces[i])) break;
  }
  readToEnd(fd, reply);
  ::close(fd);
  return reply;
}

// Waits for a blocking job on its own thread while the main context runs.
template <typename T>
T whileMainRuns(std::future<T> job, std::chrono::milliseconds timeout = 20s) {
  const bool finished = waitUntil([&] { return job.wait_for(0s) == std::future_status::ready; }, timeout);
  if (!finished) ADD_FAILURE() << "a client did not finish in time";
  return job.get();
}

inline RawReply ask(std::uint16_t port, std::string request) {
  return whileMainRuns(std::async(std::launch::async, [port, request] { return rawExchange(port, {request}); }));
}

// Runs an awaitable on the main executor to its end; rethrows what it threw.
template <typename T>
T runOnMain(asio::awaitable<T> work) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(mainExecutor(), std::move(work), [&](std::exception_ptr e, T result) {
    error = e;
    if (!e) value = std::move(result);
    done = true;
  });
  if (!waitUntil([&] { return done; }, 20s)) ADD_FAILURE() << "main-thread work did not finish";
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void runOnMain(asio::awaitable<void> work) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(mainExecutor(), std::move(work), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  if (!waitUntil([&] { return done; }, 20s)) ADD_FAILURE() << "main-thread work did not finish";
  if (error) std::rethrow_exception(error);
}

// Calls a tool from a strand of the I/O context, as the server does.
inline agent::Json callTool(const agent::AgentTools& tools, std::string method, agent::Json params = agent::Json::object()) {
  std::optional<agent::Json> result;
  std::exception_ptr error;
  asio::co_spawn(asio::make_strand(ioContext()), tools.executeMethod(std::move(method), std::move(params)),
                 [&](std::exception_ptr e, agent::Json value) {
                   // Handed to the main thread, which is the one waiting.
                   postToMain([&, e, value = std::move(value)]() mutable {
                     error = e;
                     result = std::move(value);
                   });
                 });
  if (!waitUntil([&] { return result.has_value(); }, 20s)) ADD_FAILURE() << "the tool did not answer";
  if (error) std::rethrow_exception(error);
  return result.value_or(agent::Json());
}

}  // namespace quorvane::test
