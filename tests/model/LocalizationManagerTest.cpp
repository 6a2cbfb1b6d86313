/*
 * Tests for LocalizationManager and its helpers: the three text tables, AppLanguage names,
 * formatText, lookup and the choice of language, reading the preferred languages from POSIX locale
 * names and the environment, storing the choice in UserDefaults, and lookups from several threads.
 * The preferred-languages override is set through the class rather than an instance, so the
 * LocalizationTest fixture resets it to an empty list before each test and removes it afterwards.
 * This keeps one test's list from reaching the next. The table checks parse texts with local
 * helpers instead of formatText, so a formatter bug cannot hide a table mistake.
 */
#include "model/LocalizationManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cmath>
#include <limits>
#include <locale>
#include <map>
#include <set>
#include <thread>

#include "model/TextTable.h"
#include "platform/UserDefaults.h"
#include "support/TestSupport.h"

namespace quorvane {
namespace {

// Only the languages that have tables; system is left out because
// textTableList(AppLanguage::system) is empty.
constexpr AppLanguage kTableLanguages[] = {AppLanguage::zhHans, AppLanguage::en, AppLanguage::zhHant};

// The placeholders of a text in order, read independently of formatText. Any
// "%" that starts none of the known ones shows up as "%?", so a stray percent
// sign in a table makes the texts differ from their English original.
std::vector<std::string> placeholdersOf(std::string_view text) {
  std::vector<std::string> found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    const auto rest = text.substr(i);
    // An escaped "%%" is skipped and not counted: ++i here plus the loop's own increment steps
    // past both characters.
    if (rest.starts_with("%%")) {
      ++i;
    } else if (rest.starts_with("%@") || rest.starts_with("%d")) {
      found.emplace_back(rest.substr(0, 2));
      ++i;
    } else if (rest.starts_with("%.1f")) {
      // "%.1f" is four characters, so i += 3 plus the loop increment lands just after it; "Loss:
      // %.1f %%" yields {"%.1f"}.
      found.emplace_back("%.1f");
      i += 3;
    } else {
      // Any other sequence, such as "%s" or a lone trailing "%", yields "%?", and only the percent
      // sign itself is skipped.
      found.emplace_back("%?");
    }
  }
  return found;
}

// Names written in back-quotes (`authTag`) are the same in every language.
std::vector<std::string> backQuotedOf(std::string_view text) {
  std::vector<std::string> found;
  std::size_t open = text.find('`');
  while (open != std::string_view::npos) {
    const std::size_t close = text.find('`', open + 1);
    // With an odd number of back-quotes, "<unclosed>" is recorded once and the scan stops, so such
    // a text differs from one that closes the quote.
    if (close == std::string_view::npos) {
      found.emplace_back("<unclosed>");
      break;
    }
    // For "set `authTag` first" this yields {"authTag"}.
    found.emplace_back(text.substr(open + 1, close - open - 1));
    // The search resumes after the closing quote, so one back-quote never both ends one name and
    // starts the next.
    open = text.find('`', close + 1);
  }
  return found;
}

// Keys are kept in table order, so comparing two of these vectors checks order as well as
// membership.
std::vector<std::string_view> keysOf(AppLanguage language) {
  std::vector<std::string_view> keys;
  for (const auto& entry : textTableList(language)) keys.push_back(entry.key);
  return keys;
}

// Each test starts with an empty system preference list (English) and a
// manager over its own in-memory store.
class LocalizationTest : public ::testing::Test {
 protected:
  // An empty list makes the system choice resolve to English, as the {{}, en} case below shows.
  void SetUp() override { LocalizationManager::setPreferredLanguagesOverride(std::vector<std::string>{}); }
  // Removes the override so that no list is left behind for the next test.
  void TearDown() override { LocalizationManager::setPreferredLanguagesOverride(std::nullopt); }

  void preferSystem(std::vector<std::string> languages) {
    LocalizationManager::setPreferredLanguagesOverride(std::move(languages));
  }

