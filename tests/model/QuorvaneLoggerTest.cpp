/*
 * Tests QuorvaneLogger, which records each line at once into a capped list that logs() reads on
 * the calling thread. It then publishes a copy as `entries` on the main thread after a short
 * delay, folding a burst of writes into one publication. The tests check start-up settings read
 * from a UserDefaults store, the character-based message limit with UTF-8 repair, category
 * inference, the 250-entry cap, the on/off switch and its stderr mirroring, clear, and
 * display-level filtering. They also check publication order under many writer threads. Helpers
 * compare the published copy with logs(), and the fixture drains earlier main-queue work before
 * each test.
 */
#include "model/QuorvaneLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "model/LocalizationManager.h"
#include "platform/Executors.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "support/TestSupport.h"

namespace quorvane {
namespace {

using test::waitUntil;

// Keeps only the message text, in order, so expectations need not match timestamps.
std::vector<std::string> messages(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.message);
  return out;
}

// Produces the same text shape that logs() returns, so the published copy can be compared line by
// line with the recorded list.
std::vector<std::string> formatted(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.formattedText());
  return out;
}

// The recorded list, read back through the published copy once it has caught up.
bool caughtUp(const QuorvaneLogger& logger) { return formatted(logger.entries.get()) == logger.logs(); }

// nlohmann::json's dump() throws on a string that is not valid UTF-8 under its default strict
// handling, so a throw means the text is broken.
bool isValidUtf8(std::string_view s) {
  try {
    (void)nlohmann::json(std::string(s)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), giving one per code point;
// for example "é" is two bytes of which only the first counts, so it yields 1.
std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Each test gets a logger over its own empty in-memory store, so a switch or level stored by one
// test never reaches another.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Queued work of earlier tests must not be mistaken for this one's.
    runMainFor(std::chrono::milliseconds(1));
  }
  std::shared_ptr<UserDefaults> defaults = UserDefaults::makeInMemory();
};

// ---------------------------------------------------------------------------

TEST_F(LoggerTest, StartsWithTheInitialisationLineAndPublishesIt) {
  // An empty store gives the defaults: logging on, info level, all categories.
  QuorvaneLogger logger(defaults);
  EXPECT_TRUE(logger.isLoggingEnabled.get());
  EXPECT_EQ(logger.minimumDisplayLevel.get(), LogLevel::info);
  EXPECT_EQ(logger.selectedCategory.get(), LogCategory::all);
  const auto logs = logger.logs();
  ASSERT_EQ(logs.size(), 1u);
  // The timestamp before the first bracket varies, so only the fixed tail of the start-up line is
  // matched.
  EXPECT_NE(logs[0].find("] [INFO] [SYSTEM] Quorvane diagnostic engine initialized."), std::string::npos);
  EXPECT_TRUE(logger.entries.get().empty());  // published on the main thread, not inline
  // waitUntil gives the main queue time to run the pending publication.
  ASSERT_TRUE(waitUntil([&] { return logger.entries.get().size() == 1; }));
  EXPECT_TRUE(caughtUp(logger));
}

TEST_F(LoggerTest, StoredSettingsAreReadAtStartUp) {
  // An empty optional leaves that key unset. The expectations show that an unknown or lower-case
  // level falls back to info, and that a logger starting switched off records no start-up line.
  struct Case {
    std::optional<bool> enabled;
    std::optional<std::string> level;
    bool expectEnabled;
    LogLevel expectLevel;
  } cases[] = {
      {std::nullopt, std::nullopt, true, LogLevel::info},
      {false, "WARN", false, LogLevel::warning},
      {true, "VERBOSE", true, LogLevel::info},
      {std::nullopt, "DEBUG", true, LogLevel::debug},
      {true, "error", true, LogLevel::info},  // raw values are upper-case
  };
  for (const auto& c : cases) {
    auto store = UserDefaults::makeInMemory();
    if (c.enabled) store->setBool(QuorvaneLogger::enabledKey, *c.enabled);
    if (c.level) store->setString(QuorvaneLogger::displayLevelKey, *c.level);
    QuorvaneLogger logger(store);
    EXPECT_EQ(logger.isLoggingEnabled.get(), c.expectEnabled);
    EXPECT_EQ(logger.minimumDisplayLevel.get(), c.expectLevel);
    // One recorded line means the start-up line; zero means the stored switch was off.
    EXPECT_EQ(logger.logs().size(), c.expectEnabled ? 1u : 0u);
  }
}

