#pragma once
// How a window reads a typed port. The text is taken as typed, untrimmed: an
// optional "+" or "-" and one or more decimal digits, nothing else, within the
// signed 64-bit range. Any other text, and a number outside 1...65535, cannot
// be used as a port and counts as the default port 62078; an empty field is
// the default too, without being a mistake.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::ui {

// The number in the text, or none when the text is not such a number.
std::optional<std::int64_t> parseIntegerText(std::string_view text);

struct PortReading {
  int port = 62078;     // always within 1...65535
  bool valid = true;    // false when the text is non-empty and not a usable port
  bool operator==(const PortReading&) const = default;
};

PortReading readPortText(std::string_view text);

}  // namespace quorvane::ui
