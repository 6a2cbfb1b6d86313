#include "services/InMemoryServices.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>

#include "platform/Executors.h"
#include "platform/UserDefaults.h"
#include "services/SharedServices.h"

namespace quorvane {

// Prints which call was made and aborts, so a service used from another thread stops at once
// instead of racing on its unlocked state.
void requireMainThread(const char* call) {
  if (isMainThread()) return;
  std::fprintf(stderr, "InMemoryServices: %s called off the main thread\n", call);
  std::fflush(stderr);
  std::abort();
}

// --- Gate -------------------------------------------------------------------

asio::awaitable<void> Gate::wait() {
  // After open() the gate stays open for every later wait, because open_ is only ever set to true
  // here.
  if (open_) co_return;
  // The timer lives on the I/O context (the main executor may be Qt's, which
  // must never own I/O objects); the coroutine resumes on its own executor.
  auto timer = std::make_shared<asio::steady_timer>(ioContext(), asio::steady_timer::time_point::max());
  // A timer that expires at time_point::max() never fires by itself; only the cancel from open()
  // ends the wait, and as_tuple turns that cancellation into a returned value rather than a thrown
  // exception.
  waiters_.push_back(timer);
  // The coroutine keeps its own reference to the counter, so the decrement after resuming still
  // has a live target even if the Gate is gone by then.
  const std::shared_ptr<std::size_t> unfinished = unfinished_;
  ++*unfinished;
  co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  --*unfinished;
}

void Gate::open() {
  open_ = true;
  for (auto& timer : waiters_) {
    // Each cancel is posted to the I/O context that owns the timers rather than called from this
    // thread.
    asio::post(ioContext(), [timer] { timer->cancel(); });
  }
  waiters_.clear();
}

// --- device list -------------------------------------------------------------

InMemoryDeviceList::InMemoryDeviceList() : InMemoryDeviceList(UserDefaults::makeInMemory()) {}

InMemoryDeviceList::InMemoryDeviceList(std::shared_ptr<UserDefaults> store)
    : monitor_(std::make_unique<CoreDeviceMonitor>(std::move(store))) {
  // An empty store loads the sample profiles; a scene starts from nothing.
  monitor_->devices.set({});
}

Subscription InMemoryDeviceList::observe(ChangeHandler onChange) {
  requireMainThread("DeviceListService::observe");
  return observeAll(onChange, monitor_->devices, monitor_->isScanning, monitor_->locallyVisibleBonjourUDIDs);
}

asio::awaitable<void> InMemoryDeviceList::refreshDevices() {
  requireMainThread("DeviceListService::refreshDevices");
  calls.push_back("refreshDevices");
  // A refresh that arrives while one is scanning is still recorded in calls but returns at once;
  // only the first one waits on refreshGate.
  if (monitor_->isScanning.get()) co_return;
  monitor_->isScanning.set(true);
  co_await refreshGate.wait();
  monitor_->isScanning.set(false);
}

void InMemoryDeviceList::stopScan() {
  requireMainThread("DeviceListService::stopScan");
  calls.push_back("stopScan");
  monitor_->isScanning.set(false);
}

void InMemoryDeviceList::updateDeviceProfile(PairedDevice device) {
  requireMainThread("DeviceListService::updateDeviceProfile");
  // Entries such as "update:<id>" let a test check which calls were made and in what order.
  calls.push_back("update:" + device.id);
  monitor_->updateDeviceProfile(std::move(device));
}

void InMemoryDeviceList::removeDevice(std::string id) {
  requireMainThread("DeviceListService::removeDevice");
  calls.push_back("remove:" + id);
  monitor_->removeDevice(std::move(id));
}

PairedDevice InMemoryDeviceList::addCustomDevice(const std::string& name, const std::string& udid,
                                                 const std::string& coreDeviceIdentifier, const std::string& ip,
                                                 int port, VPNProviderType vpn) {
  requireMainThread("DeviceListService::addCustomDevice");
  calls.push_back("add:" + udid);
  return monitor_->addCustomDevice(name, udid, coreDeviceIdentifier, ip, port, vpn);
}

std::vector<PairedDevice> InMemoryDeviceList::addCustomDevice(const std::string& name, const std::string& udid,
                                                              const std::string& coreDeviceIdentifier,
                                                              const std::string& lanIP, const std::string& manualIP,
                                                              DeviceIPType activeType, int port, VPNProviderType vpn,
                                                              bool splitIfBothExist) {
  requireMainThread("DeviceListService::addCustomDevice");
  calls.push_back("add:" + udid);
  return monitor_->addCustomDevice(name, udid, coreDeviceIdentifier, lanIP, manualIP, activeType, port, vpn,
                                   splitIfBothExist);
}

void InMemoryDeviceList::splitDeviceIntoLANAndManual(std::string id) {
  requireMainThread("DeviceListService::splitDeviceIntoLANAndManual");
  calls.push_back("split:" + id);
  monitor_->splitDeviceIntoLANAndManual(std::move(id));
}

// --- bridges -----------------------------------------------------------------

InMemoryBridges::InMemoryBridges(DeviceListService& devices) : devices_(devices) {}

Subscription InMemoryBridges::observe(ChangeHandler onChange) {
  requireMainThread("BridgeService::observe");
  return observeAll(onChange, sessions_, state_, telemetry_, starting_, errors_);
}

void InMemoryBridges::setSession(const std::string& id, Session session) {
  sessions_.modify([&](auto& sessions) { sessions[id] = std::move(session); });
}

void InMemoryBridges::removeSession(const std::string& id) {
  sessions_.modify([&](auto& sessions) { sessions.erase(id); });
}

void InMemoryBridges::setOverall(BridgeState state, BridgeTelemetry telemetry) {
  // Forgetting the mirrored session makes mirroredTelemetry() return this overall telemetry.
  mirrored_.reset();
  publishOverall(std::move(state), std::move(telemetry));
}

void InMemoryBridges::publishOverall(BridgeState state, BridgeTelemetry telemetry) {
  // Telemetry is published before state, so it is already current when the state changes.
  telemetry_.set(std::move(telemetry));
  state_.set(std::move(state));
}

BridgeTelemetry InMemoryBridges::mirroredTelemetry() const {
  requireMainThread("BridgeService::mirroredTelemetry");
  // If the mirrored session has been removed, this falls back to the overall telemetry.
  if (mirrored_) {
    if (const auto it = sessions_->find(*mirrored_); it != sessions_->end()) return it->second.telemetry;
  }
  return telemetry_.get();
}

std::map<std::string, BridgeState> InMemoryBridges::sessionStates() const {
  requireMainThread("BridgeService::sessionStates");
  std::map<std::string, BridgeState> states;
  for (const auto& [id, session] : sessions_.get()) states.emplace(id, session.state);
  return states;
}

// The lookup tries the session id first, then the udid; an empty identifier is never matched
// against udids, so sessions without a udid are not found through it.
const InMemoryBridges::Session* InMemoryBridges::find(const std::string& identifier) const {
  const auto& sessions = sessions_.get();
  if (auto it = sessions.find(identifier); it != sessions.end()) return &it->second;
  if (identifier.empty()) return nullptr;
  for (const auto& [id, session] : sessions) {
    if (session.udid == identifier) return &session;
  }
  return nullptr;
}

bool InMemoryBridges::isBridgeLive(const std::string& identifier) const {
  requireMainThread("BridgeService::isBridgeLive");
  const auto* session = find(identifier);
  return session && session->state.isLive();
}

BridgeState InMemoryBridges::bridgeState(const std::string& identifier) const {
  requireMainThread("BridgeService::bridgeState");
  const auto* session = find(identifier);
  return session ? session->state : BridgeState::off();
}

std::optional<BridgeTelemetry> InMemoryBridges::sessionTelemetry(const std::string& identifier) const {
  requireMainThread("BridgeService::sessionTelemetry");
  const auto* session = find(identifier);
  if (!session) return std::nullopt;
  return session->telemetry;
}

void InMemoryBridges::refreshOverall() {
  const std::string* key = nullptr;
  const Session* mirrored = nullptr;
  // This picks the first live session in map order, or else the first session of any state. With
  // a(pairing) and b(active), b is mirrored; with a(pairing) and b(pairing), a is.
  for (const auto& [id, session] : sessions_.get()) {
    if (session.state.isLive()) {
      key = &id;
      mirrored = &session;
      break;
    }
    if (!mirrored) {
      key = &id;
      mirrored = &session;
    }
  }
  if (mirrored) {
    mirrored_ = *key;
    publishOverall(mirrored->state, mirrored->telemetry);
  } else {
    // With no sessions, the overall state becomes off and the mirror is cleared.
    setOverall(BridgeState::off());
  }
}

asio::awaitable<void> InMemoryBridges::startBridge(PairedDevice device) {
  requireMainThread("BridgeService::startBridge");
  started.push_back(device);
  const std::string id = device.id;
  // The device is always recorded in started, but a start already in progress, or a session in any
  // state but off, makes this call do nothing.
  if (starting_->count(id) > 0) co_return;
  if (const auto* held = find(id); held && held->state.kind() != BridgeState::Kind::off) co_return;

  starting_.modify([&](auto& ids) { ids.insert(id); });
  if (errors_->count(id) > 0) errors_.modify([&](auto& texts) { texts.erase(id); });
  // A device whose udid is visible over Bonjour on this machine fails with the same-LAN error and
  // gets no session.
  if (!device.udid.empty() && devices_.locallyVisibleBonjourUDIDs().count(device.udid) > 0) {
    const auto reason = L("bridge.err_same_lan");
    errors_.modify([&](auto& texts) { texts[id] = reason; });
    starting_.modify([&](auto& ids) { ids.erase(id); });
    co_return;
  }

  // The session exists in a pairing state while the gate is closed, so observers see the start in
  // progress.
  setSession(id, Session{device.udid, BridgeState::pairing(L("bridge.step_starting_relay")), {}});
  refreshOverall();
  co_await startGate.wait();

  // A test can choose the result through startOutcome; the default is active at the device's
  // effective IP on kDefaultDevicePort.
  const BridgeState outcome =
      startOutcome ? startOutcome(device) : BridgeState::active(device.effectiveIP(), kDefaultDevicePort);
  // If a stop removed the session during the wait, the outcome is dropped. A failed outcome
  // removes the session, and only an error outcome leaves a message in errors_.
  if (sessions_->count(id) > 0) {
    if (outcome.isLive()) {
      BridgeTelemetry figures;
      figures.startedAt = std::chrono::system_clock::now();
      setSession(id, Session{device.udid, outcome, figures});
    } else {
      removeSession(id);
      if (const auto* failure = outcome.asError()) {
        const auto reason = failure->message;
        errors_.modify([&](auto& texts) { texts[id] = reason; });
      }
    }
  }
  refreshOverall();
  // The id leaves starting_ only after the overall state reflects the outcome.
  starting_.modify([&](auto& ids) { ids.erase(id); });
}

asio::awaitable<void> InMemoryBridges::stopBridge(std::string identifier) {
  requireMainThread("BridgeService::stopBridge");
  stopped.push_back(identifier);
  // The session is looked up only after the gate opens, so the stop acts on the sessions present
  // at that moment and matches by id or by non-empty udid.
  co_await stopGate.wait();
  std::string key;
  for (const auto& [id, session] : sessions_.get()) {
    if (id == identifier || (!identifier.empty() && session.udid == identifier)) {
      key = id;
      break;
    }
  }
  // An identifier that matches nothing removes nothing, but the overall state is still refreshed.
  if (!key.empty()) removeSession(key);
  refreshOverall();
}

asio::awaitable<void> InMemoryBridges::stopAllBridges() {
  requireMainThread("BridgeService::stopAllBridges");
  stopped.push_back("*");
  co_await stopGate.wait();
  // The same as stopAllBridgesForTermination except for the marker recorded in stopped ("*"
  // against "*terminate").
  sessions_.set({});
  refreshOverall();
}

asio::awaitable<void> InMemoryBridges::stopAllBridgesForTermination() {
  requireMainThread("BridgeService::stopAllBridgesForTermination");
  stopped.push_back("*terminate");
  co_await stopGate.wait();
  sessions_.set({});
  refreshOverall();
}

asio::awaitable<void> InMemoryBridges::restoreActiveBridgesOnLaunch() {
  requireMainThread("BridgeService::restoreActiveBridgesOnLaunch");
  ++restoreCalls;
  co_return;
}

// --- mesh VPN ----------------------------------------------------------------

Subscription InMemoryMeshVPN::observe(ChangeHandler onChange) {
  requireMainThread("MeshVPNService::observe");
  return observeAll(onChange, peers_, scanning_);
}

std::optional<VPNProviderType> InMemoryMeshVPN::providerOfPeer(const VPNPeer& peer) const {
  requireMainThread("MeshVPNService::providerOfPeer");
  // The peer's provider comes from the test-filled providers map, keyed by peer id; an unknown
  // peer yields none.
  if (auto it = providers.find(peer.id); it != providers.end()) return it->second;
  return std::nullopt;
}

asio::awaitable<void> InMemoryMeshVPN::refreshAllPeers() {
  requireMainThread("MeshVPNService::refreshAllPeers");
  ++refreshCalls;
  if (scanning_.get()) co_return;
  scanning_.set(true);
  co_await refreshGate.wait();
  // The peers are replaced only when a test has set peersAfterRefresh; otherwise the list is left
  // as it was.
  if (peersAfterRefresh) peers_.set(*peersAfterRefresh);
  scanning_.set(false);
}

asio::awaitable<VPNProviderManager::DeviceProbeResult> InMemoryMeshVPN::probeTargetDevice(std::string ip,
                                                                                           int preferredPort) {
  requireMainThread("MeshVPNService::probeTargetDevice");
  probes.emplace_back(ip, preferredPort);
  co_await probeGate.wait();
  if (auto it = probeResults.find(ip); it != probeResults.end()) co_return it->second;
  // Without a preset result for the IP, the probe reports the device offline on the preferred port
  // when that is positive; a port of 0 gives kDefaultDevicePort.
  co_return VPNProviderManager::DeviceProbeResult{false, false, preferredPort > 0 ? preferredPort : kDefaultDevicePort,
                                                  0, L("probe.offline")};
}

// --- path, agent status, login item -------------------------------------------

Subscription InMemoryNetworkPath::observe(ChangeHandler onChange) {
  requireMainThread("NetworkPathService::observe");
  return observeAll(onChange, description_);
}

Subscription InMemoryAgentStatus::observe(ChangeHandler onChange) {
  requireMainThread("AgentServerStatus::observe");
  return observeAll(onChange, running_);
}

std::optional<std::string> InMemoryLoginItem::registerApp() {
  // A preset failure makes both calls fail and leaves enabled unchanged.
  if (failure) return failure;
  enabled = true;
  return std::nullopt;
}

std::optional<std::string> InMemoryLoginItem::unregisterApp() {
  if (failure) return failure;
  enabled = false;
  return std::nullopt;
}

// --- the bundle --------------------------------------------------------------

namespace {

// Ownership goes to the caller, while out keeps a raw pointer so tests can reach the in-memory
// item directly.
std::unique_ptr<LoginItemService> makeLoginItem(InMemoryLoginItem*& out) {
  auto item = std::make_unique<InMemoryLoginItem>();
  out = item.get();
  return item;
}

}  // namespace

// The login-item service logs through a lambda that captures this and forwards to logger, which
// has its own in-memory defaults store.
InMemoryServices::InMemoryServices()
    : logger(UserDefaults::makeInMemory()),
      launchAtLogin(makeLoginItem(loginItem),
                    [this](LogLevel level, const std::string& message) { logger.log(level, std::nullopt, message); }) {
  network.setDescription(L("network.initializing"));
}

Services InMemoryServices::services() {
  // The pointers do not own anything and are valid only while this bundle lives; text is the
  // process-wide LocalizationManager.
  Services s;
  s.devices = &devices;
  s.bridges = &bridges;
  s.vpn = &vpn;
  s.network = &network;
  s.logger = &logger;
  s.text = &LocalizationManager::shared();
  s.launchAtLogin = &launchAtLogin;
  s.agentServer = &agentServer;
  return s;
}

}  // namespace quorvane
