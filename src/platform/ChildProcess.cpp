#include "platform/ChildProcess.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/Executors.h"

// How the pieces fit:
// - spawn() starts the child and hands back its pid, a pidfd and the read ends
//   of its output; both ChildProcess and runProcessSync use it.
// - A ChildProcess keeps a shared Core. The Core's descriptors are adopted by
//   the I/O context in one handler on the I/O thread; from then on they are
//   touched only there. Output is read with non-blocking read(2) after a
//   readiness wait, so no bytes are ever held in a pending completion: when the
//   pidfd reports the exit, what is left in the pipes is drained, the pipes are
//   closed and onExit runs, always in that order. (This relies on the I/O
//   context being run by one thread, as Executors provides: Asio registers
//   descriptors edge-triggered, and a wait is re-armed right after the pipe was
//   read empty, in the same handler.)
// - Reaping happens under the Core's mutex, from the I/O thread or from
//   waitFor() on any thread, whichever comes first; signals are sent under the
//   same mutex and only before the child is reaped, through the pidfd.
// - Destroying the ChildProcess does not kill the child. The pending wait keeps
//   the Core alive, so the child is still drained and reaped when it exits; the
//   handlers are dropped at destruction and never run afterwards.

namespace quorvane {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kReadPerWakeup = 16 * kChunk;      // then other I/O gets its turn
constexpr std::size_t kDrainAtExit = 4 * 1024 * 1024;    // bound against a grandchild that keeps writing

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

std::error_code errnoCode(int code = errno) { return {code, std::system_category()}; }

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Close-on-exec, above the standard descriptors (a process started with one of
// them closed would otherwise mix them up in the file actions), optionally
// non-blocking.
std::error_code prepare(Fd& fd, bool nonBlocking) {
  if (fd.get() <= STDERR_FILENO) {
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return errnoCode();
    fd.reset(moved);
  } else if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) {
    return errnoCode();
  }
  if (nonBlocking) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return errnoCode();
  }
  return {};
}

struct Spawned {
  pid_t pid = -1;
  Fd pidfd;
  Fd out;  // read end of stdout, or the terminal's master side
  Fd err;  // read end of stderr (pipes only)
};

std::error_code openPipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errnoCode();
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  if (auto ec = prepare(readEnd, true)) return ec;
  return prepare(writeEnd, false);
}

// Raw enough that the bytes pass unchanged, except that output keeps turning
// "\n" into "\r\n" as a terminal does. Wide, so tools do not wrap or cut lines.
std::error_code openTerminal(Fd& master, Fd& slave) {
  termios mode{};
  ::cfmakeraw(&mode);
  mode.c_oflag |= OPOST | ONLCR;
  mode.c_cflag |= CREAD | CLOCAL;
  ::cfsetspeed(&mode, B38400);
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 512;
  int m = -1;
  int s = -1;
  if (::openpty(&m, &s, nullptr, &mode, &size) != 0) return errnoCode();
  master.reset(m);
  slave.reset(s);
  if (auto ec = prepare(master, true)) return ec;
  return prepare(slave, false);
}

