/*
 * Widget tests for the menu bar popover, run against in-memory services and driven through the Qt
 * event loop. Each test builds a popover over a device list, changes engine or device state
 * through the fake services, settles the UI and then reads named parts of the cards and header.
 * Start and stop calls can be held at gates, which lets a test observe the starting and stopping
 * states in between. The fixture records every navigation callback together with the dashboard tab
 * that was selected when the callback ran.
 */
#include <gtest/gtest.h>

#include <QtTest/QTest>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/LocalizationManager.h"
#include "services/InMemoryServices.h"
#include "support/UiTestSupport.h"
#include "ui/components/Button.h"
#include "ui/components/FilledBox.h"
#include "ui/components/Label.h"
#include "ui/components/PulseIndicator.h"
#include "ui/components/SymbolImage.h"
#include "ui/dashboard/MainDashboardState.h"
#include "ui/menubar/MenuBarPopoverView.h"

using namespace quorvane;
using namespace quorvane::ui;
using namespace quorvane::test;
using namespace std::chrono_literals;

namespace {

// Returns the translation of a key in the current language, so expectations follow whatever
// language a test has set.
QString text(const char* key) { return QString::fromStdString(L(key)); }

// Shared fixture. SetUp fixes English and the VPN tab, so a callback that reports another tab
// shows that the popover changed it.
class PopoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalizationManager::shared().setLanguage(AppLanguage::en);
    MainDashboardState::shared().selectedTab.set(DashboardTab::vpn);
  }
  void TearDown() override {
    // Held starts resume through the I/O thread; the services must outlive them.
    s.bridges.startGate.open();
    // Opening both gates lets any start or stop still held by a test finish. The view is then
    // reset between two settles, so queued updates drain both before and after its widgets go
    // away.
    s.bridges.stopGate.open();
    EXPECT_TRUE(waitForUi([&] { return s.bridges.startingDeviceIDs().empty(); }));
    settleUi();
    view.reset();
    settleUi();
    // The language is a shared singleton, so it is reset here. Without this, a test that switched
    // language would leak into the next one.
    LocalizationManager::shared().setLanguage(AppLanguage::en);
  }

  // Devices are set before the view is built, so its first layout already holds their cards. Each
  // callback stores its name and the tab selected at that moment, which lets tests check whether
  // the tab was switched before the call.
  MenuBarPopoverView* makeView(std::vector<PairedDevice> devices = {}) {
    s.devices.setDevices(std::move(devices));
    view = std::make_unique<MenuBarPopoverView>(
        s.services(), [this] { actions.push_back({"dashboard", MainDashboardState::shared().selectedTab.get()}); },
        [this] { actions.push_back({"settings", MainDashboardState::shared().selectedTab.get()}); },
        [this] { actions.push_back({"quit", MainDashboardState::shared().selectedTab.get()}); });
    view->show();
    settleUi();
    return view.get();
  }

  // Looks up a card by profile id. A missing card records a failure that names the id, and the
  // call returns null instead of aborting the test.
  MenuBarDeviceCardView* card(const std::string& id = "phone-1") {
    auto* found = view->card(id);
    EXPECT_NE(found, nullptr) << "no card for " << id;
    return found;
  }
  // Finds a named child of a card, so tests reach labels and buttons without knowing the card's
  // layout.
  template <typename T>
  T* cardPart(const char* name, const std::string& id = "phone-1") {
    return part<T>(card(id), name);
  }
  QString cardText(const char* name, const std::string& id = "phone-1") { return cardPart<Label>(name, id)->text(); }
  Button* cardButton(const std::string& id = "phone-1") { return cardPart<Button>("startStopButton", id); }

  // One navigation callback as the fixture saw it.
  struct Action {
    std::string name;
    DashboardTab tabWhenCalled;
  };

  InMemoryServices s;
  std::unique_ptr<MenuBarPopoverView> view;
  std::vector<Action> actions;
};

// A live bridge state at the profile's effective address on port 49152.
BridgeState liveAt(const PairedDevice& d) { return BridgeState::active(d.effectiveIP(), 49152); }

