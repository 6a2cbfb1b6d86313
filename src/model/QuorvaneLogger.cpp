/*
 * Records diagnostic lines into a bounded queue shared across threads, mirrors each line to the
 * system log, and republishes a copy to the main-thread `entries` after a short timer. log()
 * shortens the text, infers a category when none is given, and appends under the Core mutex. Only
 * the first line of a burst sets isFlushScheduled and starts a timer; publish() clears that flag
 * and copies the queue. Setters write the store at once and change published values through
 * main-thread tasks that hold Core weakly, so tasks still queued after destruction do nothing.
 * Helpers format entries and map levels and categories to raw strings, text keys and icons.
 */
#include "model/QuorvaneLogger.h"

#include <asio/steady_timer.hpp>

#include <atomic>
#include <charconv>
#include <ctime>
#include <deque>

#include "model/LocalizationManager.h"
#include "platform/Executors.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "platform/Uuid.h"

namespace quorvane {
namespace {

constexpr std::string_view kStartupMessage = "Quorvane diagnostic engine initialized.";
constexpr std::string_view kEnabledMessage = "Diagnostic logging enabled.";
// Written in place of each byte that does not start a well-formed sequence.
constexpr char32_t kReplacement = 0xFFFD;

// One code point of well-formed UTF-8 at text[pos]: no overlong forms, no
// surrogates, nothing above U+10FFFF. Length 0 when the bytes are not one.
std::pair<char32_t, std::size_t> decodeStrict(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t minimum;
  // C0 and C1 are refused as leads because they could only form overlong two-byte sequences. Leads
  // above F4 would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, minimum = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of the text fails instead of reading past it.
  if (pos + len > text.size()) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // For example, E0 80 80 decodes to 0, which is below the minimum 0x800, so this overlong form
  // fails. ED A0 80 decodes to 0xD800, a surrogate, and also fails.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// limitMessage passes only decoded code points or U+FFFD here, so the four-byte branch never sees
// a value above U+10FFFF.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char32_t kZeroWidthJoiner = 0x200D;

// Code points that attach to the one before them.
bool isExtender(char32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) ||    // combining diacritical marks
         (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
         (cp >= 0x20D0 && cp <= 0x20FF) ||    // combining marks for symbols (keycaps)
         (cp >= 0xFE20 && cp <= 0xFE2F) ||    // combining half marks
         cp == 0x200C || cp == kZeroWidthJoiner ||
         (cp >= 0xFE00 && cp <= 0xFE0F) ||    // variation selectors
         (cp >= 0xE0100 && cp <= 0xE01EF) ||
         (cp >= 0x1F3FB && cp <= 0x1F3FF) ||  // emoji skin-tone modifiers
         (cp >= 0xE0020 && cp <= 0xE007F);    // emoji tag sequences
}

// Consulted only after a zero-width joiner, so that a joined emoji sequence counts as one
// character.
bool isPictographic(char32_t cp) {
  return (cp >= 0x2190 && cp <= 0x2BFF) || (cp >= 0x1F000 && cp <= 0x1FAFF) || cp == 0x00A9 || cp == 0x00AE;
}

// Flag letters: two in a row form one flag.
bool isRegionalIndicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

void appendPadded(std::string& out, long value, int width) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // Left-pads with zeros up to `width`: 7 with width 2 gives "07", and 45 with width 3 gives
  // "045". Longer numbers are not cut.
  for (int pad = width - static_cast<int>(end - buffer); pad > 0; --pad) out.push_back('0');
  out.append(buffer, end);
}

// Warnings and errors both map to the error type.
SystemLogType systemLogType(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return SystemLogType::debug;
    case LogLevel::info: return SystemLogType::info;
    case LogLevel::warning:
    case LogLevel::error: return SystemLogType::error;
  }
  return SystemLogType::info;
}

// These lower-case names build the keys log.level.<name>; the key for warning uses "warning", not
// "WARN".
std::string_view lowerName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
  }
  return "info";
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view rawValue(LogLevel level) {
  // The raw strings are what the store and formattedText() use, and logLevelFromRaw inverts them.
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARN";
    case LogLevel::error: return "ERROR";
  }
  return "INFO";
}

std::string_view rawValue(LogCategory category) {
  switch (category) {
    case LogCategory::all: return "ALL";
    case LogCategory::bridge: return "BRIDGE";
    case LogCategory::tunnel: return "TUNNEL";
    case LogCategory::device: return "DEVICE";
    case LogCategory::network: return "NETWORK";
    case LogCategory::system: return "SYSTEM";
  }
  return "SYSTEM";
}

