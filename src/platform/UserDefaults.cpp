#include "platform/UserDefaults.h"

#include "platform/Base64.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

class FileDefaults final : public UserDefaults {
 public:
  explicit FileDefaults(std::filesystem::path file) : file_(std::move(file)) {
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
    } catch (const std::exception&) {
      return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    // A name of its own for every write: two stores over the same file (or
    // two processes) must never write into each other's temporary file.
    std::string temp = file_.string() + ".tmp.XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t written = 0;
    while (written < text.size()) {
      const auto n = ::write(fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
      }
      written += static_cast<std::size_t>(n);
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced || ::rename(temp.c_str(), file_.c_str()) != 0) {
      ::unlink(temp.c_str());
      return false;
    }
    // Make the rename itself durable.
    const auto dir = file_.parent_path().empty() ? std::filesystem::path(".") : file_.parent_path();
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
    return true;
  }

 private:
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

void UserDefaults::store(const std::string& key, std::optional<nlohmann::json> value) {
  std::lock_guard lock(mutex_);
  if (value) {
    values_[key] = std::move(*value);
  } else {
    values_.erase(key);
  }
  lastWriteOk_ = persist(values_);
}

bool UserDefaults::has(const std::string& key) const { return raw(key).has_value(); }
void UserDefaults::remove(const std::string& key) { store(key, std::nullopt); }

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

void UserDefaults::setString(const std::string& key, const std::string& value) { store(key, nlohmann::json(value)); }
void UserDefaults::setBool(const std::string& key, bool value) { store(key, nlohmann::json(value)); }
void UserDefaults::setNumber(const std::string& key, double value) { store(key, nlohmann::json(value)); }
void UserDefaults::setStringList(const std::string& key, const std::vector<std::string>& value) {
  store(key, nlohmann::json(value));
}
void UserDefaults::setData(const std::string& key, const Bytes& value) {
  store(key, nlohmann::json{{kDataTag, base64Encode(value)}});
}

bool UserDefaults::lastWriteSucceeded() const {
  std::lock_guard lock(mutex_);
  return lastWriteOk_;
}

}  // namespace quorvane
