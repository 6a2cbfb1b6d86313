#pragma once
// The last card of the dashboard tab: why Xcode may still fail to debug a
// bridged phone, in four numbered items on a faint orange panel. Static: only
// its texts change, with the interface language.
#include <QtWidgets/QWidget>

#include "services/Services.h"
#include "ui/components/FilledBox.h"
#include "ui/components/ViewSupport.h"

namespace quorvane::ui {

class Label;

class TroubleshootingHelpCard : public FilledBox {
  Q_OBJECT

 public:
  explicit TroubleshootingHelpCard(Services services, QWidget* parent = nullptr);

  void render();

 private:
  struct Item {
    Label* title = nullptr;
    Label* description = nullptr;
  };

  // One numbered item: the badge and the column of title and description.
  Item defectItem(QBoxLayout* into, const QString& number);

  Services services_;
  Observations observations_;
  Label* title_ = nullptr;
  Item items_[4];
};

}  // namespace quorvane::ui
