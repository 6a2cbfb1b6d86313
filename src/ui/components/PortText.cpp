/*
 * Parses typed port text in two stages: parseIntegerText checks the sign and digits by hand, then
 * reads the magnitude with std::from_chars, and readPortText maps that number onto a port or falls
 * back to kDefaultDevicePort.
 */
#include "ui/components/PortText.h"

#include <charconv>

#include "model/DeviceModels.h"

namespace quorvane::ui {

std::optional<std::int64_t> parseIntegerText(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Rejecting every non-digit first means text such as "1 2" or "--5" never reaches from_chars.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read the magnitude unsigned, so that the lowest 64-bit value fits too.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars reports result_out_of_range for magnitudes above 2^64 - 1, such as twenty nines.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    // "-9223372036854775808" has magnitude 2^63, one past maxPositive; negating it as a signed
    // value would overflow, so INT64_MIN is returned directly.
    if (magnitude > maxPositive + 1) return std::nullopt;
    if (magnitude == maxPositive + 1) return INT64_MIN;
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > maxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

PortReading readPortText(std::string_view text) {
  if (text.empty()) return {kDefaultDevicePort, true};
  const auto number = parseIntegerText(text);
  // Zero, negatives and values above 65535 fall back with valid false: "70000" gives
  // {kDefaultDevicePort, false}.
  if (!number || *number < 1 || *number > 65535) return {kDefaultDevicePort, false};
  return {static_cast<int>(*number), true};
}

}  // namespace quorvane::ui
