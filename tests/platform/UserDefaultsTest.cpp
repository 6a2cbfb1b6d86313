#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/UserDefaults.h"
#include "support/TestSupport.h"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

Bytes allByteValues() {
  Bytes bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  for (int i = 255; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(i));
  return bytes;
}

TEST(UserDefaults, TypedValuesRoundTripThroughTheFile) {
  test::TempDir dir;
  const auto file = dir / "quorvane" / "defaults.json";  // the folder does not exist yet
  const std::vector<std::string> list{"zh-Hant", "", "emoji \xF0\x9F\x93\xB1", "quote \" and \\ backslash"};
  {
    auto store = UserDefaults::makeFile(file);
    store->setString("text", "Grüße \"Quorvane\"\n");
    store->setString("empty", "");
    store->setBool("flag", true);
    store->setBool("off", false);
    store->setNumber("port", 62078);
    store->setNumber("fraction", -0.125);
    store->setNumber("big", 9007199254740992.0);  // 2^53
    store->setStringList("list", list);
    store->setStringList("none", {});
    store->setData("blob", allByteValues());
    store->setString("gone", "x");
    store->remove("gone");
    EXPECT_TRUE(store->lastWriteSucceeded());
  }
  auto again = UserDefaults::makeFile(file);
  EXPECT_EQ(again->string("text"), "Grüße \"Quorvane\"\n");
  EXPECT_EQ(again->string("empty"), "");
  EXPECT_EQ(again->boolean("flag"), true);
  EXPECT_EQ(again->boolean("off"), false);
  EXPECT_EQ(again->number("port"), 62078);
  EXPECT_EQ(again->number("fraction"), -0.125);
  EXPECT_EQ(again->number("big"), 9007199254740992.0);
  EXPECT_EQ(again->stringList("list"), list);
  EXPECT_EQ(again->stringList("none"), std::vector<std::string>{});
  EXPECT_EQ(again->data("blob"), allByteValues());
  EXPECT_FALSE(again->has("gone"));
  EXPECT_FALSE(again->has("never"));
}

// Every length modulo 3 takes a different path through the encoding.
TEST(UserDefaults, DataOfEveryPaddingLengthRoundTrips) {
  test::TempDir dir;
  const auto file = dir / "defaults.json";
  const Bytes all = allByteValues();
  for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u, 257u}) {
    const Bytes value(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
    UserDefaults::makeFile(file)->setData("blob", value);
    EXPECT_EQ(UserDefaults::makeFile(file)->data("blob"), value) << "length " << length;
  }
}

TEST(UserDefaults, ReadingAnotherTypeYieldsNoValue) {
  test::TempDir dir;
  const auto file = dir / "defaults.json";
  // Written by hand, as a damaged or older file might hold them.
  test::writeFile(file, R"({
    "text": "true", "flag": true, "one": 1, "zero": 0, "list": ["a", "b"], "mixed": ["a", 1],
    "blob": {"$data": "AAEC"}, "badBlob": {"$data": "A=B="}, "object": {"x": 1}, "null": null
  })");
  auto store = UserDefaults::makeFile(file);

  struct Case {
    const char* key;
    bool string, boolean, number, list, data;
  };
  const Case cases[] = {
      {"text", true, false, false, false, false},
      {"flag", false, true, false, false, false},
      {"one", false, true, true, false, false},  // a number also reads as a flag
      {"zero", false, true, true, false, false},
      {"list", false, false, false, true, false},
      {"mixed", false, false, false, false, false},
      {"blob", false, false, false, false, true},
      {"badBlob", false, false, false, false, false},
      {"object", false, false, false, false, false},
      {"null", false, false, false, false, false},
      {"missing", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(store->string(c.key).has_value(), c.string);
    EXPECT_EQ(store->boolean(c.key).has_value(), c.boolean);
    EXPECT_EQ(store->number(c.key).has_value(), c.number);
    EXPECT_EQ(store->stringList(c.key).has_value(), c.list);
    EXPECT_EQ(store->data(c.key).has_value(), c.data);
  }
  EXPECT_EQ(store->boolean("one"), true);
  EXPECT_EQ(store->boolean("zero"), false);
  EXPECT_EQ(store->data("blob"), (Bytes{0, 1, 2}));
}

// The file is replaced by a rename, so whoever opens it sees the old or the
// new contents, never half a file, and no temporary file stays behind. Two
// stores over the same file, writing at once, must not spoil each other's
// temporary files either.
TEST(UserDefaults, ReplacingTheFileIsAtomic) {
  test::TempDir dir;
  const auto file = dir / "defaults.json";
  auto first = UserDefaults::makeFile(file);
  auto second = UserDefaults::makeFile(file);
  first->setString("seed", "x");

  std::atomic<bool> writing{true};
  std::atomic<int> reads{0};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (writing.load() || reads.load() == 0) {
      const auto text = test::readFile(file);
      if (!nlohmann::json::parse(text, nullptr, false).is_object()) ++partial;
      ++reads;
    }
  });
  std::atomic<int> failedWrites{0};
  auto writer = [&](UserDefaults& store, char fill) {
    for (int i = 0; i < 60; ++i) {
      store.setString("value", std::string(200000 + i, fill));
      if (!store.lastWriteSucceeded()) ++failedWrites;
    }
  };
  std::thread other([&] { writer(*second, 'b'); });
  writer(*first, 'a');
  other.join();
  writing = false;
  reader.join();

  EXPECT_EQ(partial.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(failedWrites.load(), 0);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"defaults.json"});
  const auto value = UserDefaults::makeFile(file)->string("value");
  ASSERT_TRUE(value);
  EXPECT_TRUE(*value == std::string(value->size(), 'a') || *value == std::string(value->size(), 'b'));
}

