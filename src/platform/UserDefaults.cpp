#include "platform/UserDefaults.h"

#include "platform/Base64.h"
#include "platform/SystemLog.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorvane {
namespace {

constexpr const char* kDataTag = "$data";

bool nestingWithin(const nlohmann::json& root, std::size_t limit) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    if (depth > limit) return false;
    for (const auto& child : *value) pending.emplace_back(&child, depth + 1);
  }
  return true;
}

class InMemoryDefaults final : public UserDefaults {
 protected:
  bool persist(const nlohmann::json&) override { return true; }
};

std::string failedStep(const char* step, int error) { return std::string(step) + ": " + std::strerror(error); }

class FileDefaults final : public UserDefaults {
 public:
  explicit FileDefaults(std::filesystem::path file) : file_(std::move(file)) {
    removeStaleTemporaryFiles();
    std::string text;
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return;  // a fresh store
    bool readAll = fd >= 0;
    if (fd >= 0) {
      char buffer[65536];
      for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readAll = false;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd);
    }
    auto parsed = readAll ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
    if (parsed.is_object() && nestingWithin(parsed, UserDefaults::maxNestingDepth)) {
      loadInitial(std::move(parsed));
    } else {
      // The next write would replace the file: keep it aside for the user,
      // without overwriting one kept aside earlier.
      keepAside();
    }
  }

 protected:
  bool persist(const nlohmann::json& all) override {
    std::string text;
    try {
      text = all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
      noteWriteFailure(std::string("encoding the values: ") + e.what());
      return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    std::string temp;
    const int fd = createLockedTemporaryFile(temp);
    if (fd < 0) return false;
    auto fail = [&](const char* step, int error) {
      noteWriteFailure(failedStep(step, error));
      ::unlink(temp.c_str());
      ::close(fd);
      return false;
    };
    std::size_t written = 0;
    while (written < text.size()) {
      const auto n = ::write(fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("writing the temporary file", errno);
      if (n == 0) return fail("writing the temporary file", EIO);
      written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("flushing the temporary file", errno);
    // Renamed while still locked, so a store opened meanwhile never takes it
    // for the leftover of a killed write.
    if (::rename(temp.c_str(), file_.c_str()) != 0) return fail("replacing the file", errno);
    ::close(fd);
    // Make the rename itself durable.
    const auto dir = file_.parent_path().empty() ? std::filesystem::path(".") : file_.parent_path();
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
    return true;
  }

 protected:
  std::string location() const override { return file_.string(); }

 private:
  // Every write's temporary file is named this and six letters or digits.
  std::string temporaryPrefix() const { return file_.filename().string() + ".tmp."; }

  // A temporary file of its own for this write, locked until it is renamed
  // or removed; -1 after noting why there is none. A name of its own for
  // every write: two stores over the same file (or two processes) must never
  // write into each other's temporary file.
  int createLockedTemporaryFile(std::string& temp) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      temp = file_.string() + ".tmp.XXXXXX";
      const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
      if (fd < 0) {
        noteWriteFailure(failedStep("creating a temporary file beside it", errno));
        return -1;
      }
      // Where the file system cannot lock, no store removes the file either.
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      // A store opened between the creation and the lock may have taken the
      // file for a leftover and removed it: then this write needs another.
      struct stat st {};
      if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
      ::close(fd);
    }
    noteWriteFailure("creating a temporary file beside it: removed again each time before it could be written");
    return -1;
  }

  // A write killed half-way leaves its temporary file behind. One that no
  // write holds locked any more is such a leftover: its contents never
  // replaced the file, so removing it loses nothing the store ever held.
  void removeStaleTemporaryFiles() {
    const auto dir = file_.parent_path().empty() ? std::filesystem::path(".") : file_.parent_path();
    const std::string prefix = temporaryPrefix();
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) return;
      const std::string name = it->path().filename().string();
      if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
      if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
        continue;
      }
      const std::string path = it->path().string();
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0) continue;
      struct stat held {};
      if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Only the file that was checked: the name may have been renamed away
        // and taken again by a new write since it was opened.
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
          ::unlink(path.c_str());
        }
      }
      ::close(fd);
    }
  }

  void keepAside() {
    for (int n = 0; n < 1000; ++n) {
      const std::string aside = file_.string() + ".unreadable" + (n ? "." + std::to_string(n) : std::string());
      if (::renameat2(AT_FDCWD, file_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return;
      if (errno == EEXIST) continue;
      if (errno != EINVAL) return;
      // The file system cannot refuse to replace: check first instead.
      std::error_code ec;
      if (std::filesystem::exists(aside, ec) || ec) continue;
      ::rename(file_.c_str(), aside.c_str());
      return;
    }
  }

  std::filesystem::path file_;
};

std::mutex& reporterMutex() {
  static auto* m = new std::mutex();
  return *m;
}
UserDefaults::WriteReporter& reporterSlot() {
  static auto* slot = new UserDefaults::WriteReporter();
  return *slot;
}

void reportWrite(bool failing, const std::string& message) {
  UserDefaults::WriteReporter reporter;
  {
    std::lock_guard lock(reporterMutex());
    reporter = reporterSlot();
  }
  if (reporter) {
    reporter(failing, message);
  } else {
    systemLogWritePlain(failing ? SystemLogType::error : SystemLogType::info, message);
  }
}

std::mutex& standardMutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::shared_ptr<UserDefaults>& standardSlot() {
  static auto* slot = new std::shared_ptr<UserDefaults>();
  return *slot;
}

}  // namespace

