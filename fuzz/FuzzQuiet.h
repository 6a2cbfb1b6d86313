#pragma once
// Process set-up for targets whose code logs: this thread is the main thread,
// the standard user defaults are in memory with logging switched off, and
// nothing goes to stderr or the system log. Millions of inputs would
// otherwise flood both, and a fuzzer must never touch the user's real store.
#include "model/QuorvaneLogger.h"
#include "platform/Executors.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"

namespace quorvane::fuzz {

inline bool quietProcess() {
  markMainThread();
  auto store = UserDefaults::makeInMemory();
  store->setBool(QuorvaneLogger::enabledKey, false);
  UserDefaults::replaceStandard(store);
  systemLogSetStderrEnabled(false);
  (void)QuorvaneLogger::shared();
  return true;
}

}  // namespace quorvane::fuzz