  // Declared before manager, because members are initialised in declaration order and manager is
  // built from defaults.
  std::shared_ptr<UserDefaults> defaults = UserDefaults::makeInMemory();
  LocalizationManager manager{defaults};
};

// ---------------------------------------------------------------- the tables

TEST(TextTableTest, ThreeListsHoldTheSameKeysInTheSameOrderWithoutDuplicates) {
  const auto english = keysOf(AppLanguage::en);
  ASSERT_FALSE(english.empty());
  // Comparing whole vectors fails on a missing key, an extra key or a different order.
  EXPECT_EQ(keysOf(AppLanguage::zhHans), english);
  EXPECT_EQ(keysOf(AppLanguage::zhHant), english);
  EXPECT_EQ(LocalizationManager::allKeys(), english);
  EXPECT_TRUE(textTableList(AppLanguage::system).empty());

  std::set<std::string_view> seen;
  // set::insert returns false in .second for a key already present, which marks it as a duplicate.
  for (auto key : english) EXPECT_TRUE(seen.insert(key).second) << "duplicate key " << key;
}

TEST(TextTableTest, KeysAreDottedLowerCaseNamesOfTheKnownFamilies) {
  // Each family includes its dot, so a key such as "devicex" does not pass as "device.".
  static const std::vector<std::string_view> families = {
      "about.", "add_device.", "bridge.", "bridge_state.", "common.", "device.", "device_state.", "devices.",
      "diag.",  "header.",     "help.",   "ip_type.",      "log.",    "menu.",   "network.",      "probe.",
      "settings.", "tab.", "telemetry.", "vpn.", "vpn_tab.", "window."};
  for (auto key : LocalizationManager::allKeys()) {
    // Only lowercase ASCII letters, digits, underscore and dot are allowed.
    const bool wellFormed = std::all_of(key.begin(), key.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    });
    EXPECT_TRUE(wellFormed) << key;
    EXPECT_TRUE(std::any_of(families.begin(), families.end(),
                            [&](std::string_view family) { return key.starts_with(family); }))
        << key;
  }
}

TEST(TextTableTest, EveryKeyCarriesTheSamePlaceholdersAndQuotedNamesInEveryLanguage) {
  for (auto key : LocalizationManager::allKeys()) {
    const auto english = LocalizationManager::tableText(AppLanguage::en, key);
    ASSERT_TRUE(english) << key;
    const auto expectedPlaceholders = placeholdersOf(*english);
    // English is the reference, so it must itself contain no "%?"; otherwise a stray percent sign
    // copied into every language would pass the comparison below.
    EXPECT_EQ(std::count(expectedPlaceholders.begin(), expectedPlaceholders.end(), "%?"), 0)
        << key << ": stray percent sign in \"" << *english << "\"";
    for (AppLanguage language : kTableLanguages) {
      const auto text = LocalizationManager::tableText(language, key);
      ASSERT_TRUE(text) << rawValue(language) << " lacks " << key;
      EXPECT_FALSE(text->empty()) << rawValue(language) << " " << key;
      // Placeholders are compared in order, since formatText fills arguments by position; swapping
      // "%d" and "%.1f" in a translation fails here.
      EXPECT_EQ(placeholdersOf(*text), expectedPlaceholders) << rawValue(language) << " " << key << ": " << *text;
      // Back-quoted names must match in content and order.
      EXPECT_EQ(backQuotedOf(*text), backQuotedOf(*english)) << rawValue(language) << " " << key;
    }
  }
}

TEST(TextTableTest, ExampleValuesAndTrailingBlankSurviveTranslation) {
  // The example placeholders read "例如: " and the English example value.
  for (std::string_view key : {"device.lan_ip_placeholder", "device.manual_ip_placeholder",
                               "add_device.udid_placeholder", "add_device.coredevice_placeholder",
                               "add_device.lan_ip_placeholder", "add_device.manual_ip_placeholder"}) {
    const auto english = *LocalizationManager::tableText(AppLanguage::en, key);
    ASSERT_TRUE(english.starts_with("e.g. ")) << key;
    // Drops the five characters of "e.g. ": "e.g. X" must read "例如: X" in both Chinese tables.
    const std::string expected = "例如: " + std::string(english.substr(5));
    EXPECT_EQ(*LocalizationManager::tableText(AppLanguage::zhHans, key), expected) << key;
    EXPECT_EQ(*LocalizationManager::tableText(AppLanguage::zhHant, key), expected) << key;
  }
  // The about tab appends a name to the tribute line.
  for (AppLanguage language : kTableLanguages) {
    const auto tribute = *LocalizationManager::tableText(language, "about.tribute");
    // Exactly one trailing blank: the name is appended directly after it.
    EXPECT_TRUE(tribute.ends_with(" ") && !tribute.ends_with("  ")) << rawValue(language);
  }
}

