#pragma once
// The relays' I/O pool: io_contexts that each run on a thread of their own, one
// per core this process may use (at least two), so that the connections of
// every relay spread over the machine's cores.
//
// Everything else (child processes, timers, the logger) stays on ioContext().
// The pool's threads run while the I/O thread runs: startIoThread() starts
// them and stopIoThread() stops and joins them. The contexts themselves are
// created on first use and never destroyed, like ioContext(); their reactors
// (and so their descriptors) exist from the start, so a relay's first
// connection on a context never shows up as a descriptor that stays.
//
// A context is run by exactly one thread: handlers posted to it run in order,
// one at a time. Work placed on it holds an IoPoolLease, which the pool counts
// to place the next unit of work where the least is.
#include <asio/io_context.hpp>

#include <cstddef>
#include <optional>

namespace quorvane {

std::size_t ioPoolSize();
asio::io_context& ioPoolContext(std::size_t index);

// A unit of work (a relay, a connection pair, a datagram flow) placed on one
// context of the pool for its lifetime.
class IoPoolLease {
 public:
  IoPoolLease() = default;
  ~IoPoolLease() { release(); }
  IoPoolLease(IoPoolLease&& other) noexcept : index_(other.index_) { other.index_.reset(); }
  IoPoolLease& operator=(IoPoolLease&& other) noexcept;
  IoPoolLease(const IoPoolLease&) = delete;
  IoPoolLease& operator=(const IoPoolLease&) = delete;

  std::size_t index() const { return *index_; }
  asio::io_context& context() const { return ioPoolContext(*index_); }
  void release();

 private:
  friend IoPoolLease leaseIoPoolContext(std::optional<std::size_t> avoid);
  explicit IoPoolLease(std::size_t index) : index_(index) {}
  std::optional<std::size_t> index_;
};

// Places a unit of work on the context that holds the fewest, taking turns
// among equals. avoid: a context to leave out (a UDP relay keeps its
// listening socket's thread for receiving); the pool always has another.
IoPoolLease leaseIoPoolContext(std::optional<std::size_t> avoid = std::nullopt);
// Units of work currently placed on a context.
std::size_t ioPoolLoad(std::size_t index);

// True on a thread of the pool.
bool isIoPoolThread();

// Started and stopped with the I/O thread (see Executors.h); both idempotent.
void startIoPool();
void stopIoPool();

}  // namespace quorvane
