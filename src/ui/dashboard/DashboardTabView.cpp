/*
 * Builds the dashboard's scrolling column and keeps its device cards in step with the device list.
 * The constructor stacks the header, a keyed list of cards inserted from layout index 1, the
 * diagnostics panel, the help card and a closing stretch, then subscribes reconcileCards to the
 * device list. Each card writes its edits back through updateDeviceProfile and reports a deletion
 * by id through the handlers.
 */
#include "ui/dashboard/DashboardTabView.h"

#include <QtWidgets/QBoxLayout>

#include "ui/dashboard/DeviceRowCardView.h"
#include "ui/dashboard/DevicesSectionHeader.h"
#include "ui/dashboard/DiagnosticsPanel.h"
#include "ui/dashboard/TroubleshootingHelpCard.h"

namespace quorvane::ui {

DashboardTabView::DashboardTabView(Services services, Published<bool>& showLogs, Handlers handlers, QWidget* parent)
    : QScrollArea(parent), services_(services), handlers_(std::move(handlers)) {
  setObjectName(QStringLiteral("dashboardTab"));
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  viewport()->setAutoFillBackground(false);

  auto* content = new QWidget(this);
  content->setObjectName(QStringLiteral("dashboardColumn"));
  content->setAutoFillBackground(false);
  column_ = new QVBoxLayout(content);
  column_->setContentsMargins(24, 24, 24, 24);
  column_->setSpacing(20);

  // The header's add button forwards to the handler only when one was given.
  header_ = new DevicesSectionHeader(services_, [this] {
    if (handlers_.onAddDevice) handlers_.onAddDevice();
  }, content);
  column_->addWidget(header_);
  // The cards go between the header and the diagnostics panel.
  cards_ = std::make_unique<KeyedList<DeviceRowCardView>>(column_, 1);
  diagnostics_ = new DiagnosticsPanel(services_, &showLogs, content);
  column_->addWidget(diagnostics_);
  help_ = new TroubleshootingHelpCard(services_, content);
  column_->addWidget(help_);
  column_->addStretch(1);
  setWidget(content);
  // Set after setWidget(), which turns it on.
  content->setAutoFillBackground(false);
  useSlimScrollBars(this);

  // Without a device service nothing is observed, and the call below builds an empty card list.
  if (services_.devices) observations_.add(services_.devices->observe([this] { reconcileCards(); }));
  reconcileCards();
}

DashboardTabView::~DashboardTabView() = default;

void DashboardTabView::reconcileCards() {
  // A static empty list gives the reference something to bind to when there is no device service.
  static const std::vector<PairedDevice> none;
  const auto& devices = services_.devices ? services_.devices->devices() : none;
  QWidget* content = widget();
  cards_->reconcile(
      devices, [](const PairedDevice& d) { return d.id; },
      [this, content](const PairedDevice& d) {
        // The id is copied so the delete callback still has it after d, a reference into the list,
        // is gone.
        const std::string id = d.id;
        auto* card = new DeviceRowCardView(
            services_, d,
            [this](PairedDevice profile) {
              if (services_.devices) services_.devices->updateDeviceProfile(std::move(profile));
            },
            [this, id] {
              if (handlers_.onDeleteDevice) handlers_.onDeleteDevice(id);
            },
            content);
        return card;
      },
      [](DeviceRowCardView* card, const PairedDevice& d) {
        // The card also follows the list by itself; a profile it already
        // holds needs no second render.
        if (!(card->device() == d)) card->setDevice(d);
      });
}

}  // namespace quorvane::ui
