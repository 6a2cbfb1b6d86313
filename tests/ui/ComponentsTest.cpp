/*
 * Checks the shared UI components on their own, outside any screen. It covers port and integer
 * text parsing, the symbol table's drawings, the pulse dot's size hint, label colours that follow
 * the palette, and the readability of disabled prominent buttons. It also checks that labels stay
 * plain text, that pickers report only user choices, and how KeyedList reconciles widgets by key.
 * Tests that switch the application palette save it first and restore it at the end, so later
 * tests keep their appearance. The contrast helpers composite translucent colours onto an opaque
 * background before measuring, because a ratio is only defined for opaque colours.
 */
#include <gtest/gtest.h>

#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QVBoxLayout>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/UiTestSupport.h"
#include "ui/components/Button.h"
#include "ui/components/KeyedList.h"
#include "ui/components/Label.h"
#include "ui/components/LiquidGlassCard.h"
#include "ui/components/MenuPicker.h"
#include "ui/components/PortText.h"
#include "ui/components/PulseIndicator.h"
#include "ui/components/SegmentedControl.h"
#include "ui/components/SymbolImage.h"
#include "ui/components/Theme.h"

using namespace quorvane;
using namespace quorvane::ui;
using namespace quorvane::test;

namespace {

// Each case pairs typed text with the port and validity readPortText must return. A leading plus
// and leading zeros are accepted. Spaces, letters, hex, exponents, non-ASCII digits and any number
// outside 1..65535 give the default 62078 with valid false. Empty text also gives 62078, but with
// valid true.
TEST(PortTextTest, ReadsTypedPortsAndTurnsUnusableOnesIntoTheDefault) {
  struct Case {
    const char* text;
    int port;
    bool valid;
  };
  const Case cases[] = {
      {"", 62078, true},  // the placeholder's value, not a mistake
      {"62078", 62078, true},
      {"49152", 49152, true},
      {"+8080", 8080, true},
      {"00080", 80, true},
      {"1", 1, true},
      {"65535", 65535, true},
      {" 8080", 62078, false},
      {"8080 ", 62078, false},
      {"8080a", 62078, false},
      {"80 80", 62078, false},
      {"+", 62078, false},
      {"-", 62078, false},
      {"0x50", 62078, false},
      {"1e3", 62078, false},
      {"\xD9\xA3", 62078, false},  // an Arabic-Indic digit
      // Numbers, but no port: stored, they would reach the probe and the
      // relays narrowed to 16 bits (70000 becomes 4464).
      {"0", 62078, false},
      {"-1", 62078, false},
      {"65536", 62078, false},
      {"70000", 62078, false},
      {"9223372036854775807", 62078, false},
      {"99999999999999999999", 62078, false},
  };
  // The text is streamed between quotes so that a failing case with a leading or trailing space
  // can be told apart in the output.
  for (const auto& c : cases) {
    EXPECT_EQ(readPortText(c.text), (PortReading{c.port, c.valid})) << '"' << c.text << '"';
  }
}

// Both extremes of int64 parse exactly. One past either end fails instead of wrapping, and so do a
// doubled sign and empty text.
TEST(PortTextTest, IntegerTextCoversTheSigned64BitRangeExactly) {
  EXPECT_EQ(parseIntegerText("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseIntegerText("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseIntegerText("+0"), 0);
  EXPECT_EQ(parseIntegerText("-0"), 0);
  EXPECT_FALSE(parseIntegerText("9223372036854775808"));
  EXPECT_FALSE(parseIntegerText("-9223372036854775809"));
  EXPECT_FALSE(parseIntegerText("+-1"));
  EXPECT_FALSE(parseIntegerText(""));
}

// Each symbol is drawn at 16 with a scale of 2.0, which gives the expected 32×32 pixel image.
TEST(SymbolImageTest, EveryTableEntryDrawsInTheColourAskedFor) {
  const QStringList names = allSymbolNames();
  // A floor of 30 names keeps an empty or short table from letting the loop pass with nothing
  // checked.
  ASSERT_GE(names.size(), 30);
  for (const auto& name : names) {
    const QImage image = symbolPixmap(name, 16, QColor(255, 0, 0), 2.0).toImage();
    ASSERT_FALSE(image.isNull()) << name.toStdString();
    EXPECT_EQ(image.size(), QSize(32, 32)) << name.toStdString();
    int inked = 0;
    bool onlyRed = true;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // Fully transparent pixels are background. Every other pixel counts as ink, and its green
        // and blue must be zero, so antialiased edges may vary in alpha and red but never pick up
        // another hue.
        if (c.alpha() == 0) continue;
        ++inked;
        if (c.green() != 0 || c.blue() != 0) onlyRed = false;
      }
    }
    // More than 10 inked pixels rules out a drawing that came out blank.
    EXPECT_GT(inked, 10) << name.toStdString();
    EXPECT_TRUE(onlyRed) << name.toStdString();
  }
  // An unknown name has no fallback glyph: hasSymbol is false and the pixmap is null.
  EXPECT_FALSE(hasSymbol(QStringLiteral("no.such.symbol")));
  EXPECT_TRUE(symbolPixmap(QStringLiteral("no.such.symbol"), 16, Qt::red).isNull());
}

