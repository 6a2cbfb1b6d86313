/*
 * Draws a red outline over the normal line edit while the text is marked invalid. It also tracks
 * typing apart from program writes: textEdited fires only for the person's edits, so the setText
 * in setProgramText never sets the flag.
 */
#include "ui/components/TextField.h"

#include <QtGui/QPainter>

#include "ui/components/Theme.h"

namespace quorvane::ui {

TextField::TextField(QWidget* parent) : QLineEdit(parent) {
  setFont(textFont(TextStyle::body));
  connect(this, &QLineEdit::textEdited, this, [this] { edited_ = true; });
}

void TextField::setProgramText(const QString& value) {
  edited_ = false;
  // The edited flag is cleared even when the text is unchanged and nothing is written.
  if (value == text()) return;
  setText(value);
}

void TextField::setInvalid(bool invalid) {
  if (invalid == invalid_) return;
  invalid_ = invalid;
  update();
}

void TextField::paintEvent(QPaintEvent* event) {
  QLineEdit::paintEvent(event);
  if (!invalid_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(color(Tone::red, isDark(this)), 1.5));
  painter.setBrush(Qt::NoBrush);
  // The rectangle is inset one pixel so the 1.5-pixel pen is not clipped at the widget's edge.
  painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 3, 3);
}

}  // namespace quorvane::ui
