/*
 * Drives AddDeviceSheetView through its named child widgets on in-memory services and checks what
 * the sheet hands to its confirm callback. The fixture builds a fresh sheet per case, records each
 * confirm as an Added entry and counts cancel calls, so tests type into fields, click, then
 * compare the recorded values. The cases cover trimming and port reading, the refusal of unusable
 * UDIDs and addresses with their messages, route, provider and split choices, quick fill from
 * paired phones, the three cancel paths and relabeling on a language switch.
 */
#include <gtest/gtest.h>

#include <QtTest/QTest>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/LocalizationManager.h"
#include "services/InMemoryServices.h"
#include "support/UiTestSupport.h"
#include "ui/components/Button.h"
#include "ui/components/Label.h"
#include "ui/components/MenuPicker.h"
#include "ui/components/SegmentedControl.h"
#include "ui/components/TextField.h"
#include "ui/components/Toggle.h"
#include "ui/dashboard/AddDeviceSheetView.h"

using namespace quorvane;
using namespace quorvane::ui;
using namespace quorvane::test;

namespace {

// The arguments of one confirm callback call, in callback order.
struct Added {
  std::string name, udid, coreDeviceId, lanIP, manualIP;
  DeviceIPType activeType;
  std::int64_t port;
  VPNProviderType vpn;
  bool splitIfBoth;
};

class SheetTest : public ::testing::Test {
 protected:
  // English is set first so the L() texts the tests compare against match the sheet's labels.
  void SetUp() override { LocalizationManager::shared().setLanguage(AppLanguage::en); }

  // Replaces any earlier sheet, so each case starts from untouched fields; added is not cleared
  // here, which is why the loops clear it after open().
  AddDeviceSheetView* open() {
    sheet = std::make_unique<AddDeviceSheetView>(
        s.services(),
        [this](std::string name, std::string udid, std::string core, std::string lan, std::string manual,
               DeviceIPType type, std::int64_t port, VPNProviderType vpn, bool split) {
          // One entry per confirm call, so a test can tell zero, one or repeated confirmations
          // apart.
          added.push_back({name, udid, core, lan, manual, type, port, vpn, split});
        },
        [this] { ++cancels; });
    sheet->show();
    settleUi();
    return sheet.get();
  }
  template <typename T>
  T* get(const char* name) {
    return part<T>(sheet.get(), name);
  }
  // All quick-fill buttons in creation order; the tests compare them by label against the expected
  // device names.
  QList<Button*> quickFillButtons() { return sheet->findChildren<Button*>(QStringLiteral("quickFillButton")); }

  InMemoryServices s;
  std::unique_ptr<AddDeviceSheetView> sheet;
  std::vector<Added> added;
  int cancels = 0;
};

TEST_F(SheetTest, ConfirmPassesTrimmedValuesAndAReadPort) {
  struct Case {
    const char* alias;
    const char* udid;
    const char* core;
    const char* lan;
    const char* manual;
    const char* port;
    std::string name;
    std::string udidOut;
    std::int64_t portOut;
  };
  // 62078 is what the sheet passes when the port cannot be read. "+8080" reads as 8080, while "
  // 8080", "8080a", "-1", "0" and "70000" fall back; 65535 is the largest accepted. A blank alias
  // passes as "iPhone".
  const Case cases[] = {
      {"", "00008120-AB", "", "", "", "62078", "iPhone", "00008120-AB", 62078},
      {"   ", " 00008120-AB\n", "", "", "", "+8080", "iPhone", "00008120-AB", 8080},
      {"  Lab phone ", "X1", " C1 ", " 192.168.1.2 ", "\t100.1.1.1 ", " 8080", "Lab phone", "X1", 62078},
      {"a", "X1", "", "", "", "8080a", "a", "X1", 62078},
      {"a", "X1", "", "", "", "", "a", "X1", 62078},
      // Numbers that are no port pass as the default.
      {"a", "X1", "", "", "", "-1", "a", "X1", 62078},
      {"a", "X1", "", "", "", "0", "a", "X1", 62078},
      {"a", "X1", "", "", "", "70000", "a", "X1", 62078},
      {"a", "X1", "", "", "", "65535", "a", "X1", 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.alias) + "|" + c.udid + "|" + c.port);
    open();
    added.clear();
    typeInto(get<TextField>("aliasField"), QString::fromUtf8(c.alias));
    typeInto(get<TextField>("udidField"), QString::fromUtf8(c.udid));
    typeInto(get<TextField>("coreDeviceField"), QString::fromUtf8(c.core));
    typeInto(get<TextField>("lanField"), QString::fromUtf8(c.lan));
    typeInto(get<TextField>("manualField"), QString::fromUtf8(c.manual));
    typeInto(get<TextField>("portField"), QString::fromUtf8(c.port));
    // Invalid exactly when the port fell back though something other than "62078" was typed:
    // "70000" is flagged, while an empty field or "65535" is not.
    EXPECT_EQ(get<TextField>("portField")->isInvalid(), c.portOut == 62078 && std::string(c.port) != "62078" &&
                                                           std::string(c.port) != "");
    EXPECT_EQ(get<Label>("portProblem")->isVisible(), get<TextField>("portField")->isInvalid());
    get<Button>("confirmButton")->click();
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].name, c.name);
    EXPECT_EQ(added[0].udid, c.udidOut);
    EXPECT_EQ(added[0].port, c.portOut);
    EXPECT_EQ(added[0].coreDeviceId, trimWhitespaceAndNewlines(c.core));
    EXPECT_EQ(added[0].lanIP, trimWhitespaceAndNewlines(c.lan));
    EXPECT_EQ(added[0].manualIP, trimWhitespaceAndNewlines(c.manual));
    // Untouched controls give route manual, provider tailscale and split on.
    EXPECT_EQ(added[0].activeType, DeviceIPType::manual);
    EXPECT_EQ(added[0].vpn, VPNProviderType::tailscale);
    EXPECT_TRUE(added[0].splitIfBoth);
  }
}

