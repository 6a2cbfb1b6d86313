/*
 * Shows the logger's filtered entries as coloured rows in one read-only text view and wraps that
 * list in the dashboard's diagnostics card. The panel's render reads the logger's publications and
 * the shared expand flag, sets up the header controls, and passes the matching entries to the
 * list's showEntries. showEntries compares the ids it receives with shownIds_. It then either
 * drops and appends paragraphs in place or rebuilds the whole document, so each row shown is one
 * paragraph and one id in shownIds_, in the same order. A custom document layout places the
 * paragraphs with hanging indents, and tone properties kept in each text run let recolour repaint
 * the rows after a dark or light switch.
 */
#include "ui/dashboard/DiagnosticsPanel.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QTextLayout>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtGui/QAbstractTextDocumentLayout>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTextEdit>

#include <algorithm>

#include "services/SharedServices.h"
#include "ui/components/Button.h"
#include "ui/components/Chip.h"
#include "ui/components/FilledBox.h"
#include "ui/components/Label.h"
#include "ui/components/MenuPicker.h"
#include "ui/components/SymbolImage.h"

namespace quorvane::ui {

namespace {

// The level column holds seven cells of the fixed-width font (42 pixels at
// the caption size), the gaps one cell each.
constexpr int kLevelCells = 7;
// Gap below each row, applied as the paragraph's bottom margin, which blockBoundingRect adds to
// the row's height.
constexpr int kRowSpacing = 4;
// Document margin around all rows; the row layout also subtracts it twice from the wrap width.
constexpr int kListPadding = 8;
// Extra inset for the empty-state text, on top of the list padding: 8 + 6 = 14 pixels on each
// side.
constexpr int kEmptyPadding = 6;

// Monospaced, so padding the level word to kLevelCells characters gives the level column one width
// on every row.
QFont rowFont(bool bold = false) {
  return systemFont(pixelSize(TextStyle::caption2), bold ? QFont::Bold : QFont::Normal, /*monospaced=*/true);
}

Tone levelTone(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return Tone::secondary;
    case LogLevel::info: return Tone::blue;
    case LogLevel::warning: return Tone::orange;
    case LogLevel::error: return Tone::red;
  }
  // Reached only for a value outside the four enumerators.
  return Tone::secondary;
}

// Each run keeps the paint it was written in, so that a change of appearance
// can recolour the rows where they are.
constexpr int kToneProperty = QTextFormat::UserProperty + 1;
constexpr int kOpacityProperty = QTextFormat::UserProperty + 2;

// The foreground colour is resolved now for the given darkness; the tone and opacity stored beside
// it are what recolour reads back to resolve the colour again.
QTextCharFormat charFormat(Paint paint, bool dark, bool bold = false) {
  QTextCharFormat format;
  format.setForeground(color(paint, dark));
  format.setProperty(kToneProperty, static_cast<int>(paint.tone));
  format.setProperty(kOpacityProperty, paint.opacity);
  format.setFontWeight(bold ? QFont::Bold : QFont::Normal);
  return format;
}

// Lays the rows out one below the other: each paragraph wraps to the width,
// its further lines starting its left margin in (a hanging indent, so a long
// message stays in its column), followed by its bottom margin.
//
// Unlike the general document layout, an edit lays out only the paragraphs
// it touched and moves the others: dropping the oldest row and adding a new
// one costs two rows, not eighty.
class LogDocumentLayout : public QAbstractTextDocumentLayout {
 public:
  explicit LogDocumentLayout(QTextDocument* document) : QAbstractTextDocumentLayout(document) {}

