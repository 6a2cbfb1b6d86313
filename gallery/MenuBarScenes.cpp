// Scenes of the panel that opens from the tray icon.
#include "Gallery.h"
#include "ui/menubar/MenuBarPopoverView.h"

namespace quorvane::gallery {

using namespace std::chrono_literals;

namespace {

Scene popoverScene(std::string name, std::function<void(SceneContext&)> state) {
  Scene scene;
  scene.name = "popover-" + std::move(name);
  // Laid out at the popover's own width constant rather than the default 712.
  scene.width = ui::MenuBarPopoverView::kWidth;
  scene.build = [state](SceneContext& context) -> QWidget* {
    // State set before the popover is built.
    if (state) state(context);
    return new ui::MenuBarPopoverView(context.services.services(), {}, {}, {});
  };
  return scene;
}

PairedDevice officePhone() {
  return sampleDevice("pop-1", "Office iPhone", "", "100.101.20.30", DeviceIPType::manual);
}

PairedDevice homePhone() {
  // A LAN-only phone with its own UDID and no manual address.
  auto d = sampleDevice("pop-2", "Home test phone", "192.168.1.20", "", DeviceIPType::lan);
  d.udid = "00008030-000E2D1C0B0A0908";
  d.marketingName = "iPhone 13 mini";
  return d;
}

// The same figures as the card scenes' live telemetry, without packet loss; startedAt is taken at
// each call.
BridgeTelemetry figures() {
  BridgeTelemetry t;
  t.pingRTTMs = 38.4;
  t.bytesTransferred = 5'383'372;
  t.startedAt = std::chrono::system_clock::now() - (1h + 23min + 45s);
  return t;
}

void liveOffice(SceneContext& c) {
  const auto office = officePhone();
  const BridgeState live = BridgeState::active(office.manualIP, 49152);
  // The office session and the overall state get the same live bridge; figures() is called twice,
  // so their start times differ by the moments between the calls.
  c.services.bridges.setSession(office.id, {office.udid, live, figures()});
  c.services.bridges.setOverall(live, figures());
}

}  // namespace

SceneList menuBarPopoverScenes() {
  SceneList scenes;
  scenes.push_back(popoverScene("empty", {}));
  scenes.push_back(popoverScene("two-cards", [](SceneContext& c) {
    c.services.devices.setDevices({officePhone(), homePhone()});
    liveOffice(c);
  }));
  // The looks that say why a phone is not bridged: starting, on this
  // network, and a failed start with its reason.
  scenes.push_back(popoverScene("starting-same-network-failed", [](SceneContext& c) {
    auto spare = sampleDevice("pop-3", "<b>Ann's</b> spare iPhone with a long name", "", "100.64.0.7",
                              DeviceIPType::manual, VPNProviderType::zerotier);
    spare.udid = "00008101-000A1B2C3D4E5F60";
    spare.marketingName = "iPhone 12";
    // A device with no address at all and the manual provider.
    auto noAddress = sampleDevice("pop-4", "Lab iPad", "", "", DeviceIPType::manual, VPNProviderType::manual);
    noAddress.udid = "00008027-000B1C2D3E4F5A6B";
    noAddress.marketingName = "iPad Pro";
    const auto office = officePhone();
    const auto home = homePhone();
    // Four phones: office starting, home seen on this network, spare failed with an error, and the
    // iPad with no address and no state of its own.
    c.services.devices.setDevices({office, home, spare, noAddress});
    c.services.devices.setLocallyVisible({home.udid});
    c.services.bridges.setStarting({office.id});
    c.services.bridges.setSession(office.id, {office.udid, BridgeState::pairing(L("bridge.step_starting_relay")), {}});
    // The overall state shows the same pairing step as the office session.
    c.services.bridges.setOverall(BridgeState::pairing(L("bridge.step_starting_relay")));
    c.services.bridges.setErrors({{spare.id, L("bridge.err_bonjour")}});
  }));
  return scenes;
}

}  // namespace quorvane::gallery
