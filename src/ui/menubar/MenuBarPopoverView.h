#pragma once
// The panel that opens from the tray icon: how many bridges are live and
// whether the engine is active, one compact card per device profile with a
// one-press start or stop and, while a bridge is live, its figures, and the
// ways on to the dashboard, the settings and quitting.
//
// The panel owns no data: it reads the device list and the engine at each
// render() and acts through the engine's start and stop, the main window's
// selected tab and its owner's three callbacks. The callbacks are run after
// the tab has been chosen, so the window they bring up opens on it.
//
// Beyond reading, a card says why it cannot start: a phone seen on this
// machine's own network shows the disabled direct-network look, and the
// engine's text for a failed start shows as one line under the card (the
// whole text as its tooltip). While a stop pressed here is running its
// button stays disabled, so repeated presses send one stop. While the panel
// is shown and a bridge is live it renders once a second, so latency and
// uptime move between the engine's publications.
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "model/DeviceModels.h"
#include "services/Services.h"
#include "ui/components/KeyedList.h"
#include "ui/components/LiquidGlassCard.h"
#include "ui/components/ViewSupport.h"

class QScrollArea;
class QVBoxLayout;

namespace quorvane::ui {

class Button;
class FilledBox;
class Label;
class PulseIndicator;
class SymbolView;

// The traffic figure of a card: kilobytes with one decimal, never a larger
// unit, never translated ("1.5 KB").
QString trafficFigure(std::int64_t bytes);

// One profile's card in the panel.
class MenuBarDeviceCardView : public LiquidGlassCard {
  Q_OBJECT

 public:
  enum class Look { idle, sameNetwork, starting, live };

  MenuBarDeviceCardView(Services services, PairedDevice device, QWidget* parent = nullptr);

  // The profile as the list holds it now; a start uses it as it stands.
  void setDevice(PairedDevice device);
  const PairedDevice& device() const { return device_; }

  void render();
  // What the button does now: stop a live bridge, start an idle one,
  // nothing while starting, on the same network or while its stop runs.
  void press();

  Look look() const;
  bool showsLiveFigures() const;
  bool isStopping() const { return stopping_; }

  // The end of a stop pressed here (public for the task that delivers it).
  void finishStop();

 private:
  void build();

  Services services_;
  PairedDevice device_;
  bool stopping_ = false;

  SymbolView* routeIcon_ = nullptr;
  Label* nameLabel_ = nullptr;
  Label* modelLabel_ = nullptr;
  FilledBox* routeBadge_ = nullptr;
  Label* routeBadgeText_ = nullptr;
  Label* addressLabel_ = nullptr;
  Button* button_ = nullptr;
  QWidget* figures_ = nullptr;
  Label* latencyText_ = nullptr;
  Label* uptimeText_ = nullptr;
  Label* trafficText_ = nullptr;
  Label* errorText_ = nullptr;
};

class MenuBarPopoverView : public QWidget {
  Q_OBJECT

 public:
  using Action = std::function<void()>;

  static constexpr int kWidth = 330;
  static constexpr int kMaxListHeight = 280;

  MenuBarPopoverView(Services services, Action onOpenDashboard, Action onOpenSettings, Action onQuit,
                     QWidget* parent = nullptr);
  ~MenuBarPopoverView() override;

  // Recomputes every text, look and enabled state from the services.
  void render();

  // The sessions the engine holds in the live state, whether or not their
  // profile is still in the list.
  int activeBridgeCount() const;

  // The navigation presses.
  void openDashboard();
  void openSettings();
  void quit();

  MenuBarDeviceCardView* card(const std::string& id) const { return cards_->find(id); }
  // Whether the once-a-second render is running.
  bool isRefreshingLiveFigures() const { return liveTimer_.isActive(); }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build();
  void fitListHeight();
  void syncLiveTimer();

  Services services_;
  Action onOpenDashboard_;
  Action onOpenSettings_;
  Action onQuit_;
  Observations observations_;
  QTimer liveTimer_;

  Label* title_ = nullptr;
  FilledBox* countBadge_ = nullptr;
  Label* countText_ = nullptr;
  PulseIndicator* statusDot_ = nullptr;
  QScrollArea* list_ = nullptr;
  QWidget* listContent_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
  LiquidGlassCard* emptyState_ = nullptr;
  Label* emptyText_ = nullptr;
  Button* emptyButton_ = nullptr;
  Button* dashboardButton_ = nullptr;
  Button* settingsButton_ = nullptr;
  Button* quitButton_ = nullptr;
  std::unique_ptr<KeyedList<MenuBarDeviceCardView>> cards_;
};

}  // namespace quorvane::ui
