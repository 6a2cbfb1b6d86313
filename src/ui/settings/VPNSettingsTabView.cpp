/*
 * Shows the mesh-VPN peers the VPN service has detected, one PeerRowView per peer in a rounded,
 * scrolling panel, or an empty-state box when there are none. The tab builds its layout once;
 * render() runs at construction, on the VPN service's changes and when the handler is replaced. It
 * reconciles the rows against detectedPeers() by peer id through a KeyedList, creating rows for
 * new ids, updating kept ones and drawing a separator under all but the last. Each row points back
 * to the tab: the tab's handler decides whether the row shows its button, and a click goes through
 * selectPeer(), which checks peerBindingRefusal() again before calling the handler. rescan() only
 * starts the service's refresh; the spinner and rows change when the service publishes.
 */
#include "ui/settings/VPNSettingsTabView.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QScrollArea>

#include "model/ProfileRules.h"
#include "platform/Executors.h"
#include "ui/components/Button.h"
#include "ui/components/FilledBox.h"
#include "ui/components/Label.h"
#include "ui/components/LiquidGlassCard.h"
#include "ui/components/PulseIndicator.h"
#include "ui/components/Spinner.h"
#include "ui/components/SymbolImage.h"

namespace quorvane::ui {

namespace {

// The inset list's panel: the card surface's fill, clipped to a rounded
// rectangle of radius 12, with the rows scrolling inside.
class PeerListPanel : public QWidget {
 public:
  explicit PeerListPanel(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 12, 12);
    // Only filled, not stroked, so the area outside the rounded corners stays transparent.
    painter.fillPath(shape, LiquidGlassCard::look(isDark(this)).fill);
  }
};

}  // namespace

// --- a row ------------------------------------------------------------------------

