/*
 * Paints a status dot centred in the widget, the halo first so the solid dot sits over it; each
 * setter repaints only on a real change, and those that change the size hint also call
 * updateGeometry so layouts resize.
 */
#include "ui/components/PulseIndicator.h"

#include <QtGui/QPainter>

namespace quorvane::ui {

PulseIndicator::PulseIndicator(Tone tone, int size, bool isPulsing, QWidget* parent)
    : QWidget(parent), tone_(tone), size_(size), pulsing_(isPulsing) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PulseIndicator::setTone(Tone tone) {
  if (tone == tone_) return;
  tone_ = tone;
  update();
}

void PulseIndicator::setDotSize(int size) {
  if (size == size_) return;
  size_ = size;
  updateGeometry();
  update();
}

void PulseIndicator::setPulsing(bool pulsing) {
  if (pulsing == pulsing_) return;
  pulsing_ = pulsing;
  updateGeometry();
  update();
}

QSize PulseIndicator::sizeHint() const {
  // The halo's radius equals size_, so it needs twice the dot's side: size 10 asks for 20 by 20
  // while pulsing.
  const int side = pulsing_ ? 2 * size_ : size_;
  return QSize(side, side);
}

void PulseIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const bool dark = isDark(this);
  const QPointF centre = QRectF(rect()).center();
  if (pulsing_) {
    painter.setBrush(color(tone_, dark, haloOpacity));
    // drawEllipse with a centre takes radii, so size_ here is the halo's radius and size_ / 2.0
    // below is the dot's.
    painter.drawEllipse(centre, size_, size_);
  }
  painter.setBrush(color(tone_, dark));
  painter.drawEllipse(centre, size_ / 2.0, size_ / 2.0);
}

}  // namespace quorvane::ui
