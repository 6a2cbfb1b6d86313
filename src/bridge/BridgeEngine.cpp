#include "bridge/BridgeEngine.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <exception>

#include "discovery/CoreDeviceMonitor.h"
#include "discovery/NetworkReachabilityMonitor.h"
#include "model/LocalizationManager.h"
#include "model/QuorvaneLogger.h"
#include "platform/ChildProcess.h"
#include "platform/Executors.h"
#include "platform/ToolPaths.h"
#include "platform/UserDefaults.h"

namespace quorvane {
namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// An empty UDID says nothing about which phone a profile is: two hand-made
// profiles without one are not the same device.
bool sameUDID(const std::string& udid, const std::string& other) { return !udid.empty() && udid == other; }

}  // namespace

// One re-route. The wait runs on an I/O-context timer; cancelling marks the
// job and cuts the wait short, and the job looks at the mark only when its
// wait ends: a later path change never interrupts a re-route under way. The
// person's stops do: once the job re-routes, it leaves alone every bridge
// stopped since, and a stop-all ends it.
struct BridgeEngine::RecoveryJob {
  explicit RecoveryJob(std::chrono::milliseconds delay) : timer(std::make_shared<asio::steady_timer>(ioContext(), delay)) {}

  void cancel() {
    cancelled = true;
    // The timer belongs to the I/O thread; its cancel is handed there.
    asio::post(ioContext(), [timer = timer] { timer->cancel(); });
  }

  // A stop identifies a bridge by profile id or UDID, as the lookups do.
  bool stoppedSinceItBegan(const PairedDevice& device) const {
    return std::any_of(stoppedIdentifiers.begin(), stoppedIdentifiers.end(), [&](const std::string& identifier) {
      return identifier == device.id || sameUDID(identifier, device.udid);
    });
  }

  bool cancelled = false;
  std::shared_ptr<asio::steady_timer> timer;
  bool endedByStopAll = false;
  std::vector<std::string> stoppedIdentifiers;
};

BridgeEngine::NetworkHooks BridgeEngine::NetworkHooks::of(NetworkReachabilityMonitor& monitor) {
  NetworkHooks hooks;
  hooks.isConnected = [&monitor] { return monitor.isConnected().get(); };
  hooks.isVPNActive = [&monitor] { return monitor.isVPNActive().get(); };
  hooks.installPathChangeHandler = [&monitor](std::function<void()> handler) {
    monitor.onNetworkPathChanged = std::move(handler);
  };
  return hooks;
}

BridgeEngine& BridgeEngine::shared() {
  // Never destroyed: sessions may still hand work back while the process exits.
  static auto* engine = new BridgeEngine(Dependencies{});
  return *engine;
}

BridgeEngine::BridgeEngine(Dependencies dependencies)
    : defaults_(dependencies.defaults ? std::move(dependencies.defaults) : UserDefaults::standard()),
      deviceMonitor_(dependencies.deviceMonitor ? *dependencies.deviceMonitor : CoreDeviceMonitor::shared()),
      network_(std::move(dependencies.network)),
      sessionEnvironment_(std::move(dependencies.sessionEnvironment)),
      networkRecoveryDelay_(dependencies.networkRecoveryDelay),
      pkillTimeLimit_(dependencies.pkillTimeLimit) {
  if (!network_.isConnected || !network_.isVPNActive || !network_.installPathChangeHandler) {
    auto standard = NetworkHooks::of(NetworkReachabilityMonitor::shared());
    if (!network_.isConnected) network_.isConnected = std::move(standard.isConnected);
    if (!network_.isVPNActive) network_.isVPNActive = std::move(standard.isVPNActive);
    if (!network_.installPathChangeHandler) {
      network_.installPathChangeHandler = std::move(standard.installPathChangeHandler);
    }
  }
  // Sessions record discovered ports in the same list the engine reads.
  if (!sessionEnvironment_.deviceMonitor) sessionEnvironment_.deviceMonitor = &deviceMonitor_;
  setupNetworkAutoRecovery();
  installDeviceMonitorHooks();
}

BridgeEngine::~BridgeEngine() {
  if (networkRecoveryTask_) networkRecoveryTask_->cancel();
}

// --- lookups -----------------------------------------------------------------

