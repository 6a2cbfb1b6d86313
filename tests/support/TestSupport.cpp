/*
 * Helpers the tests share: temporary folders and files, counts read from /proc of this process's
 * descriptors, threads and child processes, an inheritable loopback listener, a decimal-comma
 * locale, and two ways to steer the main and I/O threads. The /proc readers open a directory,
 * count or parse its entries and skip what they cannot read, so a process that vanishes mid-scan
 * is simply left out. IoThreadHold and its posted task share one State through a shared_ptr, a
 * mutex and a condition variable, which keeps the handshake valid whichever side finishes first.
 */
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "platform/ChildProcess.h"
#include "platform/Executors.h"

namespace quorvane::test {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place through pattern.data() and creates the folder
  // with owner-only access, so path_ is taken from pattern only after it succeeded.
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
  // Never fall back to a shared folder: the destructor removes everything in it.
  if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path writeScript(const std::filesystem::path& file, const std::string& body) {
  writeFile(file, "#!/bin/bash\n" + body);
  // Owner read, write and execute plus read and execute for group and others, i.e. mode 0755, so
  // the script can be run directly.
  std::filesystem::permissions(file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  return file;
}

std::string readFile(const std::filesystem::path& file) {
  // A missing or unreadable file leaves the stream empty and yields an empty string rather than an
  // error.
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void writeFile(const std::filesystem::path& file, const std::string& text) {
  // Missing parent folders are created first; an existing file is truncated and rewritten.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// Returns the compile-time QUORVANE_FAKES_DIR path.
std::filesystem::path fakesDir() { return QUORVANE_FAKES_DIR; }

int openDescriptorCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (auto* entry = ::readdir(dir)) {
      // Skips the "." and ".." entries.
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    --count;  // the directory stream itself
  }
  return count;
}

namespace {
// Children of this process as (pid, state letter), read from /proc.
std::vector<std::pair<int, char>> scanChildren() {
  std::vector<std::pair<int, char>> children;
  const int self = ::getpid();
  if (DIR* dir = ::opendir("/proc")) {
    while (auto* entry = ::readdir(dir)) {
      // Non-numeric entries such as "self" give 0 from atoi and are skipped.
      const int pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
      std::string line;
      std::getline(stat, line);
      // The command name in parentheses may itself contain ')' or spaces, so the last ')' is
      // searched; "1234 (a (b)) Z 999 ..." gives state Z and parent 999. A process gone before its
      // stat was read leaves an empty line and is skipped.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      // close + 2 skips the ") " so the state letter is the first field read.
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      int ppid = 0;
      rest >> state >> ppid;
      if (ppid == self) children.emplace_back(pid, state);
    }
    ::closedir(dir);
  }
  return children;
}
}  // namespace

std::vector<int> zombieChildren() {
  std::vector<int> zombies;
  for (const auto& [pid, state] : scanChildren()) {
    if (state == 'Z') zombies.push_back(pid);
  }
  return zombies;
}

std::vector<int> childProcesses() {
  std::vector<int> children;
  for (const auto& [pid, state] : scanChildren()) children.push_back(pid);
  return children;
}

int threadCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (auto* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

InheritableListener::~InheritableListener() {
  if (fd >= 0) ::close(fd);
}

std::unique_ptr<InheritableListener> openInheritableListener() {
  auto listener = std::make_unique<InheritableListener>();
  // No SOCK_CLOEXEC, so a child started by exec inherits the descriptor.
  listener->fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener->fd < 0) return nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The zeroed port lets the kernel choose a free one; only loopback is bound.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct stat info {};
  if (::bind(listener->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener->fd, 4) != 0 || ::fstat(listener->fd, &info) != 0) {
    // On failure the unique_ptr is destroyed, and its destructor closes the socket.
    return nullptr;
  }
  // The inode from fstat matches the "socket:[N]" text that reading the /proc fd link of this
  // socket shows.
  listener->link = "socket:[" + std::to_string(info.st_ino) + "]";
  return listener;
}

std::map<std::string, std::string> descriptorTable(int pid) {
  std::map<std::string, std::string> table;
  std::error_code ec;
  // With the error_code overload, an exited or unreadable process yields an empty map instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    // A link that cannot be read maps to an empty string.
    table[entry.path().filename().string()] = std::filesystem::read_symlink(entry.path(), linkError).string();
  }
  return table;
}

std::optional<std::locale> decimalCommaLocale() {
  auto tryNames = []() -> std::optional<std::locale> {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
      try {
        return std::locale(name);
      } catch (const std::runtime_error&) {
      }
    }
    return std::nullopt;
  };
  // An installed locale wins; compiling is tried only when none of the four names loads.
  if (auto installed = tryNames()) return installed;
  // Compiled at most once per process; the folder goes when the process ends
  // (the C library reads it again whenever the locale is made global).
  static const std::unique_ptr<TempDir> compiled = []() -> std::unique_ptr<TempDir> {
    // Without the de_DE source there is nothing to compile, and the static stays null for the rest
    // of the process.
    if (!std::filesystem::exists("/usr/share/i18n/locales/de_DE")) return nullptr;
    auto dir = std::make_unique<TempDir>();
    for (const char* tool : {"/usr/bin/localedef", "/bin/localedef"}) {
      if (!std::filesystem::exists(tool)) continue;
      const auto result = runProcessSync({tool, {"-i", "de_DE", "-f", "UTF-8", (*dir / "de_DE.UTF-8").string()}},
                                         std::chrono::seconds(60));
      // A run counts only if it started and left the compiled locale folder behind; otherwise the
      // next tool path is tried.
      if (result.started && std::filesystem::exists(*dir / "de_DE.UTF-8")) return dir;
    }
    return nullptr;
  }();
  if (!compiled) return std::nullopt;
  ::setenv("LOCPATH", compiled->path().c_str(), 1);
  // LOCPATH is overwritten on every call so the C library finds the compiled folder before the
  // names are tried again.
  return tryNames();
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  // Delegates entirely to runMainUntil and returns its result.
  return runMainUntil(pred, timeout);
}

struct IoThreadHold::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
};

