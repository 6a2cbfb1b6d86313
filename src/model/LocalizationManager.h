#pragma once
// Every user-visible text, in simplified Chinese, English and traditional
// Chinese. Lookups may run on any thread; the language is chosen on the main
// thread and stored under "quorvane_app_language".
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Published.h"

namespace quorvane {

class UserDefaults;

enum class AppLanguage { system, zhHans, en, zhHant };

std::string_view rawValue(AppLanguage language);  // "system", "zh-Hans", "en", "zh-Hant"
std::optional<AppLanguage> appLanguageFromRaw(std::string_view raw);
std::string_view displayName(AppLanguage language);
inline constexpr AppLanguage kAllAppLanguages[] = {AppLanguage::system, AppLanguage::zhHans, AppLanguage::en,
                                                   AppLanguage::zhHant};

// One argument of a formatted text: "%@" takes text, "%d" an integer, "%.1f" a number.
using TextArg = std::variant<std::string, long long, double>;

// Substitutes arguments printf-style ("%@", "%d", "%.1f", "%%"), locale-independent.
// Never reads beyond the arguments given; extra arguments are ignored.
// A placeholder without an argument renders as nothing. An argument of another
// kind than its placeholder is rendered as well as it can be: text as itself,
// a number under "%d" rounded to an integer, an integer under "%.1f" as "N.0",
// a number under "%@" in its shortest form. Any other "%" sequence is copied
// through unchanged and takes no argument.
std::string formatText(std::string_view format, const std::vector<TextArg>& args);

class LocalizationManager {
 public:
  static LocalizationManager& shared();
  static constexpr const char* storageKey = "quorvane_app_language";

  // Reads the stored choice (tests build their own over an in-memory store).
  LocalizationManager();
  // Reads and stores the choice in the given store instead of the standard one.
  explicit LocalizationManager(std::shared_ptr<UserDefaults> defaults);

  // The user's choice, observable; main thread.
  const Published<AppLanguage>& currentLanguage() const { return currentLanguage_; }
  // Stores and publishes the choice, also when it is unchanged. Main thread.
  void setLanguage(AppLanguage language);
  // Observes currentLanguage (told after every setLanguage). Main thread.
  [[nodiscard]] Subscription subscribeLanguage(Published<AppLanguage>::Observer observer) {
    return currentLanguage_.subscribe(std::move(observer));
  }

  AppLanguage effectiveLanguage() const;

  std::string t(std::string_view key) const;
  std::string t(std::string_view key, const std::vector<TextArg>& args) const;
  template <typename... Args>
  std::string tf(std::string_view key, Args&&... args) const {
    return t(key, std::vector<TextArg>{toArg(std::forward<Args>(args))...});
  }

  // The system's preferred languages as tags (zh-Hant-TW, en-GB, ...), from
  // LANGUAGE, LC_ALL, LC_MESSAGES and LANG; tests may replace the source.
  static std::vector<std::string> systemPreferredLanguages();
  // Replaces the system's list for every manager until reset with nullopt (tests).
  static void setPreferredLanguagesOverride(std::optional<std::vector<std::string>> languages);
  // The list as derived from environment variables read through getenv.
  static std::vector<std::string> preferredLanguagesFromEnvironment(
      const std::function<const char*(const char*)>& getenv);
  // "zh_TW.UTF-8" -> "zh-TW"; no value for "C", "POSIX", empty or malformed names.
  static std::optional<std::string> tagFromPosixLocale(std::string_view localeName);
  // zh-Hant/zh-TW/zh-HK -> zhHant, other zh -> zhHans, else en; no value for an empty tag.
  static std::optional<AppLanguage> languageForTag(std::string_view tag);  // never system

  // All keys of the table in order, and one language's text of a key (no fallback).
  static const std::vector<std::string_view>& allKeys();
  static std::optional<std::string_view> tableText(AppLanguage language, std::string_view key);

 private:
  static TextArg toArg(const std::string& v) { return v; }
  static TextArg toArg(std::string_view v) { return std::string(v); }
  static TextArg toArg(const char* v) { return std::string(v); }
  static TextArg toArg(double v) { return v; }
  static TextArg toArg(float v) { return static_cast<double>(v); }
  template <typename I>
    requires std::is_integral_v<I>
  static TextArg toArg(I v) { return static_cast<long long>(v); }

  UserDefaults& store() const;

  // Null means the standard store, looked up at each use.
  std::shared_ptr<UserDefaults> defaults_;
  Published<AppLanguage> currentLanguage_;
  // Mirrors currentLanguage_ for lookups on other threads.
  std::atomic<AppLanguage> languageForLookup_{AppLanguage::system};
};

// Shorthand for LocalizationManager::shared().t / tf.
inline std::string L(std::string_view key) { return LocalizationManager::shared().t(key); }
template <typename... Args>
std::string Lf(std::string_view key, Args&&... args) {
  return LocalizationManager::shared().tf(key, std::forward<Args>(args)...);
}

}  // namespace quorvane
