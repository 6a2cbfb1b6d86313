#include "platform/DnsSd.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

namespace quorvane {
namespace {

// A null C string becomes nullopt rather than an empty string, so a missing field stays
// distinguishable from an empty one.
std::optional<std::string> text(const char* value) {
  if (!value) return std::nullopt;
  return std::string(value);
}

// ---------------------------------------------------------------------------
// The system's service.

// Owns the service reference and the callback it was created with; the
// reference's context points here, so both live until the reference is gone.
template <typename Reply>
class SystemOperation final : public DnsSdOperation {
 public:
  explicit SystemOperation(std::function<void(const Reply&)> callback) : callback_(std::move(callback)) {}
  ~SystemOperation() override {
    if (ref_) DNSServiceRefDeallocate(ref_);
  }
  SystemOperation(const SystemOperation&) = delete;
  SystemOperation& operator=(const SystemOperation&) = delete;

  // Without a reference, socketFD reports -1 and processResult returns kDnsSdErrorUnknown instead
  // of passing a null reference to the library.
  int socketFD() const override { return ref_ ? DNSServiceRefSockFD(ref_) : -1; }
  DnsSdError processResult() override { return ref_ ? DNSServiceProcessResult(ref_) : kDnsSdErrorUnknown; }

  // The create call writes the new reference through refSlot; hasRef then tells whether it
  // actually did.
  DNSServiceRef* refSlot() { return &ref_; }
  bool hasRef() const { return ref_ != nullptr; }

  // Called from inside the C library: nothing may propagate out of it.
  void deliver(const Reply& reply) noexcept {
    try {
      if (callback_) callback_(reply);
    } catch (...) {
    }
  }

 private:
  DNSServiceRef ref_ = nullptr;
  std::function<void(const Reply&)> callback_;
};

// The context is the SystemOperation pointer given in startSystemOperation, cast back to the
// browse type. The try block is needed because building the strings can throw, and nothing may
// propagate into the C library.
void DNSSD_API onBrowseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                             DNSServiceErrorType errorCode, const char* serviceName, const char* regtype,
                             const char* replyDomain, void* context) {
  try {
    DnsSdBrowseReply reply{flags, interfaceIndex, errorCode, text(serviceName), text(regtype), text(replyDomain)};
    static_cast<SystemOperation<DnsSdBrowseReply>*>(context)->deliver(reply);
  } catch (...) {
  }
}

void DNSSD_API onResolveReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                              DNSServiceErrorType errorCode, const char* fullName, const char* hostTarget,
                              uint16_t port, uint16_t txtLen, const unsigned char* txtRecord, void* context) {
  try {
    DnsSdResolveReply reply;
    reply.flags = flags;
    reply.interfaceIndex = interfaceIndex;
    reply.error = errorCode;
    reply.fullName = text(fullName);
    reply.hostTarget = text(hostTarget);
    // The port stays in network byte order as the library delivers it; ScriptedDnsSd::resolved
    // applies htons so scripted replies match.
    reply.portNetworkOrder = port;
    // The TXT bytes are copied only for a non-null pointer with a non-zero length; otherwise the
    // vector stays empty.
    if (txtRecord && txtLen > 0) reply.txtRecord.assign(txtRecord, txtRecord + txtLen);
    static_cast<SystemOperation<DnsSdResolveReply>*>(context)->deliver(reply);
  } catch (...) {
  }
}

void DNSSD_API onRecordReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                             DNSServiceErrorType errorCode, const char* fullName, uint16_t rrtype, uint16_t rrclass,
                             uint16_t rdlen, const void* rdata, uint32_t ttl, void* context) {
  try {
    DnsSdRecordReply reply;
    reply.flags = flags;
    reply.interfaceIndex = interfaceIndex;
    reply.error = errorCode;
    reply.fullName = text(fullName);
    reply.rrtype = rrtype;
    reply.rrclass = rrclass;
    // A null pointer leaves rdata as nullopt, while a non-null pointer with rdlen 0 gives an empty
    // vector, so the two cases stay apart.
    if (rdata) {
      const auto* bytes = static_cast<const std::uint8_t*>(rdata);
      reply.rdata.emplace(bytes, bytes + rdlen);
    }
    reply.ttl = ttl;
    static_cast<SystemOperation<DnsSdRecordReply>*>(context)->deliver(reply);
  } catch (...) {
  }
}

// The caller's slot is cleared first, so it ends up empty on any failure. It receives the
// operation only when create reports success and a reference was written. On failure, made is
// destroyed here, which deallocates any reference it did receive.
template <typename Reply, typename Create>
DnsSdError startSystemOperation(std::function<void(const Reply&)> callback, std::unique_ptr<DnsSdOperation>& operation,
                                Create&& create) {
  operation.reset();
  auto made = std::make_unique<SystemOperation<Reply>>(std::move(callback));
  const DnsSdError error = create(made->refSlot(), made.get());
  if (error != kDnsSdNoError || !made->hasRef()) return error;
  operation = std::move(made);
  return kDnsSdNoError;
}

