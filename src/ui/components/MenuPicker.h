#pragma once
// A menu-style picker (pop-up button). The person's choice arrives through
// QComboBox::activated; setOptions() and setSelectedIndex() re-sync it from a
// service without emitting anything, so a render never looks like a choice.
#include <QtWidgets/QComboBox>

namespace quorvane::ui {

class MenuPicker : public QComboBox {
  Q_OBJECT

 public:
  explicit MenuPicker(QWidget* parent = nullptr);

  // Replaces the options only when they differ; keeps the selection's index.
  void setOptions(const QStringList& titles);
  void setSelectedIndex(int index);
};

}  // namespace quorvane::ui
