/*
 * Builds the main window's content: a header with title, subtitle, tab picker and settings button,
 * and below it one tab's view. The selected tab lives in the shared state, and each change reaches
 * render(). render() relabels the header and replaces the content only when the tab differs from
 * the one on screen. The dashboard actions go to the device list. Adding runs through a modal
 * sheet tied to a flag. Deleting may also stop a bridge. Binding a VPN peer either updates a
 * profile, creates one, or opens a chooser menu that closes if the device list changes under it.
 */
#include "ui/dashboard/MainDashboardView.h"

#include <asio/co_spawn.hpp>

#include <QtGui/QCursor>
#include <QtGui/QShortcut>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QDialog>
#include <QtWidgets/QMenu>


#include "model/QuorvaneLogger.h"
#include "platform/Executors.h"
#include "ui/components/Button.h"
#include "ui/components/FilledBox.h"
#include "ui/components/Label.h"
#include "ui/components/SegmentedControl.h"
#include "ui/components/SymbolImage.h"
#include "ui/components/Toggle.h"
#include "ui/dashboard/AddDeviceSheetView.h"
#include "ui/dashboard/DashboardTabView.h"
#include "ui/dashboard/PeerBinding.h"
#include "ui/settings/AboutSettingsTabView.h"
#include "ui/settings/GeneralSettingsTabView.h"
#include "ui/settings/SettingsRootView.h"
#include "ui/settings/VPNSettingsTabView.h"