// --- the card's looks ------------------------------------------------------------------

struct CardLook {
  // One row of the look table: the profile, an optional change to the fake services, and the
  // expected look, tones, button label key, enabled and busy flags, and whether the figures and
  // error lines show.
  const char* name;
  PairedDevice device;
  std::function<void(InMemoryServices&, const PairedDevice&)> scene;
  MenuBarDeviceCardView::Look look;
  Tone iconTone;
  Tone tint;
  const char* label;
  bool enabled;
  bool busy;
  bool figures;
  bool errorLine;
};

// Checks the look derived from each engine state. A white-space-only or empty address leaves the
// card idle, but its start button is disabled. A pairing session counts as starting even without a
// starting id. Starting wins over live, yet the live figures stay visible. Failed and off sessions
// fall back to idle. Only an error entry brings up the error line. A same-network error turns the
// button green and disables it.
TEST_F(PopoverTest, EachEngineStateGivesTheCardItsLook) {
  using Look = MenuBarDeviceCardView::Look;
  const PairedDevice phone = sampleProfile();
  const PairedDevice blank = sampleProfile("phone-1", "", " \n");
  const PairedDevice noAddress = sampleProfile("phone-1", "", "");
  // Builds a scene that stores one session with the given state and no telemetry.
  auto session = [](BridgeState state) {
    return [state](InMemoryServices& s, const PairedDevice& d) { s.bridges.setSession(d.id, {d.udid, state, {}}); };
  };
  const CardLook looks[] = {
      {"idle", phone, {}, Look::idle, Tone::blue, Tone::blue, "menu.start_short", true, false, false, false},
      {"idle, address only white space", blank, {}, Look::idle, Tone::blue, Tone::blue, "menu.start_short", false, false,
       false, false},
      {"idle, no address", noAddress, {}, Look::idle, Tone::blue, Tone::blue, "menu.start_short", false, false, false,
       false},
      {"starting, id only", phone,
       [](InMemoryServices& s, const PairedDevice& d) { s.bridges.setStarting({d.id}); }, Look::starting, Tone::orange,
       Tone::orange, "menu.starting", false, true, false, false},
      {"pairing session no longer starting", phone, session(BridgeState::pairing("Step")), Look::starting, Tone::orange,
       Tone::orange, "menu.starting", false, true, false, false},
      {"live", phone, session(liveAt(phone)), Look::live, Tone::green, Tone::red, "menu.stop_short", true, false, true,
       false},
      {"starting and live", phone,
       [](InMemoryServices& s, const PairedDevice& d) {
         s.bridges.setSession(d.id, {d.udid, liveAt(d), {}});
         s.bridges.setStarting({d.id});
       },
       Look::starting, Tone::orange, Tone::orange, "menu.starting", false, true, true, false},
      {"session failed", phone, session(BridgeState::error("gone")), Look::idle, Tone::blue, Tone::blue,
       "menu.start_short", true, false, false, false},
      {"session off", phone, session(BridgeState::off()), Look::idle, Tone::blue, Tone::blue, "menu.start_short", true,
       false, false, false},
      {"failed start with its text", phone,
       [](InMemoryServices& s, const PairedDevice& d) { s.bridges.setErrors({{d.id, "Tunnel ports not found"}}); },
       Look::idle, Tone::blue, Tone::blue, "menu.start_short", true, false, false, true},
      {"same network", phone,
       [](InMemoryServices& s, const PairedDevice& d) {
         s.devices.setLocallyVisible({d.udid});
         s.bridges.setErrors({{d.id, L("bridge.err_same_lan")}});
       },
       Look::sameNetwork, Tone::blue, Tone::green, "device.same_net_button", false, false, false, false},
      // A bridge that is live stays stoppable whatever the network says.
      {"live on the same network", phone,
       [](InMemoryServices& s, const PairedDevice& d) {
         s.bridges.setSession(d.id, {d.udid, liveAt(d), {}});
         s.devices.setLocallyVisible({d.udid});
       },
       Look::live, Tone::green, Tone::red, "menu.stop_short", true, false, true, false},
  };
  // Each case resets every piece of shared fake state it touches, because the services live for
  // the whole test.
  for (const auto& c : looks) {
    SCOPED_TRACE(c.name);
    s.devices.setLocallyVisible({});
    s.bridges.setStarting({});
    s.bridges.setErrors({});
    // The loop runs over a copy of the sessions, so removing them does not modify the container
    // being iterated.
    for (const auto& [id, ignored] : std::map(s.bridges.sessions())) s.bridges.removeSession(id);
    makeView({c.device});
    // The scene runs after the view exists, so each state reaches the card as an update rather
    // than at construction.
    if (c.scene) c.scene(s, c.device);
    settleUi();

    EXPECT_EQ(card()->look(), c.look);
    EXPECT_EQ(cardPart<SymbolView>("routeIcon")->paint().tone, c.iconTone);
    auto* button = cardButton();
    EXPECT_EQ(button->tint(), c.tint);
    EXPECT_EQ(button->label(), text(c.label));
    EXPECT_EQ(button->isEnabled(), c.enabled);
    EXPECT_EQ(button->isBusy(), c.busy);
    EXPECT_EQ(cardPart<QWidget>("liveFigures")->isVisible(), c.figures);
    EXPECT_EQ(cardPart<Label>("errorText")->isVisible(), c.errorLine);
  }
}

