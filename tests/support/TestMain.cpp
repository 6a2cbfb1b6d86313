// Every test binary starts the same way: this thread owns service state, the
// I/O context runs on its own thread, and the user defaults are in memory so no
// test touches a real configuration file.
#include <gtest/gtest.h>

#include <csignal>

#include "platform/Executors.h"
#include "platform/UserDefaults.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  quorvane::markMainThread();
  quorvane::UserDefaults::replaceStandard(quorvane::UserDefaults::makeInMemory());
  quorvane::startIoThread();
  const int result = RUN_ALL_TESTS();
  quorvane::stopIoThread();
  return result;
}