namespace quorvane::ui {

namespace {

// Maps a tab to its segment position by scanning the four known tabs; a tab not among them falls
// back to position 0.
int indexOf(DashboardTab tab) {
  for (int i = 0; i < 4; ++i) {
    if (kAllDashboardTabs[i] == tab) return i;
  }
  return 0;
}

}  // namespace

MainDashboardView::MainDashboardView(Services services, MainDashboardState& state, QWidget* parent)
    : QWidget(parent), services_(services), state_(state) {
  setObjectName(QStringLiteral("mainDashboard"));
  setMinimumSize(760, 700);
  setAutoFillBackground(true);
  build();
  // Any service change re-renders, so header texts follow the interface language.
  observations_.observe(services_, [this] { render(); }, false, false, false);
  observations_.add(state_.selectedTab.subscribe([this](const DashboardTab&) { render(); }));
  observations_.add(showAddDeviceSheet_.subscribe([this](const bool&) { syncSheet(); }));
  // A chooser made from an older list could offer a profile that is gone.
  if (services_.devices) {
    // chooserDevices_ is the snapshot the open menu was built from; any difference from the
    // current list closes the menu, so no stale index is offered.
    observations_.add(services_.devices->observe([this] {
      if (peerChooser_ && services_.devices->devices() != chooserDevices_) peerChooser_->close();
    }));
  }
  auto* shortcut = new QShortcut(SettingsRootView::settingsShortcut(), this);
  shortcut->setObjectName(QStringLiteral("openSettingsShortcut"));
  connect(shortcut, &QShortcut::activated, this, [this] {
    if (onOpenSettingsWindow_) onOpenSettingsWindow_();
  });
  // The first render creates the initial tab's content, because hasContent_ is still false.
  render();
}

MainDashboardView::~MainDashboardView() {
  // The dialog is a child and would go with the widget anyway. It is deleted here, while the
  // members its callbacks capture through this still exist.
  if (sheet_) delete sheet_.data();
}

void MainDashboardView::build() {
  // Zero margins and spacing let the header, divider and content touch edge to edge.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("dashboardHeader"));
  header->setAutoFillBackground(true);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(20, 12, 20, 12);
  row->setSpacing(16);

  auto* iconGroup = new QHBoxLayout();
  iconGroup->setSpacing(8);
  iconGroup->addWidget(new SymbolView(QStringLiteral("iphone.gen3.radiowaves.left.and.right"),
                                      symbolSizeForFont(textFont(TextStyle::title2)), {Tone::blue}, header));
  auto* titles = new QVBoxLayout();
  titles->setSpacing(1);
  title_ = new Label(textFont(TextStyle::title3, true), {Tone::primary}, "headerTitle", header);
  subtitle_ = new Label(textFont(TextStyle::caption2), {Tone::secondary}, "headerSubtitle", header);
  titles->addWidget(title_);
  titles->addWidget(subtitle_);
  iconGroup->addLayout(titles);
  row->addLayout(iconGroup);
  row->addStretch(1);

  tabPicker_ = new SegmentedControl(header);
  tabPicker_->setObjectName(QStringLiteral("tabPicker"));
  tabPicker_->setFixedWidth(380);
  // Indices outside 0..3 are ignored; a valid one writes the shared state, whose subscription then
  // calls render().
  connect(tabPicker_, &SegmentedControl::activated, this, [this](int index) {
    if (index >= 0 && index < 4) state_.selectedTab.set(kAllDashboardTabs[index]);
  });
  row->addWidget(tabPicker_);

  settingsButton_ = new Button(ButtonStyle::borderless, "settingsButton", textFont(TextStyle::body), header);
  settingsButton_->setSymbol(QStringLiteral("gearshape"));
  settingsButton_->setContentPaint(Paint{Tone::secondary});
  // The gear button only selects the settings tab; opening the separate settings window is left to
  // the Ctrl+, shortcut handler.
  connect(settingsButton_, &Button::clicked, this, [this] { state_.selectedTab.set(DashboardTab::settings); });
  row->addWidget(settingsButton_);
  column->addWidget(header);

  column->addWidget(new Divider(this));

  contentArea_ = new QVBoxLayout();
  contentArea_->setContentsMargins(0, 0, 0, 0);
  contentArea_->setSpacing(0);
  column->addLayout(contentArea_, 1);
}

void MainDashboardView::render() {
  title_->setPlainText(lookup(services_, "header.title"));
  subtitle_->setPlainText(lookup(services_, "header.subtitle"));
  QStringList titles;
  // Segment titles are set again on each render, so a language change renames them in place.
  for (auto tab : kAllDashboardTabs) titles << lookup(services_, titleKey(tab));
  tabPicker_->setSegments(titles);
  const DashboardTab selected = state_.selectedTab.get();
  tabPicker_->setSelectedIndex(indexOf(selected));
  settingsButton_->setToolTip(lookup(services_, "header.settings_tooltip"));
  settingsButton_->setAccessibleName(settingsButton_->toolTip());
  // Example: the state says vpn while dashboard is shown, so showTab(vpn) rebuilds; a plain
  // relabel with the same tab keeps the existing content and what was typed in it.
  if (!hasContent_ || selected != shownTab_) showTab(selected);
}

void MainDashboardView::showTab(DashboardTab tab) {
  if (content_) {
    // The old content may be the sender of what switched the tab (a peer
    // row's button): it goes once its signal has returned.
    contentArea_->removeWidget(content_);
    content_->hide();
    content_->deleteLater();
    content_ = nullptr;
  }
  // A chooser belongs to the peers tab; once that tab is replaced, its menu is closed too.
  if (peerChooser_) peerChooser_->close();
  switch (tab) {
    case DashboardTab::dashboard:
      content_ = new DashboardTabView(services_, showLogs_,
                                      DashboardTabView::Handlers{
                                          [this] { showAddDeviceSheet_.set(true); },
                                          [this](const std::string& id) { deleteDevice(id); },
                                      },
                                      this);
      break;
    case DashboardTab::vpn:
      content_ = new VPNSettingsTabView(services_, [this](const VPNPeer& peer) { bindVPNPeer(peer); }, this);
      break;
    case DashboardTab::settings:
      content_ = new GeneralSettingsTabView(services_, this);
      break;
    case DashboardTab::about:
      content_ = new AboutSettingsTabView(services_, this);
      break;
  }
  // shownTab_ and hasContent_ are what render() compares against, so they must be set before any
  // later render.
  shownTab_ = tab;
  hasContent_ = true;
  contentArea_->addWidget(content_, 1);
  // A child added to an already visible widget is not shown on its own; when the view is hidden,
  // the content appears with it later.
  if (isVisible()) content_->show();
}

// --- devices ---------------------------------------------------------------------------

void MainDashboardView::deleteDevice(const std::string& id) {
  // Without a device list there is nothing to delete, and the bridge is left alone too.
  if (!services_.devices) return;
  // A bridge that is still starting, or whose start failed, would otherwise
  // outlive its profile with nothing left on screen to stop it.
  bool held = false;
  if (services_.bridges) {
    // The bridge check runs before the profile is removed: a starting ID or any session state,
    // including a failed one, counts as held.
    held = services_.bridges->startingDeviceIDs().count(id) > 0 || services_.bridges->sessionStates().count(id) > 0;
  }
  services_.devices->removeDevice(id);
  if (held) {
    // The stop runs as a coroutine on the main executor. BridgeTaskDone receives its completion
    // along with the logger.
    asio::co_spawn(mainExecutor(), services_.bridges->stopBridge(id), BridgeTaskDone{services_.logger});
  }
}

void MainDashboardView::addDevices(const std::string& name, const std::string& udid, const std::string& coreDeviceId,
                                   const std::string& lanIP, const std::string& manualIP, DeviceIPType activeType,
                                   std::int64_t port, VPNProviderType vpn, bool splitIfBoth) {
  if (services_.devices) {
    // The sheet hands over a port within 1...65535 (else 62078).
    const int devicePort = port >= 1 && port <= 65535 ? static_cast<int>(port) : kDefaultDevicePort;
    services_.devices->addCustomDevice(name, udid, coreDeviceId, lanIP, manualIP, activeType, devicePort, vpn,
                                       splitIfBoth);
  }
  // The sheet closes even when there is no device list to add to.
  showAddDeviceSheet_.set(false);
}

AddDeviceSheetView* MainDashboardView::addDeviceSheet() const {
  // The sheet view is a child of the dialog, so it is found by type; without an open dialog the
  // result is null.
  return sheet_ ? sheet_->findChild<AddDeviceSheetView*>() : nullptr;
}

void MainDashboardView::syncSheet() {
  const bool wanted = showAddDeviceSheet_.get();
  if (wanted && !sheet_) {
    // Created only on the false-to-true edge, so setting the flag to true twice makes one dialog.
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("addDeviceDialog"));
    dialog->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* sheet = new AddDeviceSheetView(
        services_,
        [this](std::string name, std::string udid, std::string coreDeviceId, std::string lanIP, std::string manualIP,
               DeviceIPType activeType, std::int64_t port, VPNProviderType vpn, bool splitIfBoth) {
          addDevices(name, udid, coreDeviceId, lanIP, manualIP, activeType, port, vpn, splitIfBoth);
        },
        [this] { showAddDeviceSheet_.set(false); }, dialog);
    layout->addWidget(sheet);
    // Closed by the window system or Escape: the flag follows.
    connect(dialog, &QDialog::finished, this, [this] { showAddDeviceSheet_.set(false); });
    sheet_ = dialog;
    // open() shows the window-modal dialog without blocking, unlike exec().
    dialog->open();
  } else if (!wanted && sheet_) {
    QDialog* dialog = sheet_.data();
    // sheet_ is cleared first, so a re-entrant call through the flag finds no sheet and does
    // nothing.
    sheet_ = nullptr;
    // Closed from inside one of its own buttons: deleted once that returns.
    dialog->disconnect(this);
    dialog->hide();
    dialog->deleteLater();
  }
}

