#pragma once
// The dashboard tab of the main window: a scrolling column of the devices
// header, one card per device profile in list order, the diagnostics panel
// and the troubleshooting help.
//
// Cards are kept by profile id: a publication of the device list creates
// cards only for new ids, removes the cards of ids that are gone and hands
// each other card its profile when that changed, so what the person typed
// into a card survives every publication. The logger's publications reach
// the diagnostics panel alone.
#include <QtWidgets/QScrollArea>

#include <functional>
#include <memory>
#include <string>

#include "services/Services.h"
#include "ui/components/KeyedList.h"
#include "ui/components/ViewSupport.h"
#include "ui/dashboard/DeviceRowCardView.h"

class QVBoxLayout;

namespace quorvane::ui {

class DevicesSectionHeader;
class DiagnosticsPanel;
class TroubleshootingHelpCard;

class DashboardTabView : public QScrollArea {
  Q_OBJECT

 public:
  struct Handlers {
    // The header's add button.
    std::function<void()> onAddDevice;
    // A card's delete button, with the card's profile id.
    std::function<void(const std::string& id)> onDeleteDevice;
  };

  // `showLogs` is the dashboard's flag for the diagnostics panel.
  DashboardTabView(Services services, Published<bool>& showLogs, Handlers handlers, QWidget* parent = nullptr);
  ~DashboardTabView() override;

  // Brings the cards in line with the device list.
  void reconcileCards();

  DeviceRowCardView* card(const std::string& id) const { return cards_->find(id); }
  const std::vector<std::string>& cardIds() const { return cards_->keys(); }
  DiagnosticsPanel* diagnostics() const { return diagnostics_; }

 private:
  Services services_;
  Handlers handlers_;
  Observations observations_;
  QVBoxLayout* column_ = nullptr;
  DevicesSectionHeader* header_ = nullptr;
  std::unique_ptr<KeyedList<DeviceRowCardView>> cards_;
  DiagnosticsPanel* diagnostics_ = nullptr;
  TroubleshootingHelpCard* help_ = nullptr;
};

}  // namespace quorvane::ui
