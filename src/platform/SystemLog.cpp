#include "platform/SystemLog.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace quorvane {
namespace {
std::atomic<bool> stderrEnabled{true};

void openOnce() {
  static std::once_flag once;
  std::call_once(once, [] { openlog(kSystemLogIdent, LOG_PID, LOG_USER); });
}

int priorityOf(SystemLogType type) {
  switch (type) {
    case SystemLogType::debug: return LOG_DEBUG;
    case SystemLogType::info: return LOG_INFO;
    case SystemLogType::error: return LOG_ERR;
  }
  return LOG_INFO;
}

void emit(SystemLogType type, const std::string& line) {
  openOnce();
  syslog(priorityOf(type), "%s", line.c_str());
  if (stderrEnabled.load(std::memory_order_relaxed)) {
    std::string out = line;
    out.push_back('\n');
    // A single write is atomic on a pipe only up to PIPE_BUF bytes, and may
    // write less than asked: hold the lock for the whole line, so lines from
    // different threads never interleave, and finish a partial write.
    static auto* writeMutex = new std::mutex();  // leaked: threads may log during exit
    std::lock_guard lock(*writeMutex);
    std::size_t written = 0;
    while (written < out.size()) {
      const auto n = ::write(STDERR_FILENO, out.data() + written, out.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }
}
}  // namespace

std::string systemLogLine(std::string_view category, std::string_view message) {
  std::string line;
  line.reserve(category.size() + message.size() + 3);
  line.push_back('[');
  line.append(category);
  line.append("] ");
  line.append(message);
  return line;
}

void systemLogWrite(SystemLogType type, std::string_view category, std::string_view message) {
  emit(type, systemLogLine(category, message));
}

void systemLogWritePlain(SystemLogType type, std::string_view message) { emit(type, std::string(message)); }

void systemLogSetStderrEnabled(bool enabled) { stderrEnabled.store(enabled, std::memory_order_relaxed); }

}  // namespace quorvane
