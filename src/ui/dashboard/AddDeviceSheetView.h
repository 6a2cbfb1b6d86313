#pragma once
// The form in which a person adds a phone by hand: alias, UDID, CoreDevice
// identifier, LAN and manual addresses, port, mesh-VPN provider, preferred
// route and whether a phone with both addresses becomes two entries. A strip
// of quick-fill buttons copies the identity and addresses of a phone the
// device list already holds.
//
// The sheet changes nothing itself: confirm hands the cleaned-up values to
// onAdd, the cancel buttons and Escape call onCancel, and the presenter closes
// it from inside either callback. It is 520 pixels wide; the presenter shows
// it (for instance in a dialog opened with open(), never exec()).
//
// Confirm needs a UDID that, trimmed, is not empty and holds no "/", no ".."
// and no NUL (it names files and folders further on), and values the device
// list keeps across launches (model/ProfileRules.h): a UDID that is not a
// UUID, and addresses outside 198.18.0.0/15. A refused value says why below
// its field. A port outside 1...65535, or text that is not a number, marks
// the port field and is passed as 62078.
#include <QtWidgets/QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/DeviceModels.h"
#include "model/ProfileRules.h"
#include "services/Services.h"
#include "ui/components/KeyedList.h"
#include "ui/components/ViewSupport.h"

class QScrollArea;

namespace quorvane::ui {

class Button;
class Label;
class MenuPicker;
class SegmentedControl;
class TextField;
class Toggle;

class AddDeviceSheetView : public QWidget {
  Q_OBJECT

 public:
  using AddHandler = std::function<void(std::string name, std::string udid, std::string coreDeviceId,
                                        std::string lanIP, std::string manualIP, DeviceIPType activeType,
                                        std::int64_t port, VPNProviderType vpn, bool splitIfBoth)>;
  using CancelHandler = std::function<void()>;

  AddDeviceSheetView(Services services, AddHandler onAdd, CancelHandler onCancel, QWidget* parent = nullptr);
  ~AddDeviceSheetView() override;

  void render();
  // Copies a profile's name, UDID and CoreDevice identifier, and each of its
  // addresses that is not empty.
  void quickFill(const PairedDevice& device);
  // Runs the confirm steps; does nothing while the UDID or an address is refused.
  void confirm();

  // The text key saying why a typed UDID is refused; none when it is
  // acceptable or still empty.
  static std::optional<std::string_view> udidProblem(std::string_view udid);
  // The text key saying why a typed LAN or manual address is refused.
  static std::optional<std::string_view> addressProblem(ProfileRefusal::Field field, std::string_view address);
  // Whether confirm would go ahead with this UDID text.
  static bool isUdidAcceptable(std::string_view udid);
  // The profiles offered for quick fill, in list order.
  static std::vector<PairedDevice> quickFillDevices(const std::vector<PairedDevice>& devices);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void build();

  Services services_;
  AddHandler onAdd_;
  CancelHandler onCancel_;
  Observations observations_;

  DeviceIPType activeType_ = DeviceIPType::manual;
  VPNProviderType vpn_ = VPNProviderType::tailscale;

  Label* title_ = nullptr;
  Button* headerCancel_ = nullptr;
  QWidget* quickFillBlock_ = nullptr;
  Label* quickFillCaption_ = nullptr;
  QScrollArea* strip_ = nullptr;
  QHBoxLayout* quickFillRow_ = nullptr;
  std::unique_ptr<KeyedList<Button>> quickFillButtons_;
  Label* aliasLabel_ = nullptr;
  TextField* aliasField_ = nullptr;
  Label* udidLabel_ = nullptr;
  TextField* udidField_ = nullptr;
  Label* udidProblem_ = nullptr;
  Label* udidHint_ = nullptr;
  Label* coreDeviceLabel_ = nullptr;
  TextField* coreDeviceField_ = nullptr;
  Label* lanLabel_ = nullptr;
  TextField* lanField_ = nullptr;
  Label* lanProblem_ = nullptr;
  Label* manualLabel_ = nullptr;
  TextField* manualField_ = nullptr;
  Label* manualProblem_ = nullptr;
  Label* portLabel_ = nullptr;
  TextField* portField_ = nullptr;
  Label* portProblem_ = nullptr;
  Label* vpnLabel_ = nullptr;
  MenuPicker* vpnMenu_ = nullptr;
  Label* routeLabel_ = nullptr;
  SegmentedControl* routePicker_ = nullptr;
  Toggle* splitToggle_ = nullptr;
  Button* footerCancel_ = nullptr;
  Button* confirmButton_ = nullptr;
};

}  // namespace quorvane::ui