// --- peers -----------------------------------------------------------------------------

void MainDashboardView::bindVPNPeer(const VPNPeer& peer) {
  // The peers tab shows why; the device list would refuse it anyway.
  if (!services_.devices || peerBindingRefusal(peer)) return;
  // The match indices point into this list, read once here, so they are used before anything can
  // change it.
  const auto& devices = services_.devices->devices();
  const PeerMatch match = matchPeerToProfile(devices, peer);
  switch (match.kind) {
    case PeerMatch::Kind::one:
      // A single match binds by the profile's id, which looks the profile up again.
      bindVPNPeer(peer, devices[match.candidates.front()].id);
      return;
    case PeerMatch::Kind::several:
      choosePeerProfile(peer, match.candidates);
      return;
    case PeerMatch::Kind::none:
      break;
  }
  const auto provider = services_.vpn ? services_.vpn->providerOfPeer(peer) : std::nullopt;
  // With no match, the peer becomes a new profile. It gets a derived unique UDID, an empty
  // core-device id, the peer's IP, the default port, and the peer's provider, or tailscale when
  // unknown.
  services_.devices->addCustomDevice(peer.name, derivedPeerUDID(peer, devices), "", peer.ip, kDefaultDevicePort,
                                     provider.value_or(VPNProviderType::tailscale));
  // Switching tabs replaces the VPN tab whose button started this, which is why showTab defers
  // that deletion.
  state_.selectedTab.set(DashboardTab::dashboard);
}

