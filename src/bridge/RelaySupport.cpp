#include "bridge/RelaySupport.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include <charconv>
#include <future>

#include "platform/Executors.h"
#include "platform/IoPool.h"

namespace quorvane {

bool PortContinuationState::tryResume() {
  std::lock_guard guard(lock_);
  if (isResumed_) return false;
  isResumed_ = true;
  return true;
}

bool PortContinuationState::isResumed() const {
  std::lock_guard guard(lock_);
  return isResumed_;
}

bool HalfCloseTracker::markFinished(bool force) {
  std::lock_guard guard(lock_);
  if (closed_) return false;
  if (force) {
    closed_ = true;
    return true;
  }
  if (++finishedDirections_ >= 2) {
    closed_ = true;
    return true;
  }
  return false;
}

bool HalfCloseTracker::closeOnce() {
  std::lock_guard guard(lock_);
  if (closed_) return false;
  closed_ = true;
  return true;
}

bool HalfCloseTracker::isClosed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

namespace relay_detail {

std::shared_ptr<const Target> makeTarget(const std::string& host, std::uint16_t port, std::uint16_t listeningPort) {
  auto target = std::make_shared<Target>();
  target->host = host;
  target->port = port;
  asio::error_code parseError;
  auto literal = asio::ip::make_address(host, parseError);
  if (!parseError) target->address = literal;
  target->listeningPort = listeningPort;
  return target;
}

bool onIoThread() { return isIoThread() || isIoPoolThread(); }

bool strandStopped(const Strand& strand) { return strand.get_inner_executor().context().stopped(); }

void runOnStrandAndWait(const Strand& strand, std::function<void()> fn) {
  if (strand.running_in_this_thread() || strandStopped(strand)) {
    fn();
    return;
  }
  if (onIoThread()) {
    asio::post(strand, std::move(fn));
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  asio::dispatch(strand, [&fn, &done] {
    try {
      fn();
    } catch (...) {
    }
    done.set_value();
  });
  finished.wait();
}

void CloseLatch::add(std::size_t count) {
  std::lock_guard guard(lock_);
  pending_ += count;
}

void CloseLatch::done() {
  std::lock_guard guard(lock_);
  if (pending_ > 0 && --pending_ == 0) zero_.notify_all();
}

void CloseLatch::wait() {
  std::unique_lock guard(lock_);
  zero_.wait(guard, [this] { return pending_ == 0; });
}

void closeOnStrand(const Strand& strand, const std::shared_ptr<CloseLatch>& latch, std::function<void()> close) {
  auto run = [latch, close = std::move(close)] {
    close();
    if (latch) latch->done();
  };
  if (strandStopped(strand)) {
    run();
  } else {
    asio::post(strand, std::move(run));
  }
}

std::shared_ptr<PortContinuationState> PendingStart::begin() {
  auto guard = std::make_shared<PortContinuationState>();
  std::lock_guard lock(lock_);
  guard_ = guard;
  return guard;
}

void PendingStart::end(const std::shared_ptr<PortContinuationState>& guard) {
  std::lock_guard lock(lock_);
  if (guard_ == guard) guard_.reset();
}

void PendingStart::abort() {
  std::shared_ptr<PortContinuationState> guard;
  {
    std::lock_guard lock(lock_);
    guard.swap(guard_);
  }
  if (guard) guard->tryResume();
}

std::string decimal(std::uint64_t value) {
  char text[24];
  auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

}  // namespace relay_detail
}  // namespace quorvane
