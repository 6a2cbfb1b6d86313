/*
 * Drives a DiagnosticsPanel built over in-memory services and checks what it shows of the logger's
 * entries. Each test logs through the real logger and waits for the logger to publish, because
 * publication arrives a turn later on the UI thread. It then settles the UI before reading the
 * panel's log list, expand button, filter controls or empty label. SetUp switches to English and
 * clears the log, so counts and literal English texts start from a known point. Rows are read back
 * by id through shownIds and matched to logger entries to recover their messages.
 */
#include <gtest/gtest.h>

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QTextBlock>
#include <QtTest/QTest>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTextEdit>

#include <memory>
#include <string>
#include <vector>

#include "model/LocalizationManager.h"
#include "services/InMemoryServices.h"
#include "support/UiTestSupport.h"
#include "ui/components/Button.h"
#include "ui/components/Chip.h"
#include "ui/components/FilledBox.h"
#include "ui/components/Label.h"
#include "ui/components/MenuPicker.h"
#include "ui/dashboard/DiagnosticsPanel.h"

using namespace quorvane;
using namespace quorvane::ui;
using namespace quorvane::test;

namespace {

// Looks a localization key up through L in the current language and converts it to a QString.
// Expectations built with it follow whatever language SetUp or the test has set.
QString text(const char* key) { return QString::fromStdString(L(key)); }

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // English comes first because several tests compare against literal English strings such as
    // "Expand (120)" or "[Network]".
    LocalizationManager::shared().setLanguage(AppLanguage::en);
    // Start from an empty, published log.
    s.logger.clear();
    // The clear is published asynchronously. Without this wait, the panel could be built over the
    // old entries, and every count in the test would include them.
    EXPECT_TRUE(waitForUi([&] { return s.logger.entries->empty(); }));
    panel = std::make_unique<DiagnosticsPanel>(s.services());
    // A fixed size keeps layout-dependent checks the same from run to run, such as scroll bar
    // ranges and cursor rectangles.
    panel->resize(712, 400);
    panel->show();
    // Lets pending layout and publications run, so the first checks see a laid-out, shown panel.
    settleUi();
  }
  void TearDown() override {
    // The panel is destroyed before the services it was built over. settleUi then lets deferred
    // deletions and queued calls finish before the next test.
    panel.reset();
    settleUi();
  }

  // Finds a named child of the panel with type T through part, so tests reach controls by object
  // name rather than by layout position.
  template <typename T>
  T* get(const char* name) {
    return part<T>(panel.get(), name);
  }
  bool shown(const char* name) { return get<QWidget>(name)->isVisible(); }
  DiagnosticsLogList* list() { return panel->logList(); }

  // Logs through the real logger and waits for the publication.
  void logAll(const std::vector<std::pair<LogLevel, LogCategory>>& lines, const std::string& prefix = "Line") {
    // The entry count to wait for, capped at maxEntries because the logger never keeps more. For
    // example, an empty log plus six lines waits for 6, while a batch larger than the cap waits
    // only for the cap.
    const auto target = std::min<std::size_t>(s.logger.entries->size() + lines.size(), QuorvaneLogger::maxEntries);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      s.logger.log(lines[i].first, lines[i].second, prefix + " " + std::to_string(i));
    }
    // Waits for both the count and the last message. A count that sits at the cap does not by
    // itself show that the batch's final line has landed.
    ASSERT_TRUE(waitForUi([&] { return s.logger.entries->size() >= target && !hasPending(prefix, lines.size()); }));
    settleUi();
  }
  bool hasPending(const std::string& prefix, std::size_t count) const {
    const auto& entries = s.logger.entries.get();
    return entries.empty() || entries.back().message != prefix + " " + std::to_string(count - 1);
  }
  // The display level and category, chosen through the panel's controls;
  // both are published a turn later.
  void choose(LogLevel level, LogCategory category) {
    // Emits activated directly with the level's enum value as the index. This depends on the menu
    // listing levels in LogLevel order, which the currentIndex check in the filter test confirms.
    Q_EMIT get<MenuPicker>("diagnosticsLevelMenu")->activated(static_cast<int>(level));
    // Chip object names are "categoryChip" followed by the category's raw value.
    const std::string chip = "categoryChip" + std::string(rawValue(category));
    get<Chip>(chip.c_str())->click();
    // Waits on the logger's minimumDisplayLevel, which is published a turn after the menu fires.
    // settleUi then lets the category change and the panel's redraw follow.
    ASSERT_TRUE(waitForUi([&] { return s.logger.minimumDisplayLevel.get() == level; }));
    settleUi();
  }
  // Maps each row id, in display order, to its logger entry's message, giving the rows as text in
  // the order the list shows them. An id with no matching entry adds nothing.
  std::vector<std::string> shownMessages() {
    std::vector<std::string> messages;
    for (const auto& id : list()->shownIds()) {
      for (const auto& entry : s.logger.entries.get()) {
        if (entry.id == id) messages.push_back(entry.message);
      }
    }
    return messages;
  }

  // Declared before panel, so by C++ member order it is destroyed after the panel that reads from
  // it.
  InMemoryServices s;
  std::unique_ptr<DiagnosticsPanel> panel;
};

