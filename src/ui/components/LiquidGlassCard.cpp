#include "ui/components/LiquidGlassCard.h"

#include <QtCore/QEvent>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QGraphicsDropShadowEffect>

#include "ui/components/Theme.h"

namespace quorvane::ui {

LiquidGlassCard::LiquidGlassCard(qreal cornerRadius, int padding, QWidget* parent)
    : QWidget(parent), radius_(cornerRadius), padding_(padding) {
  setContentsMargins(0, 0, 0, 0);
  applyShadow();
}

void LiquidGlassCard::setCornerRadius(qreal radius) {
  radius_ = radius;
  update();
}

void LiquidGlassCard::setPadding(int padding) {
  padding_ = padding;
  if (layout()) layout()->setContentsMargins(padding, padding, padding, padding);
}

QVBoxLayout* LiquidGlassCard::contentLayout() {
  if (!layout_) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(padding_, padding_, padding_, padding_);
    layout_->setSpacing(0);
  }
  return layout_;
}

LiquidGlassCard::Look LiquidGlassCard::look(bool dark) {
  Look l;
  if (dark) {
    l.outlineStops = {{0.0, QColor(255, 255, 255, 64)}, {0.5, QColor(255, 255, 255, 13)}, {1.0, QColor(255, 255, 255, 0)}};
    l.fill = QColor(255, 255, 255, 15);
    l.shadow = QColor(0, 0, 0, 77);
  } else {
    l.outlineStops = {{0.0, QColor(255, 255, 255, 204)}, {1.0, QColor(255, 255, 255, 77)}};
    l.fill = QColor(255, 255, 255, 150);
    l.shadow = QColor(0, 0, 0, 15);
  }
  l.shadowBlur = 12;
  l.shadowOffset = QPointF(0, 4);
  return l;
}

// The shadow is a graphics effect: it may paint outside the card's own
// rectangle, which a widget's paint event cannot.
void LiquidGlassCard::applyShadow() {
  const Look l = look(isDark(this));
  auto* effect = qobject_cast<QGraphicsDropShadowEffect*>(graphicsEffect());
  if (!effect) {
    effect = new QGraphicsDropShadowEffect(this);
    setGraphicsEffect(effect);
  }
  // Qt's blur radius is about twice the platform's for the same softness.
  if (effect->blurRadius() != l.shadowBlur * 2) effect->setBlurRadius(l.shadowBlur * 2);
  if (effect->offset() != l.shadowOffset) effect->setOffset(l.shadowOffset);
  if (effect->color() != l.shadow) effect->setColor(l.shadow);
}

void LiquidGlassCard::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) applyShadow();
}

void LiquidGlassCard::paintEvent(QPaintEvent*) {
  const bool dark = isDark(this);
  applyShadow();
  const Look l = look(dark);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF panel = QRectF(rect());
  QPainterPath shape;
  shape.addRoundedRect(panel, radius_, radius_);
  painter.fillPath(shape, l.fill);

  // The outline is stroked inside the edge: inset by half its width.
  const QRectF edge = panel.adjusted(0.5, 0.5, -0.5, -0.5);
  QLinearGradient gradient(edge.topLeft(), edge.bottomRight());
  for (const auto& [position, c] : l.outlineStops) gradient.setColorAt(position, c);
  QPen pen(QBrush(gradient), 1.0);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(edge, radius_ - 0.5, radius_ - 0.5);
}

LiquidGlassCard* liquidGlassCard(QWidget* content, qreal cornerRadius, int padding, QWidget* parent) {
  auto* card = new LiquidGlassCard(cornerRadius, padding, parent);
  card->contentLayout()->addWidget(content);
  return card;
}

}  // namespace quorvane::ui
