/*
 * Holds at most one piece of armed work behind a mutex that is never destroyed. arm() and disarm()
 * replace or drop that work. The on_exit handler takes the work under the lock, runs it while
 * swallowing any exception, flushes stdio and ends the process with _exit.
 */
#include "app/UnplannedExit.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace quorvane {
namespace {

// Never destroyed: exit() may reach the handler after static destructors ran.
std::mutex& armedMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::function<void()>*& armedWork() {
  static std::function<void()>* work = nullptr;
  return work;
}
bool registered = false;

extern "C" void onUnplannedExit(int status, void*) {
  std::unique_ptr<std::function<void()>> work;
  {
    std::lock_guard lock(armedMutex());
    // Taking ownership under the lock means a second exit() finds nothing armed.
    work.reset(armedWork());
    armedWork() = nullptr;
  }
  if (!work || !*work) return;
  try {
    (*work)();
  } catch (...) {
  }
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

void UnplannedExit::arm(std::function<void()> work) {
  std::lock_guard lock(armedMutex());
  // Registration is retried by later arm() calls until on_exit succeeds once.
  if (!registered) registered = ::on_exit(onUnplannedExit, nullptr) == 0;
  delete armedWork();
  armedWork() = new std::function<void()>(std::move(work));
}

void UnplannedExit::disarm() {
  std::lock_guard lock(armedMutex());
  delete armedWork();
  armedWork() = nullptr;
}

}  // namespace quorvane
