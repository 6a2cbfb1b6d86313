#pragma once
// The two execution contexts of the process.
//
// The main executor owns every service's state: in the application it posts
// into the Qt event loop, in tests and without a GUI it is an io_context run on
// the calling thread. Coroutines spawned on it resume there after every await.
//
// The I/O context holds every socket, timer and child-process pipe and is run
// by one background thread. Never build I/O objects on the Qt-backed executor:
// Asio would start a hidden thread for it.
#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>

namespace quorvane {

// The executor that runs main-thread work. Defaults to defaultMainContext().
asio::any_io_executor mainExecutor();
// Installs another main executor (the Qt one); call before any service exists.
void installMainExecutor(asio::any_io_executor executor);
// The io_context behind the default main executor; never destroyed.
asio::io_context& defaultMainContext();

// True on the thread that owns service state (the one that called markMainThread()).
bool isMainThread();
void markMainThread();

// Queues fn on the main executor; never runs it inline.
void postToMain(std::function<void()> fn);

// The process-wide I/O context and the background thread that runs it.
// Starting and stopping it starts and stops the relays' pool too (IoPool.h).
asio::io_context& ioContext();
void startIoThread();
// Stops the I/O context and the pool and joins their threads; queued
// completions are dropped.
void stopIoThread();
bool isIoThread();

// Runs the default main context on the calling thread until pred holds or the
// time is up; returns pred(). For tests and the headless main loop.
bool runMainUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
// Runs the default main context for the given time.
void runMainFor(std::chrono::milliseconds duration);

}  // namespace quorvane
