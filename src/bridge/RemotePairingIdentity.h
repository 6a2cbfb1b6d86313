#pragma once
// The identity a phone would carry in its own Bonjour advertisements, derived
// from the pairing records the operating system keeps on the Mac:
//  - the phone's RemotePairing peer record (its identifier names the
//    "_remotepairing._tcp" record) and the "authTag=" value computed from the
//    peer's identity key and an identifier;
//  - the 8-hex-digit checksum of the Mac's system BUID from the phone's
//    lockdown pairing record (the "_apple-mobdev2._tcp" subtype).
//
// Everything here is synchronous, reads small files, never writes anything and
// never throws: every failure gives no value and the caller falls back. The
// peer's identity key is a secret: it is never logged, only whether it has
// the usable length.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane {

struct RemotePairingPeer {
  std::string identifier;
  std::optional<std::vector<std::uint8_t>> altIRK;  // usable when it holds exactly 16 bytes
  std::optional<std::string> authTag;               // from altIRK and identifier; none when altIRK is unusable
  std::string model;
  std::string name;

  bool hasUsableAltIRK() const { return altIRK && altIRK->size() == 16; }
  bool operator==(const RemotePairingPeer&) const = default;
};

// Where the pairing records live. Tests point these at a temporary folder.
struct PairingRecordLocations {
  // Holds "user_<uid>/peers" folders of peer records.
  std::filesystem::path remotePairingDirectory = "/private/var/db/lockdown/RemotePairing";
  // Holds "<UDID>.plist" lockdown pairing records.
  std::filesystem::path lockdownDirectory = "/var/db/lockdown";

  static PairingRecordLocations defaults() { return {}; }
  // The table in force; safe from any thread.
  static PairingRecordLocations current();
  // Replaces the table in force (tests); returns the previous one.
  static PairingRecordLocations replace(PairingRecordLocations locations);
};

// RAII swap of the record locations for one test.
class ScopedPairingRecordLocations {
 public:
  explicit ScopedPairingRecordLocations(PairingRecordLocations locations)
      : previous_(PairingRecordLocations::replace(std::move(locations))) {}
  ~ScopedPairingRecordLocations() { PairingRecordLocations::replace(std::move(previous_)); }
  ScopedPairingRecordLocations(const ScopedPairingRecordLocations&) = delete;
  ScopedPairingRecordLocations& operator=(const ScopedPairingRecordLocations&) = delete;

 private:
  PairingRecordLocations previous_;
};

class RemotePairingIdentity {
 public:
  explicit RemotePairingIdentity(PairingRecordLocations locations = PairingRecordLocations::current());

  // "<remotePairingDirectory>/user_<real uid>/peers".
  std::filesystem::path peersDirectory() const;
  // "<lockdownDirectory>/<udid>.plist"; nullopt for a UDID that could leave the
  // folder or name no file ("", ".", "..", or holding "/", "\\", ".." or NUL).
  std::optional<std::filesystem::path> lockdownRecordPath(std::string_view udid) const;

  // The first peer record, in the order the file system lists the peers
  // folder, whose udid equals `udid` ignoring case, or whose non-empty name
  // contains or is contained in the non-empty `sanitizedName` ignoring case.
  // Only files ending exactly in ".plist" are read; unreadable ones are
  // skipped. authTag is filled in from altIRK and identifier. `sanitizedName`
  // prefixes the log lines; `coreId` takes no part in the match.
  // An unreadable folder logs a warning and gives nullopt.
  std::optional<RemotePairingPeer> loadMatchingRemotePairingPeer(std::string_view sanitizedName,
                                                                 std::string_view udid,
                                                                 std::string_view coreId) const;

  // The system BUID checksum of the device's lockdown pairing record as 8
  // lower-case hex digits; nullopt (silently) when the record or its
  // "SystemBUID" text cannot be read.
  std::optional<std::string> computeBUIDAdler32(std::string_view udid) const;

  // Base64 of the first 6 bytes (little-endian output order) of SipHash-2-4 of
  // the UTF-8 identifier under altIRK as the 128-bit key: always 8 characters.
  // nullopt unless altIRK holds exactly 16 bytes.
  static std::optional<std::string> computeRemotePairingAuthTag(std::span<const std::uint8_t> altIRK,
                                                               std::string_view identifier);

  // SipHash-2-4 (2 compression rounds, 4 finalisation rounds) with the key as
  // two little-endian 64-bit halves.
  static std::uint64_t sipHash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message);

  // The two-sum checksum of the BUID text: a and b start at 0, each byte adds
  // to a, a adds to b, both modulo 65521; b in the upper 16 bits, "%08x".
  static std::string buidChecksum(std::string_view systemBUID);

 private:
  PairingRecordLocations locations_;
};

// Standard Base64 (with "+" and "/", padded with "=", no line breaks).
std::string base64Encode(std::span<const std::uint8_t> bytes);
// Strict decoding: only the standard alphabet, a length that is a multiple of
// 4, at most two "=" and only at the end, and no stray bits in the last
// character. nullopt for anything else.
std::optional<std::vector<std::uint8_t>> base64DecodeStrict(std::string_view text);

// Case-insensitive containment and equality of UTF-8 texts, folding the cases
// of Latin, Greek and Cyrillic letters (the names users give their phones).
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace quorvane