// A file that cannot be read is moved aside rather than overwritten by the
// next write, and a later bad file does not replace one kept aside earlier.
TEST(UserDefaults, UnreadableFileIsKeptAside) {
  test::TempDir dir;
  const auto file = dir / "defaults.json";
  const std::vector<std::string> badContents{"{\"truncated\": ", "[\"an array, not an object\"]", ""};
  for (const auto& bad : badContents) {
    test::writeFile(file, bad);
    auto store = UserDefaults::makeFile(file);
    EXPECT_FALSE(store->has("truncated"));
    store->setString("fresh", bad);
    EXPECT_TRUE(store->lastWriteSucceeded());
    EXPECT_EQ(UserDefaults::makeFile(file)->string("fresh"), bad);
  }
  // Not a file at all: a folder in its place is moved aside with what it holds.
  fs::remove(file);
  test::writeFile(file / "inside", "kept");
  auto store = UserDefaults::makeFile(file);
  store->setBool("fresh", true);
  EXPECT_TRUE(store->lastWriteSucceeded());

  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path() == file) continue;
    kept.push_back(entry.is_directory() ? "folder with " + test::readFile(entry.path() / "inside")
                                        : test::readFile(entry.path()));
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"", "[\"an array, not an object\"]", "folder with kept",
                                            "{\"truncated\": "}));
  EXPECT_EQ(UserDefaults::makeFile(file)->boolean("fresh"), true);
}

// Copying or writing a value recurses per level: a file nested far deeper than
// anything we store is set aside like an unreadable one instead of crashing
// the first read or write.
TEST(UserDefaults, DeeplyNestedFileIsKeptAsideNotRecursedInto) {
  test::TempDir dir;
  const auto file = dir / "defaults.json";
  const std::size_t depth = 200000;
  const std::string deep = "{\"key\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  test::writeFile(file, deep);
  auto store = UserDefaults::makeFile(file);
  EXPECT_FALSE(store->has("key"));
  store->setString("fresh", "value");
  EXPECT_TRUE(store->lastWriteSucceeded());
  EXPECT_EQ(UserDefaults::makeFile(file)->string("fresh"), "value");
  bool keptAside = false;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path() != file && test::readFile(entry.path()) == deep) keptAside = true;
  }
  EXPECT_TRUE(keptAside);

  // Ordinary nesting (a list inside an object) stays readable.
  test::writeFile(file, R"({"list": ["a", "b"], "data": {"$data": "AAE="}})");
  EXPECT_EQ(UserDefaults::makeFile(file)->stringList("list"), (std::vector<std::string>{"a", "b"}));
}

// A store that cannot write keeps its values in memory and says so: each
// setter's result and lastWriteFailure() at every write, the reporter once
// for a whole run of failures and once when writing works again. The folder
// is made unwritable by a regular file where its parent should be, which
// stops root as well.
TEST(UserDefaults, AFailedWriteIsReportedOncePerRunOfFailuresWithThePathAndTheReason) {
  test::TempDir dir;
  const auto blocker = dir / "config";
  const auto file = blocker / "quorvane" / "defaults.json";
  std::vector<std::pair<bool, std::string>> reports;
  const auto previous = UserDefaults::setWriteReporter(
      [&](bool failing, const std::string& message) { reports.emplace_back(failing, message); });
  struct Restore {
    UserDefaults::WriteReporter previous;
    ~Restore() { UserDefaults::setWriteReporter(std::move(previous)); }
  } restore{previous};

  test::writeFile(blocker, "a file, not a folder");
  auto store = UserDefaults::makeFile(file);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(store->setString("key" + std::to_string(i), "lost?"));
    EXPECT_FALSE(store->lastWriteSucceeded());
    const auto failure = store->lastWriteFailure();
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find(file.string()), std::string::npos) << *failure;
    EXPECT_NE(failure->find("Not a directory"), std::string::npos) << *failure;
  }
  EXPECT_EQ(store->string("key2"), "lost?");  // still held in memory
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].first);
  EXPECT_NE(reports[0].second.find(file.string()), std::string::npos) << reports[0].second;
  EXPECT_NE(reports[0].second.find("Not a directory"), std::string::npos) << reports[0].second;

  fs::remove(blocker);
  EXPECT_TRUE(store->setBool("flag", true));
  EXPECT_FALSE(store->lastWriteFailure());
  EXPECT_TRUE(store->remove("flag"));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[1].first);
  EXPECT_NE(reports[1].second.find(file.string()), std::string::npos) << reports[1].second;
  // What was held while writes failed reaches the file with the next write.
  EXPECT_EQ(UserDefaults::makeFile(file)->string("key0"), "lost?");

  // A new run of failures is reported again.
  fs::remove_all(blocker);
  test::writeFile(blocker, "again");
  EXPECT_FALSE(store->setNumber("n", 1));
  EXPECT_FALSE(store->setNumber("n", 2));
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_TRUE(reports[2].first);
}

