#include "ui/components/LiquidGlassCard.h"

#include <QtCore/QEvent>
#include <QtGui/QImage>
#include <QtGui/QLinearGradient>
#include <QtGui/QMoveEvent>
#include <QtGui/QPaintEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <vector>

#include "ui/components/Theme.h"

namespace quorvane::ui {

namespace {

// A blurred rounded square as a nine-patch: its corners are drawn as they are,
// its middle row and column are stretched along the edges and over the centre.
struct ShadowPatch {
  QImage image;
  int margin = 0;  // how far the blur reaches beyond the shape
  int corner = 0;  // width and height of each corner piece
  QColor centre;   // the colour of the stretched centre
};

// Three box blurs of an alpha plane in each direction: close to a Gaussian
// that fades out about `blur` pixels beyond the edge.
void blurAlpha(std::vector<float>& alpha, int side, int blur) {
  const int boxRadius = std::max(1, blur / 3);
  const float width = static_cast<float>(2 * boxRadius + 1);
  std::vector<float> line(static_cast<std::size_t>(side));
  const auto pass = [&](auto at) {
    for (int i = 0; i < side; ++i) {
      float sum = 0;
      for (int k = -boxRadius; k <= boxRadius; ++k) sum += at(i, std::clamp(k, 0, side - 1));
      for (int j = 0; j < side; ++j) {
        line[static_cast<std::size_t>(j)] = sum / width;
        sum += at(i, std::min(j + boxRadius + 1, side - 1)) - at(i, std::max(j - boxRadius, 0));
      }
      for (int j = 0; j < side; ++j) at(i, j) = line[static_cast<std::size_t>(j)];
    }
  };
  for (int round = 0; round < 3; ++round) {
    pass([&](int y, int x) -> float& { return alpha[static_cast<std::size_t>(y * side + x)]; });
    pass([&](int x, int y) -> float& { return alpha[static_cast<std::size_t>(y * side + x)]; });
  }
}

ShadowPatch makeShadowPatch(qreal radius, int blur, const QColor& color) {
  const int r = static_cast<int>(std::ceil(radius));
  const int margin = 2 * blur;
  // Two corners and one straight pixel between them.
  const int shape = 2 * r + 1;
  const int side = shape + 2 * margin;
  QImage mask(side, side, QImage::Format_ARGB32_Premultiplied);
  mask.fill(Qt::transparent);
  {
    QPainter painter(&mask);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(margin, margin, shape, shape), radius, radius);
    painter.fillPath(path, Qt::black);
  }
  std::vector<float> alpha(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
  for (int y = 0; y < side; ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(mask.constScanLine(y));
    for (int x = 0; x < side; ++x) alpha[static_cast<std::size_t>(y * side + x)] = static_cast<float>(qAlpha(row[x]));
  }
  blurAlpha(alpha, side, blur);
  QImage patch(side, side, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < side; ++y) {
    auto* row = reinterpret_cast<QRgb*>(patch.scanLine(y));
    for (int x = 0; x < side; ++x) {
      const float a = alpha[static_cast<std::size_t>(y * side + x)] * static_cast<float>(color.alphaF());
      row[x] = qPremultiply(qRgba(color.red(), color.green(), color.blue(), std::clamp(qRound(a), 0, 255)));
    }
  }
  const int corner = margin + r;
  return ShadowPatch{patch, margin, corner, QColor::fromRgba(qUnpremultiply(patch.pixel(corner, corner)))};
}

const ShadowPatch& shadowPatch(qreal radius, int blur, const QColor& color) {
  static std::map<std::tuple<qreal, int, QRgb>, ShadowPatch> cache;
  const auto key = std::make_tuple(radius, blur, color.rgba());
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, makeShadowPatch(radius, blur, color)).first;
  return it->second;
}

// Draws the patch around `shape`; it reaches patch.margin beyond it.
void drawShadow(QPainter& painter, const QRect& shape, const ShadowPatch& patch) {
  const QImage& image = patch.image;
  const int c = patch.corner;
  const int side = image.width();
  const QRect outer = shape.adjusted(-patch.margin, -patch.margin, patch.margin, patch.margin);
  // A shape smaller than two corners: its corners overlap; draw them only.
  const int middleWidth = std::max(0, outer.width() - 2 * c);
  const int middleHeight = std::max(0, outer.height() - 2 * c);
  const int l = outer.left();
  const int t = outer.top();
  const int rx = l + c + middleWidth;
  const int by = t + c + middleHeight;
  painter.drawImage(QRect(l, t, c, c), image, QRect(0, 0, c, c));
  painter.drawImage(QRect(rx, t, c, c), image, QRect(side - c, 0, c, c));
  painter.drawImage(QRect(l, by, c, c), image, QRect(0, side - c, c, c));
  painter.drawImage(QRect(rx, by, c, c), image, QRect(side - c, side - c, c, c));
  if (middleWidth > 0) {
    painter.drawImage(QRect(l + c, t, middleWidth, c), image, QRect(c, 0, 1, c));
    painter.drawImage(QRect(l + c, by, middleWidth, c), image, QRect(c, side - c, 1, c));
  }
  if (middleHeight > 0) {
    painter.drawImage(QRect(l, t + c, c, middleHeight), image, QRect(0, c, c, 1));
    painter.drawImage(QRect(rx, t + c, c, middleHeight), image, QRect(side - c, c, c, 1));
  }
  if (middleWidth > 0 && middleHeight > 0) {
    painter.drawImage(QRect(l + c, t + c, middleWidth, middleHeight), image, QRect(c, c, 1, 1));
  }
}

}  // namespace

