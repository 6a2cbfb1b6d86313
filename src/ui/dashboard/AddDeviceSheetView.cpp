/*
 * A form sheet for adding a device profile. build() creates the widgets once; render() rewrites
 * every text and validation state from the services and the field contents; confirm() hands the
 * trimmed values to the add handler. render() runs after construction, on device-list and language
 * changes, on each typed edit, and after menu picks and quick fills, so it must give the same
 * result however often it runs. udidProblem and addressProblem return text keys, and the same
 * checks gate both the confirm button and confirm() itself.
 */
#include "ui/dashboard/AddDeviceSheetView.h"

#include <QtGui/QKeyEvent>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QScrollArea>

#include <tuple>

#include "ui/components/Button.h"
#include "ui/components/FilledBox.h"
#include "ui/components/Label.h"
#include "ui/components/MenuPicker.h"
#include "ui/components/PortText.h"
#include "ui/components/SegmentedControl.h"
#include "ui/components/SymbolImage.h"
#include "ui/components/TextField.h"
#include "ui/components/Toggle.h"

namespace quorvane::ui {

namespace {

// Sets the object name so the field can be found by name.
TextField* makeField(const char* name, QWidget* parent) {
  auto* field = new TextField(parent);
  field->setObjectName(QLatin1String(name));
  return field;
}

// A caption over a control, 4 apart.
QVBoxLayout* labelled(Label* label, QWidget* control) {
  auto* stack = new QVBoxLayout();
  stack->setSpacing(4);
  stack->addWidget(label);
  stack->addWidget(control);
  return stack;
}

}  // namespace

// The checks run in a fixed order and the first match wins: NUL, slash, "..", blank, then the
// shared udidRefusal on the trimmed text. An empty string passes, so an untouched field is not
// marked, while text of only spaces is an error. For example, "a/b" reports the slash key before
// udidRefusal is consulted.
std::optional<std::string_view> AddDeviceSheetView::udidProblem(std::string_view udid) {
  if (udid.find('\0') != std::string_view::npos) return "add_device.udid_err_nul";
  if (udid.find('/') != std::string_view::npos) return "add_device.udid_err_slash";
  if (udid.find("..") != std::string_view::npos) return "add_device.udid_err_dots";
  if (!udid.empty() && trimWhitespaceAndNewlines(udid).empty()) return "add_device.udid_err_blank";
  if (const auto refusal = udidRefusal(trimWhitespaceAndNewlines(udid))) return refusal->textKey();
  return std::nullopt;
}

std::optional<std::string_view> AddDeviceSheetView::addressProblem(ProfileRefusal::Field field,
                                                                   std::string_view address) {
  // The address is trimmed before the shared check, so surrounding spaces never count as a
  // problem; whether an empty address is refused is left to addressRefusal.
  if (const auto refusal = addressRefusal(field, trimWhitespaceAndNewlines(address))) return refusal->textKey();
  return std::nullopt;
}

bool AddDeviceSheetView::isUdidAcceptable(std::string_view udid) {
  // Stricter than udidProblem: empty text has no problem but is still not acceptable. The confirm
  // button therefore stays disabled for an empty field without outlining it in red.
  return !udidProblem(udid) && !trimWhitespaceAndNewlines(udid).empty();
}

// Keeps the input order and drops only devices whose UDID starts with "VPN-" (rfind at position 0
// is a prefix test). So "VPN-x" is left out while "x-VPN-" stays.
std::vector<PairedDevice> AddDeviceSheetView::quickFillDevices(const std::vector<PairedDevice>& devices) {
  std::vector<PairedDevice> eligible;
  for (const auto& d : devices) {
    // Profiles made from mesh-VPN peers carry no real UDID.
    if (d.udid.rfind("VPN-", 0) == 0) continue;
    eligible.push_back(d);
  }
  return eligible;
}

AddDeviceSheetView::AddDeviceSheetView(Services services, AddHandler onAdd, CancelHandler onCancel, QWidget* parent)
    : QWidget(parent), services_(services), onAdd_(std::move(onAdd)), onCancel_(std::move(onCancel)) {
  setObjectName(QStringLiteral("addDeviceSheet"));
  // build() must run before observe() and render(), which touch the widgets it creates. The
  // explicit render() fills the texts without waiting for a first change.
  build();
  observations_.observe(services_, [this] { render(); }, /*devices=*/true, /*bridges=*/false, /*vpn=*/false);
  render();
}

AddDeviceSheetView::~AddDeviceSheetView() = default;

void AddDeviceSheetView::build() {
  // Only the width is fixed; the height follows the layout and grows when problem lines or the
  // quick-fill strip appear.
  setFixedWidth(520);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(24, 24, 24, 24);
  root->setSpacing(18);

  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  const QFont headline = textFont(TextStyle::headline);
  // The symbol is sized from the headline font so it matches the title beside it.
  header->addWidget(new SymbolView(QStringLiteral("plus.circle.fill"), symbolSizeForFont(headline), {Tone::blue}, this));
  title_ = new Label(headline, {Tone::blue}, "title", this);
  header->addWidget(title_);
  header->addStretch(1);
  headerCancel_ = new Button(ButtonStyle::plain, "headerCancel", textFont(TextStyle::body), this);
  // Both cancel buttons and Escape call the same handler; without one they do nothing.
  connect(headerCancel_, &Button::clicked, this, [this] {
    if (onCancel_) onCancel_();
  });
  header->addWidget(headerCancel_);
  root->addLayout(header);
  root->addWidget(new Divider(this));

  auto* form = new QVBoxLayout();
  form->setSpacing(12);

  // Quick fill.
  quickFillBlock_ = new QWidget(this);
  quickFillBlock_->setObjectName(QStringLiteral("quickFill"));
  auto* quick = new QVBoxLayout(quickFillBlock_);
  quick->setContentsMargins(0, 0, 0, 4);
  quick->setSpacing(4);
  quickFillCaption_ = new Label(textFont(TextStyle::caption, true), {Tone::secondary}, "quickFillCaption", quickFillBlock_);
  quick->addWidget(quickFillCaption_);
  strip_ = new QScrollArea(quickFillBlock_);
  auto* strip = strip_;
  strip->setObjectName(QStringLiteral("quickFillStrip"));
  strip->setFrameShape(QFrame::NoFrame);
  // With both bars off, the strip's height is set in render() to exactly the row's height.
  strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip->setWidgetResizable(true);
  // Neither the viewport nor the content fills a background, so the sheet shows through the strip.
  strip->viewport()->setAutoFillBackground(false);
  auto* stripContent = new QWidget(strip);
  stripContent->setAutoFillBackground(false);
  quickFillRow_ = new QHBoxLayout(stripContent);
  quickFillRow_->setContentsMargins(0, 1, 0, 1);
  quickFillRow_->setSpacing(6);
  // The trailing stretch keeps the buttons packed toward the left.
  quickFillRow_->addStretch(1);
  strip->setWidget(stripContent);
  quickFillButtons_ = std::make_unique<KeyedList<Button>>(quickFillRow_, 0);
  quick->addWidget(strip);
  form->addWidget(quickFillBlock_);

  const QFont caption = textFont(TextStyle::caption, true);

  aliasLabel_ = new Label(caption, {Tone::primary}, "aliasLabel", this);
  aliasField_ = makeField("aliasField", this);
  form->addLayout(labelled(aliasLabel_, aliasField_));

  udidLabel_ = new Label(caption, {Tone::primary}, "udidLabel", this);
  udidField_ = makeField("udidField", this);
  auto* udid = labelled(udidLabel_, udidField_);
  udidProblem_ = makeProblemLabel("udidProblem", this);
  udid->addWidget(udidProblem_);
  udidHint_ = new Label(textFont(TextStyle::caption2), {Tone::secondary}, "udidHint", this);
  udidHint_->setWordWrap(true);
  udid->addWidget(udidHint_);
  form->addLayout(udid);

  coreDeviceLabel_ = new Label(caption, {Tone::primary}, "coreDeviceLabel", this);
  coreDeviceField_ = makeField("coreDeviceField", this);
  form->addLayout(labelled(coreDeviceLabel_, coreDeviceField_));

  auto* addresses = new QHBoxLayout();
  addresses->setSpacing(12);
  lanLabel_ = new Label(caption, {Tone::primary}, "lanLabel", this);
  lanField_ = makeField("lanField", this);
  auto* lan = labelled(lanLabel_, lanField_);
  lanProblem_ = makeProblemLabel("lanProblem", this);
  lan->addWidget(lanProblem_);
  lan->addStretch(1);
  addresses->addLayout(lan, 1);
  manualLabel_ = new Label(caption, {Tone::primary}, "manualLabel", this);
  manualField_ = makeField("manualField", this);
  auto* manual = labelled(manualLabel_, manualField_);
  manualProblem_ = makeProblemLabel("manualProblem", this);
  manual->addWidget(manualProblem_);
  manual->addStretch(1);
  addresses->addLayout(manual, 1);
  portLabel_ = new Label(caption, {Tone::primary}, "portLabel", this);
  portField_ = makeField("portField", this);
  portField_->setFixedWidth(75);
  // The port starts at 62078 so an untouched form has a valid port, and the placeholder shows the
  // same value if the text is cleared.
  portField_->setText(QStringLiteral("62078"));
  portField_->setPlaceholderText(QStringLiteral("62078"));
  auto* port = labelled(portLabel_, portField_);
  // A reason below an address makes the row taller: the port stays at the top.
  port->addStretch(1);
  addresses->addLayout(port, 0);
  auto* addressBlock = new QVBoxLayout();
  addressBlock->setSpacing(4);
  addressBlock->addLayout(addresses);
  // A single port problem line sits under the whole address row rather than under the narrow port
  // field.
  portProblem_ = makeProblemLabel("portProblem", this);
  addressBlock->addWidget(portProblem_);
  form->addLayout(addressBlock);

  auto* routes = new QHBoxLayout();
  routes->setSpacing(12);
  vpnLabel_ = new Label(caption, {Tone::primary}, "vpnLabel", this);
  vpnMenu_ = new MenuPicker(this);
  vpnMenu_->setObjectName(QStringLiteral("vpnMenu"));
  vpnMenu_->setFixedWidth(140);
  {
    QStringList names;
    // The menu entries follow kAllVPNProviderTypes' order, which lets an activated index map
    // straight back to a provider.
    for (auto provider : kAllVPNProviderTypes) names << qs(rawValue(provider));
    vpnMenu_->setOptions(names);
  }
  connect(vpnMenu_, &QComboBox::activated, this, [this](int index) {
    // An index outside 0 to 3 leaves vpn_ unchanged; render() still runs and reselects the entry
    // for the current provider.
    if (index >= 0 && index < 4) vpn_ = kAllVPNProviderTypes[index];
    render();
  });
  routes->addLayout(labelled(vpnLabel_, vpnMenu_), 0);
  routeLabel_ = new Label(caption, {Tone::primary}, "routeLabel", this);
  routePicker_ = new SegmentedControl(this);
  routePicker_->setObjectName(QStringLiteral("routePicker"));
  routePicker_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(routePicker_, &SegmentedControl::activated, this, [this](int index) {
    // Segment 0 is the LAN route, and any other index means manual.
    activeType_ = index == 0 ? DeviceIPType::lan : DeviceIPType::manual;
    render();
  });
  routes->addLayout(labelled(routeLabel_, routePicker_), 1);
  form->addLayout(routes);

  splitToggle_ = new Toggle(this);
  splitToggle_->setObjectName(QStringLiteral("splitToggle"));
  splitToggle_->setFont(textFont(TextStyle::caption));
  splitToggle_->setPaint({Tone::secondary});
  // The split option starts checked.
  splitToggle_->setChecked(true);
  form->addWidget(splitToggle_);
  root->addLayout(form);

  root->addWidget(new Divider(this));

  auto* footer = new QHBoxLayout();
  footer->setSpacing(8);
  footer->addStretch(1);
  footerCancel_ = new Button(ButtonStyle::bordered, "footerCancel", textFont(TextStyle::body), this);
  connect(footerCancel_, &Button::clicked, this, [this] {
    if (onCancel_) onCancel_();
  });
  footer->addWidget(footerCancel_);
  confirmButton_ = new Button(ButtonStyle::prominent, "confirmButton", textFont(TextStyle::body), this);
  connect(confirmButton_, &Button::clicked, this, [this] { confirm(); });
  footer->addWidget(confirmButton_);
  root->addLayout(footer);

  // textEdited fires only for typing, not for setProgramText or setText, so each keystroke
  // revalidates, while quickFill has to call render() itself.
  for (TextField* field : {aliasField_, udidField_, coreDeviceField_, lanField_, manualField_, portField_}) {
    connect(field, &QLineEdit::textEdited, this, [this] { render(); });
  }
  // Focus given to the sheet goes to the alias field.
  setFocusProxy(aliasField_);
}

void AddDeviceSheetView::render() {
  title_->setPlainText(lookup(services_, "add_device.title"));
  headerCancel_->setLabel(lookup(services_, "common.cancel"));

  // A missing device service counts as an empty list, which hides the quick-fill block.
  const auto eligible = quickFillDevices(services_.devices ? services_.devices->devices() : std::vector<PairedDevice>{});
  quickFillBlock_->setVisible(!eligible.empty());
  quickFillCaption_->setPlainText(lookup(services_, "add_device.quick_fill"));
  // Buttons are reconciled by device id, so a renamed device keeps its button and only the label
  // callback runs again.
  quickFillButtons_->reconcile(
      eligible, [](const PairedDevice& d) { return d.id; },
      [this](const PairedDevice& d) {
        auto* button = new Button(ButtonStyle::bordered);
        button->setObjectName(QStringLiteral("quickFillButton"));
        button->setSymbol(QStringLiteral("iphone"));
        button->setSymbolSize(symbolSizeForFont(textFont(TextStyle::body)));
        button->setFont(textFont(TextStyle::caption2, true));
        button->setSpacing(4);
        button->setPadding(QMargins(8, 4, 8, 4));
        // The click captures only the id and looks the profile up again when pressed, so it fills
        // from the current list; if the device has gone, nothing happens.
        const std::string id = d.id;
        connect(button, &Button::clicked, this, [this, id] {
          if (!services_.devices) return;
          for (const auto& profile : services_.devices->devices()) {
            if (profile.id == id) {
              quickFill(profile);
              return;
            }
          }
        });
        return button;
      },
      [](Button* button, const PairedDevice& d) { button->setLabel(qs(d.name)); });
  // The strip scrolls sideways only: exactly as tall as its buttons.
  strip_->setFixedHeight(quickFillRow_->sizeHint().height());

  aliasLabel_->setPlainText(lookup(services_, "add_device.alias_label"));
  aliasField_->setPlaceholderText(lookup(services_, "add_device.alias_placeholder"));
  udidLabel_->setPlainText(lookup(services_, "add_device.udid_label"));
  udidField_->setPlaceholderText(lookup(services_, "add_device.udid_placeholder"));
  // The UDID text is read once and used both for the problem display and for the confirm gate at
  // the end.
  const std::string udidText = ss(udidField_->text());
  const auto problem = udidProblem(udidText);
  udidField_->setInvalid(problem.has_value());
  udidProblem_->setVisible(problem.has_value());
  // The reason text is rewritten only while a problem shows; a hidden label keeps its last text.
  if (problem) udidProblem_->setPlainText(lookup(services_, *problem));
  udidHint_->setPlainText(lookup(services_, "add_device.udid_hint"));
  coreDeviceLabel_->setPlainText(lookup(services_, "add_device.coredevice_label"));
  coreDeviceField_->setPlaceholderText(lookup(services_, "add_device.coredevice_placeholder"));

  lanLabel_->setPlainText(lookup(services_, "add_device.lan_ip_label"));
  lanField_->setPlaceholderText(lookup(services_, "add_device.lan_ip_placeholder"));
  manualLabel_->setPlainText(lookup(services_, "add_device.manual_ip_label"));
  manualField_->setPlaceholderText(lookup(services_, "add_device.manual_ip_placeholder"));
  // One loop checks both address fields. Each field gets its own outline and reason line, and a
  // problem in either one disables confirm.
  bool addressesAcceptable = true;
  for (auto [field, edit, label] : {std::tuple{ProfileRefusal::Field::lanIP, lanField_, lanProblem_},
                                    std::tuple{ProfileRefusal::Field::manualIP, manualField_, manualProblem_}}) {
    const auto problem = addressProblem(field, ss(edit->text()));
    edit->setInvalid(problem.has_value());
    label->setVisible(problem.has_value());
    if (problem) label->setPlainText(lookup(services_, *problem));
    addressesAcceptable = addressesAcceptable && !problem;
  }
  portLabel_->setPlainText(lookup(services_, "add_device.port_label"));
  // The port is valid only when readPortText accepts the raw field text; the reason line is shown
  // only when it does not.
  const bool portValid = readPortText(ss(portField_->text())).valid;
  portField_->setInvalid(!portValid);
  portProblem_->setVisible(!portValid);
  portProblem_->setPlainText(lookup(services_, "device.port_invalid"));

  vpnLabel_->setPlainText(lookup(services_, "add_device.vpn_type_label"));
  // Selects the menu row whose provider equals vpn_; if none matches, the selection is left as it
  // is.
  for (int i = 0; i < 4; ++i) {
    if (kAllVPNProviderTypes[i] == vpn_) vpnMenu_->setSelectedIndex(i);
  }
  routeLabel_->setPlainText(lookup(services_, "add_device.preferred_route_label"));
  routePicker_->setSegments({lookup(services_, "ip_type.lan"), lookup(services_, "ip_type.manual")});
  routePicker_->setSelectedIndex(activeType_ == DeviceIPType::lan ? 0 : 1);
  splitToggle_->setLabel(lookup(services_, "add_device.split_toggle"));

  footerCancel_->setLabel(lookup(services_, "common.cancel"));
  confirmButton_->setLabel(lookup(services_, "add_device.confirm_button"));
  // Confirm needs an acceptable, non-empty UDID and both addresses free of problems.
  confirmButton_->setEnabled(isUdidAcceptable(udidText) && addressesAcceptable);
}

void AddDeviceSheetView::quickFill(const PairedDevice& device) {
  // setProgramText clears each field's edited flag and skips text that is already shown.
  aliasField_->setProgramText(qs(device.name));
  udidField_->setProgramText(qs(device.udid));
  coreDeviceField_->setProgramText(qs(device.coreDeviceIdentifier));
  // An empty stored address leaves whatever is in that field. The alias, UDID and CoreDevice
  // fields are always replaced, even with empty text.
  if (!device.lanIP.empty()) lanField_->setProgramText(qs(device.lanIP));
  if (!device.manualIP.empty()) manualField_->setProgramText(qs(device.manualIP));
  // Needed because program writes do not emit textEdited.
  render();
}

void AddDeviceSheetView::confirm() {
  const std::string udidText = ss(udidField_->text());
  // Repeats the checks that enable the button, so confirm() does not pass on input that render()
  // would have blocked.
  if (!isUdidAcceptable(udidText)) return;
  if (addressProblem(ProfileRefusal::Field::lanIP, ss(lanField_->text())) ||
      addressProblem(ProfileRefusal::Field::manualIP, ss(manualField_->text()))) {
    return;
  }
  // The handler receives trimmed values, and an empty alias becomes "iPhone".
  const std::string udid = trimWhitespaceAndNewlines(udidText);
  std::string name = trimmed(aliasField_->text());
  if (name.empty()) name = "iPhone";
  const std::int64_t port = readPortText(ss(portField_->text())).port;
  // Without an add handler confirm does nothing; the view does not hide itself here.
  if (onAdd_) {
    onAdd_(name, udid, trimmed(coreDeviceField_->text()), trimmed(lanField_->text()), trimmed(manualField_->text()),
           activeType_, port, vpn_, splitToggle_->isChecked());
  }
}

void AddDeviceSheetView::keyPressEvent(QKeyEvent* event) {
  // Only a bare Escape cancels. Accepting the event keeps it from reaching the parent, and every
  // other key goes to the default handling.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();
    if (onCancel_) onCancel_();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace quorvane::ui