// A UDID names files and folders further on: one that could climb out of
// them, or that is blank, is refused, and the sheet says why.
TEST_F(SheetTest, AnUnusableUdidIsRefusedWithItsReason) {
  struct Case {
    QString udid;
    bool accepted;
    const char* reason;  // none: no message shown
  };
  // The empty case types nothing: confirm stays disabled, yet an untouched field shows no message.
  // fromUtf8 with length 9 keeps the embedded NUL. A single dot is fine while ".." is refused; a
  // UUID shape is refused in either case and after trimming, but one extra character makes it
  // acceptable.
  const Case cases[] = {
      {QString(), false, nullptr},
      {QStringLiteral("   "), false, "add_device.udid_err_blank"},
      {QStringLiteral(" \n"), false, "add_device.udid_err_blank"},
      {QStringLiteral("0000/8120"), false, "add_device.udid_err_slash"},
      {QStringLiteral("../../etc"), false, "add_device.udid_err_slash"},
      {QStringLiteral("00008120..AB"), false, "add_device.udid_err_dots"},
      {QString::fromUtf8("0000\0" "8120", 9), false, "add_device.udid_err_nul"},
      {QStringLiteral("00008120-001A2B3C4D5E6F70"), true, nullptr},
      {QStringLiteral(" 00008120.AB "), true, nullptr},
      // A CoreDevice identifier: the device list would drop it at the next launch.
      {QStringLiteral("12345678-1234-1234-1234-123456789ABC"), false, "device.err_udid_is_uuid"},
      {QStringLiteral(" 12345678-1234-1234-1234-123456789abc\n"), false, "device.err_udid_is_uuid"},
      {QStringLiteral("12345678-1234-1234-1234-123456789ABCD"), true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.udid.toStdString());
    open();
    added.clear();
    if (!c.udid.isEmpty()) typeInto(get<TextField>("udidField"), c.udid);
    const char* reason = c.reason;
    EXPECT_EQ(get<Button>("confirmButton")->isEnabled(), c.accepted);
    EXPECT_EQ(get<Label>("udidProblem")->isVisible(), reason != nullptr);
    EXPECT_EQ(get<TextField>("udidField")->isInvalid(), reason != nullptr);
    if (reason) EXPECT_EQ(get<Label>("udidProblem")->text(), QString::fromStdString(L(reason)));
    // Called directly even while the button is disabled, so the sheet's own refusal is checked,
    // not only the button state.
    sheet->confirm();
    EXPECT_EQ(added.size(), c.accepted ? 1u : 0u);
  }
}

