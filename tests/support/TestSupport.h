#pragma once
// Small helpers shared by the tests.
#include <chrono>
#include <filesystem>
#include <functional>
#include <locale>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::test {

// A fresh directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes an executable script (first line "#!/bin/bash" added) and returns its path.
std::filesystem::path writeScript(const std::filesystem::path& file, const std::string& body);
std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& text);

// The directory of the recorded fake tools (tests/fakes).
std::filesystem::path fakesDir();

// Number of open descriptors of this process.
int openDescriptorCount();
// Children of this process that are zombies.
std::vector<int> zombieChildren();
// Children of this process, whatever their state.
std::vector<int> childProcesses();
// Threads of this process.
int threadCount();

// A listening loopback socket opened without close-on-exec, as Asio opens the
// relays' sockets, with the link text its descriptor shows in /proc.
struct InheritableListener {
  int fd = -1;
  std::string link;  // "socket:[inode]"
  ~InheritableListener();
};
std::unique_ptr<InheritableListener> openInheritableListener();
// A process's descriptor table: descriptor number to link target.
std::map<std::string, std::string> descriptorTable(int pid);

// A locale whose decimal separator is a comma. When none is installed it is
// compiled from the system's locale sources into a private folder (LOCPATH);
// none when that is not possible either.
std::optional<std::locale> decimalCommaLocale();

// Runs the main context until pred holds; fails the current test on time-out.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Keeps the I/O thread busy in a task of its own from construction until
// release() (or destruction): meanwhile no timer of the I/O context fires and
// nothing it completes reaches the main thread, however long the test takes.
// Nothing the test does meanwhile may wait for the I/O thread.
class IoThreadHold {
 public:
  IoThreadHold();
  ~IoThreadHold();
  IoThreadHold(const IoThreadHold&) = delete;
  IoThreadHold& operator=(const IoThreadHold&) = delete;
  void release();
  // Releases from a thread of its own as soon as `condition` holds (at the
  // latest after 30 s), for a main thread that is about to wait for the I/O
  // thread itself. The condition is read on that thread.
  void releaseWhen(std::function<bool()> condition);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread releaser_;
};

// Runs the main context until everything queued on it so far has run.
void drainMain();

}  // namespace quorvane::test
