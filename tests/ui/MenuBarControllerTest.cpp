/*
 * Tests a menu-bar controller that owns a tray icon and a popover. Its tray symbol follows the
 * in-memory bridge engine's overall state through the event loop, and setup and teardown can each
 * be repeated. Clicks toggle a popover placed beside the icon on screen, and popover buttons close
 * it before calling shell callbacks or the termination handler. Each test gets a fresh controller
 * over fresh in-memory services, and the fixture records what the termination handler observes. A
 * last group checks the placement function popoverPosition against worked geometries.
 */
#include <gtest/gtest.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtTest/QTest>
#include <QtWidgets/QSystemTrayIcon>

#include <memory>
#include <string>
#include <vector>

#include "model/LocalizationManager.h"
#include "model/QuorvaneLogger.h"
#include "services/InMemoryServices.h"
#include "support/UiTestSupport.h"
#include "ui/components/Button.h"
#include "ui/dashboard/MainDashboardState.h"
#include "ui/menubar/MenuBarController.h"
#include "ui/menubar/MenuBarPopoverView.h"

using namespace quorvane;
using namespace quorvane::ui;
using namespace quorvane::test;
using namespace std::chrono_literals;

namespace {

class ControllerTest : public ::testing::Test {
 protected:
  // English is fixed before the controller is built, so every test starts from the same
  // localization.
  void SetUp() override {
    LocalizationManager::shared().setLanguage(AppLanguage::en);
    // The controller null checks cover a call made while the unique_ptr is still empty. Each entry
    // snapshots whether the controller was still set up and showing its popover at the moment
    // termination was requested.
    controller = std::make_unique<MenuBarController>(s.services(), [this] {
      // What the application sees when it is asked to terminate.
      terminations.push_back({controller && controller->isSetUp(), controller && controller->isPopoverShown()});
    });
  }
  // The controller is destroyed first, and then posted events are drained so none reach the next
  // test.
  void TearDown() override {
    controller.reset();
    settleUi();
  }

  // Looks up the Button by object name inside the popover view and clicks it, so the controller
  // must already be set up.
  void press(const char* button) { part<Button>(controller->popoverView(), button)->click(); }

  struct Termination {
    bool itemPresent;
    bool popoverShown;
  };

