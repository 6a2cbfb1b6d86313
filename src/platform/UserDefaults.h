#pragma once
// The user defaults store: the only configuration of the application. Values
// keep their type (text, flag, number, list of texts, data). The standard store
// is one JSON file per user under $XDG_CONFIG_HOME (else ~/.config)/quorvane/,
// replaced atomically on every change. Opening a file store removes the
// temporary files that writes killed half-way left beside it. Safe from any
// thread.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

using Bytes = std::vector<std::uint8_t>;

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  // The process-wide store. Tests put an in-memory store in its place.
  static std::shared_ptr<UserDefaults> standard();
  static std::shared_ptr<UserDefaults> replaceStandard(std::shared_ptr<UserDefaults> store);
  static std::shared_ptr<UserDefaults> makeInMemory();
  static std::shared_ptr<UserDefaults> makeFile(std::filesystem::path file);
  // $XDG_CONFIG_HOME/quorvane/defaults.json, else ~/.config/quorvane/defaults.json.
  static std::filesystem::path defaultFilePath();

  bool has(const std::string& key) const;
  bool remove(const std::string& key);

  // Each reader yields no value when the key is missing or holds another type,
  // except boolean(), which also reads a number (non-zero is true).
  std::optional<std::string> string(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;
  std::optional<std::vector<std::string>> stringList(const std::string& key) const;
  std::optional<Bytes> data(const std::string& key) const;
  // Whatever is stored, as JSON text (data as the store keeps it): for a value
  // no typed reader above accepts.
  std::optional<std::string> jsonText(const std::string& key) const;

  // Each setter (and remove) returns whether the change reached the backing
  // file. A change that did not is still held, and read back, in memory.
  bool setString(const std::string& key, const std::string& value);
  bool setBool(const std::string& key, bool value);
  bool setNumber(const std::string& key, double value);
  bool setStringList(const std::string& key, const std::vector<std::string>& value);
  bool setData(const std::string& key, const Bytes& value);

  // A file whose values nest deeper than this is set aside like an unreadable
  // one: copying or writing such a value would recurse off the stack.
  static constexpr std::size_t maxNestingDepth = 64;

  // False when the last write to the backing file failed.
  bool lastWriteSucceeded() const;
  // Where and why the last write failed; none when it succeeded.
  std::optional<std::string> lastWriteFailure() const;

  // Told when the writes of a store start failing, once for a whole run of
  // failed writes, and once when a write works again: `failing`, and a line
  // naming the file and the reason. Called on the writing thread, outside the
  // store's lock. Without a reporter the line goes to the system log.
  using WriteReporter = std::function<void(bool failing, const std::string& message)>;
  // Process-wide; returns the reporter it replaces.
  static WriteReporter setWriteReporter(WriteReporter reporter);

 protected:
  UserDefaults() = default;
  // Persists the whole map; called with the lock held. A failing persist may
  // say why through noteWriteFailure().
  virtual bool persist(const nlohmann::json& all) = 0;
  void loadInitial(nlohmann::json all);
  // With the lock held (from persist).
  void noteWriteFailure(std::string reason) { failureReason_ = std::move(reason); }
  // Where the values are kept, for the reports.
  virtual std::string location() const { return "the settings store"; }

 private:
  std::optional<nlohmann::json> raw(const std::string& key) const;
  bool store(const std::string& key, std::optional<nlohmann::json> value);

  mutable std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();
  std::string failureReason_;
  std::optional<std::string> lastFailure_;
};

}  // namespace quorvane
