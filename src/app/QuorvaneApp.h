#pragma once
// The process entry of the application.
//
// Order of shutdown. Every way out ends the Qt event loop (the delegate's
// exit, or the loop ending after the will-terminate handler); then, on the
// main thread:
//  1. a watchdog is armed: should any step below hang, the process still
//     ends with status 0 a few seconds later;
//  2. a main window frame change that is still waiting is written (every
//     other defaults write is durable when it returns);
//  3. the main executor becomes an idle context that is never run again, so
//     a hand-off from another thread after this point is parked, never run
//     against a window or service that is going away;
//  4. the threads of the termination clean-up are joined (their pkill runs
//     are time-limited);
//  5. the I/O context is stopped and its thread joined: relays, timers, child
//     pipes and the agent server's strand stop with it;
//  6. the delegate, the window, the status item and the QApplication are
//     destroyed;
//  7. the process ends with _exit(0) after stdio is flushed.
// Step 7 runs no static destructors on purpose: threads the shell does not
// own may still run at that moment (the probe pool of the mesh-VPN service,
// the device monitor's detached DNS-SD lookups, each bounded by its own
// time-outs), and they may be inside a service. Nothing durable is lost, as
// the user defaults are written synchronously.
//
// One way out does not end the loop: a library calling exit() from inside it
// (Qt, once its X display has gone). That one ends the bridges' child
// processes and runs the process clean-up from the exit handler, then ends
// with exit()'s own status, again without static destructors
// (UnplannedExit.h, AppDelegate::handleExitFromLoop).
namespace quorvane {

// Runs the application; returns only through its exit status (0 on every way
// out of our own).
int runQuorvane(int argc, char** argv);

}  // namespace quorvane