// Each run of text in a list's rows with the colour it is drawn in.
std::vector<std::pair<QString, QColor>> coloredRuns(const DiagnosticsLogList* list) {
  std::vector<std::pair<QString, QColor>> runs;
  // Walks every block, one per row, and every fragment within it, recording the fragment's text
  // and foreground colour. Two results compare equal only if the same texts are split at the same
  // places and drawn in the same colours.
  for (QTextBlock block = list->textView()->document()->firstBlock(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      runs.emplace_back(it.fragment().text(), it.fragment().charFormat().foreground().color());
    }
  }
  return runs;
}

TEST_F(PanelTest, LevelAndCategoryFiltersDecideTheCountAndTheRows) {
  logAll({{LogLevel::debug, LogCategory::bridge},
          {LogLevel::info, LogCategory::tunnel},
          {LogLevel::warning, LogCategory::device},
          {LogLevel::error, LogCategory::network},
          {LogLevel::info, LogCategory::system},
          {LogLevel::error, LogCategory::tunnel}});
  struct Case {
    LogLevel level;
    LogCategory category;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {LogLevel::debug, LogCategory::all, {"Line 0", "Line 1", "Line 2", "Line 3", "Line 4", "Line 5"}},
      {LogLevel::info, LogCategory::all, {"Line 1", "Line 2", "Line 3", "Line 4", "Line 5"}},
      {LogLevel::warning, LogCategory::all, {"Line 2", "Line 3", "Line 5"}},
      {LogLevel::error, LogCategory::all, {"Line 3", "Line 5"}},
      {LogLevel::info, LogCategory::tunnel, {"Line 1", "Line 5"}},
      {LogLevel::error, LogCategory::tunnel, {"Line 5"}},
      {LogLevel::debug, LogCategory::bridge, {"Line 0"}},
      {LogLevel::warning, LogCategory::system, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.level)) + " " + std::string(rawValue(c.category)));
    // Logs are hidden while the filters change, so the expand label is checked in its collapsed
    // state. That label counts matching lines even when collapsed. The rows are shown afterwards
    // to read them.
    panel->setShowLogs(false);
    choose(c.level, c.category);
    EXPECT_EQ(get<Button>("diagnosticsExpandButton")->label(),
              QString::fromStdString(Lf("diag.expand", c.rows.size())));
    EXPECT_EQ(get<MenuPicker>("diagnosticsLevelMenu")->currentIndex(), static_cast<int>(c.level));
    panel->setShowLogs(true);
    settleUi();
    EXPECT_EQ(shownMessages(), c.rows);
    EXPECT_EQ(shown("diagnosticsEmpty"), c.rows.empty());
    // The list keeps one fixed height whatever the number of rows, including none.
    EXPECT_EQ(list()->height(), DiagnosticsLogList::listHeight);
    for (auto category : kAllLogCategories) {
      const std::string chip = "categoryChip" + std::string(rawValue(category));
      // Exactly one chip is selected, and it is the chosen category.
      EXPECT_EQ(get<Chip>(chip.c_str())->isSelected(), category == c.category);
    }
  }
}