// The limit is 320 characters, counted as user-perceived characters rather than bytes or code
// points. Anything longer keeps the first 320 and gains "..."; for example 321 'a' gives 320 'a'
// plus "...".
TEST_F(LoggerTest, LimitMessageCountsCharactersNotBytes) {
  // 319 ASCII bytes put the 320th character exactly on the multi-byte item each case tests.
  const std::string a319(319, 'a');
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"exactly 320", std::string(320, 'a'), std::string(320, 'a')},
      {"321", std::string(321, 'a'), std::string(320, 'a') + "..."},
      {"empty", "", ""},
      {"320 two-byte characters", [] { std::string s; for (int i = 0; i < 320; ++i) s += "é"; return s; }(),
       [] { std::string s; for (int i = 0; i < 320; ++i) s += "é"; return s; }()},
      {"321 two-byte characters", [] { std::string s; for (int i = 0; i < 321; ++i) s += "é"; return s; }(),
       [] { std::string s; for (int i = 0; i < 320; ++i) s += "é"; return s + "..."; }()},
      {"four-byte character at the cut", a319 + "😀😀", a319 + "😀..."},
      {"three-byte character at the cut", a319 + "€x", a319 + "€..."},
      {"combining mark stays with its letter", a319 + "e\u0301z", a319 + "e\u0301..."},
      {"emoji with skin tone is one character", a319 + "👍🏽", a319 + "👍🏽"},
      {"joined emoji is one character", a319 + "👩\u200D💻x", a319 + "👩\u200D💻..."},
      {"flag pair is one character", a319 + "🇫🇷🇩🇪", a319 + "🇫🇷..."},
      {"invalid bytes are replaced", "ok\xff\xc3(", "ok\uFFFD\uFFFD("},
      {"truncated sequence at the end", "ok\xe2\x82", "ok\uFFFD\uFFFD"},
      {"surrogate encoded in UTF-8", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
  };
  // SCOPED_TRACE names the case in any failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = QuorvaneLogger::limitMessage(c.in);
    EXPECT_EQ(out, c.out);
    // Every result, repaired input included, must be valid UTF-8.
    EXPECT_TRUE(isValidUtf8(out));
  }
  // A long run of multi-byte text never ends in a broken sequence.
  std::string mixed;
  // Each of 中, a and 🙂 is a single code point and a single character, so 400 of them are cut to
  // 320 plus three dots: 323 code points.
  for (int i = 0; i < 400; ++i) mixed += (i % 3 == 0) ? "中" : (i % 3 == 1) ? "a" : "🙂";
  const auto cut = QuorvaneLogger::limitMessage(mixed);
  EXPECT_TRUE(isValidUtf8(cut));
  EXPECT_EQ(codePoints(cut), 323u);
}

// The category is inferred from the shortened text. In the first line " tunnel" lies past
// character 320, so it falls back to system. In the second, "device" lies within the kept part and
// wins although "tunnel" is cut off.
TEST_F(LoggerTest, RecordsTheShortenedMessageAndInfersFromIt) {
  QuorvaneLogger logger(defaults);
  // Dropping the start-up line lets the indices below start at the first test line.
  logger.clear();
  const std::string padding(330, 'x');
  logger.info(padding + " tunnel ready");                 // the word is cut off
  logger.info("[Phone] device " + padding + " tunnel");   // an earlier word still counts
  logger.info(std::string(321, 'b'));
  ASSERT_TRUE(waitUntil([&] { return logger.entries.get().size() == 3; }));
  const auto& e = logger.entries.get();
  EXPECT_EQ(e[0].category, LogCategory::system);
  EXPECT_EQ(e[0].message, std::string(320, 'x') + "...");
  EXPECT_EQ(e[1].category, LogCategory::device);
  EXPECT_EQ(e[2].message, std::string(320, 'b') + "...");
}

