// Text lookup and the interface-language choice.
//
// Lookups run on any thread: the tables are immutable once built (a
// function-local static, so concurrent first lookups build them once), and the
// chosen language is read from an atomic mirror of currentLanguage_, which only
// the main thread touches.
#include "model/LocalizationManager.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "model/TextTable.h"
#include "platform/UserDefaults.h"

namespace quorvane {
namespace {

// ---------------------------------------------------------------- languages

std::size_t tableIndex(AppLanguage language) {
  // Maps each language to its slot in textMaps; zhHans and system both land on slot 0.
  switch (language) {
    case AppLanguage::en: return 1;
    case AppLanguage::zhHant: return 2;
    case AppLanguage::zhHans:
    case AppLanguage::system: break;  // system never reaches a lookup; simplified would serve
  }
  return 0;
}

// The three languages that own a table, each with a distinct slot, so the loop fills all three
// maps.
constexpr AppLanguage kTableLanguages[] = {AppLanguage::zhHans, AppLanguage::en, AppLanguage::zhHant};

using TextMap = std::unordered_map<std::string_view, std::string_view>;

const std::array<TextMap, 3>& textMaps() {
  static const std::array<TextMap, 3> maps = [] {
    std::array<TextMap, 3> built;
    for (AppLanguage language : kTableLanguages) {
      auto& map = built[tableIndex(language)];
      const auto list = textTableList(language);
      map.reserve(list.size());
      // emplace keeps the first entry when a table repeats a key.
      for (const auto& entry : list) map.emplace(entry.key, entry.text);
    }
    return built;
  }();
  return maps;
}

std::optional<std::string_view> findText(AppLanguage language, std::string_view key) {
  // system has no table of its own; effectiveLanguage resolves it before lookups.
  if (language == AppLanguage::system) return std::nullopt;
  const auto& map = textMaps()[tableIndex(language)];
  if (auto it = map.find(key); it != map.end()) return it->second;
  return std::nullopt;
}

// Effective table, then English, then nothing (the caller shows the key).
std::optional<std::string_view> lookup(AppLanguage effective, std::string_view key) {
  // English is tried only when the effective table lacks the key: a key missing from zhHant
  // returns the English text, and one missing from English as well returns nothing.
  if (auto text = findText(effective, key)) return text;
  return findText(AppLanguage::en, key);
}

// The test override of the system's preferred languages. Leaked: lookups may
// still run on other threads while the process exits.
struct PreferredOverride {
  std::mutex mutex;
  std::optional<std::vector<std::string>> languages;
};
PreferredOverride& preferredOverride() {
  // Never deleted, so the mutex stays usable while other threads run during exit.
  static auto* state = new PreferredOverride();
  return *state;
}

// ---------------------------------------------------------------- formatting

void appendChars(std::string& out, const char* first, std::to_chars_result result) {
  // When to_chars fails, nothing is appended, so the placeholder renders as empty.
  if (result.ec == std::errc()) out.append(first, static_cast<std::size_t>(result.ptr - first));
}

void appendInteger(std::string& out, long long value) {
  char buf[32];
  appendChars(out, buf, std::to_chars(buf, buf + sizeof buf, value));
}

// Fixed notation with the given number of decimals; "." whatever the locale.
void appendFixed(std::string& out, double value, int decimals) {
  char buf[512];  // the largest double in fixed notation needs 309 digits
  appendChars(out, buf, std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals));
}

void appendShortest(std::string& out, double value) {
  char buf[64];
  appendChars(out, buf, std::to_chars(buf, buf + sizeof buf, value));
}

enum class Placeholder { text, integer, oneDecimal };

// The argument's kind decides first, and the placeholder only shapes numbers: text is inserted as
// is under any placeholder, integer 7 under "%.1f" gives "7.0", and 2.6 under "%d" gives "3".
void appendArgument(std::string& out, Placeholder placeholder, const TextArg& arg) {
  if (const auto* text = std::get_if<std::string>(&arg)) {
    out += *text;
  } else if (const auto* integer = std::get_if<long long>(&arg)) {
    if (placeholder == Placeholder::oneDecimal) {
      appendFixed(out, static_cast<double>(*integer), 1);
    } else {
      appendInteger(out, *integer);
    }
  } else {
    const double number = std::get<double>(arg);
    switch (placeholder) {
      case Placeholder::oneDecimal: appendFixed(out, number, 1); break;
      case Placeholder::integer: appendFixed(out, number, 0); break;
      case Placeholder::text: appendShortest(out, number); break;
    }
  }
}

}  // namespace

