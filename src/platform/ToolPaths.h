#pragma once
// Where every tool the application runs lives. The macOS-only tools keep their
// macOS paths (absent on Linux, so their steps take their failure paths); ping
// and pkill are where Debian puts them. Tests swap the whole table in-process.
#include <string>
#include <vector>

namespace quorvane {

struct ToolPaths {
  std::string xcrun = "/usr/bin/xcrun";
  std::string log = "/usr/bin/log";
  std::string dnsSd = "/usr/bin/dns-sd";
  std::string ping;   // platform default, see defaults()
  std::string pkill;  // platform default, see defaults()
  std::vector<std::string> tailscaleSearchPaths{"/opt/homebrew/bin/tailscale", "/usr/local/bin/tailscale"};
  std::vector<std::string> netbirdSearchPaths{"/opt/homebrew/bin/netbird", "/usr/local/bin/netbird"};
  std::vector<std::string> zeroTierSearchPaths{"/opt/homebrew/bin/zerotier-cli", "/usr/local/bin/zerotier-cli",
                                               "/Library/Application Support/ZeroTier/One/zerotier-cli"};
  // True when ping takes its -W wait in seconds (iputils) rather than milliseconds (macOS).
  bool pingWaitInSeconds = true;

  static ToolPaths defaults();
  // A copy of the table in force; safe from any thread.
  static ToolPaths current();
  // Replaces the table in force (tests); returns the previous one.
  static ToolPaths replace(ToolPaths paths);
};

// RAII swap of the tool table for one test.
class ScopedToolPaths {
 public:
  explicit ScopedToolPaths(ToolPaths paths) : previous_(ToolPaths::replace(std::move(paths))) {}
  ~ScopedToolPaths() { ToolPaths::replace(std::move(previous_)); }
  ScopedToolPaths(const ScopedToolPaths&) = delete;
  ScopedToolPaths& operator=(const ScopedToolPaths&) = delete;

 private:
  ToolPaths previous_;
};

}  // namespace quorvane
