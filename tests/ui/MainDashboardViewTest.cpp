/*
 * Drives a MainDashboardView over in-memory services and a shared MainDashboardState. It covers
 * which tab content exists, the devices header, the add-device sheet, deletion, binding mesh-VPN
 * peers to device profiles, card header layout at the minimum width, what survives publications,
 * language switches and the settings shortcut. Tests change services or state, or click named
 * parts found through part, then settle the UI or wait for the publication before reading the view
 * back. Gates on the fake bridge, device and VPN services can hold calls, and TearDown opens them
 * all before the view is destroyed. WidgetChurn counts widgets reparented anywhere while it lives.
 */
#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QMenu>
#include <QtWidgets/QTabWidget>

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "model/LocalizationManager.h"
#include "platform_qt/QtMainExecutor.h"
#include "services/InMemoryServices.h"
#include "support/UiTestSupport.h"
#include "ui/components/Button.h"
#include "ui/components/Label.h"
#include "ui/components/SegmentedControl.h"
#include "ui/components/TextField.h"
#include "ui/dashboard/AddDeviceSheetView.h"
#include "ui/dashboard/DashboardTabView.h"
#include "ui/dashboard/DeviceRowCardView.h"
#include "ui/dashboard/DiagnosticsPanel.h"
#include "ui/dashboard/MainDashboardView.h"
#include "ui/settings/AboutSettingsTabView.h"
#include "ui/settings/GeneralSettingsTabView.h"
#include "ui/settings/SettingsRootView.h"
#include "ui/settings/VPNSettingsTabView.h"

using namespace quorvane;
using namespace quorvane::ui;
using namespace quorvane::test;

namespace {

// Reads a localization key in the current language as a QString, so expectations follow each
// language switch.
QString text(const char* key) { return QString::fromStdString(L(key)); }

// Counts widgets given to or taken from a parent anywhere in the application.
class WidgetChurn : public QObject {
 public:
  // Installing on qApp makes this filter see events sent to every object in the application.
  WidgetChurn() { qApp->installEventFilter(this); }
  ~WidgetChurn() override { qApp->removeEventFilter(this); }
  // One for each widget added to or removed from any parent; a widget created with a parent and
  // then destroyed adds two.
  int count = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Functions posted to the main executor from other threads reach this
    // filter before their receiver takes them over, so reading such an event
    // here races with the thread that built it. They are never child events.
    if (watched == mainReceiver_) return QObject::eventFilter(watched, event);
    // Only child events are read. Their child pointer is checked for null and for being a widget
    // before counting.
    if (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildRemoved) {
      auto* child = static_cast<QChildEvent*>(event)->child();
      if (child && child->isWidgetType()) ++count;
    }
    // The filter only observes: every event is passed on unchanged.
    return QObject::eventFilter(watched, event);
  }

 private:
  // Read once when the filter is built, from qtMainReceiver, and compared by pointer in
  // eventFilter.
  QObject* mainReceiver_ = qtMainReceiver();
};

class DashboardTest : public ::testing::Test {
 public:
  // English first, since several checks compare against literal English text.
  void SetUp() override { LocalizationManager::shared().setLanguage(AppLanguage::en); }
  void TearDown() override {
    // Opens every gate a test may have closed, so calls held behind them can finish. The settle
    // lets their results arrive before the view is destroyed.
    s.bridges.startGate.open();
    s.bridges.stopGate.open();
    s.devices.refreshGate.open();
    s.vpn.refreshGate.open();
    settleUi();
    view.reset();
    settleUi();
    // Restores English for tests that switched language during their run.
    LocalizationManager::shared().setLanguage(AppLanguage::en);
  }

  // Builds and shows the view over the current services and state, then settles it. Tests that
  // need a starting tab set it before calling.
  MainDashboardView* make() {
    view = std::make_unique<MainDashboardView>(s.services(), state);
    view->resize(900, 900);
    view->show();
    settleUi();
    return view.get();
  }
  template <typename T>
  T* get(const char* name) {
    return part<T>(view.get(), name);
  }
  // Casts the current tab content, which gives null when a different tab is shown.
  DashboardTabView* dashboardTab() const { return qobject_cast<DashboardTabView*>(view->tabContent()); }
  VPNSettingsTabView* peersTab() const { return qobject_cast<VPNSettingsTabView*>(view->tabContent()); }
  // Looks a profile up by id in the device service's list, returning null when no profile has that
  // id.
  const PairedDevice* stored(const std::string& id) {
    for (const auto& d : s.devices.devices()) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }
  // Shows the peers tab listing `peer` over `devices` and presses its button;
  // returns the chooser that opens when several profiles match equally.
  QMenu* clickToBind(const std::vector<PairedDevice>& devices, const VPNPeer& peer) {
    s.devices.setDevices(devices);
    s.vpn.setPeers({peer});
    state.selectedTab.set(DashboardTab::vpn);
    make();
    // The use button in the peer's row starts the binding.
    part<Button>(peersTab()->row(peer.id), "useInDashboardButton")->click();
    settleUi();
    // peerChooser stays null when the binding needed no choice.
    return view->peerChooser();
  }
  // Logs through the real logger and waits for its publication.
  void logAndPublish(LogLevel level, const std::string& message) {
    // The wait ends when the count grows, or at once when the log already holds 250 entries, where
    // a new line need not raise the count.
    const auto before = s.logger.entries->size();
    s.logger.log(level, LogCategory::bridge, message);
    ASSERT_TRUE(waitForUi([&] { return s.logger.entries->size() > before || s.logger.entries->size() == 250; }));
  }

