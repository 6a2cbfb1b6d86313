/*
 * Wraps QCheckBox so its label shows literally and its text colour follows a Paint. On every paint
 * the Paint is resolved against the current palette and written into the text roles before the
 * base class draws.
 */
#include "ui/components/Toggle.h"

namespace quorvane::ui {

QString escapeMnemonic(const QString& text) {
  QString escaped = text;
  escaped.replace(QLatin1Char('&'), QLatin1String("&&"));
  return escaped;
}

Toggle::Toggle(QWidget* parent) : QCheckBox(parent) { setFocusPolicy(Qt::TabFocus); }

void Toggle::setLabel(const QString& label) {
  const QString escaped = escapeMnemonic(label);
  // The escaped form is compared with text(), so an unchanged label triggers no setText.
  if (escaped != text()) setText(escaped);
}

QString Toggle::label() const {
  QString shown = text();
  shown.replace(QLatin1String("&&"), QLatin1String("&"));
  return shown;
}

void Toggle::setPaint(Paint paint) {
  paint_ = paint;
  update();
}

void Toggle::applyColor() {
  const QColor wanted = color(paint_, this);
  // When both text roles already match, the palette is left alone; this avoids a palette change,
  // and the work it brings, on every paint.
  if (palette().color(QPalette::WindowText) == wanted && palette().color(QPalette::ButtonText) == wanted) return;
  QPalette p = palette();
  p.setColor(QPalette::WindowText, wanted);
  p.setColor(QPalette::ButtonText, wanted);
  setPalette(p);
}

void Toggle::paintEvent(QPaintEvent* event) {
  applyColor();
  QCheckBox::paintEvent(event);
}

}  // namespace quorvane::ui