LiquidGlassCard::LiquidGlassCard(qreal cornerRadius, int padding, QWidget* parent)
    : QWidget(parent), radius_(cornerRadius), padding_(padding) {
  setContentsMargins(0, 0, 0, 0);
  watchParent();
}

void LiquidGlassCard::setCornerRadius(qreal radius) {
  radius_ = radius;
  refreshShadowArea(geometry());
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

// --- the shadow, painted into the parent ------------------------------------------

QRect LiquidGlassCard::shadowArea(const QRect& geometry) const {
  const Look l = look(isDark(this));
  const int reach = 2 * static_cast<int>(l.shadowBlur) + 1;
  return geometry.translated(l.shadowOffset.toPoint()).adjusted(-reach, -reach, reach, reach);
}

void LiquidGlassCard::watchParent() {
  QWidget* parent = parentWidget();
  if (parent == watchedParent_) return;
  if (watchedParent_) {
    watchedParent_->removeEventFilter(this);
    watchedParent_->update(shadowArea(geometry()));
  }
  watchedParent_ = parent;
  if (parent) parent->installEventFilter(this);
}

// Called for the parent's paint event, before the parent paints itself and
// before any child does: the shadow lies on the parent's background, under
// every card.
bool LiquidGlassCard::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watchedParent_ && event->type() == QEvent::Paint && isVisible() && !isWindow() &&
      static_cast<QPaintEvent*>(event)->region().intersects(shadowArea(geometry()))) {
    paintShadow(watchedParent_, static_cast<QPaintEvent*>(event)->region().boundingRect());
  }
  return QWidget::eventFilter(watched, event);
}

void LiquidGlassCard::paintShadow(QWidget* parent, const QRect& exposed) {
  const Look l = look(isDark(this));
  if (l.shadow.alpha() == 0) return;
  QPainter painter(parent);
  const QRect shape = geometry().translated(l.shadowOffset.toPoint());
  const ShadowPatch& patch = shadowPatch(radius_, static_cast<int>(l.shadowBlur), l.shadow);
  // Repaints inside the card (its rows, its lists) lie on the shadow's even
  // centre: one fill does.
  const int inset = patch.corner - patch.margin;
  if (shape.adjusted(inset, inset, -inset, -inset).contains(exposed)) {
    painter.fillRect(exposed, patch.centre);
    return;
  }
  drawShadow(painter, shape, patch);
}

// Qt repaints the parent under the card's own rectangle when it moves or
// resizes; the shadow reaches further.
void LiquidGlassCard::refreshShadowArea(const QRect& geometry) {
  if (QWidget* parent = parentWidget()) parent->update(shadowArea(geometry));
}

void LiquidGlassCard::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  refreshShadowArea(QRect(event->oldPos(), size()));
  refreshShadowArea(geometry());
}

void LiquidGlassCard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  refreshShadowArea(QRect(pos(), event->oldSize()));
  refreshShadowArea(geometry());
}

void LiquidGlassCard::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refreshShadowArea(geometry());
}

void LiquidGlassCard::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  refreshShadowArea(geometry());
}

void LiquidGlassCard::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ParentChange) watchParent();
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
    refreshShadowArea(geometry());
  }
}

void LiquidGlassCard::paintEvent(QPaintEvent* event) {
  const bool dark = isDark(this);
  const Look l = look(dark);
  QPainter painter(this);
  // A repaint away from the rounded edge is an even fill.
  const int inset = static_cast<int>(std::ceil(radius_)) + 1;
  const QRect exposed = event->region().boundingRect();
  if (rect().adjusted(inset, inset, -inset, -inset).contains(exposed)) {
    painter.fillRect(exposed, l.fill);
    return;
  }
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
