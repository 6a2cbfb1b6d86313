#include "app/QuorvaneApp.h"

#include <unistd.h>

#include <QtWidgets/QApplication>

#include <csignal>
#include <cstdio>

#include "app/AppDelegate.h"
#include "app/OpenFileLimit.h"
#include "app/QtMainWindowHost.h"
#include "app/QtShellPlatform.h"
#include "app/ShellPieces.h"
#include "app/TerminationSignals.h"
#include "app/UnplannedExit.h"
#include "platform/Executors.h"
#include "platform/UserDefaults.h"
#include "platform_qt/QtMainExecutor.h"
#include "services/SharedServices.h"

namespace quorvane {
namespace {

constexpr unsigned kShutdownBoundSeconds = 5;

extern "C" void exitOnWatchdog(int) { ::_exit(0); }

void armShutdownWatchdog() {
  struct sigaction action {};
  action.sa_handler = exitOnWatchdog;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, nullptr);
  ::alarm(kShutdownBoundSeconds);
}

void runEventLoop(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quorvane"));
  QGuiApplication::setDesktopFileName(QStringLiteral("com.quorvane.Quorvane"));
  // Closing the last window leaves the application running.
  app.setQuitOnLastWindowClosed(false);

  markMainThread();
  installQtMainExecutor();
  startIoThread();

  Services& services = sharedServices();
  ShellPieces pieces = standardShellPieces(services);
  if (!services.agentServer) services.agentServer = pieces.agentServer->status();
  {
    QtShellPlatform platform;
    QtMainWindowHost windows(*pieces.windows, UserDefaults::standard());
    AppDelegate delegate({services, pieces.statusItem.get(), pieces.agentServer.get(), &windows, &platform});
    platform.onTerminationRequest = [&delegate] {
      return delegate.applicationShouldTerminate() == AppDelegate::TerminateReply::now;
    };
    platform.onWillTerminate = [&delegate] { delegate.applicationWillTerminate(); };
    postToMain([&delegate] { delegate.applicationDidFinishLaunching(); });
    // Qt leaves through exit() when its X display goes away: the helpers end then too.
    UnplannedExit::arm([&delegate, &platform] {
      if (isMainThread()) {
        delegate.handleExitFromLoop();
      } else {
        platform.cleanupAllRelatedProcesses(platform.currentPID());
      }
    });

    QApplication::exec();

    UnplannedExit::disarm();
    armShutdownWatchdog();
    windows.flushFrame();
    installMainExecutor(defaultMainContext().get_executor());
    platform.joinBackgroundWork();
    stopIoThread();
  }
  pieces = {};
}

}  // namespace

int runQuorvane(int argc, char** argv) {
  // Before anything opens a descriptor: QApplication and the I/O pool open
  // theirs (more with more cores) before the launch sequence runs.
  raiseOpenFileLimit();
  // Then at once: a signal from here on is kept until the loop can act on it.
  TerminationSignals::install();
  // A relay writing to a peer that has gone must see EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  runEventLoop(argc, argv);

  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace quorvane
