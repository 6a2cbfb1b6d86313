/*
 * Turns named tones into light or dark colours, derives text colours that keep enough contrast,
 * and builds fonts and palettes. A widget counts as dark when its palette's window colour has low
 * lightness, and color() picks that appearance's value from the tone table, scaling its alpha by
 * an opacity. composite, contrastRatio and readableOn work on opaque colours: readableOn first
 * flattens a preferred colour onto a fill, then blends it toward another colour until the WCAG
 * contrast ratio is met. Text styles map to pixel sizes, which textFont hands to systemFont with a
 * weight.
 */
#include "ui/components/Theme.h"

#include <QtGui/QFontDatabase>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <cmath>

namespace quorvane::ui {

namespace {

// The two values of one tone; color() picks one of them by appearance.
struct ToneValues {
  QColor light;
  QColor dark;
};

// The macOS system colours, light and dark; the hierarchical text colours are
// the label colours with their own alpha.
ToneValues values(Tone tone) {
  switch (tone) {
    case Tone::primary:
      return {QColor(0, 0, 0, 217), QColor(255, 255, 255, 217)};
    case Tone::secondary:
      return {QColor(60, 60, 67, 153), QColor(235, 235, 245, 153)};
    case Tone::tertiary:
      return {QColor(60, 60, 67, 77), QColor(235, 235, 245, 77)};
    case Tone::blue:
      return {QColor(0, 122, 255), QColor(10, 132, 255)};
    case Tone::green:
      // The light value is a shade darker than the system green, which is
      // hard to read as small text on a light window.
      return {QColor(40, 167, 69), QColor(48, 209, 88)};
    case Tone::orange:
      return {QColor(230, 126, 0), QColor(255, 159, 10)};
    case Tone::red:
      return {QColor(255, 59, 48), QColor(255, 69, 58)};
    case Tone::purple:
      return {QColor(175, 82, 222), QColor(191, 90, 242)};
    case Tone::black:
      return {QColor(0, 0, 0), QColor(0, 0, 0)};
    case Tone::white:
      return {QColor(255, 255, 255), QColor(255, 255, 255)};
    case Tone::separator:
      return {QColor(0, 0, 0, 26), QColor(255, 255, 255, 26)};
  }
  // Reached only for a value outside the enumerators, and gives opaque black or white.
  return {QColor(0, 0, 0), QColor(255, 255, 255)};
}

}  // namespace

// Lightness runs from 0 to 255, so the light palette's window (236) is not dark and the dark
// palette's window (30) is.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

bool isDark(const QWidget* widget) { return isDark(widget ? widget->palette() : QGuiApplication::palette()); }

QColor color(Tone tone, bool dark, qreal opacity) {
  const auto v = values(tone);
  QColor c = dark ? v.dark : v.light;
  // The tone's own alpha is multiplied, not replaced. For example, secondary light has alpha 153
  // (0.6), so opacity 0.5 gives 0.3, about 77. The clamp keeps opacities above 1 or below 0 inside
  // the valid range.
  c.setAlphaF(static_cast<float>(std::clamp<qreal>(c.alphaF() * opacity, 0.0, 1.0)));
  return c;
}

QColor color(Paint paint, bool dark) { return color(paint.tone, dark, paint.opacity); }

QColor color(Paint paint, const QWidget* widget) { return color(paint, isDark(widget)); }

QColor composite(const QColor& top, const QColor& under) {
  // A per-channel over-blend that uses only top's alpha. under's alpha is ignored and the result
  // is opaque. For example, blue (0,122,255) at alpha 0.5 over white gives about (128,189,255).
  const float a = top.alphaF();
  return QColor::fromRgbF(top.redF() * a + under.redF() * (1 - a), top.greenF() * a + under.greenF() * (1 - a),
                          top.blueF() * a + under.blueF() * (1 - a));
}

namespace {

double relativeLuminance(const QColor& c) {
  // Each sRGB channel is converted to linear light by the WCAG 2 formula, then the channels are
  // weighted by their share of perceived brightness. The result runs from 0 for black to 1 for
  // white.
  auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

}  // namespace

double contrastRatio(const QColor& a, const QColor& b) {
  const double la = relativeLuminance(a);
  const double lb = relativeLuminance(b);
  // The larger luminance always goes on top, so argument order does not matter. Black against
  // white gives (1 + 0.05) / (0 + 0.05) = 21, and equal colours give 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readableOn(const QColor& fill, const QColor& preferred, const QColor& toward, double ratio) {
  // The preferred colour is flattened first so contrast is measured against what is actually seen;
  // a translucent tone such as secondary would otherwise be judged by its raw RGB.
  const QColor start = composite(preferred, fill);
  QColor candidate = start;
  // The loop tries at most ten blends, from 10% to 100% toward `toward`, and stops at the first
  // one that reaches the ratio. The flattened preferred colour is kept when it already passes. If
  // even the full step falls short, `toward` itself (made opaque) is returned.
  for (int step = 1; step <= 10 && contrastRatio(candidate, fill) < ratio; ++step) {
    const float t = static_cast<float>(step) / 10.0f;
    candidate = QColor::fromRgbF(start.redF() + (toward.redF() - start.redF()) * t,
                                 start.greenF() + (toward.greenF() - start.greenF()) * t,
                                 start.blueF() + (toward.blueF() - start.blueF()) * t);
  }
  return candidate;
}

// Styles that share a size fall through to one return; the final 13 covers values outside the
// enumerators.
int pixelSize(TextStyle style) {
  switch (style) {
    case TextStyle::title2:
      return 17;
    case TextStyle::title3:
      return 15;
    case TextStyle::headline:
    case TextStyle::body:
      return 13;
    case TextStyle::callout:
      return 12;
    case TextStyle::subheadline:
      return 11;
    case TextStyle::caption:
    case TextStyle::caption2:
      return 10;
  }
  return 13;
}

QFont textFont(TextStyle style, bool bold) {
  QFont::Weight weight = QFont::Normal;
  // Bold wins over the headline's semibold, so a bold headline gets the Bold weight.
  if (bold) {
    weight = QFont::Bold;
  } else if (style == TextStyle::headline) {
    weight = QFont::DemiBold;
  }
  return systemFont(pixelSize(style), weight);
}

QFont systemFont(int size, QFont::Weight weight, bool monospaced) {
  // Starting from the application font, or the system's fixed-width font, keeps the family and
  // other attributes the platform gives. setPixelSize then makes the size independent of screen
  // DPI.
  QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QGuiApplication::font();
  font.setPixelSize(size);
  font.setWeight(weight);
  return font;
}

// The two-argument setColor sets a role in every colour group, so only the Disabled entries below
// differ between states.
QPalette appearancePalette(bool dark) {
  QPalette p;
  if (!dark) {
    // isDark() reads this window colour, so each appearance's window must stay on its own side of
    // lightness 128.
    const QColor window(236, 236, 236);
    p.setColor(QPalette::Window, window);
    // Text roles repeat the primary tone's values (alpha 217) and PlaceholderText repeats the
    // tertiary tone's, so text drawn from the palette matches text drawn from tones.
    p.setColor(QPalette::WindowText, QColor(0, 0, 0, 217));
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, QColor(245, 245, 245));
    p.setColor(QPalette::Text, QColor(0, 0, 0, 217));
    p.setColor(QPalette::PlaceholderText, QColor(60, 60, 67, 77));
    p.setColor(QPalette::Button, QColor(250, 250, 250));
    p.setColor(QPalette::ButtonText, QColor(0, 0, 0, 217));
    p.setColor(QPalette::Highlight, QColor(0, 122, 255));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, QColor(255, 255, 240));
    p.setColor(QPalette::ToolTipText, Qt::black);
    p.setColor(QPalette::Light, Qt::white);
    p.setColor(QPalette::Midlight, QColor(227, 227, 227));
    p.setColor(QPalette::Mid, QColor(160, 160, 160));
    p.setColor(QPalette::Dark, QColor(120, 120, 120));
    p.setColor(QPalette::Shadow, QColor(0, 0, 0, 80));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0, 0, 0, 64));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0, 0, 0, 64));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0, 0, 0, 64));
    p.setColor(QPalette::Disabled, QPalette::Base, QColor(246, 246, 246));
    return p;
  }
  // This dark window (lightness 30) is below 128, so widgets under this palette resolve their
  // tones to the dark values.
  const QColor window(30, 30, 30);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, QColor(255, 255, 255, 217));
  p.setColor(QPalette::Base, QColor(40, 40, 40));
  p.setColor(QPalette::AlternateBase, QColor(48, 48, 48));
  p.setColor(QPalette::Text, QColor(255, 255, 255, 217));
  p.setColor(QPalette::PlaceholderText, QColor(235, 235, 245, 77));
  p.setColor(QPalette::Button, QColor(60, 60, 60));
  p.setColor(QPalette::ButtonText, QColor(255, 255, 255, 217));
  p.setColor(QPalette::Highlight, QColor(10, 132, 255));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, QColor(50, 50, 50));
  p.setColor(QPalette::ToolTipText, Qt::white);
  p.setColor(QPalette::Light, QColor(80, 80, 80));
  p.setColor(QPalette::Midlight, QColor(64, 64, 64));
  p.setColor(QPalette::Mid, QColor(48, 48, 48));
  p.setColor(QPalette::Dark, QColor(20, 20, 20));
  p.setColor(QPalette::Shadow, QColor(0, 0, 0, 160));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(255, 255, 255, 64));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(255, 255, 255, 64));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(255, 255, 255, 64));
  p.setColor(QPalette::Disabled, QPalette::Base, QColor(34, 34, 34));
  return p;
}

}  // namespace quorvane::ui
