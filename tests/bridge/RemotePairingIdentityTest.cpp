/*
 * Tests the pairing identity code from the bottom up: a SipHash-2-4 checked against published
 * vectors and libsodium, the short auth tag built on it, strict base64, a BUID checksum read from
 * lockdown records, and loading the first matching RemotePairing peer record. RecordsFixture gives
 * each test a temporary tree with its own RemotePairing and lockdown folders and hands those
 * locations to the identity under test. Records are written with libplist's own writer in binary
 * or XML form, so both reader paths run. LogCapture drops a unique marker into the shared logger
 * and returns only the lines after it, so tests can check exact log output and that nothing was
 * logged.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "bridge/RemotePairingIdentity.h"
#include "model/QuorvaneLogger.h"
#include "platform/PropertyList.h"
#include "platform/Uuid.h"
#include "support/TestSupport.h"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Counts up from first and wraps through the uint8_t cast, e.g. range(3, 0xFE) gives FE FF 00;
// range(16) is the key 00..0f.
Bytes range(std::size_t n, std::uint8_t first = 0) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// A record value: text, data or an integer (a value of a type the reader must skip).
using Value = std::variant<std::string, Bytes, std::uint64_t>;
// Picks libplist's binary or XML serializer, so every reader path gets the same fields in both
// encodings.
enum class Format { binary, xml };

// Writes a dictionary with libplist's own writer, as the system would.
std::string encodePlist(const std::map<std::string, Value>& fields, Format format) {
  // Each variant holds exactly one alternative, so exactly one get_if below sets node; the
  // dictionary takes the nodes and plist_free(dict) releases them with it.
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : fields) {
    plist_t node = nullptr;
    if (auto* text = std::get_if<std::string>(&value)) node = plist_new_string(text->c_str());
    if (auto* bytes = std::get_if<Bytes>(&value))
      node = plist_new_data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto* number = std::get_if<std::uint64_t>(&value)) node = plist_new_uint(*number);
    plist_dict_set_item(dict, key.c_str(), node);
  }
  // The buffer is copied with its length rather than as a C string, since a binary plist can hold
  // zero bytes.
  char* out = nullptr;
  uint32_t length = 0;
  if (format == Format::binary) {
    plist_to_bin(dict, &out, &length);
  } else {
    plist_to_xml(dict, &out, &length);
  }
  std::string encoded(out, length);
  std::free(out);
  plist_free(dict);
  return encoded;
}

// A well-formed plist whose root is an array holding the text "SystemBUID", so a reader must
// refuse it for not being a dictionary, not for failing to parse.
std::string encodeArrayPlist() {
  plist_t array = plist_new_array();
  plist_array_append_item(array, plist_new_string("SystemBUID"));
  char* out = nullptr;
  uint32_t length = 0;
  plist_to_xml(array, &out, &length);
  std::string encoded(out, length);
  std::free(out);
  plist_free(array);
  return encoded;
}

// The log lines written after this object was made.
class LogCapture {
 public:
  // A fresh UUID keeps the marker from matching lines left by earlier tests or another capture.
  LogCapture() : marker_("log-marker-" + newUUIDString()) { QuorvaneLogger::shared().info(marker_); }
  // Everything after the first line holding the marker; the marker line itself is skipped because
  // it is pushed before seen turns true. If the marker is not in the log, the result is empty.
  std::vector<std::string> lines() const {
    std::vector<std::string> all = QuorvaneLogger::shared().logs();
    std::vector<std::string> after;
    bool seen = false;
    for (const auto& line : all) {
      if (seen) after.push_back(line);
      if (line.find(marker_) != std::string::npos) seen = true;
    }
    return after;
  }
  // The level may sit anywhere as "[LEVEL]", but the message must end the line, so the time and
  // category prefix is ignored while the whole message is still compared.
  bool has(const std::string& level, const std::string& message) const {
    for (const auto& line : lines()) {
      const bool levelMatches = line.find("[" + level + "]") != std::string::npos;
      if (levelMatches && line.size() >= message.size() &&
          line.compare(line.size() - message.size(), message.size(), message) == 0)
        return true;
    }
    return false;
  }

 private:
  std::string marker_;
};

class RecordsFixture : public ::testing::Test {
 protected:
  // Members are built in declaration order: dir_ first, then locations_ from it, then identity_
  // from locations_, so that order must stay as declared.
  RecordsFixture()
      : locations_{dir_ / "RemotePairing", dir_ / "lockdown"},
        identity_(locations_),
        peers_(dir_ / "RemotePairing" / ("user_" + std::to_string(::getuid())) / "peers") {
    // Creating peers_ also creates the RemotePairing folder above it; the lockdown folder needs
    // its own call.
    fs::create_directories(peers_);
    fs::create_directories(locations_.lockdownDirectory);
  }
  void writePeer(const std::string& file, const std::map<std::string, Value>& fields, Format format = Format::binary) {
    test::writeFile(peers_ / file, encodePlist(fields, format));
  }
  void writeLockdown(const std::string& udid, const std::map<std::string, Value>& fields, Format format) {
    test::writeFile(locations_.lockdownDirectory / (udid + ".plist"), encodePlist(fields, format));
  }
  // The names of the peer folder in the order the file system lists them.
  std::vector<std::string> listingOrder() const {
    // directory_iterator gives no defined order, so tests that depend on which record comes first
    // ask for the real order instead of assuming one.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(peers_)) names.push_back(entry.path().filename().string());
    return names;
  }

  test::TempDir dir_;
  PairingRecordLocations locations_;
  RemotePairingIdentity identity_;
  fs::path peers_;
};

// The SipHash test key 00..0f, so tags made with it can be tied to the published vectors.
const Bytes kKey = range(16);

}  // namespace

// ---- SipHash-2-4 -----------------------------------------------------------

// The published SipHash-2-4 64-bit vectors: key 00..0f, message 00..(n-1),
// output bytes in little-endian order read back as a number.
TEST(SipHash24, MatchesPublishedVectors) {
  // expected[n] is the hash of the n-byte message range(n) under the key 00..0f.
  const std::uint64_t expected[] = {
      0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
      0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
      0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
      0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
  };
  // The key bytes packed little-endian: byte 0 becomes the low byte of k0, byte 8 the low byte of
  // k1.
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  for (std::size_t n = 0; n < std::size(expected); ++n) {
    const Bytes message = range(n);
    EXPECT_EQ(RemotePairingIdentity::sipHash24(k0, k1, message), expected[n]) << "message length " << n;
  }
}

// Every tail length and several blocks, against another implementation.
TEST(SipHash24, AgreesWithLibsodiumOverManyLengths) {
  // sodium_init returns 0, or 1 when already initialised, and -1 only on failure.
  ASSERT_GE(sodium_init(), 0);
  const Bytes key = range(16, 0xA0);
  std::uint64_t k0 = 0, k1 = 0;
  // The same little-endian packing as above, so both implementations see one key: key[0] = 0xA0
  // becomes the low byte of k0.
  for (int i = 7; i >= 0; --i) k0 = (k0 << 8) | key[i];
  for (int i = 15; i >= 8; --i) k1 = (k1 << 8) | key[i];
  // Lengths 0..300 reach every tail length of 0..7 bytes many times and up to 37 full 8-byte
  // blocks.
  for (std::size_t n = 0; n <= 300; ++n) {
    const Bytes message = range(n, 0x37);
    unsigned char out[crypto_shorthash_siphash24_BYTES];
    crypto_shorthash_siphash24(out, message.data(), message.size(), key.data());
    std::uint64_t reference = 0;
    // libsodium writes the hash as 8 bytes; reading them little-endian gives the number sipHash24
    // returns.
    for (int i = 7; i >= 0; --i) reference = (reference << 8) | out[i];
    ASSERT_EQ(RemotePairingIdentity::sipHash24(k0, k1, message), reference) << "message length " << n;
  }
}

// ---- authTag ---------------------------------------------------------------

TEST(RemotePairingAuthTag, IsBase64OfTheFirstSixLittleEndianBytes) {
  struct Case {
    Bytes key;
    std::string identifier;
    std::string tag;
  };
  const Case cases[] = {
      // Empty message: the published vector 0 (31 0e 0e dd 47 db ...).
      {kKey, "", "MQ4O3Ufb"},
      // The 15-byte message 00..0e: the published vector 15 (e5 45 be 49 61 ca ...).
      {kKey, std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e", 15), "5UW+SWHK"},
      {kKey, "F2A1C0DE-1234-4ABC-9DEF-0123456789AB", "FktF/ayE"},
      {kKey, "peer-identifier", "iMFpHqXf"},
      // The identifier goes in as its UTF-8 bytes.
      {Bytes(16, 0xA5), "Ann\xE2\x80\x99s iPhone", "LRVJ6ygV"},
  };
  for (const auto& c : cases) {
    // Each tag must also decode strictly to 6 bytes; 6 bytes fill exactly 8 base64 characters, so
    // no padding appears.
    const auto tag = RemotePairingIdentity::computeRemotePairingAuthTag(c.key, c.identifier);
    ASSERT_TRUE(tag.has_value()) << c.identifier;
    EXPECT_EQ(*tag, c.tag) << c.identifier;
    const auto decoded = base64DecodeStrict(*tag);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->size(), 6u);
  }
}

TEST(RemotePairingAuthTag, NeedsExactlySixteenKeyBytes) {
  // Lengths on both sides of 16, plus an empty key; each must give no tag rather than a tag from a
  // truncated or padded key.
  for (std::size_t length : {0u, 15u, 17u, 32u}) {
    EXPECT_FALSE(RemotePairingIdentity::computeRemotePairingAuthTag(range(length), "X").has_value()) << length;
  }
}

TEST(Base64, StrictDecodingRejectsAnythingNonCanonical) {
  // 6 bytes fill 8 characters exactly; 1 byte needs "==" and 2 bytes need "=".
  EXPECT_EQ(base64Encode(range(6)), "AAECAwQF");
  EXPECT_EQ(base64Encode(Bytes{0xFF}), "/w==");
  EXPECT_EQ(base64Encode(Bytes{0xFF, 0xEE}), "/+4=");
  EXPECT_EQ(base64DecodeStrict("/w=="), (Bytes{0xFF}));
  EXPECT_EQ(base64DecodeStrict("/+4="), (Bytes{0xFF, 0xEE}));
  // An empty input decodes to an empty byte list, which is not a failure.
  EXPECT_EQ(base64DecodeStrict(""), Bytes{});
  // Refused: a missing character, a space, a newline, padding in the middle, data after padding,
  // padding alone, "/x==" and "/+5=" whose unused low bits are not zero, the URL-safe '-' and '_',
  // and three padding characters.
  for (const char* bad : {"AAECAwQ", "AAEC AwQF", "AAEC\nAwQF", "AA=CAwQF", "AAECAwQ=A", "====", "/x==", "/+5=",
                          "AAECAwQ-", "AAECAwQ_", "A==="}) {
    EXPECT_FALSE(base64DecodeStrict(bad).has_value()) << bad;
  }
}

// ---- BUID checksum ---------------------------------------------------------

TEST(BUIDChecksum, BothSumsStartAtZero) {
  // With both sums starting at zero, "abc" gives a = 97+98+99 = 294 = 0x126 and b = 97+195+294 =
  // 586 = 0x24a, printed as b then a in 8 lowercase hex digits: "024a0126".
  const std::pair<std::string, std::string> cases[] = {
      {"", "00000000"},
      {"abc", "024a0126"},
      {"5D3C7E0A-91B2-4F6E-8C1D-2A3B4C5D6E7F", "94cb0823"},
      {std::string(1000, 'z'), "ee15dc9f"},  // both sums wrap at 65521
  };
  for (const auto& [buid, expected] : cases) {
    EXPECT_EQ(RemotePairingIdentity::buidChecksum(buid), expected) << buid.size();
  }
}

// A lockdown record is named by its UDID; keys other than SystemBUID are ignored, and an empty
// BUID still yields the checksum of an empty string.
TEST_F(RecordsFixture, BUIDIsReadFromBinaryAndXmlLockdownRecords) {
  writeLockdown("00008101-000A1B2C3D4E001E", {{"SystemBUID", std::string("abc")}, {"HostID", std::string("x")}},
                Format::binary);
  writeLockdown("00008101-000A1B2C3D4E002F", {{"SystemBUID", std::string("5D3C7E0A-91B2-4F6E-8C1D-2A3B4C5D6E7F")}},
                Format::xml);
  writeLockdown("EMPTY-BUID", {{"SystemBUID", std::string("")}}, Format::xml);
  EXPECT_EQ(identity_.computeBUIDAdler32("00008101-000A1B2C3D4E001E"), "024a0126");
  EXPECT_EQ(identity_.computeBUIDAdler32("00008101-000A1B2C3D4E002F"), "94cb0823");
  EXPECT_EQ(identity_.computeBUIDAdler32("EMPTY-BUID"), "00000000");
}

// Each record fails in a different way: absent, wrong value type, key differing only in case,
// unparsable, cut short, empty, array root, or a folder with a record's name.
TEST_F(RecordsFixture, UnreadableLockdownRecordsGiveNothingSilently) {
  writeLockdown("NUMBER", {{"SystemBUID", std::uint64_t{42}}}, Format::binary);
  writeLockdown("DATA", {{"SystemBUID", Bytes{1, 2, 3}}}, Format::xml);
  writeLockdown("OTHER-KEY", {{"systembuid", std::string("abc")}}, Format::xml);
  test::writeFile(locations_.lockdownDirectory / "GARBAGE.plist", "not a property list \x01\x02");
  test::writeFile(locations_.lockdownDirectory / "TRUNCATED.plist",
                  encodePlist({{"SystemBUID", std::string("abc")}}, Format::binary).substr(0, 20));
  test::writeFile(locations_.lockdownDirectory / "EMPTYFILE.plist", "");
  test::writeFile(locations_.lockdownDirectory / "ARRAY.plist", encodeArrayPlist());
  fs::create_directories(locations_.lockdownDirectory / "FOLDER.plist");

  LogCapture log;
  for (const char* udid : {"MISSING", "NUMBER", "DATA", "OTHER-KEY", "GARBAGE", "TRUNCATED", "EMPTYFILE", "ARRAY",
                           "FOLDER"}) {
    EXPECT_FALSE(identity_.computeBUIDAdler32(udid).has_value()) << udid;
  }
  // All these failures must stay silent: not one log line.
  EXPECT_TRUE(log.lines().empty());
}

// A UDID comes from outside; it must not reach a record outside the lockdown folder.
TEST_F(RecordsFixture, UDIDThatWouldLeaveTheLockdownFolderIsRefused) {
  // The outside and nested records exist and are valid, so a refusal here comes from the UDID
  // check, not a missing file.
  test::writeFile(dir_ / "outside.plist", encodePlist({{"SystemBUID", std::string("abc")}}, Format::xml));
  fs::create_directories(locations_.lockdownDirectory / "sub");
  test::writeFile(locations_.lockdownDirectory / "sub" / "inner.plist",
                  encodePlist({{"SystemBUID", std::string("abc")}}, Format::xml));
  // The 5-character string with a zero byte would end at "sub" in C APIs; "a..b" shows that ".."
  // anywhere is refused, not only as a path part.
  const std::vector<std::string> udids = {"../outside", "sub/inner", "..", ".", "", std::string("sub\0x", 5), "a..b"};
  for (const auto& udid : udids) {
    EXPECT_FALSE(identity_.computeBUIDAdler32(udid).has_value()) << udid;
  }
}

// ---- peer records ----------------------------------------------------------

TEST_F(RecordsFixture, MissingPeersFolderWarnsAndGivesNothing) {
  // With the folder gone, the warning carries the folder path and the system's error text.
  fs::remove_all(peers_);
  LogCapture log;
  EXPECT_FALSE(identity_.loadMatchingRemotePairingPeer("Ann's iPhone", "UDID-1", "CORE-1").has_value());
  EXPECT_TRUE(log.has("WARN", "[Ann's iPhone] Cannot read RemotePairing peers dir (" + peers_.string() +
                                  "): No such file or directory"));
}

// The folder is rebuilt on each pass so the binary record cannot be found during the XML pass.
TEST_F(RecordsFixture, ReadsBinaryAndXmlRecordsWithDefaults) {
  for (const auto format : {Format::binary, Format::xml}) {
    fs::remove_all(peers_);
    fs::create_directories(peers_);
    writePeer("A1B2.plist", {{"udid", std::string("UDID-1")}}, format);
    const auto peer = identity_.loadMatchingRemotePairingPeer("Phone", "UDID-1", "");
    ASSERT_TRUE(peer.has_value());
    // A record without an identifier takes the file name without its extension, and a missing
    // model becomes "iPhone16,2".
    EXPECT_EQ(peer->identifier, "A1B2");  // the file name without its extension
    EXPECT_EQ(peer->name, "");
    EXPECT_EQ(peer->model, "iPhone16,2");
    EXPECT_FALSE(peer->altIRK.has_value());
    EXPECT_FALSE(peer->authTag.has_value());
  }
}

// The same identifier and key as the auth tag test, so the expected tag is the one computed there.
TEST_F(RecordsFixture, LoadedRecordCarriesItsTagAndLogsNoKeyMaterial) {
  writePeer("peer.plist", {{"identifier", std::string("F2A1C0DE-1234-4ABC-9DEF-0123456789AB")},
                           {"name", std::string("Ann's iPhone")},
                           {"model", std::string("iPhone15,3")},
                           {"udid", std::string("UDID-1")},
                           {"altIRK", kKey}},
            Format::xml);
  LogCapture log;
  const auto peer = identity_.loadMatchingRemotePairingPeer("Ann's iPhone", "UDID-1", "");
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(*peer, (RemotePairingPeer{"F2A1C0DE-1234-4ABC-9DEF-0123456789AB", kKey, "FktF/ayE", "iPhone15,3",
                                      "Ann's iPhone"}));
  // Exactly one line is logged, and it shows the tag and whether a key exists, never the key
  // bytes.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.has("INFO", "[Ann's iPhone] Loaded RemotePairing peer plist peer.plist: "
                              "id=F2A1C0DE-1234-4ABC-9DEF-0123456789AB, hasAltIRK=true, authTag=FktF/ayE"));
}

TEST_F(RecordsFixture, FirstMatchInListingOrderWinsEvenOverAUDIDMatch) {
  // Two empty records are written first only to learn the listing order; rewriting the same names
  // keeps their places.
  writePeer("one.plist", {});
  writePeer("two.plist", {});
  const auto order = listingOrder();
  ASSERT_EQ(order.size(), 2u);
  writePeer(order[0], {{"identifier", std::string("BY-NAME")}, {"name", std::string("Lab iPhone")}});
  writePeer(order[1], {{"identifier", std::string("BY-UDID")}, {"udid", std::string("UDID-1")}});
  const auto peer = identity_.loadMatchingRemotePairingPeer("iPhone", "UDID-1", "");
  ASSERT_TRUE(peer.has_value());
  // The record listed first wins through its name, since "Lab iPhone" contains "iPhone", even
  // though the second matches the UDID.
  EXPECT_EQ(peer->identifier, "BY-NAME");
}

// UDIDs match ignoring case, with remotepairing_udid tried when udid is not text; names match when
// either contains the other ignoring case, also beyond ASCII; an empty value on either side never
// matches.
TEST_F(RecordsFixture, MatchingRules) {
  struct Case {
    const char* what;
    std::map<std::string, Value> record;
    std::string sanitizedName;
    std::string udid;
    bool matches;
  };
  const Case cases[] = {
      {"udid", {{"udid", std::string("UDID-1")}}, "", "UDID-1", true},
      {"udid differing in case", {{"udid", std::string("00008101-000a1b2c")}}, "", "00008101-000A1B2C", true},
      {"remotepairing_udid", {{"remotepairing_udid", std::string("UDID-1")}}, "", "UDID-1", true},
      {"udid of another type falls back",
       {{"udid", std::uint64_t{7}}, {"remotepairing_udid", std::string("UDID-1")}},
       "",
       "UDID-1",
       true},
      {"other udid", {{"udid", std::string("UDID-2")}}, "", "UDID-1", false},
      {"empty udid never matches", {{"udid", std::string("")}}, "", "", false},
      {"record name contains device name", {{"name", std::string("Lab iPhone")}}, "iPhone", "X", true},
      {"device name contains record name", {{"name", std::string("iPhone")}}, "Lab iPhone", "X", true},
      {"name ignoring case", {{"name", std::string("LAB IPHONE")}}, "lab iphone", "X", true},
      {"non-ASCII name ignoring case", {{"name", std::string("\xC3\x84nnes iPhone")}}, "\xC3\xA4NNES", "X", true},
      {"empty record name", {{"name", std::string("")}}, "iPhone", "X", false},
      {"empty device name", {{"name", std::string("Lab iPhone")}}, "", "X", false},
      {"name of another type", {{"name", Bytes{'i', 'P'}}}, "iP", "X", false},
      {"unrelated name", {{"name", std::string("Bob's iPad")}}, "Ann's iPhone", "X", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(peers_);
    fs::create_directories(peers_);
    writePeer("record.plist", c.record);
    // The same UDID goes in as both second and third argument; each case has a folder holding only
    // its own record.
    EXPECT_EQ(identity_.loadMatchingRemotePairingPeer(c.sanitizedName, c.udid, c.udid).has_value(), c.matches)
        << c.what;
  }
}

// Only files ending in lower-case ".plist" that parse to a dictionary count; "upper.PLIST" is
// skipped, so the extension check is case-sensitive.
TEST_F(RecordsFixture, OnlyReadablePlistDictionariesAreConsidered) {
  const std::map<std::string, Value> matching = {{"udid", std::string("UDID-1")}};
  writePeer("upper.PLIST", matching);
  writePeer("text.txt", matching);
  writePeer("noextension", matching);
  test::writeFile(peers_ / "garbage.plist", "\x00\x01 not a plist");
  test::writeFile(peers_ / "array.plist", encodeArrayPlist());
  fs::create_directories(peers_ / "folder.plist");
  EXPECT_FALSE(identity_.loadMatchingRemotePairingPeer("Phone", "UDID-1", "").has_value());

  writePeer("good.plist", matching, Format::xml);
  const auto peer = identity_.loadMatchingRemotePairingPeer("Phone", "UDID-1", "");
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->identifier, "good");
}

// Keys are tried in turn and the first holding data wins; text or integer values under earlier
// keys are skipped, and a record with only text gives no key and no tag.
TEST_F(RecordsFixture, KeyIsTakenFromTheFirstKeyHoldingData) {
  struct Case {
    const char* what;
    std::map<std::string, Value> keys;
    bool expectKey;
  };
  const Case cases[] = {
      {"altIRK", {{"altIRK", kKey}}, true},
      {"irk", {{"irk", kKey}}, true},
      {"peer_alt_irk when the others are absent", {{"peer_alt_irk", kKey}}, true},
      {"peer_alt_irk when the others are not data",
       {{"altIRK", std::string("0001020304050607")}, {"irk", std::uint64_t{1}}, {"peer_alt_irk", kKey}},
       true},
      {"peerAltIRK", {{"peerAltIRK", kKey}}, true},
      {"text only", {{"altIRK", std::string("secret")}}, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(peers_);
    fs::create_directories(peers_);
    auto record = c.keys;
    record["identifier"] = std::string("peer-identifier");
    record["udid"] = std::string("UDID-1");
    writePeer("record.plist", record);
    const auto peer = identity_.loadMatchingRemotePairingPeer("Phone", "UDID-1", "");
    ASSERT_TRUE(peer.has_value()) << c.what;
    EXPECT_EQ(peer->altIRK.has_value(), c.expectKey) << c.what;
    EXPECT_EQ(peer->authTag, c.expectKey ? std::optional<std::string>("iMFpHqXf") : std::nullopt) << c.what;
  }
}

// A 15- or 17-byte key is kept on the record but is not usable, so no tag is made.
TEST_F(RecordsFixture, KeyOfTheWrongLengthKeepsTheRecordWithoutATag) {
  for (const std::size_t length : {15u, 17u}) {
    fs::remove_all(peers_);
    fs::create_directories(peers_);
    writePeer("short.plist", {{"identifier", std::string("ID")}, {"udid", std::string("UDID-1")},
                              {"altIRK", range(length)}});
    LogCapture log;
    const auto peer = identity_.loadMatchingRemotePairingPeer("Phone", "UDID-1", "");
    ASSERT_TRUE(peer.has_value());
    EXPECT_TRUE(peer->altIRK.has_value());
    EXPECT_FALSE(peer->hasUsableAltIRK());
    EXPECT_FALSE(peer->authTag.has_value());
    // The log's hasAltIRK reports whether the key is usable, not whether one exists: false here
    // although altIRK is set.
    EXPECT_TRUE(log.has("INFO", "[Phone] Loaded RemotePairing peer plist short.plist: id=ID, hasAltIRK=false, "
                                "authTag=nil"))
        << length;
  }
}

// While the scope is open, a default-built identity reads the fixture's folders; once it has
// closed, a new default identity reports the system paths.
TEST_F(RecordsFixture, LocationsInForceAreUsedByDefault) {
  writeLockdown("UDID-1", {{"SystemBUID", std::string("abc")}}, Format::xml);
  writePeer("p.plist", {{"udid", std::string("UDID-1")}});
  {
    ScopedPairingRecordLocations scoped(locations_);
    RemotePairingIdentity identity;
    EXPECT_EQ(identity.computeBUIDAdler32("UDID-1"), "024a0126");
    EXPECT_TRUE(identity.loadMatchingRemotePairingPeer("Phone", "UDID-1", "").has_value());
  }
  RemotePairingIdentity system;
  EXPECT_EQ(system.peersDirectory(),
            fs::path("/private/var/db/lockdown/RemotePairing/user_" + std::to_string(::getuid()) + "/peers"));
  EXPECT_EQ(system.lockdownRecordPath("UDID-1"), fs::path("/var/db/lockdown/UDID-1.plist"));
}
