#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app/EarlierInstances.h"
#include "support/TestSupport.h"

using namespace quorvane;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// A stand-in for /proc: one folder per process with its exe link, status and
// stat (whose field 22 is the start time, in clock ticks since boot).
class FakeProc {
 public:
  void add(const std::string& name, const std::string& exe, std::optional<uid_t> uid,
           std::optional<unsigned long long> startTime = 1000) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    if (!exe.empty()) fs::create_symlink(exe, dir / "exe");
    if (uid) {
      test::writeFile(dir / "status", "Name:\tquorvane\nUmask:\t0022\nUid:\t" + std::to_string(*uid) + "\t" +
                                           std::to_string(*uid) + "\t0\t0\nGid:\t0\t0\t0\t0\n");
    }
    if (startTime) {
      // The name in parentheses may hold spaces and parentheses of its own.
      std::string stat = name + " (quor (v) ane) S 1 " + name + " " + name + " 0 -1 4194560";
      for (int field = 10; field <= 21; ++field) stat += " 0";
      stat += " " + std::to_string(*startTime) + " 123456 789 18446744073709551615\n";
      test::writeFile(dir / "stat", stat);
    }
  }
  const fs::path& root() const { return root_.path(); }

 private:
  test::TempDir root_;
};

TEST(EarlierInstances, OnlyEarlierStartsOfTheSameUserAndExecutableAreFound) {
  FakeProc proc;
  const std::string app = "/opt/quorvane/build/quorvane";
  proc.add("100", app, 1000, 5000);               // ourselves
  proc.add("7", app, 1000, 4000);                 // an earlier instance
  proc.add("31", app + " (deleted)", 1000, 4999); // an instance of a binary rebuilt since
  proc.add("99", app, 1000, 5000);                // started on the same tick, lower pid: earlier
  proc.add("101", app, 1000, 5000);               // started on the same tick, higher pid: later
  proc.add("8", app, 1000, 5001);                 // started later, under a lower pid (pids wrap)
  proc.add("12", app, 0, 4000);                   // root's instance
  proc.add("13", "/usr/bin/sleep", 1000, 4000);   // another program
  proc.add("14", app + "-helper", 1000, 4000);    // a name that merely starts the same
  proc.add("15", "", 1000, 4000);                 // exe unreadable (a zombie, a kernel thread)
  proc.add("16", app, std::nullopt, 4000);        // status unreadable
  proc.add("17", app, 1000, std::nullopt);        // stat unreadable: gone meanwhile
  proc.add("18", app, 1000, std::nullopt);        // stat opens but its read fails: reaped meanwhile
  fs::create_directory(proc.root() / "18" / "stat");
  proc.add("self", app, 1000, 4000);              // not a process folder
  proc.add("2x", app, 1000, 4000);

  EXPECT_EQ(findInstances(proc.root(), app, 1000, 100), (std::vector<pid_t>{7, 31, 99}));
  EXPECT_EQ(findInstances(proc.root(), app, 0, 100), (std::vector<pid_t>{12}));
  // Each of two starts on the same tick finds only the other when it is the later one.
  EXPECT_EQ(findInstances(proc.root(), app, 1000, 101), (std::vector<pid_t>{7, 31, 99, 100}));
  EXPECT_EQ(findInstances(proc.root(), app, 1000, 99), (std::vector<pid_t>{7, 31}));
  // Without a known executable or start time of our own nothing matches.
  EXPECT_TRUE(findInstances(proc.root(), "", 1000, 100).empty());
  EXPECT_TRUE(findInstances(proc.root(), app, 1000, 555).empty());
}

TEST(EarlierInstances, OwnExecutableIsReadWithoutTheDeletedMark) {
  EXPECT_EQ(processExecutable("/proc", ::getpid()), fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(processExecutable("/proc", 0), "");
}

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

int endingSignal(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST(EarlierInstances, ATerminateRequestComesFirstAndOnlyThoseStillRunningAreForced) {
  // One instance ends on the request; the other ignores it.
  const pid_t polite = spawn({"/bin/sleep", "30"});
  const test::TempDir dir;
  const auto ready = dir / "ready";
  const auto stubborn = test::writeScript(dir / "stubborn", "trap '' TERM\ntouch " + ready.string() +
                                                                "\nwhile :; do sleep 0.05; done");
  const pid_t deaf = spawn({"/bin/bash", stubborn.string()});
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(ready); }, std::chrono::seconds(20)));

  const auto forced = endInstances({polite, deaf});
  EXPECT_EQ(endingSignal(polite), SIGTERM);
  EXPECT_EQ(endingSignal(deaf), SIGKILL);
  EXPECT_NE(std::find(forced.begin(), forced.end(), deaf), forced.end());
}

TEST(EarlierInstances, AProcessAlreadyGoneIsSkipped) {
  const pid_t gone = spawn({"/bin/true"});
  int status = 0;
  ::waitpid(gone, &status, 0);
  EXPECT_TRUE(endInstances({gone}, std::chrono::milliseconds(0), std::chrono::milliseconds(0)).empty());
}

}  // namespace
