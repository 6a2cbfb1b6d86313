/*
 * Tests the system log writer. Each entry goes to stderr as one line, either "[CATEGORY] message"
 * or plain text, and that output can be switched off. A copy also goes to syslog under the
 * application's identifier. StderrCapture points descriptor 2 at a pipe drained by a thread until
 * finish restores it. Long lines written by many threads at once are checked to arrive whole, and
 * the syslog copy is caught in a forked child that binds its own /dev/log.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/SystemLog.h"

using namespace quorvane;

namespace {

// Sends everything written to fd 2 into a pipe drained by a thread, until
// finish() puts the real stderr back and returns what was written.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    readEnd_ = fds[0];
    // The duplicate keeps the real stderr open so finish can put it back.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    // The thread drains the pipe while the test writes, so writers never stall on a full pipe.
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const auto n = ::read(readEnd_, buffer, sizeof buffer);
        // read returns 0 only after every write end is closed, and finish brings that about by
        // restoring descriptor 2.
        if (n <= 0) break;
        text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~StderrCapture() { finish(); }

  std::string finish() {
    // saved_ marks whether the capture is active. Resetting it to -1 means that after an explicit
    // finish, the destructor's call only returns the text.
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);  // drops the last write end of the pipe
      ::close(saved_);
      saved_ = -1;
      // Joining first ensures every captured byte is in text_ before it is returned, and that the
      // reader thread no longer touches it.
      reader_.join();
      ::close(readEnd_);
    }
    return text_;
  }

 private:
  int readEnd_ = -1;
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

TEST(SystemLog, WritesTheBracketedLineToStderrUnlessSwitchedOff) {
  StderrCapture capture;
  systemLogWrite(SystemLogType::info, "BRIDGE", "Relay listening on 127.0.0.1:62078");
  systemLogWrite(SystemLogType::error, "NETWORK", "");
  systemLogWritePlain(SystemLogType::debug, "plain text, 100 % of it");
  // Output is switched back on before the end, so the last line shows that stderr writing resumes.
  systemLogSetStderrEnabled(false);
  systemLogWrite(SystemLogType::info, "SYSTEM", "not on stderr");
  systemLogSetStderrEnabled(true);
  systemLogWrite(SystemLogType::info, "SYSTEM", "back on stderr");
  // An empty message still gets its tag and the space after it, and the plain form has no tag. The
  // percent sign comes through unchanged, so the text is not used as a format string.
  EXPECT_EQ(capture.finish(),
            "[BRIDGE] Relay listening on 127.0.0.1:62078\n"
            "[NETWORK] \n"
            "plain text, 100 % of it\n"
            "[SYSTEM] back on stderr\n");
}

// Lines longer than a pipe's atomic write size, from many threads at once,
// must still arrive one whole line after another.
TEST(SystemLog, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 50;
  // Each line is over 10000 bytes, well above the pipe's atomic write size of 4096 on Linux, so a
  // line written in several pieces could be interleaved with others.
  constexpr std::size_t kBodyLength = 10000;

  StderrCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string body(kBodyLength, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesPerThread; ++i) systemLogWrite(SystemLogType::info, "T" + std::to_string(t), body);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string text = capture.finish();

  std::vector<int> linesPerThread(kThreads, 0);
  std::istringstream lines(text);
  std::string line;
  int broken = 0;
  while (std::getline(lines, line)) {
    // The thread number sits at index 2, right after "[T", and is one digit since kThreads is 8. A
    // line of 3 bytes or fewer gets -1.
    const int t = line.size() > 3 ? line[2] - '0' : -1;
    // A line counts as whole only when it equals one thread's tag and body exactly; any
    // interleaving or cut line counts as broken.
    const bool whole = t >= 0 && t < kThreads && line == "[T" + std::to_string(t) + "] " +
                                                              std::string(kBodyLength, static_cast<char>('a' + t));
    if (!whole) {
      ++broken;
      continue;
    }
    ++linesPerThread[t];
  }
  EXPECT_EQ(broken, 0);
  // Beyond being whole, all 50 lines of every thread must have arrived.
  EXPECT_EQ(linesPerThread, std::vector<int>(kThreads, kLinesPerThread));
}

// The system-log copy carries the application's identifier. A child process
// gets a private /dev with its own /dev/log socket and reports the datagram
// that syslog(3) sent there.
TEST(SystemLog, SyslogMessagesCarryTheApplicationIdent) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // A new mount namespace with private propagation lets the child mount a tmpfs over /dev
    // without touching the host's /dev. Exit code 77 tells the parent this is not possible here.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) {
      ::_exit(77);
    }
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    // Exit code 78 is not the skip code, so the parent's exit-status assertion fails on it.
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(78);
    // The five-second receive timeout keeps the child from hanging if no datagram arrives.
    timeval wait{5, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // Only the syslog copy matters in the child, so its stderr output is switched off.
    systemLogSetStderrEnabled(false);
    systemLogWrite(SystemLogType::error, "DEVICE", "ident check");
    char buffer[1024];
    const auto n = ::recv(sock, buffer, sizeof buffer, 0);
    // The raw datagram is passed to the parent through the pipe.
    if (n > 0) [[maybe_unused]] auto ignored = ::write(report[1], buffer, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(report[1]);
  std::string datagram;
  char buffer[1024];
  // Reading runs until end of file, which comes once the child has exited and its write end is
  // closed.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) datagram.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The identifier is followed by the child's process id in brackets, which the parent knows from
  // fork's return value.
  EXPECT_NE(datagram.find("com.quorvane.Quorvane[" + std::to_string(child) + "]: [DEVICE] ident check"),
            std::string::npos)
      << datagram;
  // LOG_USER | LOG_ERR
  EXPECT_EQ(datagram.rfind("<11>", 0), 0u) << datagram;
}

}  // namespace