TEST_F(PanelTest, TheListShowsTheNewestEightyInOrderAndCountsThemAll) {
  std::vector<std::pair<LogLevel, LogCategory>> lines(120, {LogLevel::info, LogCategory::bridge});
  logAll(lines);
  // The button counts all 120 lines, not only the 80 the list holds.
  EXPECT_EQ(get<Button>("diagnosticsExpandButton")->label(), QStringLiteral("Expand (120)"));
  get<Button>("diagnosticsExpandButton")->click();
  settleUi();
  EXPECT_EQ(get<Button>("diagnosticsExpandButton")->label(), text("diag.collapse"));
  const auto messages = shownMessages();
  // Of 120 lines the list keeps the newest 80. It therefore starts at index 120 - 80 = 40 and ends
  // at 119, oldest first.
  ASSERT_EQ(messages.size(), 80u);
  EXPECT_EQ(messages.front(), "Line 40");
  EXPECT_EQ(messages.back(), "Line 119");
  // Each row is one text block.
  EXPECT_EQ(list()->textView()->document()->blockCount(), 80);
  // Nothing scrolls by itself: the oldest row shown is at the top.
  EXPECT_EQ(list()->textView()->verticalScrollBar()->value(), 0);
  // The rows overflow the view, so a scroll range exists even though the position stays at the
  // top.
  EXPECT_GT(list()->textView()->verticalScrollBar()->maximum(), 0);
}

TEST_F(PanelTest, ThePersonSelectsAcrossRowsWithTheMouseAndCopies) {
  logAll({{LogLevel::info, LogCategory::bridge}, {LogLevel::warning, LogCategory::tunnel},
          {LogLevel::error, LogCategory::device}});
  panel->setShowLogs(true);
  settleUi();
  QWidget* viewport = list()->textView()->viewport();
  // The cursor rectangle at the document's start locates the first row. Pressing one pixel in from
  // its left starts the selection at that row's first character.
  const QRect first = list()->textView()->cursorRect(QTextCursor(list()->textView()->document()));
  const QPoint start(first.left() + 1, first.center().y());
  const QTextBlock third = list()->textView()->document()->findBlockByNumber(2);
  QTextCursor end(third);
  end.movePosition(QTextCursor::EndOfBlock);
  // The drag ends at the end of the third row (block 2), so it spans all three rows.
  const QPoint stop = list()->textView()->cursorRect(end).center();
  QTest::mousePress(viewport, Qt::LeftButton, {}, start);
  QTest::mouseMove(viewport, stop);
  QTest::mouseRelease(viewport, Qt::LeftButton, {}, stop);
  const QString selected = list()->textView()->textCursor().selectedText();
  EXPECT_TRUE(selected.startsWith(QStringLiteral("[")));
  // The level name is followed by padding spaces and then the bracketed category title.
  EXPECT_TRUE(selected.contains(QStringLiteral("WARN    [Tunnel] Line 1")));
  EXPECT_TRUE(selected.endsWith(QStringLiteral("[Device] Line 2")));
  // selectedText marks block breaks with the Unicode paragraph separator, so three rows give two
  // separators.
  EXPECT_EQ(selected.count(QChar::ParagraphSeparator), 2);

  list()->textView()->copy();
  const QString copied = QGuiApplication::clipboard()->text();
  EXPECT_EQ(copied.count(QLatin1Char('\n')), 2);
  EXPECT_TRUE(copied.endsWith(QStringLiteral("Line 2")));
}

