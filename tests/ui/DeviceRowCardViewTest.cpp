/*
 * Drives the per-device card against in-memory services and checks what it shows, what it saves
 * and which services it calls. CardTest builds one card per test from a profile placed in the
 * in-memory device list. The card's save callback records each profile in updates and writes it
 * back to that list, so stored() reads the result of a save. Scenes set sessions, starting sets,
 * errors, local visibility and probe results, and gates hold probes, starts and stops in flight so
 * busy states can be seen. CardColumnTest keeps several cards in a KeyedList that is reconciled on
 * each device-list change and each logger entry.
 */
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QVBoxLayout>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/LocalizationManager.h"
#include "services/InMemoryServices.h"
#include "support/UiTestSupport.h"
#include "ui/components/Button.h"
#include "ui/components/FilledBox.h"
#include "ui/components/KeyedList.h"
#include "ui/components/Label.h"
#include "ui/components/MenuPicker.h"
#include "ui/components/PulseIndicator.h"
#include "ui/components/SegmentedControl.h"
#include "ui/components/Spinner.h"
#include "ui/components/SymbolImage.h"
#include "ui/components/TextField.h"
#include "ui/dashboard/DeviceRowCardView.h"

using namespace quorvane;
using namespace quorvane::ui;
using namespace quorvane::test;
using namespace std::chrono_literals;

namespace {

using ProbeResult = VPNProviderManager::DeviceProbeResult;

// Turns a localization key into its current text, for comparison with widget text.
QString text(const char* key) { return QString::fromStdString(L(key)); }

class CardTest : public ::testing::Test {
 protected:
  void SetUp() override { LocalizationManager::shared().setLanguage(AppLanguage::en); }
  void TearDown() override {
    // Let held tasks finish before the services go.
    s.vpn.probeGate.open();
    s.bridges.startGate.open();
    s.bridges.stopGate.open();
    // Teardown waits until nothing is blocked on any gate. The card is then reset and events
    // settled inside TearDown, so deferred deletions and queued deliveries run while the services
    // still exist.
    EXPECT_TRUE(waitForUi([&] {
      return s.vpn.probeGate.waiting() == 0 && s.bridges.startGate.waiting() == 0 && s.bridges.stopGate.waiting() == 0;
    }));
    settleUi();
    card.reset();
    settleUi();
  }

  DeviceRowCardView* makeCard(const PairedDevice& device) {
    // The stored list holds only this device, so stored() refers to it. The save callback forwards
    // to the list the way a real save would, while the delete callback only counts.
    s.devices.setDevices({device});
    card = std::make_unique<DeviceRowCardView>(
        s.services(), device,
        [this](PairedDevice p) {
          updates.push_back(p);
          s.devices.updateDeviceProfile(std::move(p));
        },
        [this] { ++deletes; });
    // The card is sized and shown because shown() relies on isVisible, which is false for every
    // widget of a hidden window.
    card->resize(760, 300);
    card->show();
    settleUi();
    return card.get();
  }

  const PairedDevice& stored() { return s.devices.devices().front(); }
  template <typename T>
  T* get(const char* name) {
    return part<T>(card.get(), name);
  }
  bool shown(const char* name) { return get<QWidget>(name)->isVisible(); }
  // A profile change made elsewhere (a scan, an agent).
  void changeElsewhere(const std::function<void(PairedDevice&)>& change) {
    PairedDevice d = stored();
    change(d);
    s.devices.monitor().updateDeviceProfile(d);
  }

