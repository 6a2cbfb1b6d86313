/*
 * Helpers for window tests that drive Qt widgets from the test's own thread. waitForUi and
 * settleUi turn the event loop and send deferred deletions explicitly, so posted work and
 * deleteLater calls have finished before a test asserts. typeInto drives a QLineEdit through key
 * events, and toolTipAsShown renders markup tooltips to plain text.
 */
#include "support/UiTestSupport.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtGui/QTextBlock>
#include <QtGui/QTextDocument>
#include <QtTest/QTest>
#include <QtWidgets/QLineEdit>

namespace quorvane::test {

bool waitForUi(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  QElapsedTimer timer;
  timer.start();
  while (!pred()) {
    // Checks once more after the deadline, so a condition met during the last pump still counts as
    // success.
    if (timer.elapsed() > timeout.count()) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(2);
  }
  return true;
}

void settleUi() {
  // Several passes let events that were posted while handling earlier ones run too.
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

ShownToolTip toolTipAsShown(const QString& toolTip) {
  if (!Qt::mightBeRichText(toolTip)) return {toolTip, false};
  QTextDocument document;
  document.setHtml(toolTip);
  ShownToolTip shown{document.toPlainText(), false};
  for (QTextBlock block = document.firstBlock(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextCharFormat format = it.fragment().charFormat();
      // A single bold, italic, underlined or linked fragment is enough to set formatted for the
      // whole tooltip.
      if (format.fontWeight() > QFont::Normal || format.fontItalic() || format.fontUnderline() || format.isAnchor()) {
        shown.formatted = true;
      }
    }
  }
  return shown;
}

void typeInto(QWidget* field, const QString& text, bool submit) {
  auto* edit = qobject_cast<QLineEdit*>(field);
  ASSERT_NE(edit, nullptr);
  edit->selectAll();
  bool typeable = true;
  // Only printable ASCII, 0x20 up to 0x7E, counts as typeable; one character outside that range
  // sends the whole text down the insert path.
  for (QChar c : text) typeable = typeable && c.unicode() >= 0x20 && c.unicode() < 0x7f;
  if (text.isEmpty()) {
    // Pressing Delete on the full selection empties the field, because key clicks for an empty
    // text would type nothing.
    QTest::keyClick(edit, Qt::Key_Delete);
  } else if (typeable) {
    QTest::keyClicks(edit, text);
  } else {
    // Line breaks and other characters no key produces arrive as a paste would.
    edit->insert(text);
  }
  if (submit) QTest::keyClick(edit, Qt::Key_Return);
}

PairedDevice sampleProfile(std::string id, std::string lanIP, std::string manualIP, DeviceIPType route) {
  PairedDevice d;
  d.id = std::move(id);
  d.name = "Office iPhone";
  d.udid = "00008120-001A2B3C4D5E6F70";
  // The core device identifier starts equal to the udid.
  d.coreDeviceIdentifier = d.udid;
  d.marketingName = "iPhone 15 Pro";
  d.osVersion = "17.5";
  d.lanIP = std::move(lanIP);
  d.manualIP = std::move(manualIP);
  d.activeIPType = route;
  d.vpnProvider = VPNProviderType::tailscale;
  return d;
}

}  // namespace quorvane::test