  // Paints the blocks top to bottom, each with its own QTextLayout at the position documentChanged
  // gave it, so the offset passed to draw is zero.
  void draw(QPainter* painter, const PaintContext& context) override {
    const QRectF clip = context.clip;
    for (QTextBlock block = document()->firstBlock(); block.isValid(); block = block.next()) {
      const QRectF area = blockBoundingRect(block);
      // Blocks are stacked in document order, so one above the clip is skipped and the first one
      // below it ends the loop.
      if (clip.isValid() && area.bottom() < clip.top()) continue;
      if (clip.isValid() && area.top() > clip.bottom()) break;
      const int start = block.position();
      const int length = block.length();
      QList<QTextLayout::FormatRange> selections;
      for (const auto& selection : context.selections) {
        // Selections are converted to block-local ranges; for a block at 100 of length 40 and a
        // selection 90..110, from is -10 and to is 10, which gives start 0 and length 10.
        const int from = selection.cursor.selectionStart() - start;
        const int to = selection.cursor.selectionEnd() - start;
        if (from >= length || to <= 0 || from == to) continue;
        QTextLayout::FormatRange range;
        range.start = std::max(from, 0);
        range.length = std::min(to, length) - range.start;
        range.format = selection.format;
        selections << range;
      }
      QTextLayout* layout = block.layout();
      layout->draw(painter, QPointF(0, 0), selections, clip);
      // The cursor is drawn, 1 pixel wide, only in the block whose span holds its position.
      if (context.cursorPosition >= start && context.cursorPosition < start + length) {
        layout->drawCursor(painter, QPointF(0, 0), context.cursorPosition - start, 1);
      }
    }
  }

  int hitTest(const QPointF& point, Qt::HitTestAccuracy accuracy) const override {
    for (QTextBlock block = document()->firstBlock(); block.isValid(); block = block.next()) {
      const QRectF area = blockBoundingRect(block);
      // Blocks wholly above the point are passed over, but the last block takes any point below
      // all rows.
      if (point.y() >= area.bottom() && block.next().isValid()) continue;
      const QTextLayout* layout = block.layout();
      const QPointF local = point - layout->position();
      for (int i = 0; i < layout->lineCount(); ++i) {
        const QTextLine line = layout->lineAt(i);
        // The last line also takes points below the text lines, such as those in the row's bottom
        // margin.
        if (local.y() < line.y() + line.height() || i + 1 == layout->lineCount()) {
          // An exact hit outside the text of the line reports no position.
          if (accuracy == Qt::ExactHit && !line.naturalTextRect().contains(local)) return -1;
          return block.position() + line.xToCursor(local.x());
        }
      }
      return block.position();
    }
    // Reached only if the loop finds no block at all.
    return accuracy == Qt::ExactHit ? -1 : std::max(0, document()->characterCount() - 1);
  }

  int pageCount() const override { return 1; }
  // Both sizes are the ones documentChanged last computed.
  QSizeF documentSize() const override { return size_; }
  QRectF frameBoundingRect(QTextFrame*) const override { return QRectF(QPointF(0, 0), size_); }

  QRectF blockBoundingRect(const QTextBlock& block) const override {
    if (!block.isValid()) return {};
    const QTextLayout* layout = block.layout();
    // A block that has no lines yet has zero height at its position.
    if (layout->lineCount() == 0) return QRectF(layout->position(), QSizeF(size_.width(), 0));
    const QTextLine last = layout->lineAt(layout->lineCount() - 1);
    // The height runs to the bottom of the last line plus the bottom margin, so the next row
    // starts after the gap.
    return QRectF(layout->position(),
                  QSizeF(size_.width(), last.y() + last.height() + block.blockFormat().bottomMargin()));
  }