// Route badge, icon and address line. A LAN profile gets a green badge and the wifi symbol. VPN
// profiles show their provider in blue. An address is shown as host:port, with the host exactly as
// stored.
TEST_F(PopoverTest, RouteBadgeAndAddressLine) {
  auto lan = sampleProfile("lan", "192.168.1.20", "", DeviceIPType::lan);
  lan.targetPort = 62078;
  auto vpn = sampleProfile("vpn", "", "100.64.0.7");
  vpn.vpnProvider = VPNProviderType::zerotier;
  vpn.targetPort = 49200;
  const auto none = sampleProfile("none", "", "");
  const auto spaces = sampleProfile("spaces", "", "  ");
  makeView({lan, vpn, none, spaces});

  // The badge and the address are never translated; the missing address is.
  LocalizationManager::shared().setLanguage(AppLanguage::zhHans);
  settleUi();
  const QString noIP = QString::fromStdString(L("menu.no_ip"));
  struct Row {
    const char* id;
    const char* badge;
    Tone badgeTone;
    const char* symbol;
    QString address;
  };
  // A white-space host still counts as an address: it is printed as "  :62078" and is not replaced
  // by the no-IP text.
  const Row rows[] = {
      {"lan", "LAN", Tone::green, "wifi", "192.168.1.20:62078"},
      {"vpn", "ZeroTier", Tone::blue, "iphone.gen3", "100.64.0.7:49200"},
      {"none", "Tailscale", Tone::blue, "iphone.gen3", noIP},
      {"spaces", "Tailscale", Tone::blue, "iphone.gen3", "  :62078"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(cardText("routeBadgeText", r.id), QLatin1String(r.badge));
    EXPECT_EQ(cardPart<Label>("routeBadgeText", r.id)->paint().tone, r.badgeTone);
    EXPECT_EQ(cardPart<SymbolView>("routeIcon", r.id)->symbol(), QLatin1String(r.symbol));
    EXPECT_EQ(cardText("addressLabel", r.id), r.address);
  }
}

TEST_F(PopoverTest, LiveFiguresAndTrafficInKilobytesOnly) {
  struct Case {
    std::int64_t bytes;
    const char* shown;
  };
  const Case cases[] = {{1536, "1.5 KB"}, {0, "0.0 KB"}, {10 * 1024 * 1024, "10240.0 KB"}, {5'383'372, "5257.2 KB"}};
  const auto phone = sampleProfile();
  makeView({phone});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    BridgeTelemetry figures;
    figures.pingRTTMs = 38.44;
    figures.bytesTransferred = c.bytes;
    // Each case republishes the live session with new telemetry, so the card redraws from the
    // latest figures.
    s.bridges.setSession(phone.id, {phone.udid, liveAt(phone), figures});
    settleUi();
    EXPECT_EQ(cardText("trafficText"), QLatin1String(c.shown));
    EXPECT_EQ(cardText("latencyText"), "Latency: 38.4 ms");
    // No start time: the uptime reads zero.
    EXPECT_EQ(cardText("uptimeText"), "Uptime: 00:00:00");
  }
}

