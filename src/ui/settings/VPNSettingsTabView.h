#pragma once
// The mesh-VPN peers tab: the peers the Tailscale and Netbird tools report,
// each with its address, system and online dot, and a rescan button that
// shows a spinner while the peers are fetched. The tab never fetches by
// itself: until the first rescan it shows the empty state.
//
// With a peer handler (the dashboard's), each row offers "use in dashboard",
// which hands the row's peer to the handler; without one (the settings
// window), rows have no button. A peer whose address the device list would
// not keep (model/ProfileRules.h) has its button disabled and says why below
// its address. Rows are kept by peer id. Names and details are shown as
// plain text.
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>

#include "model/DeviceModels.h"
#include "services/Services.h"
#include "ui/components/KeyedList.h"
#include "ui/components/ViewSupport.h"

class QScrollArea;
class QVBoxLayout;

namespace quorvane::ui {

class Button;
class FilledBox;
class Label;
class PulseIndicator;
class VPNSettingsTabView;

class PeerRowView : public QWidget {
  Q_OBJECT

 public:
  PeerRowView(Services services, VPNSettingsTabView* tab, VPNPeer peer, QWidget* parent = nullptr);

  void setPeer(VPNPeer peer);
  const VPNPeer& peer() const { return peer_; }
  // Whether a separator is drawn below the row.
  void setSeparator(bool separator);
  void render();

  // "IP: ", the address, " · ", the system.
  static QString detailLine(const VPNPeer& peer);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Services services_;
  VPNSettingsTabView* tab_;
  VPNPeer peer_;
  bool separator_ = false;
  Label* name_ = nullptr;
  Label* detail_ = nullptr;
  Label* problem_ = nullptr;
  Button* useButton_ = nullptr;
  PulseIndicator* dot_ = nullptr;
};

class VPNSettingsTabView : public QWidget {
  Q_OBJECT

 public:
  using PeerHandler = std::function<void(const VPNPeer&)>;

  explicit VPNSettingsTabView(Services services, PeerHandler onSelectPeerForDashboard = {}, QWidget* parent = nullptr);
  ~VPNSettingsTabView() override;

  const PeerHandler& onSelectPeerForDashboard() const { return onSelectPeer_; }
  void setOnSelectPeerForDashboard(PeerHandler handler);

  void render();
  // Starts one refresh of the peers on the main executor and returns at once.
  void rescan();
  // A row's button: hands the peer to the handler, unless it cannot be bound.
  void selectPeer(const VPNPeer& peer);

  PeerRowView* row(const std::string& peerId) const { return rows_->find(peerId); }
  const std::vector<std::string>& rowIds() const { return rows_->keys(); }

 private:
  void build();

  Services services_;
  PeerHandler onSelectPeer_;
  Observations observations_;

  Label* title_ = nullptr;
  Label* subtitle_ = nullptr;
  Button* rescanButton_ = nullptr;
  FilledBox* emptyState_ = nullptr;
  Label* emptyText_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* listColumn_ = nullptr;
  std::unique_ptr<KeyedList<PeerRowView>> rows_;
};

}  // namespace quorvane::ui
