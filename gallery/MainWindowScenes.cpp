// Scenes of the main window (its four tabs), the diagnostics panel, the peers
// tab, the about tab and the settings window.
#include <QtWidgets/QTabWidget>

#include "Gallery.h"
#include "ui/dashboard/DiagnosticsPanel.h"
#include "ui/dashboard/MainDashboardState.h"
#include "ui/dashboard/MainDashboardView.h"
#include "ui/settings/AboutSettingsTabView.h"
#include "ui/settings/SettingsRootView.h"
#include "ui/settings/VPNSettingsTabView.h"

namespace quorvane::gallery {

using namespace std::chrono_literals;
using ui::DashboardTab;

namespace {

// A dashboard over its own tab state, which goes with the view.
ui::MainDashboardView* dashboard(SceneContext& context, DashboardTab tab) {
  // The view is given the state by reference, so the state is made on the heap and deleted from
  // the view's destroyed signal, ending with the view.
  auto* state = new ui::MainDashboardState();
  // The tab is chosen before the view is built.
  state->selectedTab.set(tab);
  auto* view = new ui::MainDashboardView(context.services.services(), *state);
  QObject::connect(view, &QObject::destroyed, [state] { delete state; });
  return view;
}

// Three phones with distinct ids and UDIDs: a manual-route one, one with both addresses on the LAN
// route, and a netbird one with an older model.
std::vector<PairedDevice> threePhones() {
  auto office = sampleDevice("dash-1", "Office iPhone", "", "100.101.20.30", DeviceIPType::manual);
  auto home = sampleDevice("dash-2", "Home test phone", "192.168.1.20", "100.101.20.31", DeviceIPType::lan);
  home.udid = "00008030-000E2D1C0B0A0908";
  home.coreDeviceIdentifier = home.udid;
  auto lab = sampleDevice("dash-3", "Lab iPhone 13 mini", "", "100.64.0.7", DeviceIPType::manual,
                          VPNProviderType::netbird);
  lab.udid = "00008110-0012345678ABCDEF";
  lab.coreDeviceIdentifier = lab.udid;
  lab.marketingName = "iPhone 13 mini";
  lab.osVersion = "16.7.8";
  return {office, home, lab};
}

std::vector<VPNPeer> twoPeers() {
  // The second peer's name carries markup characters, and its OS text is empty.
  return {{"nodeA", "office-iphone", "100.101.20.30", "iOS", true},
          {"nodeB", "build-mac <mini> & co", "100.101.20.44", "", false}};
}

// Entries of every level and category, as the services would write them;
// logged for real and published before the scene is laid out.
void logSample(QuorvaneLogger& logger, int count) {
  static const char* const kMessages[] = {
      "[Office iPhone] Relay listening on 0.0.0.0:62078 -> 100.101.20.30:62078",
      "CoreDevice scan completed: discovered 3 device(s).",
      "[Office iPhone] Tunnel port 52814 opened for CoreDevice (TCP and UDP)",
      "Network path changed: Wi-Fi en0 192.168.1.12, VPN utun4",
      "[Home test phone] Pre-flight ping failed: 100.101.20.31 did not answer within 1.2 s; the phone may be "
      "asleep, locked or off the mesh VPN. Wake and unlock it, keep it on Wi-Fi, then start the bridge again.",
      "Agent request: quorvane_bridge_status",
  };
  static const LogLevel kLevels[] = {LogLevel::info, LogLevel::info, LogLevel::debug, LogLevel::warning,
                                     LogLevel::error, LogLevel::info};
  static const LogCategory kCategories[] = {LogCategory::bridge,  LogCategory::device, LogCategory::tunnel,
                                            LogCategory::network, LogCategory::bridge, LogCategory::system};
  // Lowered to debug so the tunnel sample, the one debug entry, is shown too.
  logger.setMinimumDisplayLevel(LogLevel::debug);
  // The three tables are read in step with k = i % 6, so they must keep the same length and order;
  // 12 entries give each sample twice, 30 five times, 120 twenty times.
  for (int i = 0; i < count; ++i) {
    const int k = i % 6;
    logger.log(kLevels[k], kCategories[k], kMessages[k]);
  }
  settle(250ms);
}

// A minimum height of 0 or less leaves the view's own height alone.
Scene dashboardScene(std::string name, DashboardTab tab, std::function<void(SceneContext&)> state = {},
                     int minimumHeight = 0) {
  Scene scene;
  scene.name = "dashboard-" + std::move(name);
  scene.width = 760;
  scene.build = [tab, state, minimumHeight](SceneContext& context) -> QWidget* {
    // Unlike the card scenes, the state is set before the view exists.
    if (state) state(context);
    auto* view = dashboard(context, tab);
    if (minimumHeight > 0) view->setMinimumHeight(minimumHeight);
    return view;
  };
  return scene;
}

Scene diagnosticsScene(std::string name, std::function<void(SceneContext&)> state, bool expanded) {
  Scene scene;
  scene.name = "diagnostics-" + std::move(name);
  scene.build = [state, expanded](SceneContext& context) -> QWidget* {
    // Called without a check, so every diagnostics scene must pass a state hook.
    state(context);
    auto* panel = new ui::DiagnosticsPanel(context.services.services());
    panel->setShowLogs(expanded);
    return panel;
  };
  return scene;
}

Scene settingsScene(std::string name, int tab, std::function<void(SceneContext&)> state = {}) {
  Scene scene;
  scene.name = "settings-" + std::move(name);
  scene.width = 580;
  scene.build = [tab, state](SceneContext& context) -> QWidget* {
    if (state) state(context);
    auto* view = new ui::SettingsRootView(context.services.services());
    // Indexes into the settings tabs: the scenes below use 0, 1 and 2 for general, peers and
    // about.
    view->tabs()->setCurrentIndex(tab);
    return view;
  };
  return scene;
}

// Turns on the agent server and launch at login and sets a Wi-Fi and VPN network text.
void agentRunning(SceneContext& context) {
  context.services.agentServer.setRunning(true);
  context.services.launchAtLogin.setEnabled(true);
  context.services.network.setDescription("Wi-Fi (en0) · 192.168.1.12 · VPN utun4");
}

}  // namespace

SceneList mainWindowScenes() {
  SceneList scenes;
  scenes.push_back(dashboardScene("empty", DashboardTab::dashboard));
  // Three cards plus a running scan and twelve log entries, laid out at least 1220 tall.
  scenes.push_back(dashboardScene(
      "three-cards", DashboardTab::dashboard,
      [](SceneContext& c) {
        const auto phones = threePhones();
        c.services.devices.setDevices(phones);
        BridgeTelemetry figures;
        figures.pingRTTMs = 38.4;
        figures.bytesTransferred = 5'383'372;
        // 754 s is 12 min 34 s before now.
        figures.startedAt = std::chrono::system_clock::now() - 754s;
        // Only the first phone gets a live session; the other two get none.
        c.services.bridges.setSession(phones[0].id,
                                      {phones[0].udid, BridgeState::active(phones[0].manualIP, 49152), figures});
        c.services.devices.setScanning(true);
        logSample(c.services.logger, 12);
      },
      1220));
  scenes.push_back(
      dashboardScene("peers", DashboardTab::vpn, [](SceneContext& c) { c.services.vpn.setPeers(twoPeers()); }));
  scenes.push_back(dashboardScene("settings", DashboardTab::settings, [](SceneContext& c) {
    // The agent server is shown stopped, with a wired connection description.
    c.services.agentServer.setRunning(false);
    c.services.network.setDescription("Wired (eth0) · 10.0.2.15");
  }));
  scenes.push_back(dashboardScene("about", DashboardTab::about));

  scenes.push_back(diagnosticsScene(
      "off",
      [](SceneContext& c) {
        // Logging switched off, then settled so the change has run through before the panel is
        // built.
        c.services.logger.setLoggingEnabled(false);
        settle(50ms);
      },
      false));
  scenes.push_back(diagnosticsScene("collapsed", [](SceneContext& c) { logSample(c.services.logger, 30); }, false));
  scenes.push_back(diagnosticsScene("expanded-120", [](SceneContext& c) { logSample(c.services.logger, 120); }, true));
  scenes.push_back(diagnosticsScene("expanded-empty", [](SceneContext& c) {
    // No entries are logged here, and the filters are narrowed as well; among the samples the only
    // tunnel entry is debug, below this error minimum.
    c.services.logger.setMinimumDisplayLevel(LogLevel::error);
    c.services.logger.selectedCategory.set(LogCategory::tunnel);
    settle(50ms);
  }, true));

  Scene peersEmpty;
  peersEmpty.name = "peers-empty";
  peersEmpty.build = [](SceneContext& context) -> QWidget* {
    // The peer callback does nothing, as no scene clicks a row.
    auto* view = new ui::VPNSettingsTabView(context.services.services(), [](const VPNPeer&) {});
    // No peers are set; the minimum height gives the empty tab room in the picture.
    view->setMinimumHeight(360);
    return view;
  };
  scenes.push_back(peersEmpty);
  Scene peersTwo;
  peersTwo.name = "peers-two-rows";
  peersTwo.build = [](SceneContext& context) -> QWidget* {
    // Peers set and a scan shown running before the tab is built.
    context.services.vpn.setPeers(twoPeers());
    context.services.vpn.setScanning(true);
    auto* view = new ui::VPNSettingsTabView(context.services.services(), [](const VPNPeer&) {});
    view->setMinimumHeight(300);
    return view;
  };
  scenes.push_back(peersTwo);

  Scene about;
  about.name = "about";
  about.build = [](SceneContext& context) -> QWidget* {
    return new ui::AboutSettingsTabView(context.services.services());
  };
  scenes.push_back(about);

  scenes.push_back(settingsScene("general", 0, agentRunning));
  scenes.push_back(settingsScene("peers", 1, [](SceneContext& c) { c.services.vpn.setPeers(twoPeers()); }));
  scenes.push_back(settingsScene("about", 2));
  return scenes;
}

}  // namespace quorvane::gallery