  InMemoryServices s;
  MainDashboardState state;
  std::unique_ptr<MainDashboardView> view;
};

// Starts from sampleProfile and sets name and udid, copying the udid into coreDeviceIdentifier
// too, so tests can tell profiles apart by name and udid.
PairedDevice profile(std::string id, std::string name, std::string udid) {
  PairedDevice d = sampleProfile(std::move(id));
  d.name = std::move(name);
  d.udid = std::move(udid);
  d.coreDeviceIdentifier = d.udid;
  return d;
}

// --- tabs -----------------------------------------------------------------------------

TEST_F(DashboardTest, TheTabFollowsEveryWriterAndOnlyItsContentExists) {
  make();
  struct Step {
    const char* name;
    std::function<void(DashboardTest&)> act;
    DashboardTab shown;
    const char* content;
  };
  // Returns an action that clicks the centre of segment index in the tab picker, reaching segments
  // by mouse as a person would.
  const auto clickSegment = [](int index) {
    return [index](DashboardTest& t) {
      auto* picker = t.get<SegmentedControl>("tabPicker");
      QTest::mouseClick(picker, Qt::LeftButton, {}, picker->segmentRect(index).center());
    };
  };
  // Steps run in order against one view. Each either writes the shared state, clicks a control, or
  // does nothing, then names the tab and the content class that must result.
  const Step steps[] = {
      {"a new window", [](DashboardTest&) {}, DashboardTab::dashboard, "quorvane::ui::DashboardTabView"},
      {"the shell opens settings", [](DashboardTest& t) { t.state.selectedTab.set(DashboardTab::settings); },
       DashboardTab::settings, "quorvane::ui::GeneralSettingsTabView"},
      {"the picker's mesh-VPN segment", clickSegment(1), DashboardTab::vpn, "quorvane::ui::VPNSettingsTabView"},
      {"the gear button", [](DashboardTest& t) { t.get<Button>("settingsButton")->click(); }, DashboardTab::settings,
       "quorvane::ui::GeneralSettingsTabView"},
      {"the popover chooses about", [](DashboardTest& t) { t.state.selectedTab.set(DashboardTab::about); },
       DashboardTab::about, "quorvane::ui::AboutSettingsTabView"},
      {"the picker's dashboard segment", clickSegment(0), DashboardTab::dashboard, "quorvane::ui::DashboardTabView"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(*this);
    settleUi();
    EXPECT_EQ(state.selectedTab.get(), step.shown);
    EXPECT_EQ(view->shownTab(), step.shown);
    ASSERT_NE(view->tabContent(), nullptr);
    EXPECT_STREQ(view->tabContent()->metaObject()->className(), step.content);
    EXPECT_TRUE(view->tabContent()->isVisible());
    int index = 0;
    while (kAllDashboardTabs[index] != step.shown) ++index;
    EXPECT_EQ(get<SegmentedControl>("tabPicker")->selectedIndex(), index);
    // Only the shown tab's content exists. Contents of the other tabs are destroyed, not hidden,
    // so the four counts add up to 1.
    const auto contents = view->findChildren<DashboardTabView*>().size() +
                          view->findChildren<VPNSettingsTabView*>().size() +
                          view->findChildren<GeneralSettingsTabView*>().size() +
                          view->findChildren<AboutSettingsTabView*>().size();
    EXPECT_EQ(contents, 1);
  }
}

TEST_F(DashboardTest, AnEmptyListShowsTheHeaderPanelAndHelpButNoCard) {
  make();
  ASSERT_NE(dashboardTab(), nullptr);
  EXPECT_TRUE(dashboardTab()->cardIds().empty());
  EXPECT_TRUE(get<QWidget>("devicesSectionHeader")->isVisible());
  EXPECT_TRUE(get<QWidget>("diagnosticsPanel")->isVisible());
  EXPECT_TRUE(get<QWidget>("troubleshootingHelpCard")->isVisible());
  // With no profiles the header count reads 0.
  EXPECT_EQ(get<Label>("devicesCount")->text(), QStringLiteral("0"));
  EXPECT_TRUE(view->findChildren<DeviceRowCardView*>().isEmpty());
}

TEST_F(DashboardTest, TheHeaderCountsProfilesAndSwapsScanForStop) {
  s.devices.setDevices({profile("a", "A", "U1"), profile("b", "B", "U2")});
  // The closed refresh gate holds the scan, so the stop button and its busy state stay visible.
  s.devices.refreshGate.close();
  make();
  EXPECT_EQ(get<Label>("devicesCount")->text(), QStringLiteral("2"));
  EXPECT_TRUE(get<Button>("scanButton")->isVisible());
  EXPECT_FALSE(get<Button>("stopScanButton")->isVisible());
  EXPECT_TRUE(get<Button>("scanButton")->toolTip().isEmpty());

  get<Button>("scanButton")->click();
  ASSERT_TRUE(waitForUi([&] { return s.devices.isScanning(); }));
  EXPECT_FALSE(get<Button>("scanButton")->isVisible());
  EXPECT_TRUE(get<Button>("stopScanButton")->isVisible());
  EXPECT_TRUE(get<Button>("stopScanButton")->isBusy());
  EXPECT_EQ(get<Button>("stopScanButton")->toolTip(), text("devices.stop_scan_help"));
  // Adding a device stays possible during a scan.
  EXPECT_TRUE(get<Button>("addDeviceButton")->isEnabled());

  get<Button>("stopScanButton")->click();
  // Stopping swaps the buttons back at once, with no settle. The service saw one refresh, then one
  // stop.
  EXPECT_TRUE(get<Button>("scanButton")->isVisible());
  EXPECT_EQ(s.devices.calls, (std::vector<std::string>{"refreshDevices", "stopScan"}));

  // The count follows a removal through the service without a settle.
  s.devices.removeDevice("a");
  EXPECT_EQ(get<Label>("devicesCount")->text(), QStringLiteral("1"));
}

// --- the add-device sheet -------------------------------------------------------------------

TEST_F(DashboardTest, TheSheetAddsWhatIsConfirmedAndClosesEitherWay) {
  make();
  get<Button>("addDeviceButton")->click();
  settleUi();
  ASSERT_NE(view->addDeviceSheet(), nullptr);
  EXPECT_TRUE(view->addDeviceSheet()->isVisible());
  // The view's showAddDeviceSheet state tracks the open sheet.
  EXPECT_TRUE(view->showAddDeviceSheet().get());

  typeInto(part<TextField>(view->addDeviceSheet(), "udidField"), QStringLiteral("00008120-AA"));
  typeInto(part<TextField>(view->addDeviceSheet(), "lanField"), QStringLiteral("192.168.1.5"));
  typeInto(part<TextField>(view->addDeviceSheet(), "manualField"), QStringLiteral("100.64.0.5"));
  part<Button>(view->addDeviceSheet(), "confirmButton")->click();
  settleUi();
  // Confirming clears the state flag and destroys the dialog instead of hiding it, so no QDialog
  // remains under the view.
  EXPECT_FALSE(view->showAddDeviceSheet().get());
  EXPECT_EQ(view->addDeviceSheet(), nullptr);
  EXPECT_TRUE(view->findChildren<QDialog*>().isEmpty());
  // Both addresses and the split option (on by default): two cards.
  EXPECT_EQ(s.devices.devices().size(), 2u);
  EXPECT_EQ(dashboardTab()->cardIds().size(), 2u);

  get<Button>("addDeviceButton")->click();
  settleUi();
  ASSERT_NE(view->addDeviceSheet(), nullptr);
  // Escape dismisses the sheet without adding, so the count stays at 2.
  QTest::keyClick(view->addDeviceSheet(), Qt::Key_Escape);
  settleUi();
  EXPECT_FALSE(view->showAddDeviceSheet().get());
  EXPECT_EQ(view->addDeviceSheet(), nullptr);
  EXPECT_EQ(s.devices.devices().size(), 2u);
}

// --- delete ----------------------------------------------------------------------------------

TEST_F(DashboardTest, DeleteRemovesTheProfileFirstThenStopsAnyBridgeTheEngineHolds) {
  // Each case puts the engine in one state for the profile being deleted; stops says whether that
  // state must be stopped. An error text alone holds nothing. An accepted start, or a session that
  // is pairing, active or errored, each holds a bridge.
  struct Case {
    const char* name;
    std::function<void(InMemoryServices&, const PairedDevice&)> hold;
    bool stops;
  };
  const Case cases[] = {
      {"nothing held", [](InMemoryServices&, const PairedDevice&) {}, false},
      {"a failed start's text only",
       [](InMemoryServices& s, const PairedDevice& d) { s.bridges.setErrors({{d.id, "x"}}); }, false},
      {"a start accepted, no session yet",
       [](InMemoryServices& s, const PairedDevice& d) { s.bridges.setStarting({d.id}); }, true},
      {"a session still starting",
       [](InMemoryServices& s, const PairedDevice& d) {
         s.bridges.setSession(d.id, {d.udid, BridgeState::pairing("Probing"), {}});
       },
       true},
      {"a live bridge",
       [](InMemoryServices& s, const PairedDevice& d) {
         s.bridges.setSession(d.id, {d.udid, BridgeState::active(d.manualIP, 49152), {}});
       },
       true},
      {"a failed session",
       [](InMemoryServices& s, const PairedDevice& d) {
         s.bridges.setSession(d.id, {d.udid, BridgeState::error("Lockdown closed"), {}});
       },
       true},
  };
  make();
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An id of its own: a stop of an earlier round may still be finishing.
    const std::string id = "gone-" + std::to_string(++round);
    const PairedDevice d = profile(id, "Doomed phone", "00008120-DEAD");
    // A second profile shows that the delete touches only its target.
    const PairedDevice other = profile("kept", "Kept phone", "00008120-BEEF");
    s.devices.setDevices({d, other});
    // Calls and stops from earlier rounds are cleared, so each round's checks see only its own.
    s.devices.calls.clear();
    s.bridges.stopped.clear();
    c.hold(s, d);
    // The closed stop gate holds any stop, so the order of removal and stop can be checked between
    // the click and the settle.
    s.bridges.stopGate.close();
    settleUi();
    ASSERT_NE(dashboardTab()->card(d.id), nullptr);

    part<Button>(dashboardTab()->card(d.id), "deleteButton")->click();
    // The profile is gone before any stop begins.
    EXPECT_EQ(stored(d.id), nullptr);
    EXPECT_NE(stored(other.id), nullptr);
    // The click removes the profile synchronously, and remove:<id> is the only call the device
    // service saw.
    EXPECT_EQ(s.devices.calls, std::vector<std::string>{"remove:" + id});
    EXPECT_TRUE(s.bridges.stopped.empty());

    // After settling, the card is gone, and a stop was requested only for held states.
    settleUi();
    EXPECT_EQ(dashboardTab()->card(d.id), nullptr);
    EXPECT_EQ(dashboardTab()->cardIds(), std::vector<std::string>{"kept"});
    EXPECT_EQ(s.bridges.stopped, c.stops ? std::vector<std::string>{id} : std::vector<std::string>{});
    // Opening the gate lets the stop finish. For held cases, the session then leaves the engine.
    s.bridges.stopGate.open();
    settleUi();
    if (c.stops) {
      EXPECT_TRUE(waitForUi([&] { return s.bridges.sessions().count(d.id) == 0; }));
    }
    // Clears the engine's state for this id before the next round.
    s.bridges.setStarting({});
    s.bridges.setErrors({});
    s.bridges.removeSession(d.id);
  }
}

