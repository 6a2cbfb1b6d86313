#pragma once
// A capsule-shaped choice of a strip of filters: its text in blue on a light
// blue fill while selected, in the secondary tone on a faint grey fill
// otherwise. The text is shown as given ("&" is no shortcut marker). Clicks
// arrive through QAbstractButton::clicked; the holder sets the selection.
#include <QtWidgets/QAbstractButton>

namespace quorvane::ui {

class Chip : public QAbstractButton {
  Q_OBJECT

 public:
  Chip(const char* objectName, const QFont& font, QWidget* parent = nullptr);

  void setLabel(const QString& text);
  const QString& label() const { return label_; }
  void setSelected(bool selected);
  bool isSelected() const { return selected_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString label_;
  bool selected_ = false;
};

}  // namespace quorvane::ui
