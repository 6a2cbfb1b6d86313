#pragma once
// The main executor of the application: functions are queued into the Qt event
// loop of the GUI thread as posted events, so coroutines spawned on it resume
// on the GUI thread after every await.
//
// Each function travels inside its own QEvent and is run, then destroyed,
// by the receiver on the GUI thread. (QMetaObject::invokeMethod with a functor
// may destroy the functor on the posting thread, which for an Asio handler
// means running destructors of coroutine state on the I/O thread.)
//
// The executor never blocks and never runs a function inline. It does not
// track outstanding work: the Qt event loop runs until it is told to quit.
// Never build I/O objects (sockets, timers) on this executor: its execution
// context is a bare asio::execution_context, and Asio would start a hidden
// thread for their services. They belong on quorvane::ioContext().
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>

#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define QUORVANE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORVANE_THREAD_SANITIZER 1
#endif
#endif
#ifdef QUORVANE_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace quorvane {

namespace qt_detail {

// Qt hands a posted event to the receiving thread under a lock of its own.
// ThreadSanitizer cannot see that lock in a Qt built without it, and would take
// everything the posting thread wrote before posting (the event, the function,
// what the function holds) as racing with the receiving thread. These tell it
// of the hand-over; elsewhere they are nothing.
inline void handOverToReceiver([[maybe_unused]] QEvent* event) noexcept {
#ifdef QUORVANE_THREAD_SANITIZER
  __tsan_release(event);
#endif
}
inline void takeOverFromPoster([[maybe_unused]] QEvent* event) noexcept {
#ifdef QUORVANE_THREAD_SANITIZER
  __tsan_acquire(event);
#endif
}

// The event type shared by every queued function.
QEvent::Type functionEventType();

class FunctionEventBase : public QEvent {
 public:
  FunctionEventBase() : QEvent(functionEventType()) {}
  virtual void run() = 0;
};

template <typename F>
class FunctionEvent final : public FunctionEventBase {
 public:
  template <typename G>
  explicit FunctionEvent(G&& f) : function_(std::forward<G>(f)) {}
  // Qt may also discard the event unrun (while the application goes); the
  // function is taken over before it is destroyed either way.
  ~FunctionEvent() override { takeOverFromPoster(this); }
  void run() override { std::move(function_)(); }

 private:
  F function_;
};

// Never destroyed: Asio's execution::context query needs a stable reference.
asio::execution_context& sharedExecutionContext();

}  // namespace qt_detail

class QtMainExecutor {
 public:
  // Functions run on the thread that `receiver` belongs to. The receiver must
  // come from qtMainReceiver() (it knows how to run the queued events).
  constexpr explicit QtMainExecutor(QObject* receiver) noexcept : receiver_(receiver) {}

  // The executor of the GUI thread. The first call must come from that thread.
  static QtMainExecutor gui();

  // While the application object is destroyed, Qt discards the events still
  // queued with the lock of its event list held; a function destroyed there
  // may post once more (a coroutine frame posting its own clean-up), which
  // would wait for that lock forever. Nothing runs any more by then, so such
  // a function is dropped.
  template <typename F>
  void execute(F&& f) const {
    if (QCoreApplication::closingDown()) return;
    auto* event = new qt_detail::FunctionEvent<std::decay_t<F>>(std::forward<F>(f));
    qt_detail::handOverToReceiver(event);
    QCoreApplication::postEvent(receiver_, event);
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return qt_detail::sharedExecutionContext();
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  static constexpr asio::execution::relationship_t query(asio::execution::relationship_t) noexcept {
    return asio::execution::relationship.fork;
  }
  static constexpr asio::execution::outstanding_work_t query(asio::execution::outstanding_work_t) noexcept {
    return asio::execution::outstanding_work.untracked;
  }

  QtMainExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  QObject* receiver() const noexcept { return receiver_; }

  friend bool operator==(const QtMainExecutor& a, const QtMainExecutor& b) noexcept {
    return a.receiver_ == b.receiver_;
  }
  friend bool operator!=(const QtMainExecutor& a, const QtMainExecutor& b) noexcept { return !(a == b); }

 private:
  QObject* receiver_;
};

// The object on the GUI thread that runs queued functions; created on the
// first call (which must come from the GUI thread) and never destroyed.
QObject* qtMainReceiver();

// Makes the GUI thread's event loop the process's main executor. Call on the
// GUI thread, after the QCoreApplication exists and before any service does.
QtMainExecutor installQtMainExecutor();

}  // namespace quorvane
