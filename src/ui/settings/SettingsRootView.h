#pragma once
// The settings window's content: a tab view of the general, mesh-VPN peers
// and about tabs, each labelled with its symbol and title, starting on the
// general tab each time it is created; at least 580 x 480.
//
// The peer handler goes to the peers tab unchanged; the application's own
// settings window gives none, so its peer rows have no button. The shell opens
// the window from the main window with settingsShortcut() (Ctrl+,).
#include <QtGui/QKeySequence>
#include <QtWidgets/QWidget>

#include <functional>

#include "model/DeviceModels.h"
#include "services/Services.h"
#include "ui/components/ViewSupport.h"

class QTabWidget;

namespace quorvane::ui {

class AboutSettingsTabView;
class GeneralSettingsTabView;
class VPNSettingsTabView;

class SettingsRootView : public QWidget {
  Q_OBJECT

 public:
  using PeerHandler = std::function<void(const VPNPeer&)>;

  explicit SettingsRootView(Services services, PeerHandler onSelectPeerForDashboard = {}, QWidget* parent = nullptr);

  // The key that opens the settings window from the main window.
  static QKeySequence settingsShortcut() { return QKeySequence(Qt::CTRL | Qt::Key_Comma); }

  const PeerHandler& onSelectPeerForDashboard() const;
  void setOnSelectPeerForDashboard(PeerHandler handler);

  void render();

  QTabWidget* tabs() const { return tabs_; }
  GeneralSettingsTabView* generalTab() const { return general_; }
  VPNSettingsTabView* peersTab() const { return peers_; }
  AboutSettingsTabView* aboutTab() const { return about_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  Services services_;
  Observations observations_;
  QTabWidget* tabs_ = nullptr;
  GeneralSettingsTabView* general_ = nullptr;
  VPNSettingsTabView* peers_ = nullptr;
  AboutSettingsTabView* about_ = nullptr;
};

}  // namespace quorvane::ui
