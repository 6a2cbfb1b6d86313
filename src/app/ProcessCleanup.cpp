/*
 * Builds the pkill argument lists for the start-up and exit clean-ups and runs them through an
 * injected runner, so the order is fixed here.
 */
#include "app/ProcessCleanup.h"

#include <string>

#include "platform/ChildProcess.h"
#include "platform/ToolPaths.h"

namespace quorvane {
namespace {

// With pkill, "-U" matches the real user id and "-f" matches the pattern against the full command
// line.
std::vector<std::string> ownUserPattern(uid_t uid, const char* pattern) {
  return {"-U", std::to_string(uid), "-f", pattern};
}

}  // namespace

void runPkill(const std::vector<std::string>& arguments, std::chrono::milliseconds timeLimit) {
  ProcessSpec spec{ToolPaths::current().pkill, arguments, ProcessSpec::Output::discard};
  // An empty path means the pkill tool was not found, so the run is skipped.
  if (spec.path.empty()) return;
  (void)runProcessSync(std::move(spec), timeLimit, std::chrono::milliseconds(200));
}

void cleanupOrphanedHelperProcesses(pid_t /*currentPID*/, uid_t uid, const PkillRunner& run) {
  run(ownUserPattern(uid, "dns-sd -P"));
  run(ownUserPattern(uid, "log stream.*remotepairingd"));
}

void cleanupAllRelatedProcesses(pid_t currentPID, uid_t uid, const PkillRunner& run,
                                const std::function<void(std::chrono::milliseconds)>& pause) {
  const std::string pid = std::to_string(currentPID);
  // "-P pid" selects the direct children of this process: first the default SIGTERM, then after
  // the 80 ms pause SIGKILL ("-9") for any child still running.
  run({"-P", pid});
  run(ownUserPattern(uid, "dns-sd -P"));
  run(ownUserPattern(uid, "log stream.*remotepairingd"));
  pause(std::chrono::milliseconds(80));
  run({"-9", "-P", pid});
}

}  // namespace quorvane