  InMemoryServices s;
  std::unique_ptr<MenuBarController> controller;
  std::vector<Termination> terminations;
};

TEST_F(ControllerTest, TraySymbolFollowsTheEngineThroughTheEventLoop) {
  controller->setup();
  // With the engine off, the first symbol is the off symbol.
  EXPECT_TRUE(waitForUi([&] { return controller->statusSymbol() == "iphone.gen3.radiowaves.left.and.right"; }));

  struct Case {
    BridgeState state;
    const char* symbol;
  };
  // Each state differs from the one before it, so every wait sees a real change, and the list ends
  // back at off.
  const Case cases[] = {
      {BridgeState::pairing("Probing ports"), "antenna.radiowaves.left.and.right"},
      {BridgeState::active("100.64.0.7", 49152), "bolt.horizontal.circle.fill"},
      {BridgeState::error("Tunnel failed"), "exclamationmark.triangle"},
      {BridgeState::off(), "iphone.gen3.radiowaves.left.and.right"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    const QString before = controller->statusSymbol();
    s.bridges.setOverall(c.state);
    // The symbol must not change synchronously inside setOverall; the update arrives later through
    // the event loop.
    EXPECT_EQ(controller->statusSymbol(), before) << "never inside the engine's own change";
    EXPECT_TRUE(waitForUi([&] { return controller->statusSymbol() == QLatin1String(c.symbol); }));
  }
}

TEST_F(ControllerTest, FirstSymbolIsTheEngineStateAtSetup) {
  // The state is set before setup, so the first symbol must reflect it rather than the off
  // default.
  s.bridges.setOverall(BridgeState::error("earlier failure"));
  controller->setup();
  EXPECT_TRUE(waitForUi([&] { return controller->statusSymbol() == "exclamationmark.triangle"; }));
}

TEST_F(ControllerTest, SetupOnceTeardownAnyTime) {
  // Teardown before any setup leaves nothing set up and no subscriptions.
  controller->teardown();
  EXPECT_FALSE(controller->isSetUp());
  EXPECT_EQ(controller->subscriptionCount(), 0u);

  controller->setup();
  QSystemTrayIcon* item = controller->statusItem();
  MenuBarPopoverView* view = controller->popoverView();
  ASSERT_NE(item, nullptr);
  ASSERT_NE(view, nullptr);
  // A second setup keeps the same icon and view and adds no second subscription.
  controller->setup();
  EXPECT_EQ(controller->statusItem(), item);
  EXPECT_EQ(controller->popoverView(), view);
  EXPECT_EQ(controller->subscriptionCount(), 1u);

  controller->teardown();
  controller->teardown();
  EXPECT_FALSE(controller->isSetUp());
  EXPECT_EQ(controller->popover(), nullptr);
  EXPECT_EQ(controller->subscriptionCount(), 0u);
  // The engine goes on changing; nothing is left to touch.
  s.bridges.setOverall(BridgeState::active("100.64.0.7", 49152));
  settleUi();
  // After teardown nothing is subscribed, so the engine change leaves the symbol empty.
  EXPECT_TRUE(controller->statusSymbol().isEmpty());

  // A later setup builds everything anew, following the engine as it is now.
  controller->setup();
  EXPECT_TRUE(controller->isSetUp());
  EXPECT_TRUE(waitForUi([&] { return controller->statusSymbol() == "bolt.horizontal.circle.fill"; }));
}

TEST_F(ControllerTest, ClickOpensAndClosesThePopoverBesideTheIcon) {
  controller->setup();
  controller->statusItemClicked();
  ASSERT_TRUE(controller->isPopoverShown());
  // The panel lies wholly on the screen.
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  EXPECT_TRUE(screen->availableGeometry().contains(controller->popover()->frameGeometry()))
      << "popover at " << controller->popover()->frameGeometry().x() << "," << controller->popover()->frameGeometry().y();
  EXPECT_EQ(controller->popoverView()->width(), MenuBarPopoverView::kWidth);

  controller->statusItemClicked();
  EXPECT_FALSE(controller->isPopoverShown());
  controller->statusItemClicked();
  EXPECT_TRUE(controller->isPopoverShown());
  QTest::keyClick(controller->popover(), Qt::Key_Escape);
  EXPECT_FALSE(controller->isPopoverShown());
}

TEST_F(ControllerTest, PopoverStaysBesideAnIconAtTheBottomWhileItGrows) {
  controller->setup();
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect available = screen->availableGeometry();
  // With height 24 the icon's bottom row is available.bottom(), so it sits on the lowest usable
  // row, 7 px in from the right.
  const QRect icon(available.right() - 30, available.bottom() - 23, 24, 24);
  controller->popover()->showBeside(icon);
  settleUi();
  // The height before any devices exist is the baseline that the growth check compares against.
  const int emptyHeight = controller->popover()->height();

  std::vector<PairedDevice> phones;
  for (int i = 0; i < 3; ++i) phones.push_back(sampleProfile("p" + std::to_string(i)));
  s.devices.setDevices(phones);
  // Three devices make the popover taller; once it has grown, it must still lie on screen and
  // above the icon.
  ASSERT_TRUE(waitForUi([&] { return controller->popover()->height() > emptyHeight; }));
  const QRect at = controller->popover()->frameGeometry();
  EXPECT_TRUE(available.contains(at));
  EXPECT_LT(at.bottom(), icon.top()) << "above the icon, not over it";
}

TEST_F(ControllerTest, OpenActionsCloseThePopoverThenCallTheShellOnTheirTab) {
  struct Seen {
    std::string callback;
    bool popoverShown;
    DashboardTab tab;
  };
  std::vector<Seen> seen;
  controller->setup();
  // Without callbacks the actions only close the popover.
  controller->statusItemClicked();
  // No callbacks are set yet, so pressing settings must still close the popover.
  press("settingsButton");
  EXPECT_FALSE(controller->isPopoverShown());

  controller->setOnOpenDashboard([&] {
    seen.push_back({"dashboard", controller->isPopoverShown(), MainDashboardState::shared().selectedTab.get()});
  });
  controller->setOnOpenSettings([&] {
    seen.push_back({"settings", controller->isPopoverShown(), MainDashboardState::shared().selectedTab.get()});
  });
  // Settings is pressed first and then dashboard; each callback records the selected tab and the
  // popover state at call time.
  for (const char* button : {"settingsButton", "dashboardButton"}) {
    controller->statusItemClicked();
    ASSERT_TRUE(controller->isPopoverShown());
    press(button);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].callback, "settings");
  EXPECT_EQ(seen[0].tab, DashboardTab::settings);
  EXPECT_FALSE(seen[0].popoverShown);
  EXPECT_EQ(seen[1].callback, "dashboard");
  EXPECT_EQ(seen[1].tab, DashboardTab::dashboard);
  EXPECT_FALSE(seen[1].popoverShown);
  // Open actions never request termination.
  EXPECT_TRUE(terminations.empty());
}

TEST_F(ControllerTest, QuitTearsDownBeforeAskingToTerminate) {
  controller->setup();
  controller->statusItemClicked();
  press("quitButton");
  // By the time termination is requested, the controller is already torn down and the popover is
  // closed.
  ASSERT_EQ(terminations.size(), 1u);
  EXPECT_FALSE(terminations[0].itemPresent);
  EXPECT_FALSE(terminations[0].popoverShown);
  EXPECT_EQ(controller->subscriptionCount(), 0u);
  // The shell's own teardown afterwards finds nothing to remove.
  controller->teardown();
  settleUi();
  EXPECT_FALSE(controller->isSetUp());
}

TEST_F(ControllerTest, ADesktopWithoutATraySaysSoOnce) {
  // The test only runs where no system tray exists.
  if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "this display has a tray";
  controller->setup();
  controller->teardown();
  controller->setup();
  settleUi();
  int lines = 0;
  for (const auto& line : s.logger.logs()) {
    if (line.find("No system tray") != std::string::npos) ++lines;
  }
  // Two setups still log the missing tray exactly once.
  EXPECT_EQ(lines, 1);
  // Everything else is there all the same.
  EXPECT_TRUE(controller->isSetUp());
  controller->statusItemClicked();
  EXPECT_TRUE(controller->isPopoverShown());
}

// --- placement -------------------------------------------------------------------------

TEST(PopoverPlacement, BesideTheIconAndWhollyOnScreen) {
  // Worked numbers for a 332 px width: an icon centre x of 611 gives 611-166=445. In the right
  // corner, 1261-166=1095 is clamped to 1280-332=948.
  const QRect screen(0, 0, 1280, 800);
  const QRect available(0, 24, 1280, 776);  // a panel along the top
  // Below a top icon, y is 28, 4 px under its edge at 24. Above a bottom icon at 776, y is
  // 776-400-4=372, and at 780 it is 376.
  const QSize size(332, 400);
  struct Case {
    const char* name;
    QRect icon;
    QRect within;
    QPoint expected;
  };
  const Case cases[] = {
      {"top panel, middle", QRect(600, 0, 24, 24), available, QPoint(445, 28)},
      {"top panel, right corner", QRect(1250, 0, 24, 24), available, QPoint(948, 28)},
      {"bottom panel, left corner", QRect(4, 776, 24, 24), QRect(0, 0, 1280, 776), QPoint(0, 372)},
      {"no panel reserved, icon at the bottom right", QRect(1256, 780, 20, 20), screen, QPoint(948, 376)},
      {"screen smaller than the panel", QRect(10, 0, 24, 24), QRect(0, 24, 300, 300), QPoint(0, 24)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QPoint at = popoverPosition(c.icon, size, c.within);
    EXPECT_EQ(at, c.expected);
    // Containment and no-overlap can only hold when the area is at least as wide as the popover.
    if (c.within.width() >= size.width()) {
      EXPECT_TRUE(c.within.contains(QRect(at, size)));
      EXPECT_FALSE(QRect(at, size).intersects(c.icon)) << "never over the icon";
    }
  }
}

}  // namespace