// While pulsing, the size hint is twice the diameter, so 7 gives 14×14. When pulsing is turned
// off, it falls back to 7×7. The one-argument constructor gives 20×20.
TEST(PulseIndicatorTest, TheHaloDoublesTheFrame) {
  PulseIndicator dot(Tone::green, 7, true);
  EXPECT_EQ(dot.sizeHint(), QSize(14, 14));
  dot.setPulsing(false);
  EXPECT_EQ(dot.sizeHint(), QSize(7, 7));
  PulseIndicator plain(Tone::blue);
  EXPECT_EQ(plain.sizeHint(), QSize(20, 20));
}

// Colours are resolved from the palette each time, so a switch of appearance
// reaches views that already exist.
TEST(ThemeTest, LabelsFollowAnAppearanceChangeOfAnOpenWindow) {
  // The palette is saved so it can be restored at the end and other tests keep their appearance.
  const QPalette before = QApplication::palette();
  QApplication::setPalette(appearancePalette(false));
  QWidget window;
  // The label is a child of window, so it is deleted with it. It gets a caption font and a paint
  // of the secondary tone.
  auto* label = new Label(textFont(TextStyle::caption), Paint{Tone::secondary}, &window);
  label->setPlainText(QStringLiteral("Ready"));
  window.show();
  // settleUi delivers the show and palette events before anything is checked.
  settleUi();
  EXPECT_EQ(label->palette().color(QPalette::WindowText), color(Tone::secondary, false));
  EXPECT_FALSE(isDark(label));

  // Only the application palette changes here. The label is not touched, so the second check
  // proves that it recolours by itself.
  QApplication::setPalette(appearancePalette(true));
  settleUi();
  EXPECT_TRUE(isDark(label));
  EXPECT_EQ(label->palette().color(QPalette::WindowText), color(Tone::secondary, true));
  QApplication::setPalette(before);
}

