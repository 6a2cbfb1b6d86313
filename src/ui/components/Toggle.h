#pragma once
// A labelled switch (a check box, as forms show it on the desktop). The label
// is a table text, shown as given ("&" is escaped, so it is never a shortcut
// marker), in a font and a tone resolved when painting. Use
// QCheckBox::clicked for the person's changes; setChecked() emits only
// toggled, which views should not treat as a choice.
#include <QtWidgets/QCheckBox>

#include "ui/components/Theme.h"

namespace quorvane::ui {

class Toggle : public QCheckBox {
  Q_OBJECT

 public:
  explicit Toggle(QWidget* parent = nullptr);

  void setLabel(const QString& text);
  QString label() const;
  void setPaint(Paint paint);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void applyColor();
  Paint paint_{Tone::primary};
};

// The text with every "&" doubled, for widgets that read "&" as a shortcut marker.
QString escapeMnemonic(const QString& text);

}  // namespace quorvane::ui
