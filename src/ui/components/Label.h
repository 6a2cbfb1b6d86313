#pragma once
// A text label of the windows: always plain text (a device name such as
// "<b>iPhone</b>" is shown as typed, never as markup), in a font and a tone
// resolved when it paints. Optionally elides its text to the width it gets
// instead of widening its row.
#include <QtWidgets/QLabel>

#include <string>

#include "ui/components/Theme.h"

namespace quorvane::ui {

// A text as a tooltip that shows it as typed: a tooltip takes anything that
// looks like markup for rich text, so names, addresses and error texts are
// escaped into rich text that reads as the plain original. Empty stays empty.
QString plainToolTip(const QString& text);

class Label;

// The reason shown in red below a field whose value is refused; it wraps
// rather than widening the form.
Label* makeProblemLabel(const char* objectName, QWidget* parent);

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
  // The text as painted at the current width (elided or whole).
  QString shownText() const;
  // An elided label whose text is cut short carries the whole text as its
  // tooltip; whole, it has none.
  void setToolTipWhenCut(bool on);

  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void applyColor();
  void syncCutToolTip();

  Paint paint_{};
  bool elided_ = false;
  bool toolTipWhenCut_ = false;
};

}  // namespace quorvane::ui