std::shared_ptr<DeviceBridgeSession> BridgeEngine::session(const std::string& identifier) const {
  const auto& sessions = activeSessions.get();
  if (auto it = sessions.find(identifier); it != sessions.end()) return it->second;
  for (const auto& [key, candidate] : sessions) {
    if (sameUDID(identifier, candidate->device->udid)) return candidate;
  }
  return nullptr;
}

bool BridgeEngine::isBridgeLive(const std::string& identifier) const {
  auto found = session(identifier);
  return found && found->state->isLive();
}

BridgeState BridgeEngine::bridgeState(const std::string& identifier) const {
  auto found = session(identifier);
  return found ? found->state.get() : BridgeState::off();
}

bool BridgeEngine::isBridgeStarting(const std::string& identifier) const {
  return startingDeviceIDs->count(identifier) > 0 || bridgeState(identifier).kind() == BridgeState::Kind::pairing;
}

std::optional<std::string> BridgeEngine::bridgeStatusStep(const std::string& identifier) const {
  const auto current = bridgeState(identifier);
  if (const auto* pairing = current.asPairing()) return pairing->step;
  if (startingDeviceIDs->count(identifier) > 0) return text("bridge.step_probing_relay");
  return std::nullopt;
}

BridgeTelemetry BridgeEngine::telemetryFor(const std::string& identifier) const {
  auto found = session(identifier);
  return found ? found->telemetry.get() : BridgeTelemetry{};
}

bool BridgeEngine::isLocallyVisible(const std::string& udid) const {
  return !udid.empty() && deviceMonitor_.locallyVisibleBonjourUDIDs->count(udid) > 0;
}

bool BridgeEngine::isListed(const std::string& id) const {
  const auto& devices = deviceMonitor_.devices.get();
  return std::any_of(devices.begin(), devices.end(), [&](const PairedDevice& d) { return d.id == id; });
}

bool BridgeEngine::isSameNetworkDetected() const {
  return activeDevice->has_value() && isLocallyVisible((*activeDevice)->udid);
}

bool BridgeEngine::checkSameNetworkConflict(const std::string& remoteIP) const {
  if (isSameNetworkDetected()) return true;
  if (network_.isVPNActive()) return false;
  return startsWith(remoteIP, "192.168.") || startsWith(remoteIP, "10.") || startsWith(remoteIP, "172.");
}

std::string BridgeEngine::text(const char* key) const { return LocalizationManager::shared().t(key); }

// --- start -------------------------------------------------------------------

asio::awaitable<void> BridgeEngine::startBridge(PairedDevice device) {
  const std::string id = device.id;
  const std::string label = device.name + " (" + id + ")";

  if (startingDeviceIDs->count(id) > 0) {
    logInfo("Bridge start already in progress for " + label + "; ignoring duplicate trigger");
    co_return;
  }
  if (auto it = activeSessions->find(id);
      it != activeSessions->end() && it->second->state->kind() != BridgeState::Kind::off) {
    logInfo("Bridge already active or pairing for " + label);
    co_return;
  }

  startingDeviceIDs.modify([&](auto& ids) { ids.insert(id); });
  if (deviceErrorMessages->count(id) > 0) deviceErrorMessages.modify([&](auto& texts) { texts.erase(id); });
  const bool listedAtStart = isListed(id);

  if (isLocallyVisible(device.udid)) {
    logInfo("[" + device.name + "] Same-network device detected on local Bonjour; bypassed proxy for direct Xcode debugging.");
    co_await excludeSameNetworkDeviceIfNeeded(device.udid);
    const auto reason = text("bridge.err_same_lan");
    deviceErrorMessages.modify([&](auto& texts) { texts[id] = reason; });
    startingDeviceIDs.modify([&](auto& ids) { ids.erase(id); });
    co_return;
  }

  // At most one bridge per phone: an older route to the same UDID goes first.
  const SessionMap snapshot = activeSessions.get();
  for (const auto& [key, older] : snapshot) {
    if (key == id || !sameUDID(device.udid, older->device->udid)) continue;
    logInfo("Stopping previous bridge session for same physical UDID " + device.udid + " before starting new route");
    co_await older->stop();
    eraseSessionIfCurrent(older);
  }

  const int portOffset = static_cast<int>(activeSessions->size());
  auto created = DeviceBridgeSession::create(device, portOffset, sessionEnvironment_);
  activeSessions.modify([&](auto& sessions) { sessions[id] = created; });
  state.set(BridgeState::pairing(text("bridge.step_starting_relay")));
  activeDevice.set(device);

  const bool live = co_await created->start();

  auto it = activeSessions->find(id);
  const bool stillHeld = it != activeSessions->end() && it->second == created;
  // The profile was deleted while its bridge started: nothing on screen can
  // stop it any more, and its relays and records would stay for good.
  const bool profileGone = listedAtStart && !isListed(id);
  if (live && stillHeld && profileGone) {
    logInfo("[" + device.name + "] Device profile was removed while its bridge started; stopping the bridge.");
    co_await created->stop();
    eraseSessionIfCurrent(created);
  } else if (live && stillHeld) {
    if (deviceErrorMessages->count(id) > 0) deviceErrorMessages.modify([&](auto& texts) { texts.erase(id); });
  } else {
    if (!live) {
      if (const auto* failure = created->state->asError()) {
        const auto reason = failure->message;
        deviceErrorMessages.modify([&](auto& texts) { texts[id] = reason; });
      }
    } else {
      // A stop took this session out while it started, yet it went live:
      // nobody could reach it any more, so it must not keep running.
      co_await created->stop();
    }
    eraseSessionIfCurrent(created);
  }

  updateGlobalState();
  persistActiveBridgeIDs();
  startingDeviceIDs.modify([&](auto& ids) { ids.erase(id); });
}

