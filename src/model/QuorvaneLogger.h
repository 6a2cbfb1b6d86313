#pragma once
// The process-wide diagnostic log: bounded, categorised, published to the main
// thread, mirrored to the system log. log() may be called from any thread.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Published.h"

namespace quorvane {

enum class LogLevel { debug, info, warning, error };
enum class LogCategory { all, bridge, tunnel, device, network, system };

std::string_view rawValue(LogLevel level);        // "DEBUG", "INFO", "WARN", "ERROR"
std::string_view rawValue(LogCategory category);  // "ALL", "BRIDGE", ...
std::optional<LogLevel> logLevelFromRaw(std::string_view raw);
std::string displayTitle(LogLevel level);
std::string displayTitle(LogCategory category);
std::string_view systemIcon(LogLevel level);

struct LogEntry {
  std::string id;
  std::chrono::system_clock::time_point timestamp;
  LogLevel level = LogLevel::info;
  LogCategory category = LogCategory::system;
  std::string message;

  std::string timeFormatted() const;  // "HH:mm:ss.SSS", local time
  std::string formattedText() const;  // "[time] [LEVEL] [CATEGORY] message"
  bool operator==(const LogEntry&) const = default;
};

class QuorvaneLogger {
 public:
  static QuorvaneLogger& shared();

  static constexpr std::size_t maxEntries = 250;
  static constexpr std::size_t maxMessageLength = 320;
  static constexpr const char* enabledKey = "Quorvane_LoggingEnabled_v1";
  static constexpr const char* displayLevelKey = "Quorvane_LogDisplayLevel_v1";

  // Any thread; returns at once.
  void log(LogLevel level, std::optional<LogCategory> category, std::string_view message);
  void debug(std::string_view message, std::optional<LogCategory> category = std::nullopt);
  void info(std::string_view message, std::optional<LogCategory> category = std::nullopt);
  void warning(std::string_view message, std::optional<LogCategory> category = std::nullopt);
  void error(std::string_view message, std::optional<LogCategory> category = std::nullopt);

  static LogCategory inferCategory(std::string_view message);
};

// Shorthands for QuorvaneLogger::shared().
inline void logDebug(std::string_view m, std::optional<LogCategory> c = std::nullopt) { QuorvaneLogger::shared().debug(m, c); }
inline void logInfo(std::string_view m, std::optional<LogCategory> c = std::nullopt) { QuorvaneLogger::shared().info(m, c); }
inline void logWarning(std::string_view m, std::optional<LogCategory> c = std::nullopt) { QuorvaneLogger::shared().warning(m, c); }
inline void logError(std::string_view m, std::optional<LogCategory> c = std::nullopt) { QuorvaneLogger::shared().error(m, c); }

}  // namespace quorvane
