// The output of one ping run, and the texts the prober hands to ping. The
// tool formats its numbers with the process locale, so a reply time may come
// with a comma.
//
// Input: a flags byte (started, timed out, exit status), a candidate target up
// to "\x1f", then the tool's output.
#include <cmath>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "discovery/PingParser.h"

using namespace quorvane;

namespace {

void checkDecimal(std::string_view text) {
  const auto value = parseLocaleDecimal(text);
  std::string normalised;
  int separators = 0;
  bool plain = !text.empty();
  for (char c : text) {
    if (c == '.' || c == ',') {
      ++separators;
      normalised.push_back('.');
    } else if (c >= '0' && c <= '9') {
      normalised.push_back(c);
    } else {
      plain = false;
    }
  }
  plain = plain && separators <= 1;
  if (!plain) {
    FUZZ_CHECK(!value);
    return;
  }
  // The C library reads the same number (this process keeps the "C" locale).
  char* end = nullptr;
  const double expected = std::strtod(normalised.c_str(), &end);
  const bool whole = end == normalised.c_str() + normalised.size() && normalised != ".";
  if (value) {
    FUZZ_CHECK(whole);
    FUZZ_CHECK(std::isfinite(*value) && *value >= 0);
    FUZZ_CHECK(*value == expected);
  } else if (whole && normalised.size() <= 20) {
    // Short numbers are always readable.
    FUZZ_CHECK(!"a short plain decimal was refused");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader input(data, size);
  const std::uint8_t flags = input.byte();
  const bool started = (flags & 1) == 0;
  const bool timedOut = (flags & 2) != 0;
  const int exitStatus = (flags >> 2) % 4 == 0 ? 0 : (flags >> 2);
  const std::string_view target = input.piece();
  const std::string_view output = input.all();

  FUZZ_CHECK(isValidUtf8(output) == fuzz::isStrictUtf8(output));

  const auto outcome = interpretPingRun(started, timedOut, exitStatus, output);
  if (!started || timedOut || exitStatus != 0) {
    FUZZ_CHECK(outcome == (PingOutcome{false, -1}));
  } else if (outcome.reachable) {
    FUZZ_CHECK(std::isfinite(outcome.rttMs) && outcome.rttMs > 0);
  } else {
    FUZZ_CHECK(outcome.rttMs == -1);
  }

  // The reply time is whatever sits between "time=" and " ms".
  const auto timeAt = output.find("time=");
  if (timeAt != std::string_view::npos) {
    std::string_view between = output.substr(timeAt + 5);
    between = between.substr(0, between.find(" ms"));
    while (!between.empty() && (between.front() == ' ' || between.front() == '\t')) between.remove_prefix(1);
    while (!between.empty() && (between.back() == ' ' || between.back() == '\t')) between.remove_suffix(1);
    checkDecimal(between);
  }
  checkDecimal(target);
  checkDecimal(output.substr(0, 40));

  // Only a target that cannot be read as an option reaches the tool.
  if (isSafePingTarget(target)) {
    FUZZ_CHECK(!target.empty() && target.size() <= 253 && target.front() != '-');
    for (char c : target) {
      FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '-');
    }
    for (bool seconds : {true, false}) {
      const auto args = pingArguments(std::string(target), seconds);
      FUZZ_CHECK(!args.empty() && args.back() == target);
    }
  }
  return 0;
}