// --- peers ------------------------------------------------------------------------------------

TEST_F(DashboardTest, AUsedPeerIsBoundToTheProfileOfTheSameNameOnTheManualRoute) {
  // The short profile's name is a prefix of the peer's name but is not chosen. desk matches
  // ignoring letter case and has only a LAN route, on port 62100.
  PairedDevice shortName = profile("short", "iPhone", "UDID-SHORT");
  shortName.manualIP = "100.64.0.1";
  PairedDevice desk = profile("desk", "iPhone 15", "UDID-DESK");
  desk.lanIP = "192.168.1.20";
  desk.manualIP = "";
  desk.activeIPType = DeviceIPType::lan;
  desk.targetPort = 62100;
  desk.vpnProvider = VPNProviderType::manual;
  s.devices.setDevices({shortName, desk});
  // A peer with an id, a name, an address, an OS and a flag; its name differs from desk's only in
  // case.
  const VPNPeer peer{"nb-7", "iphone 15", "100.90.3.4", "iOS", true};
  s.vpn.setPeers({peer});
  // The peer's provider, which the bound profile must take.
  s.vpn.providers[peer.id] = VPNProviderType::netbird;
  state.selectedTab.set(DashboardTab::vpn);
  make();
  ASSERT_NE(peersTab(), nullptr);

  part<Button>(peersTab()->row(peer.id), "useInDashboardButton")->click();
  settleUi();
  const PairedDevice* bound = stored("desk");
  ASSERT_NE(bound, nullptr);
  // Binding writes the peer's address as manualIP and makes manual the active route. It keeps the
  // LAN address and port, and takes the peer's provider.
  EXPECT_EQ(bound->manualIP, "100.90.3.4");
  EXPECT_EQ(bound->activeIPType, DeviceIPType::manual);
  EXPECT_EQ(bound->lanIP, "192.168.1.20");
  EXPECT_EQ(bound->targetPort, 62100);
  EXPECT_EQ(bound->vpnProvider, VPNProviderType::netbird);
  EXPECT_EQ(*stored("short"), shortName);
  EXPECT_EQ(s.devices.devices().size(), 2u);
  // A successful binding returns to the dashboard tab.
  EXPECT_EQ(state.selectedTab.get(), DashboardTab::dashboard);
  EXPECT_NE(dashboardTab(), nullptr);

  const std::string line = "Bound VPN peer iphone 15 (100.90.3.4) to device iPhone 15 [UDID-DESK]";
  bool logged = false;
  // Searches the logger's lines for the binding message, which names peer, address, device and
  // udid.
  for (const auto& entry : s.logger.logs()) logged = logged || entry.find(line) != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(DashboardTest, APeerMatchingNoProfileBecomesOneWithAUniqueUdid) {
  // The existing profile already holds udid VPN-PAD, the one the third peer would otherwise get.
  s.devices.setDevices({profile("office", "Office", "VPN-PAD")});
  const std::vector<VPNPeer> peers = {{"t1", "my iphone 15", "100.64.1.15", "iOS", true},
                                      {"t2", "my iphone 16", "100.64.1.16", "iOS", true},
                                      {"n3", "Pad", "100.64.1.17", "iPadOS", false}};
  s.vpn.setPeers(peers);
  s.vpn.providers["n3"] = VPNProviderType::netbird;
  make();
  for (const auto& peer : peers) {
    // Binds each peer through the view directly, in list order, settling after each.
    view->bindVPNPeer(peer);
    settleUi();
  }
  const auto& devices = s.devices.devices();
  ASSERT_EQ(devices.size(), 4u);
  struct Expected {
    const char* name;
    const char* udid;
    VPNProviderType provider;
  };
  // Udids are "VPN-" plus the name uppercased with spaces as hyphens, so "my iphone 15" gives
  // VPN-MY-IPHONE-15. "Pad" would give VPN-PAD, which is taken, so it becomes VPN-PAD-2. n3 keeps
  // the provider set for it in providers.
  const Expected expected[] = {{"my iphone 15", "VPN-MY-IPHONE-15", VPNProviderType::tailscale},
                               {"my iphone 16", "VPN-MY-IPHONE-16", VPNProviderType::tailscale},
                               {"Pad", "VPN-PAD-2", VPNProviderType::netbird}};
  for (std::size_t i = 0; i < 3; ++i) {
    // New profiles are appended after office, in binding order, so index i + 1 holds peer i.
    const PairedDevice& d = devices[i + 1];
    EXPECT_EQ(d.name, expected[i].name);
    EXPECT_EQ(d.udid, expected[i].udid);
    EXPECT_EQ(d.coreDeviceIdentifier, expected[i].udid);
    EXPECT_EQ(d.manualIP, peers[i].ip);
    EXPECT_EQ(d.activeIPType, DeviceIPType::manual);
    // New profiles use kDefaultDevicePort and the manual route at the peer's address.
    EXPECT_EQ(d.targetPort, kDefaultDevicePort);
    EXPECT_EQ(d.vpnProvider, expected[i].provider);
  }
  // The same peer again now finds its own profile.
  view->bindVPNPeer(peers[0]);
  EXPECT_EQ(s.devices.devices().size(), 4u);
}

// A peer at an address the device list would empty at the next launch is
// neither bound to its profile nor made into one: its row says why below the
// address and its button is off, and binding it by any way changes nothing.
TEST_F(DashboardTest, APeerAtAProxyStandInAddressIsNotBoundAndItsRowSaysWhy) {
  const PairedDevice desk = profile("desk", "iPhone 15", "UDID-DESK");
  s.devices.setDevices({desk});
  struct Case {
    VPNPeer peer;
    bool usable;
  };
  // t1 matches desk by name, t2 matches no profile and is refused despite the spaces around its
  // address, and t3 is bound normally.
  const Case cases[] = {{{"t1", "iphone 15", "198.18.0.9", "iOS", true}, false},     // matches the profile
                        {{"t2", "Pad", " 198.19.4.4 ", "iPadOS", true}, false},     // matches none
                        {{"t3", "Watch", "198.20.0.1", "watchOS", true}, true}};
  std::vector<VPNPeer> peers;
  for (const auto& c : cases) peers.push_back(c.peer);
  s.vpn.setPeers(peers);
  state.selectedTab.set(DashboardTab::vpn);
  make();
  ASSERT_NE(peersTab(), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer.ip);
    auto* row = peersTab()->row(c.peer.id);
    ASSERT_NE(row, nullptr);
    // A refused row has its button off, and a problem label shows the proxy-address text.
    EXPECT_EQ(part<Button>(row, "useInDashboardButton")->isEnabled(), c.usable);
    EXPECT_EQ(part<Label>(row, "peerProblem")->isVisible(), !c.usable);
    if (!c.usable) {
      EXPECT_EQ(part<Label>(row, "peerProblem")->text(), text("device.err_proxy_address"));
    }
  }

  part<Button>(peersTab()->row("t1"), "useInDashboardButton")->click();
  settleUi();
  ASSERT_EQ(state.selectedTab.get(), DashboardTab::vpn);  // a binding would have left the tab
  ASSERT_NE(peersTab(), nullptr);
  // Every other route in is also refused: selecting then binding, binding by match, binding to
  // desk by id, and binding a peer that matches no profile.
  peersTab()->selectPeer(peers[0]);
  view->bindVPNPeer(peers[0]);
  view->bindVPNPeer(peers[0], "desk");
  view->bindVPNPeer(peers[1]);
  settleUi();
  EXPECT_EQ(s.devices.devices(), std::vector<PairedDevice>{desk});
  EXPECT_EQ(state.selectedTab.get(), DashboardTab::vpn);

  // The accepted peer still binds, creating a profile at its address.
  view->bindVPNPeer(peers[2]);
  settleUi();
  ASSERT_EQ(s.devices.devices().size(), 2u);
  EXPECT_EQ(s.devices.devices()[1].manualIP, "198.20.0.1");
}

