#pragma once
// Colour and font tokens of every window.
//
// Colours are named, not given as values: a widget keeps a Paint (a tone and
// an opacity) and resolves it when it paints, so the light or dark value is
// chosen from the palette the widget has at that moment. Qt 6.4 has no colour
// scheme query; a window background darker than mid-grey counts as dark.
//
// Sizes in the window descriptions are points; fonts are made with
// setPixelSize so that 13 means 13 device-independent pixels on every screen.
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QPalette>

class QWidget;

namespace quorvane::ui {

enum class Tone {
  primary,    // body text
  secondary,  // captions, hints, inactive states
  tertiary,   // faint text (timestamps)
  blue,
  green,
  orange,
  red,
  purple,
  black,
  white,
  separator,  // dividers
};

// A tone at an opacity (0...1), resolved at paint time.
struct Paint {
  Tone tone = Tone::primary;
  qreal opacity = 1.0;
  bool operator==(const Paint&) const = default;
};

// Whether a palette is a dark appearance: its window colour is darker than mid-grey.
bool isDark(const QPalette& palette);
// The appearance of a widget's own palette (the application's when null).
bool isDark(const QWidget* widget);

// The colour of a tone in the light or dark appearance, at an opacity.
QColor color(Tone tone, bool dark, qreal opacity = 1.0);
QColor color(Paint paint, bool dark);
// Resolved against the widget's palette.
QColor color(Paint paint, const QWidget* widget);

// `top` painted over the opaque `under`: the opaque colour seen.
QColor composite(const QColor& top, const QColor& under);
// The contrast ratio of two opaque colours, from 1 to 21 (WCAG 2).
double contrastRatio(const QColor& a, const QColor& b);
// `preferred` when it reads on the opaque `fill` at `ratio` or better, else
// the first blend of it toward `toward`, in tenths, that does (opaque).
QColor readableOn(const QColor& fill, const QColor& preferred, const QColor& toward, double ratio);

// Text styles of the window descriptions, at their macOS sizes.
enum class TextStyle {
  title2,       // 17
  title3,       // 15
  headline,     // 13, semibold
  subheadline,  // 11
  body,         // 13
  callout,      // 12
  caption,      // 10
  caption2,     // 10
};

int pixelSize(TextStyle style);

// The interface font in a style; `bold` gives the bold weight (a headline is
// semibold without it).
QFont textFont(TextStyle style, bool bold = false);
// The interface font at a size in pixels and a weight; `monospaced` takes the
// system's fixed-width family.
QFont systemFont(int pixelSize, QFont::Weight weight = QFont::Normal, bool monospaced = false);

// A palette for the dark or the light appearance over the Fusion style (the
// gallery and real-window checks switch between them).
QPalette appearancePalette(bool dark);

}  // namespace quorvane::ui
