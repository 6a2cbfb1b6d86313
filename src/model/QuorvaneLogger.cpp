// Temporary stand-in so the tree links; replaced by the full logger.
#include "model/QuorvaneLogger.h"

#include "platform/SystemLog.h"

namespace quorvane {
std::string_view rawValue(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARN";
    case LogLevel::error: return "ERROR";
  }
  return "INFO";
}
std::string_view rawValue(LogCategory c) {
  static constexpr std::string_view names[] = {"ALL", "BRIDGE", "TUNNEL", "DEVICE", "NETWORK", "SYSTEM"};
  return names[static_cast<int>(c)];
}
QuorvaneLogger& QuorvaneLogger::shared() {
  static auto* logger = new QuorvaneLogger();
  return *logger;
}
void QuorvaneLogger::log(LogLevel level, std::optional<LogCategory> category, std::string_view message) {
  systemLogWrite(level == LogLevel::debug ? SystemLogType::debug : SystemLogType::info,
                 rawValue(category.value_or(inferCategory(message))), message);
}
void QuorvaneLogger::debug(std::string_view m, std::optional<LogCategory> c) { log(LogLevel::debug, c, m); }
void QuorvaneLogger::info(std::string_view m, std::optional<LogCategory> c) { log(LogLevel::info, c, m); }
void QuorvaneLogger::warning(std::string_view m, std::optional<LogCategory> c) { log(LogLevel::warning, c, m); }
void QuorvaneLogger::error(std::string_view m, std::optional<LogCategory> c) { log(LogLevel::error, c, m); }
LogCategory QuorvaneLogger::inferCategory(std::string_view) { return LogCategory::system; }
}  // namespace quorvane