std::filesystem::path UserDefaults::defaultFilePath() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir && *user->pw_dir == '/') {
    // Without HOME, the account's home rather than a folder every user can write to.
    base = std::filesystem::path(user->pw_dir) / ".config";
  } else {
    base = "/tmp";
  }
  return base / "quorvane" / "defaults.json";
}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  std::lock_guard lock(standardMutex());
  auto& slot = standardSlot();
  if (!slot) slot = makeFile(defaultFilePath());
  return slot;
}

std::shared_ptr<UserDefaults> UserDefaults::replaceStandard(std::shared_ptr<UserDefaults> store) {
  std::lock_guard lock(standardMutex());
  return std::exchange(standardSlot(), std::move(store));
}

std::shared_ptr<UserDefaults> UserDefaults::makeInMemory() { return std::make_shared<InMemoryDefaults>(); }

std::shared_ptr<UserDefaults> UserDefaults::makeFile(std::filesystem::path file) {
  return std::make_shared<FileDefaults>(std::move(file));
}

void UserDefaults::loadInitial(nlohmann::json all) {
  std::lock_guard lock(mutex_);
  values_ = std::move(all);
}

std::optional<nlohmann::json> UserDefaults::raw(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || it->is_null()) return std::nullopt;
  return *it;
}

UserDefaults::WriteReporter UserDefaults::setWriteReporter(WriteReporter reporter) {
  std::lock_guard lock(reporterMutex());
  return std::exchange(reporterSlot(), std::move(reporter));
}

bool UserDefaults::store(const std::string& key, std::optional<nlohmann::json> value) {
  std::optional<std::pair<bool, std::string>> report;
  bool ok = false;
  {
    std::lock_guard lock(mutex_);
    if (value) {
      values_[key] = std::move(*value);
    } else {
      values_.erase(key);
    }
    failureReason_.clear();
    ok = persist(values_);
    const bool wasFailing = lastFailure_.has_value();
    if (ok) {
      lastFailure_.reset();
    } else {
      lastFailure_ = location() + ": " + (failureReason_.empty() ? std::string("the write failed") : failureReason_);
    }
    // A store that cannot write fails at every change: one line for the
    // whole run, and one when it ends.
    if (!ok && !wasFailing) {
      report.emplace(true, "Could not save the settings to " + *lastFailure_ +
                               ". Changes from now on are held in memory only, until a save works again.");
    } else if (ok && wasFailing) {
      report.emplace(false, "Settings are saved to " + location() + " again.");
    }
  }
  if (report) reportWrite(report->first, report->second);
  return ok;
}

bool UserDefaults::has(const std::string& key) const { return raw(key).has_value(); }
bool UserDefaults::remove(const std::string& key) { return store(key, std::nullopt); }

std::optional<std::string> UserDefaults::string(const std::string& key) const {
  auto v = raw(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> UserDefaults::boolean(const std::string& key) const {
  auto v = raw(key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  return std::nullopt;
}

std::optional<double> UserDefaults::number(const std::string& key) const {
  auto v = raw(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::vector<std::string>> UserDefaults::stringList(const std::string& key) const {
  auto v = raw(key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<Bytes> UserDefaults::data(const std::string& key) const {
  auto v = raw(key);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find(kDataTag);
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return base64DecodeStrict(it->get<std::string>());
}

std::optional<std::string> UserDefaults::jsonText(const std::string& key) const {
  auto v = raw(key);
  if (!v) return std::nullopt;
  try {
    return v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool UserDefaults::setString(const std::string& key, const std::string& value) {
  return store(key, nlohmann::json(value));
}
bool UserDefaults::setBool(const std::string& key, bool value) { return store(key, nlohmann::json(value)); }
bool UserDefaults::setNumber(const std::string& key, double value) { return store(key, nlohmann::json(value)); }
bool UserDefaults::setStringList(const std::string& key, const std::vector<std::string>& value) {
  return store(key, nlohmann::json(value));
}
bool UserDefaults::setData(const std::string& key, const Bytes& value) {
  return store(key, nlohmann::json{{kDataTag, base64Encode(value)}});
}

bool UserDefaults::lastWriteSucceeded() const {
  std::lock_guard lock(mutex_);
  return !lastFailure_;
}

std::optional<std::string> UserDefaults::lastWriteFailure() const {
  std::lock_guard lock(mutex_);
  return lastFailure_;
}

}  // namespace quorvane
