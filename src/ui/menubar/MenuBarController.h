#pragma once
// The tray icon and the panel it opens. The icon's symbol follows the bridge
// engine's overall state (off, starting, live, failed); a click opens the
// panel next to the icon or closes it. The shell sets the item up at launch,
// hands it its two open-window callbacks and tears it down on every way out.
//
// Where the desktop has no tray, the application is used from its main
// window: setup() says so once in the log and still builds everything, so an
// icon appears should a tray turn up later.
//
// The panel's actions hold the controller weakly: each closes the panel, then
// runs the shell's callback; quitting tears the item down before it asks the
// application to terminate (QCoreApplication::quit() unless a test replaces it).
//
// Main thread only. Engine changes reach the icon through the event loop,
// never inside the engine's own change.
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QRect>
#include <QtWidgets/QFrame>

#include <functional>
#include <memory>
#include <vector>

#include "model/DeviceModels.h"
#include "platform/Published.h"
#include "services/Services.h"

class QSystemTrayIcon;

namespace quorvane::ui {

class MenuBarPopoverView;

// The frameless window that holds the panel. It closes on a click elsewhere
// and on Escape, and stays beside its icon and on the screen while the panel
// grows or shrinks (cards and live figures come and go while it is open).
class MenuBarPopover : public QFrame {
  Q_OBJECT

 public:
  explicit MenuBarPopover(QWidget* parent = nullptr);

  // Shows the panel beside the icon at `anchor` (screen coordinates).
  void showBeside(const QRect& anchor);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();

  QRect anchor_;
};

// Where a window of `size` goes beside the icon at `anchor`: centred under an
// icon in the upper half of the screen, above one in the lower half, and
// always wholly inside `available` (the screen without its panels).
QPoint popoverPosition(const QRect& anchor, const QSize& size, const QRect& available);

// The symbol name the icon shows for an engine state.
const char* statusSymbolName(const BridgeState& state);

class MenuBarController : public QObject {
  Q_OBJECT

 public:
  using Callback = std::function<void()>;

  // The process-wide controller over the shared services; never destroyed.
  static MenuBarController& shared();

  explicit MenuBarController(Services services, Callback requestTermination = defaultTerminationRequest());
  ~MenuBarController() override;

  // Builds the icon, the panel and the engine subscription; does nothing when
  // the icon exists.
  void setup();
  // Ends the subscription, closes and drops the panel, removes the icon.
  void teardown();

  // Read when the panel's actions run, so they may be set at any time.
  void setOnOpenDashboard(Callback callback) { onOpenDashboard_ = std::move(callback); }
  void setOnOpenSettings(Callback callback) { onOpenSettings_ = std::move(callback); }

  // A click on the icon: closes the panel when shown, else opens it beside
  // the icon and gives it the keyboard.
  void statusItemClicked();

  bool isSetUp() const { return statusItem_ != nullptr; }
  QSystemTrayIcon* statusItem() const { return statusItem_; }
  MenuBarPopover* popover() const { return popover_; }
  MenuBarPopoverView* popoverView() const { return view_; }
  bool isPopoverShown() const;
  // The symbol the icon shows now; empty without an icon.
  const QString& statusSymbol() const { return symbol_; }
  // The engine subscriptions held (one while set up).
  std::size_t subscriptionCount() const { return cancellables_.size(); }

  static Callback defaultTerminationRequest();

 private:
  void scheduleIconUpdate();
  void updateStatusIcon(const BridgeState& state);
  void closePopover();

  Services services_;
  Callback requestTermination_;
  Callback onOpenDashboard_;
  Callback onOpenSettings_;

  QSystemTrayIcon* statusItem_ = nullptr;
  MenuBarPopover* popover_ = nullptr;
  MenuBarPopoverView* view_ = nullptr;
  std::vector<Subscription> cancellables_;
  QString symbol_;
  bool iconUpdateQueued_ = false;
  bool toldNoTray_ = false;
};

}  // namespace quorvane::ui
