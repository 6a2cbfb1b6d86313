#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/LaunchAtLoginManager.h"
#include "support/TestSupport.h"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

using LogLine = std::pair<LogLevel, std::string>;

class LaunchAtLoginTest : public ::testing::Test {
 protected:
  std::unique_ptr<LaunchAtLoginManager> make(const std::string& executable = kExecutable) {
    auto manager = std::make_unique<LaunchAtLoginManager>(
        autostart, executable, [this](LogLevel level, const std::string& line) { lines.emplace_back(level, line); });
    seen.clear();
    subscription = manager->isEnabled.subscribe([this](const bool& value) { seen.push_back(value); });
    return manager;
  }
  fs::path entry() const { return autostart / "com.quorvane.Quorvane.desktop"; }
  std::vector<std::string> autostartNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(autostart)) names.push_back(e.path().filename().string());
    return names;
  }

  static inline const std::string kExecutable = "/opt/Quorvane/bin/quorvane";
  test::TempDir dir;
  fs::path autostart = dir / "config" / "autostart";
  std::vector<LogLine> lines;
  std::vector<bool> seen;
  Subscription subscription;
};

TEST_F(LaunchAtLoginTest, EnablingWritesTheEntryAndDisablingRemovesIt) {
  auto manager = make();
  EXPECT_FALSE(manager->isEnabled.get());

  manager->setEnabled(true);
  EXPECT_TRUE(manager->isEnabled.get());
  EXPECT_EQ(test::readFile(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorvane\n"
            "Exec=/opt/Quorvane/bin/quorvane\n");
  EXPECT_EQ(autostartNames(), std::vector<std::string>{"com.quorvane.Quorvane.desktop"});  // no temporary file left
  // The file system is the only store: a new manager reads the same state.
  EXPECT_TRUE(LaunchAtLoginManager(autostart, kExecutable).isEnabled.get());

  manager->setEnabled(false);
  EXPECT_FALSE(manager->isEnabled.get());
  EXPECT_FALSE(fs::exists(entry()));

  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_EQ(lines, (std::vector<LogLine>{{LogLevel::info, "LaunchAtLogin state updated: true"},
                                         {LogLevel::info, "LaunchAtLogin state updated: false"}}));
}

TEST_F(LaunchAtLoginTest, EnablingWhileEnabledWritesNothingNew) {
  auto manager = make();
  manager->setEnabled(true);
  test::writeFile(entry(), test::readFile(entry()) + "# added by the user\n");

  manager->setEnabled(true);
  EXPECT_TRUE(manager->isEnabled.get());
  EXPECT_NE(test::readFile(entry()).find("# added by the user"), std::string::npos);
  EXPECT_EQ(lines.back(), (LogLine{LogLevel::info, "LaunchAtLogin state updated: true"}));
  EXPECT_EQ(lines.size(), 2u);
}

// Disabling when we are not registered leaves alone whatever is there, such
// as an entry of the same name that starts another program.
TEST_F(LaunchAtLoginTest, DisablingWhileNotRegisteredTouchesNothing) {
  auto manager = make();
  manager->setEnabled(false);
  EXPECT_FALSE(fs::exists(autostart));

  const std::string foreign = "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other\n";
  test::writeFile(entry(), foreign);
  manager->setEnabled(false);
  EXPECT_EQ(test::readFile(entry()), foreign);
  EXPECT_FALSE(manager->isEnabled.get());
  EXPECT_EQ(lines, (std::vector<LogLine>{{LogLevel::info, "LaunchAtLogin state updated: false"},
                                         {LogLevel::info, "LaunchAtLogin state updated: false"}}));
}

TEST_F(LaunchAtLoginTest, StatusIsReadBackFromTheEntry) {
  const std::string head = "[Desktop Entry]\nType=Application\nName=Quorvane\n";
  struct Case {
    const char* name;
    std::string content;
    bool enabled;
  };
  const Case cases[] = {
      {"ours", head + "Exec=/opt/Quorvane/bin/quorvane\n", true},
      {"ours, quoted and with arguments", head + "Exec = \"/opt/Quorvane/bin/quorvane\" --hidden %U\n", true},
      {"ours, CRLF line ends", "[Desktop Entry]\r\nExec=/opt/Quorvane/bin/quorvane\r\n", true},
      {"ours, Hidden=false", head + "Exec=/opt/Quorvane/bin/quorvane\nHidden=false\n", true},
      {"hidden", head + "Exec=/opt/Quorvane/bin/quorvane\nHidden=true\n", false},
      {"another program", head + "Exec=/usr/bin/other\n", false},
      {"our path as a prefix only", head + "Exec=/opt/Quorvane/bin/quorvane-old\n", false},
      {"our path as an argument", head + "Exec=/usr/bin/env /opt/Quorvane/bin/quorvane\n", false},
      {"no Exec", head, false},
      {"Exec in another group", head + "[Desktop Action Run]\nExec=/opt/Quorvane/bin/quorvane\n", false},
      {"broken quoting", head + "Exec=\"/opt/Quorvane/bin/quorvane\n", false},
      {"empty file", "", false},
  };
  auto manager = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(entry(), c.content);
    manager->refreshStatus();
    EXPECT_EQ(manager->isEnabled.get(), c.enabled);
  }

  // Not a regular file: a folder of that name.
  fs::remove(entry());
  fs::create_directories(entry());
  manager->refreshStatus();
  EXPECT_FALSE(manager->isEnabled.get());

  // A link to our entry is followed, as the session's autostart does.
  fs::remove(entry());
  test::writeFile(dir / "elsewhere.desktop", head + "Exec=/opt/Quorvane/bin/quorvane\n");
  fs::create_symlink(dir / "elsewhere.desktop", entry());
  manager->refreshStatus();
  EXPECT_TRUE(manager->isEnabled.get());
  EXPECT_TRUE(lines.empty());
}

