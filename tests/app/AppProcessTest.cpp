// The application binary itself, started the way a person starts it, with
// marker processes whose command lines look like the helpers it ends, and
// stand-ins for the tools it starts as children.
//
// Each test re-runs itself inside a private PID, network and mount namespace
// (unshare -p -f -n -m --mount-proc), so the real pkill, the ending of
// earlier instances and the agent port only ever see the processes and the
// loopback interface of that test: never a developer's running application,
// another test's fakes or a real Bonjour daemon. In there /tmp is a fresh
// tmpfs (an X server's socket and lock file live in it) and the stand-in
// tools lie over /usr/bin. That needs root (as in CI); without it the tests
// skip and say why.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ChildProcess.h"
#include "support/TestSupport.h"

using namespace quorvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr const char* kInsideMark = "QUORVANE_PROCESS_TEST_INSIDE";
constexpr uid_t kNobody = 65534;

// --- running inside a namespace of our own ------------------------------------

bool insideNamespace() { return std::getenv(kInsideMark) != nullptr; }

// Runs the current test again in a fresh namespace; true when it passed there.
void runCurrentTestInNamespace() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  ::setenv(kInsideMark, "1", 1);
  auto result = runProcessSync({"/usr/bin/unshare",
                                {"-p", "-f", "-n", "-m", "--mount-proc", self, "--gtest_filter=" + filter,
                                 "--gtest_color=no"}},
                               std::chrono::minutes(4));
  ::unsetenv(kInsideMark);
  std::cout << result.out << result.err;
  ASSERT_TRUE(result.started) << result.error.message();
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << "the test did not pass in its namespace";
}

#define RUN_IN_PRIVATE_NAMESPACE()                                                              \
  do {                                                                                          \
    if (!insideNamespace()) {                                                                   \
      if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private PID, network and mount namespace"; \
      if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs /usr/bin/unshare (util-linux)"; \
      runCurrentTestInNamespace();                                                              \
      return;                                                                                   \
    }                                                                                           \
    prepareNamespace();                                                                         \
  } while (false)

void prepareNamespace() {
  // The loopback interface of a new network namespace starts down.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &request), 0);
  request.ifr_flags |= IFF_UP;
  ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &request), 0);
  ::close(fd);
  // No system bus, so no Bonjour daemon outside can be reached from in here.
  for (const char* dir : {"/run/dbus", "/var/run/dbus", "/run/avahi-daemon"}) {
    if (fs::is_directory(dir)) ::mount("none", dir, "tmpfs", 0, nullptr);
  }
  // The private /tmp hides all that lay in the shared one, the checkout and
  // its build among it when they live there: those folders are laid over it
  // again, from the /tmp that was.
  std::vector<std::string> kept;
  for (const fs::path& used : {fs::read_symlink("/proc/self/exe"), fs::path(QUORVANE_APP_PATH)}) {
    auto part = used.begin();
    if (used.is_absolute() && ++part != used.end() && *part == "tmp" && ++part != used.end()) {
      kept.push_back(part->string());
    }
  }
  const int shared = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(shared, 0) << ::strerror(errno);
  ASSERT_EQ(::mount("none", "/tmp", "tmpfs", 0, "mode=1777"), 0) << ::strerror(errno);
  for (const std::string& name : kept) {
    const fs::path place = fs::path("/tmp") / name;
    fs::create_directories(place);
    const std::string from = "/proc/self/fd/" + std::to_string(shared) + "/" + name;
    ASSERT_EQ(::mount(from.c_str(), place.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0)
        << place << ": " << ::strerror(errno);
  }
  ::close(shared);
}

// --- processes ---------------------------------------------------------------

// /proc/<pid>/<name>, empty once the process is gone. A process reaped between
// the open and the read fails the read (ESRCH); the file reader takes that as
// the end of the text instead of throwing from the stream buffer.
std::string procFile(pid_t pid, const char* name) {
  return test::readFile("/proc/" + std::to_string(pid) + "/" + name);
}

std::optional<char> processState(pid_t pid) {
  std::string text = procFile(pid, "stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

bool isRunning(pid_t pid) {
  auto state = processState(pid);
  return state && *state != 'Z' && *state != 'X';
}

// Every process of the namespace still running, except this one and `known`.
std::vector<pid_t> otherProcesses(const std::vector<pid_t>& known) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid() || std::find(known.begin(), known.end(), pid) != known.end()) continue;
    if (isRunning(pid)) found.push_back(pid);
  }
  return found;
}

