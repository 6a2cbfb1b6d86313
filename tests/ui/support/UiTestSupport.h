#pragma once
// Helpers for the window tests: a bounded wait that keeps Qt's event loop
// turning, lookups of a view's named parts, and a sample profile.
#include <gtest/gtest.h>

#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "model/DeviceModels.h"

namespace quorvane::test {

// Processes Qt events (and so the main executor's tasks) until pred holds or
// the time is up; returns pred().
bool waitForUi(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Processes the events that are due now, deferred deletions included.
void settleUi();

// The descendant of `view` with that object name; fails the test when absent.
template <typename T>
T* part(const QWidget* view, const char* name) {
  T* found = view->findChild<T*>(QLatin1String(name));
  EXPECT_NE(found, nullptr) << "no part named " << name;
  return found;
}

// Replaces a text field's text as the person would: select all, type, and
// press Return when `submit`.
void typeInto(QWidget* field, const QString& text, bool submit = false);

// A tooltip as the tooltip window shows it: Qt takes a text that looks like
// markup for rich text and renders it, anything else is shown as it is.
struct ShownToolTip {
  QString text;
  // Some of it bold, italic, underlined or a link.
  bool formatted = false;
};
ShownToolTip toolTipAsShown(const QString& toolTip);

PairedDevice sampleProfile(std::string id = "phone-1", std::string lanIP = "", std::string manualIP = "100.101.20.30",
                           DeviceIPType route = DeviceIPType::manual);

}  // namespace quorvane::test

// Readable failure messages for texts.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
