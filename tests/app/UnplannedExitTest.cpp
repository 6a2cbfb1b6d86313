#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/UnplannedExit.h"

using namespace quorvane;

namespace {

int reportFd = -1;
void report(const char* text) { (void)!::write(reportFd, text, std::char_traits<char>::length(text)); }
extern "C" void reportAtExit() { report("atexit;"); }

struct Outcome {
  int status = -1;
  std::string reported;
};

// Runs `body` in a child that ends with exit(7), a handler registered first
// as every library's would be; returns its status and what it reported.
template <typename Body>
Outcome inChild(Body body) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    reportFd = ends[1];
    std::atexit(reportAtExit);
    body();
    std::exit(7);
  }
  ::close(ends[1]);
  Outcome outcome;
  char buffer[256];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) outcome.reported.append(buffer, n);
  ::close(ends[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  return outcome;
}

TEST(UnplannedExit, AnExitWhileArmedRunsTheWorkOnceAndKeepsItsStatus) {
  const Outcome armed = inChild([] { UnplannedExit::arm([] { report("work;"); }); });
  EXPECT_EQ(armed.status, 7);
  // Nothing registered before it runs: no static destructor may meet a thread still at work.
  EXPECT_EQ(armed.reported, "work;");

  const Outcome replaced = inChild([] {
    UnplannedExit::arm([] { report("first;"); });
    UnplannedExit::arm([] { report("second;"); });
  });
  EXPECT_EQ(replaced.status, 7);
  EXPECT_EQ(replaced.reported, "second;");

  const Outcome disarmed = inChild([] {
    UnplannedExit::arm([] { report("work;"); });
    UnplannedExit::disarm();
  });
  EXPECT_EQ(disarmed.status, 7);
  EXPECT_EQ(disarmed.reported, "atexit;");
}

}  // namespace