// An address the device list would empty at the next launch says why below
// its own field and keeps the sheet from confirming.
TEST_F(SheetTest, AnAddressTheListWouldNotKeepIsRefusedWithItsReason) {
  struct Case {
    const char* field;
    QString typed;
    bool accepted;
  };
  const Case cases[] = {
      {"lanField", QStringLiteral("198.18.0.7"), false},
      {"lanField", QStringLiteral(" 198.19.255.254 "), false},
      {"manualField", QStringLiteral("198.18.3.3"), false},
      {"manualField", QStringLiteral("198.19.0.1"), false},
      {"lanField", QStringLiteral("198.17.255.255"), true},
      {"manualField", QStringLiteral("198.20.0.1"), true},
      {"manualField", QStringLiteral("100.64.0.9"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " '" + c.typed.toStdString() + "'");
    open();
    added.clear();
    // A valid UDID first, so only the address decides whether confirm is enabled.
    typeInto(get<TextField>("udidField"), QStringLiteral("00008120-001A2B3C4D5E6F70"));
    typeInto(get<TextField>(c.field), c.typed);
    const bool lan = std::string(c.field) == "lanField";
    auto* problem = get<Label>(lan ? "lanProblem" : "manualProblem");
    EXPECT_EQ(get<Button>("confirmButton")->isEnabled(), c.accepted);
    EXPECT_EQ(get<TextField>(c.field)->isInvalid(), !c.accepted);
    EXPECT_EQ(problem->isVisible(), !c.accepted);
    // The message appears only under the field that holds the refused address.
    EXPECT_FALSE(get<Label>(lan ? "manualProblem" : "lanProblem")->isVisible());
    if (!c.accepted) {
      EXPECT_EQ(problem->text(), QString::fromStdString(L("device.err_proxy_address")));
    }
    sheet->confirm();
    EXPECT_EQ(added.size(), c.accepted ? 1u : 0u);
  }
}

TEST_F(SheetTest, ChoicesOfRouteProviderAndSplitArePassedOn) {
  open();
  typeInto(get<TextField>("udidField"), QStringLiteral("X1"));
  auto* route = get<SegmentedControl>("routePicker");
  // Clicking the first segment selects the lan route.
  QTest::mouseClick(route, Qt::LeftButton, {}, route->segmentRect(0).center());
  // The signal is emitted directly instead of opening the popup; index 2 maps to zerotier and must
  // also become the menu's current index.
  Q_EMIT get<MenuPicker>("vpnMenu")->activated(2);
  // One click turns the split toggle from its default of on to off.
  get<Toggle>("splitToggle")->click();
  get<Button>("confirmButton")->click();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].activeType, DeviceIPType::lan);
  EXPECT_EQ(added[0].vpn, VPNProviderType::zerotier);
  EXPECT_FALSE(added[0].splitIfBoth);
  EXPECT_EQ(get<MenuPicker>("vpnMenu")->currentIndex(), 2);
}

