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

// A stand-in for /proc: one folder per process with its exe link and status.
class FakeProc {
 public:
  void add(const std::string& name, const std::string& exe, std::optional<uid_t> uid) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    if (!exe.empty()) fs::create_symlink(exe, dir / "exe");
    if (uid) {
      test::writeFile(dir / "status", "Name:\tquorvane\nUmask:\t0022\nUid:\t" + std::to_string(*uid) + "\t" +
                                           std::to_string(*uid) + "\t0\t0\nGid:\t0\t0\t0\t0\n");
    }
  }
  const fs::path& root() const { return root_.path(); }

 private:
  test::TempDir root_;
};

TEST(EarlierInstances, OnlyOtherProcessesOfTheSameUserAndExecutableAreFound) {
  FakeProc proc;
  const std::string app = "/opt/quorvane/build/quorvane";
  proc.add("100", app, 1000);                     // ourselves
  proc.add("7", app, 1000);                       // an earlier instance
  proc.add("31", app + " (deleted)", 1000);       // an instance of a binary rebuilt since
  proc.add("12", app, 0);                         // root's instance
  proc.add("13", "/usr/bin/sleep", 1000);         // another program
  proc.add("14", app + "-helper", 1000);          // a name that merely starts the same
  proc.add("15", "", 1000);                       // exe unreadable (a zombie, a kernel thread)
  proc.add("16", app, std::nullopt);              // status unreadable
  proc.add("self", app, 1000);                    // not a process folder
  proc.add("2x", app, 1000);

  EXPECT_EQ(findInstances(proc.root(), app, 1000, 100), (std::vector<pid_t>{7, 31}));
  EXPECT_EQ(findInstances(proc.root(), app, 0, 100), (std::vector<pid_t>{12}));
  // Without a known executable of our own nothing matches.
  EXPECT_TRUE(findInstances(proc.root(), "", 1000, 100).empty());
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
