#pragma once
// The few DNS Service Discovery calls the device monitor makes: browse for a
// service type, resolve one instance, query a host's address record, and for
// each of these operations its socket, the processing of its pending replies
// and its release.
//
// Callers drive an operation themselves: they poll its socket and call
// processResult() only when the socket is readable, because processing with
// nothing pending blocks in the real library. Replies reach the operation's
// callback on the thread that calls processResult(). Destroying an operation
// releases its service reference; its callback is never called afterwards.
//
// DnsSd::system() is the machine's service (on Linux avahi's compatibility
// library, which needs avahi-daemon at run time). ScriptedDnsSd answers from a
// script through real descriptors, so the caller's poll loop runs unchanged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quorvane {

// Error codes as the interface reports them; 0 is success.
using DnsSdError = std::int32_t;
inline constexpr DnsSdError kDnsSdNoError = 0;
inline constexpr DnsSdError kDnsSdErrorUnknown = -65537;
inline constexpr DnsSdError kDnsSdErrorServiceNotRunning = -65563;
// The flag of a reply that announces (rather than withdraws) something.
inline constexpr std::uint32_t kDnsSdFlagsAdd = 0x2;
inline constexpr std::uint16_t kDnsSdTypeA = 1;
inline constexpr std::uint16_t kDnsSdClassIN = 1;

// A text argument the library may hand over as a null pointer is absent here.
struct DnsSdBrowseReply {
  std::uint32_t flags = 0;
  std::uint32_t interfaceIndex = 0;
  DnsSdError error = kDnsSdNoError;
  std::optional<std::string> serviceName;
  std::optional<std::string> regtype;
  std::optional<std::string> replyDomain;
};

struct DnsSdResolveReply {
  std::uint32_t flags = 0;
  std::uint32_t interfaceIndex = 0;
  DnsSdError error = kDnsSdNoError;
  std::optional<std::string> fullName;
  std::optional<std::string> hostTarget;
  std::uint16_t portNetworkOrder = 0;  // as the library gives it
  std::vector<std::uint8_t> txtRecord; // raw: length-prefixed entries
};

struct DnsSdRecordReply {
  std::uint32_t flags = 0;
  std::uint32_t interfaceIndex = 0;
  DnsSdError error = kDnsSdNoError;
  std::optional<std::string> fullName;
  std::uint16_t rrtype = 0;
  std::uint16_t rrclass = 0;
  std::optional<std::vector<std::uint8_t>> rdata;
  std::uint32_t ttl = 0;
};

// One service reference.
class DnsSdOperation {
 public:
  virtual ~DnsSdOperation() = default;
  // The descriptor to poll for readability; -1 when there is none.
  virtual int socketFD() const = 0;
  // Delivers the pending replies to the callback on the calling thread.
  virtual DnsSdError processResult() = 0;
};

class DnsSd {
 public:
  using BrowseCallback = std::function<void(const DnsSdBrowseReply&)>;
  using ResolveCallback = std::function<void(const DnsSdResolveReply&)>;
  using RecordCallback = std::function<void(const DnsSdRecordReply&)>;

  virtual ~DnsSd() = default;

  // Each starts one operation. On success `operation` holds it; on failure the
  // error is returned and `operation` stays empty (an implementation may also
  // succeed without an operation, which callers treat as a failure). Any thread.
  virtual DnsSdError browse(std::uint32_t flags, std::uint32_t interfaceIndex, const std::string& regtype,
                            const std::string& domain, BrowseCallback callback,
                            std::unique_ptr<DnsSdOperation>& operation) = 0;
  virtual DnsSdError resolve(std::uint32_t flags, std::uint32_t interfaceIndex, const std::string& name,
                             const std::string& regtype, const std::string& domain, ResolveCallback callback,
                             std::unique_ptr<DnsSdOperation>& operation) = 0;
  virtual DnsSdError queryRecord(std::uint32_t flags, std::uint32_t interfaceIndex, const std::string& fullName,
                                 std::uint16_t rrtype, std::uint16_t rrclass, RecordCallback callback,
                                 std::unique_ptr<DnsSdOperation>& operation) = 0;

  // The machine's DNS-SD service; never destroyed.
  static std::shared_ptr<DnsSd> system();
  // A service that is not there: every operation fails to start.
  static std::shared_ptr<DnsSd> unavailable();
};

