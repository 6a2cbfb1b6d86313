#pragma once
// Loopback stand-ins for a phone and a way to await the manager's coroutines
// from a test. Stand-in phones live on 127.77.x.y: every test takes its own
// address, so tests running in parallel never see each other's listeners, and
// nothing is ever sent outside 127.0.0.0/8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/Executors.h"
#include "support/TestSupport.h"

namespace quorvane::test {

// A listening TCP socket on address:port (port 0: any free port).
class LoopbackListener {
 public:
  LoopbackListener(const std::string& address, int port, int backlog = 64) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || ::listen(fd_, backlog) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t length = sizeof(local);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Listens on the given fixed ports of one address; a port that cannot be
// bound (taken by something else on this machine) skips the test.
#define QUORVANE_LISTEN(var, address, port)                                                    \
  ::quorvane::test::LoopbackListener var((address), (port));                                   \
  if (!var.ok()) GTEST_SKIP() << "cannot listen on " << (address) << ":" << (port);

// Runs the awaitable on the main executor and drives the main context until it
// has finished.
template <typename T>
T awaitOnMain(asio::awaitable<T> work, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto result = std::make_shared<std::optional<T>>();
  asio::co_spawn(
      mainExecutor(),
      [result, work = std::move(work)]() mutable -> asio::awaitable<void> { *result = co_await std::move(work); },
      asio::detached);
  EXPECT_TRUE(waitUntil([&] { return result->has_value(); }, limit));
  return result->value_or(T{});
}

inline void awaitOnMain(asio::awaitable<void> work, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(
      mainExecutor(),
      [done, work = std::move(work)]() mutable -> asio::awaitable<void> {
        co_await std::move(work);
        *done = true;
      },
      asio::detached);
  EXPECT_TRUE(waitUntil([&] { return *done; }, limit));
}

}  // namespace quorvane::test