TEST_F(PanelTest, SwitchingOffHidesEverythingButTheBadgeAndSwitchingOnStartsCollapsed) {
  logAll({{LogLevel::info, LogCategory::bridge}});
  panel->setShowLogs(true);
  settleUi();
  // While logging is on, every control for reading logs is visible.
  for (const char* name : {"diagnosticsLevelMenu", "diagnosticsClearButton", "diagnosticsExpandButton",
                           "diagnosticsCategoryStrip", "diagnosticsLogList"}) {
    EXPECT_TRUE(shown(name)) << name;
  }
  EXPECT_FALSE(shown("diagnosticsDisabledBadge"));
  EXPECT_EQ(get<Button>("diagnosticsSwitchButton")->label(), text("diag.disable_log"));
  EXPECT_EQ(get<Button>("diagnosticsSwitchButton")->tint(), Tone::secondary);

  get<Button>("diagnosticsSwitchButton")->click();
  // Collapsed in the tap itself; the rest follows the logger's publication.
  EXPECT_FALSE(panel->showLogs());
  // Disabling is published later through isLoggingEnabled. The hidden controls and the badge
  // follow that publication.
  ASSERT_TRUE(waitForUi([&] { return !s.logger.isLoggingEnabled.get(); }));
  settleUi();
  for (const char* name : {"diagnosticsLevelMenu", "diagnosticsClearButton", "diagnosticsExpandButton",
                           "diagnosticsCategoryStrip", "diagnosticsLogList"}) {
    EXPECT_FALSE(shown(name)) << name;
  }
  EXPECT_TRUE(shown("diagnosticsDisabledBadge"));
  EXPECT_EQ(get<Button>("diagnosticsSwitchButton")->label(), text("diag.enable_log"));
  EXPECT_EQ(get<Button>("diagnosticsSwitchButton")->tint(), Tone::blue);
  // Turning logging off also empties the logger's entries.
  EXPECT_TRUE(s.logger.entries->empty());

  get<Button>("diagnosticsSwitchButton")->click();
  // Re-enabling logs a line of its own, so the wait needs both the flag and a non-empty log.
  ASSERT_TRUE(waitForUi([&] { return s.logger.isLoggingEnabled.get() && !s.logger.entries->empty(); }));
  settleUi();
  // Switching on leaves the list collapsed. The count of 1 is the enabling message itself.
  EXPECT_FALSE(panel->showLogs());
  EXPECT_FALSE(shown("diagnosticsLogList"));
  EXPECT_EQ(get<Button>("diagnosticsExpandButton")->label(), QStringLiteral("Expand (1)"));
  EXPECT_EQ(s.logger.entries->back().message, "Diagnostic logging enabled.");
}

TEST_F(PanelTest, ClearEmptiesTheListOnTheNextPublicationAndNewLinesAppearAgain) {
  logAll({{LogLevel::info, LogCategory::bridge}, {LogLevel::info, LogCategory::bridge}});
  panel->setShowLogs(true);
  settleUi();
  ASSERT_EQ(list()->shownIds().size(), 2u);
  get<Button>("diagnosticsClearButton")->click();
  // Clear empties the list only once the logger publishes, so the test waits instead of checking
  // at once.
  ASSERT_TRUE(waitForUi([&] { return list()->shownIds().empty(); }));
  EXPECT_TRUE(shown("diagnosticsEmpty"));
  // With no rows left, the empty label shows the filtered-empty text.
  EXPECT_EQ(get<Label>("diagnosticsEmpty")->text(), text("diag.empty_filtered"));
  // A different prefix makes the new message "Later 0", which cannot be confused with a cleared
  // line.
  logAll({{LogLevel::warning, LogCategory::tunnel}}, "Later");
  EXPECT_EQ(shownMessages(), std::vector<std::string>{"Later 0"});
  EXPECT_FALSE(shown("diagnosticsEmpty"));
}

TEST_F(PanelTest, ThePersonsSelectionAndRowsInViewSurvivePublications) {
  std::vector<std::pair<LogLevel, LogCategory>> lines(90, {LogLevel::info, LogCategory::bridge});
  logAll(lines);
  panel->setShowLogs(true);
  settleUi();
  QTextEdit* view = list()->textView();
  QScrollBar* bar = view->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  QTextCursor selection(view->document()->findBlockByNumber(50));
  selection.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  view->setTextCursor(selection);
  const QString selected = view->textCursor().selectedText();
  ASSERT_TRUE(selected.contains(QStringLiteral("Line 60")));
  // Scrolls halfway, then records the text of the row under point (4, 12) as the row in view.
  bar->setValue(bar->maximum() / 2);
  settleUi();
  const QString topRow = view->cursorForPosition(QPoint(4, 12)).block().text();
  ASSERT_FALSE(topRow.isEmpty());

  logAll({{LogLevel::info, LogCategory::bridge}, {LogLevel::warning, LogCategory::bridge}}, "Newer");
  EXPECT_EQ(list()->shownIds().size(), 80u);
  EXPECT_EQ(shownMessages().back(), "Newer 1");
  EXPECT_EQ(view->textCursor().selectedText(), selected);
  EXPECT_EQ(view->cursorForPosition(QPoint(4, 12)).block().text().toStdString(), topRow.toStdString());
}