std::optional<LogLevel> logLevelFromRaw(std::string_view raw) {
  // Linear search with exact, case-sensitive matching. "warn" gives nullopt, which the constructor
  // turns into info.
  for (LogLevel level : kAllLogLevels) {
    if (rawValue(level) == raw) return level;
  }
  return std::nullopt;
}

std::optional<LogCategory> logCategoryFromRaw(std::string_view raw) {
  for (LogCategory category : kAllLogCategories) {
    if (rawValue(category) == raw) return category;
  }
  return std::nullopt;
}

std::string displayTitle(LogLevel level) { return L(std::string("log.level.") + std::string(lowerName(level))); }

std::string displayTitle(LogCategory category) {
  std::string key = "log.cat.";
  // Lowers each letter by offset, which works because every raw category name is upper-case A to
  // Z: BRIDGE becomes log.cat.bridge.
  for (char c : rawValue(category)) key.push_back(static_cast<char>(c - 'A' + 'a'));
  return L(key);
}

std::string_view systemIcon(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "ant";
    case LogLevel::info: return "info.circle";
    case LogLevel::warning: return "exclamationmark.triangle";
    case LogLevel::error: return "xmark.octagon.fill";
  }
  return "info.circle";
}

std::string LogEntry::timeFormatted() const {
  using namespace std::chrono;
  const auto sinceEpoch = floor<milliseconds>(timestamp.time_since_epoch());
  const auto secs = floor<seconds>(sinceEpoch);
  // Splits the time into whole seconds and the millisecond remainder. An instant 345 ms past a
  // second boundary gives millis 345.
  const long millis = static_cast<long>((sinceEpoch - secs).count());
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm local{};
  // localtime_r works on the caller's own buffer, so entries can be
  // formatted from any thread at once.
  if (!localtime_r(&t, &local)) return "00:00:00.000";
  std::string out;
  // Exactly 12 characters: HH:MM:SS.mmm.
  out.reserve(12);
  appendPadded(out, local.tm_hour, 2);
  out.push_back(':');
  appendPadded(out, local.tm_min, 2);
  out.push_back(':');
  appendPadded(out, local.tm_sec, 2);
  out.push_back('.');
  appendPadded(out, millis, 3);
  return out;
}

// For example, "[09:05:07.045] [WARN] [TUNNEL] relay closed".
std::string LogEntry::formattedText() const {
  std::string out = "[";
  out += timeFormatted();
  out += "] [";
  out += rawValue(level);
  out += "] [";
  out += rawValue(category);
  out += "] ";
  out += message;
  return out;
}

// ---------------------------------------------------------------------------

struct QuorvaneLogger::Core {
  // Guards the three fields below; enabledHint is read without it.
  mutable std::mutex lock;
  std::deque<LogEntry> internalEntries;  // oldest first, at most maxEntries
  bool enabledFlag = true;
  // Set by the first append after a publication and cleared by publish(), clear() or switching
  // off, so at most one timer is started per burst.
  bool isFlushScheduled = false;
  // A lock-free first look so that a switched-off logger costs nothing;
  // the flag under the lock decides.
  std::atomic<bool> enabledHint{true};
};

QuorvaneLogger& QuorvaneLogger::shared() {
  // A function-local static is initialised once, even when several threads call at the same time.
  // The pointer is never deleted.
  static auto* logger = [] {
    auto* created = new QuorvaneLogger(UserDefaults::standard());
    // A settings file that cannot be written must not go unnoticed: its
    // warning goes where the person looks, and to the system log with it.
    UserDefaults::setWriteReporter([created](bool failing, const std::string& message) {
      // No category is passed, so inferCategory picks one from the message text.
      created->log(failing ? LogLevel::warning : LogLevel::info, std::nullopt, message);
    });
    return created;
  }();
  return *logger;
}

QuorvaneLogger::QuorvaneLogger(std::shared_ptr<UserDefaults> defaults)
    : defaults_(std::move(defaults)), core_(std::make_shared<Core>()) {
  // Without a store, or with nothing stored, logging is on and the display level is INFO.
  const bool enabled = defaults_ ? defaults_->boolean(enabledKey).value_or(true) : true;
  const std::string levelRaw = defaults_ ? defaults_->string(displayLevelKey).value_or("INFO") : "INFO";
  isLoggingEnabled.set(enabled);
  // An unrecognised stored level falls back to info.
  minimumDisplayLevel.set(logLevelFromRaw(levelRaw).value_or(LogLevel::info));
  core_->enabledFlag = enabled;
  core_->enabledHint = enabled;
  if (!enabled) return;

  LogEntry first{newUUIDString(), std::chrono::system_clock::now(), LogLevel::info, LogCategory::system,
                 std::string(kStartupMessage)};
  {
    std::lock_guard lock(core_->lock);
    // The start-up line goes straight into the queue without limitMessage or category inference.
    // It is published by a main-thread task, not by the timer.
    core_->internalEntries.push_back(std::move(first));
  }
  systemLogWritePlain(SystemLogType::info, kStartupMessage);
  queueOnMain([](QuorvaneLogger& self) { self.publish(); });
}