  InMemoryServices s;
  std::unique_ptr<DeviceRowCardView> card;
  std::vector<PairedDevice> updates;
  int deletes = 0;
};

// --- looks -----------------------------------------------------------------------

struct Look {
  // Each look is a scene applied after the card exists, plus what the card must then show. Status
  // and button are localization keys compared through text().
  const char* name;
  std::function<void(InMemoryServices&, const PairedDevice&)> scene;
  const char* status;
  Tone statusTone;
  bool spinner;
  bool pulsing;
  const char* notice;  // the visible notice: "" for none
  const char* button;
  Tone buttonTint;
  bool buttonEnabled;
  // figures: whether the live figures row is shown. locked: whether the address, port, provider
  // and route editors are disabled and the route icon turns green.
  bool figures;
  bool locked;
};

// An active bridge to the profile's manual address on port 49152.
BridgeState live(const PairedDevice& d) { return BridgeState::active(d.manualIP, 49152); }

TEST_F(CardTest, EachEngineStateShowsItsStatusNoticeButtonAndRows) {
  // The scenes fix precedence. An old error followed by a live session shows live with no notice,
  // and an old error followed by a new attempt shows starting. Same network outranks starting: the
  // status and disabled button stay same-network, but the spinner replaces the pulsing dot.
  const Look looks[] = {
      {"ready", {}, "device.status_ready", Tone::secondary, false, false, "", "device.start_bridge_button", Tone::blue,
       true, false, false},
      {"starting, id only",
       [](InMemoryServices& s, const PairedDevice& d) { s.bridges.setStarting({d.id}); },
       "device.status_starting", Tone::orange, true, false, "startingNotice", "device.starting_button", Tone::orange,
       false, false, false},
      {"pairing session only",
       [](InMemoryServices& s, const PairedDevice& d) {
         // A pairing session with no entry in the starting set still counts as starting.
         s.bridges.setSession(d.id, {d.udid, BridgeState::pairing("Step two"), {}});
       },
       "device.status_starting", Tone::orange, true, false, "startingNotice", "device.starting_button", Tone::orange,
       false, false, false},
      {"live",
       [](InMemoryServices& s, const PairedDevice& d) { s.bridges.setSession(d.id, {d.udid, live(d), {}}); },
       "device.status_live", Tone::green, false, true, "", "device.stop_bridge_button", Tone::red, true, true, true},
      {"failed start",
       [](InMemoryServices& s, const PairedDevice& d) { s.bridges.setErrors({{d.id, "relay <b>refused</b>"}}); },
       "device.status_ready", Tone::secondary, false, false, "errorNotice", "device.start_bridge_button", Tone::blue,
       true, false, false},
      {"failed start, then live again",
       [](InMemoryServices& s, const PairedDevice& d) {
         s.bridges.setErrors({{d.id, "old failure"}});
         s.bridges.setSession(d.id, {d.udid, live(d), {}});
       },
       "device.status_live", Tone::green, false, true, "", "device.stop_bridge_button", Tone::red, true, true, true},
      {"failed start, new attempt",
       [](InMemoryServices& s, const PairedDevice& d) {
         s.bridges.setErrors({{d.id, "old failure"}});
         s.bridges.setStarting({d.id});
       },
       "device.status_starting", Tone::orange, true, false, "startingNotice", "device.starting_button", Tone::orange,
       false, false, false},
      {"same network",
       [](InMemoryServices& s, const PairedDevice& d) { s.devices.setLocallyVisible({d.udid}); },
       "device.status_same_net", Tone::green, false, true, "sameNetworkNotice", "device.same_net_button", Tone::green,
       false, false, false},
      {"same network while starting",
       [](InMemoryServices& s, const PairedDevice& d) {
         s.devices.setLocallyVisible({d.udid});
         s.bridges.setStarting({d.id});
       },
       "device.status_same_net", Tone::green, true, false, "sameNetworkNotice", "device.same_net_button", Tone::green,
       false, false, false},
  };
  for (const auto& look : looks) {
    SCOPED_TRACE(look.name);
    const PairedDevice d = sampleProfile();
    makeCard(d);
    // Each scene runs after the card is built, so the card must react to service changes, not just
    // read the initial state.
    if (look.scene) look.scene(s, d);
    settleUi();

    EXPECT_EQ(get<Label>("statusText")->text(), text(look.status));
    EXPECT_EQ(get<Label>("statusText")->paint().tone, look.statusTone);
    EXPECT_EQ(get<FilledBox>("statusPill")->fill()->tone, look.statusTone);
    EXPECT_EQ(shown("statusSpinner"), look.spinner);
    // Spinner and dot are shown exclusively. Pulsing is only meaningful, and only checked, when
    // the dot is visible.
    EXPECT_EQ(shown("statusDot"), !look.spinner);
    if (!look.spinner) EXPECT_EQ(get<PulseIndicator>("statusDot")->isPulsing(), look.pulsing);

    for (const char* notice : {"sameNetworkNotice", "startingNotice", "errorNotice"}) {
      // Exactly the named notice is visible. An empty name matches none of the three, so all stay
      // hidden.
      EXPECT_EQ(shown(notice), std::string(notice) == look.notice) << notice;
    }
    auto* button = get<Button>("startStopButton");
    EXPECT_EQ(button->label(), text(look.button));
    EXPECT_EQ(button->tint(), look.buttonTint);
    EXPECT_EQ(button->isEnabled(), look.buttonEnabled);
    // The button is busy only while it carries the starting label.
    EXPECT_EQ(button->isBusy(), std::string(look.button) == "device.starting_button");
    EXPECT_EQ(shown("liveFigures"), look.figures);
    for (const char* editor : {"lanField", "manualField", "portField", "providerMenu", "routePicker"}) {
      EXPECT_EQ(get<QWidget>(editor)->isEnabled(), !look.locked) << editor;
    }
    // The name, split and delete stay usable whatever the bridge does.
    EXPECT_TRUE(get<QWidget>("renameButton")->isEnabled());
    EXPECT_TRUE(get<QWidget>("deleteButton")->isEnabled());
    EXPECT_EQ(get<SymbolView>("routeIcon")->paint().tone, look.locked ? Tone::green : Tone::blue);

    // s lives across iterations, so the card is destroyed and every scene change undone to start
    // the next look from ready.
    card.reset();
    s.bridges.setStarting({});
    s.bridges.setErrors({});
    s.bridges.removeSession(d.id);
    s.devices.setLocallyVisible({});
  }
}

TEST_F(CardTest, NoticeTextsComeFromTheEngineAsPlainText) {
  const PairedDevice d = sampleProfile();
  makeCard(d);
  s.bridges.setStarting({d.id});
  // With only the starting set, the notice shows the localized probing-relay step. Once a pairing
  // session supplies its own step, that text is shown verbatim, tags included.
  EXPECT_EQ(get<Label>("startingText")->text(), text("bridge.step_probing_relay"));
  s.bridges.setSession(d.id, {d.udid, BridgeState::pairing("Probing <i>ports</i>"), {}});
  EXPECT_EQ(get<Label>("startingText")->text(), QStringLiteral("Probing <i>ports</i>"));
  s.bridges.removeSession(d.id);
  s.bridges.setStarting({});
  s.bridges.setErrors({{d.id, "relay <b>refused</b>"}});
  // The engine's error is inserted into the localized prefix format without any markup processing.
  EXPECT_EQ(get<Label>("errorText")->text(),
            QString::fromStdString(Lf("device.start_failed_prefix", std::string("relay <b>refused</b>"))));
  // Every label of the card shows data as typed, never as markup.
  for (auto* label : card->findChildren<QLabel*>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
  }
}

TEST_F(CardTest, EverySymbolTheCardShowsHasADrawing) {
  PairedDevice d = sampleProfile("phone-1", "192.168.1.20", "100.101.20.30", DeviceIPType::lan);
  makeCard(d);
  // Only non-empty symbols are checked, since an empty symbol draws nothing.
  auto check = [&] {
    for (auto* view : card->findChildren<SymbolView*>()) {
      if (!view->symbol().isEmpty()) EXPECT_TRUE(hasSymbol(view->symbol())) << view->symbol().toStdString();
    }
    for (auto* button : card->findChildren<Button*>()) {
      if (!button->symbol().isEmpty()) EXPECT_TRUE(hasSymbol(button->symbol())) << button->symbol().toStdString();
    }
  };
  check();
  for (auto provider : kAllVPNProviderTypes) {
    // The provider's enum value is used directly as the menu index. Selecting segment 1 then shows
    // the manual route icon for that provider.
    get<MenuPicker>("providerMenu")->activated(static_cast<int>(provider));
    QTest::mouseClick(get<SegmentedControl>("routePicker"), Qt::LeftButton, {},
                      get<SegmentedControl>("routePicker")->segmentRect(1).center());
    check();
  }
  s.devices.setLocallyVisible({d.udid});
  check();
  s.devices.setLocallyVisible({});
  s.bridges.setSession(d.id, {d.udid, live(d), {}});
  check();
}

// --- split ---------------------------------------------------------------------

TEST_F(CardTest, SplitIsOfferedOnlyForTwoAddressesAndNoBridgeStartingOrLive) {
  // Split is offered only with two non-blank addresses and no bridge starting or live. A failed
  // start does not block it.
  struct Case {
    const char* name;
    const char* lan;
    const char* manual;
    std::function<void(InMemoryServices&, const PairedDevice&)> scene;
    bool offered;
  };
  const Case cases[] = {
      {"both addresses", "192.168.1.20", "100.1.1.1", {}, true},
      {"one address", "", "100.1.1.1", {}, false},
      {"one of spaces only", "   ", "100.1.1.1", {}, false},
      {"starting", "192.168.1.20", "100.1.1.1",
       [](InMemoryServices& s, const PairedDevice& d) { s.bridges.setStarting({d.id}); }, false},
      {"live", "192.168.1.20", "100.1.1.1",
       [](InMemoryServices& s, const PairedDevice& d) { s.bridges.setSession(d.id, {d.udid, live(d), {}}); }, false},
      {"failed", "192.168.1.20", "100.1.1.1",
       [](InMemoryServices& s, const PairedDevice& d) { s.bridges.setErrors({{d.id, "no"}}); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PairedDevice d = sampleProfile("phone-1", c.lan, c.manual);
    makeCard(d);
    if (c.scene) c.scene(s, d);
    EXPECT_EQ(shown("splitButton"), c.offered);
    // Whatever the button shows, a split while a bridge runs does nothing.
    card->splitDevice();
    EXPECT_EQ(s.devices.devices().size(), c.offered ? 2u : 1u);
    card.reset();
    s.bridges.setStarting({});
    s.bridges.setErrors({});
    s.bridges.removeSession(d.id);
  }
}

TEST_F(CardTest, SplitSavesTheTypedSecondAddressFirst) {
  makeCard(sampleProfile("phone-1", "", "100.1.1.1"));
  // The typed LAN address is not saved yet, but it is enough to show the split button. The split
  // saves it, trimmed, first; the first device keeps the LAN route and the second the manual
  // address. The split call is recorded after the save.
  typeInto(get<TextField>("lanField"), QStringLiteral(" 192.168.1.20 "));
  ASSERT_TRUE(shown("splitButton"));
  get<Button>("splitButton")->click();
  ASSERT_EQ(s.devices.devices().size(), 2u);
  EXPECT_EQ(s.devices.devices()[0].lanIP, "192.168.1.20");
  EXPECT_EQ(s.devices.devices()[0].activeIPType, DeviceIPType::lan);
  EXPECT_EQ(s.devices.devices()[1].manualIP, "100.1.1.1");
  EXPECT_EQ(s.devices.calls.back(), "split:phone-1");
}

// --- saving --------------------------------------------------------------------

TEST_F(CardTest, SavingTrimsAddressesAndNamesAndReadsThePort) {
  // Each case types into one field and submits. Port text follows readPortText: with 49152 stored,
  // " 8080" is saved as 62078, not kept as 49152.
  struct Case {
    const char* field;
    const char* typed;
    std::function<void(const PairedDevice&)> check;
  };
  const Case cases[] = {
      {"lanField", "  192.168.1.20\n", [](const PairedDevice& d) { EXPECT_EQ(d.lanIP, "192.168.1.20"); }},
      {"manualField", "   ", [](const PairedDevice& d) { EXPECT_EQ(d.manualIP, ""); }},
      {"portField", "+8080", [](const PairedDevice& d) { EXPECT_EQ(d.targetPort, 8080); }},
      {"portField", "65535", [](const PairedDevice& d) { EXPECT_EQ(d.targetPort, 65535); }},
      {"portField", " 8080", [](const PairedDevice& d) { EXPECT_EQ(d.targetPort, 62078); }},
      {"portField", "8080a", [](const PairedDevice& d) { EXPECT_EQ(d.targetPort, 62078); }},
      {"portField", "0", [](const PairedDevice& d) { EXPECT_EQ(d.targetPort, 62078); }},
      {"portField", "-1", [](const PairedDevice& d) { EXPECT_EQ(d.targetPort, 62078); }},
      {"portField", "70000", [](const PairedDevice& d) { EXPECT_EQ(d.targetPort, 62078); }},
      {"portField", "", [](const PairedDevice& d) { EXPECT_EQ(d.targetPort, 62078); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " '" + c.typed + "'");
    PairedDevice d = sampleProfile("phone-1", "10.0.0.1", "100.1.1.1");
    d.targetPort = 49152;
    makeCard(d);
    // Clearing updates after makeCard leaves only the submit's save to count, and it must be
    // exactly one.
    updates.clear();
    typeInto(get<TextField>(c.field), QString::fromUtf8(c.typed), /*submit=*/true);
    ASSERT_EQ(updates.size(), 1u);
    c.check(stored());
    // Untouched fields are handed on as stored.
    EXPECT_EQ(stored().udid, d.udid);
    EXPECT_EQ(stored().name, d.name);
    card.reset();
  }
}

// Invalid marking follows readPortText's validity. Empty text is valid, while letters, zero,
// negatives and values over 65535 are not. A tooltip is set exactly when the field is invalid.
TEST_F(CardTest, APortOutsideTheRangeMarksTheFieldInvalid) {
  makeCard(sampleProfile());
  auto* port = get<TextField>("portField");
  EXPECT_EQ(port->text(), QStringLiteral("62078"));
  for (const auto& [typed, invalid] : std::vector<std::pair<QString, bool>>{
           {"70000", true}, {"0", true}, {"abc", true}, {"8080", false}, {"", false}, {"-5", true}}) {
    typeInto(port, typed);
    EXPECT_EQ(port->isInvalid(), invalid) << typed.toStdString();
    EXPECT_EQ(port->toolTip().isEmpty(), !invalid) << typed.toStdString();
  }
}

// An address the device list would empty at the next launch is not saved:
// its field keeps the typed text and says why below it, the stored address
// stays, the other edits of the same save go through, and a corrected
// address is saved as usual.
TEST_F(CardTest, AnAddressTheListWouldNotKeepIsNotSavedAndSaysWhy) {
  struct Case {
    const char* field;
    const char* typed;
    bool accepted;
  };
  // Addresses in 198.18.x.x and 198.19.x.x are refused, even with spaces around them. Their
  // neighbours 198.17 and 198.20 are accepted.
  const Case cases[] = {
      {"lanField", "198.18.0.7", false},      {"lanField", " 198.19.1.1 ", false},
      {"manualField", "198.18.3.3", false},   {"manualField", "198.19.255.255", false},
      {"manualField", "198.20.0.1", true},    {"lanField", "198.17.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " '" + c.typed + "'");
    const PairedDevice d = sampleProfile("phone-1", "10.0.0.1", "100.1.1.1");
    makeCard(d);
    const bool lan = std::string(c.field) == "lanField";
    auto* field = get<TextField>(c.field);
    auto* problem = get<Label>(lan ? "lanProblem" : "manualProblem");
    // The port is typed but not submitted, so it rides along with the address save. 8080 must be
    // stored even when the address is refused.
    typeInto(get<TextField>("portField"), QStringLiteral("8080"));
    typeInto(field, QString::fromUtf8(c.typed), /*submit=*/true);

    EXPECT_EQ(stored().targetPort, 8080);
    const std::string& address = lan ? stored().lanIP : stored().manualIP;
    // An accepted address is stored trimmed. A refused one leaves the original profile address in
    // place.
    EXPECT_EQ(address, c.accepted ? trimWhitespaceAndNewlines(c.typed) : (lan ? d.lanIP : d.manualIP));
    EXPECT_EQ(field->isInvalid(), !c.accepted);
    EXPECT_EQ(problem->isVisible(), !c.accepted);
    EXPECT_FALSE(get<Label>(lan ? "manualProblem" : "lanProblem")->isVisible());
    if (c.accepted) {
      card.reset();
      continue;
    }
    EXPECT_EQ(problem->text(), text("device.err_proxy_address"));
    EXPECT_EQ(field->text(), QString::fromUtf8(c.typed));
    // A later save (here, of the provider) still leaves the refused text unsaved.
    Q_EMIT get<MenuPicker>("providerMenu")->activated(1);
    EXPECT_EQ(stored().vpnProvider, VPNProviderType::netbird);
    EXPECT_EQ(lan ? stored().lanIP : stored().manualIP, lan ? d.lanIP : d.manualIP);
    EXPECT_EQ(field->text(), QString::fromUtf8(c.typed));

    // A corrected address is saved and clears both the problem label and the invalid mark.
    typeInto(field, QStringLiteral("100.64.7.7"), /*submit=*/true);
    EXPECT_EQ(lan ? stored().lanIP : stored().manualIP, "100.64.7.7");
    EXPECT_FALSE(problem->isVisible());
    EXPECT_FALSE(field->isInvalid());
    card.reset();
  }
}

// Return saves the trimmed name and ends editing. A blank name, whether ended by the checkmark or
// by Return, ends editing without saving, and the label keeps showing the stored name.
TEST_F(CardTest, ANameOfSpacesIsNotSavedAndEditingEndsWithReturnOrTheCheckmark) {
  makeCard(sampleProfile());
  EXPECT_FALSE(shown("nameField"));
  get<Button>("renameButton")->click();
  EXPECT_TRUE(card->isEditingName());
  EXPECT_TRUE(shown("nameField"));
  EXPECT_FALSE(shown("nameLabel"));
  typeInto(get<TextField>("nameField"), QStringLiteral("  Lab phone "), true);
  EXPECT_FALSE(card->isEditingName());
  EXPECT_EQ(stored().name, "Lab phone");

  get<Button>("renameButton")->click();
  typeInto(get<TextField>("nameField"), QStringLiteral("   "));
  get<Button>("nameDoneButton")->click();
  EXPECT_FALSE(card->isEditingName());
  EXPECT_EQ(stored().name, "Lab phone");

  get<Button>("renameButton")->click();
  typeInto(get<TextField>("nameField"), QString(), true);
  EXPECT_EQ(stored().name, "Lab phone");
  EXPECT_EQ(get<Label>("nameLabel")->text(), QStringLiteral("Lab phone"));
}

TEST_F(CardTest, ChoosingARouteOrProviderSavesTogetherWithPendingEdits) {
  makeCard(sampleProfile("phone-1", "", "100.1.1.1"));
  typeInto(get<TextField>("lanField"), QStringLiteral("192.168.1.20"));
  // Typing alone saves nothing.
  EXPECT_TRUE(updates.empty());
  auto* route = get<SegmentedControl>("routePicker");
  // Picking a route saves it together with the pending LAN text, then updates the badge and icon.
  QTest::mouseClick(route, Qt::LeftButton, {}, route->segmentRect(0).center());
  EXPECT_EQ(stored().activeIPType, DeviceIPType::lan);
  EXPECT_EQ(stored().lanIP, "192.168.1.20");
  EXPECT_EQ(get<Label>("routeBadgeText")->text(), text("device.lan_badge"));
  EXPECT_EQ(get<SymbolView>("routeIcon")->symbol(), QStringLiteral("wifi"));

  Q_EMIT get<MenuPicker>("providerMenu")->activated(1);
  EXPECT_EQ(stored().vpnProvider, VPNProviderType::netbird);
  // The manual icon follows the chosen provider through systemIcon.
  EXPECT_EQ(get<SymbolView>("manualIcon")->symbol(), QString::fromUtf8(systemIcon(VPNProviderType::netbird).data()));
}

// Changes made elsewhere reach untouched editors and are never overwritten by
// a save of something else.
TEST_F(CardTest, ASaveWritesOnlyWhatThePersonEditedOntoTheNewestProfile) {
  makeCard(sampleProfile("phone-1", "", "100.1.1.1"));
  changeElsewhere([](PairedDevice& d) {
    d.lanIP = "192.168.1.77";  // found on the network
    d.name = "Renamed by an agent";
    d.targetPort = 49152;
  });
  // Untouched editors and the name label follow the outside change.
  EXPECT_EQ(get<TextField>("lanField")->text(), QStringLiteral("192.168.1.77"));
  EXPECT_EQ(get<TextField>("portField")->text(), QStringLiteral("49152"));
  EXPECT_EQ(get<Label>("nameLabel")->text(), QStringLiteral("Renamed by an agent"));

  // The person edits the manual address; meanwhile it changes elsewhere too.
  typeInto(get<TextField>("manualField"), QStringLiteral("100.2.2.2"));
  changeElsewhere([](PairedDevice& d) {
    d.manualIP = "100.9.9.9";
    d.lanIP = "192.168.1.78";
  });
  // The edited field keeps the person's text, while the untouched LAN field follows the newest
  // profile.
  EXPECT_EQ(get<TextField>("manualField")->text(), QStringLiteral("100.2.2.2"));
  EXPECT_EQ(get<TextField>("lanField")->text(), QStringLiteral("192.168.1.78"));

  // Start saves first: the person's address wins, everything else is newest.
  get<Button>("startStopButton")->click();
  EXPECT_EQ(stored().manualIP, "100.2.2.2");
  EXPECT_EQ(stored().lanIP, "192.168.1.78");
  EXPECT_EQ(stored().name, "Renamed by an agent");
  EXPECT_EQ(stored().targetPort, 49152);
  ASSERT_TRUE(waitForUi([&] { return !s.bridges.started.empty(); }));
  // The bridge starts with exactly the merged profile that was stored.
  EXPECT_EQ(s.bridges.started.back(), stored());

  // After the save the field follows the profile again.
  changeElsewhere([](PairedDevice& d) { d.manualIP = "100.3.3.3"; });
  EXPECT_EQ(get<TextField>("manualField")->text(), QStringLiteral("100.3.3.3"));
}

// --- probe ---------------------------------------------------------------------

TEST_F(CardTest, ProbeAsksTheEffectiveAddressAndAdoptsADifferentOpenPort) {
  // The probe asks the effective address: the preferred field (manual here) or, if that is blank,
  // the other one trimmed. It uses the parsed port, or 62078 when the text is unreadable or out of
  // range. An open answer on a different port replaces the field text and saves once. An answer on
  // the asked port, or a closed one, saves nothing and leaves even "abc" as typed.
  struct Case {
    const char* name;
    const char* lan;
    const char* manual;
    const char* portText;
    ProbeResult result;
    const char* address;  // probed
    int portAsked;
    const char* portAfter;
    bool saved;
  };
  const Case cases[] = {
      {"open elsewhere", "", "100.1.1.1", "62078", {true, true, 49152, 3, "ok"}, "100.1.1.1", 62078, "49152", true},
      {"open where asked", "", "100.1.1.1", "62078", {true, true, 62078, 3, "ok"}, "100.1.1.1", 62078, "62078", false},
      {"preferred empty, other trimmed", " 192.168.1.20 ", "  ", "62078", {true, true, 62078, 3, "ok"},
       "192.168.1.20", 62078, "62078", false},
      {"unreadable, open at default", "", "100.1.1.1", "abc", {true, true, 62078, 3, "ok"}, "100.1.1.1", 62078,
       "abc", false},
      {"unreadable, open elsewhere", "", "100.1.1.1", "abc", {true, true, 49152, 3, "ok"}, "100.1.1.1", 62078,
       "49152", true},
      {"out of range, open at default", "", "100.1.1.1", "70000", {true, true, 62078, 3, "ok"}, "100.1.1.1", 62078,
       "70000", false},
      {"closed", "", "100.1.1.1", "62078", {true, false, 1234, 3, "closed"}, "100.1.1.1", 62078, "62078", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.vpn.probes.clear();
    s.vpn.probeResults.clear();
    s.vpn.probeResults[c.address] = c.result;
    makeCard(sampleProfile("phone-1", "", "100.1.1.1"));
    typeInto(get<TextField>("lanField"), QString::fromUtf8(c.lan));
    typeInto(get<TextField>("manualField"), QString::fromUtf8(c.manual));
    typeInto(get<TextField>("portField"), QString::fromUtf8(c.portText));
    updates.clear();
    get<Button>("probeButton")->click();
    // The result arrives asynchronously, so the test waits for it before checking.
    ASSERT_TRUE(waitForUi([&] { return card->probeResult().has_value(); }));
    ASSERT_EQ(s.vpn.probes.size(), 1u);
    EXPECT_EQ(s.vpn.probes[0], std::make_pair(std::string(c.address), c.portAsked));
    EXPECT_EQ(get<TextField>("portField")->text(), QString::fromUtf8(c.portAfter));
    EXPECT_EQ(updates.size(), c.saved ? 1u : 0u);
    if (c.saved) EXPECT_EQ(stored().targetPort, c.result.activePort);
    card.reset();
  }
}

TEST_F(CardTest, OneProbeAtATimeAndItsVerdictStays) {
  makeCard(sampleProfile());
  s.vpn.probeGate.close();
  auto* probe = get<Button>("probeButton");
  probe->click();
  // With the gate closed, the probe stays pending: busy, disabled and relabelled.
  EXPECT_TRUE(card->isPinging());
  EXPECT_TRUE(probe->isBusy());
  EXPECT_FALSE(probe->isEnabled());
  EXPECT_EQ(probe->label(), text("vpn.probing"));
  // A second request while one is pending starts nothing, which the single recorded probe
  // confirms.
  card->probeTarget();
  s.vpn.probeGate.open();
  ASSERT_TRUE(waitForUi([&] { return !card->isPinging(); }));
  EXPECT_EQ(s.vpn.probes.size(), 1u);
  EXPECT_TRUE(probe->isEnabled());
  EXPECT_EQ(probe->label(), text("device.probe_ip_button"));
  // No answer: red, with the service's own sentence.
  EXPECT_TRUE(shown("probeRow"));
  // No probe result is set for this address, so the answer is the offline one.
  EXPECT_EQ(get<Label>("probeText")->text(), text("probe.offline"));
  EXPECT_EQ(get<Label>("probeText")->paint().tone, Tone::red);
  EXPECT_EQ(get<SymbolView>("probeIcon")->symbol(), QStringLiteral("xmark.circle.fill"));

  // The verdict stays whatever the bridge does, until the next probe.
  s.bridges.setSession("phone-1", {"u", BridgeState::active("100.101.20.30", 1), {}});
  EXPECT_TRUE(shown("probeRow"));
  s.bridges.removeSession("phone-1");
  // A host that is up with the port closed is shown in orange.
  s.vpn.probeResults["100.101.20.30"] = {true, false, 62078, 4, "host up, port closed"};
  s.vpn.probeGate.close();
  probe->click();
  // A new probe hides the previous verdict at once, before its own answer arrives.
  EXPECT_FALSE(shown("probeRow"));
  s.vpn.probeGate.open();
  ASSERT_TRUE(waitForUi([&] { return card->probeResult().has_value(); }));
  EXPECT_EQ(get<Label>("probeText")->paint().tone, Tone::orange);
}

// With no address, both buttons are disabled and probeTarget does nothing. Blank text does not
// count as an address, while typed text enables both without a save.
TEST_F(CardTest, WithoutAnAddressProbeAndStartAreDisabled) {
  makeCard(sampleProfile("phone-1", "", ""));
  EXPECT_FALSE(get<Button>("probeButton")->isEnabled());
  EXPECT_FALSE(get<Button>("startStopButton")->isEnabled());
  card->probeTarget();
  EXPECT_FALSE(card->isPinging());
  EXPECT_TRUE(s.vpn.probes.empty());
  typeInto(get<TextField>("lanField"), QStringLiteral("  "));
  EXPECT_FALSE(get<Button>("probeButton")->isEnabled());
  typeInto(get<TextField>("lanField"), QStringLiteral("192.168.1.2"));
  EXPECT_TRUE(get<Button>("probeButton")->isEnabled());
  EXPECT_TRUE(get<Button>("startStopButton")->isEnabled());
}

// --- start and stop --------------------------------------------------------------

TEST_F(CardTest, StartUsesTheTrimmedSavedAddressAndStopSavesFirst) {
  makeCard(sampleProfile("phone-1", "192.168.1.9", "100.1.1.1"));
  typeInto(get<TextField>("manualField"), QStringLiteral("  100.2.2.2  "));
  // Start saves first, so the typed manual address is stored trimmed and used as the effective
  // address.
  get<Button>("startStopButton")->click();
  ASSERT_TRUE(waitForUi([&] { return card->isLive(); }));
  ASSERT_EQ(s.bridges.started.size(), 1u);
  EXPECT_EQ(s.bridges.started[0].manualIP, "100.2.2.2");
  EXPECT_EQ(s.bridges.started[0].effectiveIP(), "100.2.2.2");
  EXPECT_EQ(stored().manualIP, "100.2.2.2");

  // Live for a profile without addresses (an agent passed the address):
  // stop stays available and still saves first.
  s.bridges.setSession("phone-2", {"u2", BridgeState::active("100.2.2.2", 1), {}});
  makeCard(sampleProfile("phone-2", "", ""));
  updates.clear();
  auto* stop = get<Button>("startStopButton");
  EXPECT_TRUE(stop->isEnabled());
  EXPECT_EQ(stop->label(), text("device.stop_bridge_button"));
  stop->click();
  ASSERT_EQ(updates.size(), 1u);
  // Stop saves first even here, and the saved profile still has no manual address.
  EXPECT_EQ(updates[0].manualIP, "");
  ASSERT_TRUE(waitForUi([&] { return !s.bridges.stopped.empty(); }));
  EXPECT_EQ(s.bridges.stopped.back(), "phone-2");
  ASSERT_TRUE(waitForUi([&] { return !card->isLive(); }));
  EXPECT_EQ(stop->label(), text("device.start_bridge_button"));
}

TEST_F(CardTest, StopIsSentOnceWhileItRuns) {
  const PairedDevice phone = sampleProfile();
  s.bridges.setSession(phone.id, {phone.udid, BridgeState::active(phone.manualIP, 49152), {}});
  makeCard(phone);
  s.bridges.stopGate.close();
  auto* stop = get<Button>("startStopButton");
  stop->click();
  ASSERT_TRUE(waitForUi([&] { return s.bridges.stopGate.waiting() == 1; }));
  // While the stop is held, the button is disabled but keeps the stop label.
  EXPECT_FALSE(stop->isEnabled());
  EXPECT_EQ(stop->label(), text("device.stop_bridge_button"));
  stop->click();
  card->toggleBridge();
  settleUi();
  // Neither the second click nor toggleBridge sends another stop, and nothing is started.
  EXPECT_EQ(s.bridges.stopped, std::vector<std::string>{phone.id});
  EXPECT_TRUE(s.bridges.started.empty());

  s.bridges.stopGate.open();
  ASSERT_TRUE(waitForUi([&] { return !card->isLive(); }));
  EXPECT_TRUE(waitForUi([&] { return stop->isEnabled(); }));
  EXPECT_EQ(stop->label(), text("device.start_bridge_button"));

  // Live again later: the stop is offered again.
  s.bridges.setSession(phone.id, {phone.udid, BridgeState::active(phone.manualIP, 49152), {}});
  ASSERT_TRUE(waitForUi([&] { return card->isLive(); }));
  EXPECT_TRUE(stop->isEnabled());
  EXPECT_EQ(stop->label(), text("device.stop_bridge_button"));
}

TEST_F(CardTest, APreferredFieldOfSpacesStartsTheOtherAddress) {
  makeCard(sampleProfile("phone-1", "192.168.1.9", "100.1.1.1"));
  typeInto(get<TextField>("manualField"), QStringLiteral("   "));
  // A blank preferred field makes the card fall back to the LAN address.
  EXPECT_EQ(card->currentEffectiveIP(), "192.168.1.9");
  get<Button>("startStopButton")->click();
  ASSERT_TRUE(waitForUi([&] { return !s.bridges.started.empty(); }));
  EXPECT_EQ(s.bridges.started[0].effectiveIP(), "192.168.1.9");
}

TEST_F(CardTest, AFailedStartShowsTheEnginesTextUntilTheNextAttempt) {
  // startOutcome makes every start end in an error with this text.
  s.bridges.startOutcome = [](const PairedDevice&) { return BridgeState::error("tunnel closed"); };
  makeCard(sampleProfile());
  get<Button>("startStopButton")->click();
  ASSERT_TRUE(waitForUi([&] { return shown("errorNotice"); }));
  EXPECT_EQ(get<Label>("errorText")->text(),
            QString::fromStdString(Lf("device.start_failed_prefix", std::string("tunnel closed"))));
  s.bridges.startOutcome = nullptr;
  s.bridges.startGate.close();
  get<Button>("startStopButton")->click();
  ASSERT_TRUE(waitForUi([&] { return shown("startingNotice"); }));
  // A new attempt hides the old error while it is starting, and going live leaves neither notice.
  EXPECT_FALSE(shown("errorNotice"));
  s.bridges.startGate.open();
  ASSERT_TRUE(waitForUi([&] { return card->isLive(); }));
  EXPECT_FALSE(shown("errorNotice"));
  EXPECT_FALSE(shown("startingNotice"));
}

// --- live figures, language, footer ------------------------------------------------

TEST_F(CardTest, LiveFiguresMoveOnceASecondWithoutAnyPublication) {
  // RTT 12.34 is shown as given, and 2048 bytes reach the format as 2.0. startedAt 5 s ago gives
  // the uptime a ticking value.
  const PairedDevice d = sampleProfile();
  BridgeTelemetry figures;
  figures.pingRTTMs = 12.34;
  figures.packetLossPercent = 0.5;
  figures.bytesTransferred = 2048;
  figures.startedAt = std::chrono::system_clock::now() - 5s;
  s.bridges.setSession(d.id, {d.udid, live(d), figures});
  makeCard(d);
  EXPECT_EQ(get<Label>("latencyText")->text(), QString::fromStdString(Lf("telemetry.latency_fmt", 12.34)));
  EXPECT_EQ(get<Label>("transferText")->text(), QString::fromStdString(Lf("telemetry.transfer_fmt", 2.0)));
  EXPECT_TRUE(card->isRefreshingLiveFigures());
  const QString first = get<Label>("uptimeText")->text();
  // The uptime text must change within 4 s with no publication, driven only by the card's refresh.
  ASSERT_TRUE(waitForUi([&] { return get<Label>("uptimeText")->text() != first; }, 4s));

  // Refreshing stops while the card is hidden, resumes on show, and stops for good when the
  // session goes.
  card->hide();
  EXPECT_FALSE(card->isRefreshingLiveFigures());
  card->show();
  EXPECT_TRUE(card->isRefreshingLiveFigures());
  s.bridges.removeSession(d.id);
  EXPECT_FALSE(card->isRefreshingLiveFigures());
  EXPECT_FALSE(shown("liveFigures"));
}

// Localized labels, placeholders, tooltips and segments switch language. Provider names and the
// port placeholder stay as they are, and typed text survives.
TEST_F(CardTest, ALanguageSwitchRelabelsAnOpenCard) {
  makeCard(sampleProfile("phone-1", "192.168.1.2", "100.1.1.1"));
  typeInto(get<TextField>("manualField"), QStringLiteral("100.5.5.5"));
  LocalizationManager::shared().setLanguage(AppLanguage::zhHant);
  const auto zh = [](const char* key) {
    return QString::fromUtf8(LocalizationManager::tableText(AppLanguage::zhHant, key)->data());
  };
  EXPECT_EQ(get<Button>("startStopButton")->label(), zh("device.start_bridge_button"));
  EXPECT_EQ(get<Label>("statusText")->text(), zh("device.status_ready"));
  EXPECT_EQ(get<Button>("splitButton")->label(), zh("device.split_button"));
  EXPECT_EQ(get<Button>("splitButton")->toolTip(), zh("device.split_help"));
  EXPECT_EQ(get<TextField>("lanField")->placeholderText(), zh("device.lan_ip_placeholder"));
  EXPECT_EQ(get<SegmentedControl>("routePicker")->segments().front(), zh("ip_type.lan"));
  EXPECT_EQ(get<MenuPicker>("providerMenu")->itemText(0), QStringLiteral("Tailscale"));
  EXPECT_EQ(get<TextField>("portField")->placeholderText(), QStringLiteral("62078"));
  EXPECT_EQ(get<TextField>("manualField")->text(), QStringLiteral("100.5.5.5"));
  // Restores English so the language switch does not leak into other tests.
  LocalizationManager::shared().setLanguage(AppLanguage::en);
}

TEST_F(CardTest, TheFooterShowsADifferentCoreDeviceIdentifier) {
  // The core device identifier is shown only when it is non-empty and differs from the UDID,
  // compared case-sensitively, so the lower-case variant appears.
  for (const auto& [core, shownToo] : std::vector<std::pair<std::string, bool>>{
           {"00008120-001A2B3C4D5E6F70", false}, {"00008120-001a2b3c4d5e6f70", true}, {"", false}, {"1A2B-3C", true}}) {
    PairedDevice d = sampleProfile();
    d.coreDeviceIdentifier = core;
    makeCard(d);
    EXPECT_EQ(get<Label>("footerUdid")->text(), QStringLiteral("UDID: 00008120-001A2B3C4D5E6F70"));
    EXPECT_EQ(shown("footerCoreDevice"), shownToo) << core;
    card.reset();
  }
}

// --- in a list -------------------------------------------------------------------

// A column of cards kept like the dashboard keeps them: reconciled by id at
// every change of the device list and every publication of the logger.
class CardColumnTest : public ::testing::Test {
 protected:
  // render runs on every device-list change and every logger publication, and the host is shown so
  // card visibility can be checked.
  void SetUp() override {
    LocalizationManager::shared().setLanguage(AppLanguage::en);
    column = new QVBoxLayout(&host);
    cards = std::make_unique<KeyedList<DeviceRowCardView>>(column);
    subscriptions.push_back(s.devices.observe([this] { render(); }));
    subscriptions.push_back(s.logger.entries.subscribe([this](const auto&) { render(); }));
    host.resize(760, 600);
    host.show();
  }
  void TearDown() override {
    // Subscriptions are dropped first so that clearing the cards cannot trigger another render.
    // settleUi then runs the deferred deletions.
    subscriptions.clear();
    cards->clear();
    settleUi();
  }

  void render() {
    ++renders;
    // Cards are keyed by id. New ones get callbacks that write to the device list, and surviving
    // ones only receive setDevice.
    cards->reconcile(
        s.devices.devices(), [](const PairedDevice& d) { return d.id; },
        [this](const PairedDevice& d) {
          // The id is copied because the delete callback outlives the reference d into the list.
          const std::string id = d.id;
          return new DeviceRowCardView(
              s.services(), d, [this](PairedDevice p) { s.devices.updateDeviceProfile(std::move(p)); },
              [this, id] { s.devices.removeDevice(id); });
        },
        [](DeviceRowCardView* card, const PairedDevice& d) { card->setDevice(d); });
  }

  InMemoryServices s;
  QWidget host;
  QVBoxLayout* column = nullptr;
  std::unique_ptr<KeyedList<DeviceRowCardView>> cards;
  std::vector<Subscription> subscriptions;
  int renders = 0;
};

TEST_F(CardColumnTest, TypedButUnsavedTextSurvivesTheLoggerAndOtherCards) {
  s.devices.setDevices({sampleProfile("a"), sampleProfile("b")});
  QPointer<DeviceRowCardView> a = cards->find("a");
  ASSERT_TRUE(a);
  typeInto(part<TextField>(a, "manualField"), QStringLiteral("100.77.7"));

  const int before = renders;
  // The five logger entries cause renders that are delivered later, hence the wait on the counter.
  for (int i = 0; i < 5; ++i) s.logger.log(LogLevel::info, LogCategory::system, "entry " + std::to_string(i));
  ASSERT_TRUE(waitForUi([&] { return renders > before; }));
  {
    PairedDevice b = s.devices.devices()[1];
    b.name = "Renamed";
    s.devices.updateDeviceProfile(b);
  }
  // Both renders kept card a, with its unsaved text, while card b picked up the rename.
  EXPECT_EQ(cards->find("a"), a.data());
  EXPECT_EQ(part<TextField>(a, "manualField")->text(), QStringLiteral("100.77.7"));
  EXPECT_EQ(part<Label>(cards->find("b"), "nameLabel")->text(), QStringLiteral("Renamed"));
}

// Delete and split remove the card that was pressed, from inside its own
// click; it must go only after the click has returned.
TEST_F(CardColumnTest, AnActionThatRemovesItsOwnCardDoesNotCrash) {
  s.devices.setDevices({sampleProfile("a"), sampleProfile("b", "192.168.1.5", "100.1.1.1")});
  QPointer<DeviceRowCardView> a = cards->find("a");
  QPointer<DeviceRowCardView> b = cards->find("b");
  ASSERT_TRUE(a && b);

  // The device is removed during the click, but the card disappears only after the event loop
  // runs.
  QTest::mouseClick(part<Button>(a, "deleteButton"), Qt::LeftButton);
  EXPECT_EQ(s.devices.devices().size(), 1u);
  ASSERT_TRUE(waitForUi([&] { return a.isNull(); }));

  typeInto(part<TextField>(b, "manualField"), QStringLiteral("100.2.2.2"));
  // The split saves the typed manual address and replaces card b. Two devices remain, each with a
  // card under its id.
  QTest::mouseClick(part<Button>(b, "splitButton"), Qt::LeftButton);
  ASSERT_TRUE(waitForUi([&] { return b.isNull(); }));
  ASSERT_EQ(s.devices.devices().size(), 2u);
  EXPECT_EQ(s.devices.devices()[1].manualIP, "100.2.2.2");
  EXPECT_EQ(cards->size(), 2u);
  for (const auto& d : s.devices.devices()) EXPECT_NE(cards->find(d.id), nullptr);
}

// A probe still running when its card goes delivers to nobody.
TEST_F(CardColumnTest, AProbeOutlivingItsCardIsIgnored) {
  // The probe is held, and the device is removed until its card is gone.
  s.devices.setDevices({sampleProfile("a")});
  QPointer<DeviceRowCardView> a = cards->find("a");
  s.vpn.probeGate.close();
  a->probeTarget();
  s.devices.removeDevice("a");
  ASSERT_TRUE(waitForUi([&] { return a.isNull(); }));
  // Opening the gate lets the result arrive with no card to take it. No save brings the device
  // back, so the list stays empty.
  s.vpn.probeGate.open();
  settleUi();
  ASSERT_TRUE(waitForUi([&] { return s.vpn.probeGate.waiting() == 0; }));
  settleUi();
  EXPECT_TRUE(s.devices.devices().empty());
}

}  // namespace
