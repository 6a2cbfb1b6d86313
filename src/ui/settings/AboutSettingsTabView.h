#pragma once
// The about tab: the application's icon (its window icon, else the phone
// symbol in a blue-to-purple gradient), its name, the version line of this
// build, a short description and three links opened in the default browser.
#include <QtCore/QUrl>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>
#include <string>

#include "services/Services.h"
#include "ui/components/ViewSupport.h"

namespace quorvane::ui {

class Button;
class Label;

// The version and build number this program was built with (the project
// version and the build number the build was configured with); none when the
// build gave none.
struct BuildVersion {
  std::optional<std::string> shortVersion;
  std::optional<std::string> build;
};
BuildVersion currentBuildVersion();

// "Version ", the short version, " (Build ", the build, ")"; a missing short
// version reads "1.2" and a missing build "1". Both are used as they stand.
std::string appVersionDisplay(const BuildVersion& version);

class AboutSettingsTabView : public QWidget {
  Q_OBJECT

 public:
  using LinkOpener = std::function<void(const QUrl&)>;

  static const QUrl websiteAddress;
  static const QUrl documentationAddress;
  static const QUrl tributeAddress;

  explicit AboutSettingsTabView(Services services, QWidget* parent = nullptr);

  void render();
  // Where links go; the system's default browser unless replaced (tests).
  void setLinkOpener(LinkOpener opener) { openLink_ = std::move(opener); }

 private:
  void build();

  Services services_;
  Observations observations_;
  LinkOpener openLink_;

  QWidget* icon_ = nullptr;
  Label* name_ = nullptr;
  Label* version_ = nullptr;
  Label* description_ = nullptr;
  Button* websiteLink_ = nullptr;
  Button* docsLink_ = nullptr;
  Button* tributeLink_ = nullptr;
};

}  // namespace quorvane::ui
