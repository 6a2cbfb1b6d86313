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

}  // namespace quorvane::test