std::string formatText(std::string_view format, const std::vector<TextArg>& args) {
  std::string out;
  out.reserve(format.size() + 16);
  std::size_t nextArg = 0;
  // Placeholders take arguments strictly in order; once the arguments run out, nextArg stops
  // advancing and each further placeholder adds nothing.
  auto substitute = [&](Placeholder placeholder) {
    if (nextArg < args.size()) appendArgument(out, placeholder, args[nextArg++]);
  };

  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    const std::string_view rest = format.substr(percent);
    // "%%" is tested first, so "%%d" gives a literal "%d" and takes no argument.
    if (rest.starts_with("%%")) {
      out += '%';
      i = percent + 2;
    } else if (rest.starts_with("%@")) {
      substitute(Placeholder::text);
      i = percent + 2;
    } else if (rest.starts_with("%d")) {
      substitute(Placeholder::integer);
      i = percent + 2;
    } else if (rest.starts_with("%.1f")) {
      substitute(Placeholder::oneDecimal);
      i = percent + 4;
    } else {
      // Only the '%' is copied and the scan resumes at the next character, so "%s" passes through
      // whole and a '%' at the very end is kept.
      out += '%';
      i = percent + 1;
    }
  }
  return out;
}

// ---------------------------------------------------------------- AppLanguage

std::string_view rawValue(AppLanguage language) {
  switch (language) {
    case AppLanguage::system: return "system";
    case AppLanguage::zhHans: return "zh-Hans";
    case AppLanguage::en: return "en";
    case AppLanguage::zhHant: return "zh-Hant";
  }
  // Reached only for a value outside the enum's named members.
  return "system";
}

std::optional<AppLanguage> appLanguageFromRaw(std::string_view raw) {
  // Matches the raw names exactly; unknown text, including an empty string, gives no value.
  for (AppLanguage language : kAllAppLanguages) {
    if (rawValue(language) == raw) return language;
  }
  return std::nullopt;
}

std::string_view displayName(AppLanguage language) {
  switch (language) {
    case AppLanguage::system: return "跟随系统 (System)";
    case AppLanguage::zhHans: return "简体中文";
    case AppLanguage::en: return "English";
    case AppLanguage::zhHant: return "繁體中文";
  }
  return "";
}

// ---------------------------------------------------------------- manager

LocalizationManager& LocalizationManager::shared() {
  static auto* manager = new LocalizationManager();
  return *manager;
}

LocalizationManager::LocalizationManager() : LocalizationManager(nullptr) {}

LocalizationManager::LocalizationManager(std::shared_ptr<UserDefaults> defaults)
    : defaults_(std::move(defaults)) {
  // An unknown stored text reads as system and stays stored until the next choice.
  const auto stored = store().string(storageKey);
  // A missing stored value is read as "system".
  const AppLanguage initial = appLanguageFromRaw(stored.value_or("system")).value_or(AppLanguage::system);
  currentLanguage_.set(initial);
  // The release store pairs with the acquire load in effectiveLanguage.
  languageForLookup_.store(initial, std::memory_order_release);
}

UserDefaults& LocalizationManager::store() const {
  // With no injected store, the standard store is fetched on each call instead of being held.
  if (defaults_) return *defaults_;
  return *UserDefaults::standard();
}

void LocalizationManager::setLanguage(AppLanguage language) {
  // Mirror first, so observers that look texts up already get the new language.
  languageForLookup_.store(language, std::memory_order_release);
  // Saved even when unchanged; observers are told only after both the mirror and the store hold
  // the new value.
  store().setString(storageKey, std::string(rawValue(language)));
  currentLanguage_.set(language);
}

AppLanguage LocalizationManager::effectiveLanguage() const {
  // Reads the atomic mirror, not currentLanguage_, so it may run off the main thread. For system,
  // LANGUAGE="zh_TW:en" gives the first tag "zh-TW", hence zhHant; an empty list gives en.
  const AppLanguage chosen = languageForLookup_.load(std::memory_order_acquire);
  if (chosen != AppLanguage::system) return chosen;
  const auto preferred = systemPreferredLanguages();
  if (preferred.empty()) return AppLanguage::en;
  return languageForTag(preferred.front()).value_or(AppLanguage::en);
}