std::error_code spawn(const ProcessSpec& spec, Spawned& result) {
  if (spec.path.empty() || spec.path.front() != '/') return std::make_error_code(std::errc::invalid_argument);
  if (::access(spec.path.c_str(), X_OK) != 0) return errnoCode();

  Fd outRead, outWrite, errRead, errWrite;
  std::error_code ec;
  switch (spec.output) {
    case ProcessSpec::Output::pipes:
      ec = openPipe(outRead, outWrite);
      if (!ec && !spec.discardStandardError) ec = openPipe(errRead, errWrite);
      break;
    case ProcessSpec::Output::pseudoTerminal:
      ec = openTerminal(outRead, outWrite);
      break;
    case ProcessSpec::Output::discard:
      break;
  }
  if (ec) return ec;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int rc = ::posix_spawn_file_actions_init(&actions)) return errnoCode(rc);
  if (int rc = ::posix_spawnattr_init(&attributes)) {
    ::posix_spawn_file_actions_destroy(&actions);
    return errnoCode(rc);
  }

  int rc = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (spec.output == ProcessSpec::Output::discard) {
    if (!rc) rc = ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!rc) rc = ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    if (!rc) rc = ::posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    if (spec.discardStandardError) {
      if (!rc) rc = ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
      if (!rc) rc = ::posix_spawn_file_actions_adddup2(&actions, errWrite ? errWrite.get() : outWrite.get(), STDERR_FILENO);
    }
  }
  // Everything else goes, close-on-exec or not (Asio's sockets are not).
  if (!rc) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // Every signal back to its default. sigfillset leaves out glibc's internal
  // signals (32 and 33), which posix_spawn would otherwise leave ignored in the
  // child and the exec keeps that; all bits set covers them too.
  sigset_t all;
  sigset_t none;
  std::memset(&all, 0xff, sizeof all);
  ::sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A terminal child gets its own session, so it never reaches our terminal.
  if (spec.output == ProcessSpec::Output::pseudoTerminal) flags |= POSIX_SPAWN_SETSID;
  if (!rc) rc = ::posix_spawnattr_setsigdefault(&attributes, &all);
  if (!rc) rc = ::posix_spawnattr_setsigmask(&attributes, &none);
  if (!rc) rc = ::posix_spawnattr_setflags(&attributes, flags);

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.path.c_str()));
  for (const auto& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (!rc) rc = ::posix_spawn(&pid, spec.path.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc) return errnoCode(rc);

  Fd pidfd(pidfdOpen(pid));
  if (!pidfd) {
    const auto error = errnoCode();
    ::kill(pid, SIGKILL);  // still our unreaped child: the pid cannot have been reused
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
  }
  if (auto error = prepare(pidfd, false)) {
    pidfdSendSignal(pidfd.get(), SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
  }
  result.pid = pid;
  result.pidfd = std::move(pidfd);
  result.out = std::move(outRead);
  result.err = std::move(errRead);
  return {};  // the write ends and the terminal's slave side close here
}

// Reaps the child if it has exited. nullopt: still running. -1: the status was
// lost (someone else reaped it).
std::optional<int> reapIfExited(int pidfd) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0) {
      if (info.si_pid == 0) return std::nullopt;
      if (info.si_code == CLD_EXITED) return info.si_status;
      return 128 + info.si_status;  // CLD_KILLED, CLD_DUMPED
    }
    if (errno != EINTR) return -1;
  }
}

int pollMillis(std::chrono::steady_clock::duration remaining) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

// The read buffer of the I/O thread, shared by all children.
char* ioBuffer() {
  thread_local std::array<char, kChunk> buffer;
  return buffer.data();
}

enum class ReadState { drained, ended, limit };

