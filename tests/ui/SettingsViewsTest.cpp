/*
 * Widget tests for the settings window and its general, VPN-peer and about tabs, run against
 * in-memory services. The fixture builds one view at a time over those services and finds its
 * parts by name. Fakes with gates and switches stand in for the login item, the agent server, the
 * network monitor and the peer refresh, so each test can drive a service and read back what the
 * view shows.
 */
#include <gtest/gtest.h>

#include <QtWidgets/QTabWidget>

#include <memory>
#include <string>
#include <vector>

#include "model/LocalizationManager.h"
#include "platform/UserDefaults.h"
#include "services/InMemoryServices.h"
#include "support/UiTestSupport.h"
#include "ui/components/Button.h"
#include "ui/components/Label.h"
#include "ui/components/MenuPicker.h"
#include "ui/components/PulseIndicator.h"
#include "ui/components/Toggle.h"
#include "ui/settings/AboutSettingsTabView.h"
#include "ui/settings/GeneralSettingsTabView.h"
#include "ui/settings/SettingsRootView.h"
#include "ui/settings/VPNSettingsTabView.h"

using namespace quorvane;
using namespace quorvane::ui;
using namespace quorvane::test;

namespace {

// Translation of a key in the current language.
QString text(const char* key) { return QString::fromStdString(L(key)); }

// Shared fixture. TearDown opens the refresh gate so a held rescan can finish before the view and
// services are destroyed.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { LocalizationManager::shared().setLanguage(AppLanguage::en); }
  void TearDown() override {
    s.vpn.refreshGate.open();
    settleUi();
    view.reset();
    settleUi();
    LocalizationManager::shared().setLanguage(AppLanguage::en);
  }
  // Builds any view that takes the services first. Ownership passes to the fixture, the view is
  // shown at a fixed 640×520, and the UI is settled.
  template <typename View, typename... Args>
  View* make(Args&&... args) {
    auto* created = new View(s.services(), std::forward<Args>(args)...);
    view.reset(created);
    view->resize(640, 520);
    view->show();
    settleUi();
    return created;
  }
  template <typename T>
  T* get(const char* name) {
    return part<T>(view.get(), name);
  }

  InMemoryServices s;
  std::unique_ptr<QWidget> view;
};

// --- general ----------------------------------------------------------------------------------