 protected:
  // Called after each edit. It lays out again only the blocks that need it, then restacks every
  // block from the top margin down and sums the heights into the document size.
  void documentChanged(int from, int /*charsRemoved*/, int charsAdded) override {
    // The page width is set by the text view; a negative width is clamped to zero.
    const qreal width = std::max<qreal>(0, document()->pageSize().width());
    const bool newWidth = width != laidOutWidth_;
    laidOutWidth_ = width;
    const qreal margin = document()->documentMargin();
    qreal y = margin;
    for (QTextBlock block = document()->firstBlock(); block.isValid(); block = block.next()) {
      QTextLayout* layout = block.layout();
      // A block counts as touched if its span meets the changed range: an edit at 50 adding 20
      // touches a block at 60 of length 30, since 90 > 50 and 60 <= 70.
      const bool touched = block.position() + block.length() > from && block.position() <= from + charsAdded;
      // Blocks that have never been laid out have no lines; this catches new paragraphs outside
      // the reported range.
      if (newWidth || touched || layout->lineCount() == 0) layoutBlock(block, width, margin);
      layout->setPosition(QPointF(0, y));
      // Uses the height just computed, so any block that was moved but not laid out again keeps
      // its previous lines.
      y += blockBoundingRect(block).height();
    }
    const QSizeF size(width, y + margin);
    // The size is emitted only when it changes, which spares the view from updating its scroll
    // range.
    if (size != size_) {
      size_ = size;
      Q_EMIT documentSizeChanged(size_);
    }
    // Rows that moved may be anywhere, so the whole area is repainted.
    Q_EMIT update(QRectF(0, 0, 1e9, 1e9));
  }

 private:
  // Breaks one paragraph into lines. The first line starts at the margin; each further line starts
  // at the block's left margin, so a wrapped message lines up under its first character.
  static void layoutBlock(const QTextBlock& block, qreal width, qreal margin) {
    QTextLayout* layout = block.layout();
    const qreal indent = block.blockFormat().leftMargin();
    // At least 1, so lines still get a positive width when the view is narrower than its two
    // margins.
    const qreal available = std::max<qreal>(1, width - 2 * margin);
    QTextOption option = block.document()->defaultTextOption();
    // A long word with no break point still wraps, rather than running past the width.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    layout->beginLayout();
    qreal height = 0;
    for (bool first = true;; first = false) {
      QTextLine line = layout->createLine();
      if (!line.isValid()) break;
      // The indent is capped at half the width: with width 400 and margin 8, available is 384, so
      // an indent of 250 becomes 192 and the line is 192 wide.
      const qreal x = first ? 0 : std::min(indent, available / 2);
      // Leading is included in the line height, so stacked lines keep the font's full line
      // spacing.
      line.setLeadingIncluded(true);
      line.setLineWidth(available - x);
      line.setPosition(QPointF(margin + x, height));
      height += line.height();
    }
    layout->endLayout();
  }

  QSizeF size_;
  // Starts at -1, so the first documentChanged treats any width as new and lays out every block.
  qreal laidOutWidth_ = -1;
};

}  // namespace

// --- the list -----------------------------------------------------------------------

DiagnosticsLogList::DiagnosticsLogList(Services services, QWidget* parent) : QWidget(parent), services_(services) {
  setObjectName(QStringLiteral("diagnosticsLogList"));
  // The height never changes: an empty list and a full one take the same space in the card.
  setFixedHeight(listHeight);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  text_ = new QTextEdit(this);
  text_->setObjectName(QStringLiteral("diagnosticsLogText"));
  text_->setReadOnly(true);
  // With undo off, the removed top rows do not pile up in an undo history.
  text_->setUndoRedoEnabled(false);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text_->setFrameShape(QFrame::NoFrame);
  text_->setLineWrapMode(QTextEdit::WidgetWidth);
  text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  text_->setAutoFillBackground(false);
  text_->viewport()->setAutoFillBackground(false);
  // A transparent base lets the rounded panel drawn in paintEvent show through the text view.
  QPalette transparent = text_->palette();
  transparent.setColor(QPalette::Base, Qt::transparent);
  text_->setPalette(transparent);
  // The document is parented to the text view, and the row layout is installed before any text
  // goes in.
  auto* document = new QTextDocument(text_);
  document->setDocumentLayout(new LogDocumentLayout(document));
  document->setUndoRedoEnabled(false);
  document->setDocumentMargin(kListPadding);
  document->setDefaultFont(rowFont());
  text_->setDocument(document);
  useSlimScrollBars(text_);
  column->addWidget(text_);

  empty_ = new Label(textFont(TextStyle::caption2), {Tone::secondary}, "diagnosticsEmpty", this);
  empty_->setWordWrap(true);
  empty_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  const int inset = kListPadding + kEmptyPadding;
  empty_->setContentsMargins(inset, inset, inset, inset);
  column->addWidget(empty_, 1);
  // Hidden until showEntries finds no rows to show.
  empty_->hide();
}

