/*
 * Holds one process-wide tool table, seeded from the platform defaults, read by copy and swapped
 * whole under a mutex.
 */
#include "platform/ToolPaths.h"

#include <mutex>
#include <utility>

namespace quorvane {
namespace {
std::mutex& tableMutex() {
  static auto* m = new std::mutex();
  return *m;
}
ToolPaths& table() {
  // Allocated and never destroyed, so it stays usable during static destruction.
  static auto* t = new ToolPaths(ToolPaths::defaults());
  return *t;
}
}  // namespace

ToolPaths ToolPaths::defaults() {
  ToolPaths paths;
#if defined(__APPLE__)
  paths.ping = "/sbin/ping";
  paths.pkill = "/usr/bin/pkill";
  paths.pingWaitInSeconds = false;
#else
  paths.ping = "/usr/bin/ping";
  paths.pkill = "/usr/bin/pkill";
  paths.pingWaitInSeconds = true;
#endif
  return paths;
}

ToolPaths ToolPaths::current() {
  std::lock_guard lock(tableMutex());
  return table();
}

ToolPaths ToolPaths::replace(ToolPaths paths) {
  std::lock_guard lock(tableMutex());
  return std::exchange(table(), std::move(paths));
}

}  // namespace quorvane
