/*
 * One dashboard card for a single device profile: a header with name, route and status, editors
 * for the LAN and manual addresses, port, VPN provider and preferred route, actions to probe,
 * start or stop a bridge and split the profile, notices, the probe verdict, live figures and the
 * identifiers. The card keeps its own copy of the profile in device_ and the values last loaded
 * into the editors in loaded_. loadEditors(true) refreshes only editors the person has not
 * touched, and saveChanges lays the edited fields over the list's latest profile and hands the
 * result to onUpdateDevice_. Device, bridge and VPN publications call adoptListProfile and then
 * render, which reads the same-network, starting and live states once and redraws each part from
 * them. A probe and a stop run as coroutines on the main executor and report back through QPointer
 * deliveries that skip a card already destroyed.
 */
#include "ui/dashboard/DeviceRowCardView.h"

#include <asio/co_spawn.hpp>

#include <QtWidgets/QBoxLayout>

#include <algorithm>
#include <exception>

#include "model/QuorvaneLogger.h"
#include "platform/Executors.h"
#include "ui/components/Button.h"
#include "ui/components/FilledBox.h"
#include "ui/components/Label.h"
#include "ui/components/MenuPicker.h"
#include "ui/components/PortText.h"
#include "ui/components/PulseIndicator.h"
#include "ui/components/SegmentedControl.h"
#include "ui/components/Spinner.h"
#include "ui/components/SymbolImage.h"
#include "ui/components/TextField.h"

