/*
 * Shows the About tab: the application icon, its name and version, a description and three links.
 * The tab is built once, and render() refreshes the texts from the lookup table and the icon from
 * the application's window icon; it runs at construction and again whenever the observations fire.
 * A private icon widget draws the window icon when there is one and otherwise a gradient-tinted
 * symbol, adding its drop shadow only in the first case. The links call a replaceable opener that
 * by default hands the address to the desktop.
 */
#include "ui/settings/AboutSettingsTabView.h"

#include <QtGui/QDesktopServices>
#include <QtGui/QGuiApplication>
#include <QtGui/QIcon>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QGraphicsDropShadowEffect>

#include "ui/components/Button.h"
#include "ui/components/FilledBox.h"
#include "ui/components/Label.h"
#include "ui/components/SymbolImage.h"

namespace quorvane::ui {

namespace {

// The application's icon when it has one (64 pixels, rounded, with a soft
// shadow), else the product's symbol in a blue-to-purple gradient (56 pixels).
class AppIconView : public QWidget {
 public:
  explicit AppIconView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("aboutIcon"));
    setFixedSize(64, 64);
  }

  // The window icon is read afresh on every call, so the icon and the shadow follow a change made
  // after construction.
  bool showsApplicationIcon() const { return !QGuiApplication::windowIcon().isNull(); }

  void syncShadow() {
    const bool wanted = showsApplicationIcon();
    // Returns when the effect already matches, so a render does not replace an existing shadow.
    if (wanted == (graphicsEffect() != nullptr)) return;
    if (!wanted) {
      setGraphicsEffect(nullptr);
      return;
    }
    auto* shadow = new QGraphicsDropShadowEffect(this);
    // Black at an alpha of 51 out of 255, about 20 percent.
    shadow->setColor(QColor(0, 0, 0, 51));
    shadow->setBlurRadius(12);
    shadow->setOffset(0, 3);
    setGraphicsEffect(shadow);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QIcon appIcon = QGuiApplication::windowIcon();
    if (!appIcon.isNull()) {
      QPainterPath clip;
      // Rounded corners with a radius of 14 pixels on the 64-pixel square.
      clip.addRoundedRect(QRectF(rect()), 14, 14);
      painter.setClipPath(clip);
      appIcon.paint(&painter, rect(), Qt::AlignCenter);
      return;
    }
    const int side = 56;
    const qreal dpr = devicePixelRatioF();
    // The image is allocated in device pixels so the symbol stays sharp on high-density screens.
    QImage tinted(QSize(side, side) * dpr, QImage::Format_ARGB32_Premultiplied);
    tinted.setDevicePixelRatio(dpr);
    tinted.fill(Qt::transparent);
    {
      QPainter shape(&tinted);
      const QString symbol = QStringLiteral("iphone.gen3.radiowaves.left.and.right");
      shape.drawPixmap(0, 0, symbolPixmap(symbol, side, Qt::white, dpr));
      // SourceIn keeps the gradient only where the white symbol is opaque, which tints the symbol
      // and leaves the rest transparent.
      shape.setCompositionMode(QPainter::CompositionMode_SourceIn);
      QLinearGradient gradient(QPointF(0, 0), QPointF(side, side));
      const bool dark = isDark(this);
      gradient.setColorAt(0, color(Tone::blue, dark));
      gradient.setColorAt(1, color(Tone::purple, dark));
      shape.fillRect(QRectF(0, 0, side, side), gradient);
    }
    // Centred in the widget: (64 - 56) / 2 puts the symbol 4 pixels from each edge.
    painter.drawImage(QPointF((width() - side) / 2.0, (height() - side) / 2.0), tinted);
  }
};

QString withoutTrailingBlanks(QString text) {
  while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
  return text;
}

}  // namespace

BuildVersion currentBuildVersion() {
  BuildVersion version;
#ifdef QUORVANE_SHORT_VERSION
  // Each field is set only when its macro is defined at build time; otherwise it stays empty and
  // appVersionDisplay() uses its default.
  version.shortVersion = QUORVANE_SHORT_VERSION;
#endif
#ifdef QUORVANE_BUILD_NUMBER
  version.build = QUORVANE_BUILD_NUMBER;
#endif
  return version;
}