// ---------------------------------------------------------------- AppLanguage

TEST(AppLanguageTest, RawValuesDisplayNamesAndOrder) {
  // kAllAppLanguages lists system first, then the three table languages.
  const std::vector<AppLanguage> order(std::begin(kAllAppLanguages), std::end(kAllAppLanguages));
  EXPECT_EQ(order, (std::vector<AppLanguage>{AppLanguage::system, AppLanguage::zhHans, AppLanguage::en,
                                             AppLanguage::zhHant}));
  const std::pair<AppLanguage, std::pair<std::string_view, std::string_view>> rows[] = {
      {AppLanguage::system, {"system", "跟随系统 (System)"}},
      {AppLanguage::zhHans, {"zh-Hans", "简体中文"}},
      {AppLanguage::en, {"en", "English"}},
      {AppLanguage::zhHant, {"zh-Hant", "繁體中文"}},
  };
  for (const auto& [language, texts] : rows) {
    EXPECT_EQ(rawValue(language), texts.first);
    EXPECT_EQ(displayName(language), texts.second);
    // Each raw value parses back to its own language.
    EXPECT_EQ(appLanguageFromRaw(texts.first), language);
  }
  // Parsing is an exact, case-sensitive match with no trimming and no prefix matching: "zh",
  // "zh-hans" and "system " are all rejected.
  for (std::string_view unknown : {"", "EN", "zh-hans", "zh", "fr", "system "}) {
    EXPECT_FALSE(appLanguageFromRaw(unknown)) << unknown;
  }
}

// ---------------------------------------------------------------- formatting

TEST(FormatTextTest, SubstitutesSafelyWhateverTheArguments) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::string format;
    std::vector<TextArg> args;
    std::string expected;
  };
  // The cases below pin down these rules: a missing argument becomes empty text, extra arguments
  // are ignored, and text under a number placeholder is printed as is. A double under %d is
  // rounded (2.6 gives 3), and unknown sequences such as "%s" or "%5d" stay literal without
  // consuming an argument. Substituted text is not scanned again.
  const Case cases[] = {
      {"plain text", "Ready", {}, "Ready"},
      {"empty format", "", {"x"}, ""},
      {"text", "Start failed: %@", {"timeout"}, "Start failed: timeout"},
      {"integer", "%d Active", {3LL}, "3 Active"},
      {"negative integer", "%d", {-42LL}, "-42"},
      {"smallest integer", "%d", {std::numeric_limits<long long>::min()}, "-9223372036854775808"},
      {"rounds down", "%.1f", {12.34}, "12.3"},
      {"rounds up", "%.1f", {12.36}, "12.4"},
      {"zero", "%.1f", {0.0}, "0.0"},
      {"large", "%.1f", {1e6}, "1000000.0"},
      {"negative", "%.1f", {-3.26}, "-3.3"},
      {"placeholders in order", "%d (RTT %.1f ms)", {49152LL, 12.34}, "49152 (RTT 12.3 ms)"},
      {"escaped percent", "Packet Loss: %.1f %%", {12.34}, "Packet Loss: 12.3 %"},
      {"escaped percent alone", "%%", {}, "%"},
      {"missing every argument", "Live · %@:%d", {}, "Live · :"},
      {"missing the second argument", "Live · %@:%d", {"10.0.0.2"}, "Live · 10.0.0.2:"},
      {"missing number", "Latency: %.1f ms", {}, "Latency:  ms"},
      {"extra arguments ignored", "%d", {1LL, 2LL, "x"}, "1"},
      {"no placeholders, arguments ignored", "Ready", {"x", 1LL}, "Ready"},
      {"text under %d", "%d", {"abc"}, "abc"},
      {"number under %d", "%d", {2.6}, "3"},
      {"integer under %.1f", "%.1f", {5LL}, "5.0"},
      {"text under %.1f", "%.1f ms", {"n/a"}, "n/a ms"},
      {"number under %@", "%@", {1.5}, "1.5"},
      {"integer under %@", "%@", {49152LL}, "49152"},
      {"not a number", "%.1f", {nan}, "nan"},
      {"infinity under %d", "%d", {inf}, "inf"},
      {"unknown sequences pass through and take no argument", "%s %x %5d %.2f %@", {"a"}, "%s %x %5d %.2f a"},
      {"trailing percent", "50%", {"a"}, "50%"},
      {"percent before multibyte text", "%丢", {"a"}, "%丢"},
      {"argument text is not expanded again", "%@ %d", {"%d%%", 7LL}, "%d%% 7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatText(c.format, c.args), c.expected) << c.what;
  }
}

