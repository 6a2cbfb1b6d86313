/*
 * Converts each dashboard tab to and from its raw name and text key, and holds the one shared
 * tab-selection state.
 */
#include "ui/dashboard/MainDashboardState.h"

namespace quorvane::ui {

std::string_view rawValue(DashboardTab tab) {
  switch (tab) {
    case DashboardTab::dashboard: return "dashboard";
    case DashboardTab::vpn: return "vpn";
    case DashboardTab::settings: return "settings";
    case DashboardTab::about: return "about";
  }
  // Reached only for a value outside the four enumerators.
  return "dashboard";
}

std::optional<DashboardTab> dashboardTabFromRaw(std::string_view raw) {
  for (auto tab : kAllDashboardTabs) {
    if (rawValue(tab) == raw) return tab;
  }
  return std::nullopt;
}

std::string_view titleKey(DashboardTab tab) {
  switch (tab) {
    case DashboardTab::dashboard: return "tab.dashboard";
    case DashboardTab::vpn: return "tab.vpn";
    case DashboardTab::settings: return "tab.settings";
    case DashboardTab::about: return "tab.about";
  }
  return "tab.dashboard";
}

MainDashboardState& MainDashboardState::shared() {
  // Allocated once and never deleted, so it stays valid through exit.
  static auto* state = new MainDashboardState();
  return *state;
}

}  // namespace quorvane::ui
