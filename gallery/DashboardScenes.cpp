// Scenes of the dashboard's device card and add-device sheet.
#include <QtCore/QCoreApplication>
#include <QtTest/QTest>

#include "Gallery.h"
#include "ui/components/Button.h"
#include "ui/components/TextField.h"
#include "ui/dashboard/AddDeviceSheetView.h"
#include "ui/dashboard/DeviceRowCardView.h"

namespace quorvane::gallery {

using namespace std::chrono_literals;
using ui::AddDeviceSheetView;
using ui::DeviceRowCardView;

// Fills the profile from the arguments and gives it a fixed UDID, model name and OS version, so
// every sample shares one UDID unless the caller overwrites it after the call.
PairedDevice sampleDevice(std::string id, std::string name, std::string lanIP, std::string manualIP,
                          DeviceIPType route, VPNProviderType provider) {
  PairedDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.udid = "00008120-001A2B3C4D5E6F70";
  d.coreDeviceIdentifier = d.udid;
  d.marketingName = "iPhone 15 Pro";
  d.osVersion = "17.5.1";
  d.lanIP = std::move(lanIP);
  d.manualIP = std::move(manualIP);
  d.activeIPType = route;
  d.vpnProvider = provider;
  return d;
}

namespace {

// A card over the scene's device list, whose edits go back into that list.
DeviceRowCardView* cardFor(SceneContext& context, const PairedDevice& device) {
  // The scene's device list holds just this device before the card exists, so the card's edit and
  // remove callbacks act on a list that contains it.
  context.services.devices.setDevices({device});
  // The callbacks capture a pointer to the service and a copy of the id, not the device reference:
  // the caller's device is a local of the scene's build function and is gone once build returns.
  auto* devices = &context.services.devices;
  const std::string id = device.id;
  return new DeviceRowCardView(
      context.services.services(), device, [devices](PairedDevice d) { devices->updateDeviceProfile(std::move(d)); },
      [devices, id] { devices->removeDevice(id); });
}

Scene cardScene(std::string name, std::function<PairedDevice()> device,
                std::function<void(SceneContext&, const PairedDevice&)> state = {},
                std::function<void(SceneContext&, QWidget*)> afterShow = {}) {
  Scene scene;
  scene.name = "card-" + std::move(name);
  // The device factory runs on every build, so each language and theme pass starts from an
  // unedited profile.
  scene.build = [device, state](SceneContext& context) -> QWidget* {
    const PairedDevice d = device();
    auto* card = cardFor(context, d);
    // Runs after cardFor, so the device list already holds d when the hook sets bridge, error or
    // visibility state.
    if (state) state(context, d);
    return card;
  };
  scene.afterShow = std::move(afterShow);
  return scene;
}

PairedDevice vpnPhone() {
  return sampleDevice("card-1", "Office iPhone", "", "100.101.20.30", DeviceIPType::manual);
}

PairedDevice twoAddressPhone() {
  return sampleDevice("card-2", "Home test phone", "192.168.1.20", "100.101.20.30", DeviceIPType::lan);
}

BridgeTelemetry liveFigures() {
  BridgeTelemetry t;
  t.pingRTTMs = 38.4;
  t.packetLossPercent = 1.5;
  t.bytesTransferred = 5'383'372;
  // Started 1 h 23 min 45 s (5025 s) before now, so the shown duration is that plus the moments
  // until rendering.
  t.startedAt = std::chrono::system_clock::now() - (1h + 23min + 45s);
  return t;
}

template <typename T>
T* child(QWidget* view, const char* name) {
  // Looks the name up among all descendants; the result is null when no child of type T has that
  // object name.
  return view->findChild<T*>(QLatin1String(name));
}

}  // namespace

SceneList deviceCardScenes() {
  SceneList scenes;
  scenes.push_back(cardScene("ready", vpnPhone));
  scenes.push_back(cardScene("ready-two-addresses", twoAddressPhone));
  // Marks the device as starting and gives it a pairing session whose step text names the device
  // and its manual address; the telemetry is left empty.
  scenes.push_back(cardScene("starting", vpnPhone, [](SceneContext& c, const PairedDevice& d) {
    c.services.bridges.setStarting({d.id});
    c.services.bridges.setSession(
        d.id, {d.udid, BridgeState::pairing(Lf("bridge.step_probing_ports", d.name, d.manualIP)), {}});
  }));
  scenes.push_back(cardScene("live", vpnPhone, [](SceneContext& c, const PairedDevice& d) {
    c.services.bridges.setSession(d.id, {d.udid, BridgeState::active(d.manualIP, 49152), liveFigures()});
  }));
  scenes.push_back(cardScene("live-two-addresses", twoAddressPhone, [](SceneContext& c, const PairedDevice& d) {
    c.services.bridges.setSession(d.id, {d.udid, BridgeState::active(d.lanIP, 49152), liveFigures()});
  }));
  scenes.push_back(cardScene("error", vpnPhone, [](SceneContext& c, const PairedDevice& d) {
    c.services.bridges.setErrors({{d.id, L("bridge.err_bonjour")}});
  }));
  scenes.push_back(cardScene("same-network", twoAddressPhone, [](SceneContext& c, const PairedDevice& d) {
    c.services.devices.setLocallyVisible({d.udid});
  }));
  // A name of two dozen characters, where the header is most crowded.
  scenes.push_back(cardScene(
      "same-network-24-character-name",
      [] {
        auto d = twoAddressPhone();
        d.name = "QA Lab iPhone 15 Pro Max";
        return d;
      },
      [](SceneContext& c, const PairedDevice& d) { c.services.devices.setLocallyVisible({d.udid}); }));
  // The probe gate is closed in the state hook, before afterShow starts the probe; unlike the next
  // two scenes, this one adds no settle of its own after probeTarget.
  scenes.push_back(cardScene(
      "probing", vpnPhone, [](SceneContext& c, const PairedDevice&) { c.services.vpn.probeGate.close(); },
      [](SceneContext&, QWidget* view) { static_cast<DeviceRowCardView*>(view)->probeTarget(); }));
  scenes.push_back(cardScene(
      "probe-port-closed", vpnPhone,
      [](SceneContext& c, const PairedDevice& d) {
        // A canned result stored under the card's manual address, with the same 41.2 and 62078
        // figures put into its message text.
        c.services.vpn.probeResults[d.manualIP] = {true, false, 62078, 41.2,
                                                   Lf("probe.ping_port_closed", 41.2, 62078)};
      },
      [](SceneContext&, QWidget* view) {
        static_cast<DeviceRowCardView*>(view)->probeTarget();
        // 150 ms lets the probe's result come back and the card redraw before the gallery measures
        // it.
        settle(150ms);
      }));
  // No state hook, so the fresh services hold no canned result for this address.
  scenes.push_back(cardScene(
      "probe-offline", vpnPhone, {},
      [](SceneContext&, QWidget* view) {
        static_cast<DeviceRowCardView*>(view)->probeTarget();
        settle(150ms);
      }));
  // Renaming, with a port outside the usable range typed but not saved.
  scenes.push_back(cardScene("renaming-invalid-port", twoAddressPhone, {}, [](SceneContext&, QWidget* view) {
    child<ui::Button>(view, "renameButton")->click();
    auto* port = child<ui::TextField>(view, "portField");
    // Selecting first makes the typed text replace the saved port instead of adding to it; 70000
    // is above 65535, the largest TCP port.
    port->selectAll();
    QTest::keyClicks(port, QStringLiteral("70000"));
  }));
  // A long name with markup characters, shown as typed, and a CoreDevice
  // identifier that differs from the UDID.
  scenes.push_back(cardScene("long-name", [] {
    auto d = sampleDevice("card-3", "<b>Ann's</b> iPhone & the very long name of the test lab's spare phone", "",
                          "100.64.0.7", DeviceIPType::manual, VPNProviderType::zerotier);
    d.coreDeviceIdentifier = "1A2B3C4D-5E6F-5A7B-8C9D-0E1F2A3B4C5D";
    d.marketingName = "iPhone 13 mini";
    d.osVersion = "16.7.8";
    return d;
  }));
  return scenes;
}

SceneList addDeviceSheetScenes() {
  SceneList scenes;
  Scene empty;
  empty.name = "sheet-empty";
  // All three sheet scenes lay out at 520 instead of the default 712.
  empty.width = 520;
  empty.build = [](SceneContext& context) -> QWidget* {
    return new AddDeviceSheetView(context.services.services(), {}, {});
  };
  scenes.push_back(empty);

  Scene filled;
  filled.name = "sheet-quick-fill";
  filled.width = 520;
  filled.build = [](SceneContext& context) -> QWidget* {
    auto office = vpnPhone();
    auto home = twoAddressPhone();
    // Given its own UDID, so that after the peer's change no two of the three profiles share one.
    home.udid = "00008030-000E2D1C0B0A0908";
    auto peer = sampleDevice("peer-1", "pixel-peer", "", "100.90.1.2", DeviceIPType::manual);
    peer.udid = "VPN-PIXEL-PE";
    context.services.devices.setDevices({office, home, peer});
    return new AddDeviceSheetView(context.services.services(), {}, {});
  };
  filled.afterShow = [](SceneContext&, QWidget* view) {
    const auto buttons = view->findChildren<ui::Button*>(QStringLiteral("quickFillButton"));
    // Clicks the second quick-fill button; the size check leaves the sheet untouched when fewer
    // than two buttons exist.
    if (buttons.size() > 1) buttons[1]->click();
    auto* port = child<ui::TextField>(view, "portField");
    port->selectAll();
    QTest::keyClicks(port, QStringLiteral("0"));
  };
  scenes.push_back(filled);

  Scene refused;
  refused.name = "sheet-refused-udid";
  refused.width = 520;
  refused.build = [](SceneContext& context) -> QWidget* {
    return new AddDeviceSheetView(context.services.services(), {}, {});
  };
  refused.afterShow = [](SceneContext&, QWidget* view) {
    // Typed into a fresh, empty field without selecting, so the field ends up holding exactly this
    // text.
    QTest::keyClicks(child<ui::TextField>(view, "udidField"), QStringLiteral("../../etc"));
  };
  scenes.push_back(refused);
  return scenes;
}

}  // namespace quorvane::gallery