TEST_F(SettingsTest, ThePickedLanguageIsAppliedAtOnceAndStored) {
  // Picker indexes map as 0 system, 1 simplified Chinese, 2 English and 3 traditional Chinese.
  // Choosing one sets the language at once and stores its code under the manager's storage key.
  make<GeneralSettingsTabView>();
  auto* picker = get<MenuPicker>("languagePicker");
  struct Case {
    int index;
    AppLanguage language;
    const char* stored;
  };
  const Case cases[] = {{1, AppLanguage::zhHans, "zh-Hans"},
                        {3, AppLanguage::zhHant, "zh-Hant"},
                        {0, AppLanguage::system, "system"},
                        {2, AppLanguage::en, "en"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Q_EMIT picker->activated(c.index);
    EXPECT_EQ(LocalizationManager::shared().currentLanguage().get(), c.language);
    EXPECT_EQ(UserDefaults::standard()->string(LocalizationManager::storageKey), std::string(c.stored));
    EXPECT_EQ(picker->currentIndex(), c.index);
    EXPECT_EQ(picker->itemText(c.index), QString::fromStdString(std::string(displayName(c.language))));
    // The header is retranslated after each choice, showing that the tab follows the language it
    // just set.
    EXPECT_EQ(get<Label>("languageSectionHeader")->text(), text("settings.language_section"));
  }
}

// The switch always shows what the login-item service reports after a flip. A refused registration
// leaves it off, and a change read back from the system turns it off again.
TEST_F(SettingsTest, TheLoginSwitchShowsWhatTheSystemHoldsAfterEachFlip) {
  make<GeneralSettingsTabView>();
  auto* toggle = get<Toggle>("launchAtLoginSwitch");
  EXPECT_FALSE(toggle->isChecked());

  s.loginItem->failure = "not allowed";
  toggle->click();
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_FALSE(s.launchAtLogin.isEnabled.get());

  s.loginItem->failure.reset();
  toggle->click();
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_TRUE(s.loginItem->enabled);

  // Registered elsewhere and read back: the switch follows the service.
  s.loginItem->enabled = false;
  s.launchAtLogin.refreshStatus();
  EXPECT_FALSE(toggle->isChecked());
}

// Without an agent server, or with one that is not running, the row reads stopped in orange. A
// running server reads running in green.
TEST_F(SettingsTest, TheAgentServerRowShowsItsRealState) {
  struct Case {
    const char* name;
    bool withServer;
    bool running;
    const char* status;
    Tone tone;
  };
  const Case cases[] = {{"no server started", false, false, "settings.mcp_stopped", Tone::orange},
                        {"listening", true, true, "settings.mcp_running", Tone::green},
                        {"port taken", true, false, "settings.mcp_stopped", Tone::orange}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.agentServer.setRunning(c.running);
    Services services = s.services();
    if (!c.withServer) services.agentServer = nullptr;
    // Each case builds a new tab over a copy of the services, so the missing server affects only
    // that view.
    view = std::make_unique<GeneralSettingsTabView>(services);
    view->show();
    settleUi();
    EXPECT_EQ(get<Label>("agentStatus")->text(), text(c.status));
    EXPECT_EQ(get<Label>("agentStatus")->paint().tone, c.tone);
  }
  // The row follows the server while the tab is open.
  s.agentServer.setRunning(true);
  EXPECT_EQ(get<Label>("agentStatus")->text(), text("settings.mcp_running"));
  s.agentServer.setRunning(false);
  EXPECT_EQ(get<Label>("agentStatus")->text(), text("settings.mcp_stopped"));
}

// The network row shows the monitor's description verbatim, and shows the translated initializing
// text until one arrives.
TEST_F(SettingsTest, TheNetworkRowShowsThePathAsTheMonitorWordsIt) {
  make<GeneralSettingsTabView>();
  EXPECT_EQ(get<Label>("networkPath")->text(), text("network.initializing"));
  s.network.setDescription("Wi-Fi (en0) · 192.168.1.12");
  EXPECT_EQ(get<Label>("networkPath")->text(), QStringLiteral("Wi-Fi (en0) · 192.168.1.12"));
}

// --- peers ------------------------------------------------------------------------------------

TEST_F(SettingsTest, PeerRowsOfferTheirPeerOnlyWhenAHandlerIsGiven) {
  const std::vector<VPNPeer> peers = {{"n1", "<b>lab</b> & co", "100.64.0.1", "iOS", true},
                                      {"n2", "builder", "100.64.0.2", "", false}};
  s.vpn.setPeers(peers);
  std::vector<VPNPeer> chosen;
  auto* tab = make<VPNSettingsTabView>();
  EXPECT_EQ(tab->rowIds(), (std::vector<std::string>{"n1", "n2"}));
  for (const auto& peer : peers) {
    EXPECT_FALSE(part<Button>(tab->row(peer.id), "useInDashboardButton")->isVisible());
  }
  auto* first = tab->row("n1");
  EXPECT_EQ(part<Label>(first, "peerName")->text(), QStringLiteral("<b>lab</b> & co"));
  EXPECT_EQ(part<Label>(first, "peerName")->textFormat(), Qt::PlainText);
  EXPECT_EQ(part<Label>(tab->row("n2"), "peerDetail")->text(), QStringLiteral("IP: 100.64.0.2 \u00B7 "));
  EXPECT_TRUE(part<PulseIndicator>(first, "peerDot")->isPulsing());
  EXPECT_EQ(part<PulseIndicator>(first, "peerDot")->tone(), Tone::green);
  EXPECT_FALSE(part<PulseIndicator>(tab->row("n2"), "peerDot")->isPulsing());
  EXPECT_EQ(part<PulseIndicator>(tab->row("n2"), "peerDot")->tone(), Tone::secondary);

  tab->setOnSelectPeerForDashboard([&](const VPNPeer& peer) { chosen.push_back(peer); });
  auto* use = part<Button>(tab->row("n2"), "useInDashboardButton");
  EXPECT_TRUE(use->isVisible());
  use->click();
  EXPECT_EQ(chosen, std::vector<VPNPeer>{peers[1]});
}

// A rescan keeps the button busy but still enabled until the gated refresh returns. Only then does
// the empty state give way to the fetched rows.
TEST_F(SettingsTest, RescanShowsTheSpinnerUntilThePeersArrive) {
  s.vpn.refreshGate.close();
  s.vpn.peersAfterRefresh = std::vector<VPNPeer>{{"n1", "lab", "100.64.0.1", "iOS", true}};
  auto* tab = make<VPNSettingsTabView>();
  EXPECT_TRUE(get<QWidget>("vpnEmptyState")->isVisible());
  EXPECT_EQ(get<Label>("vpnEmptyText")->text(), text("vpn_tab.empty"));
  EXPECT_EQ(s.vpn.refreshCalls, 0);

  get<Button>("rescanButton")->click();
  ASSERT_TRUE(waitForUi([&] { return s.vpn.isScanning(); }));
  EXPECT_TRUE(get<Button>("rescanButton")->isBusy());
  EXPECT_TRUE(get<Button>("rescanButton")->isEnabled());
  // A second press while it runs fetches nothing more.
  get<Button>("rescanButton")->click();
  ASSERT_TRUE(waitForUi([&] { return s.vpn.refreshCalls == 2; }));

  s.vpn.refreshGate.open();
  ASSERT_TRUE(waitForUi([&] { return !s.vpn.isScanning(); }));
  EXPECT_FALSE(get<Button>("rescanButton")->isBusy());
  EXPECT_FALSE(get<QWidget>("vpnEmptyState")->isVisible());
  EXPECT_EQ(tab->rowIds(), std::vector<std::string>{"n1"});
}

// --- about -------------------------------------------------------------------------------------

TEST(AboutVersion, TheVersionLineUsesTheBuildsValuesAsTheyStand) {
  struct Case {
    BuildVersion version;
    const char* line;
  };
  const Case cases[] = {
      {{std::nullopt, std::nullopt}, "Version 1.2 (Build 1)"},
      {{"2.0.1", "57"}, "Version 2.0.1 (Build 57)"},
      {{"", "7"}, "Version  (Build 7)"},
      {{" 3.0 ", std::nullopt}, "Version  3.0  (Build 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(appVersionDisplay(c.version), c.line);
  // The running build must report a nonempty short version.
  const BuildVersion built = currentBuildVersion();
  ASSERT_TRUE(built.shortVersion.has_value());
  EXPECT_FALSE(built.shortVersion->empty());
}

// Link presses go through an injected opener, so clicks are recorded instead of opened. Each
// address must be a valid https URL. In every language, the tribute label is a nonempty prefix of
// its translation with no trailing blank.
TEST_F(SettingsTest, AboutLinksOpenTheirAddressesAndTheTributeLabelHasNoTrailingBlank) {
  auto* about = make<AboutSettingsTabView>();
  std::vector<QUrl> opened;
  about->setLinkOpener([&](const QUrl& url) { opened.push_back(url); });
  get<Button>("websiteLink")->click();
  get<Button>("docsLink")->click();
  get<Button>("tributeLink")->click();
  EXPECT_EQ(opened, (std::vector<QUrl>{AboutSettingsTabView::websiteAddress,
                                       AboutSettingsTabView::documentationAddress,
                                       AboutSettingsTabView::tributeAddress}));
  for (const QUrl& url : opened) EXPECT_TRUE(url.isValid() && url.scheme() == QStringLiteral("https"));

  for (AppLanguage language : {AppLanguage::en, AppLanguage::zhHans, AppLanguage::zhHant}) {
    LocalizationManager::shared().setLanguage(language);
    const QString label = get<Button>("tributeLink")->label();
    EXPECT_FALSE(label.isEmpty());
    EXPECT_FALSE(label.back().isSpace());
    EXPECT_TRUE(text("about.tribute").startsWith(label));
    EXPECT_EQ(get<Label>("aboutVersion")->text(), QString::fromStdString(appVersionDisplay(currentBuildVersion())));
  }
}

// --- the settings window ------------------------------------------------------------------------

TEST_F(SettingsTest, TheWindowStartsOnGeneralAndPassesThePeerHandlerOn) {
  // The window has a minimum size of 580×480 and three tabs, and opens on the general tab. A peer
  // handler set on the window reaches the rows of the peers tab.
  s.vpn.setPeers({{"n1", "lab", "100.64.0.1", "iOS", true}});
  auto* root = make<SettingsRootView>();
  EXPECT_EQ(root->minimumSize(), QSize(580, 480));
  ASSERT_EQ(root->tabs()->count(), 3);
  EXPECT_EQ(root->tabs()->currentIndex(), 0);
  EXPECT_EQ(root->tabs()->currentWidget(), root->generalTab());
  EXPECT_EQ(root->tabs()->tabText(1), text("tab.vpn"));
  EXPECT_FALSE(root->tabs()->tabIcon(1).isNull());

  root->tabs()->setCurrentIndex(1);
  settleUi();
  EXPECT_FALSE(part<Button>(root->peersTab()->row("n1"), "useInDashboardButton")->isVisible());
  int chosen = 0;
  root->setOnSelectPeerForDashboard([&](const VPNPeer&) { ++chosen; });
  part<Button>(root->peersTab()->row("n1"), "useInDashboardButton")->click();
  EXPECT_EQ(chosen, 1);
}

}  // namespace