// A write killed half-way leaves its temporary file behind; opening the store
// removes such leftovers of this store only, never a temporary file a write
// in progress holds, and never anything the store ever held.
TEST(UserDefaults, OpeningRemovesTheTemporaryFilesOfKilledWritesOnly) {
  test::TempDir dir;
  const auto file = dir / "defaults.json";
  test::writeFile(file, R"({"kept": "yes"})");
  test::writeFile(dir / "defaults.json.tmp.aB3xY9", R"({"kept": "ha)");   // killed half-way
  test::writeFile(dir / "defaults.json.tmp.Q00000", "");                  // killed at once
  const std::vector<std::string> foreign{"defaults.json.tmp.abc", "defaults.json.tmp.abcdefg",
                                         "defaults.json.tmp.ab-cde", "other.json.tmp.aB3xY9",
                                         "defaults.json.unreadable"};
  for (const auto& name : foreign) test::writeFile(dir / name, "not ours to remove");
  // A write in progress (another store, or another process) holds its file locked.
  const auto inProgress = dir / "defaults.json.tmp.L1ve00";
  test::writeFile(inProgress, "being written");
  const int held = ::open(inProgress.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  auto store = UserDefaults::makeFile(file);
  EXPECT_EQ(store->string("kept"), "yes");
  std::vector<std::string> expected = foreign;
  expected.push_back("defaults.json");
  expected.push_back("defaults.json.tmp.L1ve00");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesIn(dir.path()), expected);

  // Once its writer is gone, the next opening removes it too.
  ::close(held);
  UserDefaults::makeFile(file);
  EXPECT_FALSE(fs::exists(inProgress));
}

// The same with real writes killed at random points, and with stores opened
// while another writes: no leftover stays, no write in progress is broken,
// and the file always holds one whole value.
TEST(UserDefaults, KilledAndConcurrentWritesLeaveNoTemporaryFileAndLoseNothing) {
  test::TempDir dir;
  const auto file = dir / "defaults.json";
  UserDefaults::makeFile(file)->setString("value", "seed");
  auto temporaryNames = [&] {
    std::vector<std::string> names;
    for (const auto& name : namesIn(dir.path())) {
      if (name.starts_with("defaults.json.tmp.")) names.push_back(name);
    }
    return names;
  };
  auto temporaryFiles = [&] { return temporaryNames().size(); };
  for (int round = 0; round < 5; ++round) {
    const auto before = temporaryNames();
    auto newOneAppeared = [&] {
      for (const auto& name : temporaryNames()) {
        if (std::find(before.begin(), before.end(), name) == before.end()) return true;
      }
      return false;
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = UserDefaults::makeFile(file);
      for (int i = 0;; ++i) store->setString("value", std::string(4 << 20, static_cast<char>('a' + (round + i) % 26)));
    }
    // Killed once a write is under way; whether it is still writing then does not matter.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!newOneAppeared() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }

  auto store = UserDefaults::makeFile(file);
  EXPECT_EQ(temporaryFiles(), 0u);
  const auto value = store->string("value");
  ASSERT_TRUE(value);
  EXPECT_TRUE(*value == "seed" || *value == std::string(value->size(), value->front()));

  // Stores opened again and again while another writes break none of its writes.
  std::atomic<bool> writing{true};
  std::thread opener([&] {
    while (writing.load()) UserDefaults::makeFile(file);
  });
  int failedWrites = 0;
  for (int i = 0; i < 150; ++i) {
    if (!store->setString("value", std::string(100000 + i, 'w'))) ++failedWrites;
  }
  writing = false;
  opener.join();
  EXPECT_EQ(failedWrites, 0);
  EXPECT_EQ(temporaryFiles(), 0u);
  EXPECT_EQ(UserDefaults::makeFile(file)->string("value"), std::string(100149, 'w'));
}

TEST(UserDefaults, StandardFileFollowsXdgConfigHomeElseHomeConfig) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/cfg", "/home/ann", "/srv/cfg/quorvane/defaults.json"},
      {std::nullopt, "/home/ann", "/home/ann/.config/quorvane/defaults.json"},
      {"", "/home/ann", "/home/ann/.config/quorvane/defaults.json"},
      // A relative value is not a valid base directory and is ignored.
      {"relative/cfg", "/home/ann", "/home/ann/.config/quorvane/defaults.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)"));
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(UserDefaults::defaultFilePath(), fs::path(c.expected));
  }
}

}  // namespace