TEST(FormatTextTest, HugeNumberUnderIntegerPlaceholderIsWrittenInFull) {
  // %d writes a huge double in full rather than in exponent form: 301 characters for 1e300.
  const std::string out = formatText("%d", {1e300});
  EXPECT_EQ(out.size(), 301u);
  // The nearest double to 1e300 is not exactly 1e300, so the full expansion shows nonzero digits
  // after the leading ones.
  EXPECT_TRUE(out.starts_with("1000000000000000052")) << out;
}

// Qt sets the process locale from the user's region; a German region must not
// turn "12.3" into "12,3".
struct CommaDecimal : std::numpunct<char> {
  // A numpunct facet that reports a comma as the decimal point.
  char do_decimal_point() const override { return ','; }
};

TEST_F(LocalizationTest, DecimalPointIgnoresTheGlobalCppLocale) {
  manager.setLanguage(AppLanguage::en);
  // locale::global returns the previous global locale, which is put back before the checks run.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  // Both the table path through tf and a direct formatText call must still use a dot.
  const std::string loss = manager.tf("telemetry.loss_fmt", 12.34);
  const std::string plain = formatText("%.1f", {0.5});
  std::locale::global(previous);
  EXPECT_EQ(loss, "Packet Loss: 12.3 %");
  EXPECT_EQ(plain, "0.5");
}

TEST_F(LocalizationTest, DecimalPointIgnoresADecimalCommaProcessLocale) {
  // Skipped where no locale with a decimal comma is installed.
  const std::optional<std::locale> comma = quorvane::test::decimalCommaLocale();
  if (!comma) GTEST_SKIP() << "no decimal-comma locale can be had here";

  manager.setLanguage(AppLanguage::en);
  // The name is copied into a std::string because the pointer setlocale returns may be overwritten
  // by the next setlocale call.
  const std::string previousC = std::setlocale(LC_ALL, nullptr);
  // Installing a named locale globally also sets the C library locale, which is what printf-style
  // formatting reads.
  const std::locale previous = std::locale::global(*comma);  // also sets the C locale
  // Recorded so the assertion below proves the comma locale really took effect; otherwise a pass
  // would prove nothing.
  const std::string decimalPoint = std::localeconv()->decimal_point;
  const std::string loss = manager.tf("telemetry.loss_fmt", 12.34);
  // Both locales are restored before ASSERT_EQ, because a failing ASSERT returns from the test and
  // would skip the restore.
  std::locale::global(previous);
  std::setlocale(LC_ALL, previousC.c_str());
  ASSERT_EQ(decimalPoint, ",");
  EXPECT_EQ(loss, "Packet Loss: 12.3 %");
}

// ---------------------------------------------------------------- lookup