TEST_F(SheetTest, QuickFillOffersPairedPhonesButNotMeshPeers) {
  struct Case {
    const char* name;
    std::vector<std::string> udids;
    std::vector<std::string> offered;  // by name
  };
  // Both "VPN-PIXEL" and "vpn-lower" are left out whatever their case; two devices sharing a UDID
  // are both offered.
  const Case cases[] = {
      {"empty list", {}, {}},
      {"only mesh peers", {"VPN-PIXEL", "VPN-LAPTOP"}, {}},
      {"mixed", {"00008120-A", "VPN-PIXEL", "vpn-lower"}, {"p0", "p2"}},
      {"a split pair shares its UDID", {"00008120-A", "00008120-A"}, {"p0", "p1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PairedDevice> devices;
    for (std::size_t i = 0; i < c.udids.size(); ++i) {
      PairedDevice d = sampleProfile("id" + std::to_string(i));
      d.name = "p" + std::to_string(i);
      d.udid = c.udids[i];
      devices.push_back(d);
    }
    // Set before open() so the sheet reads the list when it is built.
    s.devices.setDevices(devices);
    open();
    EXPECT_EQ(get<QWidget>("quickFill")->isVisible(), !c.offered.empty());
    std::vector<std::string> names;
    for (auto* b : quickFillButtons()) names.push_back(b->label().toStdString());
    EXPECT_EQ(names, c.offered);
  }
}

// Quick fill copies name, UDID and CoreDevice id even when they are empty, but an address only
// when the profile has one; port, provider, split and route are left as set.
TEST_F(SheetTest, QuickFillCopiesIdentityAndOnlyNonEmptyAddresses) {
  PairedDevice first = sampleProfile("a", "192.168.1.2", "");
  first.name = "First";
  first.udid = "UDID-1";
  first.coreDeviceIdentifier = "CORE-1";
  PairedDevice second = sampleProfile("b", "", "100.1.1.1");
  second.name = "";
  second.udid = "UDID-2";
  second.coreDeviceIdentifier = "";
  s.devices.setDevices({first, second});
  open();
  typeInto(get<TextField>("manualField"), QStringLiteral("100.9.9.9"));
  typeInto(get<TextField>("portField"), QStringLiteral("49152"));
  Q_EMIT get<MenuPicker>("vpnMenu")->activated(1);
  get<Toggle>("splitToggle")->click();

  auto buttons = quickFillButtons();
  ASSERT_EQ(buttons.size(), 2);
  buttons[0]->click();
  EXPECT_EQ(get<TextField>("aliasField")->text(), QStringLiteral("First"));
  EXPECT_EQ(get<TextField>("udidField")->text(), QStringLiteral("UDID-1"));
  EXPECT_EQ(get<TextField>("coreDeviceField")->text(), QStringLiteral("CORE-1"));
  EXPECT_EQ(get<TextField>("lanField")->text(), QStringLiteral("192.168.1.2"));
  EXPECT_EQ(get<TextField>("manualField")->text(), QStringLiteral("100.9.9.9"));  // profile has none
  EXPECT_TRUE(get<Button>("confirmButton")->isEnabled());

  buttons[1]->click();
  // The second profile's empty name and empty CoreDevice id clear what the first button filled in.
  EXPECT_EQ(get<TextField>("aliasField")->text(), QString());
  EXPECT_EQ(get<TextField>("udidField")->text(), QStringLiteral("UDID-2"));
  EXPECT_EQ(get<TextField>("coreDeviceField")->text(), QString());
  // The LAN address from the first button stays because the second profile has none.
  EXPECT_EQ(get<TextField>("lanField")->text(), QStringLiteral("192.168.1.2"));
  EXPECT_EQ(get<TextField>("manualField")->text(), QStringLiteral("100.1.1.1"));

  get<Button>("confirmButton")->click();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].port, 49152);
  // Index 1 chosen earlier survives both quick fills as netbird.
  EXPECT_EQ(added[0].vpn, VPNProviderType::netbird);
  EXPECT_FALSE(added[0].splitIfBoth);
  EXPECT_EQ(added[0].activeType, DeviceIPType::manual);
}

TEST_F(SheetTest, BothCancelButtonsAndEscapeCancel) {
  open();
  typeInto(get<TextField>("udidField"), QStringLiteral("X1"));
  get<Button>("headerCancel")->click();
  get<Button>("footerCancel")->click();
  // Escape pressed inside a text field reaches the sheet and cancels too.
  QTest::keyClick(get<TextField>("aliasField"), Qt::Key_Escape);
  // Each path cancels once, and none confirms despite a valid UDID.
  EXPECT_EQ(cancels, 3);
  EXPECT_TRUE(added.empty());
}

TEST_F(SheetTest, ALanguageSwitchRelabelsTheOpenSheet) {
  s.devices.setDevices({sampleProfile("a")});
  open();
  typeInto(get<TextField>("aliasField"), QStringLiteral("kept"));
  LocalizationManager::shared().setLanguage(AppLanguage::zhHans);
  const auto zh = [](const char* key) {
    return QString::fromUtf8(LocalizationManager::tableText(AppLanguage::zhHans, key)->data());
  };
  EXPECT_EQ(get<Label>("title")->text(), zh("add_device.title"));
  EXPECT_EQ(get<Label>("quickFillCaption")->text(), zh("add_device.quick_fill"));
  EXPECT_EQ(get<TextField>("udidField")->placeholderText(), zh("add_device.udid_placeholder"));
  EXPECT_EQ(get<Button>("confirmButton")->label(), zh("add_device.confirm_button"));
  EXPECT_EQ(get<Button>("footerCancel")->label(), zh("common.cancel"));
  EXPECT_EQ(get<Toggle>("splitToggle")->label(), zh("add_device.split_toggle"));
  EXPECT_EQ(get<SegmentedControl>("routePicker")->segments().back(), zh("ip_type.manual"));
  // The menu item text and the port placeholder stay the same in both languages.
  EXPECT_EQ(get<MenuPicker>("vpnMenu")->itemText(3), QStringLiteral("Manual IP"));
  EXPECT_EQ(get<TextField>("portField")->placeholderText(), QStringLiteral("62078"));
  // Relabeling keeps what was typed.
  EXPECT_EQ(get<TextField>("aliasField")->text(), QStringLiteral("kept"));
  // Restores English so later code in the process does not run in Chinese.
  LocalizationManager::shared().setLanguage(AppLanguage::en);
}

}  // namespace