// Builds the same prefix text that appendRows writes for a row; the level is padded to seven
// characters, so "info" becomes "info" plus three spaces.
QString DiagnosticsLogList::rowPrefix(const LogEntry& entry, const QString& categoryTitle) {
  return QLatin1Char('[') + qs(entry.timeFormatted()) + QLatin1String("] ") +
         qs(rawValue(entry.level)).leftJustified(kLevelCells, QLatin1Char(' ')) + QLatin1String(" [") + categoryTitle +
         QLatin1String("] ");
}

QString DiagnosticsLogList::rowMessage(const std::string& message) {
  // A line break would start a new paragraph, that is a new row: it becomes a
  // break within the row instead.
  QString text = qs(message);
  // CRLF is replaced first, so the pair becomes one separator rather than two.
  text.replace(QLatin1String("\r\n"), QString(QChar::LineSeparator));
  for (QChar& c : text) {
    if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator) c = QChar::LineSeparator;
  }
  return text;
}

QString DiagnosticsLogList::rowText(std::size_t row) const {
  // Rows are paragraphs in order, so the row index is the block number; a row that does not exist
  // gives an invalid block and empty text.
  return text_->document()->findBlockByNumber(static_cast<int>(row)).text();
}

DiagnosticsLogList::Look DiagnosticsLogList::currentLook() const {
  Look look;
  // The language is empty when there is no text service, so it still compares equal between calls.
  look.language = services_.text ? std::string(rawValue(services_.text->effectiveLanguage())) : std::string();
  look.dark = isDark(this);
  return look;
}

void DiagnosticsLogList::showEntries(const std::vector<LogEntry>& entries) {
  // Only the newest maxRows are kept: with 100 entries, first is 20 and rows 20..99 are shown.
  const std::size_t first = entries.size() > maxRows ? entries.size() - maxRows : 0;
  std::vector<const LogEntry*> wanted;
  wanted.reserve(entries.size() - first);
  for (std::size_t i = first; i < entries.size(); ++i) wanted.push_back(&entries[i]);

  // The text is set on every call, so a change of language reaches the empty state too.
  empty_->setPlainText(lookup(services_, "diag.empty_filtered"));
  empty_->setVisible(wanted.empty());
  text_->setVisible(!wanted.empty());

  const Look look = currentLook();
  // lookStale_ starts true, so the first call always fills the list; a change of language or
  // darkness also fills it afresh.
  if (lookStale_ || !(look == builtLook_)) {
    builtLook_ = look;
    lookStale_ = false;
    rebuild(wanted);
    return;
  }
  if (wanted.empty()) {
    // An empty document is left alone; rows still shown are cleared.
    if (!shownIds_.empty()) rebuild(wanted);
    return;
  }
  // The usual publication: the rows shown, less some at the top, followed by
  // new ones.
  const auto top = std::find(shownIds_.begin(), shownIds_.end(), wanted.front()->id);
  const std::size_t dropped = static_cast<std::size_t>(top - shownIds_.begin());
  const std::size_t kept = shownIds_.size() - dropped;
  bool extends = top != shownIds_.end() && kept <= wanted.size();
  // The kept rows must equal the first wanted rows in order; if they do not, or the first wanted
  // id is not shown, the list is rebuilt.
  for (std::size_t i = 0; extends && i < kept; ++i) extends = shownIds_[dropped + i] == wanted[i]->id;
  if (!extends) {
    rebuild(wanted);
    return;
  }
  // Same ids in the same order: the view is left untouched.
  if (dropped == 0 && kept == wanted.size()) return;

  QScrollBar* bar = text_->verticalScrollBar();
  const int before = bar->value();
  qreal removedHeight = 0;
  if (dropped > 0) {
    auto* layout = text_->document()->documentLayout();
    const QTextBlock firstBlock = text_->document()->firstBlock();
    const QTextBlock keptBlock = text_->document()->findBlockByNumber(static_cast<int>(dropped));
    // The height of the dropped rows is measured before they are removed, from the top of the
    // first row to the top of the first kept row.
    removedHeight = layout->blockBoundingRect(keptBlock).top() - layout->blockBoundingRect(firstBlock).top();
  }
  // Two separate edits: one edit block spanning both ends would lay out
  // every row again.
  if (dropped > 0) dropTopRows(dropped);
  // The new rows are wanted's tail after the kept ones: in the example above, only f.
  appendRows(std::vector<const LogEntry*>(wanted.begin() + static_cast<std::ptrdiff_t>(kept), wanted.end()), false);
  // The rows in view stay in view: what left at the top takes its height
  // with it.
  if (removedHeight > 0 && before > 0) {
    text_->document()->documentLayout()->documentSize();
    bar->setValue(std::max(0, before - static_cast<int>(std::lround(removedHeight))));
  }
}

