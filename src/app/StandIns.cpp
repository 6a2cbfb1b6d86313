/*
 * Supplies shell pieces whose main window content is a centred plain-text label with the product
 * name, with no settings view. The status item and agent server forward each call to the shared
 * menu bar controller and agent server.
 */
#include "app/StandIns.h"

#include <QtWidgets/QLabel>

#include "agent/MCPAgentServer.h"
#include "app/ShellPieces.h"
#include "model/LocalizationManager.h"
#include "ui/dashboard/MainDashboardState.h"
#include "ui/menubar/MenuBarController.h"

namespace quorvane {

QWidget* StandInShellWindows::makeMainDashboardView() {
  auto* placeholder = new QLabel(QStringLiteral("Quorvane"));
  placeholder->setAlignment(Qt::AlignCenter);
  // Plain text keeps the label from reading the string as rich text.
  placeholder->setTextFormat(Qt::PlainText);
  return placeholder;
}

void StandInShellWindows::selectSettingsTab() {
  // Sets the shared tab state even though the label shows no tabs.
  ui::MainDashboardState::shared().selectedTab.set(ui::DashboardTab::settings);
}

void SharedStatusItem::setup() { ui::MenuBarController::shared().setup(); }

void SharedStatusItem::teardown() { ui::MenuBarController::shared().teardown(); }

void SharedStatusItem::setOnOpenDashboard(std::function<void()> callback) {
  ui::MenuBarController::shared().setOnOpenDashboard(std::move(callback));
}

void SharedStatusItem::setOnOpenSettings(std::function<void()> callback) {
  ui::MenuBarController::shared().setOnOpenSettings(std::move(callback));
}

asio::awaitable<void> SharedAgentServer::start(int port) { co_await MCPAgentServer::shared().start(port); }

asio::awaitable<void> SharedAgentServer::stop() { co_await MCPAgentServer::shared().stop(); }

AgentServerStatus* SharedAgentServer::status() { return &MCPAgentServer::shared(); }

ShellPieces standardShellPieces(Services& services) {
  ShellPieces pieces;
  // The window contents here take no services, unlike the status item's and agent server's shared
  // objects.
  pieces.windows = std::make_unique<StandInShellWindows>();
  pieces.statusItem = std::make_unique<SharedStatusItem>();
  pieces.agentServer = std::make_unique<SharedAgentServer>();
  return pieces;
}

}  // namespace quorvane