void BridgeEngine::eraseSessionIfCurrent(const std::shared_ptr<DeviceBridgeSession>& target) {
  auto it = activeSessions->find(target->id());
  if (it == activeSessions->end() || it->second != target) return;
  activeSessions.modify([&](auto& sessions) { sessions.erase(target->id()); });
}

// --- stop --------------------------------------------------------------------

asio::awaitable<void> BridgeEngine::stopAndRemove(std::shared_ptr<DeviceBridgeSession> target) {
  co_await target->stop();
  eraseSessionIfCurrent(target);
  updateGlobalState();
}

asio::awaitable<void> BridgeEngine::stopBridge(std::string identifier) {
  // Noted before anything is awaited: a re-route that gets to this bridge
  // meanwhile must not bring it back.
  for (const auto& reroute : reroutes_) reroute->stoppedIdentifiers.push_back(identifier);
  co_await stopBridge(std::move(identifier), true);
}

asio::awaitable<void> BridgeEngine::stopBridge(std::string identifier, bool persistRemoval) {
  if (auto found = session(identifier)) co_await stopAndRemove(found);
  if (persistRemoval) persistActiveBridgeIDs();
}

asio::awaitable<void> BridgeEngine::stopAllBridges() { co_await stopAllBridgesInternal(false); }

asio::awaitable<void> BridgeEngine::stopBridge() { co_await stopAllBridgesInternal(false); }

asio::awaitable<void> BridgeEngine::stopAllBridgesForTermination() { co_await stopAllBridgesInternal(true); }

asio::awaitable<void> BridgeEngine::stopAllBridgesInternal(bool preserveSavedIDs) {
  logInfo("Stopping all active Quorvane bridges...");
  cancelNetworkRecovery();
  endReroutes();

  // A start may add its session while the others are being stopped; it is
  // stopped as well, so clearing the map never leaves a bridge running that
  // nobody can reach.
  std::set<std::shared_ptr<DeviceBridgeSession>> stopped;
  for (;;) {
    std::vector<std::shared_ptr<DeviceBridgeSession>> pending;
    for (const auto& [key, candidate] : activeSessions.get()) {
      if (!stopped.count(candidate)) pending.push_back(candidate);
    }
    if (pending.empty()) break;
    for (auto& candidate : pending) {
      co_await candidate->stop();
      stopped.insert(candidate);
    }
  }

  activeSessions.set({});
  updateGlobalState();
  if (!preserveSavedIDs) persistActiveBridgeIDs();

  // Leftover proxy registrations of earlier runs end here too; only our own
  // user's, since as root a bare pattern would end other users' as well.
  ProcessSpec spec{ToolPaths::current().pkill, {"-U", std::to_string(::getuid()), "-f", "dns-sd -P"},
                   ProcessSpec::Output::discard};
  if (!spec.path.empty()) (void)runProcessSync(std::move(spec), pkillTimeLimit_);

  logInfo("All Quorvane bridges stopped successfully");
}