void DiagnosticsLogList::rebuild(const std::vector<const LogEntry*>& rows) {
  QScrollBar* bar = text_->verticalScrollBar();
  // The scroll value is saved before the clear and set back afterwards, clamped to the new
  // maximum.
  const int before = bar->value();
  QTextCursor all(text_->document());
  all.select(QTextCursor::Document);
  all.removeSelectedText();
  shownIds_.clear();
  // intoEmpty lets the first row reuse the empty paragraph left by the clear.
  appendRows(rows, true);
  // The view's own cursor went to the end with the new text; at the start it
  // keeps the first showing of the list from scrolling to the bottom.
  text_->setTextCursor(QTextCursor(text_->document()));
  bar->setValue(std::min(before, bar->maximum()));
}

void DiagnosticsLogList::dropTopRows(std::size_t count) {
  QTextDocument* document = text_->document();
  // The first kept row's block format, which holds its indent, is saved before the removal.
  const QTextBlock keptBlock = document->findBlockByNumber(static_cast<int>(count));
  const QTextBlockFormat keptFormat = keptBlock.blockFormat();
  QTextCursor cursor(document);
  cursor.setPosition(0);
  cursor.setPosition(keptBlock.position(), QTextCursor::KeepAnchor);
  // The removal joins the first kept row into the first paragraph, which still has the dropped
  // row's format; setting the saved format back gives the kept row its own indent again.
  cursor.removeSelectedText();
  cursor.setBlockFormat(keptFormat);
  // The ids are erased by the same count, so shownIds_ stays aligned with the blocks.
  shownIds_.erase(shownIds_.begin(), shownIds_.begin() + static_cast<std::ptrdiff_t>(count));
}