class SystemDnsSd final : public DnsSd {
 public:
  DnsSdError browse(std::uint32_t flags, std::uint32_t interfaceIndex, const std::string& regtype,
                    const std::string& domain, BrowseCallback callback,
                    std::unique_ptr<DnsSdOperation>& operation) override {
    // The lambda captures by reference, which holds because startSystemOperation calls it
    // synchronously, while the strings are still alive.
    return startSystemOperation<DnsSdBrowseReply>(std::move(callback), operation, [&](DNSServiceRef* ref, void* ctx) {
      return DNSServiceBrowse(ref, flags, interfaceIndex, regtype.c_str(), domain.c_str(), onBrowseReply, ctx);
    });
  }

  DnsSdError resolve(std::uint32_t flags, std::uint32_t interfaceIndex, const std::string& name,
                     const std::string& regtype, const std::string& domain, ResolveCallback callback,
                     std::unique_ptr<DnsSdOperation>& operation) override {
    return startSystemOperation<DnsSdResolveReply>(std::move(callback), operation, [&](DNSServiceRef* ref, void* ctx) {
      return DNSServiceResolve(ref, flags, interfaceIndex, name.c_str(), regtype.c_str(), domain.c_str(),
                               onResolveReply, ctx);
    });
  }

  DnsSdError queryRecord(std::uint32_t flags, std::uint32_t interfaceIndex, const std::string& fullName,
                         std::uint16_t rrtype, std::uint16_t rrclass, RecordCallback callback,
                         std::unique_ptr<DnsSdOperation>& operation) override {
    return startSystemOperation<DnsSdRecordReply>(std::move(callback), operation, [&](DNSServiceRef* ref, void* ctx) {
      return DNSServiceQueryRecord(ref, flags, interfaceIndex, fullName.c_str(), rrtype, rrclass, onRecordReply, ctx);
    });
  }
};

// Each call empties the caller's slot, drops the callback unused and reports that the service is
// not running.
class UnavailableDnsSd final : public DnsSd {
 public:
  DnsSdError browse(std::uint32_t, std::uint32_t, const std::string&, const std::string&, BrowseCallback,
                    std::unique_ptr<DnsSdOperation>& operation) override {
    operation.reset();
    return kDnsSdErrorServiceNotRunning;
  }
  DnsSdError resolve(std::uint32_t, std::uint32_t, const std::string&, const std::string&, const std::string&,
                     ResolveCallback, std::unique_ptr<DnsSdOperation>& operation) override {
    operation.reset();
    return kDnsSdErrorServiceNotRunning;
  }
  DnsSdError queryRecord(std::uint32_t, std::uint32_t, const std::string&, std::uint16_t, std::uint16_t,
                         RecordCallback, std::unique_ptr<DnsSdOperation>& operation) override {
    operation.reset();
    return kDnsSdErrorServiceNotRunning;
  }
};

// ---------------------------------------------------------------------------
// The scripted stand-in.

timespec toTimespec(std::chrono::steady_clock::time_point at) {
  // The result is used as an absolute CLOCK_MONOTONIC time, so steady_clock's epoch must match
  // that clock. For example, 5.25 s since the epoch gives tv_sec 5 and tv_nsec 250000000.
  const auto since = at.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec value{};
  value.tv_sec = static_cast<time_t>(seconds.count());
  value.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  if (value.tv_sec == 0 && value.tv_nsec == 0) value.tv_nsec = 1;  // zero would disarm the timer
  return value;
}

}  // namespace

// Every operation and its ScriptedDnsSd share this state through a shared_ptr. The counters are
// atomic, so liveOperations and blockingProcessCalls read them without mutex_.
struct ScriptedDnsSdState {
  std::atomic<int> live{0};
  std::atomic<int> blockingProcessCalls{0};
};

namespace {

template <typename Reply>
class ScriptedOperation final : public DnsSdOperation {
 public:
  using Batches = std::vector<ScriptedDnsSd::Batch<Reply>>;

  ScriptedOperation(std::shared_ptr<ScriptedDnsSdState> state, int timerFd, Batches batches,
                    std::function<void(const Reply&)> callback)
      : state_(std::move(state)),
        fd_(timerFd),
        started_(std::chrono::steady_clock::now()),
        batches_(std::move(batches)),
        callback_(std::move(callback)) {
    // The stable sort keeps batches with equal offsets in script order. For example, two batches
    // at 100 ms are delivered in the order they were written.
    std::stable_sort(batches_.begin(), batches_.end(), [](const auto& a, const auto& b) { return a.after < b.after; });
    // The increment here pairs with the decrement in the destructor, so liveOperations counts
    // operations not yet destroyed, including those whose script is used up.
    ++state_->live;
    armNext();
  }
  ~ScriptedOperation() override {
    ::close(fd_);
    --state_->live;
  }
  ScriptedOperation(const ScriptedOperation&) = delete;
  ScriptedOperation& operator=(const ScriptedOperation&) = delete;

