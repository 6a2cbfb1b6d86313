#pragma once
// The system-log mirror: syslog(3) under the application's identifier, and the
// same line on stderr so a person running the app sees its diagnostics.
#include <string>
#include <string_view>

namespace quorvane {

enum class SystemLogType { debug, info, error };

inline constexpr const char* kSystemLogIdent = "com.quorvane.Quorvane";

// Writes "[CATEGORY] message". Safe from any thread.
void systemLogWrite(SystemLogType type, std::string_view category, std::string_view message);
// Writes a message without the bracketed category.
void systemLogWritePlain(SystemLogType type, std::string_view message);
// The stderr copy can be switched off (tests that flood the log).
void systemLogSetStderrEnabled(bool enabled);
// The line as it is written: "[CATEGORY] message".
std::string systemLogLine(std::string_view category, std::string_view message);

}  // namespace quorvane
