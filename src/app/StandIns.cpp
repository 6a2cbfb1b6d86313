#include "app/StandIns.h"

#include <QtCore/QCoreApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QStyle>
#include <QtWidgets/QSystemTrayIcon>

#include "agent/MCPAgentServer.h"
#include "app/ShellPieces.h"
#include "model/LocalizationManager.h"

namespace quorvane {

QWidget* StandInShellWindows::makeMainDashboardView() {
  auto* placeholder = new QLabel(QStringLiteral("Quorvane"));
  placeholder->setAlignment(Qt::AlignCenter);
  placeholder->setTextFormat(Qt::PlainText);
  return placeholder;
}

StandInStatusItem::StandInStatusItem(Services services) : services_(services) {}

StandInStatusItem::~StandInStatusItem() { teardown(); }

void StandInStatusItem::setup() {
  if (isSetUp_) return;
  isSetUp_ = true;
  (void)services_.bridges->state();
  (void)services_.devices->devices();
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;

  menu_ = std::make_unique<QMenu>();
  QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] {
    menu_->clear();
    menu_->addAction(QString::fromStdString(services_.text->t("menu.open_settings")), [this] {
      if (onOpenSettings_) onOpenSettings_();
    });
    menu_->addAction(QString::fromStdString(services_.text->t("menu.quit")), [this] {
      teardown();
      QCoreApplication::quit();
    });
  });
  icon_ = std::make_unique<QSystemTrayIcon>(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
  icon_->setContextMenu(menu_.get());
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger && onOpenDashboard_) onOpenDashboard_();
                   });
  icon_->show();
}

void StandInStatusItem::teardown() {
  isSetUp_ = false;
  if (icon_) {
    icon_->hide();
    // The menu may be the one running this; let Qt finish with it first.
    icon_.release()->deleteLater();
    menu_.release()->deleteLater();
  }
}

asio::awaitable<void> SharedAgentServer::start(int port) { co_await MCPAgentServer::shared().start(port); }

asio::awaitable<void> SharedAgentServer::stop() { co_await MCPAgentServer::shared().stop(); }

AgentServerStatus* SharedAgentServer::status() { return &MCPAgentServer::shared(); }

ShellPieces standardShellPieces(Services& services) {
  ShellPieces pieces;
  pieces.windows = std::make_unique<StandInShellWindows>();
  pieces.statusItem = std::make_unique<StandInStatusItem>(services);
  pieces.agentServer = std::make_unique<SharedAgentServer>();
  return pieces;
}

}  // namespace quorvane
