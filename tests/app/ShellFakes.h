/*
 * Fakes for the shell's seams that record what the shell asks of them, for tests that drive the
 * whole shell. FakeStatusItem and FakeAgentServer append named steps to a shared Recorder and keep
 * the callbacks the shell hands them, so a test can fire them later. The Recorder's mutex lets
 * steps arrive from other threads while a test reads them. FakeShellWindows gives a plain label as
 * the dashboard and counts settings-tab selections. Each fake holds only a reference to its
 * Recorder, so the Recorder must outlive it.
 */
#pragma once
// Recording stand-ins for the pieces the shell places.
#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QtWidgets/QLabel>

#include "app/ShellSeams.h"

namespace quorvane::test {

// Every step the fakes see, in order; written from the clean-up thread too.
class Recorder {
 public:
  void add(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  // Returns a copy taken under the lock, so callers can scan it while other threads keep adding.
  std::vector<std::string> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  bool has(const std::string& step) const {
    // Works on a snapshot, so a step added after the copy is not seen.
    auto all = steps();
    return std::find(all.begin(), all.end(), step) != all.end();
  }
  std::size_t count(const std::string& step) const {
    auto all = steps();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), step));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    steps_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

// The product's name in place of the dashboard; no settings window.
class FakeShellWindows final : public ShellWindows {
 public:
  QWidget* makeMainDashboardView(std::function<void()> openSettingsWindow) override {
    openSettings = std::move(openSettingsWindow);
    auto* placeholder = new QLabel(QStringLiteral("Quorvane"));
    placeholder->setTextFormat(Qt::PlainText);
    return placeholder;
  }
  void selectSettingsTab() override { ++settingsTabSelections; }
  QWidget* makeSettingsRootView() override { return nullptr; }
  std::function<void()> openSettings;
  int settingsTabSelections = 0;
};

class FakeStatusItem final : public StatusItem {
 public:
  explicit FakeStatusItem(Recorder& recorder) : recorder_(recorder) {}
  void setup() override { recorder_.add("status.setup"); }
  void teardown() override { recorder_.add("status.teardown"); }
  void setOnOpenDashboard(std::function<void()> callback) override { openDashboard = std::move(callback); }
  void setOnOpenSettings(std::function<void()> callback) override { openSettings = std::move(callback); }
  std::function<void()> openDashboard;
  std::function<void()> openSettings;

 private:
  Recorder& recorder_;
};

class FakeAgentServer final : public AgentServerControl {
 public:
  explicit FakeAgentServer(Recorder& recorder) : recorder_(recorder) {}
  std::optional<std::string> failure;
  std::function<void()> whenStarting;
  // The port is recorded first, so a start that throws still leaves its step; whenStarting runs
  // before the failure check, and a set failure surfaces as std::runtime_error from the coroutine.
  asio::awaitable<void> start(int port) override {
    recorder_.add("agent.start:" + std::to_string(port));
    if (whenStarting) whenStarting();
    if (failure) throw std::runtime_error(*failure);
    co_return;
  }
  asio::awaitable<void> stop() override {
    recorder_.add("agent.stop");
    co_return;
  }
  AgentServerStatus* status() override { return nullptr; }

 private:
  Recorder& recorder_;
};

}  // namespace quorvane::test
