#include "discovery/PingParser.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace quorvane {
namespace {

constexpr double kReplyWithoutTimeMs = 15;

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string_view trimBlanks(std::string_view text) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool isSafePingTarget(std::string_view target) {
  // 253 is the longest host name DNS can carry; longer text is nobody's address.
  if (target.empty() || target.size() > 253 || target.front() == '-') return false;
  for (char c : target) {
    if (!isAsciiAlnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

std::vector<std::string> pingArguments(const std::string& target, bool waitInSeconds) {
  return {"-c", "1", "-W", waitInSeconds ? "1.2" : "1200", target};
}

std::optional<double> parseLocaleDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string normalised;
  normalised.reserve(text.size());
  int separators = 0;
  for (char c : text) {
    if (c == '.' || c == ',') {
      ++separators;
      normalised.push_back('.');
    } else if (c >= '0' && c <= '9') {
      normalised.push_back(c);
    } else {
      return std::nullopt;  // no signs, exponents, "inf" or grouping
    }
  }
  if (separators > 1) return std::nullopt;
  double value = 0;
  const char* begin = normalised.data();
  const char* end = begin + normalised.size();
  auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::fixed);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    if ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
        code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

PingOutcome interpretPingRun(bool started, bool timedOut, int exitStatus, std::string_view output) {
  if (!started || timedOut || exitStatus != 0) return {false, -1};
  if (!isValidUtf8(output)) return {true, kReplyWithoutTimeMs};
  const auto timeAt = output.find("time=");
  if (timeAt == std::string_view::npos) return {true, kReplyWithoutTimeMs};
  const auto rest = output.substr(timeAt + 5);
  const auto msAt = rest.find(" ms");
  if (msAt == std::string_view::npos) return {true, kReplyWithoutTimeMs};
  const auto value = parseLocaleDecimal(trimBlanks(rest.substr(0, msAt)));
  if (!value || *value <= 0) return {false, -1};
  return {true, *value};
}

}  // namespace quorvane