// Registration fails when the autostart folder cannot be made (a file is in
// its way) or the entry cannot be replaced (a folder holds its name). The
// published state stays what it was, and one error line says why.
TEST_F(LaunchAtLoginTest, FailingRegisterKeepsTheStateAndLogsTheError) {
  {
    test::writeFile(autostart, "a file where the folder should be");
    auto manager = make();
    manager->setEnabled(true);
    EXPECT_FALSE(manager->isEnabled.get());
    EXPECT_TRUE(seen.empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LogLevel::error);
    EXPECT_EQ(lines[0].second.rfind("Failed to update LaunchAtLogin: ", 0), 0u) << lines[0].second;
    EXPECT_GT(lines[0].second.size(), std::string("Failed to update LaunchAtLogin: ").size());
    fs::remove(autostart);
  }
  lines.clear();
  {
    auto manager = make();
    manager->setEnabled(true);
    ASSERT_TRUE(manager->isEnabled.get());
    // Since then the entry became a folder; the manager has not looked yet.
    fs::remove(entry());
    test::writeFile(entry() / "inside", "x");
    seen.clear();
    lines.clear();

    manager->setEnabled(true);
    EXPECT_TRUE(manager->isEnabled.get());  // unchanged, although the entry is gone
    EXPECT_TRUE(seen.empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LogLevel::error);
    EXPECT_EQ(lines[0].second.rfind("Failed to update LaunchAtLogin: ", 0), 0u) << lines[0].second;
    EXPECT_EQ(autostartNames(), std::vector<std::string>{"com.quorvane.Quorvane.desktop"});  // no temporary file left
  }
}

// A system that accepts the request but does not act on it: the state and the
// log line follow what the system reports, with a warning about the difference.
TEST_F(LaunchAtLoginTest, LogsTheStateReadBackAndWarnsWhenItDiffersFromTheRequest) {
  struct AcceptsButIgnores final : LoginItemService {
    bool isEnabled() const override { return false; }
    std::optional<std::string> registerApp() override { return std::nullopt; }
    std::optional<std::string> unregisterApp() override { return std::nullopt; }
  };
  LaunchAtLoginManager manager(std::make_unique<AcceptsButIgnores>(),
                               [this](LogLevel level, const std::string& line) { lines.emplace_back(level, line); });
  manager.setEnabled(true);
  EXPECT_FALSE(manager.isEnabled.get());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (LogLine{LogLevel::info, "LaunchAtLogin state updated: false"}));
  EXPECT_EQ(lines[1].first, LogLevel::warning);
}

TEST(DesktopExec, QuotesEscapesAndReadsBack) {
  struct Case {
    std::vector<std::string> argv;
    std::string value;  // as it stands after "Exec=" in the file
  };
  const Case cases[] = {
      {{"/usr/bin/quorvane"}, "/usr/bin/quorvane"},
      {{"/opt/My Apps/quorvane"}, R"("/opt/My Apps/quorvane")"},
      {{"/opt/100%/quorvane"}, "/opt/100%%/quorvane"},
      {{"/opt/say \"hi\" 100%/q"}, R"("/opt/say \\"hi\\" 100%%/q")"},
      {{"/opt/$HOME/`id`/q"}, R"("/opt/\\$HOME/\\`id\\`/q")"},
      {{"/opt/back\\slash/q"}, R"("/opt/back\\\\slash/q")"},
      {{"/opt/it's (new)/q"}, R"("/opt/it's (new)/q")"},
      {{"/opt/tab\there\nline/q"}, R"("/opt/tab\there\nline/q")"},
      {{"/usr/bin/q", "--flag", "a b", ""}, R"(/usr/bin/q --flag "a b" "")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(desktopExecValue(c.argv), c.value);
    EXPECT_EQ(parseDesktopExecValue(c.value), c.argv);
  }
  EXPECT_EQ(parseDesktopExecValue(R"("/opt/unclosed)"), std::nullopt);
}

TEST_F(LaunchAtLoginTest, ExecutablePathWithSpacesQuotesAndPercentRoundTrips) {
  const std::string executable = "/opt/My \"Quorvane\" Apps/100% \\ $HOME/quorvane";
  auto manager = make(executable);
  manager->setEnabled(true);
  EXPECT_NE(test::readFile(entry()).find("\nExec=\"/opt/My \\\\\"Quorvane\\\\\" Apps/100%% \\\\\\\\ \\\\$HOME/quorvane\"\n"),
            std::string::npos)
      << test::readFile(entry());
  EXPECT_TRUE(manager->isEnabled.get());
  // The same entry does not count for another executable.
  EXPECT_FALSE(LaunchAtLoginManager(autostart, "/opt/My Apps/quorvane").isEnabled.get());
}

}  // namespace
