// The start of every window test: an offscreen QApplication whose event loop
// is the main executor, this thread owning service state, the I/O context on
// its own thread, and user defaults in memory.
#include <gtest/gtest.h>

#include <QtWidgets/QApplication>
#include <QtWidgets/QStyleFactory>

#include <csignal>

#include "platform/Executors.h"
#include "platform/UserDefaults.h"
#include "platform_qt/QtMainExecutor.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  quorvane::markMainThread();
  quorvane::UserDefaults::replaceStandard(quorvane::UserDefaults::makeInMemory());
  quorvane::startIoThread();
  quorvane::installQtMainExecutor();
  const int result = RUN_ALL_TESTS();
  // Let the completions still on their way run, then stop the I/O thread,
  // then run what it handed over last, before the application goes.
  QCoreApplication::processEvents();
  quorvane::stopIoThread();
  QCoreApplication::sendPostedEvents();
  return result;
}
