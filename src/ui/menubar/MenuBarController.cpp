/*
 * Runs the tray icon and its popup panel. setup() creates the icon, the panel window and its view,
 * and subscribes to the bridge engine. Engine changes are coalesced into one icon update per
 * event-loop pass. A tray click toggles the panel, placed next to the icon and kept on the screen.
 * teardown() undoes setup and is called from the destructor and from the quit action; deletions
 * are deferred because quit runs inside a panel button.
 */
#include "ui/menubar/MenuBarController.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <QtGui/QCursor>
#include <QtGui/QGuiApplication>
#include <QtGui/QIcon>
#include <QtGui/QKeyEvent>
#include <QtGui/QScreen>
#include <QtWidgets/QSystemTrayIcon>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "model/QuorvaneLogger.h"
#include "services/SharedServices.h"
#include "ui/components/SymbolImage.h"
#include "ui/components/Theme.h"
#include "ui/menubar/MenuBarPopoverView.h"

namespace quorvane::ui {

namespace {

// Room between the icon and the panel.
constexpr int kGap = 4;

// The symbol drawn for the tray at the sizes trays ask for. A tray does not
// tell its background, and a panel's colour need not follow the application's
// palette (a light tray beside dark windows, or the reverse): the product's
// blue reads on light and dark panels alike.
QIcon trayIcon(const QString& symbol) {
  const QColor tint = color(Tone::blue, false);
  QIcon icon;
  // Pixmaps are drawn at several sizes so the tray can pick a sharp one.
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(symbolPixmap(symbol, size, tint));
  return icon;
}

}  // namespace

// --- the panel's window -------------------------------------------------------

MenuBarPopover::MenuBarPopover(QWidget* parent) : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint) {
  setObjectName(QStringLiteral("menuBarPopoverWindow"));
  setAutoFillBackground(true);
  setFrameShape(QFrame::Box);
  setLineWidth(1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(1, 1, 1, 1);
  // A fixed-size constraint makes the window follow its content's size hint.
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

void MenuBarPopover::showBeside(const QRect& anchor) {
  anchor_ = anchor;
  // The panel is sized before placing, so the position uses its real size.
  adjustSize();
  place();
  show();
  raise();
  activateWindow();
}

void MenuBarPopover::place() {
  QScreen* screen = QGuiApplication::screenAt(anchor_.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  // With no screen at all, the panel shows wherever it already is.
  if (!screen) return;
  move(popoverPosition(anchor_, size(), screen->availableGeometry()));
}

void MenuBarPopover::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  // When the content resizes the open panel, it is placed again so it stays beside the icon and on
  // screen.
  if (isVisible()) place();
}

void MenuBarPopover::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QFrame::keyPressEvent(event);
}

QPoint popoverPosition(const QRect& anchor, const QSize& size, const QRect& available) {
  int x = anchor.center().x() - size.width() / 2;
  const bool upperHalf = anchor.center().y() < available.center().y();
  // An icon in the upper half of the screen opens the panel below it; one in the lower half opens
  // it above.
  int y = upperHalf ? anchor.bottom() + 1 + kGap : anchor.top() - kGap - size.height();
  // Example: an anchor from x=990 to 1009 gives a centre of 999, and a 300-wide panel starts at
  // x=849. std::max pins a panel wider than the screen to the left edge instead of passing clamp a
  // reversed range.
  x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - size.width()));
  y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - size.height()));
  return {x, y};
}

const char* statusSymbolName(const BridgeState& state) {
  switch (state.kind()) {
    case BridgeState::Kind::pairing:
      return "antenna.radiowaves.left.and.right";
    case BridgeState::Kind::active:
      return "bolt.horizontal.circle.fill";
    case BridgeState::Kind::error:
      return "exclamationmark.triangle";
    case BridgeState::Kind::off:
      break;
  }
  return "iphone.gen3.radiowaves.left.and.right";
}

// --- controller --------------------------------------------------------------------

MenuBarController& MenuBarController::shared() {
  // Created on the first call and kept for the rest of the process.
  static auto* controller = new MenuBarController(sharedServices());
  return *controller;
}

MenuBarController::Callback MenuBarController::defaultTerminationRequest() {
  return [] { QCoreApplication::quit(); };
}

