// How long the dashboard takes to catch up with one publication, beside one
// plain repaint of the same window in the same run. Offscreen, over the
// in-memory services, with 50 device cards and 250 log entries (the
// diagnostics list expanded and scrolled into view, so its 80 rows are shown
// and a new line is painted).
//
//   update after a logger publication: from the moment the logger publishes
//     a new entry until the window has handled every event that followed,
//     its repaint included;
//   update after a device-list change: one profile renamed, the same way;
//   repaint: QWidget::repaint() of the whole window.
//
// Also counts the widgets created and destroyed by publications that change
// nothing in either list (a debug line below the display level; the same
// device list published again); the dashboard should create and destroy none.
// Run by hand: build/bench/ui_bench [rounds] 2>/dev/null (the logger mirrors
// every line to standard error).
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QStyleFactory>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/LocalizationManager.h"
#include "platform/Executors.h"
#include "platform/UserDefaults.h"
#include "platform_qt/QtMainExecutor.h"
#include "services/InMemoryServices.h"
#include "ui/dashboard/DashboardTabView.h"
#include "ui/dashboard/DiagnosticsPanel.h"
#include "ui/dashboard/MainDashboardState.h"
#include "ui/dashboard/MainDashboardView.h"

using namespace quorvane;

namespace {

constexpr int kDevices = 50;
constexpr int kLogEntries = 250;

// Counts widgets given to or taken from a parent, anywhere in the application.
class WidgetChurn : public QObject {
 public:
  int created = 0;
  int destroyed = 0;
  void reset() { created = destroyed = 0; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildRemoved) {
      auto* child = static_cast<QChildEvent*>(event)->child();
      if (child && child->isWidgetType()) ++(event->type() == QEvent::ChildAdded ? created : destroyed);
    }
    return QObject::eventFilter(watched, event);
  }
};

// Lets every event that is already due run, deferred deletions and the
// repaint they cause included.
void flush() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