std::string appVersionDisplay(const BuildVersion& version) {
  // The text is not translated; a short version s and a build b give "Version s (Build b)", and an
  // empty field takes the fixed default.
  return "Version " + version.shortVersion.value_or("1.2") + " (Build " + version.build.value_or("1") + ")";
}

const QUrl AboutSettingsTabView::websiteAddress{QStringLiteral("https://quorvane.holvern.top/")};
const QUrl AboutSettingsTabView::documentationAddress{QStringLiteral("https://quorvane.holvern.top/docs/")};
const QUrl AboutSettingsTabView::tributeAddress{QStringLiteral("https://quorvane.holvern.top/tribute/")};

AboutSettingsTabView::AboutSettingsTabView(Services services, QWidget* parent)
    : QWidget(parent), services_(services), openLink_([](const QUrl& url) { QDesktopServices::openUrl(url); }) {
  setObjectName(QStringLiteral("aboutSettingsTab"));
  build();
  // Observes none of devices, bridges or VPN, so only what the observations deliver by default
  // triggers a render.
  observations_.observe(services_, [this] { render(); }, false, false, false);
  render();
}

void AboutSettingsTabView::build() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(32, 32, 32, 32);
  column->setSpacing(16);
  column->addStretch(1);

  icon_ = new AppIconView(this);
  column->addWidget(icon_, 0, Qt::AlignHCenter);

  auto* titles = new QVBoxLayout();
  titles->setSpacing(4);
  name_ = new Label(textFont(TextStyle::title2, true), {Tone::primary}, "aboutName", this);
  name_->setAlignment(Qt::AlignCenter);
  version_ = new Label(textFont(TextStyle::caption), {Tone::secondary}, "aboutVersion", this);
  version_->setAlignment(Qt::AlignCenter);
  titles->addWidget(name_);
  titles->addWidget(version_);
  column->addLayout(titles);

  description_ = new Label(textFont(TextStyle::callout), {Tone::secondary}, "aboutDescription", this);
  description_->setAlignment(Qt::AlignCenter);
  description_->setWordWrap(true);
  description_->setContentsMargins(32, 0, 32, 0);
  column->addWidget(description_);

  column->addWidget(new Divider(this));

  auto* links = new QHBoxLayout();
  links->setSpacing(16);
  links->addStretch(1);
  // The link keeps a pointer to a static address, which stays valid for the whole program.
  const auto makeLink = [this, links](const char* name, const QUrl* address) {
    auto* link = new Button(ButtonStyle::borderless, name, textFont(TextStyle::caption), this);
    link->setCursor(Qt::PointingHandCursor);
    link->setToolTip(address->toString());
    connect(link, &Button::clicked, this, [this, address] {
      if (openLink_) openLink_(*address);
    });
    links->addWidget(link);
    return link;
  };
  websiteLink_ = makeLink("websiteLink", &websiteAddress);
  docsLink_ = makeLink("docsLink", &documentationAddress);
  tributeLink_ = makeLink("tributeLink", &tributeAddress);
  links->addStretch(1);
  column->addLayout(links);
  column->addStretch(1);
}

void AboutSettingsTabView::render() {
  // The cast holds because build() always creates icon_ as an AppIconView.
  static_cast<AppIconView*>(icon_)->syncShadow();
  // Repaints so a window icon set since the last render is drawn.
  icon_->update();
  name_->setPlainText(lookup(services_, "about.app_name"));
  version_->setPlainText(appVersionDisplay(currentBuildVersion()));
  description_->setPlainText(lookup(services_, "about.desc"));
  websiteLink_->setLabel(lookup(services_, "about.website"));
  docsLink_->setLabel(lookup(services_, "about.docs"));
  // The table's tribute text ends in a blank where a name once followed;
  // the link shows it without.
  tributeLink_->setLabel(withoutTrailingBlanks(lookup(services_, "about.tribute")));
}

}  // namespace quorvane::ui