void DiagnosticsLogList::appendRows(const std::vector<const LogEntry*>& rows, bool intoEmpty) {
  // No rows means no edit and no layout pass.
  if (rows.empty()) return;
  const bool dark = isDark(this);
  const QFont regular = rowFont();
  const QFontMetricsF plainMetrics(regular);
  const QFontMetricsF boldMetrics(rowFont(true));
  const QTextCharFormat timeFormat = charFormat({Tone::tertiary}, dark);
  const QTextCharFormat categoryFormat = charFormat({Tone::secondary}, dark);
  const QTextCharFormat messageFormat = charFormat({Tone::primary, 0.85}, dark);
  // Formats and category titles are built once per batch and indexed by enum value; the arrays are
  // sized for four levels and six categories.
  QTextCharFormat levelFormats[4];
  for (auto level : kAllLogLevels) {
    levelFormats[static_cast<int>(level)] = charFormat({levelTone(level)}, dark, true);
  }
  QString categoryTitles[6];
  for (auto category : kAllLogCategories) categoryTitles[static_cast<int>(category)] = qs(displayTitle(category));

  // Rows are written at the end inside one edit block, so the layout gets one change covering the
  // new rows.
  QTextCursor cursor(text_->document());
  cursor.movePosition(QTextCursor::End);
  cursor.beginEditBlock();
  // A document always holds one paragraph, so into an empty list the first row fills it rather
  // than adding a blank row above.
  bool first = intoEmpty && shownIds_.empty();
  for (const LogEntry* entry : rows) {
    const QString time = QLatin1Char('[') + qs(entry->timeFormatted()) + QLatin1String("] ");
    const QString level = qs(rawValue(entry->level)).leftJustified(kLevelCells, QLatin1Char(' '));
    const QString category =
        QLatin1String(" [") + categoryTitles[static_cast<int>(entry->category)] + QLatin1String("] ");
    // Continuation lines of a long message start under its first line.
    const qreal indent = plainMetrics.horizontalAdvance(time) + boldMetrics.horizontalAdvance(level) +
                         plainMetrics.horizontalAdvance(category);
    QTextBlockFormat block;
    // Read by the row layout as the indent of the message's further lines.
    block.setLeftMargin(indent);
    block.setBottomMargin(kRowSpacing);
    if (first) {
      cursor.setBlockFormat(block);
      first = false;
    } else {
      // Every later row starts a new paragraph carrying its own indent and gap.
      cursor.insertBlock(block, messageFormat);
    }
    cursor.insertText(time, timeFormat);
    cursor.insertText(level, levelFormats[static_cast<int>(entry->level)]);
    cursor.insertText(category, categoryFormat);
    cursor.insertText(rowMessage(entry->message), messageFormat);
    // Each id is pushed as its row is written, keeping the two in step.
    shownIds_.push_back(entry->id);
  }
  cursor.endEditBlock();
}

void DiagnosticsLogList::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  // A rounded panel, radius 8, filled black at 15 percent opacity, behind the transparent text
  // view.
  shape.addRoundedRect(QRectF(rect()), 8, 8);
  painter.fillPath(shape, color(Tone::black, isDark(this), 0.15));
}

void DiagnosticsLogList::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A palette change may mean a switch of dark and light, which recolour checks.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) recolour();
}

// Row colours are resolved when the rows are written; a new appearance
// recolours them at once, in place, so the selection and the rows in view stay.
void DiagnosticsLogList::recolour() {
  const bool dark = isDark(this);
  // Updating builtLook_ here keeps the next showEntries from rebuilding for the same change.
  if (dark == builtLook_.dark) return;
  builtLook_.dark = dark;
  QTextDocument* document = text_->document();
  struct Run {
    int from;
    int to;
    QColor color;
  };
  // The runs are collected first and recoloured afterwards, because changing formats while walking
  // the fragments would change the fragments being walked.
  std::vector<Run> runs;
  for (QTextBlock block = document->firstBlock(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      const QTextCharFormat format = fragment.charFormat();
      // Only runs written by charFormat carry a tone; any others keep their colour.
      if (!format.hasProperty(kToneProperty)) continue;
      const Paint paint{static_cast<Tone>(format.intProperty(kToneProperty)), format.doubleProperty(kOpacityProperty)};
      runs.push_back({fragment.position(), fragment.position() + fragment.length(), color(paint, dark)});
    }
  }
  if (runs.empty()) return;
  QTextCursor cursor(document);
  cursor.beginEditBlock();
  for (const Run& run : runs) {
    cursor.setPosition(run.from);
    cursor.setPosition(run.to, QTextCursor::KeepAnchor);
    QTextCharFormat recoloured;
    recoloured.setForeground(run.color);
    // Merging sets only the foreground, so the stored tone and opacity stay for the next switch.
    cursor.mergeCharFormat(recoloured);
  }
  cursor.endEditBlock();
}

// --- the panel ----------------------------------------------------------------------

