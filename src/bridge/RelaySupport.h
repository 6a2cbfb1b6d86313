#pragma once
// Small thread-safe objects shared by the TCP and UDP relays.
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace quorvane {

// The byte total of one relay, shared by all of its pumps, which run on
// several threads at once. Read from any thread.
class AtomicByteCounter {
 public:
  void add(std::int64_t bytes) { total_.fetch_add(bytes, std::memory_order_relaxed); }
  void reset() { total_.store(0, std::memory_order_relaxed); }
  std::int64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> total_{0};
};

// The one-shot answer of a relay start: the first path to claim it answers the
// waiting caller, every later one (a second listener event, a stop that
// overtook the start) finds it taken.
class PortContinuationState {
 public:
  // True exactly once, for the first caller.
  bool tryResume();
  bool isResumed() const;

 private:
  mutable std::mutex lock_;
  bool isResumed_ = false;
};

// Decides when a relayed TCP pair may be closed: after both directions ended
// cleanly, or at once on a forced finish. Whoever comes first closes it, once.
class HalfCloseTracker {
 public:
  // A direction ended. force: it ended in an error. True when the caller is
  // the one that must close the pair now.
  bool markFinished(bool force);
  // Claims the close without counting a direction (a connection failed or was
  // cancelled). True when the caller must close the pair.
  bool closeOnce();
  bool isClosed() const;

 private:
  mutable std::mutex lock_;
  int finishedDirections_ = 0;
  bool closed_ = false;
};

namespace relay_detail {

// Where one start of a relay sends what it receives; shared by the
// connections of that start, which log with it.
struct Target {
  std::string host;
  std::uint16_t port = 0;
  std::optional<asio::ip::address> address;  // host when it is a literal address
  std::uint16_t listeningPort = 0;
};
std::shared_ptr<const Target> makeTarget(const std::string& host, std::uint16_t port, std::uint16_t listeningPort);

using Strand = asio::strand<asio::io_context::executor_type>;

// True on a thread that runs I/O handlers (the I/O thread or one of the pool):
// such a thread must never wait for a strand, which may need that very thread.
bool onIoThread();

// Nobody runs the strand's context any more (the process is shutting down):
// work for it can be done by whoever asks, nothing can race it.
bool strandStopped(const Strand& strand);

// Runs fn on the strand and returns once it has run, so a caller on any thread
// sees its effects (a closed listener, a free port) right after. On the strand
// itself it runs inline; on an I/O thread outside the strand it is only queued,
// because waiting there could wait for the very thread that waits.
void runOnStrandAndWait(const Strand& strand, std::function<void()> fn);

// Counts the connections a stop hands to their own strands to be closed, so
// that the stop can return only once every one of them has closed.
class CloseLatch {
 public:
  void add(std::size_t count);
  void done();
  void wait();

 private:
  std::mutex lock_;
  std::condition_variable zero_;
  std::size_t pending_ = 0;
};

// Runs close on the strand of one connection that a stop ends (right here when
// nobody runs that strand any more), then counts it on the latch, if any.
void closeOnStrand(const Strand& strand, const std::shared_ptr<CloseLatch>& latch, std::function<void()> close);

// Decimal text, independent of the process locale.
std::string decimal(std::uint64_t value);

// The start of a relay that is still waiting for its answer, so that a stop can
// end it: the stop claims the answer, and the start then fails with
// operation_aborted instead of reporting a relay that is already gone.
class PendingStart {
 public:
  std::shared_ptr<PortContinuationState> begin();
  void end(const std::shared_ptr<PortContinuationState>& guard);
  void abort();

 private:
  std::mutex lock_;
  std::shared_ptr<PortContinuationState> guard_;
};

// Runs startFn (asio::error_code(std::uint16_t& bound)) on the strand and
// resumes the awaiting coroutine on its own executor with the bound port, or
// throws std::system_error. The start counts as pending from this call on, so
// a stop() before the coroutine even runs still ends it; a start whose answer
// was already claimed by a stop never opens its listener. keepAlive holds the
// relay's state until the answer.
//
// Deliberately not a coroutine itself: g++ 12 mishandles lambdas that capture
// a coroutine's parameters.
template <class StartFn>
asio::awaitable<std::uint16_t> startOnStrand(Strand strand, PendingStart& pending, std::shared_ptr<void> keepAlive,
                                             StartFn startFn) {
  auto guard = pending.begin();
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code, std::uint16_t)>(
      [&pending, strand, guard, keepAlive](auto handler, StartFn fn) {
        auto caller = asio::get_associated_executor(handler);
        asio::post(strand, [&pending, guard, keepAlive, fn = std::move(fn), handler = std::move(handler),
                            caller]() mutable {
          std::uint16_t port = 0;
          std::error_code error = guard->isResumed() ? std::error_code(asio::error::operation_aborted) : fn(port);
          asio::post(caller, [&pending, guard, keepAlive, handler = std::move(handler), error, port]() mutable {
            pending.end(guard);
            if (!guard->tryResume()) {
              error = asio::error::operation_aborted;
              port = 0;
            }
            std::move(handler)(error, port);
          });
        });
      },
      asio::use_awaitable, std::move(startFn));
}

// Opens a listening socket of either protocol on the listen address, or on
// every interface: one dual-stack IPv6 socket, or IPv4 alone where the host
// has no IPv6. Sets address to the one to bind.
template <typename Protocol, typename Socket>
asio::error_code openOnListenAddress(Socket& socket, const std::optional<asio::ip::address>& listenAddress,
                                     asio::ip::address& address) {
  asio::error_code ec;
  if (listenAddress) {
    address = *listenAddress;
    socket.open(address.is_v6() ? Protocol::v6() : Protocol::v4(), ec);
    return ec;
  }
  socket.open(Protocol::v6(), ec);
  if (!ec) socket.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    asio::error_code ignored;
    socket.close(ignored);
    address = asio::ip::address_v4::any();
    socket.open(Protocol::v4(), ec);
  } else {
    address = asio::ip::address_v6::any();
  }
  return ec;
}

}  // namespace relay_detail
}  // namespace quorvane