TEST_F(PanelTest, MessagesAreShownAsWrittenOneRowEach) {
  // Markup and ampersands in a message are kept as literal text, not rendered.
  s.logger.log(LogLevel::info, LogCategory::device, "<b>not bold</b> & <i>x</i>");
  // A message with embedded breaks, one LF and one CRLF.
  s.logger.log(LogLevel::error, LogCategory::bridge, "first line\nsecond line\r\nthird");
  // After SetUp's clear, exactly these two entries make up the log.
  ASSERT_TRUE(waitForUi([&] { return s.logger.entries->size() == 2; }));
  panel->setShowLogs(true);
  settleUi();
  ASSERT_EQ(list()->shownIds().size(), 2u);
  // Two messages give two blocks, so a multi-line message adds no extra rows.
  EXPECT_EQ(list()->textView()->document()->blockCount(), 2);
  EXPECT_TRUE(list()->rowText(0).endsWith(QStringLiteral("[Device] <b>not bold</b> & <i>x</i>")));
  EXPECT_TRUE(list()->rowText(0).contains(QStringLiteral("] INFO    [")));
  // Each break, including the CRLF pair, becomes one U+2028 line separator, which keeps the
  // message inside a single block.
  EXPECT_TRUE(list()->rowText(1).endsWith(QStringLiteral("first line\u2028second line\u2028third")));
  // The tag appears once in the plain text, so it was neither dropped nor duplicated.
  EXPECT_EQ(list()->textView()->toPlainText().count(QStringLiteral("<b>")), 1);
}

TEST_F(PanelTest, ALanguageSwitchRewritesTheCategoryTitlesOfTheRows) {
  logAll({{LogLevel::info, LogCategory::network}});
  panel->setShowLogs(true);
  settleUi();
  EXPECT_TRUE(list()->rowText(0).contains(QStringLiteral("[Network]")));
  // The existing row's category title is rewritten in the new language without any new log line.
  LocalizationManager::shared().setLanguage(AppLanguage::zhHans);
  settleUi();
  EXPECT_TRUE(list()->rowText(0).contains(QStringLiteral("[") + text("log.cat.network") + QStringLiteral("]")));
  EXPECT_EQ(get<Label>("diagnosticsTitle")->text(), text("diag.title"));
  EXPECT_EQ(get<Chip>("categoryChipALL")->label(), text("log.cat.all"));
  // Restores English before the test ends.
  LocalizationManager::shared().setLanguage(AppLanguage::en);
}

// A switch of appearance while the list is open recolours its rows without
// waiting for the next log line: they match rows written in the new
// appearance, and the person's selection stays.
TEST_F(PanelTest, RowsTakeANewAppearanceAtOnce) {
  // setPalette is application-wide, so the palette in force is saved and restored at the end.
  const QPalette before = QApplication::palette();
  QApplication::setPalette(appearancePalette(false));
  logAll({{LogLevel::debug, LogCategory::bridge},
          {LogLevel::info, LogCategory::tunnel},
          {LogLevel::warning, LogCategory::device},
          {LogLevel::error, LogCategory::network}});
  panel->setShowLogs(true);
  settleUi();
  const auto light = coloredRuns(list());
  QTextCursor selection(list()->textView()->document());
  // Selects document positions 3 to 20, to check that recolouring keeps the selection.
  selection.setPosition(3);
  selection.setPosition(20, QTextCursor::KeepAnchor);
  list()->textView()->setTextCursor(selection);

  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "to dark" : "back to light");
    QApplication::setPalette(appearancePalette(dark));
    // Rows written afresh in this appearance.
    DiagnosticsPanel fresh(s.services());
    fresh.setShowLogs(true);
    fresh.resize(712, 400);
    fresh.show();
    settleUi();
    const auto wanted = coloredRuns(fresh.logList());
    ASSERT_EQ(wanted.size(), light.size());
    if (dark) {
      // Dark colours must differ from light; otherwise this comparison could pass without any
      // recolouring.
      EXPECT_NE(wanted, light);
    } else {
      EXPECT_EQ(wanted, light);
    }
    // The already open list gets up to two seconds to recolour its existing rows to match.
    EXPECT_TRUE(waitForUi([&] { return coloredRuns(list()) == wanted; }, std::chrono::seconds(2)));
    EXPECT_EQ(list()->textView()->textCursor().selectionStart(), 3);
    EXPECT_EQ(list()->textView()->textCursor().selectionEnd(), 20);
  }
  // After returning to light, the open list's runs equal the first ones exactly.
  EXPECT_EQ(coloredRuns(list()), light);
  QApplication::setPalette(before);
}

}  // namespace
