#pragma once
// Stand-ins for the pieces the shell places but that are not built yet.
#include <functional>
#include <memory>

#include "app/ShellSeams.h"
#include "services/Services.h"

namespace quorvane {

// A placeholder dashboard with the product's name; no settings tab, no
// settings window.
class StandInShellWindows final : public ShellWindows {
 public:
  QWidget* makeMainDashboardView() override;
  void selectSettingsTab() override;
  QWidget* makeSettingsRootView() override { return nullptr; }
};

// The process-wide menu bar status item and its popover.
class SharedStatusItem final : public StatusItem {
 public:
  void setup() override;
  void teardown() override;
  void setOnOpenDashboard(std::function<void()> callback) override;
  void setOnOpenSettings(std::function<void()> callback) override;
};

// The process-wide agent tool server.
class SharedAgentServer final : public AgentServerControl {
 public:
  asio::awaitable<void> start(int port) override;
  asio::awaitable<void> stop() override;
  AgentServerStatus* status() override;
};

}  // namespace quorvane
