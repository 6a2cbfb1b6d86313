// Temporary stand-in so the tree links; replaced by the full text table.
#include "model/LocalizationManager.h"

namespace quorvane {
LocalizationManager& LocalizationManager::shared() {
  static auto* manager = new LocalizationManager();
  return *manager;
}
LocalizationManager::LocalizationManager() = default;
std::string LocalizationManager::t(std::string_view key) const { return std::string(key); }
std::string LocalizationManager::t(std::string_view key, const std::vector<TextArg>&) const { return std::string(key); }
}  // namespace quorvane
