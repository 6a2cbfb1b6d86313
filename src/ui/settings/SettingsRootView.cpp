/*
 * Hosts the three settings tabs in a document-mode QTabWidget and keeps their titles and symbols
 * current. The constructor adds the tabs with empty titles, and render() fills them from kTabs at
 * start, on each change the observed services publish, and when the palette changes. The peer
 * handler is not stored here: the getter and setter pass straight through to the peers tab.
 */
#include "ui/settings/SettingsRootView.h"

#include <QtCore/QEvent>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QTabWidget>

#include "ui/components/SymbolImage.h"
#include "ui/components/Toggle.h"
#include "ui/settings/AboutSettingsTabView.h"
#include "ui/settings/GeneralSettingsTabView.h"
#include "ui/settings/VPNSettingsTabView.h"

namespace quorvane::ui {

namespace {

struct TabLabel {
  const char* titleKey;
  const char* symbol;
};

// Ordered like the addTab calls (general, peers, about); render() indexes both by 0 to 2.
constexpr TabLabel kTabs[] = {{"tab.settings", "gearshape"}, {"tab.vpn", "network"}, {"tab.about", "info.circle"}};

}  // namespace

SettingsRootView::SettingsRootView(Services services, PeerHandler onSelectPeerForDashboard, QWidget* parent)
    : QWidget(parent), services_(services) {
  setObjectName(QStringLiteral("settingsRoot"));
  setMinimumSize(580, 480);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName(QStringLiteral("settingsTabs"));
  tabs_->setDocumentMode(true);
  tabs_->setIconSize(QSize(16, 16));
  general_ = new GeneralSettingsTabView(services_, tabs_);
  peers_ = new VPNSettingsTabView(services_, std::move(onSelectPeerForDashboard), tabs_);
  about_ = new AboutSettingsTabView(services_, tabs_);
  tabs_->addTab(general_, QString());
  tabs_->addTab(peers_, QString());
  tabs_->addTab(about_, QString());
  tabs_->setCurrentIndex(0);
  layout->addWidget(tabs_);
  observations_.observe(services_, [this] { render(); }, false, false, false);
  render();
}

const SettingsRootView::PeerHandler& SettingsRootView::onSelectPeerForDashboard() const {
  return peers_->onSelectPeerForDashboard();
}

void SettingsRootView::setOnSelectPeerForDashboard(PeerHandler handler) {
  peers_->setOnSelectPeerForDashboard(std::move(handler));
}

void SettingsRootView::render() {
  const QColor symbolColor = palette().color(QPalette::WindowText);
  for (int i = 0; i < 3; ++i) {
    const QString title = escapeMnemonic(lookup(services_, kTabs[i].titleKey));
    // Titles are set only when they differ, while icons are redrawn every time since the text
    // colour or pixel ratio may have changed.
    if (tabs_->tabText(i) != title) tabs_->setTabText(i, title);
    tabs_->setTabIcon(i, QIcon(symbolPixmap(QLatin1String(kTabs[i].symbol), 16, symbolColor, devicePixelRatioF())));
  }
}

void SettingsRootView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The symbols are drawn in the text colour of the appearance.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) render();
}

}  // namespace quorvane::ui
