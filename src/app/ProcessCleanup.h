#pragma once
// Ending the helper processes this application starts and those an earlier
// run left behind: Bonjour proxy registrations ("dns-sd -P") that keep
// advertising a phone, log watchers of the pairing daemons, and any other
// direct child.
//
// The pattern runs are limited to processes of our own real user ("-U"): run
// as root, a bare "pkill -f" would end every user's matching processes.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quorvane {

// Runs pkill (from the tool table) with exactly these arguments, output to the
// null device, and waits for it to exit. A tool that cannot be started is
// ignored, and so is its exit status: finding nothing to end is no error. A
// pkill that has not exited after `timeLimit` is ended, so no way out of the
// application can hang on it. Any thread.
void runPkill(const std::vector<std::string>& arguments,
              std::chrono::milliseconds timeLimit = std::chrono::seconds(5));

// One pkill run as an argument list.
using PkillRunner = std::function<void(const std::vector<std::string>& arguments)>;

// The start-up clean-up of what an earlier run left: every process of `uid`
// whose command line matches "dns-sd -P", then every one matching
// "log stream.*remotepairingd".
void cleanupOrphanedHelperProcesses(pid_t currentPID, uid_t uid, const PkillRunner& run);

// The clean-up of every way out: SIGTERM to every direct child, the two
// pattern runs above, a pause of 0.08 s, then SIGKILL to every direct child
// still there. Any thread; overlapping runs are harmless.
void cleanupAllRelatedProcesses(pid_t currentPID, uid_t uid, const PkillRunner& run,
                                const std::function<void(std::chrono::milliseconds)>& pause);

}  // namespace quorvane