// --- header --------------------------------------------------------------------------

TEST_F(PopoverTest, CountBadgeCountsLiveSessionsAndIsNeverZero) {
  const auto phone = sampleProfile();
  makeView({phone});
  auto* badge = part<FilledBox>(view.get(), "countBadge");
  auto* dot = part<PulseIndicator>(view.get(), "statusDot");
  EXPECT_FALSE(badge->isVisible());

  // Sessions that are pairing or failed, while the overall state is off, must still leave the
  // badge hidden.
  s.bridges.setSession("starting", {"u1", BridgeState::pairing("step"), {}});
  s.bridges.setSession("failed", {"u2", BridgeState::error("x"), {}});
  s.bridges.setOverall(BridgeState::off());
  settleUi();
  EXPECT_FALSE(badge->isVisible()) << "no badge reading zero";

  // Three live sessions, two of them for profiles that are no longer listed.
  s.bridges.setSession(phone.id, {phone.udid, liveAt(phone), {}});
  s.bridges.setSession("removed-1", {"u3", BridgeState::active("100.64.0.8", 49152), {}});
  s.bridges.setSession("removed-2", {"u4", BridgeState::active("100.64.0.9", 49152), {}});
  settleUi();
  EXPECT_EQ(view->activeBridgeCount(), 3);
  EXPECT_TRUE(badge->isVisible());
  EXPECT_EQ(part<Label>(view.get(), "countText")->text(), "3 Active");
  // The dot follows the engine's overall state alone.
  EXPECT_EQ(dot->tone(), Tone::secondary);
  EXPECT_FALSE(dot->isPulsing());

  s.bridges.setOverall(BridgeState::active("100.64.0.8", 49152));
  settleUi();
  EXPECT_EQ(dot->tone(), Tone::green);
  EXPECT_TRUE(dot->isPulsing());

  // Removing every live session hides the badge. The dot keeps the green set from the overall
  // state.
  for (const char* id : {"phone-1", "removed-1", "removed-2"}) s.bridges.removeSession(id);
  settleUi();
  EXPECT_FALSE(badge->isVisible());
  EXPECT_EQ(dot->tone(), Tone::green) << "the dot and the badge change independently";
}

// --- content ---------------------------------------------------------------------------

TEST_F(PopoverTest, EmptyListShowsTheEmptyStateThatLeadsToTheDashboard) {
  makeView();
  EXPECT_TRUE(part<QWidget>(view.get(), "emptyState")->isVisible());
  EXPECT_FALSE(part<QWidget>(view.get(), "deviceList")->isVisible());
  EXPECT_EQ(part<Label>(view.get(), "emptyText")->text(), text("menu.empty_devices"));
  for (const char* footer : {"dashboardButton", "settingsButton", "quitButton"}) {
    EXPECT_TRUE(part<QWidget>(view.get(), footer)->isVisible()) << footer;
  }
  part<Button>(view.get(), "emptyDashboardButton")->click();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].name, "dashboard");
  // SetUp selected the VPN tab, so reading the dashboard tab here shows the popover switched tabs
  // before calling back.
  EXPECT_EQ(actions[0].tabWhenCalled, DashboardTab::dashboard);

  // A device appearing later swaps the empty state back for the list without rebuilding the view.
  s.devices.setDevices({sampleProfile()});
  settleUi();
  EXPECT_FALSE(part<QWidget>(view.get(), "emptyState")->isVisible());
  EXPECT_TRUE(part<QWidget>(view.get(), "deviceList")->isVisible());
}

