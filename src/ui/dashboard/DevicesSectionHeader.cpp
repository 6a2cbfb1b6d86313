/*
 * Builds the header row above the device list: a title with a device-count pill, a subtitle, an
 * add button and a scan / stop-scan pair. The constructor builds the widgets, then re-renders
 * whenever the device service publishes. render() reads the device count and the scanning flag
 * from that service at each call. Add calls the host's handler, scan starts a device refresh
 * without awaiting it, and stop asks the service to stop scanning.
 */
#include "ui/dashboard/DevicesSectionHeader.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <QtWidgets/QBoxLayout>

#include "platform/Executors.h"
#include "ui/components/Button.h"
#include "ui/components/FilledBox.h"
#include "ui/components/Label.h"
#include "ui/components/Spinner.h"
#include "ui/components/SymbolImage.h"

namespace quorvane::ui {

DevicesSectionHeader::DevicesSectionHeader(Services services, std::function<void()> onAddDevice, QWidget* parent)
    : QWidget(parent), services_(services), onAddDevice_(std::move(onAddDevice)) {
  setObjectName(QStringLiteral("devicesSectionHeader"));
  // build() must come before render(), which writes into the labels and buttons build() creates.
  build();
  // Only device changes trigger a redraw; bridge and VPN updates leave the header as it is.
  observations_.observe(services_, [this] { render(); }, /*devices=*/true, /*bridges=*/false, /*vpn=*/false);
  render();
}

void DevicesSectionHeader::build() {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);

  auto* titleBlock = new QVBoxLayout();
  titleBlock->setSpacing(2);
  auto* titleLine = new QHBoxLayout();
  titleLine->setSpacing(8);
  auto* titleLabel = new QHBoxLayout();
  titleLabel->setSpacing(5);
  const QFont headline = textFont(TextStyle::headline);
  titleLabel->addWidget(new SymbolView(QStringLiteral("iphone.badge.play"), symbolSizeForFont(headline),
                                       {Tone::primary}, this));
  title_ = new Label(headline, {Tone::primary}, "devicesTitle", this);
  titleLabel->addWidget(title_);
  titleLine->addLayout(titleLabel);
  auto* pill = new FilledBox(Paint{Tone::blue, 0.15}, FilledBox::capsule, 8, 2, 0, this);
  pill->setObjectName(QStringLiteral("devicesCountPill"));
  count_ = new Label(textFont(TextStyle::caption, true), {Tone::blue}, "devicesCount", pill);
  pill->row()->addWidget(count_);
  titleLine->addWidget(pill);
  // The stretch keeps the count pill beside the title instead of spreading the line.
  titleLine->addStretch(1);
  titleBlock->addLayout(titleLine);
  subtitle_ = new Label(textFont(TextStyle::caption2), {Tone::secondary}, "devicesSubtitle", this);
  subtitle_->setWordWrap(true);
  titleBlock->addWidget(subtitle_);
  // Stretch factor 1 gives the title block the spare width, so the buttons keep their natural
  // size.
  row->addLayout(titleBlock, 1);

  addButton_ = new Button(ButtonStyle::prominent, "addDeviceButton", textFont(TextStyle::caption, true), this);
  addButton_->setSymbol(QStringLiteral("plus.circle.fill"));
  addButton_->setTint(Tone::blue);
  connect(addButton_, &Button::clicked, this, [this] {
    // With an empty handler the click does nothing.
    if (onAddDevice_) onAddDevice_();
  });
  row->addWidget(addButton_);

  scanButton_ = new Button(ButtonStyle::bordered, "scanButton", textFont(TextStyle::caption), this);
  scanButton_->setSymbol(QStringLiteral("arrow.clockwise"));
  connect(scanButton_, &Button::clicked, this, [this] { startScan(); });
  row->addWidget(scanButton_);

  stopScanButton_ = new Button(ButtonStyle::prominent, "stopScanButton", textFont(TextStyle::caption, true), this);
  stopScanButton_->setSymbol(QStringLiteral("stop.circle.fill"));
  stopScanButton_->setTint(Tone::red);
  stopScanButton_->setSpinnerBesideSymbol(true);
  connect(stopScanButton_, &Button::clicked, this, [this] {
    // Without a device service the click does nothing.
    if (services_.devices) services_.devices->stopScan();
  });
  row->addWidget(stopScanButton_);
}

void DevicesSectionHeader::startScan() {
  if (!services_.devices) return;
  // The header follows the list's scanning flag; the outcome is not awaited.
  asio::co_spawn(mainExecutor(), services_.devices->refreshDevices(), asio::detached);
}

void DevicesSectionHeader::render() {
  // With no device service the count shows 0 and scanning reads false, so the scan button shows
  // and stop stays hidden.
  const std::size_t count = services_.devices ? services_.devices->devices().size() : 0;
  const bool scanning = services_.devices && services_.devices->isScanning();
  title_->setPlainText(lookup(services_, "devices.header_title"));
  count_->setPlainText(lookup(services_, "devices.count_format", count));
  subtitle_->setPlainText(lookup(services_, "devices.header_subtitle"));
  addButton_->setLabel(lookup(services_, "devices.add_button"));
  scanButton_->setLabel(lookup(services_, "devices.scan_button"));
  // Exactly one of scan and stop-scan is visible, switched by the same flag.
  scanButton_->setVisible(!scanning);
  stopScanButton_->setLabel(lookup(services_, "devices.stop_scan"));
  stopScanButton_->setToolTip(lookup(services_, "devices.stop_scan_help"));
  // While scanning, a small spinner turns beside the stop symbol.
  stopScanButton_->setBusy(scanning, Spinner::diameterFor(Spinner::ControlSize::small, 0.6));
  stopScanButton_->setVisible(scanning);
}

}  // namespace quorvane::ui
