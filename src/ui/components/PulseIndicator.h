#pragma once
// The status dot: a filled circle in a colour, with an optional faint halo
// twice its diameter behind it. Static: the halo does not animate. Its frame
// is size x size without the halo and 2 size x 2 size with it.
#include <QtWidgets/QWidget>

#include "ui/components/Theme.h"

namespace quorvane::ui {

class PulseIndicator : public QWidget {
  Q_OBJECT

 public:
  explicit PulseIndicator(Tone tone, int size = 10, bool isPulsing = true, QWidget* parent = nullptr);

  void setTone(Tone tone);
  Tone tone() const { return tone_; }
  void setDotSize(int size);
  int dotSize() const { return size_; }
  void setPulsing(bool pulsing);
  bool isPulsing() const { return pulsing_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

  // The halo's opacity relative to the dot.
  static constexpr qreal haloOpacity = 0.22;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Tone tone_;
  int size_;
  bool pulsing_;
};

}  // namespace quorvane::ui
