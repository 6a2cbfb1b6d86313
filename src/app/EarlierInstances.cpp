#include "app/EarlierInstances.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

namespace quorvane {
namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// A pidfd turns readable once its process has exited.
bool hasExited(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR));
}

std::optional<uid_t> realUser(const std::filesystem::path& statusFile) {
  std::ifstream in(statusFile);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    try {
      return static_cast<uid_t>(std::stoul(line.substr(4)));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Field 22 of stat: clock ticks from boot to the process's start.
std::optional<unsigned long long> startTime(const std::filesystem::path& statFile) {
  // A process reaped between the open and the read fails the read (ESRCH);
  // the stream's insertion turns that into a failed state, not an exception.
  std::ifstream in(statFile);
  std::ostringstream read;
  read << in.rdbuf();
  if (!read) return std::nullopt;
  const std::string text = read.str();
  // The command name before it is in parentheses and may hold anything.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index != 22) continue;
    try {
      return std::stoull(field);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<pid_t> pidFromName(const std::string& name) {
  if (name.empty() || name.size() > 9 || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return static_cast<pid_t>(std::stol(name));
}

}  // namespace

std::string processExecutable(const std::filesystem::path& procRoot, pid_t pid) {
  std::error_code error;
  std::string target = std::filesystem::read_symlink(procRoot / std::to_string(pid) / "exe", error).string();
  if (error) return {};
  static const std::string deleted = " (deleted)";
  if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
    target.resize(target.size() - deleted.size());
  }
  return target;
}

std::vector<pid_t> findInstances(const std::filesystem::path& procRoot, const std::string& executable, uid_t uid,
                                 pid_t self) {
  std::vector<pid_t> found;
  if (executable.empty()) return found;
  // Two starts at the same moment must not end each other: only the later
  // one acts, so exactly one survives.
  const auto ownStart = startTime(procRoot / std::to_string(self) / "stat");
  if (!ownStart) return found;
  std::error_code error;
  for (std::filesystem::directory_iterator it(procRoot, error), end; !error && it != end; it.increment(error)) {
    const auto pid = pidFromName(it->path().filename().string());
    if (!pid || *pid == self) continue;
    if (processExecutable(procRoot, *pid) != executable) continue;
    if (realUser(it->path() / "status") != uid) continue;
    const auto start = startTime(it->path() / "stat");
    if (!start || *start > *ownStart || (*start == *ownStart && *pid > self)) continue;
    found.push_back(*pid);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<pid_t> endInstances(const std::vector<pid_t>& pids, std::chrono::milliseconds grace,
                                std::chrono::milliseconds settle) {
  struct Target {
    pid_t pid;
    int pidfd;
  };
  std::vector<Target> targets;
  for (pid_t pid : pids) {
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0) continue;  // already gone
    targets.push_back({pid, pidfd});
  }
  for (const auto& target : targets) (void)pidfdSendSignal(target.pidfd, SIGTERM);
  std::this_thread::sleep_for(grace);
  std::vector<pid_t> forced;
  for (const auto& target : targets) {
    if (hasExited(target.pidfd)) continue;
    if (pidfdSendSignal(target.pidfd, SIGKILL) == 0) forced.push_back(target.pid);
  }
  std::this_thread::sleep_for(settle);
  for (const auto& target : targets) ::close(target.pidfd);
  return forced;
}

}  // namespace quorvane
