/*
 * Draws twelve spokes around a centre, each fainter the further it lies behind the current step; a
 * QBasicTimer started in showEvent and stopped in hideEvent advances step_ and repaints. All
 * drawing sits in the static paintSpinner, so paintEvent only picks the colour and a centred
 * square of diameter_.
 */
#include "ui/components/Spinner.h"

#include <QtCore/QTimerEvent>
#include <QtGui/QPainter>

#include <cmath>

#include "ui/components/Theme.h"

namespace quorvane::ui {

namespace {
constexpr int kSpokes = 12;
constexpr int kFrameMs = 83;  // one turn a second
}  // namespace

Spinner::Spinner(ControlSize size, qreal scale, QWidget* parent)
    : QWidget(parent), diameter_(diameterFor(size, scale)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

int Spinner::diameterFor(ControlSize size, qreal scale) {
  int base = 16;
  switch (size) {
    case ControlSize::regular:
      base = 32;
      break;
    case ControlSize::small:
      base = 16;
      break;
    case ControlSize::mini:
      base = 10;
      break;
  }
  // Small at scale 1.5 gives lround(24) = 24; mini at 0.5 gives 5, which the 6-pixel floor raises
  // to 6.
  return std::max(6, static_cast<int>(std::lround(base * scale)));
}

void Spinner::setControlSize(ControlSize size, qreal scale) {
  const int d = diameterFor(size, scale);
  if (d == diameter_) return;
  diameter_ = d;
  updateGeometry();
  update();
}

void Spinner::paintSpinner(QPainter& painter, const QRectF& area, int step, const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal side = std::min(area.width(), area.height());
  const qreal outer = side / 2;
  const qreal inner = outer * 0.45;
  const qreal width = std::max<qreal>(1.0, side / 10);
  painter.translate(area.center());
  for (int i = 0; i < kSpokes; ++i) {
    // The spoke at `step` is the brightest; the ones behind it fade.
    const int age = (step - i + kSpokes) % kSpokes;
    QColor c = color;
    c.setAlphaF(static_cast<float>(color.alphaF() * (1.0 - age * 0.07)));
    QPen pen(c, width, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    // The quarter-turn offset puts spoke 0 straight up, and since y grows downward later spokes
    // follow clockwise.
    const qreal angle = 2 * M_PI * i / kSpokes - M_PI / 2;
    // The outer end is pulled in by half the pen width so the round cap stays inside the area.
    painter.drawLine(QPointF(std::cos(angle) * inner, std::sin(angle) * inner),
                     QPointF(std::cos(angle) * (outer - width / 2), std::sin(angle) * (outer - width / 2)));
  }
  painter.restore();
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QColor c = color(Tone::secondary, isDark(this));
  // The secondary tone is made half again as opaque, capped at fully opaque.
  c.setAlphaF(std::min(1.0f, c.alphaF() * 1.5f));
  const QRectF area((width() - diameter_) / 2.0, (height() - diameter_) / 2.0, diameter_, diameter_);
  paintSpinner(painter, area, step_, c);
}

void Spinner::showEvent(QShowEvent*) { timer_.start(kFrameMs, this); }

void Spinner::hideEvent(QHideEvent*) { timer_.stop(); }

void Spinner::timerEvent(QTimerEvent* event) {
  // Timers other than the spinner's own go to QWidget untouched.
  if (event->timerId() != timer_.timerId()) {
    QWidget::timerEvent(event);
    return;
  }
  step_ = (step_ + 1) % kSpokes;
  update();
}

}  // namespace quorvane::ui