PeerRowView::PeerRowView(Services services, VPNSettingsTabView* tab, VPNPeer peer, QWidget* parent)
    : QWidget(parent), services_(services), tab_(tab), peer_(std::move(peer)) {
  setObjectName(QStringLiteral("peerRow"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 8, 12, 8);
  auto* text = new QVBoxLayout();
  text->setSpacing(2);
  name_ = new Label(textFont(TextStyle::body, true), {Tone::primary}, "peerName", this);
  name_->setElided(true);
  detail_ = new Label(textFont(TextStyle::caption), {Tone::secondary}, "peerDetail", this);
  detail_->setElided(true);
  // The problem label stays hidden until render() finds a refusal to show.
  problem_ = makeProblemLabel("peerProblem", this);
  text->addWidget(name_);
  text->addWidget(detail_);
  text->addWidget(problem_);
  row->addLayout(text, 1);
  useButton_ = new Button(ButtonStyle::prominent, "useInDashboardButton", textFont(TextStyle::caption), this);
  connect(useButton_, &Button::clicked, this, [this] {
    // Without a tab the button does nothing.
    if (tab_) tab_->selectPeer(peer_);
  });
  row->addWidget(useButton_);
  // The dot sits in a slot as wide as its halo, so the buttons of online and
  // offline rows line up.
  auto* dotSlot = new QWidget(this);
  dotSlot->setFixedSize(14, 14);
  auto* slotLayout = new QHBoxLayout(dotSlot);
  slotLayout->setContentsMargins(0, 0, 0, 0);
  dot_ = new PulseIndicator(Tone::secondary, 7, false, dotSlot);
  dot_->setObjectName(QStringLiteral("peerDot"));
  slotLayout->addWidget(dot_, 0, Qt::AlignCenter);
  row->addWidget(dotSlot);
  // The labels and button are empty until this first render.
  render();
}

QString PeerRowView::detailLine(const VPNPeer& peer) {
  return QStringLiteral("IP: ") + qs(peer.ip) + QStringLiteral(" \u00B7 ") + qs(peer.os);
}

void PeerRowView::setPeer(VPNPeer peer) {
  // An equal peer causes no re-render here; the tab's update step calls render() itself
  // afterwards.
  if (peer == peer_) return;
  peer_ = std::move(peer);
  render();
}

void PeerRowView::setSeparator(bool separator) {
  // A repaint is scheduled only when the value actually changes.
  if (separator == separator_) return;
  separator_ = separator;
  update();
}

void PeerRowView::render() {
  name_->setPlainText(peer_.name);
  detail_->setPlainText(detailLine(peer_));
  useButton_->setLabel(lookup(services_, "vpn_tab.use_in_dashboard"));
  // The button is offered only when the row has a tab and that tab holds a non-empty handler.
  const bool offered = tab_ && static_cast<bool>(tab_->onSelectPeerForDashboard());
  useButton_->setVisible(offered);
  // A peer whose address the device list would not keep cannot be used.
  const auto refusal = peerBindingRefusal(peer_);
  useButton_->setEnabled(!refusal);
  // The reason is shown only when the button is offered, so rows without a handler never show it.
  problem_->setVisible(offered && refusal.has_value());
  if (refusal) problem_->setPlainText(lookup(services_, *refusal->textKey()));
  // Online peers get a green, pulsing dot; offline peers a steady secondary one.
  dot_->setTone(peer_.isOnline ? Tone::green : Tone::secondary);
  dot_->setPulsing(peer_.isOnline);
}

void PeerRowView::paintEvent(QPaintEvent*) {
  if (!separator_) return;
  QPainter painter(this);
  // A 1-pixel line along the bottom edge, inset 12 on each side like the row's margins; a 300-wide
  // row draws it from x 12, 276 wide.
  painter.fillRect(QRect(12, height() - 1, width() - 24, 1), color(Tone::separator, isDark(this)));
}

// --- the tab ------------------------------------------------------------------------

VPNSettingsTabView::VPNSettingsTabView(Services services, PeerHandler onSelectPeerForDashboard, QWidget* parent)
    : QWidget(parent), services_(services), onSelectPeer_(std::move(onSelectPeerForDashboard)) {
  setObjectName(QStringLiteral("vpnSettingsTab"));
  build();
  // The vpn flag makes the service's peer and scanning changes re-render the tab.
  observations_.observe(services_, [this] { render(); }, false, false, /*vpn=*/true);
  render();
}

VPNSettingsTabView::~VPNSettingsTabView() = default;

void VPNSettingsTabView::build() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(16);

  auto* header = new QHBoxLayout();
  auto* titles = new QVBoxLayout();
  titles->setSpacing(4);
  title_ = new Label(textFont(TextStyle::headline), {Tone::primary}, "vpnTitle", this);
  subtitle_ = new Label(textFont(TextStyle::caption), {Tone::secondary}, "vpnSubtitle", this);
  subtitle_->setWordWrap(true);
  titles->addWidget(title_);
  titles->addWidget(subtitle_);
  header->addLayout(titles, 1);
  rescanButton_ = new Button(ButtonStyle::bordered, "rescanButton", textFont(TextStyle::caption), this);
  rescanButton_->setSymbol(QStringLiteral("arrow.clockwise"));
  rescanButton_->setSpacing(4);
  connect(rescanButton_, &Button::clicked, this, [this] { rescan(); });
  header->addWidget(rescanButton_);
  column->addLayout(header);

  emptyState_ = new FilledBox(Paint{Tone::secondary, 0.04}, 12, 16, 16, 0, this);
  emptyState_->setObjectName(QStringLiteral("vpnEmptyState"));
  emptyState_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* emptyColumn = new QVBoxLayout();
  emptyColumn->setSpacing(12);
  emptyColumn->addStretch(1);
  emptyColumn->addWidget(new SymbolView(QStringLiteral("network.slash"), 36, {Tone::secondary}, emptyState_), 0,
                         Qt::AlignHCenter);
  emptyText_ = new Label(textFont(TextStyle::callout), {Tone::secondary}, "vpnEmptyText", emptyState_);
  emptyText_->setAlignment(Qt::AlignCenter);
  emptyText_->setWordWrap(true);
  emptyColumn->addWidget(emptyText_);
  emptyColumn->addStretch(1);
  emptyState_->row()->addLayout(emptyColumn, 1);
  // The empty state and the list both take stretch 1; render() shows exactly one of them.
  column->addWidget(emptyState_, 1);

  auto* panel = new PeerListPanel(this);
  panel->setObjectName(QStringLiteral("peerList"));
  auto* panelLayout = new QVBoxLayout(panel);
  panelLayout->setContentsMargins(0, 6, 0, 6);
  auto* scroll = new QScrollArea(panel);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The viewport does not paint, so the panel's rounded fill shows through behind the rows.
  scroll->viewport()->setAutoFillBackground(false);
  auto* rowsHolder = new QWidget(scroll);
  rowsHolder->setAutoFillBackground(false);
  listColumn_ = new QVBoxLayout(rowsHolder);
  listColumn_->setContentsMargins(0, 0, 0, 0);
  listColumn_->setSpacing(0);
  // The trailing stretch keeps the rows packed at the top of the list.
  listColumn_->addStretch(1);
  scroll->setWidget(rowsHolder);
  // Set after setWidget(), which turns it on.
  rowsHolder->setAutoFillBackground(false);
  useSlimScrollBars(scroll);
  panelLayout->addWidget(scroll);
  list_ = panel;
  column->addWidget(list_, 1);
  rows_ = std::make_unique<KeyedList<PeerRowView>>(listColumn_, 0);
}

