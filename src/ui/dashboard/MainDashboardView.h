#pragma once
// The main window's content: a header with the product's name, a picker of
// the four tabs and a settings button, and below it the selected tab: the
// devices dashboard, the mesh-VPN peers, the general settings or the about
// page. Only the selected tab's content exists; leaving a tab discards what
// the person typed there.
//
// Which tab shows lives in MainDashboardState (the shell and the tray
// popover set it too). The view keeps two flags of its own: whether the
// add-device sheet is shown and whether the diagnostics list is expanded.
//
// Actions of the dashboard:
//   add       the sheet's values go to the device list's add operation
//   delete    the profile leaves the list at once; any bridge the engine
//             holds for it (starting, live or failed) is stopped afterwards
//   bind peer the mesh-VPN tab's peer goes to the one profile it matches, or
//             becomes a new profile when none matches; when several match
//             equally, the person picks one from a menu, which closes when
//             the device list changes under it
// Ctrl+, anywhere in the window calls the open-settings-window handler.
#include <QtCore/QPointer>
#include <QtWidgets/QMenu>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/DeviceModels.h"
#include "services/Services.h"
#include "ui/components/ViewSupport.h"
#include "ui/dashboard/MainDashboardState.h"

class QDialog;
class QVBoxLayout;

namespace quorvane::ui {

class AddDeviceSheetView;
class Button;
class Label;
class SegmentedControl;

class MainDashboardView : public QWidget {
  Q_OBJECT

 public:
  explicit MainDashboardView(Services services, MainDashboardState& state = MainDashboardState::shared(),
                             QWidget* parent = nullptr);
  ~MainDashboardView() override;

  // Relabels the header and shows the selected tab.
  void render();

  // The peers tab's use-in-dashboard button.
  void bindVPNPeer(const VPNPeer& peer);
  // Binds the peer to the profile of that id (the person's pick among several).
  void bindVPNPeer(const VPNPeer& peer, const std::string& profileId);
  // A card's delete button.
  void deleteDevice(const std::string& id);
  // The add-device sheet's confirm.
  void addDevices(const std::string& name, const std::string& udid, const std::string& coreDeviceId,
                  const std::string& lanIP, const std::string& manualIP, DeviceIPType activeType, std::int64_t port,
                  VPNProviderType vpn, bool splitIfBoth);

  Published<bool>& showAddDeviceSheet() { return showAddDeviceSheet_; }
  Published<bool>& showLogs() { return showLogs_; }

  // Called by Ctrl+,; the shell opens its settings window there.
  void setOnOpenSettingsWindow(std::function<void()> handler) { onOpenSettingsWindow_ = std::move(handler); }

  // What is on screen now (for the shell and tests).
  DashboardTab shownTab() const { return shownTab_; }
  QWidget* tabContent() const { return content_; }
  AddDeviceSheetView* addDeviceSheet() const;
  QMenu* peerChooser() const { return peerChooser_; }

 private:
  void build();
  void showTab(DashboardTab tab);
  void syncSheet();
  void choosePeerProfile(const VPNPeer& peer, const std::vector<std::size_t>& candidates);

  Services services_;
  MainDashboardState& state_;
  Published<bool> showAddDeviceSheet_{false};
  Published<bool> showLogs_{false};
  std::function<void()> onOpenSettingsWindow_;
  Observations observations_;

  SegmentedControl* tabPicker_ = nullptr;
  Label* title_ = nullptr;
  Label* subtitle_ = nullptr;
  Button* settingsButton_ = nullptr;
  QVBoxLayout* contentArea_ = nullptr;
  QWidget* content_ = nullptr;
  DashboardTab shownTab_ = DashboardTab::dashboard;
  bool hasContent_ = false;
  QPointer<QDialog> sheet_;
  QPointer<QMenu> peerChooser_;
  // The device list the open chooser was made from.
  std::vector<PairedDevice> chooserDevices_;
};

}  // namespace quorvane::ui