TEST_F(LocalizationTest, LooksUpAndFormatsInTheChosenLanguage) {
  manager.setLanguage(AppLanguage::en);
  EXPECT_EQ(manager.t("probe.fake_ip"),
            "Probe failed: Detected proxy Fake-IP (198.18.x.x). Please enter a real LAN or VPN IP.");
  EXPECT_EQ(manager.tf("bridge_state.active", "192.168.1.20", 62078), "Live · 192.168.1.20:62078");
  EXPECT_EQ(manager.tf("telemetry.loss_fmt", 12.34), "Packet Loss: 12.3 %");
  EXPECT_EQ(manager.tf("probe.success_auto_port", 49152, 12.34),
            "Ping succeeded: Auto-adapted debug port 49152 (RTT 12.3 ms)");
  // tf accepts other arithmetic types as well; std::size_t and float are shown filling %d and %.1f
  // here.
  EXPECT_EQ(manager.tf("diag.expand", std::size_t{250}), "Expand (250)");
  EXPECT_EQ(manager.tf("telemetry.latency_fmt", 0.5f), "Latency: 0.5 ms");

  manager.setLanguage(AppLanguage::zhHans);
  EXPECT_EQ(manager.tf("telemetry.loss_fmt", 12.34), "丢包率: 12.3 %");
  EXPECT_EQ(manager.tf("bridge_state.active", std::string("10.0.0.2"), 49152), "网桥在线 (Live) · 10.0.0.2:49152");
  EXPECT_EQ(manager.t("tab.settings"), "偏好设置");

  manager.setLanguage(AppLanguage::zhHant);
  EXPECT_EQ(manager.tf("probe.ping_port_closed", 8.0, 62078),
            "裝置網路在線 (RTT 8.0 ms)，但除錯埠 62078 未回應 (請解鎖 iPhone 保持亮屏)");
  EXPECT_EQ(manager.t("tab.settings"), "偏好設定");
}

// Holds for every language, including system.
TEST_F(LocalizationTest, UnknownKeyComesBackAsItselfEvenWithArguments) {
  for (AppLanguage language : kAllAppLanguages) {
    manager.setLanguage(language);
    EXPECT_EQ(manager.t("no.such.key"), "no.such.key");
    EXPECT_EQ(manager.tf("no.such.key", "x", 1, 2.5), "no.such.key");
    // Never run through the formatter, so a percent sign in it survives.
    EXPECT_EQ(manager.tf("no.such.%d.key", 7), "no.such.%d.key");
  }
  // tableText reports an unknown key as empty rather than echoing it back.
  EXPECT_FALSE(LocalizationManager::tableText(AppLanguage::en, "no.such.key"));
  // system has no table of its own, so even a known key finds no text for it.
  EXPECT_FALSE(LocalizationManager::tableText(AppLanguage::system, "tab.about"));
}

TEST_F(LocalizationTest, SystemChoiceFollowsTheFirstPreferredLanguage) {
  struct Case {
    std::vector<std::string> preferred;
    AppLanguage expected;
  };
  // Only the first preferred tag matters: zh-Hant, zh-TW and zh-HK select Traditional Chinese, and
  // any other tag starting with "zh" selects Simplified. Everything else, and an empty list,
  // selects English; so {"ja", "zh-Hans"} gives English.
  const Case cases[] = {
      {{"zh-Hant-TW"}, AppLanguage::zhHant}, {{"zh-HK"}, AppLanguage::zhHant},
      {{"zh-TW"}, AppLanguage::zhHant},      {{"zh-Hant"}, AppLanguage::zhHant},
      {{"zh-Hans-CN"}, AppLanguage::zhHans}, {{"zh-MO"}, AppLanguage::zhHans},
      {{"zh"}, AppLanguage::zhHans},         {{"zh-CN", "en"}, AppLanguage::zhHans},
      {{"en-GB"}, AppLanguage::en},          {{"fr-FR"}, AppLanguage::en},
      {{}, AppLanguage::en},                 {{"ja", "zh-Hans"}, AppLanguage::en},
      {{"ZH-TW"}, AppLanguage::en},  // the prefix tests are case-sensitive
  };
  // The store is empty, so the manager starts on system.
  ASSERT_EQ(*manager.currentLanguage(), AppLanguage::system);
  for (const auto& c : cases) {
    preferSystem(c.preferred);
    const std::string first = c.preferred.empty() ? "(none)" : c.preferred.front();
    EXPECT_EQ(manager.effectiveLanguage(), c.expected) << first;
    EXPECT_EQ(manager.t("tab.about"), *LocalizationManager::tableText(c.expected, "tab.about")) << first;
  }

  // An explicit choice wins over the system.
  preferSystem({"zh-TW"});
  // An explicit choice is used even though the system prefers zh-TW.
  manager.setLanguage(AppLanguage::en);
  EXPECT_EQ(manager.effectiveLanguage(), AppLanguage::en);
  // Going back to system follows the preference list again.
  manager.setLanguage(AppLanguage::system);
  EXPECT_EQ(manager.effectiveLanguage(), AppLanguage::zhHant);
}

