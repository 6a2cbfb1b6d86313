#pragma once
// SIGTERM, SIGINT and SIGHUP (a closed terminal, the end of the session) for
// the whole life of the process. A SIGHUP that was ignored at start (nohup)
// stays ignored.
//
// They are caught by a real handler, never set to "ignore": an ignored
// disposition is inherited by every child, which would then shrug off the
// SIGTERM that is meant to stop it. A caught signal goes back to its default
// in a child at exec.
//
// The handler only writes the signal number into a pipe. The main thread
// watches the pipe once its event loop runs and acts there, where every
// service may be used. The handler is installed first thing in main(), so a
// signal during the start-up waits is kept in the pipe until the loop runs,
// instead of ending the process with a non-zero status.
#include <vector>

namespace quorvane {

class TerminationSignals {
 public:
  // Installs the handlers and the pipe; later calls do nothing. False when
  // the pipe or a handler could not be had.
  static bool install();
  // The pipe's reading end (non-blocking, close-on-exec); -1 before install().
  static int readDescriptor();
  // Takes every signal number waiting in the pipe, oldest first.
  static std::vector<int> take();
};

}  // namespace quorvane
