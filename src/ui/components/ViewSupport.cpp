#include "ui/components/ViewSupport.h"

namespace quorvane::ui {

void Observations::observe(const Services& services, const std::function<void()>& onChange, bool devices,
                           bool bridges, bool vpn, bool network) {
  if (services.text) add(services.text->subscribeLanguage([onChange](const AppLanguage&) { onChange(); }));
  if (devices && services.devices) add(services.devices->observe(onChange));
  if (bridges && services.bridges) add(services.bridges->observe(onChange));
  if (vpn && services.vpn) add(services.vpn->observe(onChange));
  if (network && services.network) add(services.network->observe(onChange));
}

}  // namespace quorvane::ui