// Groups are tried in a fixed order. "Bridge tunnel ready" gives tunnel, so tunnel words are
// checked before bridge words. The bridge-device case gives bridge before device, and the LAN case
// gives device before network. The empty message falls back to system.
TEST_F(LoggerTest, InfersTheCategoryFromTheFirstMatchingGroup) {
  struct Case {
    const char* message;
    LogCategory expected;
  } cases[] = {
      {"[MyPhone] udp relay started on 62078", LogCategory::tunnel},
      {"Device list refreshed", LogCategory::device},
      {"Rescan requested", LogCategory::system},
      {"Bridge tunnel ready", LogCategory::tunnel},
      {"Pinging 10.0.0.2", LogCategory::network},
      {"TCP RELAY accepted a client", LogCategory::tunnel},
      {"remotepairingd announced a port", LogCategory::tunnel},
      {"Port discovery found 3 ports", LogCategory::tunnel},
      {"Bonjour proxy registered", LogCategory::bridge},
      {"authTag mismatch for the bridge device", LogCategory::bridge},
      {"CoreDevice enumeration failed", LogCategory::device},
      {"Unknown UDID in record", LogCategory::device},
      {"LAN device answered on the network", LogCategory::device},
      {"Primary interface en0 changed", LogCategory::network},
      {"VPN peers listed", LogCategory::network},
      {"Average RTT 12 ms", LogCategory::network},
      {"WiFi lost", LogCategory::network},
      {"", LogCategory::system},
  };
  // Streaming the message names the failing input.
  for (const auto& c : cases) EXPECT_EQ(QuorvaneLogger::inferCategory(c.message), c.expected) << c.message;
}

// A real category passed by the caller is stored as given. LogCategory::all only selects a filter,
// so it is replaced by inference, here tunnel from "udp relay".
TEST_F(LoggerTest, AnExplicitCategoryIsKept) {
  QuorvaneLogger logger(defaults);
  logger.clear();
  logger.warning("tcp relay failed to listen", LogCategory::network);
  logger.log(LogLevel::error, LogCategory::bridge, "device vanished");
  logger.log(LogLevel::debug, LogCategory::all, "udp relay idle");  // a filter value: inferred instead
  ASSERT_TRUE(waitUntil([&] { return logger.entries.get().size() == 3; }));
  const auto& e = logger.entries.get();
  EXPECT_EQ(e[0].category, LogCategory::network);
  EXPECT_EQ(e[0].level, LogLevel::warning);
  EXPECT_EQ(e[1].category, LogCategory::bridge);
  EXPECT_EQ(e[1].level, LogLevel::error);
  EXPECT_EQ(e[2].category, LogCategory::tunnel);
  EXPECT_EQ(e[2].level, LogLevel::debug);
}

TEST_F(LoggerTest, KeepsTheNewest250) {
  QuorvaneLogger logger(defaults);
  for (int i = 0; i <= 250; ++i) logger.debug("line " + std::to_string(i));  // plus the start-up line
  const auto logs = logger.logs();
  ASSERT_EQ(logs.size(), 250u);
  EXPECT_NE(logs.front().find("] line 1"), std::string::npos);
  EXPECT_NE(logs.back().find("] line 250"), std::string::npos);
  // The published copy also ends up holding exactly the kept 250.
  ASSERT_TRUE(waitUntil([&] { return caughtUp(logger); }));
  EXPECT_EQ(logger.entries.get().front().message, "line 1");
}