  int socketFD() const override { return fd_; }

  // A zero-timeout poll checks whether the timer has fired. If it has not, the call is counted in
  // blockingProcessCalls and returns an error without running any callback.
  DnsSdError processResult() override {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) {
      ++state_->blockingProcessCalls;
      return kDnsSdErrorUnknown;
    }
    std::uint64_t expirations = 0;
    // The expiration count is not used; the read only clears the timerfd's readiness. With the
    // descriptor non-blocking, EAGAIN ends the loop as well.
    while (::read(fd_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    const auto now = std::chrono::steady_clock::now();
    // Every batch already due is delivered in one call. For example, with batches at 0, 100 and
    // 100 ms, a call at 150 ms after start delivers the second and third batches in order.
    while (next_ < batches_.size() && started_ + batches_[next_].after <= now) {
      for (const auto& reply : batches_[next_].replies) {
        if (callback_) callback_(reply);
      }
      ++next_;
    }
    armNext();
    return kDnsSdNoError;
  }

 private:
  void armNext() {
    itimerspec spec{};
    // While batches remain, the timer is armed at the absolute time started_ + after; an offset
    // already in the past fires at once. Once all batches are delivered, the zero spec disarms the
    // timer, so the descriptor never becomes readable again.
    if (next_ < batches_.size()) spec.it_value = toTimespec(started_ + batches_[next_].after);
    ::timerfd_settime(fd_, next_ < batches_.size() ? TFD_TIMER_ABSTIME : 0, &spec, nullptr);
  }

  std::shared_ptr<ScriptedDnsSdState> state_;
  int fd_;
  std::chrono::steady_clock::time_point started_;
  Batches batches_;
  std::size_t next_ = 0;
  std::function<void(const Reply&)> callback_;
};

}  // namespace

std::shared_ptr<DnsSd> DnsSd::system() {
  // The instance is allocated once and never deleted, so every caller gets the same service and
  // static destruction never tears it down.
  static auto* service = new std::shared_ptr<DnsSd>(std::make_shared<SystemDnsSd>());
  return *service;
}

// Unlike system(), each call returns a fresh instance.
std::shared_ptr<DnsSd> DnsSd::unavailable() { return std::make_shared<UnavailableDnsSd>(); }

ScriptedDnsSd::ScriptedDnsSd() : state_(std::make_shared<ScriptedDnsSdState>()) {}
ScriptedDnsSd::~ScriptedDnsSd() = default;

void ScriptedDnsSd::scriptBrowse(const std::string& regtype, const std::string& domain,
                                 Script<DnsSdBrowseReply> script) {
  std::lock_guard lock(mutex_);
  // A second script for the same key replaces the first.
  browses_[{regtype, domain}] = std::move(script);
}

void ScriptedDnsSd::scriptResolve(const std::string& name, const std::string& regtype, const std::string& domain,
                                  Script<DnsSdResolveReply> script) {
  std::lock_guard lock(mutex_);
  resolves_[{name, regtype, domain}] = std::move(script);
}

void ScriptedDnsSd::scriptQuery(const std::string& fullName, std::uint16_t rrtype, Script<DnsSdRecordReply> script) {
  std::lock_guard lock(mutex_);
  queries_[{fullName, rrtype}] = std::move(script);
}

// The checks run in this order: a scripted startError is returned first. A noOperation script then
// reports success but leaves the slot empty. Without a script, the operation gets no batches and
// its timer stays disarmed, but it still counts as live.
template <typename Reply>
DnsSdError ScriptedDnsSd::start(const std::optional<Script<Reply>>& script,
                                std::function<void(const Reply&)> callback,
                                std::unique_ptr<DnsSdOperation>& operation) {
  operation.reset();
  if (script && script->startError != kDnsSdNoError) return script->startError;
  if (script && script->noOperation) return kDnsSdNoError;
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  // When no timerfd can be made, the slot is already empty and the call reports
  // kDnsSdErrorUnknown.
  if (fd < 0) return kDnsSdErrorUnknown;
  operation = std::make_unique<ScriptedOperation<Reply>>(
      state_, fd, script ? script->batches : std::vector<Batch<Reply>>{}, std::move(callback));
  return kDnsSdNoError;
}

DnsSdError ScriptedDnsSd::browse(std::uint32_t flags, std::uint32_t interfaceIndex, const std::string& regtype,
                                 const std::string& domain, BrowseCallback callback,
                                 std::unique_ptr<DnsSdOperation>& operation) {
  std::optional<Script<DnsSdBrowseReply>> script;
  {
    std::lock_guard lock(mutex_);
    // The call is recorded before the lookup, so calls() also lists calls whose start fails.
    calls_.push_back({Call::Kind::browse, flags, interfaceIndex, regtype, regtype, domain, 0, 0});
    // The script is copied under the lock, so start runs without mutex_, and a later scriptBrowse
    // does not change an operation already started.
    if (auto it = browses_.find({regtype, domain}); it != browses_.end()) script = it->second;
  }
  return start(script, std::move(callback), operation);
}

DnsSdError ScriptedDnsSd::resolve(std::uint32_t flags, std::uint32_t interfaceIndex, const std::string& name,
                                  const std::string& regtype, const std::string& domain, ResolveCallback callback,
                                  std::unique_ptr<DnsSdOperation>& operation) {
  std::optional<Script<DnsSdResolveReply>> script;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({Call::Kind::resolve, flags, interfaceIndex, name, regtype, domain, 0, 0});
    if (auto it = resolves_.find({name, regtype, domain}); it != resolves_.end()) script = it->second;
  }
  return start(script, std::move(callback), operation);
}