void BridgeEngine::terminateAllChildProcessesSynchronously() {
  cancelNetworkRecovery();
  endReroutes();
  // A copy: a session's termination must not change what is being walked.
  const SessionMap sessions = activeSessions.get();
  for (const auto& [key, candidate] : sessions) candidate->terminateChildProcessesSynchronously();
}

// --- saved list and overall state ---------------------------------------------

std::optional<std::vector<std::string>> BridgeEngine::savedActiveBridgeIDs() const {
  return defaults_->stringList(activeBridgeIDsStorageKey);
}

void BridgeEngine::persistActiveBridgeIDs() {
  std::vector<std::string> ids;
  for (const auto& [key, candidate] : activeSessions.get()) {
    if (candidate->state->isLive()) ids.push_back(candidate->id());
  }
  defaults_->setStringList(activeBridgeIDsStorageKey, ids);
}

void BridgeEngine::updateGlobalState() {
  std::shared_ptr<DeviceBridgeSession> mirrored;
  for (const auto& [key, candidate] : activeSessions.get()) {
    if (candidate->state->isLive()) {
      mirrored = candidate;
      break;
    }
  }
  if (!mirrored && !activeSessions->empty()) mirrored = activeSessions->begin()->second;

  if (mirrored) {
    state.set(mirrored->state.get());
    activeDevice.set(mirrored->device.get());
    telemetry.set(mirrored->telemetry.get());
  } else {
    state.set(BridgeState::off());
    activeDevice.set(std::nullopt);
    telemetry.set(BridgeTelemetry{});
  }
}

// --- restore, exclusion, rescan ------------------------------------------------

asio::awaitable<void> BridgeEngine::restoreActiveBridgesOnLaunch() {
  // Read once: the starts below rewrite the list.
  const auto saved = savedActiveBridgeIDs();
  if (!saved || saved->empty()) co_return;
  const std::vector<PairedDevice> profiles = deviceMonitor_.devices.get();

  for (const auto& id : *saved) {
    auto profile = std::find_if(profiles.begin(), profiles.end(), [&](const PairedDevice& p) { return p.id == id; });
    if (profile == profiles.end()) continue;
    if (isLocallyVisible(profile->udid)) {
      logInfo("[" + profile->name +
              "] Same local Wi-Fi detected on launch; skipping remote proxy so Xcode uses direct connection.");
      continue;
    }
    logInfo("Restoring previously active bridge for " + profile->name + " (" + profile->id + ")");
    PairedDevice device = *profile;
    co_await startBridge(std::move(device));
  }
}

asio::awaitable<void> BridgeEngine::excludeSameNetworkDeviceIfNeeded(std::string udid) {
  std::vector<std::shared_ptr<DeviceBridgeSession>> matches;
  for (const auto& [key, candidate] : activeSessions.get()) {
    if (sameUDID(udid, candidate->device->udid)) matches.push_back(candidate);
  }
  for (auto& match : matches) {
    logInfo("[" + match->device->name +
            "] Detected on same local Wi-Fi; excluding remote proxy and switching to direct connection.");
    co_await stopBridge(match->id(), false);
  }
}

asio::awaitable<void> BridgeEngine::rescanPorts(std::string identifier) {
  if (auto found = session(identifier); found && found->state->isLive()) {
    co_await found->rescanTunnelPorts();
    updateGlobalState();
    co_return;
  }
  const std::vector<PairedDevice> profiles = deviceMonitor_.devices.get();
  for (const auto& profile : profiles) {
    if (profile.id == identifier || sameUDID(identifier, profile.udid)) {
      PairedDevice device = profile;
      co_await startBridge(std::move(device));
      co_return;
    }
  }
}

// --- hooks and network recovery -------------------------------------------------

void BridgeEngine::installDeviceMonitorHooks() {
  std::weak_ptr<int> alive = alive_;
  deviceMonitor_.onLocalDeviceSeen = [this, alive](const std::string& udid) {
    postToMain([this, alive, udid] {
      if (alive.lock()) queueSameNetworkExclusion(udid);
    });
  };
  // The periodic device scan stays out of the way of a live bridge.
  deviceMonitor_.isBridgeActive = [this, alive] { return alive.lock() && state->isLive(); };
  // Our proxy records replay the phone's identity: the scan must know them to
  // never take one of them for the phone itself.
  deviceMonitor_.liveProxyRegistrations = [this, alive] {
    std::vector<CoreDeviceMonitor::ProxyRegistration> ours;
    if (!alive.lock()) return ours;
    for (const auto& [id, session] : activeSessions.get()) {
      if (!session) continue;
      for (const auto& registration : session->proxyRegistrations()) {
        ours.push_back({registration.instanceName, registration.port});
      }
    }
    return ours;
  };
}

