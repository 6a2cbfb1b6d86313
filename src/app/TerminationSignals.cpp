#include "app/TerminationSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace quorvane {
namespace {

std::atomic<int> readEnd{-1};
std::atomic<int> writeEnd{-1};

extern "C" void onTerminationSignal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  // A full pipe already holds a signal to act on; dropping this one is fine.
  (void)!::write(writeEnd.load(std::memory_order_relaxed), &number, 1);
  errno = saved;
}

}  // namespace

bool TerminationSignals::install() {
  if (readEnd.load() >= 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  writeEnd.store(fds[1]);
  readEnd.store(fds[0]);

  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  bool ok = ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
  // A hangup that was ignored when we were started (nohup) stays ignored:
  // that start asked to outlive the terminal.
  struct sigaction hangup {};
  const bool hangupIgnored = ::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler == SIG_IGN;
  if (!hangupIgnored) ok = ::sigaction(SIGHUP, &action, nullptr) == 0 && ok;
  // A mask inherited from whoever started us must not hold them back.
  sigset_t caught;
  sigemptyset(&caught);
  sigaddset(&caught, SIGTERM);
  sigaddset(&caught, SIGINT);
  sigaddset(&caught, SIGHUP);
  ::pthread_sigmask(SIG_UNBLOCK, &caught, nullptr);
  return ok;
}

int TerminationSignals::readDescriptor() { return readEnd.load(); }

std::vector<int> TerminationSignals::take() {
  std::vector<int> signals;
  const int fd = readEnd.load();
  if (fd < 0) return signals;
  unsigned char buffer[64];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      signals.insert(signals.end(), buffer, buffer + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return signals;
}

}  // namespace quorvane