TEST(PreferredLanguagesTest, PosixLocaleNamesBecomeTags) {
  // The codeset after "." and the modifier after "@" are dropped, and "_" becomes "-". C, POSIX,
  // C.UTF-8, an empty name, a name with no language part and a path all give no tag.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"zh_TW.UTF-8", "zh-TW"},
      {"zh_CN.UTF-8", "zh-CN"},
      {"zh_HK", "zh-HK"},
      {"en_GB.UTF-8", "en-GB"},
      {"de_DE@euro", "de-DE"},
      {"sr_RS.UTF-8@latin", "sr-RS"},
      {"zh", "zh"},
      {"C", std::nullopt},
      {"POSIX", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"", std::nullopt},
      {".UTF-8", std::nullopt},
      {"/usr/share/locale/zh_TW", std::nullopt},
  };
  for (const auto& [name, tag] : cases) {
    EXPECT_EQ(LocalizationManager::tagFromPosixLocale(name), tag) << name;
  }
}

TEST(PreferredLanguagesTest, EnvironmentVariablesInPrecedenceOrder) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::vector<std::string> expected;
  };
  // LANGUAGE, a colon-separated list with empty and C entries skipped, comes first, followed by
  // LC_ALL, LC_MESSAGES and LANG. The first one that is set and non-empty decides the result. A C
  // value at LC_ALL yields an empty list instead of falling through to LANG.
  const Case cases[] = {
      {"LANGUAGE list wins", {{"LANGUAGE", "zh_TW:en_US"}, {"LANG", "en_GB.UTF-8"}}, {"zh-TW", "en-US"}},
      {"empty and C entries of LANGUAGE are skipped", {{"LANGUAGE", ":C:zh_HK:"}}, {"zh-HK"}},
      {"empty LANGUAGE falls to LC_ALL",
       {{"LANGUAGE", ""}, {"LC_ALL", "zh_CN.UTF-8"}, {"LC_MESSAGES", "en_GB"}, {"LANG", "en_GB"}},
       {"zh-CN"}},
      {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "en_GB.UTF-8"}, {"LANG", "zh_TW.UTF-8"}}, {"en-GB"}},
      {"LANG alone", {{"LANG", "zh_TW.Big5"}}, {"zh-TW"}},
      {"LC_ALL=C overrides LANG", {{"LC_ALL", "C.UTF-8"}, {"LANG", "zh_TW.UTF-8"}}, {}},
      {"nothing set", {}, {}},
  };
  for (const auto& c : cases) {
    // The lambda stands in for getenv and returns nullptr for names not in the map; its c_str()
    // pointers stay valid because c.env outlives the call.
    const auto tags = LocalizationManager::preferredLanguagesFromEnvironment([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(tags, c.expected) << c.what;
  }
}

// ---------------------------------------------------------------- the choice

TEST_F(LocalizationTest, StartsFromTheStoredChoiceWithoutWriting) {
  EXPECT_EQ(*manager.currentLanguage(), AppLanguage::system);
  // Construction only reads the store; a missing key is not filled with a default.
  EXPECT_FALSE(defaults->has(LocalizationManager::storageKey));

  defaults->setString(LocalizationManager::storageKey, "zh-Hant");
  // A second manager over the same store starts from the stored raw value.
  LocalizationManager reopened(defaults);
  EXPECT_EQ(*reopened.currentLanguage(), AppLanguage::zhHant);
  EXPECT_EQ(reopened.t("tab.about"), "關於");
}

TEST_F(LocalizationTest, UnknownStoredLanguageReadsAsSystemAndStaysStored) {
  defaults->setString(LocalizationManager::storageKey, "fr");
  preferSystem({"zh-Hans-CN"});
  LocalizationManager reopened(defaults);
  // An unknown stored value reads as system but is left in the store as it was.
  EXPECT_EQ(*reopened.currentLanguage(), AppLanguage::system);
  EXPECT_EQ(reopened.effectiveLanguage(), AppLanguage::zhHans);
  EXPECT_EQ(defaults->string(LocalizationManager::storageKey), "fr");

  // It is replaced only when a language is explicitly set.
  reopened.setLanguage(AppLanguage::en);
  EXPECT_EQ(defaults->string(LocalizationManager::storageKey), "en");
}

TEST_F(LocalizationTest, EveryAssignmentStoresAndNotifiesEvenWhenUnchanged) {
  std::vector<std::pair<AppLanguage, std::string>> seen;  // value and text seen by the observer
  // The observer looks up a text during the notification, which shows the new language is already
  // in effect when observers run.
  auto subscription = manager.subscribeLanguage(
      [&](const AppLanguage& language) { seen.emplace_back(language, manager.t("tab.about")); });

  manager.setLanguage(AppLanguage::zhHant);
  EXPECT_EQ(defaults->string(LocalizationManager::storageKey), "zh-Hant");

  // The store is overwritten behind the manager's back, to show that setting the same language
  // again rewrites the value.
  defaults->setString(LocalizationManager::storageKey, "something else");
  manager.setLanguage(AppLanguage::zhHant);
  EXPECT_EQ(defaults->string(LocalizationManager::storageKey), "zh-Hant");

  manager.setLanguage(AppLanguage::system);
  EXPECT_EQ(defaults->string(LocalizationManager::storageKey), "system");

  const std::vector<std::pair<AppLanguage, std::string>> expected = {
      {AppLanguage::zhHant, "關於"}, {AppLanguage::zhHant, "關於"}, {AppLanguage::system, "About"}};
  EXPECT_EQ(seen, expected);
}

TEST_F(LocalizationTest, SharedManagerAndShorthands) {
  // The shared manager reads the (in-memory) standard store, empty here: system.
  EXPECT_EQ(&LocalizationManager::shared(), &LocalizationManager::shared());
  EXPECT_EQ(L("no.such.key"), "no.such.key");
  EXPECT_EQ(Lf("no.such.key", 3), "no.such.key");
  ASSERT_EQ(*LocalizationManager::shared().currentLanguage(), AppLanguage::system);
  // The override applies to the shared manager too, so zh-HK makes it use Traditional Chinese.
  preferSystem({"zh-HK"});
  EXPECT_EQ(L("tab.about"), "關於");
  EXPECT_EQ(Lf("diag.expand", 4), "展開 (4)");
}

// ---------------------------------------------------------------- threads

TEST_F(LocalizationTest, LookupsOnOtherThreadsWhileTheLanguageChanges) {
  // zh-TW makes system resolve to Traditional Chinese, so all four cycled choices yield texts from
  // the three tables collected below.
  preferSystem({"zh-TW"});
  std::set<std::string> validTitles, validLoss;
  for (AppLanguage language : kTableLanguages) {
    validTitles.insert(std::string(*LocalizationManager::tableText(language, "tab.about")));
    // The loss text is formatted from each table as a reader would get it, so any mixed or torn
    // result falls outside this set.
    validLoss.insert(formatText(*LocalizationManager::tableText(language, "telemetry.loss_fmt"), {12.34}));
  }

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // A do-while makes each reader perform at least one round even if the writer finishes first.
      do {
        if (!validTitles.count(manager.t("tab.about"))) ++bad;
        if (!validLoss.count(manager.tf("telemetry.loss_fmt", 12.34))) ++bad;
        (void)manager.effectiveLanguage();
      } while (!stop.load());
    });
  }
  // The writer cycles through all four choices 2000 times while the readers run.
  for (int round = 0; round < 2000; ++round) {
    manager.setLanguage(kAllAppLanguages[round % 4]);
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
  // The last round is 1999, and 1999 % 4 is 3, so kAllAppLanguages[3] (zhHant) is stored as
  // "zh-Hant".
  EXPECT_EQ(defaults->string(LocalizationManager::storageKey), "zh-Hant");
}

}  // namespace
}  // namespace quorvane
