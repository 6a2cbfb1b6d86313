/*
 * Helpers shared by views. One turns a failed bridge task into a single error log line, one
 * restyles a scroll area's vertical bar, and one registers a single change handler with several
 * services, keeping the subscription handles in one Observations holder.
 */
#include "ui/components/ViewSupport.h"

#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QScrollBar>

#include "model/QuorvaneLogger.h"

namespace quorvane::ui {

void logBridgeTaskFailure(QuorvaneLogger* logger, std::exception_ptr failure) {
  // Nothing is logged when there is no exception or no logger. Otherwise the stored exception is
  // rethrown to read its message; a non-std exception is logged without a reason.
  if (!failure || !logger) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logger->log(LogLevel::error, LogCategory::bridge, std::string("Bridge action failed: ") + e.what());
  } catch (...) {
    logger->log(LogLevel::error, LogCategory::bridge, "Bridge action failed");
  }
}

void useSlimScrollBars(QAbstractScrollArea* area) {
  // The style sheet is built once and shared by every call, and only the vertical bar is restyled.
  static const QString style = QStringLiteral(
      "QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }"
      "QScrollBar::handle:vertical { background: rgba(128, 128, 128, 0.55); border-radius: 3px;"
      " min-height: 24px; margin: 2px 2px 2px 2px; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; background: none; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }");
  area->verticalScrollBar()->setStyleSheet(style);
}

void Observations::observe(const Services& services, const std::function<void()>& onChange, bool devices,
                           bool bridges, bool vpn, bool network) {
  // The language is observed whenever a text service exists, whatever the flags, so the view's
  // strings are redrawn on a language change.
  if (services.text) add(services.text->subscribeLanguage([onChange](const AppLanguage&) { onChange(); }));
  if (devices && services.devices) add(services.devices->observe(onChange));
  if (bridges && services.bridges) add(services.bridges->observe(onChange));
  if (vpn && services.vpn) add(services.vpn->observe(onChange));
  if (network && services.network) add(services.network->observe(onChange));
}

}  // namespace quorvane::ui
