/*
 * A combo box whose two setters change items or selection under a QSignalBlocker, so no signal
 * fires while a service re-syncs it; only a person's choice reaches listeners, through activated.
 */
#include "ui/components/MenuPicker.h"

#include <QtCore/QSignalBlocker>

#include "ui/components/Theme.h"

namespace quorvane::ui {

MenuPicker::MenuPicker(QWidget* parent) : QComboBox(parent) {
  setFont(textFont(TextStyle::body));
  setFocusPolicy(Qt::TabFocus);
}

void MenuPicker::setOptions(const QStringList& titles) {
  QStringList current;
  for (int i = 0; i < count(); ++i) current << itemText(i);
  // Comparing title by title skips the clear and rebuild when a render sends the same list.
  if (current == titles) return;
  const QSignalBlocker blocker(this);
  const int selected = currentIndex();
  clear();
  addItems(titles);
  // An old index past the new list's end is dropped, leaving the first item that addItems selects
  // in the emptied box.
  if (selected >= 0 && selected < count()) setCurrentIndex(selected);
}

void MenuPicker::setSelectedIndex(int index) {
  if (index == currentIndex()) return;
  const QSignalBlocker blocker(this);
  setCurrentIndex(index);
}

}  // namespace quorvane::ui