TEST_F(DashboardTest, SeveralEqualMatchesAreOfferedToThePersonAndNoneChangesUntilChosen) {
  // The names are equal ignoring case, so the peer matches both profiles equally.
  const std::vector<PairedDevice> twins = {profile("a", "iPhone 15", "UDID-A"), profile("b", "IPHONE 15", "UDID-B")};
  const VPNPeer peer{"t9", "iphone 15", "100.64.9.9", "iOS", true};
  QMenu* chooser = clickToBind(twins, peer);
  ASSERT_NE(chooser, nullptr);
  // Nothing changes while the chooser is open, and the tab stays on peers.
  EXPECT_EQ(s.devices.devices(), twins);
  EXPECT_EQ(state.selectedTab.get(), DashboardTab::vpn);

  std::vector<QAction*> choices;
  // Only actions with valid data are choices; other actions carry no data.
  for (QAction* action : chooser->actions()) {
    if (action->data().isValid()) choices.push_back(action);
  }
  ASSERT_EQ(choices.size(), 2u);
  // Each choice's data is the profile id, in list order.
  EXPECT_EQ(choices[1]->data().toString(), QStringLiteral("b"));
  choices[1]->trigger();
  settleUi();
  EXPECT_EQ(*stored("a"), twins[0]);
  EXPECT_EQ(stored("b")->manualIP, "100.64.9.9");
  EXPECT_EQ(state.selectedTab.get(), DashboardTab::dashboard);
}