std::string commandLine(pid_t pid) {
  std::string text = procFile(pid, "cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// Field `index` (counted from 1, as in proc(5)) of /proc/<pid>/stat; empty when gone.
std::string statField(pid_t pid, int index) {
  std::string text = procFile(pid, "stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 3; fields >> field; ++i) {
    if (i == index) return field;
  }
  return {};
}

std::vector<pid_t> runningChildren(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    if (statField(pid, 4) == std::to_string(parent) && isRunning(pid)) children.push_back(pid);
  }
  return children;
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A long-lived process whose command line reads `text` (sleep under another
// name), run by us or, through setpriv, by another user.
struct Marker {
  pid_t pid = -1;
  std::string text;
};

Marker startMarker(const std::string& text, std::optional<uid_t> asUser = std::nullopt) {
  std::vector<std::string> args;
  if (asUser) {
    args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(*asUser), "--regid=" + std::to_string(*asUser),
            "--clear-groups", "/bin/bash", "-c", "exec -a \"$0\" /bin/sleep 600", text};
  } else {
    args = {text, "600"};
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Marker marker{-1, text};
  const char* path = asUser ? "/usr/bin/setpriv" : "/bin/sleep";
  EXPECT_EQ(::posix_spawn(&marker.pid, path, nullptr, nullptr, argv.data(), environ), 0);
  // Ready once the command line reads as wanted (setpriv and bash exec on).
  EXPECT_TRUE(waitFor([&] { return commandLine(marker.pid).rfind(text, 0) == 0; }, 10s)) << text;
  return marker;
}

void endMarker(const Marker& marker) {
  ::kill(marker.pid, SIGKILL);
  ::waitpid(marker.pid, nullptr, 0);
}

// Reaps whatever ended and was handed to us as the namespace's first process.
void reapOrphans(const std::vector<pid_t>& keep) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    if (std::find(keep.begin(), keep.end(), pid) != keep.end()) continue;
    if (processState(pid) == 'Z') ::waitpid(pid, nullptr, WNOHANG);
  }
}

// --- the application ---------------------------------------------------------

struct AppOptions {
  std::optional<rlimit> openFiles;
  // The X display to show the windows on; without one, Qt's offscreen platform.
  std::optional<std::string> display;
  // Started as nohup starts it, with SIGHUP ignored.
  bool hangupIgnored = false;
  // A pipe whose write end the test holds: the child waits for its end of
  // stream before it runs the application, so several start together.
  std::optional<std::pair<int, int>> startGate;
  // Standard output and error go into a pipe nobody reads from any more
  // (a terminal pipeline whose reader has ended).
  bool outputToClosedPipe = false;
};

class App {
 public:
  using Options = AppOptions;

  App(const test::TempDir& home, Options options = {}) : log_(home / ("quorvane-" + std::to_string(++count_) + ".log")) {
    const std::string config = (home / "config").string();
    const std::string runtime = (home / "runtime").string();
    fs::create_directories(config);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config,
                                    "XDG_RUNTIME_DIR=" + runtime, "HOME=" + home.path().string(),
                                    "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"};
    if (options.display) {
      env.push_back("QT_QPA_PLATFORM=xcb");
      env.push_back("DISPLAY=" + *options.display);
    } else {
      env.push_back("QT_QPA_PLATFORM=offscreen");
    }
    // A sanitized build takes its options, and with them its suppressions, from here.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = QUORVANE_APP_PATH;
    char* argv[] = {path.data(), nullptr};
    int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (options.outputToClosedPipe) {
      int ends[2];
      EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      ::close(ends[0]);
      ::close(out);
      out = ends[1];
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // As a shell starts it: the test binary ignores SIGPIPE, which exec would
      // pass on, and whoever started the test run may have ignored SIGHUP.
      ::signal(SIGPIPE, SIG_DFL);
      ::signal(SIGHUP, options.hangupIgnored ? SIG_IGN : SIG_DFL);
      if (options.startGate) {
        ::close(options.startGate->second);
        char byte;
        while (::read(options.startGate->first, &byte, 1) < 0 && errno == EINTR) {
        }
      }
      if (options.openFiles) ::setrlimit(RLIMIT_NOFILE, &*options.openFiles);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(out);
  }
  ~App() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string log() const { return test::readFile(log_); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

  // Once the event loop runs (the device monitor's first scan has ended,
  // which it reports from there) and the start-up is behind it.
  bool waitUntilReady(std::chrono::milliseconds timeout = 30s);

  // The exit status, as waitpid gives it, once it has ended within the time.
  std::optional<int> waitExit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    waitFor([&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      return status_.has_value();
    }, timeout);
    return status_;
  }

 private:
  static inline int count_ = 0;
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Whether something accepts connections on 127.0.0.1:58188.
bool canConnectToAgentPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(58188);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

bool exitedWithZero(std::optional<int> status) { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }

std::string describe(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return std::string("ended by ") + ::strsignal(WTERMSIG(*status));
  return "?";
}

// Clock ticks of CPU time the process has used (user and system, all threads).
long cpuTicks(pid_t pid) {
  std::string text = procFile(pid, "stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

// Once it has been asleep, its CPU time standing still, for a while: its
// first paint is behind it. (A process waiting for a CPU shows as running,
// so a starved one is not taken for an idle one.)
bool waitUntilSettled(pid_t pid, std::chrono::milliseconds timeout = 20s) {
  long last = cpuTicks(pid);
  auto stillSince = std::chrono::steady_clock::now();
  return waitFor([&] {
    const long now = cpuTicks(pid);
    if (now != last || processState(pid) != 'S') {
      last = now;
      stillSince = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - stillSince >= 300ms;
  }, timeout);
}

bool App::waitUntilReady(std::chrono::milliseconds timeout) {
  return waitFor([&] { return logged("CoreDevice enumeration failed") || logged("CoreDevice scan completed"); },
                 timeout) &&
         waitUntilSettled(pid_, timeout);
}

std::string statusField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// --- stand-in tools and a display ---------------------------------------------

constexpr const char* kStandInDeviceTool = "xcrun devicectl (stand-in)";

// The device tool the application starts as a direct child at launch, as one
// that hangs and shrugs off SIGTERM, SIGINT and SIGHUP: only the forced end
// of the direct children removes it. It lies over /usr/bin for this namespace
// only, in a read-only overlay, so every real tool stays where it is.
void installHangingDeviceTool() {
  const fs::path dir = "/tmp/stand-in-tools";
  fs::create_directories(dir);
  test::writeScript(dir / "xcrun", "trap '' TERM INT HUP\nexec -a '" + std::string(kStandInDeviceTool) +
                                       "' /bin/sleep 600\n");
  const std::string layers = "lowerdir=" + dir.string() + ":/usr/bin";
  ASSERT_EQ(::mount("overlay", "/usr/bin", "overlay", MS_RDONLY, layers.c_str()), 0) << ::strerror(errno);
}

// The stand-in device tool once it runs as a direct child of `parent`; -1
// when it does not within the time.
pid_t waitForStandIn(pid_t parent, std::chrono::milliseconds timeout = 30s) {
  pid_t found = -1;
  waitFor([&] {
    for (pid_t child : runningChildren(parent)) {
      if (commandLine(child).rfind(kStandInDeviceTool, 0) == 0) found = child;
    }
    return found > 0;
  }, timeout);
  return found;
}

// An X server of the test's own; its socket and lock file are in the private /tmp.
class XServer {
 public:
  XServer() {
    if (!fs::exists("/usr/bin/Xvfb")) {
      ADD_FAILURE() << "needs Xvfb (scripts/setup.sh installs it)";
      return;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/tmp/xvfb.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(ends[0]);
      return;
    }
    // It writes its display number once it accepts clients.
    std::string number;
    waitFor([&] {
      pollfd entry{ends[0], POLLIN, 0};
      if (::poll(&entry, 1, 0) <= 0) return false;
      char c;
      if (::read(ends[0], &c, 1) != 1) return true;  // ended without a number
      if (c == '\n') return true;
      number.push_back(c);
      return false;
    }, 30s);
    ::close(ends[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XServer() { kill(); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // Empty when it could not be started.
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  std::string log() const { return test::readFile("/tmp/xvfb.log"); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// --- tests -------------------------------------------------------------------

TEST(AppProcess, StartUpEndsStaleHelpersOfOurUserOnly) {
  RUN_IN_PRIVATE_NAMESPACE();
  test::TempDir home;
  const Marker staleProxy = startMarker("dns-sd -P Phone _remotepairing._tcp local 49152 phone.local 192.0.2.5");
  const Marker staleWatcher = startMarker("log stream --style compact --predicate process == \"remotepairingd\"");
  const Marker browse = startMarker("dns-sd -B _remotepairing._tcp");
  const Marker otherWatcher = startMarker("log stream --predicate process == \"sshd\"");
  const Marker othersProxy = startMarker("dns-sd -P Other _remotepairing._tcp local 49153 other.local 192.0.2.6", kNobody);
  const Marker othersWatcher = startMarker("log stream --predicate remotepairingd", kNobody);

  App app(home);
  EXPECT_TRUE(waitFor([&] { return !isRunning(staleProxy.pid) && !isRunning(staleWatcher.pid); }, 20s));
  ASSERT_TRUE(app.waitUntilReady()) << app.log();
  for (const auto* spared : {&browse, &otherWatcher, &othersProxy, &othersWatcher}) {
    EXPECT_TRUE(isRunning(spared->pid)) << spared->text;
  }

  // The way out ends a registration of ours made since, and still spares the rest.
  const Marker lateProxy = startMarker("dns-sd -P Late _remotepairing._tcp local 49154 late.local 192.0.2.7");
  ::kill(app.pid(), SIGTERM);
  EXPECT_TRUE(exitedWithZero(app.waitExit(10s))) << describe(app.waitExit(0ms)) << "\n" << app.log();
  EXPECT_TRUE(waitFor([&] { return !isRunning(lateProxy.pid); }, 5s));
  for (const auto* spared : {&browse, &otherWatcher, &othersProxy, &othersWatcher}) {
    EXPECT_TRUE(isRunning(spared->pid)) << spared->text;
    endMarker(*spared);
  }
  for (const auto* gone : {&staleProxy, &staleWatcher, &lateProxy}) ::waitpid(gone->pid, nullptr, 0);
}

// A signal ends the application within a second. A sanitized build runs its
// shutdown several times slower (ThreadSanitizer took 1.1 s once), so there
// the bound only catches a shutdown that hangs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kSignalExitBound = 5000ms;
#else
constexpr auto kSignalExitBound = 1000ms;
#endif

std::string signalName(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
  }
  return std::to_string(signal);
}

TEST(AppProcess, SignalsEndItWithStatusZeroWithinASecondLeavingNoProcessBehind) {
  RUN_IN_PRIVATE_NAMESPACE();
  installHangingDeviceTool();
  struct Case {
    int signal;
    bool duringStartUp;  // sent as soon as the launch line is out, while the start-up still runs
  };
  const Case cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false},
                        {SIGTERM, true},  {SIGINT, true},  {SIGHUP, true}};
  for (const Case c : cases) {
    const std::string name = signalName(c.signal);
    SCOPED_TRACE(name + (c.duringStartUp ? " during start-up" : " once running"));
    test::TempDir home;
    App app(home);
    pid_t standIn = -1;
    if (c.duringStartUp) {
      ASSERT_TRUE(waitFor([&] { return app.logged("Quorvane application launching..."); }, 30s)) << app.log();
    } else {
      // Running, with a direct child that only the forced end removes.
      standIn = waitForStandIn(app.pid());
      ASSERT_NE(standIn, -1) << app.log();
      ASSERT_TRUE(waitUntilSettled(app.pid())) << app.log();
      // Caught, not ignored: children get the default back at exec.
      const unsigned long long bits = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGHUP - 1));
      EXPECT_EQ(std::stoull(statusField(app.pid(), "SigIgn"), nullptr, 16) & bits, 0u);
      EXPECT_EQ(std::stoull(statusField(app.pid(), "SigCgt"), nullptr, 16) & bits, bits);
    }
    const auto sent = std::chrono::steady_clock::now();
    ::kill(app.pid(), c.signal);
    const auto status = app.waitExit(10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    EXPECT_TRUE(exitedWithZero(status)) << describe(status) << "\n" << app.log();
    if (!c.duringStartUp) {
      EXPECT_LT(took, kSignalExitBound);
    }
    std::cout << name << (c.duringStartUp ? " during start-up" : " once running") << ": exit after "
              << took.count() << " ms\n";
    EXPECT_TRUE(app.logged("Received " + name + "; removing menu bar item, terminating child processes, and exiting..."))
        << app.log();
    reapOrphans({});
    if (standIn > 0) EXPECT_FALSE(isRunning(standIn)) << "the stand-in device tool outlived the application";
    EXPECT_TRUE(otherProcesses({}).empty()) << "left behind: " << commandLine(otherProcesses({}).front());
  }
}

// Started under nohup, it keeps ignoring a hangup, as that start asked.
TEST(AppProcess, StartedUnderNohupItKeepsIgnoringAHangup) {
  RUN_IN_PRIVATE_NAMESPACE();
  test::TempDir home;
  AppOptions options;
  options.hangupIgnored = true;
  App app(home, options);
  ASSERT_TRUE(app.waitUntilReady()) << app.log();
  EXPECT_NE(std::stoull(statusField(app.pid(), "SigIgn"), nullptr, 16) & (1ull << (SIGHUP - 1)), 0u);
  ::kill(app.pid(), SIGHUP);
  ::kill(app.pid(), SIGTERM);
  EXPECT_TRUE(exitedWithZero(app.waitExit(10s))) << app.log();
  EXPECT_TRUE(app.logged("Received SIGTERM;")) << app.log();
  EXPECT_FALSE(app.logged("Received SIGHUP;")) << app.log();
}

// Autostart and a manual start can meet: the later start ends the earlier
// one, never both each other.
TEST(AppProcess, TwoStartsAtTheSameMomentLeaveTheLaterOneRunning) {
  RUN_IN_PRIVATE_NAMESPACE();
  test::TempDir home;
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  AppOptions options;
  options.startGate = std::pair{gate[0], gate[1]};
  App earlier(home, options);
  App later(home, options);
  ::close(gate[1]);  // both go
  ::close(gate[0]);

  const auto status = earlier.waitExit(30s);
  ASSERT_TRUE(status.has_value()) << "the earlier start still runs\n" << earlier.log() << "\n" << later.log();
  // Ended by its own handling of the request, by the request itself when it
  // came before the handler was in place, or by the forced end.
  EXPECT_TRUE(exitedWithZero(status) ||
              (WIFSIGNALED(*status) && (WTERMSIG(*status) == SIGTERM || WTERMSIG(*status) == SIGKILL)))
      << describe(status);
  std::cout << "earlier start: " << describe(status) << "\n";
  ASSERT_TRUE(later.waitUntilReady()) << describe(later.waitExit(0ms)) << "\n" << later.log();
  EXPECT_TRUE(later.logged("Terminating 1 previous Quorvane instance(s) to release bound ports...")) << later.log();
  EXPECT_FALSE(earlier.logged("previous Quorvane instance(s)")) << earlier.log();
  EXPECT_TRUE(isRunning(later.pid()));
  ::kill(later.pid(), SIGTERM);
  EXPECT_TRUE(exitedWithZero(later.waitExit(10s))) << later.log();
}

// Qt ends the process with exit(1) when the X connection breaks; the helpers
// must not outlive it.
TEST(AppProcess, ALostDisplayLeavesNoChildRunning) {
  RUN_IN_PRIVATE_NAMESPACE();
  installHangingDeviceTool();
  XServer x;
  ASSERT_FALSE(x.display().empty()) << x.log();
  test::TempDir home;
  AppOptions options;
  options.display = x.display();
  App app(home, options);
  const pid_t standIn = waitForStandIn(app.pid());
  ASSERT_NE(standIn, -1) << app.log();

  x.kill();
  const auto status = app.waitExit(20s);
  ASSERT_TRUE(status.has_value()) << "still running without its display\n" << app.log();
  std::cout << "without its display: " << describe(status) << "\n";
  // Its own way out, not a crash on the way.
  EXPECT_TRUE(WIFEXITED(*status)) << describe(status) << "\n" << app.log();
  reapOrphans({});
  EXPECT_FALSE(isRunning(standIn)) << "the stand-in device tool outlived the application";
  EXPECT_TRUE(otherProcesses({}).empty()) << "left behind: " << commandLine(otherProcesses({}).front());
}

// The user's own way out: Ctrl+Q in the main window, typed on a real X server.
TEST(AppProcess, QuitFromTheWindowEndsEveryChildAndKeepsTheLiveBridgesForTheNextLaunch) {
  RUN_IN_PRIVATE_NAMESPACE();
  installHangingDeviceTool();
  ASSERT_TRUE(fs::exists("/usr/bin/xdotool")) << "needs xdotool (scripts/setup.sh installs it)";
  XServer x;
  ASSERT_FALSE(x.display().empty()) << x.log();
  test::TempDir home;
  // The bridges that were live at the last quit, as the engine saved them.
  const fs::path defaults = home / "config" / "quorvane" / "defaults.json";
  fs::create_directories(defaults.parent_path());
  const std::string saved = R"(["5E1F0C42-7A1B-4C11-9B7E-2D3F4A5B6C7D"])";
  test::writeFile(defaults, R"({"Quorvane_ActiveBridgeDeviceIDs_v1": )" + saved + "}");
  AppOptions options;
  options.display = x.display();
  App app(home, options);
  const pid_t standIn = waitForStandIn(app.pid());
  ASSERT_NE(standIn, -1) << app.log();

  const auto typed = runProcessSync({"/usr/bin/env",
                                     {"DISPLAY=" + x.display(), "/usr/bin/xdotool", "search", "--sync", "--onlyvisible",
                                      "--name", "^Quorvane - ", "windowfocus", "--sync", "key", "ctrl+q"}},
                                    60s);
  ASSERT_TRUE(typed.started && !typed.timedOut && typed.status == 0) << typed.out << typed.err << "\n" << app.log();
  const auto status = app.waitExit(20s);
  EXPECT_TRUE(exitedWithZero(status)) << describe(status) << "\n" << app.log();
  EXPECT_TRUE(app.logged("Quorvane quitting: tearing down menu bar, bridges, and child processes...")) << app.log();
  reapOrphans({});
  EXPECT_FALSE(isRunning(standIn)) << "the stand-in device tool outlived the application";
  EXPECT_TRUE(otherProcesses({x.pid()}).empty()) << "left behind: " << commandLine(otherProcesses({x.pid()}).front());
  std::string kept = test::readFile(defaults);
  kept.erase(std::remove_if(kept.begin(), kept.end(), ::isspace), kept.end());
  EXPECT_NE(kept.find(R"("Quorvane_ActiveBridgeDeviceIDs_v1":)" + saved), std::string::npos) << kept;
}

TEST(AppProcess, ASecondInstanceEndsTheFirst) {
  RUN_IN_PRIVATE_NAMESPACE();
  test::TempDir home;
  App first(home);
  ASSERT_TRUE(first.waitUntilReady()) << first.log();
  // A process of another program under the same user is never taken for an instance.
  const Marker bystander = startMarker("quorvane --not-really");

  App second(home);
  const auto status = first.waitExit(20s);
  ASSERT_TRUE(status.has_value()) << "the first instance still runs";
  // Ended either by its own handling of the request or, when that takes more
  // than 0.25 s, by the forced end.
  EXPECT_TRUE(exitedWithZero(status) || (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)) << describe(status);
  std::cout << "first instance: " << describe(status) << "\n";
  EXPECT_TRUE(second.logged("Terminating 1 previous Quorvane instance(s) to release bound ports...")) << second.log();
  ASSERT_TRUE(second.waitUntilReady()) << second.log();
  EXPECT_TRUE(isRunning(second.pid()));
  EXPECT_TRUE(isRunning(bystander.pid));
  // The second serves the agent port once its queued start has run.
  EXPECT_TRUE(waitFor([] { return canConnectToAgentPort(); }, 20s)) << second.log();
  ::kill(second.pid(), SIGTERM);
  EXPECT_TRUE(exitedWithZero(second.waitExit(10s)));
  endMarker(bystander);
}

// One request to the agent port; the whole answer, read to end of stream.
std::string askAgent(const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(58188);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, body.data(), body.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(body.size())) {
    ::shutdown(fd, SHUT_WR);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST(AppProcess, AnAgentIsAnsweredOnTheLoopbackPortOnceItRuns) {
  RUN_IN_PRIVATE_NAMESPACE();
  test::TempDir home;
  App app(home);
  ASSERT_TRUE(waitFor([] { return canConnectToAgentPort(); }, 30s)) << app.log();
  // The line is written once the listener is up, so a connect can come first.
  EXPECT_TRUE(waitFor([&] { return app.logged("MCP Agent Server listening on 127.0.0.1:58188"); }, 10s)) << app.log();
  const std::string answer = askAgent(R"({"method":"quorvane_list_devices"})");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"("devices":[)"), std::string::npos) << answer;
  ::kill(app.pid(), SIGTERM);
  EXPECT_TRUE(exitedWithZero(app.waitExit(10s))) << app.log();
}

TEST(AppProcess, TheOpenFileLimitIsRaisedByTheRule) {
  RUN_IN_PRIVATE_NAMESPACE();
  struct Case {
    rlim_t soft, hard, expected;
  };
  // 20 is below what the start-up itself opens before its first loop turn.
  std::vector<Case> cases{{20, 4096, 4096}, {256, 4096, 4096}};
  // A hard limit can be lowered freely but raised only with CAP_SYS_RESOURCE,
  // which containers often lack: the roomy cases use what this process has.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  const rlim_t roomy = std::min<rlim_t>(own.rlim_max, 100000);
  if (roomy > 10000) {
    cases.push_back({256, roomy, 8192});
    cases.push_back({10000, roomy, 10000});
  } else {
    std::cout << "hard open-file limit " << own.rlim_max << " leaves no room above 8192: only 256:4096 is checked\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.soft) + ":" + std::to_string(c.hard));
    test::TempDir home;
    AppOptions options;
    options.openFiles = rlimit{c.soft, c.hard};
    App app(home, options);
    ASSERT_TRUE(app.waitUntilReady()) << app.log();
    rlimit now{};
    ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, nullptr, &now), 0);
    EXPECT_EQ(now.rlim_cur, c.expected);
    EXPECT_EQ(now.rlim_max, c.hard);
    ::kill(app.pid(), SIGTERM);
    EXPECT_TRUE(exitedWithZero(app.waitExit(10s)));
  }
}

TEST(AppProcess, APortTakenBeforeLaunchLeavesItRunning) {
  RUN_IN_PRIVATE_NAMESPACE();
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(58188);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 4), 0);

  test::TempDir home;
  App app(home);
  ASSERT_TRUE(app.waitUntilReady()) << app.log();
  // It says so, and goes on without the agent endpoint.
  EXPECT_TRUE(waitFor([&] { return app.logged("MCP Agent Server listener failed: "); }, 20s)) << app.log();
  EXPECT_FALSE(app.logged("MCP Agent Server listening on 127.0.0.1:")) << app.log();
  EXPECT_TRUE(isRunning(app.pid())) << app.log();
  ::kill(app.pid(), SIGTERM);
  EXPECT_TRUE(exitedWithZero(app.waitExit(10s))) << app.log();
  ::close(taken);
}

TEST(AppProcess, OutputToAPipeWithoutAReaderDoesNotEndIt) {
  RUN_IN_PRIVATE_NAMESPACE();
  test::TempDir home;
  AppOptions options;
  options.outputToClosedPipe = true;
  App app(home, options);
  ASSERT_TRUE(waitUntilSettled(app.pid()));
  EXPECT_TRUE(isRunning(app.pid())) << describe(app.waitExit(0ms));
  ::kill(app.pid(), SIGTERM);
  const auto status = app.waitExit(10s);
  EXPECT_TRUE(exitedWithZero(status)) << describe(status);
}

TEST(AppProcess, LeftAloneItUsesAtMostOneTickOfCpuInTenSeconds) {
  RUN_IN_PRIVATE_NAMESPACE();
  test::TempDir home;
  App app(home);
  ASSERT_TRUE(app.waitUntilReady()) << app.log();
  const long before = cpuTicks(app.pid());
  std::this_thread::sleep_for(10s);
  const long after = cpuTicks(app.pid());
  const std::string rss = statusField(app.pid(), "VmRSS");
  std::cout << "idle for 10 s: " << (after - before) << " tick(s) of CPU (" << ::sysconf(_SC_CLK_TCK)
            << " per second); resident memory" << rss << "; " << cpuTicks(app.pid()) << " ticks since start\n";
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's own background thread wakes ten times a second in every
  // process it watches, so the idle figure is its, not ours.
  std::cout << "idle CPU not checked under ThreadSanitizer\n";
#else
  EXPECT_LE(after - before, 1);
#endif
  ::kill(app.pid(), SIGTERM);
  EXPECT_TRUE(exitedWithZero(app.waitExit(10s)));
}

}  // namespace
