/*
 * Implements the plain-text label. Text is never treated as markup. The text colour is written
 * into the palette from paint_ and rechecked on every paint and palette change. Elided mode paints
 * one cut line itself instead of using QLabel's drawing. The tooltip for a cut text is resynced on
 * text changes, resizes and when it is switched on.
 */
#include "ui/components/Label.h"

#include <QtCore/QEvent>
#include <QtGui/QPainter>

namespace quorvane::ui {

// The text is escaped first, so the inserted breaks and spaces are the only markup; the <qt>
// wrapper makes it rich text. Example: "a  b" becomes "<qt>a &nbsp;b</qt>".
QString plainToolTip(const QString& text) {
  if (text.isEmpty()) return text;
  QString rich = text.toHtmlEscaped();
  // CRLF is replaced before the lone newline, so it becomes one break rather than a break left
  // next to a stray carriage return.
  rich.replace(QLatin1String("\r\n"), QLatin1String("<br>"));
  rich.replace(QLatin1Char('\n'), QLatin1String("<br>"));
  // Runs of spaces stay as typed; single ones still let a long text wrap.
  rich.replace(QLatin1String("  "), QLatin1String(" &nbsp;"));
  return QLatin1String("<qt>") + rich + QLatin1String("</qt>");
}

Label* makeProblemLabel(const char* objectName, QWidget* parent) {
  auto* label = new Label(textFont(TextStyle::caption2, true), {Tone::red}, objectName, parent);
  label->setWordWrap(true);
  return label;
}

Label::Label(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setTextInteractionFlags(Qt::NoTextInteraction);
  applyColor();
}

Label::Label(const QFont& font, Paint paint, QWidget* parent) : Label(parent) {
  setFont(font);
  setPaint(paint);
}

Label::Label(const QFont& font, Paint paint, const char* objectName, QWidget* parent) : Label(font, paint, parent) {
  setObjectName(QLatin1String(objectName));
}

void Label::setPaint(Paint paint) {
  if (paint == paint_) return;
  paint_ = paint;
  applyColor();
  update();
}

void Label::setPlainText(const QString& text) {
  // The comparison is against QLabel's stored text, so an unchanged text leaves the tooltip and
  // geometry alone.
  if (text == QLabel::text()) return;
  setText(text);
  syncCutToolTip();
}

void Label::setElided(bool elided) {
  if (elided == elided_) return;
  elided_ = elided;
  // Eliding draws a single line, so word wrap is switched off with it.
  if (elided) setWordWrap(false);
  updateGeometry();
  update();
}

QString Label::shownText() const {
  if (!elided_) return text();
  return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void Label::setToolTipWhenCut(bool on) {
  if (on == toolTipWhenCut_) return;
  toolTipWhenCut_ = on;
  syncCutToolTip();
}

void Label::syncCutToolTip() {
  if (!toolTipWhenCut_) return;
  // The tooltip is set only when the painted text differs from the whole text, and cleared once it
  // fits again.
  const QString wanted = shownText() == text() ? QString() : plainToolTip(text());
  if (wanted != toolTip()) setToolTip(wanted);
}

void Label::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  syncCutToolTip();
}

QSize Label::minimumSizeHint() const {
  QSize hint = QLabel::minimumSizeHint();
  // The minimum width is capped at the width of "Mmm…", so a layout may squeeze an elided label
  // that far.
  if (elided_) hint.setWidth(std::min(hint.width(), fontMetrics().horizontalAdvance(QStringLiteral("Mmm…"))));
  return hint;
}

// The palette colour follows the tone in the appearance current at paint
// time; setting it only when it differs keeps this from repainting in a loop.
void Label::applyColor() {
  const QColor wanted = color(paint_, this);
  if (palette().color(QPalette::WindowText) == wanted) return;
  QPalette p = palette();
  p.setColor(QPalette::WindowText, wanted);
  // The disabled group gets the same colour, so a disabled label keeps its tone.
  p.setColor(QPalette::Disabled, QPalette::WindowText, wanted);
  setPalette(p);
}

void Label::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  // A palette change can replace WindowText, so the tone's colour is written back.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) applyColor();
}

void Label::paintEvent(QPaintEvent* event) {
  // This is rechecked on every paint, so a change of appearance shows without any other notice.
  applyColor();
  if (!elided_) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  const QRect area = contentsRect();
  // The label's alignment is kept, but the text is forced to one line.
  painter.drawText(area, static_cast<int>(alignment()) | Qt::TextSingleLine, shownText());
}

}  // namespace quorvane::ui