// Cards are matched to profiles by id. A profile still present keeps the same widget even when its
// position changes. The list grows with each card until it reaches kMaxListHeight, after which it
// scrolls. The popover width stays at kWidth.
TEST_F(PopoverTest, CardsFollowTheListKeepingSurvivorsAndTheListScrollsBeyondItsHeight) {
  const auto a = sampleProfile("a");
  const auto b = sampleProfile("b");
  makeView({a});
  auto* first = view->card("a");
  auto* list = part<QWidget>(view.get(), "deviceList");
  const int oneCard = list->height();
  EXPECT_GT(oneCard, 0);
  EXPECT_LT(oneCard, MenuBarPopoverView::kMaxListHeight);

  s.devices.setDevices({b, a});
  settleUi();
  EXPECT_EQ(view->card("a"), first) << "a surviving card keeps its widget";
  EXPECT_GT(list->height(), oneCard);

  std::vector<PairedDevice> many;
  // Eight cards are enough to exceed the height cap. Since "a" is no longer in the list, its card
  // is gone.
  for (int i = 0; i < 8; ++i) many.push_back(sampleProfile("p" + std::to_string(i)));
  s.devices.setDevices(many);
  settleUi();
  EXPECT_EQ(view->card("a"), nullptr);
  EXPECT_EQ(list->height(), MenuBarPopoverView::kMaxListHeight);
  EXPECT_EQ(view->width(), MenuBarPopoverView::kWidth);
}

// Footer and card labels are retranslated in place when the language changes.
TEST_F(PopoverTest, EveryTextFollowsTheLanguage) {
  makeView({sampleProfile()});
  const QString english = part<Button>(view.get(), "quitButton")->label();
  LocalizationManager::shared().setLanguage(AppLanguage::zhHant);
  settleUi();
  const auto t = [](const char* key) { return QString::fromStdString(LocalizationManager::shared().t(key)); };
  EXPECT_EQ(part<Button>(view.get(), "quitButton")->label(), t("menu.quit"));
  EXPECT_EQ(part<Button>(view.get(), "settingsButton")->label(), t("menu.open_settings"));
  EXPECT_EQ(cardButton()->label(), t("menu.start_short"));
  // Guards the test itself: if the two languages gave the same text, the checks above would prove
  // nothing.
  EXPECT_NE(t("menu.quit"), english);
}

// --- presses -----------------------------------------------------------------------------

TEST_F(PopoverTest, NavigationChoosesTheTabBeforeItsCallbackAndQuitLeavesItAlone) {
  makeView({sampleProfile()});
  struct Press {
    const char* button;
    const char* action;
    DashboardTab tabWhenCalled;
  };
  const Press presses[] = {
      {"dashboardButton", "dashboard", DashboardTab::dashboard},
      {"settingsButton", "settings", DashboardTab::settings},
      {"quitButton", "quit", DashboardTab::about},
  };
  for (const auto& p : presses) {
    SCOPED_TRACE(p.button);
    // The tab is set to about before each press, so the tab seen by the callback shows exactly
    // what the press changed.
    MainDashboardState::shared().selectedTab.set(DashboardTab::about);
    actions.clear();
    part<Button>(view.get(), p.button)->click();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].name, p.action);
    EXPECT_EQ(actions[0].tabWhenCalled, p.tabWhenCalled);
  }
}

// The start call receives the stored profile unchanged, down to its custom port. While the start
// is held at the closed gate, the card stays in the starting look and further presses send no
// second start.
TEST_F(PopoverTest, StartUsesTheStoredProfileAndAStartingCardIgnoresPresses) {
  auto phone = sampleProfile();
  phone.targetPort = 49200;
  makeView({phone});
  s.bridges.startGate.close();
  cardButton()->click();
  ASSERT_TRUE(waitForUi([&] { return card()->look() == MenuBarDeviceCardView::Look::starting; }));
  ASSERT_EQ(s.bridges.started.size(), 1u);
  EXPECT_EQ(s.bridges.started[0], phone);

  // Pressing the card itself, not only its button, is also ignored while starting.
  card()->press();
  settleUi();
  EXPECT_EQ(s.bridges.started.size(), 1u);

  // Opening the gate lets the held start finish, and the card moves on to live with its figures.
  s.bridges.startGate.open();
  ASSERT_TRUE(waitForUi([&] { return card()->look() == MenuBarDeviceCardView::Look::live; }));
  EXPECT_TRUE(cardPart<QWidget>("liveFigures")->isVisible());
}

