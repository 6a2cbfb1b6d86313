/*
 * Draws a rounded track split evenly into segments, a thumb under the selected one, and dividers
 * between unselected neighbours. Mouse presses and arrow keys go through pick(), the only path
 * that emits activated; setSegments and setSelectedIndex just store and repaint. segmentRect
 * serves both painting and hit testing, so a click lands on the segment drawn under it.
 * keyboardFocus_ is set on focus-in and decides whether the focus ring is drawn.
 */
#include "ui/components/SegmentedControl.h"

#include <QtGui/QFocusEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "ui/components/Theme.h"

namespace quorvane::ui {

namespace {
constexpr int kHeight = 22;
constexpr int kInset = 2;
constexpr qreal kRadius = 6;
}  // namespace

SegmentedControl::SegmentedControl(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setFont(textFont(TextStyle::body));
}

void SegmentedControl::setSegments(const QStringList& titles) {
  if (titles == titles_) return;
  // A list of another length could leave selected_ past its end, so it resets to 0; a list of the
  // same length keeps it.
  if (titles.size() != titles_.size()) selected_ = 0;
  titles_ = titles;
  updateGeometry();
  update();
}

void SegmentedControl::setSelectedIndex(int index) {
  // Out-of-range indices are ignored rather than clamped.
  if (index < 0 || index >= titles_.size() || index == selected_) return;
  selected_ = index;
  update();
}

QRect SegmentedControl::segmentRect(int index) const {
  if (titles_.isEmpty() || index < 0 || index >= titles_.size()) return {};
  const QRect inner = rect().adjusted(kInset, kInset, -kInset, -kInset);
  const int n = static_cast<int>(titles_.size());
  // Both edges come from integer division of the whole inner width, so neighbours share an edge
  // with no gap and the leftover pixels spread out: width 100 and 3 segments give 0-33, 33-66,
  // 66-100.
  const int left = inner.left() + inner.width() * index / n;
  const int right = inner.left() + inner.width() * (index + 1) / n;
  return QRect(left, inner.top(), right - left, inner.height());
}

QSize SegmentedControl::sizeHint() const {
  const QFontMetrics fm(font());
  int widest = 0;
  for (const auto& t : titles_) widest = std::max(widest, fm.horizontalAdvance(t));
  // An empty list is sized as one segment, so the hint keeps room for one title's padding.
  const int n = std::max<int>(1, static_cast<int>(titles_.size()));
  // Every segment gets the widest title plus 20 pixels: widest 50 with 3 titles gives 3 * 70 + 4 =
  // 214 wide, and the height is at least 22.
  return QSize(n * (widest + 20) + 2 * kInset, std::max(kHeight, fm.height() + 6));
}

QSize SegmentedControl::minimumSizeHint() const { return QSize(40, sizeHint().height()); }

void SegmentedControl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool dark = isDark(this);
  const qreal dim = isEnabled() ? 1.0 : 0.5;

  QPainterPath track;
  track.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
  painter.fillPath(track, dark ? QColor(255, 255, 255, 26) : QColor(0, 0, 0, 20));

  const QFontMetrics fm(font());
  for (int i = 0; i < titles_.size(); ++i) {
    const QRect r = segmentRect(i);
    if (i == selected_) {
      QPainterPath thumb;
      thumb.addRoundedRect(QRectF(r), kRadius - 1.5, kRadius - 1.5);
      if (!dark) {
        // A darker copy half a pixel lower reads as a thin shadow under the light thumb.
        painter.fillPath(thumb.translated(0, 0.5), QColor(0, 0, 0, 30));
      }
      QColor fill = dark ? QColor(255, 255, 255, 64) : QColor(255, 255, 255);
      // A disabled control draws the thumb at half its alpha, matching the dimmed text.
      fill.setAlphaF(fill.alphaF() * static_cast<float>(dim));
      painter.fillPath(thumb, fill);
    } else if (i != selected_ + 1 && i > 0) {
      // A faint divider between two unselected neighbours.
      painter.setPen(QPen(color(Tone::separator, dark, 2.0), 1));
      // The line sits half a pixel inside the segment's left edge so it covers one whole pixel
      // column; the segment just right of the thumb gets none, as the thumb already separates
      // them.
      painter.drawLine(QPointF(r.left() + 0.5, r.top() + 4), QPointF(r.left() + 0.5, r.bottom() - 3));
    }
    QColor text = color(Tone::primary, dark, dim);
    painter.setPen(text);
    painter.setFont(font());
    // The title is elided to the segment's width less the 4-pixel margin on each side.
    painter.drawText(r.adjusted(4, 0, -4, 0), Qt::AlignCenter | Qt::TextSingleLine,
                     fm.elidedText(titles_[i], Qt::ElideRight, r.width() - 8));
  }
  // The ring shows only when focus arrived by Tab or Backtab; other focus reasons leave it hidden.
  if (hasFocus() && keyboardFocus_) {
    painter.setPen(QPen(color(Tone::blue, dark, 0.6), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), kRadius, kRadius);
  }
}

void SegmentedControl::focusInEvent(QFocusEvent* event) {
  // Recorded before the base call, from the reason of the focus change that just happened.
  keyboardFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
  QWidget::focusInEvent(event);
}

void SegmentedControl::pick(int index) {
  // Disabled controls ignore picks; picking the already selected segment still emits activated.
  if (!isEnabled() || index < 0 || index >= titles_.size()) return;
  selected_ = index;
  update();
  Q_EMIT activated(index);
}

void SegmentedControl::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  for (int i = 0; i < titles_.size(); ++i) {
    // Presses in the inset border match no segment and are swallowed without reaching QWidget.
    if (segmentRect(i).contains(event->position().toPoint())) {
      pick(i);
      return;
    }
  }
}

void SegmentedControl::keyPressEvent(QKeyEvent* event) {
  // The arrows stop at the first and last segment rather than wrapping; every other key goes to
  // QWidget.
  if (event->key() == Qt::Key_Left && selected_ > 0) {
    pick(selected_ - 1);
  } else if (event->key() == Qt::Key_Right && selected_ + 1 < titles_.size()) {
    pick(selected_ + 1);
  } else {
    QWidget::keyPressEvent(event);
  }
}

}  // namespace quorvane::ui
