#pragma once
// The row above the device cards: the title with the number of profiles, a
// subtitle, the add button, and the scan button, which turns into a red
// stop-scan button (with a spinner) while the device list is scanning.
//
// Add calls onAddDevice (the dashboard shows its sheet); scan starts one
// refresh of the device list on the main executor and returns at once; stop
// stops the scan directly. The header follows the list's published count and
// scanning flag and the interface language.
#include <QtWidgets/QWidget>

#include <functional>

#include "services/Services.h"
#include "ui/components/ViewSupport.h"

namespace quorvane::ui {

class Button;
class Label;

class DevicesSectionHeader : public QWidget {
  Q_OBJECT

 public:
  DevicesSectionHeader(Services services, std::function<void()> onAddDevice, QWidget* parent = nullptr);

  void render();

 private:
  void build();
  void startScan();

  Services services_;
  std::function<void()> onAddDevice_;
  Observations observations_;

  Label* title_ = nullptr;
  Label* count_ = nullptr;
  Label* subtitle_ = nullptr;
  Button* addButton_ = nullptr;
  Button* scanButton_ = nullptr;
  Button* stopScanButton_ = nullptr;
};

}  // namespace quorvane::ui
