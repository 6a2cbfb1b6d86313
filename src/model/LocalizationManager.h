#pragma once
// Every user-visible text, in simplified Chinese, English and traditional
// Chinese. Lookups may run on any thread; the language is chosen on the main
// thread and stored under "quorvane_app_language".
#include <atomic>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Published.h"

namespace quorvane {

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
std::string formatText(std::string_view format, const std::vector<TextArg>& args);

class LocalizationManager {
 public:
  static LocalizationManager& shared();
  static constexpr const char* storageKey = "quorvane_app_language";

  // Reads the stored choice (tests build their own over an in-memory store).
  LocalizationManager();

  // The user's choice, observable; main thread.
  const Published<AppLanguage>& currentLanguage() const { return currentLanguage_; }
  // Stores and publishes the choice, also when it is unchanged. Main thread.
  void setLanguage(AppLanguage language);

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
