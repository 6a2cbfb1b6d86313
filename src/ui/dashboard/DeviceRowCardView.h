#pragma once
// One device profile as a card of the dashboard: its name, model and route,
// the bridge status, editors for the name, both addresses, the mesh-VPN
// provider, the port and the preferred route, and the actions probe, start or
// stop, split and delete, with the notices, the probe verdict, the live
// figures and the identifiers below.
//
// The card owns no data. Its profile comes from the host (setDevice) and from
// the device list; every edit leaves through onUpdateDevice, and everything
// else is read from the services at each render().
//
// Editors and saving. The editors hold the person's copies. A save writes only
// the fields the person changed since the last save, onto the newest profile,
// so a change made elsewhere in the meantime (a scan, a LAN address found, an
// agent's edit) is never overwritten by what the card loaded earlier; and an
// editor the person has not touched follows the profile when it changes.
// A port outside 1...65535, or text that is not a number, shows the port
// field as invalid and is stored as 62078. An address the device list would
// not keep across launches (model/ProfileRules.h) says why below its field,
// and a save leaves the stored address as it is while the typed text stays
// for the person to correct.
//
// Live figures are read from the session at each render; while the bridge is
// live and the card is shown it renders once a second, so latency and uptime
// move even when no service publishes.
//
// Actions that wait (probe, start, stop) start one task on the main executor
// and return at once; a card deleted meanwhile ignores the outcome. While its
// own stop runs the card offers no second one.
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <functional>
#include <optional>
#include <string>

#include "discovery/VPNProviderManager.h"
#include "model/DeviceModels.h"
#include "model/ProfileRules.h"
#include "services/Services.h"
#include "ui/components/LiquidGlassCard.h"
#include "ui/components/ViewSupport.h"

class QHBoxLayout;

namespace quorvane::ui {

class Button;
class FilledBox;
class Label;
class MenuPicker;
class PulseIndicator;
class SegmentedControl;
class Spinner;
class SymbolView;
class TextField;

class DeviceRowCardView : public LiquidGlassCard {
  Q_OBJECT

 public:
  using UpdateHandler = std::function<void(PairedDevice)>;
  using DeleteHandler = std::function<void()>;

  DeviceRowCardView(Services services, PairedDevice device, UpdateHandler onUpdateDevice,
                    DeleteHandler onDeleteDevice, QWidget* parent = nullptr);
  ~DeviceRowCardView() override;

  // The profile as the list holds it now. Editors the person has not changed
  // since they were last loaded or saved take its values; the rest keep theirs.
  // A profile with another id is ignored: a card shows one profile for life.
  void setDevice(PairedDevice device);
  const PairedDevice& device() const { return device_; }

  // Recomputes every text, visibility, colour and enabled state from the
  // services and the editors; never writes into an editor.
  void render();

  // Writes the edited fields onto the newest profile and hands it to
  // onUpdateDevice; returns the profile handed over.
  PairedDevice saveChanges();
  // Probes the current effective address; adopts a different open port.
  void probeTarget();
  // Saves, then stops the live bridge or starts one with the saved profile.
  void toggleBridge();
  // Saves, then splits the profile into a LAN and a manual one; does nothing
  // while a bridge of the profile is starting or live, or unless both
  // addresses are non-empty.
  void splitDevice();

  // The conditions and derived values every render uses.
  bool isSameNetwork() const;
  bool isStarting() const;
  bool isLive() const;
  // The preferred route's address, trimmed, else the other one trimmed.
  std::string currentEffectiveIP() const;
  std::optional<std::string> startingStepText() const;
  std::optional<std::string> bridgeErrorText() const;

  bool isEditingName() const { return isEditingName_; }
  bool isPinging() const { return isPinging_; }
  bool isStopping() const { return isStopping_; }
  const std::optional<VPNProviderManager::DeviceProbeResult>& probeResult() const { return probeResult_; }
  DeviceIPType activeIPType() const { return activeIPType_; }
  VPNProviderType selectedVPN() const { return selectedVPN_; }
  // Whether the once-a-second redraw is running.
  bool isRefreshingLiveFigures() const { return liveTimer_.isActive(); }

  // The outcome of a probe started by probeTarget() (public for the task that
  // delivers it).
  void finishProbe(std::optional<VPNProviderManager::DeviceProbeResult> result);
  // The end of a stop started by toggleBridge() (public for its task).
  void finishStop();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // What the editors last agreed with in the profile, per field.
  struct Loaded {
    std::string name;
    std::string lanIP;
    std::string manualIP;
    DeviceIPType route = DeviceIPType::manual;
    int port = kDefaultDevicePort;
    VPNProviderType provider = VPNProviderType::tailscale;
  };