TEST_F(DashboardTest, TheChooserClosesWhenTheDeviceListChanges) {
  const std::vector<PairedDevice> twins = {profile("a", "iPhone 15", "UDID-A"), profile("b", "IPHONE 15", "UDID-B")};
  const VPNPeer peer{"t9", "iphone 15", "100.64.9.9", "iOS", true};
  // QPointer becomes null if the menu is deleted, so the checks can tell a closed chooser from a
  // destroyed one.
  QPointer<QMenu> chooser = clickToBind(twins, peer);
  ASSERT_NE(chooser, nullptr);
  EXPECT_TRUE(chooser->isVisible());

  // A publication that leaves the list as it was keeps the choice open.
  s.devices.setLocallyVisible({"UDID-OTHER"});
  // Visibility changes publish the device list, but leave the profiles as they were.
  settleUi();
  EXPECT_TRUE(chooser && chooser->isVisible());

  // A profile it offers removed meanwhile (an agent, another window).
  s.devices.monitor().removeDevice("b");
  // The chooser closes or is deleted, and the view drops its pointer.
  EXPECT_TRUE(waitForUi([&] { return !chooser || !chooser->isVisible(); }));
  EXPECT_TRUE(waitForUi([&] { return view->peerChooser() == nullptr; }));
  // The removal made no binding: b is gone, a is unchanged, and the tab stays on peers.
  EXPECT_EQ(s.devices.devices(), std::vector<PairedDevice>{twins[0]});
  EXPECT_EQ(state.selectedTab.get(), DashboardTab::vpn);

  // Opened again, it offers what the list holds now: one match binds at once.
  part<Button>(peersTab()->row(peer.id), "useInDashboardButton")->click();
  settleUi();
  // With only a left as a match, the binding needs no chooser.
  EXPECT_EQ(view->peerChooser(), nullptr);
  EXPECT_EQ(stored("a")->manualIP, "100.64.9.9");
}