namespace quorvane::ui {

namespace {

using ProbeResult = VPNProviderManager::DeviceProbeResult;

// A stored port below 1 is shown as kDefaultDevicePort, so a profile saved with port 0 or a
// negative port opens with the default in its field; 8080 shows as 8080.
QString portText(int port) { return QString::number(port < 1 ? kDefaultDevicePort : port); }

// The same rule as a number; loaded_.port keeps this form, so it compares with what portText put
// in the field.
int loadedPort(int port) { return port < 1 ? kDefaultDevicePort : port; }

// Segment of the route picker: 0 for LAN and 1 for any other route, the order renderEditors passes
// to setSegments.
int indexOf(DeviceIPType type) { return type == DeviceIPType::lan ? 0 : 1; }

// Position of a provider in kAllVPNProviderTypes, the order build() fills the provider menu in;
// only the first four entries are searched, and a type not among them selects 0.
int indexOf(VPNProviderType type) {
  for (int i = 0; i < 4; ++i) {
    if (kAllVPNProviderTypes[i] == type) return i;
  }
  return 0;
}

// Delivers a probe's verdict to the card that asked, if it still exists.
struct ProbeDelivery {
  // Becomes null once the card is destroyed, so a probe that outlives its card touches nothing.
  QPointer<DeviceRowCardView> card;
  void operator()(std::exception_ptr failure, ProbeResult result) const {
    if (!card) return;
    // A probe coroutine that failed still ends the probe, with no verdict, so the probe button
    // comes back.
    if (failure) {
      card->finishProbe(std::nullopt);
      return;
    }
    card->finishProbe(std::move(result));
  }
};

// The end of a stop the card asked for: hands it back to the card, if it
// still exists, and logs a failure to run at all.
struct StopDelivery {
  QuorvaneLogger* logger;
  QPointer<DeviceRowCardView> card;
  void operator()(std::exception_ptr failure) const {
    // The card leaves its stopping state whether the stop succeeded or not; a failure is logged
    // even when the card is gone.
    if (card) card->finishStop();
    logBridgeTaskFailure(logger, failure);
  }
};

}  // namespace

DeviceRowCardView::DeviceRowCardView(Services services, PairedDevice device, UpdateHandler onUpdateDevice,
                                     DeleteHandler onDeleteDevice, QWidget* parent)
    : LiquidGlassCard(16, 16, parent),
      services_(services),
      device_(std::move(device)),
      onUpdateDevice_(std::move(onUpdateDevice)),
      onDeleteDevice_(std::move(onDeleteDevice)) {
  setObjectName(QStringLiteral("deviceCard"));
  // Every widget must exist before loadEditors(false) fills all editors from the profile and
  // records their values in loaded_.
  build();
  loadEditors(false);
  // Ticks only while live figures show; syncLiveTimer starts and stops it from renderRows.
  liveTimer_.setInterval(1000);
  connect(&liveTimer_, &QTimer::timeout, this, [this] { render(); });
  // Bridge and VPN publications re-read this card's profile before redrawing; the device list is
  // observed on its own below, with a test that skips needless redraws.
  observations_.observe(
      services_,
      [this] {
        // Adopting first means a profile changed elsewhere reaches the untouched editors before
        // the redraw reads them.
        adoptListProfile();
        render();
      },
      /*devices=*/false, /*bridges=*/true, /*vpn=*/true);
  // The device list publishes whenever any profile changes: a card whose own
  // profile and same-network state stayed as they were has nothing to redraw.
  if (services_.devices) {
    observations_.add(services_.devices->observe([this] {
      const bool changed = adoptListProfile();
      // A change of the phone's same-network state redraws even when the profile is unchanged,
      // since renderedSameNetwork_ holds what the last render showed.
      if (changed || isSameNetwork() != renderedSameNetwork_) render();
    }));
  }
  // The first render sets texts, visibility and the header fit before the card is shown.
  render();
}

DeviceRowCardView::~DeviceRowCardView() = default;

// --- building ----------------------------------------------------------------

void DeviceRowCardView::build() {
  auto* column = contentLayout();
  column->setSpacing(14);

  // Header row.
  auto* header = new QHBoxLayout();
  header->setSpacing(10);
  // Kept for fitHeader, which reads the row's spacing to work out the room left.
  headerRow_ = header;
  routeIcon_ = new SymbolView(this);
  routeIcon_->setObjectName(QStringLiteral("routeIcon"));
  routeIcon_->setSizeForFont(textFont(TextStyle::title2));
  header->addWidget(routeIcon_);

  auto* nameRow = new QHBoxLayout();
  nameRow->setSpacing(6);
  // fitHeader counts this spacing once between each pair of visible name-row widgets.
  nameRow_ = nameRow;
  nameLabel_ = new Label(textFont(TextStyle::headline), {Tone::primary}, "nameLabel", this);
  // Shortened only when nothing else can give way (fitHeader); then the
  // tooltip has it whole.
  nameLabel_->setElided(true);
  nameLabel_->setToolTipWhenCut(true);
  nameLabel_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  nameRow->addWidget(nameLabel_, 0);
  renameButton_ = new Button(ButtonStyle::plain, "renameButton", textFont(TextStyle::caption), this);
  renameButton_->setSymbol(QStringLiteral("pencil"));
  renameButton_->setContentPaint(Paint{Tone::secondary});
  // render() shows the name field first, since a hidden widget does not take focus until it is
  // shown.
  connect(renameButton_, &Button::clicked, this, [this] {
    isEditingName_ = true;
    render();
    nameField_->setFocus();
  });
  nameRow->addWidget(renameButton_);
  nameField_ = new TextField(this);
  nameField_->setObjectName(QStringLiteral("nameField"));
  nameField_->setMaximumWidth(200);
  // Return in the name field and the done button end editing the same way, saving the name.
  connect(nameField_, &QLineEdit::returnPressed, this, [this] { finishNameEditing(); });
  // Typing re-renders so the header follows the typed text.
  connect(nameField_, &QLineEdit::textEdited, this, [this] { render(); });
  nameRow->addWidget(nameField_);
  nameDoneButton_ = new Button(ButtonStyle::plain, "nameDoneButton", textFont(TextStyle::body), this);
  nameDoneButton_->setSymbol(QStringLiteral("checkmark.circle.fill"));
  nameDoneButton_->setContentPaint(Paint{Tone::green});
  connect(nameDoneButton_, &Button::clicked, this, [this] { finishNameEditing(); });
  nameRow->addWidget(nameDoneButton_);
  header->addLayout(nameRow, 0);

  subtitle_ = new FilledBox(Paint{Tone::secondary, 0.12}, FilledBox::capsule, 6, 2, 0, this);
  subtitle_->setObjectName(QStringLiteral("subtitle"));
  subtitleText_ = new Label(textFont(TextStyle::caption2), {Tone::primary}, "subtitleText", subtitle_);
  subtitleText_->setElided(true);
  subtitle_->row()->addWidget(subtitleText_);
  header->addWidget(subtitle_);

  routeBadge_ = new FilledBox(Paint{Tone::blue, 0.12}, FilledBox::capsule, 6, 2, 3, this);
  routeBadge_->setObjectName(QStringLiteral("routeBadge"));
  routeBadgeIcon_ = new SymbolView(routeBadge_);
  routeBadgeIcon_->setObjectName(QStringLiteral("routeBadgeIcon"));
  routeBadgeIcon_->setSizeForFont(systemFont(9));
  routeBadgeText_ = new Label(systemFont(10, QFont::DemiBold), {Tone::blue}, "routeBadgeText", routeBadge_);
  routeBadge_->row()->addWidget(routeBadgeIcon_);
  routeBadge_->row()->addWidget(routeBadgeText_);
  header->addWidget(routeBadge_);

  splitButton_ = new Button(ButtonStyle::bordered, "splitButton", systemFont(10, QFont::Bold), this);
  splitButton_->setSymbol(QStringLiteral("arrow.triangle.branch"));
  splitButton_->setSpacing(3);
  // Shown only when both addresses are typed and no bridge is starting or live; splitDevice checks
  // again on the saved profile.
  connect(splitButton_, &Button::clicked, this, [this] { splitDevice(); });
  header->addWidget(splitButton_);

  // Pushes the status pill and the delete button to the row's right end.
  header->addStretch(1);

  statusPill_ = new FilledBox(Paint{Tone::secondary, 0.12}, FilledBox::capsule, 10, 4, 6, this);
  statusPill_->setObjectName(QStringLiteral("statusPill"));
  statusSpinner_ = new Spinner(Spinner::ControlSize::mini, 0.8, statusPill_);
  statusSpinner_->setObjectName(QStringLiteral("statusSpinner"));
  statusDot_ = new PulseIndicator(Tone::secondary, 7, false, statusPill_);
  statusDot_->setObjectName(QStringLiteral("statusDot"));
  statusText_ = new Label(textFont(TextStyle::caption, true), {Tone::secondary}, "statusText", statusPill_);
  statusPill_->row()->addWidget(statusSpinner_);
  statusPill_->row()->addWidget(statusDot_);
  statusPill_->row()->addWidget(statusText_);
  header->addWidget(statusPill_);

  deleteButton_ = new Button(ButtonStyle::plain, "deleteButton", textFont(TextStyle::caption), this);
  deleteButton_->setSymbol(QStringLiteral("trash"));
  deleteButton_->setContentPaint(Paint{Tone::secondary});
  // Deleting is left to the handler; the card removes nothing itself.
  connect(deleteButton_, &Button::clicked, this, [this] {
    if (onDeleteDevice_) onDeleteDevice_();
  });
  header->addWidget(deleteButton_);
  column->addLayout(header);

  column->addWidget(new Divider(this));

  // Editors block, first row: LAN, manual, port.
  auto* editors = new QVBoxLayout();
  editors->setSpacing(10);
  auto* fields = new QHBoxLayout();
  fields->setSpacing(12);

  auto* lanColumn = new QVBoxLayout();
  lanColumn->setSpacing(3);
  auto* lanHead = new QHBoxLayout();
  lanHead->setSpacing(4);
  lanIcon_ = new SymbolView(QStringLiteral("wifi"), symbolSizeForFont(systemFont(10)), {Tone::secondary}, this);
  lanIcon_->setObjectName(QStringLiteral("lanIcon"));
  lanLabel_ = new Label(textFont(TextStyle::caption, true), {Tone::secondary}, "lanLabel", this);
  lanActiveTag_ = new Label(systemFont(9, QFont::Bold), {Tone::green}, "lanActiveTag", this);
  lanHead->addWidget(lanIcon_);
  lanHead->addWidget(lanLabel_);
  lanHead->addWidget(lanActiveTag_);
  lanHead->addStretch(1);
  lanColumn->addLayout(lanHead);
  lanField_ = new TextField(this);
  lanField_->setObjectName(QStringLiteral("lanField"));
  lanColumn->addWidget(lanField_);
  lanProblem_ = makeProblemLabel("lanProblem", this);
  lanColumn->addWidget(lanProblem_);
  lanColumn->addStretch(1);
  fields->addLayout(lanColumn, 1);

  auto* manualColumn = new QVBoxLayout();
  manualColumn->setSpacing(3);
  auto* manualHead = new QHBoxLayout();
  manualHead->setSpacing(4);
  manualIcon_ = new SymbolView(this);
  manualIcon_->setObjectName(QStringLiteral("manualIcon"));
  manualIcon_->setSizeForFont(systemFont(10));
  manualLabel_ = new Label(textFont(TextStyle::caption, true), {Tone::secondary}, "manualLabel", this);
  manualActiveTag_ = new Label(systemFont(9, QFont::Bold), {Tone::blue}, "manualActiveTag", this);
  manualHead->addWidget(manualIcon_);
  manualHead->addWidget(manualLabel_);
  manualHead->addWidget(manualActiveTag_);
  manualHead->addStretch(1);
  manualColumn->addLayout(manualHead);
  auto* manualRow = new QHBoxLayout();
  manualRow->setSpacing(4);
  providerMenu_ = new MenuPicker(this);
  providerMenu_->setObjectName(QStringLiteral("providerMenu"));
  providerMenu_->setFixedWidth(105);
  {
    // The menu lists providers in kAllVPNProviderTypes order, which indexOf and chooseProvider
    // both rely on.
    QStringList names;
    for (auto provider : kAllVPNProviderTypes) names << qs(rawValue(provider));
    providerMenu_->setOptions(names);
  }
  // QComboBox::activated comes only from the person's choice, so setSelectedIndex in renderEditors
  // does not call chooseProvider back.
  connect(providerMenu_, &QComboBox::activated, this, [this](int index) { chooseProvider(index); });
  manualRow->addWidget(providerMenu_);
  manualField_ = new TextField(this);
  manualField_->setObjectName(QStringLiteral("manualField"));
  manualRow->addWidget(manualField_, 1);
  manualColumn->addLayout(manualRow);
  manualProblem_ = makeProblemLabel("manualProblem", this);
  manualColumn->addWidget(manualProblem_);
  manualColumn->addStretch(1);
  fields->addLayout(manualColumn, 1);

  auto* portColumn = new QVBoxLayout();
  portColumn->setSpacing(3);
  portLabel_ = new Label(textFont(TextStyle::caption, true), {Tone::secondary}, "portLabel", this);
  portColumn->addWidget(portLabel_);
  portField_ = new TextField(this);
  portField_->setObjectName(QStringLiteral("portField"));
  portField_->setFixedWidth(70);
  portField_->setPlaceholderText(QStringLiteral("62078"));
  portColumn->addWidget(portField_);
  portColumn->addStretch(1);
  fields->addLayout(portColumn, 0);
  editors->addLayout(fields);

  // Return in any of the three fields saves every pending edit at once; each keystroke re-renders
  // so the problem labels, the port mark, the split button and the probe button follow the typed
  // text.
  for (TextField* field : {lanField_, manualField_, portField_}) {
    connect(field, &QLineEdit::returnPressed, this, [this] { saveChanges(); });
    connect(field, &QLineEdit::textEdited, this, [this] { render(); });
  }

  // Editors block, second row: route picker, probe, start or stop.
  auto* actions = new QHBoxLayout();
  actions->setSpacing(12);
  auto* routeGroup = new QHBoxLayout();
  routeGroup->setSpacing(6);
  routeLabel_ = new Label(textFont(TextStyle::caption2, true), {Tone::secondary}, "routeLabel", this);
  routeGroup->addWidget(routeLabel_);
  routePicker_ = new SegmentedControl(this);
  routePicker_->setObjectName(QStringLiteral("routePicker"));
  routePicker_->setFixedWidth(240);
  connect(routePicker_, &SegmentedControl::activated, this, [this](int index) { chooseRoute(index); });
  routeGroup->addWidget(routePicker_);
  actions->addLayout(routeGroup);
  actions->addStretch(1);

  probeButton_ = new Button(ButtonStyle::bordered, "probeButton", textFont(TextStyle::caption), this);
  probeButton_->setSymbol(QStringLiteral("bolt.horizontal.fill"));
  probeButton_->setSpacing(4);
  connect(probeButton_, &Button::clicked, this, [this] { probeTarget(); });
  actions->addWidget(probeButton_);

  startStopButton_ = new Button(ButtonStyle::prominent, "startStopButton", textFont(TextStyle::caption, true), this);
  startStopButton_->setSpacing(6);
  startStopButton_->setPadding(QMargins(12, 3, 12, 3));
  startStopButton_->setSymbolSize(symbolSizeForFont(textFont(TextStyle::body)));
  connect(startStopButton_, &Button::clicked, this, [this] { toggleBridge(); });
  actions->addWidget(startStopButton_);
  editors->addLayout(actions);
  column->addLayout(editors);

  // Notices: at most one shows.
  sameNetworkNotice_ = new FilledBox(Paint{Tone::green, 0.10}, 8, 10, 6, 6, this);
  sameNetworkNotice_->setObjectName(QStringLiteral("sameNetworkNotice"));
  sameNetworkNotice_->row()->addWidget(new SymbolView(QStringLiteral("checkmark.seal.fill"),
                                                      symbolSizeForFont(textFont(TextStyle::body)), {Tone::green},
                                                      sameNetworkNotice_));
  sameNetworkText_ = new Label(textFont(TextStyle::caption2, true), {Tone::green}, "sameNetworkText", sameNetworkNotice_);
  sameNetworkText_->setWordWrap(true);
  sameNetworkText_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  sameNetworkNotice_->row()->addWidget(sameNetworkText_, 1);
  column->addWidget(sameNetworkNotice_);

  startingNotice_ = new FilledBox(Paint{Tone::orange, 0.10}, 8, 10, 6, 8, this);
  startingNotice_->setObjectName(QStringLiteral("startingNotice"));
  startingNotice_->row()->addWidget(new Spinner(Spinner::ControlSize::small, 0.8, startingNotice_));
  startingText_ = new Label(textFont(TextStyle::caption2, true), {Tone::orange}, "startingText", startingNotice_);
  startingText_->setWordWrap(true);
  startingText_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  startingNotice_->row()->addWidget(startingText_, 1);
  column->addWidget(startingNotice_);

  errorNotice_ = new FilledBox(std::nullopt, 0, 0, 0, 6, this);
  errorNotice_->setObjectName(QStringLiteral("errorNotice"));
  errorNotice_->row()->addWidget(new SymbolView(QStringLiteral("exclamationmark.triangle.fill"),
                                                symbolSizeForFont(textFont(TextStyle::body)), {Tone::red},
                                                errorNotice_),
                                 0, Qt::AlignTop);
  errorText_ = new Label(textFont(TextStyle::caption2), {Tone::red}, "errorText", errorNotice_);
  errorText_->setWordWrap(true);
  errorText_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  errorNotice_->row()->addWidget(errorText_, 1);
  column->addWidget(errorNotice_);

  // Probe verdict.
  probeRow_ = new FilledBox(std::nullopt, 0, 0, 0, 4, this);
  probeRow_->setObjectName(QStringLiteral("probeRow"));
  probeIcon_ = new SymbolView(probeRow_);
  probeIcon_->setObjectName(QStringLiteral("probeIcon"));
  probeIcon_->setSizeForFont(textFont(TextStyle::body));
  probeText_ = new Label(textFont(TextStyle::caption2), {Tone::green}, "probeText", probeRow_);
  probeText_->setWordWrap(true);
  probeText_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  probeRow_->row()->addWidget(probeIcon_, 0, Qt::AlignTop);
  probeRow_->row()->addWidget(probeText_, 1);
  column->addWidget(probeRow_);

  // Live figures.
  liveRow_ = new FilledBox(Paint{Tone::blue, 0.08}, 8, 8, 8, 16, this);
  liveRow_->setObjectName(QStringLiteral("liveFigures"));
  // Adds one icon and label pair to the live row and returns the label, which renderRows fills
  // with its figure.
  auto addFigure = [this](const char* symbol, const char* name) {
    auto* item = new QHBoxLayout();
    item->setSpacing(4);
    const QFont font = textFont(TextStyle::caption2, true);
    item->addWidget(new SymbolView(QLatin1String(symbol), symbolSizeForFont(font), {Tone::blue}, liveRow_));
    auto* text = new Label(font, {Tone::blue}, name, liveRow_);
    item->addWidget(text);
    liveRow_->row()->addLayout(item);
    return text;
  };
  latencyText_ = addFigure("waveform.path.ecg", "latencyText");
  lossText_ = addFigure("antenna.radiowaves.left.and.right.slash", "lossText");
  transferText_ = addFigure("arrow.up.arrow.down", "transferText");
  uptimeText_ = addFigure("clock", "uptimeText");
  liveRow_->row()->addStretch(1);
  column->addWidget(liveRow_);

  // Footer.
  auto* footer = new QHBoxLayout();
  footer->setSpacing(16);
  const QFont mono = systemFont(pixelSize(TextStyle::caption2), QFont::Normal, true);
  footerUdid_ = new Label(mono, {Tone::secondary}, "footerUdid", this);
  footerCoreDevice_ = new Label(mono, {Tone::secondary}, "footerCoreDevice", this);
  footer->addWidget(footerUdid_);
  footer->addWidget(footerCoreDevice_);
  footer->addStretch(1);
  column->addLayout(footer);
}

// --- editors -------------------------------------------------------------------

std::optional<ProfileRefusal> DeviceRowCardView::typedAddressRefusal(ProfileRefusal::Field field,
                                                                     const TextField* edit) {
  // Judges the field's text with surrounding whitespace trimmed, the same text saveChanges would
  // store.
  return addressRefusal(field, trimmed(edit->text()));
}

// Marks the field invalid and shows the translated refusal text below it, or clears both when the
// address is accepted.
void DeviceRowCardView::showAddressProblem(ProfileRefusal::Field field, TextField* edit, Label* problem) {
  const auto refusal = typedAddressRefusal(field, edit);
  edit->setInvalid(refusal.has_value());
  problem->setVisible(refusal.has_value());
  if (refusal) problem->setPlainText(lookup(services_, *refusal->textKey()));
}

void DeviceRowCardView::loadEditors(bool onlyUntouched) {
  const PairedDevice& d = device_;
  if (!onlyUntouched || (!nameField_->isEdited() && d.name != loaded_.name)) {
    nameField_->setProgramText(qs(d.name));
    loaded_.name = d.name;
  }
  if (!onlyUntouched || (!lanField_->isEdited() && d.lanIP != loaded_.lanIP)) {
    lanField_->setProgramText(qs(d.lanIP));
    loaded_.lanIP = d.lanIP;
  }
  if (!onlyUntouched || (!manualField_->isEdited() && d.manualIP != loaded_.manualIP)) {
    manualField_->setProgramText(qs(d.manualIP));
    loaded_.manualIP = d.manualIP;
  }
  // Route and provider have no text field, so routeEdited_ and providerEdited_ stand in for
  // isEdited; a load of either also clears its flag.
  if (!onlyUntouched || (!routeEdited_ && d.activeIPType != loaded_.route)) {
    activeIPType_ = d.activeIPType;
    loaded_.route = d.activeIPType;
    routeEdited_ = false;
  }
  // Compared through loadedPort so a stored 0 and the default count as one value: a profile going
  // from 0 to the default leaves the field alone.
  if (!onlyUntouched || (!portField_->isEdited() && loadedPort(d.targetPort) != loaded_.port)) {
    portField_->setProgramText(portText(d.targetPort));
    loaded_.port = loadedPort(d.targetPort);
  }
  if (!onlyUntouched || (!providerEdited_ && d.vpnProvider != loaded_.provider)) {
    selectedVPN_ = d.vpnProvider;
    loaded_.provider = d.vpnProvider;
    providerEdited_ = false;
  }
}

void DeviceRowCardView::setDevice(PairedDevice device) {
  // A profile for another id is ignored; the card keeps the one it was made for.
  if (device.id != device_.id) return;
  device_ = std::move(device);
  loadEditors(true);
  render();
}

// Finds this card's id in the device list and adopts that profile when it differs, refreshing only
// untouched editors, and returns true only then. No device service, a missing id or an unchanged
// profile return false and leave device_ as it is.
bool DeviceRowCardView::adoptListProfile() {
  if (!services_.devices) return false;
  for (const auto& d : services_.devices->devices()) {
    if (d.id == device_.id) {
      if (d == device_) return false;
      device_ = d;
      loadEditors(true);
      return true;
    }
  }
  return false;
}

PairedDevice DeviceRowCardView::saveChanges() {
  // Starts from the list's latest profile so changes made elsewhere are kept and only fields the
  // person edited are laid over them.
  adoptListProfile();
  PairedDevice copy = device_;
  if (nameField_->isEdited()) {
    const auto name = trimmed(nameField_->text());
    // A name that is empty after trimming leaves the stored name as it is.
    if (!name.empty()) copy.name = name;
  }
  // A refused address is not written and its field stays edited, showing why.
  const bool lanRefused = typedAddressRefusal(ProfileRefusal::Field::lanIP, lanField_).has_value();
  const bool manualRefused = typedAddressRefusal(ProfileRefusal::Field::manualIP, manualField_).has_value();
  if (lanField_->isEdited() && !lanRefused) copy.lanIP = trimmed(lanField_->text());
  if (manualField_->isEdited() && !manualRefused) copy.manualIP = trimmed(manualField_->text());
  if (routeEdited_) copy.activeIPType = activeIPType_;
  // The port is written as readPortText reads it, whether or not it judged the text valid.
  if (portField_->isEdited()) copy.targetPort = readPortText(ss(portField_->text())).port;
  if (providerEdited_) copy.vpnProvider = selectedVPN_;

  // The editors now agree with what is stored; a later change of the profile
  // reaches them again. Done before the hand-over, which may publish the new
  // profile back to this card at once.
  loaded_ = Loaded{copy.name, copy.lanIP, copy.manualIP, copy.activeIPType, loadedPort(copy.targetPort),
                   copy.vpnProvider};
  // The name field counts as stored even when an empty name was not written, so a later rename
  // from the list can reach it again.
  for (TextField* field : {nameField_, portField_}) field->markStored();
  if (!lanRefused) lanField_->markStored();
  if (!manualRefused) manualField_->markStored();
  routeEdited_ = false;
  providerEdited_ = false;
  // The card's copy changes before the handler runs, so a publication it sets off compares against
  // the saved profile.
  device_ = copy;
  if (onUpdateDevice_) onUpdateDevice_(copy);
  // The returned copy lets toggleBridge and splitDevice act on exactly what was handed over.
  return copy;
}

void DeviceRowCardView::finishNameEditing() {
  // Saves before leaving edit mode, so the label that shows again reads the saved name.
  saveChanges();
  isEditingName_ = false;
  render();
}

void DeviceRowCardView::chooseRoute(int index) {
  // Index 0 is LAN and any other index manual; choosing the route already active saves nothing and
  // only redraws.
  const DeviceIPType chosen = index == 0 ? DeviceIPType::lan : DeviceIPType::manual;
  if (chosen != activeIPType_) {
    activeIPType_ = chosen;
    routeEdited_ = true;
    // A route choice is stored at once, together with any other pending edits.
    saveChanges();
  }
  render();
}

void DeviceRowCardView::chooseProvider(int index) {
  // An index outside the four menu entries is ignored.
  if (index < 0 || index >= 4) return;
  const VPNProviderType chosen = kAllVPNProviderTypes[index];
  if (chosen != selectedVPN_) {
    selectedVPN_ = chosen;
    providerEdited_ = true;
    saveChanges();
  }
  render();
}

// --- conditions ------------------------------------------------------------------

bool DeviceRowCardView::isSameNetwork() const {
  // The phone counts as on the same network when its UDID is among those the device service sees
  // over Bonjour locally.
  return services_.devices && services_.devices->locallyVisibleBonjourUDIDs().count(device_.udid) > 0;
}

bool DeviceRowCardView::isStarting() const {
  if (!services_.bridges) return false;
  // Starting covers both a start still pending and a bridge already in the pairing state.
  return services_.bridges->startingDeviceIDs().count(device_.id) > 0 ||
         services_.bridges->bridgeState(device_.id).kind() == BridgeState::Kind::pairing;
}

bool DeviceRowCardView::isLive() const { return services_.bridges && services_.bridges->isBridgeLive(device_.id); }

std::string DeviceRowCardView::currentEffectiveIP() const {
  const std::string lan = trimmed(lanField_->text());
  const std::string manual = trimmed(manualField_->text());
  const std::string& preferred = activeIPType_ == DeviceIPType::manual ? manual : lan;
  const std::string& other = activeIPType_ == DeviceIPType::manual ? lan : manual;
  return preferred.empty() ? other : preferred;
}

std::optional<std::string> DeviceRowCardView::startingStepText() const {
  if (!services_.bridges) return std::nullopt;
  const BridgeState state = services_.bridges->bridgeState(device_.id);
  // A pairing step's own text wins; a start still pending before pairing shows the relay-probing
  // text; otherwise there is none.
  if (const auto* pairing = state.asPairing()) return pairing->step;
  if (services_.bridges->startingDeviceIDs().count(device_.id) > 0) return services_.text->t("bridge.step_probing_relay");
  return std::nullopt;
}

std::optional<std::string> DeviceRowCardView::bridgeErrorText() const {
  if (!services_.bridges) return std::nullopt;
  const auto& errors = services_.bridges->deviceErrorMessages();
  // Present only while the bridge service holds an error message for this profile id.
  if (auto it = errors.find(device_.id); it != errors.end()) return it->second;
  return std::nullopt;
}

// --- actions -------------------------------------------------------------------

void DeviceRowCardView::probeTarget() {
  // Probes the address the route would use, at the typed port. No address, a probe already running
  // or no VPN service make the click do nothing; otherwise the old verdict is cleared and the
  // button shows busy until ProbeDelivery calls finishProbe.
  const std::string address = currentEffectiveIP();
  if (address.empty() || isPinging_ || !services_.vpn) return;
  isPinging_ = true;
  probeResult_.reset();
  render();
  const int port = readPortText(ss(portField_->text())).port;
  asio::co_spawn(mainExecutor(), services_.vpn->probeTargetDevice(address, port),
                 ProbeDelivery{QPointer<DeviceRowCardView>(this)});
}

void DeviceRowCardView::finishProbe(std::optional<ProbeResult> result) {
  isPinging_ = false;
  // An open port in 1...65535 that differs from the typed one replaces the field text, is marked
  // edited and saved, so the profile follows the port found. Example: typed 62078, probe reports
  // 62079 open; the field becomes 62079 and the profile stores 62079. A closed port or a failed
  // probe leaves the field alone.
  if (result && result->isPortOpen && result->activePort >= 1 && result->activePort <= 65535) {
    const int typed = readPortText(ss(portField_->text())).port;
    if (result->activePort != typed) {
      portField_->setProgramText(QString::number(result->activePort));
      portField_->markEdited();
      saveChanges();
    }
  }
  // A failed probe leaves no verdict, since probeTarget cleared the previous one.
  if (result) probeResult_ = std::move(result);
  render();
}

void DeviceRowCardView::toggleBridge() {
  // Clicks during a stop are ignored; saving first means the bridge starts or stops with the
  // profile as typed.
  if (!services_.bridges || isStopping_) return;
  const PairedDevice saved = saveChanges();
  if (services_.bridges->isBridgeLive(saved.id)) {
    isStopping_ = true;
    render();
    asio::co_spawn(mainExecutor(), services_.bridges->stopBridge(saved.id),
                   StopDelivery{services_.logger, QPointer<DeviceRowCardView>(this)});
  } else {
    // A start reports only to the log; the card follows its progress through the bridge
    // publications it observes.
    asio::co_spawn(mainExecutor(), services_.bridges->startBridge(saved), BridgeTaskDone{services_.logger});
  }
}

void DeviceRowCardView::finishStop() {
  // Clears the flag that kept the stop button disabled in renderActions.
  isStopping_ = false;
  render();
}

void DeviceRowCardView::splitDevice() {
  // Splitting gives the profile two new ids; a bridge starting or running
  // under the old one could then be stopped by no card.
  if (isStarting() || isLive() || !services_.devices) return;
  const PairedDevice saved = saveChanges();
  // The check uses the saved profile, so an address that was refused and not written counts by its
  // stored value rather than its typed text.
  if (trimWhitespaceAndNewlines(saved.lanIP).empty() || trimWhitespaceAndNewlines(saved.manualIP).empty()) return;
  services_.devices->splitDeviceIntoLANAndManual(saved.id);
}

// --- rendering -------------------------------------------------------------------

void DeviceRowCardView::render() {
  // The three states are read once so every part of the card draws from the same values.
  const bool sameNet = isSameNetwork();
  // Recorded for the device-list observer, which redraws when the same-network state no longer
  // matches.
  renderedSameNetwork_ = sameNet;
  const bool starting = isStarting();
  const bool live = isLive();
  renderHeader(sameNet, starting, live);
  renderEditors(live);
  renderActions(sameNet, starting, live);
  renderRows(sameNet, starting, live);
}

void DeviceRowCardView::renderHeader(bool sameNet, bool starting, bool live) {
  const bool lanRoute = activeIPType_ == DeviceIPType::lan;
  routeIcon_->setSymbol(lanRoute ? QStringLiteral("wifi") : QStringLiteral("iphone.gen3"));
  routeIcon_->setPaint({live ? Tone::green : Tone::blue});

  const QString typedName = nameField_->text();
  // While the name field holds text the label shows it, so an edit not yet saved is what the
  // header reads.
  nameLabel_->setPlainText(typedName.isEmpty() ? qs(device_.name) : typedName);
  nameLabel_->setVisible(!isEditingName_);
  renameButton_->setVisible(!isEditingName_);
  renameButton_->setToolTip(lookup(services_, "device.rename_help"));
  renameButton_->setAccessibleName(renameButton_->toolTip());
  nameField_->setVisible(isEditingName_);
  nameField_->setPlaceholderText(lookup(services_, "device.name_placeholder_short"));
  nameDoneButton_->setVisible(isEditingName_);

  subtitleText_->setPlainText(qs(device_.marketingName) + QStringLiteral(" \u00B7 ") + qs(device_.osVersion));

  // The LAN route shows a green Wi-Fi badge; the manual route shows the selected provider's icon
  // and name in blue.
  if (lanRoute) {
    routeBadge_->setFill(Paint{Tone::green, 0.15});
    routeBadgeIcon_->setSymbol(QStringLiteral("wifi"));
    routeBadgeIcon_->setPaint({Tone::green});
    routeBadgeText_->setPaint({Tone::green});
    routeBadgeText_->setPlainText(lookup(services_, "device.lan_badge"));
  } else {
    routeBadge_->setFill(Paint{Tone::blue, 0.12});
    routeBadgeIcon_->setSymbol(qs(systemIcon(selectedVPN_)));
    routeBadgeIcon_->setPaint({Tone::blue});
    routeBadgeText_->setPaint({Tone::blue});
    routeBadgeText_->setPlainText(lookup(services_, "device.manual_badge", std::string(rawValue(selectedVPN_))));
  }

  // Uses the typed addresses, so the button appears as soon as both fields hold text.
  const bool bothAddresses = !trimmed(lanField_->text()).empty() && !trimmed(manualField_->text()).empty();
  splitButton_->setVisible(bothAddresses && !starting && !live);
  splitButton_->setLabel(lookup(services_, "device.split_button"));
  splitButton_->setToolTip(lookup(services_, "device.split_help"));

  Tone statusTone = Tone::secondary;
  const char* statusKey = "device.status_ready";
  // Same network takes precedence over starting and starting over live, so a phone on the same
  // network reads as such even while a bridge runs.
  if (sameNet) {
    statusTone = Tone::green;
    statusKey = "device.status_same_net";
  } else if (starting) {
    statusTone = Tone::orange;
    statusKey = "device.status_starting";
  } else if (live) {
    statusTone = Tone::green;
    statusKey = "device.status_live";
  }
  statusPill_->setFill(Paint{statusTone, 0.12});
  statusText_->setPaint({statusTone});
  statusText_->setPlainText(lookup(services_, statusKey));
  statusSpinner_->setVisible(starting);
  statusDot_->setVisible(!starting);
  statusDot_->setTone(sameNet || live ? Tone::green : Tone::secondary);
  statusDot_->setPulsing(sameNet || live);

  deleteButton_->setToolTip(lookup(services_, "device.delete_help"));
  deleteButton_->setAccessibleName(deleteButton_->toolTip());
  // Runs after the visibility changes above, since the room left for the badge and the model
  // depends on which buttons show.
  fitHeader();
}

namespace {

// The width a layout gives a widget when there is room for it.
int preferredWidth(const QWidget* widget) {
  // Example: a hint of 150 with a maximum of 120 gives 120; a hint below the minimum gives the
  // minimum.
  return std::clamp(widget->sizeHint().width(), widget->minimumWidth(), widget->maximumWidth());
}

}  // namespace

// Which phone it is must always be readable: at the dashboard's narrowest a
// name of two dozen characters still fits whole once the model capsule and
// then the route badge have given way. Only a longer name is shortened, by the
// row's layout, which shrinks nothing else.
void DeviceRowCardView::fitHeader() {
  // The room is the card's width inside its content margins, less every visible fixed widget with
  // its gap.
  const QMargins margins = contentLayout()->contentsMargins();
  const int available = width() - margins.left() - margins.right();
  const int gap = headerRow_->spacing();

  int nameArea = 0;
  int nameItems = 0;
  for (const QWidget* w : {static_cast<QWidget*>(nameLabel_), static_cast<QWidget*>(renameButton_),
                           static_cast<QWidget*>(nameField_), static_cast<QWidget*>(nameDoneButton_)}) {
    if (!w->isVisibleTo(this)) continue;
    nameArea += preferredWidth(w);
    ++nameItems;
  }
  // Spacing counts only between visible name items: three visible items add two gaps.
  nameArea += std::max(0, nameItems - 1) * nameRow_->spacing();

  int used = nameArea;
  for (const QWidget* w : {static_cast<QWidget*>(routeIcon_), static_cast<QWidget*>(splitButton_),
                           static_cast<QWidget*>(statusPill_), static_cast<QWidget*>(deleteButton_)}) {
    // Each other visible widget costs its width plus one gap before it.
    if (w->isVisibleTo(this)) used += gap + preferredWidth(w);
  }

  int room = available - used;
  const int badge = routeBadge_->sizeHint().width();
  // The badge gives way last and the model capsule first: the model shows only if the badge does.
  // Example: available 600, used 400 and gap 10 leave room 200; a badge of 80 fits (200 >= 90) and
  // leaves 110; a model capsule needing 60 fits (110 >= 70) and is capped at 100. With room 85
  // neither shows.
  const bool showBadge = room >= gap + badge;
  if (showBadge) room -= gap + badge;
  const bool showModel = showBadge && room >= gap + subtitle_->minimumSizeHint().width();
  // Capping the capsule to the room left makes its text elide instead of pushing the row; a hidden
  // capsule has its cap lifted.
  subtitle_->setMaximumWidth(showModel ? room - gap : QWIDGETSIZE_MAX);
  if (routeBadge_->isVisibleTo(this) != showBadge) routeBadge_->setVisible(showBadge);
  if (subtitle_->isVisibleTo(this) != showModel) subtitle_->setVisible(showModel);
}

// Every width change refits the header.
void DeviceRowCardView::resizeEvent(QResizeEvent* event) {
  LiquidGlassCard::resizeEvent(event);
  fitHeader();
}

void DeviceRowCardView::renderEditors(bool live) {
  const bool lanRoute = activeIPType_ == DeviceIPType::lan;
  lanIcon_->setPaint({lanRoute ? Tone::green : Tone::secondary});
  lanLabel_->setPaint({lanRoute ? Tone::green : Tone::secondary});
  lanLabel_->setPlainText(lookup(services_, "device.lan_ip_label"));
  lanActiveTag_->setPlainText(lookup(services_, "device.active_tag"));
  lanActiveTag_->setVisible(lanRoute);
  lanField_->setPlaceholderText(lookup(services_, "device.lan_ip_placeholder"));
  // While the bridge is live the address, provider, port and route editors are locked.
  lanField_->setEnabled(!live);
  showAddressProblem(ProfileRefusal::Field::lanIP, lanField_, lanProblem_);

  manualIcon_->setSymbol(qs(systemIcon(selectedVPN_)));
  manualIcon_->setPaint({lanRoute ? Tone::secondary : Tone::blue});
  manualLabel_->setPaint({lanRoute ? Tone::secondary : Tone::blue});
  manualLabel_->setPlainText(lookup(services_, "device.manual_ip_label"));
  manualActiveTag_->setPlainText(lookup(services_, "device.active_tag"));
  manualActiveTag_->setVisible(!lanRoute);
  providerMenu_->setSelectedIndex(indexOf(selectedVPN_));
  providerMenu_->setEnabled(!live);
  manualField_->setPlaceholderText(lookup(services_, "device.manual_ip_placeholder"));
  manualField_->setEnabled(!live);
  showAddressProblem(ProfileRefusal::Field::manualIP, manualField_, manualProblem_);

  portLabel_->setPlainText(lookup(services_, "device.port_label"));
  // Invalid port text only marks the field and gives it a tooltip; saveChanges still stores what
  // readPortText returns.
  const bool portValid = readPortText(ss(portField_->text())).valid;
  portField_->setInvalid(!portValid);
  portField_->setToolTip(portValid ? QString() : lookup(services_, "device.port_invalid"));
  portField_->setEnabled(!live);

  routeLabel_->setPlainText(lookup(services_, "device.preferred_route_label"));
  routePicker_->setSegments({lookup(services_, "ip_type.lan"), lookup(services_, "ip_type.manual")});
  routePicker_->setSelectedIndex(indexOf(activeIPType_));
  routePicker_->setEnabled(!live);
}

void DeviceRowCardView::renderActions(bool sameNet, bool starting, bool live) {
  const bool hasAddress = !currentEffectiveIP().empty();
  // The probe button is enabled only with an address to probe and no probe running.
  probeButton_->setBusy(isPinging_, Spinner::diameterFor(Spinner::ControlSize::small, 0.6));
  probeButton_->setLabel(lookup(services_, isPinging_ ? "vpn.probing" : "device.probe_ip_button"));
  probeButton_->setEnabled(hasAddress && !isPinging_);

  // Same precedence as the status pill: the same network disables the button, a pending start
  // shows it busy, a live bridge offers stop unless a stop is running, and otherwise start needs
  // an address.
  if (sameNet) {
    startStopButton_->setBusy(false);
    startStopButton_->setSymbol(QStringLiteral("wifi.circle.fill"));
    startStopButton_->setLabel(lookup(services_, "device.same_net_button"));
    startStopButton_->setTint(Tone::green);
    startStopButton_->setEnabled(false);
  } else if (starting) {
    startStopButton_->setBusy(true, Spinner::diameterFor(Spinner::ControlSize::small, 0.75));
    startStopButton_->setLabel(lookup(services_, "device.starting_button"));
    startStopButton_->setTint(Tone::orange);
    startStopButton_->setEnabled(false);
  } else if (live) {
    startStopButton_->setBusy(false);
    startStopButton_->setSymbol(QStringLiteral("stop.circle.fill"));
    startStopButton_->setLabel(lookup(services_, "device.stop_bridge_button"));
    startStopButton_->setTint(Tone::red);
    startStopButton_->setEnabled(!isStopping_);
  } else {
    startStopButton_->setBusy(false);
    startStopButton_->setSymbol(QStringLiteral("play.circle.fill"));
    startStopButton_->setLabel(lookup(services_, "device.start_bridge_button"));
    startStopButton_->setTint(Tone::blue);
    startStopButton_->setEnabled(hasAddress);
  }
}

void DeviceRowCardView::renderRows(bool sameNet, bool starting, bool live) {
  // One notice at most: same network, else starting, else a failed start.
  const auto error = bridgeErrorText();
  // Each notice's visibility follows from the same three states, so no two can show together.
  sameNetworkNotice_->setVisible(sameNet);
  sameNetworkText_->setPlainText(lookup(services_, "device.same_net_notice"));
  startingNotice_->setVisible(!sameNet && starting);
  if (!sameNet && starting) {
    const auto step = startingStepText();
    startingText_->setPlainText(step ? qs(*step) : lookup(services_, "device.starting_default"));
  }
  // A stored error shows only when the card is neither on the same network, nor starting, nor
  // live.
  const bool showError = !sameNet && !starting && error && !live;
  errorNotice_->setVisible(showError);
  if (showError) errorText_->setPlainText(lookup(services_, "device.start_failed_prefix", *error));

  probeRow_->setVisible(probeResult_.has_value());
  if (probeResult_) {
    // An open port is green, a reachable host with a closed port orange, anything else red.
    Tone tone = Tone::red;
    QString symbol = QStringLiteral("xmark.circle.fill");
    if (probeResult_->isPortOpen) {
      tone = Tone::green;
      symbol = QStringLiteral("checkmark.circle.fill");
    } else if (probeResult_->isReachable) {
      tone = Tone::orange;
      symbol = QStringLiteral("exclamationmark.circle.fill");
    }
    probeIcon_->setSymbol(symbol);
    probeIcon_->setPaint({tone});
    probeText_->setPaint({tone});
    probeText_->setPlainText(probeResult_->message);
  }

  std::optional<BridgeTelemetry> figures;
  // Figures are asked for only while live; no telemetry hides the row and stops the timer.
  if (live && services_.bridges) figures = services_.bridges->sessionTelemetry(device_.id);
  liveRow_->setVisible(figures.has_value());
  if (figures) {
    latencyText_->setPlainText(lookup(services_, "telemetry.latency_fmt", figures->pingRTTMs));
    lossText_->setPlainText(lookup(services_, "telemetry.loss_fmt", figures->packetLossPercent));
    transferText_->setPlainText(
        lookup(services_, "telemetry.transfer_fmt", static_cast<double>(figures->bytesTransferred) / 1024.0));
    uptimeText_->setPlainText(lookup(services_, "telemetry.uptime_fmt", figures->uptimeFormatted()));
  }
  syncLiveTimer(figures.has_value());

  footerUdid_->setPlainText(QStringLiteral("UDID: ") + qs(device_.udid));
  // The CoreDevice identifier shows only when set and different from the UDID, so one value is not
  // listed twice.
  const bool showCoreDevice =
      !device_.coreDeviceIdentifier.empty() && device_.coreDeviceIdentifier != device_.udid;
  footerCoreDevice_->setVisible(showCoreDevice);
  footerCoreDevice_->setPlainText(QStringLiteral("CoreDevice: ") + qs(device_.coreDeviceIdentifier));
}

void DeviceRowCardView::syncLiveTimer(bool showsFigures) {
  // Ticks only while figures show and the card is visible; a hidden card stops the timer and the
  // next render after showing starts it again.
  if (showsFigures && isVisible()) {
    if (!liveTimer_.isActive()) liveTimer_.start();
  } else {
    liveTimer_.stop();
  }
}

void DeviceRowCardView::showEvent(QShowEvent* event) {
  LiquidGlassCard::showEvent(event);
  // Showing the card redraws it, which also restarts the live timer when figures show.
  render();
}

void DeviceRowCardView::hideEvent(QHideEvent* event) {
  LiquidGlassCard::hideEvent(event);
  // No ticking while hidden; the base class handles the event first.
  liveTimer_.stop();
}

}  // namespace quorvane::ui
