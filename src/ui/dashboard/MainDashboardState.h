#pragma once
// Which tab the main window shows. Held outside the window, so that the shell
// and the menu bar popover can choose the tab of the window they bring forward.
#include <optional>
#include <string_view>

#include "platform/Published.h"

namespace quorvane::ui {

enum class DashboardTab { dashboard, vpn, settings, about };

inline constexpr DashboardTab kAllDashboardTabs[] = {DashboardTab::dashboard, DashboardTab::vpn, DashboardTab::settings,
                                                     DashboardTab::about};

// "dashboard", "vpn", "settings", "about"; also the tab's identity.
std::string_view rawValue(DashboardTab tab);
// Exactly the four raw values, letter case included.
std::optional<DashboardTab> dashboardTabFromRaw(std::string_view raw);
// The text key of the tab's title: "tab." followed by the raw value.
std::string_view titleKey(DashboardTab tab);

class MainDashboardState {
 public:
  // Created on first use and kept until the process exits. Main thread only.
  static MainDashboardState& shared();

  // Starts on the dashboard; never stored, so every launch begins there.
  Published<DashboardTab> selectedTab{DashboardTab::dashboard};
};

}  // namespace quorvane::ui