// --- the card header at the window's default width ------------------------------------------

// The header parts a person sees on a card, in the card's coordinates.
std::vector<std::pair<std::string, QRect>> shownHeaderParts(const DeviceRowCardView* card) {
  // Each part is listed only if it is visible and has width, with its rectangle mapped to the
  // card's origin. Hidden or collapsed parts therefore cannot count as overlaps.
  std::vector<std::pair<std::string, QRect>> parts;
  for (const char* name : {"routeIcon", "nameLabel", "renameButton", "subtitle", "routeBadge", "splitButton",
                           "statusPill", "deleteButton"}) {
    const auto* widget = part<QWidget>(card, name);
    if (widget->isVisible() && widget->width() > 0) {
      parts.emplace_back(name, QRect(widget->mapTo(card, QPoint(0, 0)), widget->size()));
    }
  }
  return parts;
}

// Whether a label paints its whole text at the width it got.
bool paintsWholeText(const Label* label) {
  // Elides the text at the label's content width. The result equals the original only when the
  // whole text fits; a wider name gains an ellipsis.
  return QFontMetrics(label->font()).elidedText(label->text(), Qt::ElideRight, label->contentsRect().width()) ==
         label->text();
}

// Nothing in a card's header overlaps, and all of it lies within the card
// and across the window's width (the list scrolls only up and down).
void expectHeaderFits(const DeviceRowCardView* card, const QWidget* window) {
  const auto parts = shownHeaderParts(card);
  const QRect inCard = card->rect();
  // The window's left edge in card coordinates. A part must lie from here to less than windowLeft
  // plus the window's width.
  const int windowLeft = card->mapFromGlobal(window->mapToGlobal(QPoint(0, 0))).x();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const QRect& r = parts[i].second;
    EXPECT_TRUE(inCard.contains(r) && r.left() >= windowLeft && r.right() < windowLeft + window->width())
        << parts[i].first;
    for (std::size_t j = i + 1; j < parts.size(); ++j) {
      // Each pair is compared once, since j starts after i.
      EXPECT_FALSE(parts[i].second.intersects(parts[j].second)) << parts[i].first << " overlaps " << parts[j].first;
    }
  }
}

