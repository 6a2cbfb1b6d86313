/*
 * Tests ChildProcess and the runProcessSync and runProcess helpers, which start an absolute-path
 * program from a ProcessSpec in pipes, pseudo-terminal or discard mode. ChildProcess delivers
 * output chunks and the exit status to handlers on the I/O thread; exitStatus, waitFor, terminate,
 * terminateAndWait and asyncWait let callers wait or end the child. ChildRun gathers what the
 * handlers report under a mutex. The tests check the child's descriptors, signal state and stdin,
 * exits hidden by grandchildren, kill after a grace period, waiting without the I/O thread, large
 * and terminal output, start failures, time-outs, destruction mid-run, and that nothing leaks.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/ChildProcess.h"
#include "platform/Executors.h"
#include "support/TestSupport.h"

using namespace quorvane;
using namespace std::chrono_literals;

namespace {

// Runs the script through /bin/sh -c; output defaults to separate pipes.
ProcessSpec shell(const std::string& script, ProcessSpec::Output output = ProcessSpec::Output::pipes) {
  return ProcessSpec{"/bin/sh", {"-c", script}, output};
}

// Collects what a child's handlers report; handlers run on the I/O thread.
struct ChildRun {
  // Guards out, err, status and exitCalls, which handlers write on the I/O thread while the test
  // thread reads them.
  std::mutex mutex;
  std::string out;
  std::string err;
  std::optional<int> status;
  int exitCalls = 0;
  // Set from ChildProcess::start; null when the start failed, with the reason in error.
  std::shared_ptr<ChildProcess> child;
  std::error_code error;

  // Runs f under the mutex and returns whatever f returns.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(mutex);
    return f();
  }

  // Handlers hold only a weak_ptr, because ChildRun owns the child and the child owns the
  // handlers; a strong capture would keep both alive forever. Once the ChildRun is gone, a late
  // callback does nothing.
  static std::shared_ptr<ChildRun> start(const ProcessSpec& spec) {
    auto run = std::make_shared<ChildRun>();
    std::weak_ptr<ChildRun> weak = run;
    run->child = ChildProcess::start(
        spec,
        {[weak](std::string_view chunk) {
           if (auto r = weak.lock()) r->locked([&] { r->out.append(chunk); });
         },
         [weak](std::string_view chunk) {
           if (auto r = weak.lock()) r->locked([&] { r->err.append(chunk); });
         },
         [weak](int status) {
           if (auto r = weak.lock()) r->locked([&] {
             r->status = status;
             ++r->exitCalls;
           });
         }},
        run->error);
    return run;
  }
  // status is set only by the exit handler, so it marks that onExit has run.
  bool exited() {
    return locked([&] { return status.has_value(); });
  }
  std::string output() {
    return locked([&] { return out; });
  }
  bool waitExit(std::chrono::milliseconds timeout = 5s) {
    return test::waitUntil([&] { return exited(); }, timeout);
  }
};

// Starts the awaitable on the main executor and waits for its result. On time-out the EXPECT fails
// and T{} is returned.
template <class T>
T runOnMain(asio::awaitable<T> work, std::chrono::milliseconds timeout = 10s) {
  std::optional<T> result;
  asio::co_spawn(
      mainExecutor(), [&]() -> asio::awaitable<void> { result = co_await std::move(work); }, asio::detached);
  EXPECT_TRUE(test::waitUntil([&] { return result.has_value(); }, timeout));
  return result.value_or(T{});
}

// Signal 0 only probes existence; ESRCH means no such process, so an unreaped zombie still counts
// as present.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

// The exit code 3 reaches both the handler and exitStatus, onExit runs exactly once, and a reaped
// child can no longer be signalled.
TEST(ChildProcess, StdoutAndStderrAreSeparateAndStatusIsReported) {
  auto run = ChildRun::start(shell("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(run->child) << run->error.message();
  ASSERT_TRUE(run->waitExit());
  EXPECT_EQ(run->out, "out\n");
  EXPECT_EQ(run->err, "err\n");
  EXPECT_EQ(run->status, 3);
  EXPECT_EQ(run->child->exitStatus(), 3);
  EXPECT_FALSE(run->child->isRunning());
  EXPECT_FALSE(run->child->sendSignal(SIGTERM));  // reaped
  EXPECT_EQ(run->exitCalls, 1);
}

// Arguments reach the program unchanged: "$0" keeps its space and "$1" keeps "$HOME;x" unexpanded.
// "$2" is empty, and cat reads the empty stdin and ends at once, so "end" follows.
TEST(ChildProcess, ArgumentsArePassedWithoutAShellAndStdinIsNull) {
  auto run = ChildRun::start({"/bin/sh", {"-c", "printf '%s|' \"$0\" \"$1\" \"$2\"; cat; echo end", "a b", "$HOME;x"}});
  ASSERT_TRUE(run->child);
  ASSERT_TRUE(run->waitExit());
  EXPECT_EQ(run->out, "a b|$HOME;x||end\n");
}

TEST(ChildProcess, ChildNeverInheritsOurListeningSocket) {
  // A raw socket without close-on-exec, as Asio makes them.
  auto listener = test::openInheritableListener();
  ASSERT_TRUE(listener);
  const std::string socketLink = listener->link;

  // The child's own descriptor table, read from here while it runs (a busy shell, not an exec'd
  // tool: the dynamic loader of a fresh program briefly holds descriptor 3 open).
  auto run = ChildRun::start(shell("echo ready; while :; do :; done"));
  ASSERT_TRUE(run->child);
  // Waiting for "ready" makes sure the shell is in its loop before its table is read.
  ASSERT_TRUE(test::waitUntil([&] { return run->output() == "ready\n"; }));
  auto table = test::descriptorTable(run->child->pid());
  run->child->terminateAndWait(1s);
  std::string listing;
  for (const auto& [fd, target] : table) listing += fd + " -> " + target + "\n";
  // Exactly descriptors 0, 1 and 2: stdin is /dev/null, and rfind at position 0 checks that stdout
  // and stderr are pipes.
  EXPECT_EQ(table.size(), 3u) << listing;
  EXPECT_EQ(table["0"], "/dev/null");
  EXPECT_EQ(table["1"].rfind("pipe:", 0), 0u);
  EXPECT_EQ(table["2"].rfind("pipe:", 0), 0u);
  for (const auto& [fd, target] : table) EXPECT_NE(target, socketLink) << fd;

  // The same through runProcessSync, listed by the shell's own child (no exec of the last command).
  const auto sync = runProcessSync(shell("ls -l /proc/$$/fd; true"), 5s);
  listener.reset();
  EXPECT_TRUE(sync.succeeded());
  EXPECT_EQ(sync.out.find(socketLink), std::string::npos) << sync.out;
  // No descriptor 3 may be listed, whatever it points to.
  EXPECT_EQ(sync.out.find(" 3 -> "), std::string::npos) << sync.out;
  EXPECT_NE(sync.out.find(" 0 -> /dev/null"), std::string::npos) << sync.out;
}

TEST(ChildProcess, SignalDispositionsAndMaskAreReset) {
  // The test binary ignores SIGPIPE; block SIGUSR1 here too: the child has neither.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
  // grep prints its own SigBlk and SigIgn masks; both the handler-based and the synchronous spawn
  // happen while SIGUSR1 is blocked here.
  auto run = ChildRun::start({"/bin/grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}});
  const auto sync = runProcessSync({"/bin/grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}}, 5s);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(run->child);
  ASSERT_TRUE(run->waitExit());
  for (const std::string& out : {run->out, sync.out}) {
    // All-zero masks mean the child blocks and ignores no signal.
    EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  }
}

TEST(ChildProcess, GrandchildHoldingThePipeDoesNotHideTheExit) {
  // The backgrounded sleep inherits the pipes and outlives the shell, so end of output cannot
  // signal the exit. The shell writes the sleep's pid ($!) to stderr for cleanup.
  auto run = ChildRun::start(shell("sleep 300 & echo hi; echo $! >&2"));
  ASSERT_TRUE(run->child);
  ASSERT_TRUE(run->waitExit(10s));
  EXPECT_EQ(run->out, "hi\n");
  EXPECT_EQ(run->status, 0);
  const int grandchild = std::atoi(run->err.c_str());
  ASSERT_GT(grandchild, 0);
  // The exit was seen while the grandchild still held the pipe open.
  EXPECT_FALSE(processGone(grandchild));
  ::kill(grandchild, SIGKILL);
}

// The shell ignores SIGTERM, so terminate(100ms) must follow up with SIGKILL after the grace
// period. Status 128 + signal number marks death by that signal, and 90ms allows for timer slack.
TEST(ChildProcess, ChildIgnoringTermIsKilledAfterGrace) {
  auto run = ChildRun::start(shell("trap '' TERM; echo ready; while :; do sleep 0.05; done"));
  ASSERT_TRUE(run->child);
  ASSERT_TRUE(test::waitUntil([&] { return run->output() == "ready\n"; }));
  const auto before = std::chrono::steady_clock::now();
  run->child->terminate(100ms);
  ASSERT_TRUE(run->waitExit(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 90ms);
  EXPECT_EQ(run->status, 128 + SIGKILL);
}

// terminateAndWait returns only after the child is reaped, so exitStatus is already set on return,
// while onExit arrives later on the I/O thread.
TEST(ChildProcess, TerminateAndWaitBlocksUntilReaped) {
  auto run = ChildRun::start(shell("trap '' TERM; echo ready; while :; do sleep 0.05; done"));
  ASSERT_TRUE(run->child);
  ASSERT_TRUE(test::waitUntil([&] { return run->output() == "ready\n"; }));
  run->child->terminateAndWait(50ms);
  EXPECT_FALSE(run->child->isRunning());
  EXPECT_EQ(run->child->exitStatus(), 128 + SIGKILL);
  EXPECT_TRUE(run->waitExit());  // onExit still follows on the I/O thread
  EXPECT_EQ(run->status, 128 + SIGKILL);

  // exec makes sleep itself receive SIGTERM, so the status is 128 + SIGTERM.
  auto plain = ChildRun::start(shell("exec sleep 10"));
  ASSERT_TRUE(plain->child);
  plain->child->terminateAndWait(2s);
  EXPECT_EQ(plain->child->exitStatus(), 128 + SIGTERM);
}

// With the I/O thread stopped, waitFor and runProcessSync must still reap children themselves and
// leave no zombie. Once the thread restarts, buffered output and onExit are still delivered, each
// exit once.
TEST(ChildProcess, WaitForWorksWithoutTheIoThread) {
  stopIoThread();
  auto run = ChildRun::start(shell("echo done; exit 7"));
  ASSERT_TRUE(run->child);
  EXPECT_TRUE(run->child->waitFor(5s));
  EXPECT_EQ(run->child->exitStatus(), 7);
  EXPECT_TRUE(test::zombieChildren().empty());
  const auto sync = runProcessSync(shell("echo sync"), 5s);
  EXPECT_EQ(sync.out, "sync\n");

  auto slow = ChildRun::start(shell("exec sleep 10"));
  ASSERT_TRUE(slow->child);
  // 20ms is far too short for sleep 10, so waitFor reports false.
  EXPECT_FALSE(slow->child->waitFor(20ms));
  slow->child->terminateAndWait(1s);
  EXPECT_EQ(slow->child->exitStatus(), 128 + SIGTERM);
  startIoThread();
  // The I/O path then catches up: output delivered, onExit called once.
  ASSERT_TRUE(run->waitExit());
  EXPECT_EQ(run->out, "done\n");
  EXPECT_EQ(run->status, 7);
  ASSERT_TRUE(slow->waitExit());
}

TEST(ChildProcess, LargeOutputIsDrainedWhileRunning) {
  // A background writer fills stderr while the foreground fills stdout with 4,000,000 bytes each.
  // If either pipe were not drained during the run, a writer would block on a full pipe and the
  // child would never exit.
  const std::size_t size = 4'000'000;
  const auto script = "head -c " + std::to_string(size) + " /dev/zero >&2 & head -c " + std::to_string(size) +
                      " /dev/zero; wait";
  auto run = ChildRun::start(shell(script));
  ASSERT_TRUE(run->child);
  ASSERT_TRUE(run->waitExit(10s));
  EXPECT_EQ(run->out.size(), size);
  EXPECT_EQ(run->err.size(), size);
  EXPECT_EQ(run->status, 0);

  const auto sync = runProcessSync(shell(script), 10s);
  EXPECT_TRUE(sync.succeeded());
  EXPECT_EQ(sync.out.size(), size);
  EXPECT_EQ(sync.err.size(), size);
}

TEST(ChildProcess, PseudoTerminalDeliversCrLfLinesAndEnds) {
  // Under a pseudo-terminal stdout is a terminal, so "tty" prints first. stderr goes to the same
  // terminal, so "two" arrives in out and err stays empty, and line ends become CRLF.
  const auto script = "[ -t 1 ] && echo tty; echo one; printf 'a\\tb\\n'; echo two >&2";
  auto run = ChildRun::start(shell(script, ProcessSpec::Output::pseudoTerminal));
  ASSERT_TRUE(run->child);
  ASSERT_TRUE(run->waitExit());
  EXPECT_EQ(run->out, "tty\r\none\r\na\tb\r\ntwo\r\n");
  EXPECT_EQ(run->err, "");
  EXPECT_EQ(run->status, 0);

  const auto sync = runProcessSync(shell(script, ProcessSpec::Output::pseudoTerminal), 5s);
  EXPECT_TRUE(sync.succeeded());
  EXPECT_EQ(sync.out, "tty\r\none\r\na\tb\r\ntwo\r\n");
}

TEST(ChildProcess, StandardErrorCanGoNowhereWhileOutputIsRead) {
  // discardStandardError drops stderr in both modes: "error" never arrives, and stderr is no
  // terminal, so "tty-err" is never printed.
  for (const auto output : {ProcessSpec::Output::pipes, ProcessSpec::Output::pseudoTerminal}) {
    const bool terminal = output == ProcessSpec::Output::pseudoTerminal;
    SCOPED_TRACE(terminal ? "terminal" : "pipes");
    auto spec = shell("echo one; echo error >&2; [ -t 2 ] && echo tty-err; echo two", output);
    spec.discardStandardError = true;
    const std::string expected = terminal ? "one\r\ntwo\r\n" : "one\ntwo\n";

    auto run = ChildRun::start(spec);
    ASSERT_TRUE(run->child);
    ASSERT_TRUE(run->waitExit());
    EXPECT_EQ(run->out, expected);
    EXPECT_EQ(run->err, "");

    const auto sync = runProcessSync(spec, 5s);
    EXPECT_TRUE(sync.succeeded());
    EXPECT_EQ(sync.out, expected);
    EXPECT_EQ(sync.err, "");
  }
}

TEST(ChildProcess, DiscardSendsOutputNowhere) {
  // In discard mode neither handler receives anything, and stdout is not a terminal.
  auto run = ChildRun::start(shell("echo out; echo err >&2; [ -t 1 ] || echo notty", ProcessSpec::Output::discard));
  ASSERT_TRUE(run->child);
  ASSERT_TRUE(run->waitExit());
  EXPECT_EQ(run->out, "");
  EXPECT_EQ(run->err, "");
  EXPECT_EQ(run->status, 0);
}

// A start fails without a child and with an error code: a missing file gives ENOENT, and a file
// without execute permission gives EACCES. A relative path is refused with some error, and both
// helpers report started false.
TEST(ChildProcess, MissingOrNonExecutableToolFailsStart) {
  std::error_code error;
  EXPECT_FALSE(ChildProcess::start({"/nonexistent/quorvane-tool", {}}, {}, error));
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);

  test::TempDir dir;
  const auto file = dir / "not-executable";
  test::writeFile(file, "#!/bin/sh\necho hi\n");
  error.clear();
  EXPECT_FALSE(ChildProcess::start({file.string(), {}}, {}, error));
  EXPECT_EQ(error, std::errc::permission_denied);

  error.clear();
  EXPECT_FALSE(ChildProcess::start({"sh", {"-c", "true"}}, {}, error));  // not absolute
  EXPECT_TRUE(error);

  const auto sync = runProcessSync({"/nonexistent/quorvane-tool", {}}, 1s);
  EXPECT_FALSE(sync.started);
  EXPECT_EQ(sync.error, std::errc::no_such_file_or_directory);
  const auto async = runOnMain(runProcess({"/nonexistent/quorvane-tool", {}}, 1s));
  EXPECT_FALSE(async.started);
  EXPECT_EQ(async.error, std::errc::no_such_file_or_directory);
}

TEST(ChildProcess, RunProcessCollectsOutputAndTimesOut) {
  // runProcess collects stdout and stderr separately.
  const auto ok = runOnMain(runProcess(shell("echo out; echo err >&2"), 5s));
  EXPECT_TRUE(ok.succeeded());
  EXPECT_FALSE(ok.timedOut);
  EXPECT_EQ(ok.out, "out\n");
  EXPECT_EQ(ok.err, "err\n");

  // The time-out runs from the spawn: it leaves the shell ample time to print
  // (and to set its trap) first, also on a loaded machine.
  const auto timeout = 1500ms;
  // The third argument is the grace period between SIGTERM and SIGKILL. exec lets sleep die from
  // SIGTERM, and output printed before the time-out is kept.
  const auto slow = runOnMain(runProcess(shell("echo started; exec sleep 60"), timeout, 100ms));
  EXPECT_TRUE(slow.started);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_FALSE(slow.succeeded());
  EXPECT_EQ(slow.status, 128 + SIGTERM);
  EXPECT_EQ(slow.out, "started\n");

  const auto stubborn =
      runProcessSync(shell("trap '' TERM; echo started; while :; do sleep 0.05; done"), timeout, 100ms);
  EXPECT_TRUE(stubborn.timedOut);
  EXPECT_EQ(stubborn.status, 128 + SIGKILL);
  EXPECT_EQ(stubborn.out, "started\n");
}

struct Seen {
  // -1 and false tell an unset result apart from a real one.
  int status = -1;
  bool onMain = false;
};

asio::awaitable<Seen> awaitExit(std::shared_ptr<ChildProcess> child) {
  Seen seen;
  // asyncWait yields the exit status; the thread is checked right after resumption.
  seen.status = co_await child->asyncWait();
  seen.onMain = isMainThread();
  co_return seen;
}

TEST(ChildProcess, AsyncWaitResumesOnTheMainThread) {
  // The 50ms sleep makes it likely the wait is pending before the exit happens.
  auto run = ChildRun::start(shell("sleep 0.05; exit 4"));
  ASSERT_TRUE(run->child);
  const auto seen = runOnMain(awaitExit(run->child));
  EXPECT_EQ(seen.status, 4);
  EXPECT_TRUE(seen.onMain);
  EXPECT_TRUE(run->exited());  // onExit ran before the waiter was resumed

  // After the exit has been handled, a wait completes at once, still on the main thread.
  const auto late = runOnMain(awaitExit(run->child));
  EXPECT_EQ(late.status, 4);
  EXPECT_TRUE(late.onMain);
}

TEST(ChildProcess, DestroyedWhileRunningIsStillReapedAndHandlersStop) {
  // The child speaks only once it has been let go, which is after its object is gone.
  test::TempDir dir;
  const auto go = dir / "go";
  // The shell loops until the file appears and only then prints "late".
  auto run = ChildRun::start(shell("while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; echo late"));
  ASSERT_TRUE(run->child);
  const pid_t pid = run->child->pid();
  // Releasing the object while the child still runs; its pid was taken first.
  run->child.reset();
  test::writeFile(go, "");
  // The child must still be reaped: processGone stays false for a zombie.
  ASSERT_TRUE(test::waitUntil([&] { return processGone(pid); }, 10s));
  // Time for any stray handler call, which must not come: no "late" output and no exit report.
  runMainFor(20ms);
  EXPECT_FALSE(run->exited());
  EXPECT_EQ(run->output(), "");
}

TEST(ChildProcess, HandlerMayDropTheLastReference) {
  // The handlers own the only reference; dropping it inside a handler destroys the object there.
  struct Holder {
    std::mutex mutex;
    std::shared_ptr<ChildProcess> child;
    std::atomic<int> stdoutCalls{0};
    std::atomic<int> exitCalls{0};
  };
  // The reference is dropped once in the exit handler and once in the first output handler.
  for (const bool inOutputHandler : {false, true}) {
    auto holder = std::make_shared<Holder>();
    std::weak_ptr<ChildProcess> watch;
    {
      std::lock_guard lock(holder->mutex);  // the handlers may run before start() has returned
      std::error_code error;
      holder->child = ChildProcess::start(shell("echo x; sleep 0.05; echo y"),
                                          {[holder, inOutputHandler](std::string_view) {
                                             ++holder->stdoutCalls;
                                             std::lock_guard lock(holder->mutex);
                                             // Resetting destroys the ChildProcess from inside its
                                             // own handler.
                                             if (inOutputHandler) holder->child.reset();
                                           },
                                           nullptr,
                                           [holder](int) {
                                             ++holder->exitCalls;
                                             std::lock_guard lock(holder->mutex);
                                             holder->child.reset();
                                           }},
                                          error);
      ASSERT_TRUE(holder->child);
      watch = holder->child;
    }
    ASSERT_TRUE(test::waitUntil([&] { return watch.expired(); }));
    if (inOutputHandler) {
      // Gone after the first chunk: neither the second chunk nor the exit is reported.
      runMainFor(150ms);
      EXPECT_EQ(holder->stdoutCalls, 1);
      EXPECT_EQ(holder->exitCalls, 0);
    } else {
      // At least one call, because "x" and "y" may arrive as one chunk or two.
      EXPECT_GE(holder->stdoutCalls, 1);
      EXPECT_EQ(holder->exitCalls, 1);
    }
  }
  // A child whose object was destroyed is still reaped.
  EXPECT_TRUE(test::waitUntil([] { return test::zombieChildren().empty(); }));
}

TEST(ChildProcess, ManySpawnsLeakNoDescriptorAndLeaveNoZombie) {
  // Warm up: whatever the first spawn allocates for good.
  runProcessSync(shell("true"), 5s);
  {
    auto warm = ChildRun::start(shell("true", ProcessSpec::Output::pseudoTerminal));
    ASSERT_TRUE(warm->waitExit());
  }
  // The descriptor count after warm-up is the baseline the end must return to.
  const int before = test::openDescriptorCount();
  const ProcessSpec::Output outputs[] = {ProcessSpec::Output::pipes, ProcessSpec::Output::pseudoTerminal,
                                         ProcessSpec::Output::discard};
  int spawned = 0;
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<std::shared_ptr<ChildRun>> runs;
    for (int i = 0; i < 15; ++i, ++spawned) {
      // spawned % 3 cycles through pipes, pseudo-terminal and discard; 10 batches of 15
      // handler-based and 5 synchronous spawns make 200.
      runs.push_back(ChildRun::start(shell("echo $$", outputs[spawned % 3])));
      ASSERT_TRUE(runs.back()->child);
    }
    for (int i = 0; i < 5; ++i, ++spawned) {
      const auto result = runProcessSync(shell("echo $$", outputs[spawned % 3]), 5s);
      EXPECT_TRUE(result.succeeded());
    }
    for (auto& run : runs) ASSERT_TRUE(run->waitExit());
  }
  EXPECT_EQ(spawned, 200);
  // The last references of the exit handling drop on the I/O thread just after onExit.
  EXPECT_TRUE(test::waitUntil([&] { return test::openDescriptorCount() == before; }, 2s))
      << test::openDescriptorCount() << " vs " << before;
  EXPECT_TRUE(test::zombieChildren().empty());
}
