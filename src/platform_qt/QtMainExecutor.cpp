#include "platform_qt/QtMainExecutor.h"

#include <QtCore/QObject>
#include <QtCore/QThread>

#include <exception>
#include <string>

#include "platform/Executors.h"
#include "platform/SystemLog.h"

namespace quorvane {
namespace qt_detail {

QEvent::Type functionEventType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

asio::execution_context& sharedExecutionContext() {
  static auto* context = new asio::execution_context();
  return *context;
}

}  // namespace qt_detail

namespace {

class FunctionReceiver final : public QObject {
 public:
  bool event(QEvent* e) override {
    qt_detail::takeOverFromPoster(e);
    if (e->type() != qt_detail::functionEventType()) return QObject::event(e);
    // Qt cannot carry an exception through its event loop; a handler that
    // throws must not take the application down with it.
    try {
      static_cast<qt_detail::FunctionEventBase*>(e)->run();
    } catch (const std::exception& error) {
      systemLogWrite(SystemLogType::error, "SYSTEM",
                     std::string("Uncaught exception on the main thread: ") + error.what());
    } catch (...) {
      systemLogWrite(SystemLogType::error, "SYSTEM", "Uncaught exception on the main thread");
    }
    // Qt deletes the event, and the function with it, here on this thread.
    return true;
  }
};

}  // namespace

QObject* qtMainReceiver() {
  // Leaked on purpose: completions may still be posted while the process exits.
  static QObject* receiver = new FunctionReceiver();
  return receiver;
}

QtMainExecutor QtMainExecutor::gui() { return QtMainExecutor(qtMainReceiver()); }

QtMainExecutor installQtMainExecutor() {
  auto* app = QCoreApplication::instance();
  QObject* receiver = qtMainReceiver();
  // The receiver runs functions on the thread it belongs to; make that the
  // application's thread even if the first call came from elsewhere.
  if (app && receiver->thread() != app->thread()) receiver->moveToThread(app->thread());
  const QtMainExecutor executor(receiver);
  installMainExecutor(asio::any_io_executor(executor));
  return executor;
}

}  // namespace quorvane
