/*
 * Loads SVG symbols from the :/symbols resource and turns them into tinted pixmaps. renderer()
 * keeps one QSvgRenderer per name for the program's life, caching a failed load as null and
 * warning once per name; symbolPixmap renders a name into a square, paints the colour through the
 * drawing's alpha and caches the result in QPixmapCache; SymbolView paints such a pixmap centred
 * in itself. Both paths that read the resource call ensureResource first, which registers it once.
 */
#include "ui/components/SymbolImage.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPixmapCache>
#include <QtSvg/QSvgRenderer>

#include <cmath>
#include <memory>

// Outside any namespace, as Qt's resource macro requires: the symbols live in
// a static library, whose resource registration nothing else would pull in.
static void registerSymbolResource() { Q_INIT_RESOURCE(quorvane_symbols); }

namespace quorvane::ui {

namespace {

QString resourcePath(const QString& name) { return QStringLiteral(":/symbols/%1.svg").arg(name); }

void ensureResource() {
  // A function-local static is initialised once, even across threads, so Q_INIT_RESOURCE runs only
  // on the first call.
  static const bool registered = [] {
    registerSymbolResource();
    return true;
  }();
  (void)registered;
}

QSvgRenderer* renderer(const QString& name) {
  ensureResource();
  static QHash<QString, std::shared_ptr<QSvgRenderer>> cache;
  static QSet<QString> reported;
  // A cached null entry answers an unknown name again without touching the resource.
  if (auto it = cache.find(name); it != cache.end()) return it->get();
  std::shared_ptr<QSvgRenderer> loaded;
  if (QFile::exists(resourcePath(name))) {
    loaded = std::make_shared<QSvgRenderer>(resourcePath(name));
    // A file that exists but does not parse is treated like one that is absent.
    if (!loaded->isValid()) loaded.reset();
  }
  if (!loaded && !reported.contains(name)) {
    reported.insert(name);
    qWarning("No drawing for the symbol \"%s\"", qPrintable(name));
  }
  cache.insert(name, loaded);
  return loaded.get();
}

}  // namespace

bool hasSymbol(const QString& name) { return renderer(name) != nullptr; }

QStringList allSymbolNames() {
  ensureResource();
  QStringList names;
  for (const auto& file : QDir(QStringLiteral(":/symbols")).entryList(QDir::Files, QDir::Name)) {
    // chopped(4) strips the ".svg" suffix; QDir::Name returns the names sorted.
    names << file.chopped(4);
  }
  return names;
}

QPixmap symbolPixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio) {
  auto* svg = renderer(name);
  if (!svg || size <= 0) return {};
  // Live cards redraw every second: draw each tinted size once.
  const QString key = QStringLiteral("symbol:%1:%2:%3:%4").arg(name).arg(size).arg(color.rgba()).arg(devicePixelRatio);
  // The key holds name, size, colour and pixel ratio, so every tint and scale is its own entry; an
  // entry QPixmapCache evicts is simply drawn again.
  QPixmap cached;
  if (QPixmapCache::find(key, &cached)) return cached;
  // Size 16 at ratio 1.5 gives a 24-pixel image, which the ratio set below shows at 16 logical
  // pixels.
  const int device = static_cast<int>(std::ceil(size * devicePixelRatio));
  QImage image(device, device, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Keep the drawing's proportions inside the square.
    QSizeF natural = svg->defaultSize();
    if (natural.isEmpty()) natural = QSizeF(1, 1);
    // The longer side fills the square: a 20 by 10 drawing in 24 pixels scales by 1.2 to 24 by 12
    // and is placed 6 pixels down.
    const qreal scale = device / std::max(natural.width(), natural.height());
    const QSizeF drawn = natural * scale;
    svg->render(&painter, QRectF(QPointF((device - drawn.width()) / 2, (device - drawn.height()) / 2), drawn));
    // SourceIn keeps the drawing's alpha and replaces its colours, so every symbol comes out in
    // the one tint.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
  }
  QPixmap pixmap = QPixmap::fromImage(image);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

int symbolSizeForFont(const QFont& font) {
  // A font sized in points reports pixelSize -1, so 13 pixels is assumed; 13 gives 13 + 2 = 15 and
  // 10 gives 10 + 2 = 12.
  const int px = font.pixelSize() > 0 ? font.pixelSize() : 13;
  return px + std::max(1, px / 5);
}

SymbolView::SymbolView(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

SymbolView::SymbolView(const QString& name, int pixelSize, Paint paint, QWidget* parent) : SymbolView(parent) {
  name_ = name;
  size_ = pixelSize;
  paint_ = paint;
}

void SymbolView::setSymbol(const QString& name) {
  if (name == name_) return;
  name_ = name;
  update();
}

void SymbolView::setPaint(Paint paint) {
  if (paint == paint_) return;
  paint_ = paint;
  update();
}

void SymbolView::setPixelSize(int size) {
  if (size == size_) return;
  size_ = size;
  updateGeometry();
  update();
}

void SymbolView::setSizeForFont(const QFont& font) { setPixelSize(symbolSizeForFont(font)); }

QSize SymbolView::sizeHint() const { return QSize(size_, size_); }

void SymbolView::paintEvent(QPaintEvent*) {
  if (name_.isEmpty()) return;
  QPainter painter(this);
  QColor c = color(paint_, this);
  // A disabled view draws at 45 percent of the colour's alpha, which gives the dimmed colour its
  // own cache entry.
  if (!isEnabled()) c.setAlphaF(c.alphaF() * 0.45f);
  const QPixmap pixmap = symbolPixmap(name_, size_, c, devicePixelRatioF());
  if (pixmap.isNull()) return;
  // With a widget smaller than size_ the offset goes negative and the symbol is clipped equally on
  // both sides.
  const QPoint origin((width() - size_) / 2, (height() - size_) / 2);
  painter.drawPixmap(origin, pixmap);
}

}  // namespace quorvane::ui