// Names, addresses and the engine's error texts are plain text: markup in
// them shows as typed on the card and in its tooltips.
TEST_F(PopoverTest, NamesAddressesAndErrorsShowAsTypedInLabelsAndTooltips) {
  auto phone = sampleProfile("phone-1", "", "<u>lab</u>&amp;host");
  phone.name = "<b>Ann's</b> spare phone";
  const std::string reason = "<i>tunnel</i> closed &amp; <a href=\"x\">retry</a>";
  // Every start fails with the marked-up reason, so the error line appears and can be checked.
  s.bridges.startOutcome = [&](const PairedDevice&) { return BridgeState::error(reason); };
  makeView({phone});
  cardButton()->click();
  ASSERT_TRUE(waitForUi([&] { return cardPart<Label>("errorText")->isVisible(); }));

  struct Part {
    const char* name;
    QString typed;
  };
  const Part parts[] = {
      {"nameLabel", QString::fromStdString(phone.name)},
      {"addressLabel", QStringLiteral("<u>lab</u>&amp;host:62078")},
      {"errorText", QString::fromStdString(Lf("device.start_failed_prefix", reason))},
  };
  for (const auto& p : parts) {
    SCOPED_TRACE(p.name);
    auto* label = cardPart<Label>(p.name);
    EXPECT_EQ(label->text(), p.typed);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    // The tooltip is read as it would be shown, to prove it is displayed as plain text and not
    // rich text.
    const ShownToolTip tip = toolTipAsShown(label->toolTip());
    EXPECT_EQ(tip.text, p.typed);
    EXPECT_FALSE(tip.formatted);
  }
}

// --- what the popover says about a refused or failed start -----------------------

TEST_F(PopoverTest, SameNetworkPhoneCannotBeStartedAndSaysWhy) {
  const auto phone = sampleProfile();
  s.devices.setLocallyVisible({phone.udid});
  makeView({phone});
  auto* button = cardButton();
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->toolTip(), text("device.same_net_notice"));
  card()->press();
  settleUi();
  EXPECT_TRUE(s.bridges.started.empty());

  // Leaving the network gives the start back.
  s.devices.setLocallyVisible({});
  settleUi();
  EXPECT_TRUE(button->isEnabled());
  EXPECT_TRUE(button->toolTip().isEmpty());
}

// A failed start shows the engine's full text behind a translated prefix. The tooltip carries the
// same text for when the label is too narrow. The card stays idle and startable, and the error
// line hides as soon as the next start begins.
TEST_F(PopoverTest, FailedStartShowsTheEngineTextUntilTheNextStart) {
  const auto phone = sampleProfile();
  const std::string reason =
      "Lockdown port 62078 did not answer at 100.101.20.30; check that the phone is unlocked and on the mesh network";
  s.bridges.startOutcome = [&](const PairedDevice&) { return BridgeState::error(reason); };
  makeView({phone});
  auto* error = cardPart<Label>("errorText");
  EXPECT_FALSE(error->isVisible());

  cardButton()->click();
  ASSERT_TRUE(waitForUi([&] { return error->isVisible(); }));
  const QString shown = QString::fromStdString(Lf("device.start_failed_prefix", reason));
  EXPECT_EQ(error->text(), shown);
  EXPECT_EQ(toolTipAsShown(error->toolTip()).text, shown) << "the whole text, however narrow the card";
  EXPECT_EQ(card()->look(), MenuBarDeviceCardView::Look::idle);
  EXPECT_TRUE(cardButton()->isEnabled());

  // With the outcome cleared and the gate closed, the next start is held, so the starting look can
  // be seen while the old error is hidden.
  s.bridges.startOutcome = {};
  s.bridges.startGate.close();
  cardButton()->click();
  ASSERT_TRUE(waitForUi([&] { return card()->look() == MenuBarDeviceCardView::Look::starting; }));
  EXPECT_FALSE(error->isVisible());
}