QuorvaneLogger::~QuorvaneLogger() = default;

void QuorvaneLogger::log(LogLevel level, std::optional<LogCategory> category, std::string_view message) {
  // A relaxed read. A stale true costs only the text work, because enabledFlag is checked again
  // under the lock.
  if (!core_->enabledHint.load(std::memory_order_relaxed)) return;

  // The text work happens before the lock, so the lock covers only the append.
  std::string text = limitMessage(message);
  const LogCategory resolved =
      category && *category != LogCategory::all ? *category : inferCategory(text);
  LogEntry entry{newUUIDString(), {}, level, resolved, text};

  bool schedule = false;
  {
    std::lock_guard lock(core_->lock);
    if (!core_->enabledFlag) return;
    // The timestamp is taken under the lock, so queue order and time order agree.
    entry.timestamp = std::chrono::system_clock::now();
    core_->internalEntries.push_back(std::move(entry));
    while (core_->internalEntries.size() > maxEntries) core_->internalEntries.pop_front();
    if (!core_->isFlushScheduled) {
      core_->isFlushScheduled = true;
      schedule = true;
    }
  }
  if (schedule) schedulePublication();
  // Mirrored after the lock is released, with the shortened text. A line refused under the lock is
  // not mirrored.
  systemLogWrite(systemLogType(level), rawValue(resolved), text);
}

void QuorvaneLogger::debug(std::string_view m, std::optional<LogCategory> c) { log(LogLevel::debug, c, m); }
void QuorvaneLogger::info(std::string_view m, std::optional<LogCategory> c) { log(LogLevel::info, c, m); }
void QuorvaneLogger::warning(std::string_view m, std::optional<LogCategory> c) { log(LogLevel::warning, c, m); }
void QuorvaneLogger::error(std::string_view m, std::optional<LogCategory> c) { log(LogLevel::error, c, m); }

void QuorvaneLogger::queueOnMain(std::function<void(QuorvaneLogger&)> task) {
  // The weak reference is only ever locked on the main thread, where the
  // logger is also destroyed, so a task that finds the core alive finds the
  // logger alive too.
  std::weak_ptr<Core> weak = core_;
  postToMain([weak, self = this, task = std::move(task)] {
    if (auto core = weak.lock()) task(*self);
  });
}

void QuorvaneLogger::schedulePublication() {
  try {
    // The timer lives on the I/O context; its handler only hands the
    // publication to the main thread, where `entries` may change.
    std::weak_ptr<Core> weak = core_;
    // Fires publicationDelay (120 ms) from now. The handler captures the shared_ptr, which keeps
    // the timer alive until it fires.
    auto timer = std::make_shared<asio::steady_timer>(ioContext(), publicationDelay);
    // The error code is ignored, so a wait that ends with an error still leads to a publication.
    timer->async_wait([timer, weak, self = this](const std::error_code&) {
      postToMain([weak, self] {
        if (auto core = weak.lock()) self->publish();
      });
    });
  } catch (...) {
    // Without a timer, publish with the next turn of the main thread rather
    // than leave the flag set and the panel stale.
    queueOnMain([](QuorvaneLogger& self) { self.publish(); });
  }
}

void QuorvaneLogger::publish() {
  std::vector<LogEntry> copy;
  {
    std::lock_guard lock(core_->lock);
    // The flag is cleared under the same lock as the copy, so a line appended after this copy
    // schedules a new timer.
    core_->isFlushScheduled = false;
    // While logging is off, an empty list is published.
    if (core_->enabledFlag) copy.assign(core_->internalEntries.begin(), core_->internalEntries.end());
  }
  entries.set(std::move(copy));
}

void QuorvaneLogger::setLoggingEnabled(bool enabled) {
  {
    std::lock_guard lock(core_->lock);
    // Both flags change together under the lock, so log() calls on other threads stop or start
    // recording at once.
    core_->enabledFlag = enabled;
    core_->enabledHint = enabled;
    if (!enabled) {
      // Switching off drops every recorded entry; switching back on starts with the enable line.
      core_->internalEntries.clear();
      core_->isFlushScheduled = false;
    }
  }
  if (defaults_) defaults_->setBool(enabledKey, enabled);
  queueOnMain([enabled](QuorvaneLogger& self) {
    self.isLoggingEnabled.set(enabled);
    if (!enabled) self.entries.set({});
  });
  // Logged after the flags are set, so it passes both checks and is published by the timer.
  if (enabled) log(LogLevel::info, LogCategory::system, kEnabledMessage);
}

