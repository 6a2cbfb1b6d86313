#include "ui/components/Label.h"

#include <QtCore/QEvent>
#include <QtGui/QPainter>

namespace quorvane::ui {

Label::Label(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setTextInteractionFlags(Qt::NoTextInteraction);
  applyColor();
}

Label::Label(const QFont& font, Paint paint, QWidget* parent) : Label(parent) {
  setFont(font);
  setPaint(paint);
}

Label::Label(const QFont& font, Paint paint, const char* objectName, QWidget* parent) : Label(font, paint, parent) {
  setObjectName(QLatin1String(objectName));
}

void Label::setPaint(Paint paint) {
  if (paint == paint_) return;
  paint_ = paint;
  applyColor();
  update();
}

void Label::setPlainText(const QString& text) {
  if (text == QLabel::text()) return;
  setText(text);
}

void Label::setElided(bool elided) {
  if (elided == elided_) return;
  elided_ = elided;
  if (elided) setWordWrap(false);
  updateGeometry();
  update();
}

QSize Label::minimumSizeHint() const {
  QSize hint = QLabel::minimumSizeHint();
  if (elided_) hint.setWidth(std::min(hint.width(), fontMetrics().horizontalAdvance(QStringLiteral("Mmm…"))));
  return hint;
}

// The palette colour follows the tone in the appearance current at paint
// time; setting it only when it differs keeps this from repainting in a loop.
void Label::applyColor() {
  const QColor wanted = color(paint_, this);
  if (palette().color(QPalette::WindowText) == wanted) return;
  QPalette p = palette();
  p.setColor(QPalette::WindowText, wanted);
  p.setColor(QPalette::Disabled, QPalette::WindowText, wanted);
  setPalette(p);
}

void Label::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) applyColor();
}

void Label::paintEvent(QPaintEvent* event) {
  applyColor();
  if (!elided_) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  const QRect area = contentsRect();
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
  painter.drawText(area, static_cast<int>(alignment()) | Qt::TextSingleLine, shown);
}

}  // namespace quorvane::ui
