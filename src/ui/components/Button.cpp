/*
 * Draws a self-painted QAbstractButton from stored state. Each setter stores its value, then calls
 * updateGeometry() where the size can change and update() where the look can, so layouts re-ask
 * sizeHint() and paintEvent() redraws. sizeHint() and paintEvent() measure the content the same
 * way (spinner lead, symbol extent, gap, text advance), so the painted row fits the hinted size.
 * Colours are worked out at every paint from the style, tint, paints, enabled and pressed state
 * and the current appearance. A QBasicTimer advances the spinner while the button is busy and
 * visible, and setBusy, show and hide each resync it.
 */
#include "ui/components/Button.h"

#include <QtCore/QTimerEvent>
#include <QtGui/QFocusEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "ui/components/Spinner.h"
#include "ui/components/SymbolImage.h"

namespace quorvane::ui {

namespace {

// Bezel styles get room around the content inside the fill; bezel-less styles get one pixel, so
// their content sits almost at the widget's edge. The trailing return gives zero margins for a
// value outside the enum.
QMargins defaultPadding(ButtonStyle style) {
  switch (style) {
    case ButtonStyle::bordered:
    case ButtonStyle::prominent:
      return QMargins(8, 3, 8, 3);
    case ButtonStyle::borderless:
    case ButtonStyle::plain:
      return QMargins(1, 1, 1, 1);
  }
  return {};
}

// One radius is shared by the bezel fill and the focus ring, so the ring follows the bezel's
// curve.
constexpr qreal kBezelRadius = 6;
// Text on a disabled filled button, against its fill: 3:1 is the least that
// reads; the margin covers the card surfaces the button may sit on.
constexpr double kDisabledContrast = 4.5;

}  // namespace

// WA_Hover makes entering and leaving repaint, which paintEvent's underMouse() hover wash needs.
// Tab-only focus keeps a click from taking focus. The fixed policy holds the button at sizeHint().
Button::Button(ButtonStyle style, QWidget* parent) : QAbstractButton(parent), style_(style), padding_(defaultPadding(style)) {
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

Button::Button(ButtonStyle style, const char* objectName, const QFont& font, QWidget* parent) : Button(style, parent) {
  setObjectName(QLatin1String(objectName));
  setFont(font);
}

// A style change replaces the padding with that style's default and drops any value given to
// setPadding().
void Button::setButtonStyle(ButtonStyle style) {
  if (style == style_) return;
  style_ = style;
  padding_ = defaultPadding(style);
  updateGeometry();
  update();
}

// The accessible name follows the label, so the visible text is also what is read out.
void Button::setLabel(const QString& text) {
  if (text == label_) return;
  label_ = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

void Button::setSymbol(const QString& name) {
  if (name == symbol_) return;
  symbol_ = name;
  updateGeometry();
  update();
}

void Button::setSymbolSize(int pixels) {
  if (pixels == symbolSize_) return;
  symbolSize_ = pixels;
  updateGeometry();
  update();
}

// A change of the flag or of the diameter both count. The timer is synced first, then the layout
// is asked again, because the spinner can change the width.
void Button::setBusy(bool busy, int diameter) {
  if (busy == busy_ && diameter == spinnerDiameter_) return;
  busy_ = busy;
  spinnerDiameter_ = diameter;
  syncTimer();
  updateGeometry();
  update();
}

void Button::setSpinnerBesideSymbol(bool beside) {
  if (beside == spinnerBeside_) return;
  spinnerBeside_ = beside;
  updateGeometry();
  update();
}

// Colour alone changes here, so no relayout is needed; the same holds for the two paint setters
// below.
void Button::setTint(std::optional<Tone> tint) {
  if (tint == tint_) return;
  tint_ = tint;
  update();
}

void Button::setContentPaint(std::optional<Paint> paint) {
  if (paint == contentPaint_) return;
  contentPaint_ = paint;
  update();
}

void Button::setSymbolPaint(std::optional<Paint> paint) {
  if (paint == symbolPaint_) return;
  symbolPaint_ = paint;
  update();
}

// Unlike the other setters, these two store the value without comparing it and only ask the layout
// for a new size.
void Button::setSpacing(int spacing) {
  spacing_ = spacing;
  updateGeometry();
}

void Button::setPadding(QMargins padding) {
  padding_ = padding;
  updateGeometry();
}

// The square of the symbol slot. It is the spinner's diameter while the spinner replaces the
// symbol, so a busy button with no symbol still gets a slot. Otherwise it is 0 without a symbol,
// else the explicit size, else the size derived from the font.
int Button::symbolExtent() const {
  if (busy_ && !spinnerBeside_) return spinnerDiameter_;
  if (symbol_.isEmpty()) return 0;
  return symbolSize_ > 0 ? symbolSize_ : symbolSizeForFont(font());
}

// Example: busy beside the symbol with diameter 12, spacing 4 and a label gives 16. With neither
// symbol nor label it gives 12.
int Button::spinnerLead() const {
  if (!busy_ || !spinnerBeside_) return 0;
  const bool more = !symbol_.isEmpty() || !label_.isEmpty();
  return spinnerDiameter_ + (more ? spacing_ : 0);
}

// Example: bordered (padding 8,3,8,3), label advance 40, font height 16, no symbol, not busy. The
// width is 8+0+0+0+40+8+1 = 57 and the height is 3+16+3 = 22.
QSize Button::sizeHint() const {
  const QFontMetrics fm(font());
  const int textWidth = label_.isEmpty() ? 0 : fm.horizontalAdvance(label_);
  const int sym = symbolExtent();
  const int gap = (sym > 0 && textWidth > 0) ? spacing_ : 0;
  const int lead = spinnerLead();
  const int contentHeight = std::max({label_.isEmpty() ? 0 : fm.height(), sym, lead > 0 ? spinnerDiameter_ : 0});
  // One pixel of slack: text advances are fractional and must never elide at
  // the size asked for.
  int w = padding_.left() + lead + sym + gap + textWidth + padding_.right() + (textWidth > 0 ? 1 : 0);
  int h = padding_.top() + contentHeight + padding_.bottom();
  // Bezel styles never get shorter than 20 px, so a small font still gets a full bezel.
  if (hasBezel()) h = std::max(h, 20);
  return QSize(w, h);
}

// Prominent is the tint (blue by default) at 0.45 opacity when disabled, darkened when pressed.
// Bordered is translucent white in the dark, more opaque when pressed, and opaque white in the
// light, turning grey when pressed. The other styles have no fill.
QColor Button::bezelColor() const {
  const bool dark = isDark(this);
  if (style_ == ButtonStyle::prominent) {
    QColor c = color(tint_.value_or(Tone::blue), dark, isEnabled() ? 1.0 : 0.45);
    if (isDown()) c = c.darker(118);
    return c;
  }
  if (style_ == ButtonStyle::bordered) {
    QColor c = dark ? QColor(255, 255, 255, isDown() ? 56 : 36) : QColor(255, 255, 255, 255);
    if (!dark && isDown()) c = QColor(228, 228, 228);
    return c;
  }
  return Qt::transparent;
}

QColor Button::contentColor() const {
  const bool dark = isDark(this);
  QColor c;
  if (style_ == ButtonStyle::prominent) {
    if (isEnabled()) return QColor(255, 255, 255);
    // A filled button that cannot be pressed still tells a state
    // ("Starting", "Direct LAN"), so its text must read on the paler fill:
    // a dimmed white in the dark, the tint darkened as far as needed in the light.
    const QColor fill = composite(bezelColor(), palette().color(QPalette::Window));
    if (dark) return readableOn(fill, QColor(255, 255, 255, 200), QColor(Qt::white), kDisabledContrast);
    return readableOn(fill, color(tint_.value_or(Tone::blue), false), QColor(Qt::black), kDisabledContrast);
  }
  // Order of precedence for the other styles: the content paint, then the tint, then blue for
  // borderless, then primary.
  if (contentPaint_) {
    c = color(*contentPaint_, dark);
  } else if (tint_) {
    c = color(*tint_, dark);
  } else if (style_ == ButtonStyle::borderless) {
    c = color(Tone::blue, dark);
  } else {
    c = color(Tone::primary, dark);
  }
  // Disabled multiplies alpha by 0.4. Pressing a bezel-less button multiplies it by 0.6 more, so
  // opaque text becomes 0.6 and disabled pressed text 0.24. Bezel styles show pressing through
  // bezelColor() instead.
  if (!isEnabled()) c.setAlphaF(c.alphaF() * 0.4f);
  if (isDown() && !hasBezel()) c.setAlphaF(c.alphaF() * 0.6f);
  return c;
}

void Button::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool dark = isDark(this);
  // The half-pixel inset puts a 1-px outline on pixel centres, so it is drawn crisp instead of
  // spread over two rows.
  const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);

  if (hasBezel()) {
    QPainterPath bezel;
    bezel.addRoundedRect(area, kBezelRadius, kBezelRadius);
    painter.fillPath(bezel, bezelColor());
    // Only the light bordered style gets an outline, since its white fill would otherwise vanish
    // on a light window.
    if (style_ == ButtonStyle::bordered && !dark) {
      painter.setPen(QPen(QColor(0, 0, 0, 40), 1));
      painter.drawPath(bezel);
    }
    if (underMouse() && isEnabled() && !isDown()) {
      painter.fillPath(bezel, dark ? QColor(255, 255, 255, 14) : QColor(0, 0, 0, 8));
    }
  }
  // The ring shows only after Tab focus (see focusInEvent). The extra 1-px inset keeps the 2-px
  // pen inside the widget.
  if (hasFocus() && keyboardFocus_) {
    QPen ring(color(Tone::blue, dark, 0.6), 2);
    painter.setPen(ring);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(area.adjusted(1, 1, -1, -1), kBezelRadius, kBezelRadius);
  }

  // The content is centred as a whole: symbol, gap, text.
  const QFontMetrics fm(font());
  const int textWidth = label_.isEmpty() ? 0 : fm.horizontalAdvance(label_);
  const int sym = symbolExtent();
  const int gap = (sym > 0 && textWidth > 0) ? spacing_ : 0;
  const QRect inner = rect().marginsRemoved(padding_);
  const int lead = spinnerLead();
  const int total = lead + sym + gap + textWidth;
  // Example: inner width 100 and content 60 start the content at inner.left()+20. Content wider
  // than the inner area clamps the offset to 0 and is elided below.
  int x = inner.left() + std::max(0, (inner.width() - total) / 2);
  const QColor content = contentColor();
  QColor spin = color(Tone::secondary, dark);
  // On a prominent fill the spinner is near-white, or takes the disabled content colour, so it
  // reads like the text.
  if (style_ == ButtonStyle::prominent) spin = isEnabled() ? QColor(255, 255, 255, 220) : content;

  if (lead > 0) {
    const qreal d = spinnerDiameter_;
    Spinner::paintSpinner(painter, QRectF(x, inner.top() + (inner.height() - d) / 2.0, d, d), spinnerStep_, spin);
    x += lead;
  }
  // Busy without a lead means the spinner takes the symbol's slot, sized by symbolExtent().
  if (busy_ && lead == 0) {
    Spinner::paintSpinner(painter, QRectF(x, inner.top() + (inner.height() - sym) / 2.0, sym, sym), spinnerStep_, spin);
  } else if (sym > 0) {
    QColor symColor = content;
    // The symbol paint is ignored on prominent buttons, so the symbol keeps the white or contrast
    // colour of the text.
    if (symbolPaint_ && style_ != ButtonStyle::prominent) {
      symColor = color(*symbolPaint_, dark);
      if (!isEnabled()) symColor.setAlphaF(symColor.alphaF() * 0.4f);
    }
    const QPixmap pixmap = symbolPixmap(symbol_, sym, symColor, devicePixelRatioF());
    painter.drawPixmap(QPointF(x, inner.top() + (inner.height() - sym) / 2.0), pixmap);
  }
  // x moves past the slot whichever of spinner or symbol was drawn in it.
  x += sym + gap;
  if (textWidth > 0) {
    painter.setPen(content);
    painter.setFont(font());
    // The text area runs from x to the right padding edge; the +1 is there because QRect::right()
    // is inclusive.
    const QRect textArea(x, inner.top(), std::max(0, rect().right() - padding_.right() - x + 1), inner.height());
    const QString shown = textArea.width() >= textWidth ? label_ : fm.elidedText(label_, Qt::ElideRight, textArea.width());
    painter.drawText(textArea, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
  }
}

// Any other reason clears the flag, so a ring from an earlier Tab does not linger after a click
// refocuses the button.
void Button::focusInEvent(QFocusEvent* event) {
  // A ring only when the person tabbed here, not when a window activation or
  // a click put the focus on the button.
  keyboardFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
  QAbstractButton::focusInEvent(event);
}

// The timer is started only when it is not running, so repeated syncs do not reset the interval.
// Twelve steps of 83 ms make about one turn per second.
void Button::syncTimer() {
  if (busy_ && isVisible()) {
    if (!spinnerTimer_.isActive()) spinnerTimer_.start(83, this);
  } else {
    spinnerTimer_.stop();
  }
}

// Showing and hiding resync the timer, so a hidden busy button stops ticking and resumes once
// shown.
void Button::showEvent(QShowEvent* event) {
  QAbstractButton::showEvent(event);
  syncTimer();
}

void Button::hideEvent(QHideEvent* event) {
  QAbstractButton::hideEvent(event);
  syncTimer();
}

// Timers other than the spinner's go to the base class. The step wraps through 0–11.
void Button::timerEvent(QTimerEvent* event) {
  if (event->timerId() != spinnerTimer_.timerId()) {
    QAbstractButton::timerEvent(event);
    return;
  }
  spinnerStep_ = (spinnerStep_ + 1) % 12;
  update();
}

}  // namespace quorvane::ui
