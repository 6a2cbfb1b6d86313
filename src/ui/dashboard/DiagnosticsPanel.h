#pragma once
// The diagnostics card of the dashboard: switch the log on and off, choose the
// lowest level shown, clear it, and expand a list of the newest matching
// entries with a strip of category filters above it.
//
// Appearances: off (a badge and the switch), on and collapsed (level menu,
// clear, "expand" with the number of matching entries, switch), on and
// expanded (the same with "collapse", then the strip and the list). Whether
// it is expanded is the dashboard's flag, which the panel reads and writes.
//
// The list is one read-only text view with one paragraph per entry, so the
// person can select and copy across rows; a row layout of its own lays out
// only the rows an edit touched and moves the rest. When a publication only appends
// entries or drops the oldest ones, the paragraphs are added and removed in
// place: the selection and the rows in view stay where they are, and nothing
// scrolls by itself. A change of appearance recolours the rows in place at
// once. Any other change (filters, clearing, the language) fills the list
// afresh. A publication that changes nothing
// in the matching list changes nothing in the view.
#include <QtWidgets/QWidget>

#include <memory>
#include <string>
#include <vector>

#include "model/QuorvaneLogger.h"
#include "services/Services.h"
#include "ui/components/LiquidGlassCard.h"
#include "ui/components/ViewSupport.h"

class QScrollArea;
class QTextEdit;

namespace quorvane::ui {

class Button;
class Chip;
class FilledBox;
class Label;
class MenuPicker;

// The list area: a dark rounded panel 170 pixels high holding the rows, or
// the "nothing matches" text.
class DiagnosticsLogList : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::size_t maxRows = 80;
  static constexpr int listHeight = 170;

  explicit DiagnosticsLogList(Services services, QWidget* parent = nullptr);

  // Shows the newest maxRows of the matching entries, oldest at the top.
  void showEntries(const std::vector<LogEntry>& entries);

  // The ids of the rows shown, top to bottom.
  const std::vector<std::string>& shownIds() const { return shownIds_; }
  QTextEdit* textView() const { return text_; }
  // The text of a row as it is shown and copied.
  QString rowText(std::size_t row) const;

  // A row as text: "[time] LEVEL   [Category] message", the level padded to
  // its column; line breaks in the message stay within the row.
  static QString rowPrefix(const LogEntry& entry, const QString& categoryTitle);
  static QString rowMessage(const std::string& message);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Look {
    std::string language;
    bool dark = false;
    bool operator==(const Look&) const = default;
  };
  Look currentLook() const;
  void rebuild(const std::vector<const LogEntry*>& rows);
  void appendRows(const std::vector<const LogEntry*>& rows, bool atStart);
  void dropTopRows(std::size_t count);
  void recolour();

  Services services_;
  QTextEdit* text_ = nullptr;
  Label* empty_ = nullptr;
  std::vector<std::string> shownIds_;
  Look builtLook_;
  bool lookStale_ = true;
};

class DiagnosticsPanel : public LiquidGlassCard {
  Q_OBJECT

 public:
  // `showLogs` is the dashboard's flag; the panel keeps its own when none is given.
  DiagnosticsPanel(Services services, Published<bool>* showLogs = nullptr, QWidget* parent = nullptr);
  ~DiagnosticsPanel() override;

  void render();

  // The switch button's action.
  void toggleLogging();
  bool showLogs() const { return showLogs_->get(); }
  void setShowLogs(bool show) { showLogs_->set(show); }

  DiagnosticsLogList* logList() const { return list_; }

 private:
  void build();

  Services services_;
  std::unique_ptr<Published<bool>> ownShowLogs_;
  Published<bool>* showLogs_;
  Observations observations_;

  Label* title_ = nullptr;
  FilledBox* disabledBadge_ = nullptr;
  Label* disabledText_ = nullptr;
  MenuPicker* levelMenu_ = nullptr;
  Button* clearButton_ = nullptr;
  Button* expandButton_ = nullptr;
  Button* switchButton_ = nullptr;
  QScrollArea* strip_ = nullptr;
  std::vector<Chip*> chips_;
  DiagnosticsLogList* list_ = nullptr;
};

}  // namespace quorvane::ui