bool waitFor(const std::function<bool()>& done, int milliseconds = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > milliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double percentile90(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[(values.size() * 9) / 10];
}

std::vector<PairedDevice> benchDevices() {
  std::vector<PairedDevice> devices;
  for (int i = 0; i < kDevices; ++i) {
    PairedDevice d;
    d.id = "bench-" + std::to_string(i);
    d.name = "Bench phone " + std::to_string(i);
    d.udid = "00008120-0000000000" + std::to_string(1000 + i);
    d.coreDeviceIdentifier = d.udid;
    d.marketingName = "iPhone 15 Pro";
    d.osVersion = "17.5";
    d.manualIP = "100.101.20." + std::to_string(10 + i);
    if (i % 3 == 0) d.lanIP = "192.168.1." + std::to_string(10 + i);
    d.activeIPType = DeviceIPType::manual;
    d.vpnProvider = VPNProviderType::tailscale;
    devices.push_back(d);
  }
  return devices;
}

void print(const char* name, double value, const char* unit) {
  std::printf("%s: %.3f%s\n", name, value, unit);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 40;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  markMainThread();
  UserDefaults::replaceStandard(UserDefaults::makeInMemory());
  startIoThread();
  installQtMainExecutor();
  LocalizationManager::shared().setLanguage(AppLanguage::en);

  int exitCode = 0;
  {
    InMemoryServices services;
    services.devices.setDevices(benchDevices());
    QuorvaneLogger& logger = services.logger;
    for (int i = 0; i < kLogEntries; ++i) {
      logger.log(i % 7 == 0 ? LogLevel::warning : LogLevel::info, LogCategory::bridge,
                 "[Bench phone " + std::to_string(i % kDevices) + "] Relay line " + std::to_string(i) +
                     " with enough words to wrap onto a second line in the diagnostics list of the dashboard");
    }
    if (!waitFor([&] { return logger.entries->size() == static_cast<std::size_t>(kLogEntries); })) {
      std::fprintf(stderr, "ui_bench: the logger did not publish its entries\n");
      return 1;
    }

    // Told first of every logger publication: the moment it starts.
    QElapsedTimer clock;
    clock.start();
    qint64 publishedAt = -1;
    const Subscription probe = logger.entries.subscribe([&](const auto&) { publishedAt = clock.nsecsElapsed(); });

    ui::MainDashboardState state;
    ui::MainDashboardView view(services.services(), state);
    view.showLogs().set(true);
    view.resize(760, 900);
    view.show();
    flush();
    // The diagnostics list in view, as a person watching it has it.
    auto* tab = qobject_cast<ui::DashboardTabView*>(view.tabContent());
    if (!tab || !tab->diagnostics()) {
      std::fprintf(stderr, "ui_bench: the dashboard tab is not shown\n");
      return 1;
    }
    tab->ensureWidgetVisible(tab->diagnostics()->logList(), 0, 0);
    flush();

    WidgetChurn churn;
    app.installEventFilter(&churn);

    std::vector<double> repaint;
    for (int i = 0; i < rounds; ++i) {
      flush();
      const qint64 start = clock.nsecsElapsed();
      view.repaint();
      repaint.push_back(static_cast<double>(clock.nsecsElapsed() - start) / 1e6);
    }

    std::vector<double> afterLog;
    int churnOnLines = 0;
    for (int i = 0; i < rounds; ++i) {
      flush();
      churn.reset();
      publishedAt = -1;
      logger.log(LogLevel::info, LogCategory::tunnel, "Bench publication " + std::to_string(i));
      if (!waitFor([&] { return publishedAt >= 0; })) {
        std::fprintf(stderr, "ui_bench: no publication\n");
        return 1;
      }
      flush();
      afterLog.push_back(static_cast<double>(clock.nsecsElapsed() - publishedAt) / 1e6);
      churnOnLines += churn.created + churn.destroyed;
    }

    std::vector<double> afterDevices;
    auto devices = services.devices.devices();
    for (int i = 0; i < rounds; ++i) {
      flush();
      PairedDevice changed = devices[static_cast<std::size_t>(i % kDevices)];
      changed.name = "Renamed phone " + std::to_string(i);
      const qint64 start = clock.nsecsElapsed();
      services.devices.updateDeviceProfile(changed);
      flush();
      afterDevices.push_back(static_cast<double>(clock.nsecsElapsed() - start) / 1e6);
    }

    // Publications that change nothing shown.
    flush();
    churn.reset();
    for (int i = 0; i < rounds; ++i) {
      publishedAt = -1;
      logger.log(LogLevel::debug, LogCategory::system, "Below the display level " + std::to_string(i));
      waitFor([&] { return publishedAt >= 0; });
      services.devices.setDevices(services.devices.devices());
      flush();
    }
    const int unchangedCreated = churn.created;
    const int unchangedDestroyed = churn.destroyed;
    app.removeEventFilter(&churn);

    const double repaintMedian = median(repaint);
    const double logMedian = median(afterLog);
    const double deviceMedian = median(afterDevices);
    std::printf("rounds: %d, device cards: %d, log entries: %zu (rows shown: %d)\n", rounds, kDevices,
                logger.entries->size(), 80);
    print("repaint median", repaintMedian, " ms");
    print("update after a logger publication median", logMedian, " ms");
    print("update after a logger publication p90", percentile90(afterLog), " ms");
    print("update after a device-list change median", deviceMedian, " ms");
    print("update after a device-list change p90", percentile90(afterDevices), " ms");
    print("logger-publication/repaint", logMedian / repaintMedian, "");
    print("device-list-change/repaint", deviceMedian / repaintMedian, "");
    print("dashboard-update/repaint", std::max(logMedian, deviceMedian) / repaintMedian, "");
    std::printf("widgets created/destroyed by appended log lines: %d\n", churnOnLines);
    std::printf("widgets created/destroyed by unchanged publications: %d/%d\n", unchangedCreated,
                unchangedDestroyed);
    if (unchangedCreated + unchangedDestroyed != 0) exitCode = 1;
  }
  flush();
  stopIoThread();
  QCoreApplication::sendPostedEvents();
  return exitCode;
}
