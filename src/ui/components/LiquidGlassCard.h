#pragma once
// The card surface: a softly outlined, shadowed rounded panel behind content.
// The content sits `padding` inside the panel on every edge; the panel adds no
// size of its own beyond that.
//
// Panel, from the back: a shadow (black at 0.06 light / 0.3 dark, blur 12,
// 4 down), a translucent fill standing in for the platform's blurred material
// (Linux has no see-through backdrop), and a 1-pixel outline inside the edge
// with a diagonal gradient (light: white 0.8 to 0.3; dark: white 0.25, 0.05,
// transparent). The appearance is read from the palette when painting.
//
// The shadow reaches beyond the card, where a widget cannot paint: the card
// draws it into its parent, just before the parent paints, from a blurred
// image cached per radius and colour. So an update inside the card repaints
// only what changed, never the whole card with a blur.
//
// Use it as a container: put a layout (or call contentLayout()) inside.
#include <QtCore/QPointer>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include <vector>

namespace quorvane::ui {

class LiquidGlassCard : public QWidget {
  Q_OBJECT

 public:
  explicit LiquidGlassCard(qreal cornerRadius = 16, int padding = 16, QWidget* parent = nullptr);

  qreal cornerRadius() const { return radius_; }
  int padding() const { return padding_; }
  void setCornerRadius(qreal radius);
  void setPadding(int padding);
  // A vertical layout, created on first use, whose margins are the padding.
  QVBoxLayout* contentLayout();

  // What the panel is painted with in an appearance (for tests and for views
  // that draw a panel themselves).
  struct Look {
    std::vector<std::pair<qreal, QColor>> outlineStops;  // position, colour
    QColor fill;
    QColor shadow;
    qreal shadowBlur;
    QPointF shadowOffset;
  };
  static Look look(bool dark);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The parent's area the shadow covers for a card at `geometry`.
  QRect shadowArea(const QRect& geometry) const;
  void watchParent();
  void paintShadow(QWidget* parent, const QRect& exposed);
  void refreshShadowArea(const QRect& geometry);

  qreal radius_;
  int padding_;
  QVBoxLayout* layout_ = nullptr;
  QPointer<QWidget> watchedParent_;
};

// Wraps `content` in a card with the given radius and padding; the card takes
// ownership of it.
LiquidGlassCard* liquidGlassCard(QWidget* content, qreal cornerRadius, int padding, QWidget* parent = nullptr);

}  // namespace quorvane::ui
