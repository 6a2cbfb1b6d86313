#pragma once
// A segmented picker: one segment per option, one selected. activated(index)
// is emitted only when the person picks a segment (click, or the arrow keys
// while it has focus); setSelectedIndex() never emits, so a view can re-sync
// it from a service at every render.
#include <QtCore/QStringList>
#include <QtWidgets/QWidget>

namespace quorvane::ui {

class SegmentedControl : public QWidget {
  Q_OBJECT

 public:
  explicit SegmentedControl(QWidget* parent = nullptr);

  // Keeps the selection when the count stays; a different count selects 0.
  void setSegments(const QStringList& titles);
  const QStringList& segments() const { return titles_; }
  void setSelectedIndex(int index);
  int selectedIndex() const { return selected_; }
  // The rectangle of a segment in widget coordinates (tests click it).
  QRect segmentRect(int index) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 Q_SIGNALS:
  void activated(int index);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  void pick(int index);

  QStringList titles_;
  int selected_ = 0;
  bool keyboardFocus_ = false;
};

}  // namespace quorvane::ui