DiagnosticsPanel::DiagnosticsPanel(Services services, Published<bool>* showLogs, QWidget* parent)
    : LiquidGlassCard(14, 16, parent), services_(services) {
  setObjectName(QStringLiteral("diagnosticsPanel"));
  // Without a dashboard flag the panel keeps its own, starting collapsed; showLogs_ is never null
  // after this.
  if (!showLogs) {
    ownShowLogs_ = std::make_unique<Published<bool>>(false);
    showLogs = ownShowLogs_.get();
  }
  showLogs_ = showLogs;
  build();
  const auto onChange = [this] { render(); };
  // Any change in the services, the expand flag or the logger's entries, switch, level or category
  // renders the whole panel again.
  observations_.observe(services_, onChange, false, false, false);
  observations_.add(showLogs_->subscribe([this](const bool&) { render(); }));
  if (QuorvaneLogger* logger = services_.logger) {
    observations_.add(observeAll(onChange, logger->entries, logger->isLoggingEnabled, logger->minimumDisplayLevel,
                                 logger->selectedCategory));
  }
  // The first render happens after the subscriptions are set up, so the panel starts in step with
  // the current state.
  render();
}

DiagnosticsPanel::~DiagnosticsPanel() = default;

void DiagnosticsPanel::build() {
  auto* column = contentLayout();
  column->setSpacing(10);

  auto* header = new QHBoxLayout();
  header->setSpacing(10);
  auto* titleRow = new QHBoxLayout();
  titleRow->setSpacing(5);
  const QFont titleFont = textFont(TextStyle::subheadline, true);
  titleRow->addWidget(new SymbolView(QStringLiteral("terminal"), symbolSizeForFont(titleFont), {Tone::primary}, this));
  title_ = new Label(titleFont, {Tone::primary}, "diagnosticsTitle", this);
  titleRow->addWidget(title_);
  header->addLayout(titleRow);

  disabledBadge_ = new FilledBox(Paint{Tone::secondary, 0.15}, FilledBox::capsule, 8, 2, 0, this);
  disabledBadge_->setObjectName(QStringLiteral("diagnosticsDisabledBadge"));
  disabledText_ = new Label(textFont(TextStyle::caption2, true), {Tone::secondary}, "diagnosticsDisabledText",
                            disabledBadge_);
  disabledBadge_->row()->addWidget(disabledText_);
  header->addWidget(disabledBadge_);
  header->addStretch(1);

  levelMenu_ = new MenuPicker(this);
  levelMenu_->setObjectName(QStringLiteral("diagnosticsLevelMenu"));
  levelMenu_->setFont(systemFont(11));
  // 130 wide, or as wide as its longest title needs in the wider Linux fonts.
  levelMenu_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // The minimum width is kept even when the contents are narrower.
  levelMenu_->setMinimumWidth(130);
  connect(levelMenu_, &QComboBox::activated, this, [this](int index) {
    // The index is checked against the four levels before it is used with kAllLogLevels.
    if (index < 0 || index >= 4 || !services_.logger) return;
    services_.logger->setMinimumDisplayLevel(kAllLogLevels[index]);
  });
  header->addWidget(levelMenu_);

  clearButton_ = new Button(ButtonStyle::borderless, "diagnosticsClearButton", textFont(TextStyle::caption), this);
  clearButton_->setSymbol(QStringLiteral("trash"));
  connect(clearButton_, &Button::clicked, this, [this] {
    if (services_.logger) services_.logger->clear();
  });
  header->addWidget(clearButton_);

  expandButton_ = new Button(ButtonStyle::borderless, "diagnosticsExpandButton", textFont(TextStyle::caption), this);
  // Writes the shared flag; its subscription then renders the panel.
  connect(expandButton_, &Button::clicked, this, [this] { setShowLogs(!showLogs()); });
  header->addWidget(expandButton_);

  switchButton_ =
      new Button(ButtonStyle::bordered, "diagnosticsSwitchButton", textFont(TextStyle::caption, true), this);
  switchButton_->setSpacing(4);
  connect(switchButton_, &Button::clicked, this, [this] { toggleLogging(); });
  header->addWidget(switchButton_);
  column->addLayout(header);

  strip_ = new QScrollArea(this);
  strip_->setObjectName(QStringLiteral("diagnosticsCategoryStrip"));
  strip_->setFrameShape(QFrame::NoFrame);
  strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setWidgetResizable(true);
  strip_->viewport()->setAutoFillBackground(false);
  auto* chipsHolder = new QWidget(strip_);
  chipsHolder->setAutoFillBackground(false);
  auto* chipsRow = new QHBoxLayout(chipsHolder);
  chipsRow->setContentsMargins(0, 0, 0, 0);
  chipsRow->setSpacing(6);
  for (auto category : kAllLogCategories) {
    const std::string name = "categoryChip" + std::string(rawValue(category));
    auto* chip = new Chip(name.c_str(), textFont(TextStyle::caption2, true), chipsHolder);
    // The chip's category is captured by value, and selecting it goes through the logger's
    // publication, which renders the chips again.
    connect(chip, &Chip::clicked, this, [this, category] {
      if (services_.logger) services_.logger->selectedCategory.set(category);
    });
    chipsRow->addWidget(chip);
    chips_.push_back(chip);
  }
  chipsRow->addStretch(1);
  strip_->setWidget(chipsHolder);
  // Set after setWidget(), which turns it on.
  chipsHolder->setAutoFillBackground(false);
  column->addWidget(strip_);

  list_ = new DiagnosticsLogList(services_, this);
  column->addWidget(list_);
}