// WCAG 2 relative luminance of an opaque colour.
double relativeLuminance(const QColor& c) {
  // This is sRGB linearisation. Values at or below 0.04045 are scaled linearly; larger ones go
  // through the 2.4 power. For example, 0.5 becomes (0.555/1.055)^2.4 ≈ 0.214.
  auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrastRatio(const QColor& a, const QColor& b) {
  const double la = relativeLuminance(a);
  const double lb = relativeLuminance(b);
  // The ratio runs from 1 to 21, whatever the argument order. White against black gives
  // (1+0.05)/(0+0.05) = 21, and equal colours give 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `top` painted over the opaque `under`.
QColor over(const QColor& top, const QColor& under) {
  // This is straight-alpha compositing with an opaque result. For example, red at alpha 0.5 over
  // white gives (1, 0.5, 0.5).
  const double a = top.alphaF();
  return QColor::fromRgbF(static_cast<float>(top.redF() * a + under.redF() * (1 - a)),
                          static_cast<float>(top.greenF() * a + under.greenF() * (1 - a)),
                          static_cast<float>(top.blueF() * a + under.blueF() * (1 - a)));
}

// A filled button that cannot be pressed still tells a state ("Starting",
// "Direct LAN"): its text stays readable on its fill, on a card, in both
// appearances.
TEST(ButtonTest, DisabledProminentButtonsStayReadable) {
  const QPalette before = QApplication::palette();
  for (bool dark : {false, true}) {
    QApplication::setPalette(appearancePalette(dark));
    LiquidGlassCard card;
    auto* button = new Button(ButtonStyle::prominent, "button", textFont(TextStyle::caption, true), &card);
    card.contentLayout()->addWidget(button);
    button->setLabel(QStringLiteral("Starting..."));
    card.show();
    settleUi();
    // The card's fill is composited over the window colour to give the opaque surface that the
    // button actually sits on.
    const QColor surface = over(LiquidGlassCard::look(dark).fill, card.palette().color(QPalette::Window));
    for (Tone tint : {Tone::blue, Tone::green, Tone::orange, Tone::red}) {
      SCOPED_TRACE(testing::Message() << (dark ? "dark" : "light") << ", tint " << static_cast<int>(tint));
      button->setTint(tint);
      // The enabled fill is taken first, with the same tint, so the only difference from the
      // disabled fill is the enabled state.
      button->setEnabled(true);
      const QColor enabledFill = over(button->bezelColor(), surface);
      button->setEnabled(false);
      const QColor fill = over(button->bezelColor(), surface);
      // The content colour is composited over the already opaque disabled fill, so the ratio
      // measures what is on screen. At least 3.0 is required.
      const QColor text = over(button->contentColor(), fill);
      EXPECT_GE(contrastRatio(text, fill), 3.0);
      // Still looks unavailable: not the fill of the enabled button.
      EXPECT_NE(fill, enabledFill);
    }
  }
  QApplication::setPalette(before);
}

TEST(LabelTest, ShowsMarkupAsTyped) {
  Label label;
  // The string holds tags, an entity and an image tag. All of them must come back unchanged, with
  // the format forced to plain text.
  label.setPlainText(QStringLiteral("<b>Ann</b> &amp; <img src=x>"));
  EXPECT_EQ(label.textFormat(), Qt::PlainText);
  EXPECT_EQ(label.text(), QStringLiteral("<b>Ann</b> &amp; <img src=x>"));
}

// Only the person's choice is reported; re-syncing from a service is silent.
TEST(PickerTest, ProgrammaticChangesAreNeverReportedAsChoices) {
  // The resize gives the segments real geometry, so segmentRect centres land on clickable areas.
  SegmentedControl segments;
  segments.setSegments({QStringLiteral("LAN"), QStringLiteral("Manual")});
  segments.resize(200, 22);
  QSignalSpy picked(&segments, &SegmentedControl::activated);
  segments.setSelectedIndex(1);
  EXPECT_EQ(picked.count(), 0);
  // A real click on segment 0 emits activated exactly once, carrying index 0, and moves the
  // selection.
  QTest::mouseClick(&segments, Qt::LeftButton, {}, segments.segmentRect(0).center());
  ASSERT_EQ(picked.count(), 1);
  EXPECT_EQ(picked.at(0).at(0).toInt(), 0);
  EXPECT_EQ(segments.selectedIndex(), 0);
  // Once disabled, the control ignores clicks: neither the count nor the selection changes.
  segments.setEnabled(false);
  QTest::mouseClick(&segments, Qt::LeftButton, {}, segments.segmentRect(1).center());
  EXPECT_EQ(picked.count(), 1);
  EXPECT_EQ(segments.selectedIndex(), 0);

  MenuPicker menu;
  // Both spies are attached before setOptions, so filling the options counts too. QComboBox emits
  // currentIndexChanged on programmatic index changes, so this checks that MenuPicker keeps both
  // signals quiet.
  QSignalSpy chosen(&menu, &QComboBox::activated);
  QSignalSpy changed(&menu, &QComboBox::currentIndexChanged);
  menu.setOptions({QStringLiteral("Tailscale"), QStringLiteral("Netbird")});
  menu.setSelectedIndex(1);
  EXPECT_EQ(menu.currentIndex(), 1);
  EXPECT_EQ(chosen.count(), 0);
  EXPECT_EQ(changed.count(), 0);
}

// Row carries the key it was created for, the item string set by the update callback, and a line
// edit whose typed text must survive reconciliation.
struct Row : QWidget {
  explicit Row(std::string k) : key(std::move(k)), field(new QLineEdit(this)) {}
  std::string key;
  std::string item;
  QLineEdit* field;
};

class KeyedListTest : public ::testing::Test {
 protected:
  // The key is the first character, so "b2" reuses the widget made for "b1". The factory counts
  // each creation, and the update callback stores the whole string in item.
  void reconcile(const std::vector<std::string>& items) {
    list.reconcile(
        items, [](const std::string& s) { return s.substr(0, 1); },
        [this](const std::string& s) {
          ++created;
          return new Row(s.substr(0, 1));
        },
        [](Row* row, const std::string& s) { row->item = s; });
  }
  // The layout is read back in order so that the tests check actual placement, not just the list's
  // own bookkeeping. Only Row widgets are added, which makes the static_cast hold.
  std::vector<std::string> layoutOrder() {
    std::vector<std::string> keys;
    for (int i = 0; i < layout->count(); ++i) {
      if (auto* row = qobject_cast<QWidget*>(layout->itemAt(i)->widget())) keys.push_back(static_cast<Row*>(row)->key);
    }
    return keys;
  }

  QWidget host;
  // Members initialise in declaration order. host must precede layout, and layout must precede
  // list, because list{layout} needs the layout to already exist.
  QVBoxLayout* layout = new QVBoxLayout(&host);
  KeyedList<Row> list{layout};
  int created = 0;
};

TEST_F(KeyedListTest, SurvivorsKeepTheirWidgetsAndWhatWasTypedIntoThem) {
  host.show();
  reconcile({"a1", "b1", "c1"});
  EXPECT_EQ(created, 3);
  EXPECT_EQ(layoutOrder(), (std::vector<std::string>{"a", "b", "c"}));
  QPointer<Row> a = list.find("a");
  QPointer<Row> b = list.find("b");
  b->field->setText(QStringLiteral("typed"));

  // c and b survive, a goes and d is new, so exactly one more widget is created (4 in all). The
  // order follows the new items.
  reconcile({"c2", "b2", "d2"});
  EXPECT_EQ(created, 4);
  EXPECT_EQ(layoutOrder(), (std::vector<std::string>{"c", "b", "d"}));
  EXPECT_EQ(list.find("b"), b.data());
  EXPECT_EQ(b->field->text(), QStringLiteral("typed"));
  EXPECT_EQ(b->item, "b2");
  // The new widget is visible because host was shown before the first reconcile.
  EXPECT_TRUE(list.find("d")->isVisible());
  // Gone keys are deleted later, never inside the call that reconciled.
  EXPECT_FALSE(a.isNull());
  // a is hidden but still alive. The QPointer becomes null only after settleUi has run the pending
  // events.
  EXPECT_FALSE(a->isVisible());
  settleUi();
  EXPECT_TRUE(a.isNull());

  // A key listed twice gets one widget, at its first place.
  reconcile({"b3", "c3", "b4"});
  EXPECT_EQ(layoutOrder(), (std::vector<std::string>{"b", "c"}));
  // The first occurrence's item, "b3", is kept and "b4" is ignored.
  EXPECT_EQ(list.find("b")->item, "b3");
  EXPECT_EQ(list.keys(), (std::vector<std::string>{"b", "c"}));

  // A widget deleted by someone else is replaced, not dereferenced.
  delete list.find("c");
  reconcile({"b5", "c5"});
  ASSERT_NE(list.find("c"), nullptr);
  EXPECT_EQ(list.find("c")->item, "c5");
}

}  // namespace