// Switching off stores the flag at once, empties the recorded list, and stops both recording and
// stderr mirroring. Each switch-on records "Diagnostic logging enabled." under system.
TEST_F(LoggerTest, SwitchedOffRecordsAndMirrorsNothing) {
  QuorvaneLogger logger(defaults);
  ASSERT_TRUE(waitUntil([&] { return logger.entries.get().size() == 1; }));

  logger.setLoggingEnabled(false);
  EXPECT_EQ(defaults->boolean(QuorvaneLogger::enabledKey), false);
  EXPECT_TRUE(logger.logs().empty());
  ::testing::internal::CaptureStderr();
  logger.error("udp relay lost while off");
  const std::string mirroredWhileOff = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(mirroredWhileOff.find("while off"), std::string::npos);
  EXPECT_TRUE(logger.logs().empty());
  ASSERT_TRUE(waitUntil([&] { return !logger.isLoggingEnabled.get() && logger.entries.get().empty(); }));

  ::testing::internal::CaptureStderr();
  logger.setLoggingEnabled(true);
  logger.warning("udp relay restarted");
  const std::string mirrored = ::testing::internal::GetCapturedStderr();
  // systemLogLine builds the expected mirrored form; "udp relay" makes the category TUNNEL.
  EXPECT_NE(mirrored.find(systemLogLine("TUNNEL", "udp relay restarted")), std::string::npos);
  EXPECT_EQ(defaults->boolean(QuorvaneLogger::enabledKey), true);
  ASSERT_TRUE(waitUntil([&] { return logger.isLoggingEnabled.get() && logger.entries.get().size() == 2; }));
  // Only two entries: the start-up line was dropped when logging was switched off.
  EXPECT_EQ(messages(logger.entries.get()),
            (std::vector<std::string>{"Diagnostic logging enabled.", "udp relay restarted"}));
  EXPECT_EQ(logger.entries.get()[0].category, LogCategory::system);

  logger.setLoggingEnabled(true);  // again: recorded again
  ASSERT_TRUE(waitUntil([&] { return logger.entries.get().size() == 3; }));
  EXPECT_EQ(logger.entries.get()[2].message, "Diagnostic logging enabled.");

  // A logger built over the stored switch starts off and silent.
  defaults->setBool(QuorvaneLogger::enabledKey, false);
  QuorvaneLogger restarted(defaults);
  restarted.info("nothing");
  // Neither a start-up line nor the info line is recorded.
  EXPECT_TRUE(restarted.logs().empty());
}

TEST_F(LoggerTest, ClearEmptiesBothListsAndKeepsLogging) {
  QuorvaneLogger logger(defaults);
  logger.info("one");
  // Two entries are the start-up line plus "one".
  ASSERT_TRUE(waitUntil([&] { return logger.entries.get().size() == 2; }));
  logger.clear();
  EXPECT_TRUE(logger.logs().empty());
  ASSERT_TRUE(waitUntil([&] { return logger.entries.get().empty(); }));
  logger.info("two");
  ASSERT_TRUE(waitUntil([&] { return logger.entries.get().size() == 1; }));
  EXPECT_EQ(logger.entries.get()[0].message, "two");
  EXPECT_TRUE(logger.isLoggingEnabled.get());
}

// setMinimumDisplayLevel stores the raw value at once, while the published level changes later.
// filteredEntries applies level and selectedCategory to the published entries; recording itself
// keeps every level.
TEST_F(LoggerTest, DisplayLevelIsStoredAndFiltersOnlyWhatIsShown) {
  QuorvaneLogger logger(defaults);
  logger.clear();
  logger.debug("bridge debug");
  logger.info("bridge info");
  logger.warning("bridge warning");
  logger.error("bridge error");
  logger.warning("network warning");
  logger.error("device error");
  logger.warning("tunnel warning");

  logger.setMinimumDisplayLevel(LogLevel::warning);
  EXPECT_EQ(defaults->string(QuorvaneLogger::displayLevelKey), "WARN");
  EXPECT_EQ(logger.minimumDisplayLevel.get(), LogLevel::info);  // changes through the main queue
  ASSERT_TRUE(waitUntil([&] {
    return logger.minimumDisplayLevel.get() == LogLevel::warning && logger.entries.get().size() == 7;
  }));

  // Of the four bridge lines only warning and error pass the warning level.
  logger.selectedCategory.set(LogCategory::bridge);
  EXPECT_EQ(messages(logger.filteredEntries()), (std::vector<std::string>{"bridge warning", "bridge error"}));
  logger.selectedCategory.set(LogCategory::all);
  EXPECT_EQ(messages(logger.filteredEntries()),
            (std::vector<std::string>{"bridge warning", "bridge error", "network warning", "device error",
                                      "tunnel warning"}));
  logger.setMinimumDisplayLevel(LogLevel::debug);
  ASSERT_TRUE(waitUntil([&] { return logger.minimumDisplayLevel.get() == LogLevel::debug; }));
  EXPECT_EQ(logger.filteredEntries().size(), 7u);  // every level was recorded

  // A new logger reads the stored "DEBUG" back.
  QuorvaneLogger reread(defaults);
  EXPECT_EQ(reread.minimumDisplayLevel.get(), LogLevel::debug);
}

