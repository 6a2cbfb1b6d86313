/*
 * Keeps one main window around the dashboard view and one settings window, and saves the main
 * window's frame to the user defaults as Qt's geometry bytes. Move and resize events restart a
 * single-shot timer while the window is visible, so a burst of changes ends in one write when the
 * timer fires; a hide or flushFrame() writes at once. createWindow() builds the window once,
 * centres it, then lets a remembered frame take over. The host's destructor flushes a waiting
 * write before its pointers destroy the windows.
 */
#include "app/QtMainWindowHost.h"

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtGui/QAction>
#include <QtGui/QKeySequence>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>

#include "app/ShellSeams.h"
#include "platform/UserDefaults.h"

namespace quorvane {
namespace {

// Clears only the minimized bit, so a maximized or full-screen state survives being brought back;
// used for both the main and the settings window.
void bringToFront(QWidget* window) {
  if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace

// --- the window --------------------------------------------------------------

MainWindow::MainWindow(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {
  // The pause restarts on every change and fires once, 400 ms after the last one.
  writeTimer_.setSingleShot(true);
  writeTimer_.setInterval(kWritePause);
  connect(&writeTimer_, &QTimer::timeout, this, [this] { writeFrame(); });
}

bool MainWindow::restoreRememberedFrame() {
  // A missing or empty record returns false and leaves the centred frame in place; otherwise the
  // result is whatever restoreGeometry() reports.
  const auto stored = defaults_->data(frameAutosaveName);
  if (!stored || stored->empty()) return false;
  const QByteArray geometry(reinterpret_cast<const char*>(stored->data()), static_cast<qsizetype>(stored->size()));
  return restoreGeometry(geometry);
}

void MainWindow::frameChanged() {
  // Frames set while the window is being built are not the person's.
  if (isVisible()) writeTimer_.start();
}

void MainWindow::writeFrame() {
  // Stopping first means a write from a hide or a flush also cancels the pending timeout, so the
  // same frame is not written twice.
  writeTimer_.stop();
  const QByteArray geometry = saveGeometry();
  defaults_->setData(frameAutosaveName, Bytes(geometry.begin(), geometry.end()));
}

void MainWindow::flushFrame() {
  // An idle timer means no change is waiting, so nothing is written.
  if (writeTimer_.isActive()) writeFrame();
}

void MainWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  frameChanged();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  frameChanged();
}

void MainWindow::hideEvent(QHideEvent* event) {
  QMainWindow::hideEvent(event);
  // Written even when no change is waiting, so the stored frame matches the one at the moment of
  // hiding.
  writeFrame();
}

// --- the host ----------------------------------------------------------------

QtMainWindowHost::QtMainWindowHost(ShellWindows& windows, std::shared_ptr<UserDefaults> defaults)
    : windows_(windows), defaults_(std::move(defaults)) {}

QtMainWindowHost::~QtMainWindowHost() { flushFrame(); }

void QtMainWindowHost::createWindow(const std::string& title) {
  // A second call changes nothing, not even the title.
  if (window_) return;
  auto window = std::make_unique<MainWindow>(defaults_);
  window->setCentralWidget(windows_.makeMainDashboardView([this] { showSettingsWindow(); }));
  // The content may ask for more than the first size (the dashboard is at
  // least 760 wide): centre the size the window will really have.
  window->resize(QSize(kContentSize, kContentSize).expandedTo(window->minimumSizeHint()));
  // With no primary screen the window keeps its default position. Example: a 720x720 window on an
  // available area of 1920x1040 at the origin has centre (959,519), so its top-left goes to
  // (599,159).
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect available = screen->availableGeometry();
    window->move(available.center() - QPoint(window->width() / 2, window->height() / 2));
  }
  // Runs after centring so a remembered frame replaces the centred one; its result is ignored
  // because the centred frame is the fallback.
  window->restoreRememberedFrame();
  window->setWindowTitle(QString::fromStdString(title));
  // Closing only hides the window; the same object comes back.
  window->setAttribute(Qt::WA_DeleteOnClose, false);

  // Parented to the window, so it is destroyed with it. An application-wide shortcut also fires
  // while the settings window has focus. quit() posts the Quit event that QtShellPlatform turns
  // into a termination request.
  auto* quit = new QAction(window.get());
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->setShortcutContext(Qt::ApplicationShortcut);
  QObject::connect(quit, &QAction::triggered, [] { QCoreApplication::quit(); });
  window->addAction(quit);

  // Stored last, so hasWindow() stays false until the window is fully built.
  window_ = std::move(window);
}

void QtMainWindowHost::setTitle(const std::string& title) {
  if (window_) window_->setWindowTitle(QString::fromStdString(title));
}

void QtMainWindowHost::bringForward() {
  if (window_) bringToFront(window_.get());
}

void QtMainWindowHost::orderOut() {
  if (window_) window_->hide();
}

void QtMainWindowHost::selectSettingsTab() { windows_.selectSettingsTab(); }

void QtMainWindowHost::showSettingsWindow() {
  if (!settingsWindow_) {
    QWidget* view = windows_.makeSettingsRootView();
    // A null view leaves settingsWindow_ empty, so the next command asks for it again.
    if (!view) return;
    settingsWindow_.reset(view);
    // Detaching it makes it a top-level window; the unique_ptr stays its only owner, and keeping
    // it alive on close means later commands show the same object.
    settingsWindow_->setParent(nullptr, Qt::Window);
    settingsWindow_->setAttribute(Qt::WA_DeleteOnClose, false);
  }
  bringToFront(settingsWindow_.get());
}

void QtMainWindowHost::flushFrame() {
  if (window_) window_->flushFrame();
}

}  // namespace quorvane
