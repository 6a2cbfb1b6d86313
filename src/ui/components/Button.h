#pragma once
// Buttons in the four styles of the windows, drawn by us so that they look the
// same in both appearances and on every Qt style:
//   bordered   a light bezel; content in the tint (primary without one)
//   prominent  filled with the tint (blue without one); content white, or
//              when disabled a colour that still reads on the paler fill
//   borderless no bezel; content in the tint (blue without one)
//   plain      no bezel; content in its own paint (primary without one)
// The content is an optional symbol (or a spinner while busy) followed by an
// optional text, `spacing` apart. The text is shown as given: "&" is no
// shortcut marker here, so table texts need no escaping.
// Clicks arrive through QAbstractButton::clicked.
#include <QtCore/QBasicTimer>
#include <QtWidgets/QAbstractButton>

#include <optional>

#include "ui/components/Theme.h"

namespace quorvane::ui {

enum class ButtonStyle { bordered, prominent, borderless, plain };

class Button : public QAbstractButton {
  Q_OBJECT

 public:
  explicit Button(ButtonStyle style, QWidget* parent = nullptr);
  // The same with an object name and a font.
  Button(ButtonStyle style, const char* objectName, const QFont& font, QWidget* parent);

  ButtonStyle buttonStyle() const { return style_; }
  void setButtonStyle(ButtonStyle style);

  void setLabel(const QString& text);
  const QString& label() const { return label_; }
  // A symbol name of SymbolImage.h; empty for none.
  void setSymbol(const QString& name);
  const QString& symbol() const { return symbol_; }
  // The symbol's square in pixels; 0 follows the font.
  void setSymbolSize(int pixels);
  // While busy a spinner of `diameter` pixels takes the symbol's place.
  void setBusy(bool busy, int diameter = 12);
  bool isBusy() const { return busy_; }
  // While busy, the spinner stands before the symbol instead of in its place.
  void setSpinnerBesideSymbol(bool beside);

  void setTint(std::optional<Tone> tint);
  std::optional<Tone> tint() const { return tint_; }
  // Overrides the colour of the text and the symbol (plain and borderless
  // styles, and bordered buttons whose content has its own colour).
  void setContentPaint(std::optional<Paint> paint);
  // Overrides the symbol's colour alone.
  void setSymbolPaint(std::optional<Paint> paint);

  void setSpacing(int spacing);
  // Padding around the content, inside the bezel.
  void setPadding(QMargins padding);

  // The colour the text is drawn in now (for tests and hosts that match it).
  QColor contentColor() const;
  QColor bezelColor() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  int symbolExtent() const;
  // The spinner's width and the gap after it, when it stands beside the symbol.
  int spinnerLead() const;
  bool hasBezel() const { return style_ == ButtonStyle::bordered || style_ == ButtonStyle::prominent; }
  void syncTimer();

  ButtonStyle style_;
  QString label_;
  QString symbol_;
  int symbolSize_ = 0;
  bool busy_ = false;
  int spinnerDiameter_ = 12;
  int spinnerStep_ = 0;
  bool spinnerBeside_ = false;
  QBasicTimer spinnerTimer_;
  std::optional<Tone> tint_;
  std::optional<Paint> contentPaint_;
  std::optional<Paint> symbolPaint_;
  int spacing_ = 4;
  bool keyboardFocus_ = false;
  QMargins padding_;
};

}  // namespace quorvane::ui