// Five writes inside one publication delay must produce a single publication carrying all six
// entries, and every publication must run on the main thread.
TEST_F(LoggerTest, ABurstIsPublishedOnceOnTheMainThread) {
  QuorvaneLogger logger(defaults);
  ASSERT_TRUE(waitUntil([&] { return logger.entries.get().size() == 1; }));
  int publications = 0;
  bool allOnMain = true;
  auto sub = logger.entries.subscribe([&](const std::vector<LogEntry>&) {
    ++publications;
    // Stays true only if no callback ever ran off the main thread.
    allOnMain = allOnMain && isMainThread();
  });
  for (int i = 0; i < 5; ++i) logger.info("burst " + std::to_string(i));
  ASSERT_TRUE(waitUntil([&] { return logger.entries.get().size() == 6; }));
  // Give a second, unwanted publication the time it would need to show up.
  runMainFor(QuorvaneLogger::publicationDelay * 2);
  EXPECT_EQ(publications, 1);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 50; ++i) logger.info("worker " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  // 1 start-up + 5 burst + 4 threads × 50 lines = 206, below the cap, so nothing is dropped.
  ASSERT_TRUE(waitUntil([&] { return logger.entries.get().size() == 206 && caughtUp(logger); }));
  EXPECT_TRUE(allOnMain);
}

// Eight threads write 80,000 lines, of which 250 survive. Each worker's survivors must be a
// gap-free, ordered tail of what it wrote.
TEST_F(LoggerTest, LosesNothingButTheOldestUnderAFloodAndPublishesInOrder) {
  // Mirroring is switched off so 80,000 lines do not flood the test output.
  systemLogSetStderrEnabled(false);
  QuorvaneLogger logger(defaults);
  constexpr int kThreads = 8;
  constexpr int kLines = 10000;
  // Workers spin until go is set, so all start writing together.
  std::atomic<bool> go{false};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) logger.info("worker " + std::to_string(t) + " seq " + std::to_string(i));
      ++finished;
    });
  }
  bool publishedOffMain = false;
  std::size_t lastSize = 0;
  // Subscribing before go lets every publication be seen.
  auto sub = logger.entries.subscribe([&](const std::vector<LogEntry>& e) {
    publishedOffMain = publishedOffMain || !isMainThread();
    lastSize = e.size();
  });
  go = true;
  // The main thread keeps turning while the workers run, as in the application.
  const bool done = waitUntil([&] { return finished.load() == kThreads; }, std::chrono::seconds(120));
  for (auto& th : threads) th.join();
  // Restored before the assertion, because a failing ASSERT returns early and would leave
  // mirroring off for later tests.
  systemLogSetStderrEnabled(true);
  ASSERT_TRUE(done);

  ASSERT_TRUE(waitUntil([&] { return caughtUp(logger); }));
  EXPECT_FALSE(publishedOffMain);
  // The final publication carried a full list.
  EXPECT_EQ(lastSize, QuorvaneLogger::maxEntries);
  const auto& kept = logger.entries.get();
  ASSERT_EQ(kept.size(), QuorvaneLogger::maxEntries);

  // Every worker's surviving lines are the tail of what it wrote, in order.
  std::vector<std::vector<int>> perThread(kThreads);
  for (const auto& entry : kept) {
    int t = -1;
    int seq = -1;
    // sscanf returns 2 only if both the worker number and the sequence number parse.
    ASSERT_EQ(std::sscanf(entry.message.c_str(), "worker %d seq %d", &t, &seq), 2) << entry.message;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    perThread[t].push_back(seq);
  }
  std::size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    const auto& seqs = perThread[t];
    total += seqs.size();
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      // A worker that kept n lines must hold kLines-n through kLines-1; for example n = 30 gives
      // 9970 to 9999, in order.
      EXPECT_EQ(seqs[i], kLines - static_cast<int>(seqs.size()) + static_cast<int>(i)) << "worker " << t;
    }
  }
  // The per-worker tails together fill the whole cap.
  EXPECT_EQ(total, QuorvaneLogger::maxEntries);
}