void QuorvaneLogger::setMinimumDisplayLevel(LogLevel level) {
  if (defaults_) defaults_->setString(displayLevelKey, std::string(rawValue(level)));
  queueOnMain([level](QuorvaneLogger& self) { self.minimumDisplayLevel.set(level); });
}

void QuorvaneLogger::clear() {
  {
    std::lock_guard lock(core_->lock);
    core_->internalEntries.clear();
    // Resetting the flag lets the next line start its own timer. A timer already pending still
    // publishes whatever the queue holds by then.
    core_->isFlushScheduled = false;
  }
  queueOnMain([](QuorvaneLogger& self) { self.entries.set({}); });
}

std::vector<LogEntry> QuorvaneLogger::filteredEntries() const {
  const LogLevel minimum = minimumDisplayLevel.get();
  const LogCategory category = selectedCategory.get();
  std::vector<LogEntry> out;
  for (const auto& entry : entries.get()) {
    // Relies on the enum order debug < info < warning < error: a minimum of warning keeps warning
    // and error.
    if (entry.level < minimum) continue;
    if (category != LogCategory::all && entry.category != category) continue;
    out.push_back(entry);
  }
  return out;
}

// Reads the internal queue, not `entries`, so it can include lines that have not been published
// yet.
std::vector<std::string> QuorvaneLogger::logs() const {
  std::vector<LogEntry> copy;
  {
    std::lock_guard lock(core_->lock);
    copy.assign(core_->internalEntries.begin(), core_->internalEntries.end());
  }
  std::vector<std::string> out;
  out.reserve(copy.size());
  for (const auto& entry : copy) out.push_back(entry.formattedText());
  return out;
}

LogCategory QuorvaneLogger::inferCategory(std::string_view message) {
  // Every searched word is ASCII, so an ASCII lower-casing is enough.
  std::string lower(message);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Group {
    std::initializer_list<std::string_view> words;
    LogCategory category;
  };
  // Groups are checked in order and the first match wins. "tunnel to device" is tunnel, and "lan
  // device ping" is device, not network.
  static const Group groups[] = {
      {{"tcp relay", "udp relay", "remotepairingd", "tunnel", "port discovery"}, LogCategory::tunnel},
      {{"bridge", "bonjour", "authtag"}, LogCategory::bridge},
      {{"coredevice", "lan device", "udid", "device"}, LogCategory::device},
      {{"network", "en0", "vpn", "ping", "rtt", "wifi"}, LogCategory::network},
  };
  for (const auto& group : groups) {
    for (std::string_view word : group.words) {
      if (lower.find(word) != std::string::npos) return group.category;
    }
  }
  // Text that matches no word is system.
  return LogCategory::system;
}

std::string QuorvaneLogger::limitMessage(std::string_view message, std::size_t limit) {
  std::string out;
  // Only a capacity hint. The output can be longer than the input, because each invalid byte
  // becomes three bytes of U+FFFD.
  out.reserve(std::min(message.size(), limit * 4 + 3));
  std::size_t characters = 0;
  char32_t previous = 0;
  std::size_t regionalRun = 0;  // regional indicators in the current character
  std::size_t pos = 0;
  while (pos < message.size()) {
    auto [cp, len] = decodeStrict(message, pos);
    // An invalid byte is replaced and skipped alone, so decoding resumes at the next byte.
    if (len == 0) {
      cp = kReplacement;
      len = 1;
    }
    // Nothing attaches at the very start. Regional indicators pair up: the run count is odd after
    // the first of a pair, so the second attaches, and four in a row make two characters.
    const bool attaches =
        characters > 0 &&
        (isExtender(cp) || (previous == '\r' && cp == '\n') ||
         (previous == kZeroWidthJoiner && isPictographic(cp)) ||
         (isRegionalIndicator(cp) && isRegionalIndicator(previous) && regionalRun % 2 == 1));
    if (!attaches) {
      // The cut happens only where a new character would begin, so every mark of the last kept
      // character is already copied. With limit 3, "abcd" gives "abc..." while "abc" stays as is;
      // with limit 0, any non-empty text gives "...".
      if (characters == limit) {
        out += "...";
        return out;
      }
      ++characters;
      // Each new character starts its own run of regional indicators.
      regionalRun = 0;
    }
    if (isRegionalIndicator(cp)) ++regionalRun;
    appendUtf8(out, cp);
    previous = cp;
    pos += len;
  }
  return out;
}

}  // namespace quorvane
