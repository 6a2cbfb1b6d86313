#pragma once
// The process-wide diagnostic log: bounded, categorised, published to the main
// thread, mirrored to the system log. log() may be called from any thread.
//
// Recording takes one short lock and an append; the main-thread copy
// (`entries`) is refreshed at most once per 0.12 s by a timer on the I/O
// context whose handler posts to the main thread, so a burst of lines costs
// one publication. Switched off, nothing is recorded or mirrored at all.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Published.h"

namespace quorvane {

class UserDefaults;

// Ordered by severity: one level is below another when it compares less.
enum class LogLevel { debug, info, warning, error };
// `all` is a filter value only: entries carry one of the other five.
enum class LogCategory { all, bridge, tunnel, device, network, system };

inline constexpr LogLevel kAllLogLevels[] = {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error};
inline constexpr LogCategory kAllLogCategories[] = {LogCategory::all,     LogCategory::bridge,  LogCategory::tunnel,
                                                    LogCategory::device,  LogCategory::network, LogCategory::system};

std::string_view rawValue(LogLevel level);        // "DEBUG", "INFO", "WARN", "ERROR"
std::string_view rawValue(LogCategory category);  // "ALL", "BRIDGE", ...
std::optional<LogLevel> logLevelFromRaw(std::string_view raw);
std::optional<LogCategory> logCategoryFromRaw(std::string_view raw);
std::string displayTitle(LogLevel level);         // text of "log.level.<name>"
std::string displayTitle(LogCategory category);   // text of "log.cat.<name>"
std::string_view systemIcon(LogLevel level);

struct LogEntry {
  std::string id;
  std::chrono::system_clock::time_point timestamp;
  LogLevel level = LogLevel::info;
  LogCategory category = LogCategory::system;
  std::string message;

  std::string timeFormatted() const;  // "HH:mm:ss.SSS", local time; safe from any thread
  std::string formattedText() const;  // "[time] [LEVEL] [CATEGORY] message"
  bool operator==(const LogEntry&) const = default;
};

class QuorvaneLogger {
 public:
  // Created on first use over the standard user defaults and never destroyed:
  // threads may still log while the process exits. From then on it logs
  // when the writes of a settings store start failing and when they work
  // again (UserDefaults::setWriteReporter).
  static QuorvaneLogger& shared();

  static constexpr std::size_t maxEntries = 250;
  // In user-perceived characters; see limitMessage().
  static constexpr std::size_t maxMessageLength = 320;
  static constexpr const char* enabledKey = "Quorvane_LoggingEnabled_v1";
  static constexpr const char* displayLevelKey = "Quorvane_LogDisplayLevel_v1";
  static constexpr std::chrono::milliseconds publicationDelay{120};

  // Reads the switch and the display level from `defaults` and, when logging
  // is on, records the start-up line. Tests build their own over an in-memory
  // store. Destroy an instance on the main thread; publications still queued
  // then find it gone and do nothing.
  explicit QuorvaneLogger(std::shared_ptr<UserDefaults> defaults);
  ~QuorvaneLogger();
  QuorvaneLogger(const QuorvaneLogger&) = delete;
  QuorvaneLogger& operator=(const QuorvaneLogger&) = delete;

  // Any thread; returns at once; never fails. Without a category (or with
  // `all`) the category is inferred from the shortened message.
  void log(LogLevel level, std::optional<LogCategory> category, std::string_view message);
  void debug(std::string_view message, std::optional<LogCategory> category = std::nullopt);
  void info(std::string_view message, std::optional<LogCategory> category = std::nullopt);
  void warning(std::string_view message, std::optional<LogCategory> category = std::nullopt);
  void error(std::string_view message, std::optional<LogCategory> category = std::nullopt);

  // Main thread (the diagnostics panel). Each stores its setting at once and
  // changes the published values through a queued main-thread task.
  void setLoggingEnabled(bool enabled);
  void setMinimumDisplayLevel(LogLevel level);
  void clear();

  // Main thread: the published entries at or above minimumDisplayLevel and, unless
  // selectedCategory is `all`, of that category; oldest first.
  std::vector<LogEntry> filteredEntries() const;
  // Any thread: formattedText() of every recorded entry, oldest first.
  std::vector<std::string> logs() const;

  static LogCategory inferCategory(std::string_view message);
  // The message as stored: invalid UTF-8 replaced by U+FFFD and, when longer
  // than `limit` characters, its first `limit` characters followed by "...".
  // A character is a code point together with the marks that attach to it
  // (combining marks, variation selectors, emoji modifiers and tags,
  // zero-width-joined emoji, flag pairs, CR LF), so a cut never splits a
  // UTF-8 sequence nor, in those common cases, a visible character.
  static std::string limitMessage(std::string_view message, std::size_t limit = maxMessageLength);

  // Observed by the panel; changed on the main thread only.
  Published<std::vector<LogEntry>> entries;
  Published<bool> isLoggingEnabled;
  Published<LogLevel> minimumDisplayLevel;
  Published<LogCategory> selectedCategory{LogCategory::all};  // set by the panel; not stored

 private:
  struct Core;
  void schedulePublication();
  void queueOnMain(std::function<void(QuorvaneLogger&)> task);
  void publish();

  std::shared_ptr<UserDefaults> defaults_;
  // Shared with queued tasks, which hold it weakly: that is how they find out
  // the logger is gone.
  std::shared_ptr<Core> core_;
};

// Shorthands for QuorvaneLogger::shared().
inline void logDebug(std::string_view m, std::optional<LogCategory> c = std::nullopt) { QuorvaneLogger::shared().debug(m, c); }
inline void logInfo(std::string_view m, std::optional<LogCategory> c = std::nullopt) { QuorvaneLogger::shared().info(m, c); }
inline void logWarning(std::string_view m, std::optional<LogCategory> c = std::nullopt) { QuorvaneLogger::shared().warning(m, c); }
inline void logError(std::string_view m, std::optional<LogCategory> c = std::nullopt) { QuorvaneLogger::shared().error(m, c); }

}  // namespace quorvane
