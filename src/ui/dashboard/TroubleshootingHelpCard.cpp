/*
 * Builds the dashboard's help card: a heading with an icon over four numbered items. Each item is
 * a small orange badge with its digit beside a title and a description. The labels are made once
 * in the constructor. render() then fills every text from the service's lookup and runs again on
 * each service change, so only the wording changes after construction.
 */
#include "ui/dashboard/TroubleshootingHelpCard.h"

#include <QtWidgets/QBoxLayout>

#include <string>

#include "ui/components/Label.h"
#include "ui/components/SymbolImage.h"

namespace quorvane::ui {

TroubleshootingHelpCard::TroubleshootingHelpCard(Services services, QWidget* parent)
    : FilledBox(Paint{Tone::orange, 0.06}, 14, 16, 16, 0, parent), services_(services) {
  setObjectName(QStringLiteral("troubleshootingHelpCard"));
  auto* column = new QVBoxLayout();
  column->setSpacing(10);
  row()->addLayout(column, 1);

  auto* heading = new QHBoxLayout();
  heading->setSpacing(6);
  const QFont headingFont = textFont(TextStyle::subheadline, true);
  heading->addWidget(new SymbolView(QStringLiteral("exclamationmark.shield.fill"), symbolSizeForFont(headingFont),
                                    {Tone::orange}, this));
  title_ = new Label(headingFont, {Tone::primary}, "helpTitle", this);
  title_->setWordWrap(true);
  heading->addWidget(title_, 1);
  column->addLayout(heading);

  auto* items = new QVBoxLayout();
  items->setSpacing(8);
  // The items are numbered from 1, and the number serves both as the badge's digit and in the
  // object names.
  for (int i = 0; i < 4; ++i) items_[i] = defectItem(items, QString::number(i + 1));
  column->addLayout(items);

  observations_.observe(services_, [this] { render(); }, false, false, false);
  render();
}

TroubleshootingHelpCard::Item TroubleshootingHelpCard::defectItem(QBoxLayout* into, const QString& number) {
  auto* itemRow = new QHBoxLayout();
  itemRow->setSpacing(8);
  // The badge has a fixed 18-by-18 size, so a one-digit number sits centred in it.
  auto* badge = new FilledBox(Paint{Tone::orange, 0.2}, FilledBox::capsule, 0, 0, 0, this);
  badge->setFixedSize(18, 18);
  auto* digit = new Label(textFont(TextStyle::caption, true), {Tone::orange}, badge);
  digit->setAlignment(Qt::AlignCenter);
  digit->setPlainText(number);
  badge->row()->addWidget(digit);
  // Top alignment keeps the badge level with the item's first line when the description wraps.
  itemRow->addWidget(badge, 0, Qt::AlignTop);

  auto* text = new QVBoxLayout();
  text->setSpacing(2);
  Item item;
  item.title = new Label(textFont(TextStyle::caption, true), {Tone::primary}, this);
  item.title->setWordWrap(true);
  item.description = new Label(textFont(TextStyle::caption2), {Tone::secondary}, this);
  item.description->setWordWrap(true);
  text->addWidget(item.title);
  text->addWidget(item.description);
  itemRow->addLayout(text, 1);
  into->addLayout(itemRow);
  // Example: number "2" gives the object names helpItem2Title and helpItem2Description.
  item.title->setObjectName(QStringLiteral("helpItem%1Title").arg(number));
  item.description->setObjectName(QStringLiteral("helpItem%1Description").arg(number));
  return item;
}

void TroubleshootingHelpCard::render() {
  title_->setPlainText(lookup(services_, "help.title"));
  for (int i = 0; i < 4; ++i) {
    // Example: i = 0 gives the keys help.item1.title and help.item1.desc.
    const std::string prefix = "help.item" + std::to_string(i + 1);
    items_[i].title->setPlainText(lookup(services_, prefix + ".title"));
    items_[i].description->setPlainText(lookup(services_, prefix + ".desc"));
  }
}

}  // namespace quorvane::ui
