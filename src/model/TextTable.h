#pragma once
// The constant text lists behind LocalizationManager: one list of (key, text)
// pairs per interface language, all with the same keys in the same order.
#include <span>
#include <string_view>

#include "model/LocalizationManager.h"

namespace quorvane {

struct TextEntry {
  std::string_view key;
  std::string_view text;
};

// One language's list, in table order; empty for AppLanguage::system.
std::span<const TextEntry> textTableList(AppLanguage language);

}  // namespace quorvane
