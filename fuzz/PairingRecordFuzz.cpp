// The pairing records the bridge reads to build a phone's Bonjour identity: a
// RemotePairing peer record and a lockdown record, both property lists on
// disk, looked up by a device name and a UDID that themselves come from
// outside (a stored profile, a scan). Also the texts derived from them.
//
// Input: the device name up to "\x1f", the UDID up to the next "\x1f", then
// the bytes of the record (written as both the peer and the lockdown record).
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzQuiet.h"
#include "FuzzSupport.h"
#include "bridge/RemotePairingIdentity.h"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

struct Folders {
  fs::path root;
  PairingRecordLocations locations;
  fs::path peers;
};

const Folders& folders() {
  static const Folders made = [] {
    Folders f;
    f.root = fuzz::scratchFolder("records");
    f.locations.remotePairingDirectory = f.root / "RemotePairing";
    f.locations.lockdownDirectory = f.root / "lockdown";
    f.peers = RemotePairingIdentity(f.locations).peersDirectory();
    fs::create_directories(f.peers);
    fs::create_directories(f.locations.lockdownDirectory);
    return f;
  }();
  return made;
}

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void checkTexts(std::string_view name, std::string_view udid, std::string_view record) {
  // Case-folded comparisons of names and UDIDs.
  FUZZ_CHECK(equalsIgnoringCase(name, name));
  FUZZ_CHECK(containsIgnoringCase(name, name));
  FUZZ_CHECK(equalsIgnoringCase(name, udid) == equalsIgnoringCase(udid, name));
  if (equalsIgnoringCase(name, udid)) FUZZ_CHECK(containsIgnoringCase(name, udid) && containsIgnoringCase(udid, name));
  if (containsIgnoringCase(name, udid) && containsIgnoringCase(udid, name)) {
    // Containment both ways of folded texts is equality of the folded texts.
    FUZZ_CHECK(equalsIgnoringCase(name, udid));
  }

  // Strict Base64: what decodes is the one canonical spelling of its bytes.
  for (std::string_view text : {name, udid, record.substr(0, 256)}) {
    if (const auto bytes = base64DecodeStrict(text)) {
      FUZZ_CHECK(base64Encode(*bytes) == text);
    }
    const std::vector<std::uint8_t> raw(text.begin(), text.end());
    const auto back = base64DecodeStrict(base64Encode(raw));
    FUZZ_CHECK(back && *back == raw);
  }

  // An auth tag is made from exactly 16 key bytes and is 8 Base64 characters of 6 bytes.
  const std::vector<std::uint8_t> key(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(record.size(), 16)));
  const auto tag = RemotePairingIdentity::computeRemotePairingAuthTag(key, name);
  FUZZ_CHECK(tag.has_value() == (key.size() == 16));
  if (tag) {
    FUZZ_CHECK(tag->size() == 8);
    const auto decoded = base64DecodeStrict(*tag);
    FUZZ_CHECK(decoded && decoded->size() == 6);
  }

  const auto checksum = RemotePairingIdentity::buidChecksum(record);
  FUZZ_CHECK(checksum.size() == 8 && checksum.find_first_not_of("0123456789abcdef") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = fuzz::quietProcess();
  (void)ready;
  const Folders& where = folders();
  fuzz::InputReader input(data, size);
  const std::string_view name = input.piece();
  const std::string_view udid = input.piece();
  const std::string_view record = input.all();

  checkTexts(name, udid, record);

  const RemotePairingIdentity identity(where.locations);
  // The UDID names a file in the lockdown folder and nothing else.
  const auto lockdown = identity.lockdownRecordPath(udid);
  if (lockdown) {
    FUZZ_CHECK(lockdown->parent_path() == where.locations.lockdownDirectory);
    FUZZ_CHECK(lockdown->filename().string() == std::string(udid) + ".plist");
  }

  writeFile(where.peers / "peer.plist", record);
  const auto peer = identity.loadMatchingRemotePairingPeer(name, udid, "");
  if (peer) {
    FUZZ_CHECK(peer->authTag.has_value() == peer->hasUsableAltIRK());
    if (peer->authTag) {
      FUZZ_CHECK(*peer->authTag == RemotePairingIdentity::computeRemotePairingAuthTag(*peer->altIRK, peer->identifier));
    }
  }

  // A lockdown record only for a short UDID: a long one names no file anyway.
  if (lockdown && udid.size() < 100) {
    writeFile(*lockdown, record);
    const auto buid = identity.computeBUIDAdler32(udid);
    if (buid) FUZZ_CHECK(buid->size() == 8);
    std::error_code ec;
    fs::remove(*lockdown, ec);
  }
  return 0;
}