IoThreadHold::IoThreadHold() : state_(std::make_shared<State>()) {
  // The task captures the shared State, so it stays valid after the IoThreadHold is gone; the I/O
  // thread then sits in this task until released is set.
  asio::post(ioContext(), [state = state_] {
    std::unique_lock lock(state->mutex);
    state->holding = true;
    state->changed.notify_all();
    state->changed.wait(lock, [&] { return state->released; });
  });
  std::unique_lock lock(state_->mutex);
  // The constructor returns only once the I/O thread is inside the task, so the hold is already in
  // force when the test continues.
  state_->changed.wait(lock, [&] { return state_->holding; });
}

IoThreadHold::~IoThreadHold() {
  // Joining first keeps the releaser thread, which uses this, from outliving the object; release()
  // after it is harmless if the thread already released.
  if (releaser_.joinable()) releaser_.join();
  release();
}

void IoThreadHold::releaseWhen(std::function<bool()> condition) {
  releaser_ = std::thread([this, condition = std::move(condition)] {
    // The 30 s limit keeps the I/O thread from being held forever when the condition never holds.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    release();
  });
}

void IoThreadHold::release() {
  // Setting the flag under the mutex keeps the waiting task from missing the notification between
  // its check and its wait.
  std::lock_guard lock(state_->mutex);
  state_->released = true;
  state_->changed.notify_all();
}

void drainMain() {
  // The flag is shared so the posted handler still has valid storage if it runs after this call
  // returned on the 30 s time-out.
  auto reached = std::make_shared<bool>(false);
  postToMain([reached] { *reached = true; });
  runMainUntil([&] { return *reached; }, std::chrono::seconds(30));
}

}  // namespace quorvane::test