// Live figures are redrawn by a timer only while the popover is shown and at least one session is
// live. The uptime advances without the engine publishing anything new.
TEST_F(PopoverTest, LiveFiguresMoveOnceASecondWhileShownWithoutAnyPublication) {
  const auto phone = sampleProfile();
  makeView({phone});
  EXPECT_FALSE(view->isRefreshingLiveFigures()) << "nothing live, nothing to redraw";

  BridgeTelemetry figures;
  // A start time ten seconds ago gives a nonzero uptime that must change within the five-second
  // wait.
  figures.startedAt = std::chrono::system_clock::now() - 10s;
  s.bridges.setSession(phone.id, {phone.udid, liveAt(phone), figures});
  settleUi();
  EXPECT_TRUE(view->isRefreshingLiveFigures());
  const QString before = cardText("uptimeText");
  EXPECT_TRUE(waitForUi([&] { return cardText("uptimeText") != before; }, 5s));

  // Hiding stops the refresh and showing restarts it. Removing the last live session also stops
  // it.
  view->hide();
  settleUi();
  EXPECT_FALSE(view->isRefreshingLiveFigures());
  view->show();
  settleUi();
  EXPECT_TRUE(view->isRefreshingLiveFigures());

  s.bridges.removeSession(phone.id);
  settleUi();
  EXPECT_FALSE(view->isRefreshingLiveFigures());
}

// While a stop is held, the button is disabled but keeps its stop label. More clicks and card
// presses do not send the stop again. Once it finishes, the card returns to idle and is no longer
// stopping.
TEST_F(PopoverTest, StopIsSentOnceWhileItRuns) {
  const auto phone = sampleProfile();
  makeView({phone});
  s.bridges.setSession(phone.id, {phone.udid, liveAt(phone), {}});
  settleUi();
  s.bridges.stopGate.close();

  auto* button = cardButton();
  button->click();
  ASSERT_TRUE(waitForUi([&] { return s.bridges.stopGate.waiting() == 1; }));
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->label(), text("menu.stop_short"));
  button->click();
  card()->press();
  settleUi();
  // Exactly one stop was recorded, for this phone, despite the three presses.
  EXPECT_EQ(s.bridges.stopped, std::vector<std::string>{phone.id});

  s.bridges.stopGate.open();
  ASSERT_TRUE(waitForUi([&] { return card()->look() == MenuBarDeviceCardView::Look::idle; }));
  EXPECT_TRUE(button->isEnabled());
  EXPECT_FALSE(card()->isStopping());
}

// A profile removed while its stop is held loses its card. The stop still runs to the end and the
// session goes away.
TEST_F(PopoverTest, StopOfARemovedCardEndsQuietly) {
  const auto phone = sampleProfile();
  makeView({phone});
  s.bridges.setSession(phone.id, {phone.udid, liveAt(phone), {}});
  settleUi();
  s.bridges.stopGate.close();
  cardButton()->click();
  ASSERT_TRUE(waitForUi([&] { return s.bridges.stopGate.waiting() == 1; }));
  s.devices.setDevices({});
  settleUi();
  EXPECT_EQ(view->card(phone.id), nullptr);
  s.bridges.stopGate.open();
  EXPECT_TRUE(waitForUi([&] { return s.bridges.sessions().empty(); }));
}

}  // namespace

namespace {

// Removing a live session hides that card's figures, and the popover's size hint returns to its
// earlier height instead of keeping the larger one.
TEST_F(PopoverTest, PanelShrinksAgainWhenACardLosesItsFigures) {
  const auto phone = sampleProfile();
  makeView({phone, sampleProfile("phone-2")});
  const int idle = view->sizeHint().height();
  s.bridges.setSession(phone.id, {phone.udid, liveAt(phone), {}});
  ASSERT_TRUE(waitForUi([&] { return view->sizeHint().height() > idle; }));
  s.bridges.removeSession(phone.id);
  EXPECT_TRUE(waitForUi([&] { return view->sizeHint().height() == idle; }, 2s)) << view->sizeHint().height();
}

}  // namespace
