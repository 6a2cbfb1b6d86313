// build/ui_gallery DIR [NAME-FILTER]: writes every scene in English, simplified
// and traditional Chinese, light and dark, as PNG files into DIR.
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QStyleFactory>
#include <QtWidgets/QVBoxLayout>

#include <cstdio>
#include <memory>

#include "Gallery.h"
#include "platform/Executors.h"
#include "platform/UserDefaults.h"
#include "platform_qt/QtMainExecutor.h"
#include "ui/components/Theme.h"

namespace quorvane::gallery {

namespace {

// Called once per language and theme, so every group builds its scenes afresh for each of the six
// passes.
std::vector<SceneList (*)()> sceneGroups() {
  return {deviceCardScenes, addDeviceSheetScenes, menuBarPopoverScenes, mainWindowScenes};
}

struct LanguageChoice {
  AppLanguage language;
  const char* tag;
};

constexpr LanguageChoice kLanguages[] = {
    {AppLanguage::en, "en"}, {AppLanguage::zhHans, "zh-Hans"}, {AppLanguage::zhHant, "zh-Hant"}};

// Lays the view out on a window-coloured background, 24 pixels around it,
// and renders it at twice the pixel density.
QImage renderScene(const Scene& scene, SceneContext& context) {
  auto host = std::make_unique<QWidget>();
  host->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(host.get());
  layout->setContentsMargins(24, 24, 24, 24);
  QWidget* view = scene.build(context);
  layout->addWidget(view);
  // The view's width plus 24 pixels on each side: a scene of the default 712 gives a host 760
  // wide.
  const int width = scene.width + 48;
  host->setFixedWidth(width);
  host->show();
  settle();
  if (scene.afterShow) {
    scene.afterShow(context, view);
    settle();
  }
  layout->activate();
  // A height-for-width layout is asked for its height at this width, else the size hint is used;
  // the larger of that and the minimum size hint wins, so a view's set minimum height is kept.
  const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : host->sizeHint().height();
  host->resize(width, std::max(height, host->minimumSizeHint().height()));
  settle();

  const qreal dpr = 2.0;
  // Twice the host's size in pixels: a 760 × 400 host gives a 1520 × 800 image, drawn in logical
  // coordinates through the pixel ratio.
  QImage image(host->size() * dpr, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  // A new QImage's pixels are uninitialised, so it is filled before the widget paints over it.
  image.fill(host->palette().color(QPalette::Window));
  host->render(&image);
  // The host, and the view with it, are deleted here while the scene's services in main still
  // exist.
  host.reset();
  settle(std::chrono::milliseconds(10));
  return image;
}

}  // namespace

// Processes events in slices of at most 5 ms until the time is up; the do-while runs at least
// once, even for a zero duration.
void settle(std::chrono::milliseconds duration) {
  QElapsedTimer timer;
  timer.start();
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  } while (timer.elapsed() < duration.count());
}

}  // namespace quorvane::gallery

int main(int argc, char** argv) {
  using namespace quorvane;
  using namespace quorvane::gallery;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [NAME-FILTER]\n", argv[0]);
    return 2;
  }
  // The platform plugin is chosen when QApplication is created, so the offscreen default must be
  // set before it; a value already set is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  markMainThread();
  UserDefaults::replaceStandard(UserDefaults::makeInMemory());
  startIoThread();
  installQtMainExecutor();

  const QString dir = QString::fromLocal8Bit(argv[1]);
  const QString filter = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  if (!QDir().mkpath(dir)) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  int written = 0;
  int failed = 0;
  for (const auto& choice : kLanguages) {
    LocalizationManager::shared().setLanguage(choice.language);
    for (bool dark : {false, true}) {
      QApplication::setPalette(ui::appearancePalette(dark));
      for (auto group : sceneGroups()) {
        for (const Scene& scene : group()) {
          // A case-sensitive substring match on the scene name: "sheet" selects the three
          // add-device sheet scenes.
          if (!filter.isEmpty() && !QString::fromStdString(scene.name).contains(filter)) continue;
          // Fresh services for each picture, outliving the widgets that renderScene deletes before
          // returning.
          InMemoryServices services;
          SceneContext context{services, choice.language, dark};
          const QImage image = renderScene(scene, context);
          const QString file = QDir(dir).filePath(QStringLiteral("%1-%2-%3.png")
                                                      .arg(QString::fromStdString(scene.name), QLatin1String(choice.tag),
                                                           dark ? QStringLiteral("dark") : QStringLiteral("light")));
          if (image.save(file)) {
            ++written;
          } else {
            // A failed save is counted and reported and the run goes on; any failure makes the
            // exit status 1.
            ++failed;
            std::fprintf(stderr, "could not write %s\n", qPrintable(file));
          }
        }
      }
    }
  }
  std::printf("%d pictures written to %s\n", written, argv[1]);
  stopIoThread();
  return failed == 0 ? 0 : 1;
}
