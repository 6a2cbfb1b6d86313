#pragma once
// A row of items on a filled rounded shape: capsule pills, badges, notices
// and figure strips. The fill is a tone at an opacity, resolved when painting;
// a negative corner radius makes a capsule (half the height).
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QWidget>

#include <optional>
#include <QtWidgets/QWidget>

#include "ui/components/Theme.h"

namespace quorvane::ui {

class FilledBox : public QWidget {
  Q_OBJECT

 public:
  static constexpr qreal capsule = -1;

  // `horizontal` and `vertical` pad the row inside the shape; `spacing` lies
  // between the row's items.
  FilledBox(std::optional<Paint> fill, qreal cornerRadius, int horizontal, int vertical, int spacing,
            QWidget* parent = nullptr);

  QHBoxLayout* row() const { return row_; }
  void setFill(std::optional<Paint> fill);
  std::optional<Paint> fill() const { return fill_; }
  void setCornerRadius(qreal radius);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<Paint> fill_;
  qreal radius_;
  QHBoxLayout* row_;
};

// A one-pixel line in the separator tone across the width of its parent layout.
class Divider : public QWidget {
  Q_OBJECT

 public:
  explicit Divider(QWidget* parent = nullptr);
  QSize sizeHint() const override { return QSize(1, 1); }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace quorvane::ui