void MainDashboardView::bindVPNPeer(const VPNPeer& peer, const std::string& profileId) {
  if (!services_.devices || peerBindingRefusal(peer)) return;
  // The profile is found by id in the current list, not by a stored index, because the list may
  // have changed since the menu was made.
  std::optional<PairedDevice> profile;
  for (const auto& d : services_.devices->devices()) {
    if (d.id == profileId) {
      profile = d;
      break;
    }
  }
  // Deleted while the person was choosing: nothing is bound.
  if (!profile) return;
  const auto provider = services_.vpn ? services_.vpn->providerOfPeer(peer) : std::nullopt;
  // boundProfile leaves everything else on the profile as it was; only the address, the route and
  // a known provider change.
  services_.devices->updateDeviceProfile(boundProfile(*profile, peer, provider));
  if (services_.logger) {
    services_.logger->log(LogLevel::info, std::nullopt,
                          "Bound VPN peer " + peer.name + " (" + peer.ip + ") to device " + profile->name + " [" +
                              profile->udid + "]");
  }
  state_.selectedTab.set(DashboardTab::dashboard);
}

void MainDashboardView::choosePeerProfile(const VPNPeer& peer, const std::vector<std::size_t>& candidates) {
  // Only one chooser at a time; closing the old one deletes it through WA_DeleteOnClose, which
  // also nulls the QPointer.
  if (peerChooser_) peerChooser_->close();
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("peerChooser"));
  // Deleting on close means each way of dismissing the menu frees it and leaves peerChooser_ null.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* heading = menu->addAction(escapeMnemonic(lookup(services_, "vpn_tab.choose_device", peer.name)));
  // The heading is disabled, so it reads as a title and cannot be triggered.
  heading->setEnabled(false);
  menu->addSeparator();
  const auto& devices = services_.devices->devices();
  for (std::size_t index : candidates) {
    const PairedDevice& d = devices[index];
    const std::string address = trimWhitespaceAndNewlines(d.effectiveIP());
    // Each entry is the name and address; when the effective IP is blank after trimming, the UDID
    // stands in for it.
    QString text = qs(d.name) + QStringLiteral("  \u00B7  ") + (address.empty() ? qs(d.udid) : qs(address));
    // In a QMenu action's text, a tab separates the shortcut column, so tabs in names become
    // spaces.
    text.replace(QLatin1Char('\t'), QLatin1Char(' '));
    QAction* action = menu->addAction(escapeMnemonic(text));
    action->setData(qs(d.id));
    const std::string id = d.id;
    // The peer and id are captured by value; the action may fire after the caller's references are
    // gone.
    connect(action, &QAction::triggered, this, [this, peer, id] { bindVPNPeer(peer, id); });
  }
  peerChooser_ = menu;
  // The snapshot is taken together with the menu, so the device-list observer can tell when the
  // menu's indices went stale.
  chooserDevices_ = devices;
  menu->popup(QCursor::pos());
}

}  // namespace quorvane::ui
