#pragma once
// Child processes: posix_spawn of an absolute path with an argument list (never
// a shell), stdin from /dev/null, stdout and stderr drained while the child
// runs (to pipes, or to a pseudo-terminal where line buffering matters, or to
// /dev/null). In the child every descriptor >= 3 is closed and signal
// dispositions and the mask are reset. Exit is observed through a pidfd, so a
// grandchild that keeps the pipe open never hides it, and the child is always
// reaped. Signals go through the pidfd, so a recycled pid is never hit.
#include <asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvane {

struct ProcessSpec {
  enum class Output { pipes, pseudoTerminal, discard };
  std::string path;               // absolute path of the tool
  std::vector<std::string> args;  // arguments after argv[0]
  // pipes: stdout and stderr each to its own pipe. pseudoTerminal: both to one
  // terminal (lines end in "\r\n"; the end reads as EIO). discard: /dev/null.
  Output output = Output::pipes;
  // Standard error to /dev/null whatever `output` says: for tools whose
  // output is parsed, where an error text must never pass for output.
  bool discardStandardError = false;
};

class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
 public:
  // Handlers run on the I/O thread, in the order the bytes arrived. With a
  // pseudo-terminal all output goes to onStdout.
  using OutputHandler = std::function<void(std::string_view chunk)>;
  // status: the exit code, or 128 + the signal number for a child ended by a signal.
  using ExitHandler = std::function<void(int status)>;

  struct Handlers {
    OutputHandler onStdout;
    OutputHandler onStderr;
    // Called once on the I/O thread after the child is reaped and the output
    // that was readable at that moment has been delivered.
    ExitHandler onExit;
  };

  // Starts the child. On failure returns nullptr and sets error (a missing or
  // non-executable path fails here, not through the exit handler).
  static std::shared_ptr<ChildProcess> start(const ProcessSpec& spec, Handlers handlers, std::error_code& error);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const;
  // Thread-safe.
  bool isRunning() const;
  std::optional<int> exitStatus() const;

  // Sends a signal through the pidfd; false once the child has been reaped.
  bool sendSignal(int signal);
  // SIGTERM now, SIGKILL when the child is still running after grace. Returns at once.
  void terminate(std::chrono::milliseconds grace = std::chrono::seconds(1));
  // Blocks the calling thread until the child has exited or the time is up;
  // true when it exited. Works from any thread, also the main thread.
  bool waitFor(std::chrono::milliseconds timeout);
  // SIGTERM, wait up to grace, then SIGKILL and wait until reaped. Blocks.
  void terminateAndWait(std::chrono::milliseconds grace = std::chrono::seconds(1));
  // Resumes the awaiting coroutine on its own executor with the exit status.
  asio::awaitable<int> asyncWait();

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A whole run with its collected output.
struct ProcessResult {
  bool started = false;       // false: the tool could not be started (see error)
  bool timedOut = false;      // ended by us after the time-out
  int status = -1;            // as ChildProcess::ExitHandler
  std::string out;            // stdout (or the terminal's output)
  std::string err;            // stderr
  std::error_code error;
  bool succeeded() const { return started && !timedOut && status == 0; }
};

// Runs the tool to its end. After timeout it is terminated (SIGTERM, then
// SIGKILL after grace) and the result says timedOut. The awaiting coroutine
// resumes on its own executor; nothing blocks the main thread.
asio::awaitable<ProcessResult> runProcess(ProcessSpec spec, std::chrono::milliseconds timeout,
                                          std::chrono::milliseconds grace = std::chrono::seconds(1));
// The same, blocking the calling thread (the start-up and termination paths).
ProcessResult runProcessSync(ProcessSpec spec, std::chrono::milliseconds timeout,
                             std::chrono::milliseconds grace = std::chrono::seconds(1));

}  // namespace quorvane
