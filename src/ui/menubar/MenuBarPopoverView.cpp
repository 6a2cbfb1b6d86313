/*
 * Builds the tray panel and its device cards and keeps both in step with the engine. The panel's
 * render() reads the device list and the engine, reconciles one card per profile by id and lets
 * each card's render() choose one of four looks. A card's press starts or stops its bridge as a
 * task on the main executor; PanelBridgeTaskDone logs a failure to run and, for a stop, clears the
 * card's stopping flag. A one-second timer re-renders while the panel is visible and a card shows
 * figures, and the list's height is refitted whenever its content re-lays out.
 */
#include "ui/menubar/MenuBarPopoverView.h"

#include <asio/co_spawn.hpp>

#include <QtCore/QEvent>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QScrollArea>

#include <exception>

#include "model/QuorvaneLogger.h"
#include "platform/Executors.h"
#include "ui/components/Button.h"
#include "ui/components/FilledBox.h"
#include "ui/components/Label.h"
#include "ui/components/PulseIndicator.h"
#include "ui/components/Spinner.h"
#include "ui/components/SymbolImage.h"
#include "ui/dashboard/MainDashboardState.h"

namespace quorvane::ui {

namespace {

// A start or stop pressed in the panel: the outcome shows through the
// engine's published state, so only a failure to run at all is logged. A stop
// also hands its end back to the card that pressed it, if it still exists.
struct PanelBridgeTaskDone {
  // May be null; logBridgeTaskFailure receives it together with the task's exception.
  QuorvaneLogger* logger;
  // Guarded pointer: it becomes null if the card is destroyed before the stop ends, so the
  // completion never reaches a deleted card. Start tasks leave it empty.
  QPointer<MenuBarDeviceCardView> stoppingCard;
  void operator()(std::exception_ptr failure) const {
    // The card is re-enabled before the failure is logged, so a failed stop still frees its
    // button.
    if (stoppingCard) stoppingCard->finishStop();
    logBridgeTaskFailure(logger, failure);
  }
};

// Zero margins so nested rows add no space beyond what each caller passes as spacing.
QHBoxLayout* row(int spacing) {
  auto* layout = new QHBoxLayout();
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

}  // namespace

// Always divides by 1024 and keeps one decimal, whatever the size: 2621440 bytes gives 2560.0 KB.
QString trafficFigure(std::int64_t bytes) {
  return qs(formatText("%.1f KB", {static_cast<double>(bytes) / 1024.0}));
}

// --- device card -------------------------------------------------------------------

MenuBarDeviceCardView::MenuBarDeviceCardView(Services services, PairedDevice device, QWidget* parent)
    : LiquidGlassCard(10, 8, parent), services_(services), device_(std::move(device)) {
  setObjectName(QStringLiteral("popoverCard"));
  // Every child widget is created first, because render() writes into all of them.
  build();
  render();
}

void MenuBarDeviceCardView::build() {
  auto* column = new QVBoxLayout();
  column->setContentsMargins(8, 8, 8, 8);
  column->setSpacing(6);
  contentLayout()->addLayout(column);

  auto* top = row(8);
  // The initial symbol; render() swaps it for the route symbol each time.
  routeIcon_ = new SymbolView(QStringLiteral("iphone.gen3"), 16, {Tone::blue}, this);
  routeIcon_->setObjectName(QStringLiteral("routeIcon"));
  routeIcon_->setFixedWidth(24);
  top->addWidget(routeIcon_);

  auto* identity = new QVBoxLayout();
  identity->setSpacing(2);
  auto* names = row(4);
  nameLabel_ = new Label(systemFont(13, QFont::Bold), {Tone::primary}, "nameLabel", this);
  nameLabel_->setElided(true);
  names->addWidget(nameLabel_, 0);
  modelLabel_ = new Label(systemFont(10), {Tone::secondary}, "modelLabel", this);
  modelLabel_->setElided(true);
  // The model takes what the name leaves; the name gives way only after it.
  modelLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  names->addWidget(modelLabel_, 1);
  identity->addLayout(names);

  auto* route = row(4);
  routeBadge_ = new FilledBox(Paint{Tone::blue, 0.12}, 3, 4, 1, 0, this);
  routeBadge_->setObjectName(QStringLiteral("routeBadge"));
  // The text is a child of the badge, so it moves and hides with it.
  routeBadgeText_ = new Label(systemFont(9, QFont::Bold), {Tone::blue}, "routeBadgeText", routeBadge_);
  routeBadge_->row()->addWidget(routeBadgeText_);
  route->addWidget(routeBadge_, 0);
  addressLabel_ = new Label(systemFont(10, QFont::Normal, true), {Tone::secondary}, "addressLabel", this);
  addressLabel_->setElided(true);
  route->addWidget(addressLabel_, 1);
  identity->addLayout(route);
  top->addLayout(identity, 1);

  // One button serves all four looks; render() changes its symbol, label, tint and enabled state.
  button_ = new Button(ButtonStyle::prominent, "startStopButton", systemFont(11, QFont::Bold), this);
  button_->setPadding(QMargins(8, 4, 8, 4));
  button_->setSpacing(4);
  connect(button_, &Button::clicked, this, [this] { press(); });
  top->addWidget(button_);
  column->addLayout(top);

  // Figures sit in their own container so one setVisible() shows or hides the whole row, and
  // showsLiveFigures() reads that visibility.
  figures_ = new QWidget(this);
  figures_->setObjectName(QStringLiteral("liveFigures"));
  auto* figureRow = new QHBoxLayout(figures_);
  figureRow->setContentsMargins(0, 1, 0, 0);
  figureRow->setSpacing(10);
  const QFont figureFont = systemFont(9, QFont::DemiBold, true);
  latencyText_ = new Label(figureFont, {Tone::blue}, "latencyText", figures_);
  uptimeText_ = new Label(figureFont, {Tone::blue}, "uptimeText", figures_);
  trafficText_ = new Label(figureFont, {Tone::blue}, "trafficText", figures_);
  figureRow->addWidget(latencyText_);
  figureRow->addWidget(uptimeText_);
  figureRow->addWidget(trafficText_);
  figureRow->addStretch(1);
  column->addWidget(figures_);

  // Hidden by render() whenever there is no message, so an idle card without an error takes no
  // extra height.
  errorText_ = new Label(systemFont(10), {Tone::red}, "errorText", this);
  errorText_->setElided(true);
  column->addWidget(errorText_);
}

void MenuBarDeviceCardView::setDevice(PairedDevice device) {
  // A profile with another id is ignored, so a card never changes whose card it is. No render
  // happens here; the caller renders afterwards.
  if (device.id != device_.id) return;
  device_ = std::move(device);
}

MenuBarDeviceCardView::Look MenuBarDeviceCardView::look() const {
  const auto& bridges = *services_.bridges;
  const bool live = bridges.isBridgeLive(device_.id);
  // A session in the pairing state counts as starting as well as one the engine lists as starting.
  const bool starting = bridges.startingDeviceIDs().count(device_.id) > 0 ||
                        bridges.bridgeState(device_.id).kind() == BridgeState::Kind::pairing;
  // Order matters: starting is checked before live, so a bridge that is both shows the busy look.
  // sameNetwork applies only when neither holds.
  if (starting) return Look::starting;
  if (live) return Look::live;
  // The engine refuses a phone it sees on this machine's own network; the
  // card says so instead of offering a start that does nothing.
  if (services_.devices && services_.devices->locallyVisibleBonjourUDIDs().count(device_.udid) > 0) {
    return Look::sameNetwork;
  }
  return Look::idle;
}

bool MenuBarDeviceCardView::showsLiveFigures() const { return !figures_->isHidden(); }

void MenuBarDeviceCardView::render() {
  const Look current = look();
  // Read separately from the look, because a live bridge that is also starting is tinted orange by
  // the look but still reports its figures below.
  const bool live = services_.bridges->isBridgeLive(device_.id);

  // Orange while starting, green while live, blue otherwise, including the same-network look.
  Tone iconTone = Tone::blue;
  if (current == Look::starting) {
    iconTone = Tone::orange;
  } else if (live) {
    iconTone = Tone::green;
  }
  routeIcon_->setSymbol(device_.isLAN() ? QStringLiteral("wifi") : QStringLiteral("iphone.gen3"));
  routeIcon_->setPaint({iconTone});

  // Narrow cards cut the name and the address short; the tooltip has them whole.
  nameLabel_->setPlainText(device_.name);
  nameLabel_->setToolTip(plainToolTip(qs(device_.name)));
  modelLabel_->setPlainText(device_.marketingName);
  if (device_.isLAN()) {
    routeBadge_->setFill(Paint{Tone::green, 0.18});
    routeBadgeText_->setPaint({Tone::green});
    routeBadgeText_->setPlainText(QStringLiteral("LAN"));
  } else {
    routeBadge_->setFill(Paint{Tone::blue, 0.12});
    routeBadgeText_->setPaint({Tone::blue});
    routeBadgeText_->setPlainText(qs(rawValue(device_.vpnProvider)));
  }
  const std::string address = device_.effectiveIP();
  // Without an address the card shows the looked-up no-address text; otherwise the address and the
  // target port joined by a colon.
  addressLabel_->setPlainText(address.empty() ? lookup(services_, "menu.no_ip")
                                              : qs(address) + QLatin1Char(':') + QString::number(device_.targetPort));
  // The tooltip copies the label's own text, so it also carries the no-address text when that is
  // shown.
  addressLabel_->setToolTip(plainToolTip(addressLabel_->text()));

  QString tooltip;
  switch (current) {
    case Look::starting:
      // The spinner stands in for the symbol and the button stays disabled until the engine leaves
      // the starting state.
      button_->setBusy(true, Spinner::diameterFor(Spinner::ControlSize::mini, 0.75));
      button_->setLabel(lookup(services_, "menu.starting"));
      button_->setTint(Tone::orange);
      button_->setEnabled(false);
      break;
    case Look::live:
      button_->setBusy(false);
      button_->setSymbol(QStringLiteral("stop.fill"));
      button_->setLabel(lookup(services_, "menu.stop_short"));
      button_->setTint(Tone::red);
      // Disabled while a stop pressed here is running, so repeated presses send no second stop.
      button_->setEnabled(!stopping_);
      break;
    case Look::sameNetwork:
      button_->setBusy(false);
      button_->setSymbol(QStringLiteral("wifi.circle.fill"));
      button_->setLabel(lookup(services_, "device.same_net_button"));
      button_->setTint(Tone::green);
      button_->setEnabled(false);
      tooltip = lookup(services_, "device.same_net_notice");
      break;
    case Look::idle:
      button_->setBusy(false);
      button_->setSymbol(QStringLiteral("play.fill"));
      button_->setLabel(lookup(services_, "menu.start_short"));
      button_->setTint(Tone::blue);
      // Enabled only when the raw address has something besides blanks; the no-address label text
      // does not count.
      button_->setEnabled(!trimWhitespaceAndNewlines(address).empty());
      break;
  }
  // Cleared in every look except same-network, so an old notice does not linger.
  button_->setToolTip(tooltip);

  std::optional<BridgeTelemetry> figures;
  // Figures are asked for only when live; the engine may still return none, and the row then stays
  // hidden.
  if (live) figures = services_.bridges->sessionTelemetry(device_.id);
  // This visibility is what showsLiveFigures() and so the panel's one-second timer depend on.
  figures_->setVisible(figures.has_value());
  if (figures) {
    latencyText_->setPlainText(lookup(services_, "menu.latency_label", figures->pingRTTMs));
    uptimeText_->setPlainText(lookup(services_, "menu.uptime_label", figures->uptimeFormatted()));
    trafficText_->setPlainText(trafficFigure(figures->bytesTransferred));
  }

  // A failed start leaves the card idle; its reason stays until the next start.
  QString error;
  if (current == Look::idle) {
    const auto& errors = services_.bridges->deviceErrorMessages();
    if (auto it = errors.find(device_.id); it != errors.end()) {
      // Only the idle look shows the engine's failure text; starting, live and same-network cards
      // clear it.
      error = lookup(services_, "device.start_failed_prefix", it->second);
    }
  }
  errorText_->setPlainText(error);
  errorText_->setToolTip(plainToolTip(error));
  // Hidden whenever the message is empty, so the line takes no room.
  errorText_->setVisible(!error.isEmpty());
}

void MenuBarDeviceCardView::press() {
  auto& bridges = *services_.bridges;
  // Empty card pointer: completing a start never touches the card.
  const PanelBridgeTaskDone done{services_.logger, {}};
  // The live test comes before the look, so a press on a live bridge always means stop.
  if (bridges.isBridgeLive(device_.id)) {
    if (stopping_) return;
    stopping_ = true;
    // Renders right after setting the flag, which disables the button before the stop task begins.
    render();
    asio::co_spawn(mainExecutor(), bridges.stopBridge(device_.id),
                   PanelBridgeTaskDone{services_.logger, QPointer<MenuBarDeviceCardView>(this)});
    return;
  }
  const Look current = look();
  // Ignores presses while starting or on the same network, and when the address is blank.
  if (current != Look::idle || !button_->isEnabled()) return;
  asio::co_spawn(mainExecutor(), bridges.startBridge(device_), done);
}

void MenuBarDeviceCardView::finishStop() {
  // Clears the flag and re-renders so the button reflects the engine's state after the stop.
  stopping_ = false;
  render();
}

// --- panel -----------------------------------------------------------------------

MenuBarPopoverView::MenuBarPopoverView(Services services, Action onOpenDashboard, Action onOpenSettings,
                                       Action onQuit, QWidget* parent)
    : QWidget(parent),
      services_(services),
      onOpenDashboard_(std::move(onOpenDashboard)),
      onOpenSettings_(std::move(onOpenSettings)),
      onQuit_(std::move(onQuit)) {
  setObjectName(QStringLiteral("menuBarPopover"));
  // Fixed width; fitListHeight() assumes this width minus the stack's 14-pixel margins on both
  // sides.
  setFixedWidth(kWidth);
  build();
  // The timer is configured here but not started; syncLiveTimer() starts it only while the panel
  // is visible and some card shows figures.
  liveTimer_.setInterval(1000);
  connect(&liveTimer_, &QTimer::timeout, this, [this] { render(); });
  // Re-renders on changes to devices and bridges, not to the VPN.
  observations_.observe(
      services_, [this] { render(); }, /*devices=*/true, /*bridges=*/true, /*vpn=*/false);
  // The first render fills every text before the panel is ever shown.
  render();
}

MenuBarPopoverView::~MenuBarPopoverView() = default;

void MenuBarPopoverView::build() {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(14, 14, 14, 14);
  stack->setSpacing(12);

  auto* header = row(6);
  header->setContentsMargins(0, 0, 0, 2);
  auto* brand = row(8);
  auto* icon = new SymbolView(QStringLiteral("iphone.gen3.radiowaves.left.and.right"),
                              symbolSizeForFont(textFont(TextStyle::headline)), {Tone::blue}, this);
  brand->addWidget(icon);
  title_ = new Label(textFont(TextStyle::headline), {Tone::primary}, "title", this);
  brand->addWidget(title_);
  header->addLayout(brand);
  header->addStretch(1);
  // Shown only while at least one session is live; render() sets its visibility and text.
  countBadge_ = new FilledBox(Paint{Tone::green, 0.15}, FilledBox::capsule, 6, 2, 0, this);
  countBadge_->setObjectName(QStringLiteral("countBadge"));
  countText_ = new Label(systemFont(10, QFont::Bold), {Tone::green}, "countText", countBadge_);
  countBadge_->row()->addWidget(countText_);
  header->addWidget(countBadge_);
  statusDot_ = new PulseIndicator(Tone::secondary, 8, false, this);
  statusDot_->setObjectName(QStringLiteral("statusDot"));
  header->addWidget(statusDot_);
  stack->addLayout(header);

  list_ = new QScrollArea(this);
  list_->setObjectName(QStringLiteral("deviceList"));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setWidgetResizable(true);
  list_->viewport()->setAutoFillBackground(false);
  // Created without a parent; setWidget() below puts it under the scroll area.
  listContent_ = new QWidget();
  listContent_->setAutoFillBackground(false);
  listLayout_ = new QVBoxLayout(listContent_);
  // Room below the last card for its shadow, which the list would cut off.
  listLayout_->setContentsMargins(0, 0, 0, 6);
  listLayout_->setSpacing(8);
  // The stretch keeps cards packed at the top when the list is taller than its cards.
  listLayout_->addStretch(1);
  list_->setWidget(listContent_);
  // A card that grows or shrinks (its figures come and go) re-lays the list
  // out later; the list's height follows then.
  listContent_->installEventFilter(this);
  // The second argument is passed as 0 alongside the layout that starts with one stretch item; its
  // meaning is not shown here.
  cards_ = std::make_unique<KeyedList<MenuBarDeviceCardView>>(listLayout_, 0);
  stack->addWidget(list_);

  // Shown instead of the list when there are no profiles.
  emptyState_ = new LiquidGlassCard(12, 12, this);
  emptyState_->setObjectName(QStringLiteral("emptyState"));
  auto* empty = new QVBoxLayout();
  empty->setContentsMargins(0, 16, 0, 16);
  empty->setSpacing(8);
  emptyState_->contentLayout()->addLayout(empty);
  auto* emptyIcon = new SymbolView(QStringLiteral("iphone.slash"), symbolSizeForFont(textFont(TextStyle::title2)),
                                   {Tone::secondary}, emptyState_);
  empty->addWidget(emptyIcon, 0, Qt::AlignHCenter);
  emptyText_ = new Label(textFont(TextStyle::caption), {Tone::secondary}, "emptyText", emptyState_);
  emptyText_->setAlignment(Qt::AlignHCenter);
  emptyText_->setWordWrap(true);
  empty->addWidget(emptyText_);
  emptyButton_ = new Button(ButtonStyle::bordered, "emptyDashboardButton", textFont(TextStyle::caption), emptyState_);
  // Takes the same path as the footer's dashboard button, so the dashboard tab is chosen first
  // here as well.
  connect(emptyButton_, &Button::clicked, this, [this] { openDashboard(); });
  empty->addWidget(emptyButton_, 0, Qt::AlignHCenter);
  stack->addWidget(emptyState_);

  stack->addWidget(new Divider(this));

  auto* footer = row(6);
  dashboardButton_ = new Button(ButtonStyle::borderless, "dashboardButton", textFont(TextStyle::caption), this);
  connect(dashboardButton_, &Button::clicked, this, [this] { openDashboard(); });
  settingsButton_ = new Button(ButtonStyle::borderless, "settingsButton", textFont(TextStyle::caption), this);
  connect(settingsButton_, &Button::clicked, this, [this] { openSettings(); });
  quitButton_ = new Button(ButtonStyle::borderless, "quitButton", textFont(TextStyle::caption), this);
  quitButton_->setContentPaint(Paint{Tone::secondary});
  connect(quitButton_, &Button::clicked, this, [this] { quit(); });
  footer->addWidget(dashboardButton_);
  footer->addStretch(1);
  footer->addWidget(settingsButton_);
  footer->addStretch(1);
  footer->addWidget(quitButton_);
  stack->addLayout(footer);
}

int MenuBarPopoverView::activeBridgeCount() const {
  int count = 0;
  // Counts sessions in the live state; starting or failed ones do not count.
  for (const auto& [id, state] : services_.bridges->sessionStates()) {
    if (state.isLive()) ++count;
  }
  return count;
}

void MenuBarPopoverView::render() {
  title_->setPlainText(lookup(services_, "header.title"));
  const int active = activeBridgeCount();
  // The badge is hidden at zero, and its text is looked up only when it is shown.
  countBadge_->setVisible(active > 0);
  if (active > 0) countText_->setPlainText(lookup(services_, "menu.active_count", active));
  const bool engineLive = services_.bridges->state().isLive();
  // Follows the engine's overall state, not any single session: a green pulsing dot only while the
  // engine is live.
  statusDot_->setTone(engineLive ? Tone::green : Tone::secondary);
  statusDot_->setPulsing(engineLive);

  const auto& devices = services_.devices->devices();
  // A copy of the services is taken so the card factory below captures it by value.
  const Services services = services_;
  // The lambdas give each card's key (the profile id), build a card for a new profile inside the
  // list's content widget, and refresh an existing card with the current profile before rendering
  // it.
  cards_->reconcile(
      devices, [](const PairedDevice& d) { return d.id; },
      [this, services](const PairedDevice& d) { return new MenuBarDeviceCardView(services, d, listContent_); },
      [](MenuBarDeviceCardView* card, const PairedDevice& d) {
        card->setDevice(d);
        card->render();
      });
  // Exactly one of the list and the empty state is visible, depending on whether any profile
  // exists.
  list_->setVisible(!devices.empty());
  emptyState_->setVisible(devices.empty());
  // Runs after reconciling, so the height reflects the cards just added or removed.
  fitListHeight();

  emptyText_->setPlainText(lookup(services_, "menu.empty_devices"));
  emptyButton_->setLabel(lookup(services_, "menu.open_dashboard_add"));
  dashboardButton_->setLabel(lookup(services_, "menu.open_dashboard"));
  settingsButton_->setLabel(lookup(services_, "menu.open_settings"));
  quitButton_->setLabel(lookup(services_, "menu.quit"));
  // Last, because it reads the figure visibility each card set during reconcile.
  syncLiveTimer();
}

// The list is as tall as its cards, up to the most the panel allows; beyond
// that it scrolls.
void MenuBarPopoverView::fitListHeight() {
  // Skipped when there are no profiles, which keeps the old height until the list shows again.
  if (list_->isHidden()) return;
  listLayout_->activate();
  // 330 minus the 14-pixel margins on each side leaves 302 pixels for the cards.
  const int width = kWidth - 28;
  const int content = listLayout_->hasHeightForWidth() ? listLayout_->totalHeightForWidth(width)
                                                       : listContent_->sizeHint().height();
  // Clamped to 280: content of 400 pixels gets a 280-pixel list, scrolling inside the scroll area.
  list_->setFixedHeight(std::min(content, kMaxListHeight));
}

bool MenuBarPopoverView::eventFilter(QObject* watched, QEvent* event) {
  // A card whose figures or error line appear or vanish triggers a layout request on the content,
  // and the height is refitted then.
  if (watched == listContent_ && event->type() == QEvent::LayoutRequest) fitListHeight();
  // Events go on to the base handler unchanged; the filter only observes.
  return QWidget::eventFilter(watched, event);
}

void MenuBarPopoverView::syncLiveTimer() {
  bool anyFigures = false;
  for (const auto& id : cards_->keys()) {
    if (auto* card = cards_->find(id); card && card->showsLiveFigures()) anyFigures = true;
  }
  if (anyFigures && isVisible()) {
    // Not restarted if already running, so the one-second rhythm is kept across renders.
    if (!liveTimer_.isActive()) liveTimer_.start();
  } else {
    // Stops when no card shows figures or the panel is hidden, so nothing renders in the
    // background.
    liveTimer_.stop();
  }
}

void MenuBarPopoverView::openDashboard() {
  // The tab is set even when no callback is installed.
  MainDashboardState::shared().selectedTab.set(DashboardTab::dashboard);
  if (onOpenDashboard_) onOpenDashboard_();
}

void MenuBarPopoverView::openSettings() {
  MainDashboardState::shared().selectedTab.set(DashboardTab::settings);
  if (onOpenSettings_) onOpenSettings_();
}

void MenuBarPopoverView::quit() {
  // Only forwards to the owner's callback; nothing is torn down here.
  if (onQuit_) onQuit_();
}

void MenuBarPopoverView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Re-renders when shown, which also starts the live timer now that the panel is visible.
  render();
}

void MenuBarPopoverView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Stops the timer directly on hide, without waiting for the next render.
  liveTimer_.stop();
}

}  // namespace quorvane::ui