MenuBarController::MenuBarController(Services services, Callback requestTermination)
    : services_(services), requestTermination_(std::move(requestTermination)) {}

MenuBarController::~MenuBarController() {
  teardown();
}

void MenuBarController::setup() {
  // A second call does nothing while the icon exists.
  if (statusItem_) return;

  // The missing-tray warning is logged at most once per controller.
  if (!QSystemTrayIcon::isSystemTrayAvailable() && !toldNoTray_) {
    toldNoTray_ = true;
    if (services_.logger) {
      services_.logger->log(LogLevel::warning, LogCategory::system,
                            "No system tray on this desktop; Quorvane is used from its main window.");
    }
  }

  statusItem_ = new QSystemTrayIcon(this);
  symbol_ = QString::fromLatin1(statusSymbolName(BridgeState::off()));
  statusItem_->setIcon(trayIcon(symbol_));
  statusItem_->setToolTip(QString());
  connect(statusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) statusItemClicked();
  });
  // Shown also without a tray: Qt puts the icon in place once one appears.
  statusItem_->show();

  // The panel callbacks capture a guarded pointer, so they skip the controller's part once it is
  // deleted.
  const QPointer<MenuBarController> self(this);
  // The quit callback keeps its own copy of the termination callback, so it can still call it
  // after teardown.
  const Callback terminate = requestTermination_;
  // The panel has no parent; teardown() is what deletes it.
  popover_ = new MenuBarPopover();
  view_ = new MenuBarPopoverView(
      services_,
      [self] {
        if (self && self->popover_) self->closePopover();
        if (self && self->onOpenDashboard_) self->onOpenDashboard_();
      },
      [self] {
        if (self && self->popover_) self->closePopover();
        if (self && self->onOpenSettings_) self->onOpenSettings_();
      },
      [self, terminate] {
        if (self && self->popover_) self->closePopover();
        if (self) self->teardown();
        if (terminate) terminate();
      },
      popover_);
  popover_->layout()->addWidget(view_);

  if (services_.bridges) {
    cancellables_.push_back(services_.bridges->observe([self] {
      if (self) self->scheduleIconUpdate();
    }));
  }
  // The first delivery: the symbol follows the engine from the first pass of
  // the event loop on.
  scheduleIconUpdate();
}

void MenuBarController::teardown() {
  cancellables_.clear();
  if (popover_) {
    popover_->hide();
    // The quit action runs inside a button of the panel: delete it later.
    popover_->deleteLater();
    popover_ = nullptr;
    view_ = nullptr;
  }
  if (statusItem_) {
    statusItem_->hide();
    statusItem_->deleteLater();
    statusItem_ = nullptr;
    symbol_.clear();
  }
}

bool MenuBarController::isPopoverShown() const { return popover_ && popover_->isVisible(); }

void MenuBarController::closePopover() {
  if (popover_) popover_->hide();
}

void MenuBarController::statusItemClicked() {
  if (!statusItem_ || !popover_) return;
  if (popover_->isVisible()) {
    closePopover();
    return;
  }
  QRect anchor = statusItem_->geometry();
  // A tray that does not tell where the icon is (a status-notifier host):
  // the pointer has just clicked it.
  if (!anchor.isValid() || anchor.isEmpty()) anchor = QRect(QCursor::pos(), QSize(1, 1));
  popover_->showBeside(anchor);
  if (view_) view_->setFocus(Qt::PopupFocusReason);
}

void MenuBarController::scheduleIconUpdate() {
  if (iconUpdateQueued_) return;
  iconUpdateQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    iconUpdateQueued_ = false;
    // Once teardown has cleared the subscriptions, a queued update does nothing.
    if (cancellables_.empty() || !services_.bridges) return;
    updateStatusIcon(services_.bridges->state());
  });
}

void MenuBarController::updateStatusIcon(const BridgeState& state) {
  if (!statusItem_) return;
  const QString symbol = QString::fromLatin1(statusSymbolName(state));
  // The icon is redrawn only when the symbol changes, so repeated engine notifications with the
  // same state cost nothing.
  if (symbol == symbol_) return;
  symbol_ = symbol;
  statusItem_->setIcon(trayIcon(symbol_));
}

}  // namespace quorvane::ui