void BridgeEngine::queueSameNetworkExclusion(const std::string& udid) {
  pendingExclusions_.push_back(udid);
  if (exclusionsRunning_) return;
  exclusionsRunning_ = true;
  asio::co_spawn(mainExecutor(), runSameNetworkExclusions(alive_), asio::detached);
}

// The phones seen on the local network are excluded one after another, in
// the order they were seen, never side by side.
asio::awaitable<void> BridgeEngine::runSameNetworkExclusions(std::weak_ptr<int> alive) {
  while (alive.lock() && !pendingExclusions_.empty()) {
    const std::string udid = std::move(pendingExclusions_.front());
    pendingExclusions_.pop_front();
    try {
      co_await excludeSameNetworkDeviceIfNeeded(udid);
    } catch (...) {
      // Nothing of an exclusion may end the process, nor hold up the next one.
    }
  }
  if (alive.lock()) exclusionsRunning_ = false;
}

void BridgeEngine::setupNetworkAutoRecovery() {
  std::weak_ptr<int> alive = alive_;
  network_.installPathChangeHandler([this, alive] {
    // May be called on any thread: only queue the work for the main thread.
    postToMain([this, alive] {
      if (alive.lock()) scheduleNetworkRecovery();
    });
  });
}

void BridgeEngine::cancelNetworkRecovery() {
  if (auto job = std::exchange(networkRecoveryTask_, nullptr)) job->cancel();
}

void BridgeEngine::endReroutes() {
  for (const auto& reroute : reroutes_) reroute->endedByStopAll = true;
}

void BridgeEngine::scheduleNetworkRecovery() {
  // Without sessions there is nothing to re-route, and a recovery already
  // waiting stays as it is.
  if (activeSessions->empty()) return;
  cancelNetworkRecovery();
  auto job = std::make_shared<RecoveryJob>(networkRecoveryDelay_);
  networkRecoveryTask_ = job;
  std::weak_ptr<int> alive = alive_;
  asio::co_spawn(mainExecutor(), runNetworkRecovery(alive, job), asio::detached);
}

asio::awaitable<void> BridgeEngine::runNetworkRecovery(std::weak_ptr<int> alive, std::shared_ptr<RecoveryJob> job) {
  try {
    co_await job->timer->async_wait(asio::use_awaitable);
  } catch (...) {
    // Cut short by a cancel; the mark below decides.
  }
  // Cancellation counts only up to here: a recovery that has begun re-routing
  // runs to its end.
  if (job->cancelled || !alive.lock()) co_return;
  try {
    if (!network_.isConnected()) co_return;

    std::vector<PairedDevice> devices;
    for (const auto& [key, candidate] : activeSessions.get()) devices.push_back(candidate->device.get());
    if (devices.empty()) co_return;

    logInfo("Network path / en0 IP changed; automatically checking " + std::to_string(devices.size()) +
            " active bridge(s)...");
    reroutes_.insert(job);
    struct Leave {
      std::set<std::shared_ptr<RecoveryJob>>& reroutes;
      std::shared_ptr<RecoveryJob> job;
      ~Leave() { reroutes.erase(job); }
    } leave{reroutes_, job};
    for (auto& device : devices) {
      // Looked at again after every wait: the person may stop meanwhile.
      if (job->endedByStopAll) break;
      if (job->stoppedSinceItBegan(device)) continue;
      co_await stopBridge(device.id, false);
      if (job->endedByStopAll) break;
      if (job->stoppedSinceItBegan(device)) continue;
      if (isLocallyVisible(device.udid)) {
        logInfo("[" + device.name +
                "] Same local Wi-Fi detected after network change; excluding remote proxy for direct Xcode connection.");
        continue;
      }
      co_await startBridge(device);
    }
  } catch (...) {
    // A detached job must never let an exception end the process.
  }
}

}  // namespace quorvane
