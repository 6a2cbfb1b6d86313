#pragma once
// The main window: a plain top-level window around the dashboard view,
// created once and kept for the life of the process (closing it hides it).
// Its frame is remembered in the user defaults under "QuorvaneMainWindow" as
// Qt's geometry record, written shortly after the person moves or resizes it
// (so a drag costs one write, not one per step), at once when it is hidden,
// and by flushFrame() on every way out.
//
// The host also carries the two application-wide commands a desktop
// application has in its application menu: Quit (Ctrl+Q, set explicitly:
// the theme's standard quit key is empty under some platform themes, the
// offscreen one among them), which becomes the shell's termination request,
// and Settings (Ctrl+,), which shows the settings window.
#include <QtCore/QTimer>
#include <QtWidgets/QMainWindow>

#include <memory>

#include "app/MainWindowHost.h"

namespace quorvane {

class ShellWindows;
class UserDefaults;

class MainWindow final : public QMainWindow {
 public:
  static constexpr const char* frameAutosaveName = "QuorvaneMainWindow";
  static constexpr int kWritePause = 400;  // ms after the last move or resize

  explicit MainWindow(std::shared_ptr<UserDefaults> defaults);
  // Puts the remembered frame in place; false when there is none (or it is unreadable).
  bool restoreRememberedFrame();
  // Writes a frame change that is still waiting.
  void flushFrame();

 protected:
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void frameChanged();
  void writeFrame();

  std::shared_ptr<UserDefaults> defaults_;
  QTimer writeTimer_;
};

class QtMainWindowHost final : public MainWindowHost {
 public:
  static constexpr int kContentSize = 720;

  QtMainWindowHost(ShellWindows& windows, std::shared_ptr<UserDefaults> defaults);
  ~QtMainWindowHost() override;

  bool hasWindow() const override { return window_ != nullptr; }
  void createWindow(const std::string& title) override;
  void setTitle(const std::string& title) override;
  void bringForward() override;
  void orderOut() override;
  void selectSettingsTab() override;

  // The settings command: shows the settings window, built on first use;
  // nothing when there is no settings view.
  void showSettingsWindow();
  MainWindow* window() const { return window_.get(); }
  void flushFrame();

 private:
  ShellWindows& windows_;
  std::shared_ptr<UserDefaults> defaults_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<QWidget> settingsWindow_;
};

}  // namespace quorvane
