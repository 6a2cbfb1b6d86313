#pragma once
// Earlier instances of this application: processes of the same real user
// running the same executable file, started before this one. A second launch
// ends them so that the ports they hold (the agent endpoint, the relays) are
// free for the new one.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quorvane {

// The executable of a process as the kernel names it in `<proc>/<pid>/exe`,
// without the " (deleted)" mark it gets once the file was replaced (a rebuilt
// binary is still the same application). Empty when it cannot be read.
std::string processExecutable(const std::filesystem::path& procRoot, pid_t pid);

// Every process under `procRoot` (normally /proc) whose executable is
// `executable`, whose real user is `uid` and that started before `self`, in
// ascending process id order. "Before" compares the start times (field 22 of
// stat, in clock ticks), then, on the same tick, the process ids: of two
// instances started together only the later one finds the other. Processes
// that vanish or cannot be read are left out; without a start time of our
// own nothing is found.
std::vector<pid_t> findInstances(const std::filesystem::path& procRoot, const std::string& executable, uid_t uid,
                                 pid_t self);

// Ends the given processes: a terminate request (SIGTERM) to each in order,
// `grace` of waiting, a forced end (SIGKILL) of each one still running, then
// `settle` of waiting. Signals go through pidfds opened before the first
// signal, so a process id recycled meanwhile is never hit. Returns the ids
// that had to be forced. Blocks the calling thread for grace + settle.
std::vector<pid_t> endInstances(const std::vector<pid_t>& pids,
                                std::chrono::milliseconds grace = std::chrono::milliseconds(250),
                                std::chrono::milliseconds settle = std::chrono::milliseconds(150));

}  // namespace quorvane