// Reads what is available now, up to limit bytes, handing each chunk to sink.
// ended: end of file, EIO (the terminal's end) or another error.
template <class Sink>
ReadState readAvailable(int fd, char* buffer, std::size_t limit, Sink&& sink) {
  std::size_t total = 0;
  while (total < limit) {
    const ssize_t n = ::read(fd, buffer, kChunk);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      sink(std::string_view(buffer, static_cast<std::size_t>(n)));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return ReadState::drained;
    } else {
      return ReadState::ended;
    }
  }
  return ReadState::limit;
}

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(Spawned spawned, ChildProcess::Handlers handlers)
      : pid_(spawned.pid),
        pidfd_(std::move(spawned.pidfd)),
        handlers_(std::move(handlers)),
        outFd_(std::move(spawned.out)),
        errFd_(std::move(spawned.err)) {}

  ~Core() {
    if (exitWatch_ && exitWatch_->is_open()) exitWatch_->release();  // pidfd_ owns the descriptor
  }

  pid_t pid() const { return pid_; }

  // Any thread.
  std::optional<int> status() const {
    std::lock_guard lock(mutex_);
    return status_;
  }

  bool reap() {
    std::lock_guard lock(mutex_);
    return reapLocked();
  }

  bool sendSignal(int signal) {
    std::lock_guard lock(mutex_);
    if (status_ || !pidfd_) return false;
    return pidfdSendSignal(pidfd_.get(), signal) == 0;
  }

  bool waitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      Fd watch;
      {
        std::lock_guard lock(mutex_);
        if (reapLocked()) return true;
        // A copy, so that the I/O thread may close the original meanwhile.
        watch.reset(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      if (!watch) {  // out of descriptors: poll slowly instead
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10)));
        continue;
      }
      pollfd p{watch.get(), POLLIN, 0};
      ::poll(&p, 1, pollMillis(deadline - now));
    }
  }

  void terminate(std::chrono::milliseconds grace) {
    if (!sendSignal(SIGTERM)) return;
    asio::post(ioContext(), [self = shared_from_this(), grace] { self->armKill(grace); });
  }

  // After this returns no handler runs; one running on another thread is waited for.
  void detach() {
    ChildProcess::Handlers dropped;
    if (callingThread_.load() == std::this_thread::get_id()) {
      detached_ = true;  // called from a handler: the lock is ours already; the handlers go at the exit
      return;
    }
    std::lock_guard lock(callbackMutex_);
    detached_ = true;
    dropped = std::move(handlers_);
  }

  template <class Handler>
  void addWaiter(Handler handler) {
    auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto complete = [shared, executor](int status) {
      asio::post(executor, [shared, status] { std::move (*shared)(status); });
    };
    std::unique_lock lock(mutex_);
    if (finished_) {
      const int status = status_.value_or(-1);
      lock.unlock();
      complete(status);
      return;
    }
    waiters_.emplace_back(std::move(complete));
  }

  // I/O thread: adopts the descriptors and starts watching them.
  void attach() {
    asio::error_code ec;
    exitWatch_.emplace(ioContext());
    exitWatch_->assign(pidfd_.get(), ec);
    if (ec) {
      // Cannot watch: wait on a helper thread instead of losing the exit.
      exitWatch_.reset();
      std::thread([self = shared_from_this()] {
        self->waitFor(std::chrono::hours(24 * 365));
        asio::post(ioContext(), [self] { self->finish(); });
      }).detach();
    } else {
      watchExit();
    }
    adopt(out_, outFd_, true);
    adopt(err_, errFd_, false);
  }

 private:
  struct Stream {
    explicit Stream(asio::io_context& io) : descriptor(io) {}
    asio::posix::stream_descriptor descriptor;
    bool isStdout = true;
  };

  bool reapLocked() {
    if (status_) return true;
    if (!pidfd_) return false;
    status_ = reapIfExited(pidfd_.get());
    return status_.has_value();
  }

  void adopt(std::optional<Stream>& stream, Fd& fd, bool isStdout) {
    if (!fd) return;
    stream.emplace(ioContext());
    stream->isStdout = isStdout;
    asio::error_code ec;
    stream->descriptor.assign(fd.get(), ec);
    if (ec) {
      stream.reset();  // fd closes with the Core; the child may block on a full pipe but is still reaped
      return;
    }
    fd.release();
    onReadable(*stream);
  }

  void watchExit() {
    exitWatch_->async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->exitHandled_) return;
      if (self->reap()) {
        self->finish();
      } else {
        self->watchExit();
      }
    });
  }

  void onReadable(Stream& stream) {
    const auto state = readAvailable(stream.descriptor.native_handle(), ioBuffer(), kReadPerWakeup,
                                     [&](std::string_view chunk) { deliver(stream.isStdout, chunk); });
    switch (state) {
      case ReadState::ended: {
        asio::error_code ignored;
        stream.descriptor.close(ignored);
        break;
      }
      case ReadState::limit:
        asio::post(ioContext(), [self = shared_from_this(), &stream] {
          if (stream.descriptor.is_open()) self->onReadable(stream);
        });
        break;
      case ReadState::drained:
        stream.descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                     [self = shared_from_this(), &stream](const asio::error_code& ec) {
                                       if (!ec && stream.descriptor.is_open()) self->onReadable(stream);
                                     });
        break;
    }
  }

  void deliver(bool isStdout, std::string_view chunk) {
    std::lock_guard lock(callbackMutex_);
    if (detached_) return;
    auto& handler = isStdout ? handlers_.onStdout : handlers_.onStderr;
    if (!handler) return;
    Calling calling(callingThread_);
    handler(chunk);
  }

  void armKill(std::chrono::milliseconds grace) {
    if (exitHandled_) return;
    const auto at = std::chrono::steady_clock::now() + grace;
    if (!killTimer_) killTimer_.emplace(ioContext());
    else if (killArmed_ && killTimer_->expiry() <= at) return;
    killArmed_ = true;
    killTimer_->expires_at(at);
    killTimer_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->sendSignal(SIGKILL);
    });
  }

  // I/O thread, once the child is reaped.
  void finish() {
    exitHandled_ = true;
    asio::error_code ignored;
    for (auto* stream : {&out_, &err_}) {
      if (!*stream || !(*stream)->descriptor.is_open()) continue;
      auto& s = **stream;
      readAvailable(s.descriptor.native_handle(), ioBuffer(), kDrainAtExit,
                    [&](std::string_view chunk) { deliver(s.isStdout, chunk); });
      s.descriptor.close(ignored);
    }
    outFd_.reset();
    errFd_.reset();
    if (killTimer_) killTimer_->cancel();
    int status;
    {
      std::lock_guard lock(mutex_);
      if (exitWatch_) exitWatch_->release();
      pidfd_.reset();
      status = status_.value_or(-1);
    }
    ChildProcess::Handlers done;
    {
      std::lock_guard lock(callbackMutex_);
      if (!detached_ && handlers_.onExit) {
        Calling calling(callingThread_);
        handlers_.onExit(status);
      }
      done = std::move(handlers_);
    }
    // done goes here, outside the lock: its captures may own the ChildProcess.
    std::vector<std::function<void(int)>> waiters;
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      waiters.swap(waiters_);
    }
    for (auto& waiter : waiters) waiter(status);
  }

  struct Calling {
    explicit Calling(std::atomic<std::thread::id>& slot) : slot(slot) { slot = std::this_thread::get_id(); }
    ~Calling() { slot = std::thread::id(); }
    std::atomic<std::thread::id>& slot;
  };

  const pid_t pid_;

  mutable std::mutex mutex_;  // guards the members below up to the callback group
  Fd pidfd_;                  // closed once the exit has been handled
  std::optional<int> status_;
  std::vector<std::function<void(int)>> waiters_;
  bool finished_ = false;  // output delivered and onExit called: waiters complete at once

  std::mutex callbackMutex_;  // held while a handler runs
  std::atomic<std::thread::id> callingThread_{};
  bool detached_ = false;
  ChildProcess::Handlers handlers_;

  // I/O thread only (and the constructor and destructor).
  Fd outFd_;  // until attach() hands them to the I/O context
  Fd errFd_;
  std::optional<asio::posix::stream_descriptor> exitWatch_;
  std::optional<Stream> out_;
  std::optional<Stream> err_;
  std::optional<asio::steady_timer> killTimer_;
  bool killArmed_ = false;
  bool exitHandled_ = false;
};

}  // namespace

