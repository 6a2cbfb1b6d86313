/*
 * Paints a capsule-shaped filter chip sized to its label plus fixed padding. The selected_ flag
 * alone chooses between the blue fill and text and the secondary ones; clicking does not change
 * it, only setSelected() does.
 */
#include "ui/components/Chip.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "ui/components/Theme.h"

namespace quorvane::ui {

namespace {

constexpr int kHorizontalPadding = 9;
constexpr int kVerticalPadding = 3;

}  // namespace

Chip::Chip(const char* objectName, const QFont& font, QWidget* parent) : QAbstractButton(parent) {
  setObjectName(QLatin1String(objectName));
  setFont(font);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Chip::setLabel(const QString& text) {
  if (text == label_) return;
  label_ = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

void Chip::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  update();
}

// Example: label advance 50 and font height 16 give 50+18+1 = 69 by 16+6 = 22. The extra pixel
// keeps a fractional advance from clipping.
QSize Chip::sizeHint() const {
  const QFontMetrics fm(font());
  return QSize(fm.horizontalAdvance(label_) + 2 * kHorizontalPadding + 1, fm.height() + 2 * kVerticalPadding);
}

void Chip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool dark = isDark(this);
  const QRectF area = QRectF(rect());
  QPainterPath capsule;
  // A radius of half the height gives fully round ends at any size.
  capsule.addRoundedRect(area, area.height() / 2, area.height() / 2);
  painter.fillPath(capsule, selected_ ? color(Tone::blue, dark, 0.2) : color(Tone::secondary, dark, 0.1));
  // The pressed wash is laid over the fill instead of replacing it.
  if (isDown()) painter.fillPath(capsule, dark ? QColor(255, 255, 255, 20) : QColor(0, 0, 0, 14));
  QColor text = color(selected_ ? Tone::blue : Tone::secondary, dark);
  painter.setPen(text);
  painter.setFont(font());
  painter.drawText(rect().adjusted(kHorizontalPadding, 0, -kHorizontalPadding, 0),
                   Qt::AlignCenter | Qt::TextSingleLine, label_);
  // The ring shows on any focus reason, since focusInEvent is not overridden here.
  if (hasFocus()) {
    painter.setPen(QPen(color(Tone::blue, dark, 0.6), 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(capsule);
  }
}

}  // namespace quorvane::ui
