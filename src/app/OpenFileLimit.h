#pragma once
// The open-file limit the application starts with. Every relay pair, probe
// socket and child pipe costs descriptors, and desktop sessions often hand out
// a soft limit of 256 or 1024; the soft limit is raised towards the hard one,
// never beyond 8192.
#include <sys/resource.h>

#include <optional>

namespace quorvane {

inline constexpr rlim_t kOpenFileLimitCeiling = 8192;

// The soft limit to ask for, or none when the current one stays: the lower of
// the hard limit and 8192 (an unlimited hard limit counts as the largest
// number), when the soft limit is below it.
std::optional<rlim_t> raisedOpenFileSoftLimit(rlim_t soft, rlim_t hard);

// Applies the rule to this process; a failed read or write changes nothing.
void raiseOpenFileLimit();

}  // namespace quorvane
