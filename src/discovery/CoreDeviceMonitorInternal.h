#pragma once
// Pieces of CoreDeviceMonitor shared by its source files.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/CoreDeviceMonitor.h"

namespace quorvane {

// One background Bonjour and LAN-address run; the monitor holds the latest.
struct CoreDeviceMonitor::LanLookupRun {
  std::atomic<bool> cancelled{false};
};

// The repeating scan timer. The timer itself is touched only on the I/O
// thread; `stopped` is how the main thread retires it.
struct CoreDeviceMonitor::PeriodicTimer {
  explicit PeriodicTimer(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  std::atomic<bool> stopped{false};
};

// One profile of the host-name phase: its UDID and the names to try.
struct CoreDeviceMonitor::LanLookupTarget {
  std::string udid;
  std::vector<std::string> candidates;
};

namespace monitor_text {

inline bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
inline bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = asciiLower(c);
  return out;
}
// Identifiers, host names and state texts are ASCII; other bytes compare exactly.
inline bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}
// False for an empty needle.
inline bool containsIgnoringASCIICase(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return false;
  return asciiLowercased(haystack).find(asciiLowercased(needle)) != std::string::npos;
}

}  // namespace monitor_text
}  // namespace quorvane