  void build();
  void loadEditors(bool onlyUntouched);
  void finishNameEditing();
  void chooseRoute(int index);
  void chooseProvider(int index);
  // Takes the list's copy of the profile; true when it differed.
  bool adoptListProfile();
  void renderHeader(bool sameNet, bool starting, bool live);
  void renderEditors(bool live);
  void renderActions(bool sameNet, bool starting, bool live);
  void renderRows(bool sameNet, bool starting, bool live);
  // Shares the header row's width: the name first, whole; then the route
  // badge; the model capsule takes what is left or gives way.
  void fitHeader();
  void syncLiveTimer(bool showsFigures);
  // The typed address, trimmed, against the rules of the device list.
  static std::optional<ProfileRefusal> typedAddressRefusal(ProfileRefusal::Field field, const TextField* edit);
  void showAddressProblem(ProfileRefusal::Field field, TextField* edit, Label* problem);

  Services services_;
  PairedDevice device_;
  UpdateHandler onUpdateDevice_;
  DeleteHandler onDeleteDevice_;
  Observations observations_;

  // View state.
  DeviceIPType activeIPType_ = DeviceIPType::manual;
  VPNProviderType selectedVPN_ = VPNProviderType::tailscale;
  bool routeEdited_ = false;
  bool providerEdited_ = false;
  bool renderedSameNetwork_ = false;
  bool isEditingName_ = false;
  bool isPinging_ = false;
  bool isStopping_ = false;
  std::optional<VPNProviderManager::DeviceProbeResult> probeResult_;
  Loaded loaded_;
  QTimer liveTimer_;

  // Header.
  QHBoxLayout* headerRow_ = nullptr;
  QHBoxLayout* nameRow_ = nullptr;
  SymbolView* routeIcon_ = nullptr;
  Label* nameLabel_ = nullptr;
  Button* renameButton_ = nullptr;
  TextField* nameField_ = nullptr;
  Button* nameDoneButton_ = nullptr;
  FilledBox* subtitle_ = nullptr;
  Label* subtitleText_ = nullptr;
  FilledBox* routeBadge_ = nullptr;
  SymbolView* routeBadgeIcon_ = nullptr;
  Label* routeBadgeText_ = nullptr;
  Button* splitButton_ = nullptr;
  FilledBox* statusPill_ = nullptr;
  Spinner* statusSpinner_ = nullptr;
  PulseIndicator* statusDot_ = nullptr;
  Label* statusText_ = nullptr;
  Button* deleteButton_ = nullptr;
  // Editors.
  SymbolView* lanIcon_ = nullptr;
  Label* lanLabel_ = nullptr;
  Label* lanActiveTag_ = nullptr;
  TextField* lanField_ = nullptr;
  Label* lanProblem_ = nullptr;
  SymbolView* manualIcon_ = nullptr;
  Label* manualLabel_ = nullptr;
  Label* manualActiveTag_ = nullptr;
  MenuPicker* providerMenu_ = nullptr;
  TextField* manualField_ = nullptr;
  Label* manualProblem_ = nullptr;
  Label* portLabel_ = nullptr;
  TextField* portField_ = nullptr;
  Label* routeLabel_ = nullptr;
  SegmentedControl* routePicker_ = nullptr;
  Button* probeButton_ = nullptr;
  Button* startStopButton_ = nullptr;
  // Rows below the editors.
  FilledBox* sameNetworkNotice_ = nullptr;
  Label* sameNetworkText_ = nullptr;
  FilledBox* startingNotice_ = nullptr;
  Label* startingText_ = nullptr;
  FilledBox* errorNotice_ = nullptr;
  Label* errorText_ = nullptr;
  FilledBox* probeRow_ = nullptr;
  SymbolView* probeIcon_ = nullptr;
  Label* probeText_ = nullptr;
  FilledBox* liveRow_ = nullptr;
  Label* latencyText_ = nullptr;
  Label* lossText_ = nullptr;
  Label* transferText_ = nullptr;
  Label* uptimeText_ = nullptr;
  Label* footerUdid_ = nullptr;
  Label* footerCoreDevice_ = nullptr;
};

}  // namespace quorvane::ui
