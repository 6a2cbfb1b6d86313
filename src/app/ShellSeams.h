#pragma once
// The pieces the application shell places but does not build: the menu bar
// status item, the main window's content, the settings window's content and
// the agent tool server. The shell reaches each through one small interface
// here; ShellPieces.h says which implementation the application uses.
//
// Main thread only, like the shell.
#include <asio/awaitable.hpp>

#include <functional>

class QWidget;

namespace quorvane {

class AgentServerStatus;

// The status item in the system tray (MenuBarController.shared).
class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // Builds the item, its popover and its subscription; does nothing when the
  // item already exists. Building it brings up the bridge engine and the
  // device monitor, as the popover reads them.
  virtual void setup() = 0;
  // Ends the subscription, closes the popover and removes the item; does
  // nothing more when there is no item.
  virtual void teardown() = 0;
  // Read when the popover's actions run, so they may be set before or after
  // setup(). The popover's quit action tears the item down and then asks the
  // application to terminate with QCoreApplication::quit(), which the shell
  // turns into its termination request.
  virtual void setOnOpenDashboard(std::function<void()> callback) = 0;
  virtual void setOnOpenSettings(std::function<void()> callback) = 0;
};

// The windows' contents (MainDashboardView, MainDashboardState.shared,
// SettingsRootView).
class ShellWindows {
 public:
  virtual ~ShellWindows() = default;
  // The dashboard view that fills the main window; called once, when the
  // window is first created. The window takes ownership. The view's settings
  // key (Ctrl+,) calls openSettingsWindow.
  virtual QWidget* makeMainDashboardView(std::function<void()> openSettingsWindow) = 0;
  // MainDashboardState.shared.selectedTab = settings.
  virtual void selectSettingsTab() = 0;
  // The settings window's content (SettingsRootView without a peer callback),
  // or null when there is none; called once, on the first settings command.
  virtual QWidget* makeSettingsRootView() = 0;
};

// The agent tool server (MCPAgentServer.shared).
class AgentServerControl {
 public:
  virtual ~AgentServerControl() = default;
  // start(on:): runs on the server's own context and resumes the caller on
  // its executor. Throws when the server cannot start; what() is the
  // description the shell logs.
  virtual asio::awaitable<void> start(int port) = 0;
  // Cancels the listener; the server no longer counts as running. Never throws.
  virtual asio::awaitable<void> stop() = 0;
  // For Services::agentServer; null while there is no server.
  virtual AgentServerStatus* status() = 0;
};

}  // namespace quorvane