void VPNSettingsTabView::setOnSelectPeerForDashboard(PeerHandler handler) {
  onSelectPeer_ = std::move(handler);
  // Re-rendering lets every row show or hide its button for the new handler.
  render();
}

void VPNSettingsTabView::rescan() {
  // Without a VPN service there is nothing to refresh.
  if (!services_.vpn) return;
  // The spinner and the list follow the service's published values.
  asio::co_spawn(mainExecutor(), services_.vpn->refreshAllPeers(), asio::detached);
}

void VPNSettingsTabView::selectPeer(const VPNPeer& peer) {
  // Checks the refusal again, so a direct call cannot hand an unbindable peer to the handler even
  // though its button is disabled.
  if (onSelectPeer_ && !peerBindingRefusal(peer)) onSelectPeer_(peer);
}

void VPNSettingsTabView::render() {
  // A static empty vector gives the reference below something to bind to when there is no service.
  static const std::vector<VPNPeer> none;
  const auto& peers = services_.vpn ? services_.vpn->detectedPeers() : none;
  const bool scanning = services_.vpn && services_.vpn->isScanning();

  title_->setPlainText(lookup(services_, "vpn_tab.title"));
  subtitle_->setPlainText(lookup(services_, "vpn_tab.subtitle"));
  rescanButton_->setLabel(lookup(services_, "vpn_tab.rescan"));
  rescanButton_->setBusy(scanning, Spinner::diameterFor(Spinner::ControlSize::small, 0.6));
  emptyText_->setPlainText(lookup(services_, "vpn_tab.empty"));
  emptyState_->setVisible(peers.empty());
  list_->setVisible(!peers.empty());

  rows_->reconcile(
      peers, [](const VPNPeer& p) { return p.id; },
      [this](const VPNPeer& p) { return new PeerRowView(services_, this, p, listColumn_->parentWidget()); },
      [](PeerRowView* row, const VPNPeer& p) {
        row->setPeer(p);
        // Rendered even when setPeer() saw an equal peer, so looked-up texts and button visibility
        // follow language and handler changes.
        row->render();
      });
  const auto& ids = rows_->keys();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Every row but the last gets a separator: with three ids the first two draw one and the third
    // does not.
    if (auto* row = rows_->find(ids[i])) row->setSeparator(i + 1 < ids.size());
  }
}

}  // namespace quorvane::ui