TEST_F(DashboardTest, CardHeadersShowNamesOfUpToTwentyFourCharactersWholeAtTheDefaultWidth) {
  // Two dozen Latin characters, and a Chinese name as wide (its characters
  // take two columns each).
  const char* names[] = {"QA Lab iPhone 15 Pro Max", "Tiffany's work iPhone 15",
                         "\u6d4b\u8bd5\u7ec4\u5907\u7528\u82f9\u679c\u624b\u673a\u5341\u4e94\u53f7"};
  // Each name on a profile with both addresses (the split button shows) and
  // on a mesh-VPN one with the longest provider name.
  std::vector<PairedDevice> devices;
  // Two profiles per name: one with both addresses on LAN, and one on the manual mesh-VPN
  // provider.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const std::string n = std::to_string(i);
    PairedDevice both = profile("both-" + n, names[i], "UDID-BOTH-" + n);
    both.lanIP = "192.168.1.20";
    both.manualIP = "100.101.20.30";
    both.activeIPType = DeviceIPType::lan;
    PairedDevice vpn = profile("vpn-" + n, names[i], "UDID-VPN-" + n);
    vpn.vpnProvider = VPNProviderType::manual;
    devices.push_back(both);
    devices.push_back(vpn);
  }
  s.devices.setDevices(devices);
  view = std::make_unique<MainDashboardView>(s.services(), state);
  // minimumWidth is the default width, asserted just below to be 760 px.
  view->resize(view->minimumWidth(), 720);
  view->show();
  settleUi();
  ASSERT_EQ(view->width(), 760);

  struct Look {
    const char* name;
    std::function<void(DashboardTest&)> enter;
  };
  // Sets and maps over all six profiles, used by the looks to change every card at once.
  std::set<std::string> ids;
  std::set<std::string> udids;
  std::map<std::string, std::string> errors;
  for (const auto& d : devices) {
    ids.insert(d.id);
    udids.insert(d.udid);
    errors[d.id] = "tunnel closed";
  }
  // Each look puts every profile into one bridge or network state, each showing a different status
  // pill. ready changes nothing.
  const Look looks[] = {
      {"ready", [](DashboardTest&) {}},
      {"starting", [&](DashboardTest& t) { t.s.bridges.setStarting(ids); }},
      {"live",
       [&](DashboardTest& t) {
         for (const auto& d : devices) {
           t.s.bridges.setSession(d.id, {d.udid, BridgeState::active(d.effectiveIP(), 1), {}});
         }
       }},
      {"failed", [&](DashboardTest& t) { t.s.bridges.setErrors(errors); }},
      {"same network", [&](DashboardTest& t) { t.s.devices.setLocallyVisible(udids); }},
  };
  // Every look is checked in each of the three languages, whose pills and badges have different
  // widths.
  for (AppLanguage language : {AppLanguage::en, AppLanguage::zhHans, AppLanguage::zhHant}) {
    LocalizationManager::shared().setLanguage(language);
    for (const auto& look : looks) {
      look.enter(*this);
      settleUi();
      for (const auto& d : devices) {
        SCOPED_TRACE(testing::Message() << rawValue(language) << ", " << look.name << ", " << d.id);
        const DeviceRowCardView* card = dashboardTab()->card(d.id);
        ASSERT_NE(card, nullptr);
        const auto* name = part<Label>(card, "nameLabel");
        EXPECT_TRUE(name->isVisible());
        EXPECT_TRUE(paintsWholeText(name)) << name->contentsRect().width() << " px for "
                                           << QFontMetrics(name->font()).horizontalAdvance(name->text());
        expectHeaderFits(card, view.get());
        // What gives way goes in order: the model, then the route.
        const auto* badge = part<QWidget>(card, "routeBadge");
        // A hidden badge, or one narrower than its size hint, means the route gave way. The
        // subtitle (the model) must be hidden by then.
        const bool badgeWhole = badge->isVisible() && badge->width() >= badge->sizeHint().width();
        if (!badgeWhole) EXPECT_FALSE(part<QWidget>(card, "subtitle")->isVisible());
      }
      // Returns every profile to the ready state before the next look.
      s.bridges.setStarting({});
      for (const auto& d : devices) s.bridges.removeSession(d.id);
      s.bridges.setErrors({});
      s.devices.setLocallyVisible({});
    }
  }
}

// A name longer than fits is shortened only once the model and the route
// have given way, and carries its whole text as tooltip.
TEST_F(DashboardTest, ALongerNameIsShortenedLastAndKeepsItsWholeTextAsTooltip) {
  // A name longer than fits, containing markup and an ampersand, with a LAN address.
  PairedDevice phone = profile("long", "<b>Ann's</b> iPhone & the very long name of the test lab's spare phone", "U1");
  phone.lanIP = "192.168.1.20";
  PairedDevice shortName = profile("short", "Lab iPhone", "U2");
  s.devices.setDevices({phone, shortName});
  view = std::make_unique<MainDashboardView>(s.services(), state);
  view->resize(view->minimumWidth(), 720);
  view->show();
  settleUi();

  const DeviceRowCardView* card = dashboardTab()->card("long");
  const auto* name = part<Label>(card, "nameLabel");
  EXPECT_FALSE(paintsWholeText(name));
  EXPECT_FALSE(part<QWidget>(card, "subtitle")->isVisible());
  EXPECT_FALSE(part<QWidget>(card, "routeBadge")->isVisible());
  // The tooltip must show the plain name, not rich text, so the markup stays literal.
  const ShownToolTip tip = toolTipAsShown(name->toolTip());
  EXPECT_EQ(tip.text, QString::fromStdString(phone.name));
  EXPECT_FALSE(tip.formatted);
  expectHeaderFits(card, view.get());

  // A name shown whole needs no tooltip; the model and route stay.
  const DeviceRowCardView* other = dashboardTab()->card("short");
  EXPECT_TRUE(paintsWholeText(part<Label>(other, "nameLabel")));
  EXPECT_TRUE(part<Label>(other, "nameLabel")->toolTip().isEmpty());
  EXPECT_TRUE(part<QWidget>(other, "subtitle")->isVisible());
  EXPECT_TRUE(part<QWidget>(other, "routeBadge")->isVisible());

  // Renamed to something short, the long card's name is whole and the model
  // and route come back.
  PairedDevice renamed = phone;
  renamed.name = "Spare";
  // Updated through the device monitor, so the card sees a publication rather than a rebuild of
  // the view.
  s.devices.monitor().updateDeviceProfile(renamed);
  settleUi();
  EXPECT_TRUE(paintsWholeText(name));
  EXPECT_TRUE(name->toolTip().isEmpty());
  EXPECT_TRUE(part<QWidget>(card, "subtitle")->isVisible());
  EXPECT_TRUE(part<QWidget>(card, "routeBadge")->isVisible());
}

// --- what survives a publication --------------------------------------------------------------

