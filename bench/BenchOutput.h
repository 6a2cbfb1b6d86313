#pragma once
// Output shared by the benchmarks: one "name: value" line per figure, flushed
// at once, so a run cut short still shows what it had measured.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quorvane::bench {

inline std::string fixed(double value, int decimals = 2) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  return ec == std::errc() ? std::string(text, end) : "?";
}

inline void line(const std::string& name, const std::string& value) {
  std::printf("%s: %s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
}

// Ends the run with what failed and the last system error.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s (%s)\n", program_invocation_short_name, what.c_str(), std::strerror(errno));
  std::exit(1);
}

}  // namespace quorvane::bench
