#pragma once
// Blocking TCP connect probes and the batched connect scanner, with the rules
// of the RemotePairing and tunnel port discovery that sit on top of them.
// Everything here blocks its calling thread (never for longer than the time-outs
// given); VPNProviderManager runs it off the main thread.
#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

inline constexpr int kLockdownPort = 62078;

// Blanks and line breaks (ASCII and the Unicode space and line separators)
// removed from both ends.
std::string trimmedAddress(std::string_view text);

// An IPv4 dotted quad only: no host names, no IPv6.
std::optional<in_addr> parseDottedQuad(const std::string& text);

struct ConnectProbeOutcome {
  bool isOpen = false;
  double rttMs = 0;  // at least 0.1 when open
};

// One non-blocking connect, waited for with poll for at most timeoutSeconds.
// A bad address, port (outside 0...65535) or time-out (negative, not finite, or
// not fitting 32-bit milliseconds) is closed without a socket.
ConnectProbeOutcome connectProbe(const std::string& trimmedIp, int port, double timeoutSeconds);
// The same on a socket the caller opened (it is made non-blocking, and closed
// on every path).
ConnectProbeOutcome connectProbeOnSocket(int fd, const sockaddr_in& target, int waitMs);

// True when the connection's local and peer endpoints are the same: a TCP
// self-connect to one of this machine's own addresses, which says nothing about
// whether anything listens there.
bool isConnectedToItself(int fd);
// Running out of descriptors, buffers or local ports: nothing was probed.
bool isResourceExhaustion(int error);

struct PortScanOutcome {
  std::vector<int> openPorts;  // ascending, unique
  // False when the scan stopped early: cancelled, or out of resources
  // (stopError then holds the errno). Ports after that point were not probed.
  bool complete = true;
  int stopError = 0;
  std::size_t portsProbed = 0;  // sockets that were connected
};

// Opens the socket for one port of a scan; -1 with errno set on failure.
using ScanSocketOpener = std::function<int(int port)>;

inline constexpr int kMinScanBatch = 16;
inline constexpr int kMaxScanBatch = 256;
int clampScanBatchSize(int batchSize);

// Connects a whole batch at once and waits for it with one poll and one
// deadline of timeoutMs; batches run one after another in list order. Ports
// outside 1...65535 are skipped. Everything runs on the calling thread, which
// starts no other: a socket already answered when its connect returns is
// judged and closed at once (the batch's poll would report it the same way),
// so on a fast link most of a batch never waits. A scan that runs out of
// descriptors logs it and stops at the first port that found none, in list
// order, instead of reporting the rest as closed; its descriptors are the
// batch's sockets and nothing else.
PortScanOutcome scanPorts(const std::string& trimmedIp, const std::vector<int>& ports, int timeoutMs, int batchSize,
                          const std::atomic<bool>* cancelled = nullptr, const ScanSocketOpener& opener = {});

// --- RemotePairing and tunnel port discovery -------------------------------

inline constexpr int kRemotePairingRangeFirst = 49152;
inline constexpr int kRemotePairingRangeLast = 49175;
inline const std::vector<int> kKnownRemotePairingPorts{54540, 54958};
inline constexpr int kTunnelRangeFirst = 55000;
inline constexpr int kTunnelRangeLast = 58000;
inline constexpr int kStageOneBatch = 48;
inline constexpr int kLaterStageBatch = 64;

// 450 ms without a lockdown round trip; else five round trips, 350...900 ms.
int discoveryScanTimeoutMs(bool lockdownOpen, double lockdownRttMs);
// The remembered port is tried alone first when it is a real candidate.
bool fastPathApplies(std::optional<int> preferredPort);
// The preferred port (when the fast path tried it), the RemotePairing range,
// then the known RemotePairing ports.
std::vector<int> discoveryStageOnePorts(std::optional<int> preferredPort);
std::vector<int> discoveryStageTwoPorts();
// 49176...54999, then 58001...65535 without the lockdown port.
std::vector<int> discoveryStageThreePorts();
// candidates: ascending, without the lockdown port.
std::optional<int> chooseRemotePairingPort(const std::vector<int>& candidates, std::optional<int> preferredPort);

// "[49153, 55001]", "[]".
std::string formatPortList(const std::vector<int>& ports);
// "%.1f", whatever the process locale.
std::string formatOneDecimal(double value);

}  // namespace quorvane
