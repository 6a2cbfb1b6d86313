#pragma once
// An indeterminate progress spinner: twelve spokes, the brightest one turning.
// It animates only while shown, so a hidden spinner costs nothing. Its colour
// is its own (the secondary tone), as the platform's spinner keeps its colour.
#include <QtCore/QBasicTimer>
#include <QtGui/QColor>
#include <QtGui/QPainter>
#include <QtWidgets/QWidget>

namespace quorvane::ui {

class Spinner : public QWidget {
  Q_OBJECT

 public:
  // The platform's control sizes: regular 32, small 16, mini 10 pixels.
  enum class ControlSize { regular, small, mini };

  explicit Spinner(ControlSize size = ControlSize::small, qreal scale = 1.0, QWidget* parent = nullptr);

  void setControlSize(ControlSize size, qreal scale = 1.0);
  int diameter() const { return diameter_; }
  // The step shown; it advances on a timer while the spinner is visible.
  int step() const { return step_; }
  bool isAnimating() const { return timer_.isActive(); }

  QSize sizeHint() const override { return QSize(diameter_, diameter_); }
  QSize minimumSizeHint() const override { return sizeHint(); }

  static int diameterFor(ControlSize size, qreal scale);
  // Paints one frame of a spinner into `painter` (buttons draw theirs this way).
  static void paintSpinner(QPainter& painter, const QRectF& area, int step, const QColor& color);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  int diameter_;
  int step_ = 0;
  QBasicTimer timer_;
};

}  // namespace quorvane::ui