struct ScriptedDnsSdState;

// A stand-in that answers from a script. Every operation owns a timerfd that
// becomes readable when its next batch of replies is due, so a caller's poll
// waits for real and sees nothing before then. Unscripted operations start
// and never answer, like a network where nobody replies. Thread-safe.
class ScriptedDnsSd final : public DnsSd {
 public:
  // Replies that become pending `after` the operation started.
  template <typename Reply>
  struct Batch {
    std::chrono::milliseconds after{0};
    std::vector<Reply> replies;
  };

  // What the operation does for a key: fail at creation with `startError`,
  // succeed without handing out an operation, or answer in batches.
  template <typename Reply>
  struct Script {
    DnsSdError startError = kDnsSdNoError;
    bool noOperation = false;
    std::vector<Batch<Reply>> batches;
  };

  // One call made to the stand-in, in order.
  struct Call {
    enum class Kind { browse, resolve, queryRecord } kind;
    std::uint32_t flags = 0;
    std::uint32_t interfaceIndex = 0;
    std::string name;  // browse: the type; resolve: the instance; query: the full name
    std::string regtype;
    std::string domain;
    std::uint16_t rrtype = 0;
    std::uint16_t rrclass = 0;
  };

  ScriptedDnsSd();
  ~ScriptedDnsSd() override;

  void scriptBrowse(const std::string& regtype, const std::string& domain, Script<DnsSdBrowseReply> script);
  void scriptResolve(const std::string& name, const std::string& regtype, const std::string& domain,
                     Script<DnsSdResolveReply> script);
  void scriptQuery(const std::string& fullName, std::uint16_t rrtype, Script<DnsSdRecordReply> script);

  DnsSdError browse(std::uint32_t flags, std::uint32_t interfaceIndex, const std::string& regtype,
                    const std::string& domain, BrowseCallback callback,
                    std::unique_ptr<DnsSdOperation>& operation) override;
  DnsSdError resolve(std::uint32_t flags, std::uint32_t interfaceIndex, const std::string& name,
                     const std::string& regtype, const std::string& domain, ResolveCallback callback,
                     std::unique_ptr<DnsSdOperation>& operation) override;
  DnsSdError queryRecord(std::uint32_t flags, std::uint32_t interfaceIndex, const std::string& fullName,
                         std::uint16_t rrtype, std::uint16_t rrclass, RecordCallback callback,
                         std::unique_ptr<DnsSdOperation>& operation) override;

  std::vector<Call> calls() const;
  // Operations handed out and not yet destroyed.
  int liveOperations() const;
  // processResult() calls made while nothing was pending (the real library
  // would have blocked in them).
  int blockingProcessCalls() const;

  // Reply builders.
  static DnsSdBrowseReply added(const std::string& name, const std::string& regtype = "_remotepairing._tcp.",
                                const std::string& domain = "local.", std::uint32_t interfaceIndex = 2);
  static DnsSdBrowseReply removed(const std::string& name, const std::string& regtype = "_remotepairing._tcp.",
                                  const std::string& domain = "local.", std::uint32_t interfaceIndex = 2);
  static DnsSdResolveReply resolved(const std::string& hostTarget, std::uint16_t port,
                                    const std::vector<std::string>& txtEntries);
  // An A record; an address that is not dotted IPv4 gives empty data.
  static DnsSdRecordReply addressRecord(const std::string& fullName, const std::string& ipv4);
  // Length-prefixed entries; each entry is cut to 255 bytes.
  static std::vector<std::uint8_t> txtRecord(const std::vector<std::string>& entries);

 private:
  template <typename Reply>
  DnsSdError start(const std::optional<Script<Reply>>& script, std::function<void(const Reply&)> callback,
                   std::unique_ptr<DnsSdOperation>& operation);

  mutable std::mutex mutex_;
  std::map<std::tuple<std::string, std::string>, Script<DnsSdBrowseReply>> browses_;
  std::map<std::tuple<std::string, std::string, std::string>, Script<DnsSdResolveReply>> resolves_;
  std::map<std::tuple<std::string, std::uint16_t>, Script<DnsSdRecordReply>> queries_;
  std::vector<Call> calls_;
  std::shared_ptr<ScriptedDnsSdState> state_;  // shared with the live operations
};

}  // namespace quorvane
