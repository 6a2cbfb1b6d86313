#pragma once
// exit() called while the application runs, by a library rather than by the
// shell: Qt's X11 platform calls exit(1) once its display connection breaks.
// The shell's own ways out end with _exit() and never come here.
//
// While armed, such an exit first runs the given work (the teardown and the
// process clean-up), then ends the process with the status exit() was given,
// without the static destructors and atexit handlers that exit() would run
// next: threads the shell does not own may still be inside a service, as on
// every other way out (see QuorvaneApp.h).
//
// The work runs on the thread that called exit(), once: a second exit()
// meanwhile finds nothing armed and goes its usual way.
#include <functional>

namespace quorvane {

class UnplannedExit {
 public:
  // Registers the exit handler with the C library on first use; `work`
  // replaces any work armed before.
  static void arm(std::function<void()> work);
  // From here on exit() goes its usual way again.
  static void disarm();
};

}  // namespace quorvane
