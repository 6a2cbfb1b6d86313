/*
 * Paints an optional rounded fill behind the horizontal layout the widget creates for itself, and
 * draws a one-pixel separator line. Without a fill nothing is painted and the row's items sit on
 * the parent's background.
 */
#include "ui/components/FilledBox.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

namespace quorvane::ui {

FilledBox::FilledBox(std::optional<Paint> fill, qreal cornerRadius, int horizontal, int vertical, int spacing,
                     QWidget* parent)
    : QWidget(parent), fill_(fill), radius_(cornerRadius), row_(new QHBoxLayout(this)) {
  row_->setContentsMargins(horizontal, vertical, horizontal, vertical);
  row_->setSpacing(spacing);
}

void FilledBox::setFill(std::optional<Paint> fill) {
  if (fill == fill_) return;
  fill_ = fill;
  update();
}

// The shape does not affect the size, so only a repaint is requested.
void FilledBox::setCornerRadius(qreal radius) {
  radius_ = radius;
  update();
}

void FilledBox::paintEvent(QPaintEvent*) {
  // Without a fill no painter is created at all.
  if (!fill_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF area = QRectF(rect());
  // A negative radius such as FilledBox::capsule gives half the height; a height of 24 gives 12.
  const qreal r = radius_ < 0 ? area.height() / 2 : radius_;
  QPainterPath shape;
  shape.addRoundedRect(area, r, r);
  painter.fillPath(shape, color(*fill_, this));
}

Divider::Divider(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // One pixel tall and expanding in width, so it spans whatever its layout gives it.
  setFixedHeight(1);
}

void Divider::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), color(Tone::separator, isDark(this), 1.0));
}

}  // namespace quorvane::ui
