// The ping probe: reading the tool's output (iputils and macOS forms, a decimal
// comma locale), the arguments it gets, what never reaches it, and the bound on
// a run that hangs. Fake ping scripts only; nothing is pinged.
#include <gtest/gtest.h>

#include "discovery/PingParser.h"
#include "discovery/VPNProviderManager.h"
#include "platform/ToolPaths.h"
#include "platform/UserDefaults.h"
#include "discovery/ProbeTestSupport.h"

namespace quorvane {
namespace {

using test::awaitOnMain;

// One row of the table below: the exit status and output of a finished run, with the outcome
// interpretPingRun must give for them.
struct OutputCase {
  const char* name;
  int exitStatus;
  std::string output;
  PingOutcome expected;
};

// A run that exits 0 but has no readable "time=...ms" text (none at all, no ms, wrong case, or not
// UTF-8) still counts as reachable with 15 ms. A time value that is present but unparsable, zero,
// negative or infinite makes the run unreachable, as does any non-zero exit status.
TEST(ProbePingTest, ReadsTheReplyTimeOfAFinishedRun) {
  const std::string iputils = test::readFile(test::fakesDir() / "ping-iputils-reply.txt");
  const std::string macos = test::readFile(test::fakesDir() / "ping-macos-reply.txt");
  const std::string comma = test::readFile(test::fakesDir() / "ping-iputils-decimal-comma.txt");
  const OutputCase cases[] = {
      {"iputils reply", 0, iputils, {true, 0.045}},
      {"macOS reply", 0, macos, {true, 23.456}},
      {"decimal comma locale", 0, comma, {true, 12.75}},
      {"blanks around the number", 0, "time=  23.456  ms", {true, 23.456}},
      {"no time= at all", 0, "64 bytes from 127.77.1.1: icmp_seq=1", {true, 15}},
      {"time= without ms", 0, "icmp_seq=1 time=23.4", {true, 15}},
      {"case matters", 0, "icmp_seq=1 Time=23.4 ms", {true, 15}},
      {"letters in place of the time", 0, "time=abc ms", {false, -1}},
      {"zero time", 0, "time=0.000 ms", {false, -1}},
      {"negative time", 0, "time=-3.5 ms", {false, -1}},
      {"two separators", 0, "time=1.2.3 ms", {false, -1}},
      {"grouping and comma", 0, "time=1.234,5 ms", {false, -1}},
      {"not a finite number", 0, "time=inf ms", {false, -1}},
      {"reply but exit status 2", 2, iputils, {false, -1}},
      {"exit status 1 without reply", 1, test::readFile(test::fakesDir() / "ping-iputils-no-reply.txt"), {false, -1}},
      {"not UTF-8", 0, "time=\xff\xfe ms", {true, 15}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interpretPingRun(true, false, c.exitStatus, c.output), c.expected) << c.name;
  }
  // As these messages show, the first two arguments say whether the tool started and whether the
  // time limit ended it. Either one makes the run unreachable, even with a good reply.
  EXPECT_EQ(interpretPingRun(false, false, -1, ""), (PingOutcome{false, -1})) << "not started";
  EXPECT_EQ(interpretPingRun(true, true, 0, iputils), (PingOutcome{false, -1})) << "ended by the time limit";
}

// Dotted IPv4 addresses and ASCII host names pass. The cases refuse a leading dash, blanks, shell
// characters, slashes, colons, non-ASCII bytes and the empty string.
TEST(ProbePingTest, OnlyAddressesAndHostNamesMayReachTheTool) {
  struct Case {
    const char* target;
    bool safe;
  };
  const Case cases[] = {
      {"127.77.1.1", true},  {"iphone.local", true},    {"my-phone", true},          {"a", true},
      {"-V", false},         {"--help", false},         {"-c100", false},            {"", false},
      {"1.2.3.4 -c", false}, {"127.0.0.1;id", false},   {"phone\tname", false},      {"f\xC3\xA4.local", false},
      {"::1", false},        {"$(reboot)", false},      {"host/../x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSafePingTarget(c.target), c.safe) << c.target;
  // A 254-character name is refused even though each of its characters is allowed.
  EXPECT_FALSE(isSafePingTarget(std::string(254, 'a')));
}

class ProbePingRunTest : public ::testing::Test {
 protected:
  // A fake ping that writes its arguments, one a line, and then behaves as body says.
  void installPing(const std::string& body, bool waitInSeconds = true) {
    // The script first appends each argument on its own line to args; body then decides the output
    // and the exit status.
    auto paths = ToolPaths::defaults();
    paths.ping = test::writeScript(dir_ / "ping", "printf '%s\\n' \"$@\" >> '" + argsFile().string() + "'\n" + body)
                     .string();
    // Chooses whether the -W wait is written in seconds or in milliseconds.
    paths.pingWaitInSeconds = waitInSeconds;
    tools_.emplace(std::move(paths));
  }
  std::filesystem::path argsFile() const { return dir_ / "args"; }
  std::string recordedArgs() const { return test::readFile(argsFile()); }
  std::string catFake(const std::string& name) const { return "cat '" + (test::fakesDir() / name).string() + "'\n"; }

  // pingLimit bounds a whole ping run; it is three seconds unless a test asks for less.
  VPNProviderManager makeManager(std::chrono::milliseconds pingLimit = std::chrono::seconds(3)) {
    VPNProviderManager::Dependencies deps;
    deps.defaults = UserDefaults::makeInMemory();
    deps.interfaceAddresses = [] { return std::optional<std::vector<InterfaceAddress>>(std::vector<InterfaceAddress>{}); };
    deps.pingTimeLimit = pingLimit;
    return VPNProviderManager(std::move(deps));
  }

  test::TempDir dir_;
  std::optional<ScopedToolPaths> tools_;
};

TEST_F(ProbePingRunTest, PassesTheWaitInTheToolsOwnUnitAndTheTrimmedTarget) {
  installPing(catFake("ping-iputils-reply.txt"), /*waitInSeconds=*/true);
  auto manager = makeManager();
  const auto result = awaitOnMain(manager.probeTargetPing(" 127.77.1.1\n"));
  EXPECT_EQ(result, (VPNProviderManager::PingResult{true, 0.045}));
  // The wait is 1.2 here and 1200 in the second run, the same wait in each tool's unit, and the
  // target arrives trimmed.
  EXPECT_EQ(recordedArgs(), "-c\n1\n-W\n1.2\n127.77.1.1\n");

  installPing(catFake("ping-macos-reply.txt"), /*waitInSeconds=*/false);
  // The script appends to args, so the old record is removed so that only this run's arguments are
  // compared.
  std::filesystem::remove(argsFile());
  EXPECT_EQ(awaitOnMain(manager.probeTargetPing("127.77.1.1")), (VPNProviderManager::PingResult{true, 23.456}));
  EXPECT_EQ(recordedArgs(), "-c\n1\n-W\n1200\n127.77.1.1\n");
}

TEST_F(ProbePingRunTest, ReadsADecimalCommaFromARealRun) {
  installPing(catFake("ping-iputils-decimal-comma.txt"));
  auto manager = makeManager();
  EXPECT_EQ(awaitOnMain(manager.probeTargetPing("127.77.1.1")), (VPNProviderManager::PingResult{true, 12.75}));
}

// Option-like or empty targets are refused before any process starts; the args file never being
// created shows that the script did not run.
TEST_F(ProbePingRunTest, TextThatCouldBeAnOptionStartsNoProcess) {
  // The fake answers every run with success, as iputils does for -V.
  installPing(catFake("ping-iputils-reply.txt"));
  auto manager = makeManager();
  for (const char* target : {"-V", " -V", "--version", "127.0.0.1 -c 9", "a;b", "", "  \n"}) {
    EXPECT_EQ(awaitOnMain(manager.probeTargetPing(target)), (VPNProviderManager::PingResult{false, -1})) << target;
  }
  EXPECT_FALSE(std::filesystem::exists(argsFile()));
}

// A run that exits 1 and a ping path that does not exist both give {false, -1}.
TEST_F(ProbePingRunTest, FailedRunsAreUnreachable) {
  auto manager = makeManager();
  installPing(catFake("ping-iputils-no-reply.txt") + "exit 1\n");
  EXPECT_EQ(awaitOnMain(manager.probeTargetPing("127.77.1.1")), (VPNProviderManager::PingResult{false, -1}));

  auto missing = ToolPaths::defaults();
  missing.ping = (dir_ / "no-such-ping").string();
  tools_.emplace(std::move(missing));
  EXPECT_EQ(awaitOnMain(manager.probeTargetPing("127.77.1.1")), (VPNProviderManager::PingResult{false, -1}));
}

// The script sleeps 30 s, far past the 300 ms limit given to the manager, so only the probe's own
// bound can end the run.
TEST_F(ProbePingRunTest, AHangingRunIsEndedAndCountsAsUnreachable) {
  // Name resolution is not bounded by -W; the probe bounds the whole run.
  installPing("exec sleep 30\n");
  auto manager = makeManager(std::chrono::milliseconds(300));
  EXPECT_EQ(awaitOnMain(manager.probeTargetPing("slow-resolver.example")),
            (VPNProviderManager::PingResult{false, -1}));
  // Waits up to three seconds for no zombie children to remain, so the ended process must also
  // have been reaped.
  EXPECT_TRUE(test::waitUntil([] { return test::zombieChildren().empty(); }, std::chrono::seconds(3)));
}

}  // namespace
}  // namespace quorvane