void DiagnosticsPanel::toggleLogging() {
  if (!services_.logger) return;
  // The previous state is read before switching, so it is known whether logging was just turned
  // off.
  const bool wasOn = services_.logger->isLoggingEnabled.get();
  services_.logger->setLoggingEnabled(!wasOn);
  // Switched on again later, the panel starts collapsed.
  if (wasOn) setShowLogs(false);
}

void DiagnosticsPanel::render() {
  QuorvaneLogger* logger = services_.logger;
  const bool enabled = logger && logger->isLoggingEnabled.get();
  const bool expanded = showLogs();
  // Read once: the count and the list show the same entries.
  const std::vector<LogEntry> matching = logger ? logger->filteredEntries() : std::vector<LogEntry>{};

  title_->setPlainText(lookup(services_, "diag.title"));
  disabledBadge_->setVisible(!enabled);
  disabledText_->setPlainText(lookup(services_, "diag.disabled_badge"));

  QStringList levels;
  for (auto level : kAllLogLevels) levels << qs(displayTitle(level));
  levelMenu_->setOptions(levels);
  // The menu's selection follows the logger, even when the level was set elsewhere.
  if (logger) levelMenu_->setSelectedIndex(static_cast<int>(logger->minimumDisplayLevel.get()));
  levelMenu_->setAccessibleName(lookup(services_, "diag.level_picker"));
  levelMenu_->setVisible(enabled);

  clearButton_->setLabel(lookup(services_, "diag.clear"));
  clearButton_->setVisible(enabled);
  expandButton_->setLabel(expanded ? lookup(services_, "diag.collapse")
                                   : lookup(services_, "diag.expand", matching.size()));
  expandButton_->setVisible(enabled);

  switchButton_->setSymbol(enabled ? QStringLiteral("xmark.circle.fill") : QStringLiteral("play.circle.fill"));
  switchButton_->setLabel(lookup(services_, enabled ? "diag.disable_log" : "diag.enable_log"));
  switchButton_->setTint(enabled ? Tone::secondary : Tone::blue);

  // The strip and the list are shown only when logging is on and the panel is expanded.
  const bool showBody = enabled && expanded;
  strip_->setVisible(showBody);
  list_->setVisible(showBody);
  // While hidden, the list is not updated; when the panel expands, showEntries reconciles it with
  // the entries as they are then.
  if (!showBody) return;
  const LogCategory selected = logger->selectedCategory.get();
  for (std::size_t i = 0; i < chips_.size(); ++i) {
    // chips_ was filled in kAllLogCategories order, so index i is the same category in both.
    const LogCategory category = kAllLogCategories[i];
    chips_[i]->setSelected(category == selected);
    chips_[i]->setLabel(qs(displayTitle(category)));
  }
  // The strip has no scroll bars, so it is fixed to the chip row's preferred height.
  if (QWidget* holder = strip_->widget()) strip_->setFixedHeight(holder->sizeHint().height());
  list_->showEntries(matching);
}

}  // namespace quorvane::ui