// A logger destroyed with publications still queued must leave that queued work harmless. The test
// passes if running the main queue completes.
TEST_F(LoggerTest, APublicationQueuedForAGoneLoggerDoesNothing) {
  {
    QuorvaneLogger logger(defaults);
    logger.info("pending when the logger goes");
  }
  // The start-up publication and the timer's are still on their way.
  runMainFor(QuorvaneLogger::publicationDelay * 3);
  SUCCEED();
}

// shared() returns the same object every time; logWarning writes to it. The shared logger outlives
// tests, so it is cleared first and only the last line is checked.
TEST_F(LoggerTest, SharedLoggerServesTheShorthands) {
  auto& shared = QuorvaneLogger::shared();
  EXPECT_EQ(&shared, &QuorvaneLogger::shared());
  shared.clear();
  logWarning("shorthand bridge line");
  const auto logs = shared.logs();
  ASSERT_FALSE(logs.empty());
  // "bridge" in the text makes the inferred category BRIDGE.
  EXPECT_NE(logs.back().find("[WARN] [BRIDGE] shorthand bridge line"), std::string::npos);
}

// ---------------------------------------------------------------------------

TEST(LogEntryTest, FormatsLocalTimeWithMilliseconds) {
  // tm_isdst = -1 lets mktime decide daylight saving for this local time.
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 14;
  local.tm_hour = 12;
  local.tm_min = 3;
  local.tm_sec = 4;
  local.tm_isdst = -1;
  // 5999 µs is 5.999 ms, and the expected "005" shows milliseconds are truncated, not rounded.
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::microseconds(5999);
  const LogEntry entry{"id", at, LogLevel::warning, LogCategory::tunnel, "udp relay stalled"};
  EXPECT_EQ(entry.timeFormatted(), "12:03:04.005");
  EXPECT_EQ(entry.formattedText(), "[12:03:04.005] [WARN] [TUNNEL] udp relay stalled");
}

// Levels order from debug to error. Raw values round-trip for every level and category, and only
// the exact raw spelling parses, so "WARNING" is rejected. Titles come from localization keys
// through L.
TEST(LogEnumerations, RawValuesOrderAndTitles) {
  EXPECT_LT(LogLevel::debug, LogLevel::info);
  EXPECT_LT(LogLevel::info, LogLevel::warning);
  EXPECT_LT(LogLevel::warning, LogLevel::error);
  for (auto level : kAllLogLevels) EXPECT_EQ(logLevelFromRaw(rawValue(level)), level);
  for (auto category : kAllLogCategories) EXPECT_EQ(logCategoryFromRaw(rawValue(category)), category);
  EXPECT_EQ(rawValue(LogLevel::warning), "WARN");
  EXPECT_EQ(logLevelFromRaw("WARNING"), std::nullopt);
  EXPECT_EQ(systemIcon(LogLevel::error), "xmark.octagon.fill");
  EXPECT_EQ(displayTitle(LogLevel::warning), L("log.level.warning"));
  EXPECT_EQ(displayTitle(LogCategory::network), L("log.cat.network"));
  EXPECT_EQ(displayTitle(LogCategory::all), L("log.cat.all"));
}

}  // namespace
}  // namespace quorvane
