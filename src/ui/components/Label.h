#pragma once
// A text label of the windows: always plain text (a device name such as
// "<b>iPhone</b>" is shown as typed, never as markup), in a font and a tone
// resolved when it paints. Optionally elides its text to the width it gets
// instead of widening its row.
#include <QtWidgets/QLabel>

#include <string>

#include "ui/components/Theme.h"

namespace quorvane::ui {

class Label : public QLabel {
  Q_OBJECT

 public:
  explicit Label(QWidget* parent = nullptr);
  Label(const QFont& font, Paint paint, QWidget* parent = nullptr);
  // The same with an object name, by which tests and hosts find the label.
  Label(const QFont& font, Paint paint, const char* objectName, QWidget* parent);

  void setPaint(Paint paint);
  Paint paint() const { return paint_; }
  // Sets the text only when it differs, so an unchanged render repaints nothing.
  void setPlainText(const QString& text);
  void setPlainText(const std::string& text) { setPlainText(QString::fromStdString(text)); }
  // Elides at the right edge when narrower than the text; a single line then.
  void setElided(bool elided);
  bool isElided() const { return elided_; }

  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void applyColor();

  Paint paint_{};
  bool elided_ = false;
};

}  // namespace quorvane::ui