struct ChildProcess::Impl {
  std::shared_ptr<Core> core;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() { impl_->core->detach(); }

std::shared_ptr<ChildProcess> ChildProcess::start(const ProcessSpec& spec, Handlers handlers, std::error_code& error) {
  error.clear();
  Spawned spawned;
  if ((error = spawn(spec, spawned))) return nullptr;
  auto core = std::make_shared<Core>(std::move(spawned), std::move(handlers));
  asio::post(ioContext(), [core] { core->attach(); });
  return std::shared_ptr<ChildProcess>(new ChildProcess(std::make_unique<Impl>(Impl{std::move(core)})));
}

pid_t ChildProcess::pid() const { return impl_->core->pid(); }

bool ChildProcess::isRunning() const { return !impl_->core->status(); }

std::optional<int> ChildProcess::exitStatus() const { return impl_->core->status(); }

bool ChildProcess::sendSignal(int signal) { return impl_->core->sendSignal(signal); }

void ChildProcess::terminate(std::chrono::milliseconds grace) { impl_->core->terminate(grace); }

bool ChildProcess::waitFor(std::chrono::milliseconds timeout) { return impl_->core->waitFor(timeout); }

void ChildProcess::terminateAndWait(std::chrono::milliseconds grace) {
  auto& core = *impl_->core;
  if (!core.sendSignal(SIGTERM)) return;
  if (core.waitFor(grace)) return;
  core.sendSignal(SIGKILL);
  while (!core.waitFor(std::chrono::hours(1))) {
  }
}

namespace {
// A named initiation: GCC 12 miscompiles a capturing lambda inside a co_await
// expression (the capture is destroyed twice).
struct InitiateWait {
  template <class Handler>
  void operator()(Handler handler, const std::shared_ptr<Core>& core) const {
    core->addWaiter(std::move(handler));
  }
};
}  // namespace

asio::awaitable<int> ChildProcess::asyncWait() {
  std::shared_ptr<Core> core = impl_->core;
  const int status =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(InitiateWait{}, asio::use_awaitable, core);
  co_return status;
}

asio::awaitable<ProcessResult> runProcess(ProcessSpec spec, std::chrono::milliseconds timeout,
                                          std::chrono::milliseconds grace) {
  struct Collected {
    std::string out;
    std::string err;
    std::atomic<bool> timedOut{false};
  };
  auto collected = std::make_shared<Collected>();
  ProcessResult result;
  auto child = ChildProcess::start(
      spec,
      {[collected](std::string_view chunk) { collected->out.append(chunk); },
       [collected](std::string_view chunk) { collected->err.append(chunk); }, nullptr},
      result.error);
  if (!child) co_return result;
  result.started = true;

  // The time-out lives on the I/O thread, like the child's own watch.
  auto timer = std::make_shared<std::optional<asio::steady_timer>>();
  asio::post(ioContext(), [timer, weak = std::weak_ptr<ChildProcess>(child), collected, timeout, grace] {
    timer->emplace(ioContext(), timeout);
    (*timer)->async_wait([weak, collected, grace](const asio::error_code& ec) {
      if (ec) return;
      if (auto process = weak.lock(); process && process->isRunning()) {
        collected->timedOut = true;
        process->terminate(grace);
      }
    });
  });
  result.status = co_await child->asyncWait();
  asio::post(ioContext(), [timer] {
    if (*timer) (*timer)->cancel();
  });
  // The handlers ran before the exit was reported, on the I/O thread; the
  // completion's post orders them before this point.
  result.timedOut = collected->timedOut;
  result.out = std::move(collected->out);
  result.err = std::move(collected->err);
  co_return result;
}

// Runs on the calling thread alone, so it works with the I/O thread busy or stopped.
ProcessResult runProcessSync(ProcessSpec spec, std::chrono::milliseconds timeout, std::chrono::milliseconds grace) {
  ProcessResult result;
  Spawned child;
  if ((result.error = spawn(spec, child))) return result;
  result.started = true;

  std::array<char, kChunk> buffer;
  std::string* sinks[2] = {&result.out, &result.err};
  Fd* streams[2] = {&child.out, &child.err};
  const auto read = [&](int i, std::size_t limit) {
    if (readAvailable(streams[i]->get(), buffer.data(), limit,
                      [&](std::string_view chunk) { sinks[i]->append(chunk); }) == ReadState::ended) {
      streams[i]->reset();
    }
  };

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::optional<Clock::time_point> killAt;
  for (;;) {
    pollfd fds[3] = {{child.pidfd.get(), POLLIN, 0}, {child.out.get(), POLLIN, 0}, {child.err.get(), POLLIN, 0}};
    const auto next = killAt.value_or(deadline);
    const bool killed = result.timedOut && !killAt;
    ::poll(fds, 3, killed ? -1 : pollMillis(next - Clock::now()));
    for (int i = 0; i < 2; ++i) {
      if (fds[i + 1].fd >= 0 && fds[i + 1].revents) read(i, kReadPerWakeup);
    }
    if (fds[0].revents) {
      if (auto status = reapIfExited(child.pidfd.get())) {
        result.status = *status;
        break;
      }
    }
    const auto now = Clock::now();
    if (!result.timedOut && now >= deadline) {
      result.timedOut = true;
      pidfdSendSignal(child.pidfd.get(), SIGTERM);
      killAt = now + grace;
    } else if (killAt && now >= *killAt) {
      pidfdSendSignal(child.pidfd.get(), SIGKILL);
      killAt.reset();
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (*streams[i]) read(i, kDrainAtExit);
  }
  return result;
}

}  // namespace quorvane
