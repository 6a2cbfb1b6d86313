#pragma once
// Reading one run of the system ping tool, and deciding what may be handed to
// it. Pure functions: the process itself is run by VPNProviderManager.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

struct PingOutcome {
  bool reachable = false;
  double rttMs = -1;
  bool operator==(const PingOutcome&) const = default;
};

// Only an IPv4 dotted quad or a host name made of ASCII letters, digits, dots
// and hyphens, not beginning with a hyphen, may reach ping as its argument:
// anything else could be read as an option ("-V" exits 0 and would look like
// a reply).
bool isSafePingTarget(std::string_view target);

// One echo request with the wait of 1200 ms, written the way the tool wants it
// (iputils takes -W in seconds, macOS in milliseconds), then the target.
std::vector<std::string> pingArguments(const std::string& target, bool waitInSeconds);

// The verdict on a finished run. A run that could not start, was ended by us
// or exited non-zero is unreachable. With exit status 0 the reply time between
// the first "time=" and the next " ms" decides; when it cannot be found (or the
// output is not UTF-8) the host still answered and counts as 15 ms.
PingOutcome interpretPingRun(bool started, bool timedOut, int exitStatus, std::string_view output);

// A decimal number written with either a point or a comma as its separator
// (the tool formats with the process locale), without a sign, exponent or
// anything around it. Locale-independent.
std::optional<double> parseLocaleDecimal(std::string_view text);

bool isValidUtf8(std::string_view text);

}  // namespace quorvane