std::string LocalizationManager::t(std::string_view key) const {
  // A key missing from both tables is returned as the text itself.
  if (auto text = lookup(effectiveLanguage(), key)) return std::string(*text);
  return std::string(key);
}

std::string LocalizationManager::t(std::string_view key, const std::vector<TextArg>& args) const {
  // A key that no table holds is shown as it is, never run through the formatter.
  if (auto text = lookup(effectiveLanguage(), key)) return formatText(*text, args);
  return std::string(key);
}

std::vector<std::string> LocalizationManager::systemPreferredLanguages() {
  {
    auto& state = preferredOverride();
    std::lock_guard lock(state.mutex);
    // The list is copied while the lock is held, so a concurrent override cannot change what is
    // returned.
    if (state.languages) return *state.languages;
  }
  // Nothing is cached, so the environment is read again on every call.
  return preferredLanguagesFromEnvironment([](const char* name) { return std::getenv(name); });
}

void LocalizationManager::setPreferredLanguagesOverride(std::optional<std::vector<std::string>> languages) {
  auto& state = preferredOverride();
  std::lock_guard lock(state.mutex);
  state.languages = std::move(languages);
}

std::vector<std::string> LocalizationManager::preferredLanguagesFromEnvironment(
    const std::function<const char*(const char*)>& getenv) {
  auto variable = [&](const char* name) -> std::string {
    const char* value = getenv(name);
    return value ? std::string(value) : std::string();
  };

  std::vector<std::string> tags;
  // LANGUAGE is gettext's own priority list, "zh_TW:zh_CN:en".
  const std::string list = variable("LANGUAGE");
  std::size_t start = 0;
  // "zh_TW:zh_CN:en" gives zh_TW, zh_CN and en, with the last colon clamped to the size; an empty
  // segment from "a::b" or a trailing ':' is rejected by tagFromPosixLocale, and the loop ends
  // once start passes the size.
  while (start <= list.size() && !list.empty()) {
    const std::size_t colon = std::min(list.find(':', start), list.size());
    if (auto tag = tagFromPosixLocale(std::string_view(list).substr(start, colon - start))) {
      tags.push_back(std::move(*tag));
    }
    start = colon + 1;
  }
  if (!tags.empty()) return tags;

  // Otherwise the locale that governs messages, by the usual precedence; a set
  // variable naming C or POSIX means no preference, not "look further".
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string value = variable(name);
    if (value.empty()) continue;
    if (auto tag = tagFromPosixLocale(value)) tags.push_back(std::move(*tag));
    break;
  }
  return tags;
}

std::optional<std::string> LocalizationManager::tagFromPosixLocale(std::string_view localeName) {
  // language[_territory][.codeset][@modifier]
  std::string_view name = localeName.substr(0, localeName.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string tag;
  tag.reserve(name.size());
  for (char c : name) {
    // Only ASCII letters and digits count; any other byte rejects the whole name.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-') {
      tag += c;
    } else if (c == '_') {
      tag += '-';
    } else {
      return std::nullopt;  // a path or other junk, not a locale name
    }
  }
  return tag;
}

std::optional<AppLanguage> LocalizationManager::languageForTag(std::string_view tag) {
  if (tag.empty()) return std::nullopt;
  // Checked before the plain "zh" prefix, so "zh-Hant-TW" gives zhHant, "zh-CN" gives zhHans, and
  // "fr-FR" falls through to en.
  if (tag.starts_with("zh-Hant") || tag.starts_with("zh-TW") || tag.starts_with("zh-HK")) {
    return AppLanguage::zhHant;
  }
  if (tag.starts_with("zh")) return AppLanguage::zhHans;
  return AppLanguage::en;
}

const std::vector<std::string_view>& LocalizationManager::allKeys() {
  // The order follows the English table, so a key found only in another table is not listed.
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> built;
    for (const auto& entry : textTableList(AppLanguage::en)) built.push_back(entry.key);
    return built;
  }();
  return keys;
}

std::optional<std::string_view> LocalizationManager::tableText(AppLanguage language, std::string_view key) {
  // Unlike t, there is no English fallback and system finds nothing.
  return findText(language, key);
}

}  // namespace quorvane