DnsSdError ScriptedDnsSd::queryRecord(std::uint32_t flags, std::uint32_t interfaceIndex, const std::string& fullName,
                                      std::uint16_t rrtype, std::uint16_t rrclass, RecordCallback callback,
                                      std::unique_ptr<DnsSdOperation>& operation) {
  std::optional<Script<DnsSdRecordReply>> script;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({Call::Kind::queryRecord, flags, interfaceIndex, fullName, "", "", rrtype, rrclass});
    if (auto it = queries_.find({fullName, rrtype}); it != queries_.end()) script = it->second;
  }
  return start(script, std::move(callback), operation);
}

std::vector<ScriptedDnsSd::Call> ScriptedDnsSd::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int ScriptedDnsSd::liveOperations() const { return state_->live.load(); }
int ScriptedDnsSd::blockingProcessCalls() const { return state_->blockingProcessCalls.load(); }

DnsSdBrowseReply ScriptedDnsSd::added(const std::string& name, const std::string& regtype, const std::string& domain,
                                      std::uint32_t interfaceIndex) {
  // Flags of kDnsSdFlagsAdd mark an added service; removed() uses 0 for the same fields.
  return {kDnsSdFlagsAdd, interfaceIndex, kDnsSdNoError, name, regtype, domain};
}

DnsSdBrowseReply ScriptedDnsSd::removed(const std::string& name, const std::string& regtype,
                                        const std::string& domain, std::uint32_t interfaceIndex) {
  return {0, interfaceIndex, kDnsSdNoError, name, regtype, domain};
}

DnsSdResolveReply ScriptedDnsSd::resolved(const std::string& hostTarget, std::uint16_t port,
                                          const std::vector<std::string>& txtEntries) {
  DnsSdResolveReply reply;
  reply.hostTarget = hostTarget;
  reply.portNetworkOrder = htons(port);
  reply.txtRecord = txtRecord(txtEntries);
  return reply;
}

DnsSdRecordReply ScriptedDnsSd::addressRecord(const std::string& fullName, const std::string& ipv4) {
  DnsSdRecordReply reply;
  reply.flags = kDnsSdFlagsAdd;
  reply.fullName = fullName;
  reply.rrtype = kDnsSdTypeA;
  reply.rrclass = kDnsSdClassIN;
  // Scripted A records always carry class IN and a TTL of 120.
  reply.ttl = 120;
  in_addr address{};
  // An unparsable address gives an empty rdata vector, not nullopt, so a reply with zero-length
  // data can be scripted.
  if (::inet_pton(AF_INET, ipv4.c_str(), &address) == 1) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
    reply.rdata.emplace(bytes, bytes + 4);
  } else {
    reply.rdata.emplace();
  }
  return reply;
}

// Each entry is written as one length byte followed by its bytes, and entries longer than 255
// bytes are cut to 255. For example, {"a=1", "b"} gives 3 'a' '=' '1' 1 'b', and an empty entry
// gives a single 0 byte.
std::vector<std::uint8_t> ScriptedDnsSd::txtRecord(const std::vector<std::string>& entries) {
  std::vector<std::uint8_t> bytes;
  for (const auto& entry : entries) {
    const std::size_t length = std::min<std::size_t>(entry.size(), 255);
    bytes.push_back(static_cast<std::uint8_t>(length));
    bytes.insert(bytes.end(), entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(length));
  }
  return bytes;
}

}  // namespace quorvane
