#pragma once
// Launch at login. On Linux the login item is an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/com.quorvane.Quorvane.desktop (else
// ~/.config/autostart/...), whose Exec line starts this executable. The file
// system is the only store of the setting: nothing goes to the user defaults,
// and the state shown is always the one read back from the entry.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/QuorvaneLogger.h"
#include "platform/Published.h"

namespace quorvane {

inline constexpr const char* kAutostartEntryName = "com.quorvane.Quorvane.desktop";

// The system service that starts the application at login.
class LoginItemService {
 public:
  virtual ~LoginItemService() = default;
  // True only when the system will start this application at login.
  virtual bool isEnabled() const = 0;
  // Each returns the reason on failure, nothing on success.
  virtual std::optional<std::string> registerApp() = 0;
  virtual std::optional<std::string> unregisterApp() = 0;
};

// The XDG autostart entry for one executable.
class XdgAutostartService final : public LoginItemService {
 public:
  XdgAutostartService(std::filesystem::path autostartDirectory, std::filesystem::path executable);

  // $XDG_CONFIG_HOME/autostart when that is an absolute path, else ~/.config/autostart.
  static std::filesystem::path defaultAutostartDirectory();
  // The running program (/proc/self/exe resolved).
  static std::filesystem::path currentExecutable();

  const std::filesystem::path& entryPath() const { return entryPath_; }
  // The whole .desktop file as registerApp() writes it.
  std::string entryText() const;

  // Enabled when the entry is a regular file (after links) whose Exec starts
  // this executable and which is not Hidden=true.
  bool isEnabled() const override;
  // Replaces the entry atomically (temporary file, fsync, rename).
  std::optional<std::string> registerApp() override;
  std::optional<std::string> unregisterApp() override;

 private:
  std::filesystem::path directory_;
  std::filesystem::path executable_;
  std::filesystem::path entryPath_;
};

// The value of an Exec key that runs argv: each argument quoted when it holds
// a reserved character (with ", `, $ and \ escaped inside the quotes), % as
// %%, then the string escapes of the file format (\\, \n, \t, \r).
std::string desktopExecValue(const std::vector<std::string>& argv);
// The arguments of an Exec value, undoing both layers; field codes such as %U
// are dropped. Nothing when the quoting is broken.
std::optional<std::vector<std::string>> parseDesktopExecValue(std::string_view value);

class LaunchAtLoginManager {
 public:
  // Where log lines go; by default the process-wide logger, category inferred.
  using LogSink = std::function<void(LogLevel, const std::string&)>;

  // The entry under the real autostart folder for the running executable;
  // created on first use, main thread only.
  static LaunchAtLoginManager& shared();

  LaunchAtLoginManager(std::filesystem::path autostartDirectory, std::filesystem::path executable,
                       LogSink log = {});
  explicit LaunchAtLoginManager(std::unique_ptr<LoginItemService> service, LogSink log = {});
  LaunchAtLoginManager(const LaunchAtLoginManager&) = delete;
  LaunchAtLoginManager& operator=(const LaunchAtLoginManager&) = delete;

  // Whether the application starts at login, as last read from the system.
  Published<bool> isEnabled{false};

  // Reads the system's state again into isEnabled.
  void refreshStatus();
  // Registers or unregisters the application; failures are logged, and then
  // isEnabled keeps its value.
  void setEnabled(bool enabled);

 private:
  void log(LogLevel level, const std::string& message) const;

  std::unique_ptr<LoginItemService> service_;
  LogSink log_;
};

}  // namespace quorvane
