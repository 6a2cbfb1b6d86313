#pragma once
// A value with change subscribers, owned by the main thread: the new value is
// stored first, then every subscriber is told, so a subscriber that reads the
// value sees the new one. Destroying the subscription handle unsubscribes.
#include <cassert>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>
#include <cstdint>

namespace quorvane {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }
  explicit operator bool() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

template <typename T>
class Published {
 public:
  using Observer = std::function<void(const T&)>;

  Published() : core_(std::make_shared<Core>()) {}
  explicit Published(T initial) : core_(std::make_shared<Core>()) { core_->value = std::move(initial); }
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return core_->value; }
  const T& operator*() const { return core_->value; }
  const T* operator->() const { return &core_->value; }

  // Stores and notifies, also when the value is unchanged.
  void set(T value) {
    core_->value = std::move(value);
    notify();
  }
  // Stores and notifies only when the value differs.
  bool setIfChanged(T value) {
    if (core_->value == value) return false;
    set(std::move(value));
    return true;
  }
  // Changes the value in place, then notifies.
  template <typename F>
  void modify(F&& change) {
    change(core_->value);
    notify();
  }

  // Const: observing never changes the value, so read-only holders may subscribe.
  [[nodiscard]] Subscription subscribe(Observer observer) const {
    const auto key = core_->nextKey++;
    core_->observers.emplace(key, std::make_shared<Observer>(std::move(observer)));
    std::weak_ptr<Core> weak = core_;
    return Subscription([weak, key] {
      if (auto core = weak.lock()) core->observers.erase(key);
    });
  }

  std::size_t subscriberCount() const { return core_->observers.size(); }

 private:
  struct Core {
    T value{};
    std::map<std::uint64_t, std::shared_ptr<Observer>> observers;
    std::uint64_t nextKey = 0;
  };

  void notify() {
    // A subscriber may unsubscribe itself or others while being told.
    auto core = core_;
    std::vector<std::pair<std::uint64_t, std::weak_ptr<Observer>>> snapshot;
    snapshot.reserve(core->observers.size());
    for (auto& [key, observer] : core->observers) snapshot.emplace_back(key, observer);
    for (auto& [key, weak] : snapshot) {
      if (!core->observers.count(key)) continue;
      if (auto observer = weak.lock()) (*observer)(core->value);
    }
  }

  std::shared_ptr<Core> core_;
};

}  // namespace quorvane
