/*
 * Raises this process's open-file soft limit; for example, soft 1024 with an unlimited hard limit
 * becomes 8192, while soft 10000 is never lowered.
 */
#include "app/OpenFileLimit.h"

#include <algorithm>

namespace quorvane {

std::optional<rlim_t> raisedOpenFileSoftLimit(rlim_t soft, rlim_t hard) {
  const rlim_t wanted = std::min(hard, kOpenFileLimitCeiling);
  if (soft < wanted) return wanted;
  return std::nullopt;
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (auto soft = raisedOpenFileSoftLimit(limit.rlim_cur, limit.rlim_max)) {
    limit.rlim_cur = *soft;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace quorvane
