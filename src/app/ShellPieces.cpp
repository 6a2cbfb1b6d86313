/*
 * Builds the shell pieces over process-wide objects: the windows make new dashboard and settings
 * views over the given services, while the status item and the agent server forward each call to
 * the shared menu bar controller and agent server. Only the windows keep a reference to the
 * services, so the services must outlive them.
 */
#include "app/ShellPieces.h"

#include "agent/MCPAgentServer.h"
#include "ui/dashboard/MainDashboardState.h"
#include "ui/dashboard/MainDashboardView.h"
#include "ui/menubar/MenuBarController.h"
#include "ui/settings/SettingsRootView.h"

namespace quorvane {
namespace {

class SharedShellWindows final : public ShellWindows {
 public:
  explicit SharedShellWindows(Services& services) : services_(services) {}

  QWidget* makeMainDashboardView(std::function<void()> openSettingsWindow) override {
    // A new view on every call; whoever receives it owns it, and the main window takes it as its
    // central widget.
    auto* view = new ui::MainDashboardView(services_);
    view->setOnOpenSettingsWindow(std::move(openSettingsWindow));
    return view;
  }
  void selectSettingsTab() override {
    // Changes the shared dashboard state only; no window is created or shown.
    ui::MainDashboardState::shared().selectedTab.set(ui::DashboardTab::settings);
  }
  // The settings window has no peer callback: binding a peer belongs to the dashboard.
  QWidget* makeSettingsRootView() override { return new ui::SettingsRootView(services_); }

 private:
  Services& services_;
};

class SharedStatusItem final : public StatusItem {
 public:
  void setup() override { ui::MenuBarController::shared().setup(); }
  void teardown() override { ui::MenuBarController::shared().teardown(); }
  void setOnOpenDashboard(std::function<void()> callback) override {
    ui::MenuBarController::shared().setOnOpenDashboard(std::move(callback));
  }
  void setOnOpenSettings(std::function<void()> callback) override {
    ui::MenuBarController::shared().setOnOpenSettings(std::move(callback));
  }
};

class SharedAgentServer final : public AgentServerControl {
 public:
  // Each call returns a coroutine that awaits the shared server.
  asio::awaitable<void> start(int port) override { co_await MCPAgentServer::shared().start(port); }
  asio::awaitable<void> stop() override { co_await MCPAgentServer::shared().stop(); }
  // Never null, since it points at the shared server.
  AgentServerStatus* status() override { return &MCPAgentServer::shared(); }
};

}  // namespace

ShellPieces standardShellPieces(Services& services) {
  ShellPieces pieces;
  pieces.windows = std::make_unique<SharedShellWindows>(services);
  pieces.statusItem = std::make_unique<SharedStatusItem>();
  pieces.agentServer = std::make_unique<SharedAgentServer>();
  return pieces;
}

}  // namespace quorvane
