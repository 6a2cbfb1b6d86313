#pragma once
// Symbol images by their names in the window descriptions ("wifi",
// "checkmark.circle.fill", ...). The drawings come from Symbols.table; each is
// drawn in one colour (tinted) at the size asked for.
#include <QtGui/QPixmap>
#include <QtWidgets/QWidget>

#include "ui/components/Theme.h"

namespace quorvane::ui {

// Whether the table has a drawing for the name.
bool hasSymbol(const QString& name);
// Every name in the table, sorted.
QStringList allSymbolNames();
// The drawing tinted in `color`, fitted into a square of `size` pixels (at the
// device pixel ratio given); an empty pixmap for an unknown name.
QPixmap symbolPixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio = 1.0);

// A symbol drawn in a tone; its size follows a font (the symbol of a text
// style is about as tall as that style's capitals and descenders) or a pixel
// size. Resolves its colour when it paints.
class SymbolView : public QWidget {
  Q_OBJECT

 public:
  explicit SymbolView(QWidget* parent = nullptr);
  SymbolView(const QString& name, int pixelSize, Paint paint, QWidget* parent = nullptr);

  void setSymbol(const QString& name);
  const QString& symbol() const { return name_; }
  void setPaint(Paint paint);
  Paint paint() const { return paint_; }
  // The square the drawing fills.
  void setPixelSize(int size);
  int pixelSize() const { return size_; }
  // The symbol that stands beside text of this font.
  void setSizeForFont(const QFont& font);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
  int size_ = 13;
  Paint paint_{};
};

// The symbol size that goes with a font: its pixel size plus a fifth.
int symbolSizeForFont(const QFont& font);

}  // namespace quorvane::ui
