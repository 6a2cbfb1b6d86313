#pragma once
// The main window as the application delegate handles it. QtMainWindowHost
// is the application's; tests record what was asked.
#include <string>

namespace quorvane {

class MainWindowHost {
 public:
  virtual ~MainWindowHost() = default;
  virtual bool hasWindow() const = 0;
  // Builds the window around the dashboard view: content 720 x 720, titled,
  // closable, minimisable and resizable, centred on the screen unless a frame
  // remembered under "QuorvaneMainWindow" takes its place; closing it only
  // hides it. Called once.
  virtual void createWindow(const std::string& title) = 0;
  virtual void setTitle(const std::string& title) = 0;
  // Restores it when minimised, shows it, raises it and activates it.
  virtual void bringForward() = 0;
  // Hides it; the window object stays.
  virtual void orderOut() = 0;
  // The dashboard shows its settings tab.
  virtual void selectSettingsTab() = 0;
};

}  // namespace quorvane