TEST_F(DashboardTest, TypedTextSurvivesPublicationsAndIsDroppedByATabSwitch) {
  s.devices.setDevices({profile("a", "Alpha", "U1"), profile("b", "Beta", "U2")});
  make();
  DeviceRowCardView* card = dashboardTab()->card("a");
  ASSERT_NE(card, nullptr);
  auto* lan = part<TextField>(card, "lanField");
  // Typed but not committed, so the stored lanIP stays empty.
  typeInto(lan, QStringLiteral("192.168.7.7"));

  // Log publications and a rename of the other profile all arrive while the text is typed.
  for (int i = 0; i < 3; ++i) logAndPublish(LogLevel::info, "Line " + std::to_string(i));
  PairedDevice beta = s.devices.devices()[1];
  beta.name = "Beta renamed";
  s.devices.monitor().updateDeviceProfile(beta);
  settleUi();
  // The same card object remains, because publications update cards in place. That is why the
  // typed text survives.
  EXPECT_EQ(dashboardTab()->card("a"), card);
  EXPECT_EQ(lan->text(), QStringLiteral("192.168.7.7"));
  EXPECT_EQ(stored("a")->lanIP, "");

  // A tab switch destroys the dashboard content, so the card is rebuilt from stored data without
  // the typed text.
  state.selectedTab.set(DashboardTab::about);
  settleUi();
  state.selectedTab.set(DashboardTab::dashboard);
  settleUi();
  ASSERT_NE(dashboardTab()->card("a"), nullptr);
  EXPECT_EQ(part<TextField>(dashboardTab()->card("a"), "lanField")->text(), QString());
}

TEST_F(DashboardTest, APublicationThatChangesNothingShownCreatesAndDestroysNoWidget) {
  s.devices.setDevices({profile("a", "Alpha", "U1"), profile("b", "Beta", "U2"), profile("c", "Gamma", "U3")});
  make();
  // Logs are shown, so shown lines would reach the list.
  view->showLogs().set(true);
  for (int i = 0; i < 5; ++i) logAndPublish(LogLevel::info, "Shown line " + std::to_string(i));
  settleUi();
  DiagnosticsPanel* panel = dashboardTab()->diagnostics();
  const auto rowsBefore = panel->logList()->shownIds().size();

  // Counting starts only after the setup's widgets exist.
  WidgetChurn churn;
  // A debug line below the display level, then the same device list published again: neither
  // changes what is shown.
  logAndPublish(LogLevel::debug, "Below the display level");
  s.devices.setDevices(s.devices.devices());
  settleUi();
  EXPECT_EQ(churn.count, 0);
  EXPECT_EQ(panel->logList()->shownIds().size(), rowsBefore);

  // A line that is shown is written into the list, not built as a widget.
  logAndPublish(LogLevel::info, "One more shown line");
  settleUi();
  EXPECT_EQ(churn.count, 0);
  // The new line adds a row without any widget being parented or removed.
  EXPECT_EQ(panel->logList()->shownIds().size(), rowsBefore + 1);
}

// --- language and keys -------------------------------------------------------------------------

TEST_F(DashboardTest, ALanguageSwitchRelabelsEveryOpenWindow) {
  s.devices.setDevices({profile("a", "Alpha", "U1")});
  make();
  // A separate settings window, so both windows must follow the switch.
  SettingsRootView settings(s.services());
  settings.show();
  settleUi();
  const QWidget* card = dashboardTab()->card("a");
  struct Shown {
    const char* what;
    std::function<QString()> current;
    const char* key;
  };
  // Each entry reads one label from the dashboard, a card, or the settings window, paired with its
  // key.
  const Shown shown[] = {
      {"header subtitle", [&] { return get<Label>("headerSubtitle")->text(); }, "header.subtitle"},
      {"tab picker", [&] { return get<SegmentedControl>("tabPicker")->segments().value(1); }, "tab.vpn"},
      {"devices title", [&] { return get<Label>("devicesTitle")->text(); }, "devices.header_title"},
      {"card", [&] { return part<Label>(card, "lanLabel")->text(); }, "device.lan_ip_label"},
      {"diagnostics", [&] { return get<Label>("diagnosticsTitle")->text(); }, "diag.title"},
      {"help", [&] { return get<Label>("helpTitle")->text(); }, "help.title"},
      {"settings tab bar", [&] { return settings.tabs()->tabText(2); }, "tab.about"},
      {"general tab", [&] { return part<Label>(&settings, "languageSectionHeader")->text(); },
       "settings.language_section"},
      {"peers tab", [&] { return part<Label>(&settings, "vpnTitle")->text(); }, "vpn_tab.title"},
      {"about tab", [&] { return part<Button>(&settings, "docsLink")->label(); }, "about.docs"},
  };
  // Ends on English, so the last pass also checks switching back.
  for (AppLanguage language : {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en}) {
    LocalizationManager::shared().setLanguage(language);
    for (const auto& item : shown) {
      SCOPED_TRACE(item.what);
      // text reads the key in the language just set. Every label must already match, with no
      // settle in between.
      EXPECT_EQ(item.current(), text(item.key));
    }
  }
}

TEST_F(DashboardTest, ControlCommaAsksForTheSettingsWindow) {
  make();
  int asked = 0;
  view->setOnOpenSettingsWindow([&] { ++asked; });
  view->activateWindow();
  // Qt delivers window-scoped shortcuts to the active window, so activation is awaited before the
  // key is sent.
  QApplication::setActiveWindow(view.get());
  ASSERT_TRUE(waitForUi([&] { return QApplication::activeWindow() == view.get(); }));
  QTest::keyClick(view.get(), Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(asked, 1);
  // The sequence the settings window exposes is the same Ctrl+comma.
  EXPECT_EQ(SettingsRootView::settingsShortcut(), QKeySequence(QStringLiteral("Ctrl+,")));
}

}  // namespace
