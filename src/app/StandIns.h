#pragma once
// Stand-ins for the pieces the shell places but that are not built yet.
#include <QtCore/QPointer>

#include <functional>
#include <memory>

#include "app/ShellSeams.h"
#include "services/Services.h"

class QMenu;
class QSystemTrayIcon;

namespace quorvane {

// A placeholder dashboard with the product's name; no settings tab, no
// settings window.
class StandInShellWindows final : public ShellWindows {
 public:
  QWidget* makeMainDashboardView() override;
  void selectSettingsTab() override {}
  QWidget* makeSettingsRootView() override { return nullptr; }
};

// A bare tray icon where the desktop has a tray: a click opens the dashboard,
// its menu opens the settings tab or quits. Setting it up reads the bridge
// engine's state, which brings the engine and the device monitor up as the
// real popover does.
class StandInStatusItem final : public StatusItem {
 public:
  explicit StandInStatusItem(Services services);
  ~StandInStatusItem() override;
  void setup() override;
  void teardown() override;
  void setOnOpenDashboard(std::function<void()> callback) override { onOpenDashboard_ = std::move(callback); }
  void setOnOpenSettings(std::function<void()> callback) override { onOpenSettings_ = std::move(callback); }

 private:
  Services services_;
  bool isSetUp_ = false;
  std::function<void()> onOpenDashboard_;
  std::function<void()> onOpenSettings_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> menu_;
};

// The process-wide agent tool server.
class SharedAgentServer final : public AgentServerControl {
 public:
  asio::awaitable<void> start(int port) override;
  asio::awaitable<void> stop() override;
  AgentServerStatus* status() override;
};

}  // namespace quorvane
