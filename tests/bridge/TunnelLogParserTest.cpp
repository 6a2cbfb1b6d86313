// The reading of the pairing daemons' log lines: which ports a line yields,
// which lines are logged, and how output chunks become lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/TunnelLogParser.h"

namespace quorvane {
namespace {

using Ports = std::vector<std::uint16_t>;

// Every parser here gets this address, and fallback ports are read only where it appears
// literally. So each fallback case builds its line around it, and the look-alike cases differ from
// it by one detail.
constexpr const char* kLan = "192.168.1.20";
// A remotepairingd prefix for the endpoint cases. The expectations show that the timestamp and the
// bracketed numbers in the prefix never yield a port of their own.
const std::string kPrefix = "2025-03-02 10:14:07.532 Df remotepairingd[412:2f1c] [com.apple.dt.remotepairing:tunnel] ";
// A remoted prefix for the fallback, keyword and noise cases. Its own colon-separated numbers
// yield no port either, as every case below with no expected port shows.
const std::string kRemoted = "2025-03-02 10:14:07.540 Df remoted[118:2f20] [com.apple.RemoteServiceDiscovery:remoted] ";

// One recorded line and all that parseLine must report for it. `what` labels each failure message.
// `established` defaults to false, so only the tunnel-established case sets it.
struct LineCase {
  const char* what;
  std::string line;
  Ports endpoints;
  Ports fallbacks;
  bool logged;
  bool established = false;
};

// Runs each LineCase as a separate test, so a failing line is reported with its own label.
class TunnelLogLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(TunnelLogLineTest, YieldsItsPorts) {
  const auto& c = GetParam();
  // Each case gets a fresh parser, so no case can depend on what an earlier line left behind.
  const TunnelLogParser parser(kLan);
  const auto result = parser.parseLine(c.line);
  EXPECT_EQ(result.endpointPorts, c.endpoints) << c.what;
  EXPECT_EQ(result.fallbackPorts, c.fallbacks) << c.what;
  // Only whether text is logged is compared here. The trimming and the 220-character cut are
  // checked in their own test below.
  EXPECT_EQ(result.logText.has_value(), c.logged) << c.what;
  EXPECT_EQ(result.tunnelEstablished, c.established) << c.what;
}

// Endpoints are case-insensitive, and ports below 1024 are refused; the refusal also stops the
// line, so a later arrow is not read. Fallbacks need the literal address, which may carry a
// %scope, and a port from 49152 to 65535 that is not on the left of an arrow. The keyword pattern
// needs a tunnel word. A run of more than five digits is refused, not shortened. Being logged is
// separate from yielding ports: noise lines with an address and port are neither logged nor
// counted.
INSTANTIATE_TEST_SUITE_P(
    RecordedLines, TunnelLogLineTest,
    ::testing::Values(
        LineCase{"endpoint of a tunnel", kPrefix + "Got tunnel endpoint: 'fd7a:115c:a1e0::5%utun6:61010'", {61010}, {},
                 true},
        LineCase{"endpoint, upper case", kPrefix + "GOT TUNNEL ENDPOINT:'[fd7a::5]:1025'", {1025}, {}, true},
        LineCase{"endpoint below 1024 stops the line: the arrow is not read",
                 kPrefix + "Got tunnel endpoint: 'fd7a::5:1023' -> 192.168.1.20:55123", {}, {}, true},
        LineCase{"endpoint with a six-digit run is no endpoint",
                 kPrefix + "Got tunnel endpoint: 'fd7a::5:610101'", {}, {}, true},
        LineCase{"left of the arrow excluded, right of it relayed",
                 kRemoted + "connectx failed [C12 192.168.1.20:61234 -> 192.168.1.20:55123] (Connection refused)", {},
                 {55123}, true},
        LineCase{"scoped local address",
                 kRemoted + "connectx failed to 192.168.1.20%en0:49200 (Connection refused)", {}, {49200}, true},
        LineCase{"a port on both sides of the arrow is excluded",
                 kRemoted + "connectx failed [C3 192.168.1.20:55123 <-> 192.168.1.20:55123]", {}, {}, true},
        LineCase{"only the phone's address", kRemoted + "connectx failed to 100.101.2.3:55123 (Connection refused)",
                 {}, {}, true},
        LineCase{"the address's dots are literal",
                 kRemoted + "connectx failed to 192x168x1x20:55123", {}, {}, true},
        LineCase{"fallback below 49152 is ignored", kRemoted + "connectx failed to 192.168.1.20:48000", {}, {}, true},
        LineCase{"port keyword on a tunnel line", kRemoted + "Created listener for server port 56789", {}, {56789},
                 true},
        LineCase{"remotePort on an rsd line", kRemoted + "rsd peer remotePort=58001 ready", {}, {58001}, false},
        LineCase{"port keyword without a tunnel word", kRemoted + "peer port=56789 ready", {}, {}, false},
        LineCase{"a six-digit run is not its first five digits", kRemoted + "tunnel port=600012 ready", {}, {}, false},
        LineCase{"six digits after the local address",
                 kRemoted + "connectx failed to 192.168.1.20:600012", {}, {}, true},
        LineCase{"beyond 65535 is no port", kRemoted + "tunnel port 65536", {}, {}, false},
        LineCase{"established tunnel", kPrefix + "Tunnel established for device 00008110-001A2C3E0E12801E", {}, {},
                 true, true},
        LineCase{"noise is not logged even when refused",
                 kRemoted + "nw_endpoint_handler_cancel [C3.1 192.168.1.20:62001] refused", {}, {}, false},
        LineCase{"noise on en9", kRemoted + "connectx failed on interface: en9", {}, {}, false},
        LineCase{"blank", "  \r", {}, {}, false},
        LineCase{"not UTF-8", kRemoted + "connectx failed to 192.168.1.20:55123 \xff\xfe", {}, {}, false}));

// Every match of a line is kept, in line order: the address after "to" and the one after the arrow
// give 55001, then 55002.
TEST(TunnelLogParser, EveryMatchOfALineCounts) {
  const TunnelLogParser parser(kLan);
  const auto result = parser.parseLine(kRemoted + "tunnel: connect to 192.168.1.20:55001, then -> 192.168.1.20:55002");
  EXPECT_EQ(result.fallbackPorts, (Ports{55001, 55002}));
}

// With an empty local address the address-anchored pattern has nothing to match, so ":55123"
// yields no port. The keyword pattern on a tunnel line still gives 55123.
TEST(TunnelLogParser, WithoutALocalAddressOnlyTheAddressFreePatternsWork) {
  const TunnelLogParser parser("");
  EXPECT_TRUE(parser.parseLine(kRemoted + "connectx failed to :55123").fallbackPorts.empty());
  EXPECT_EQ(parser.parseLine(kRemoted + "tunnel port 55123").fallbackPorts, (Ports{55123}));
}

// "Tunnel established " is 19 characters, so exact holds 19 + 201 = 220. The leading spaces and
// the trailing \r are trimmed and the 220 characters are kept whole. One more character cuts the
// text back to those 220 and appends "...".
TEST(TunnelLogParser, LoggedTextIsTrimmedAndCutAfter220Characters) {
  const TunnelLogParser parser(kLan);
  const std::string head = "Tunnel established ";
  const std::string exact = head + std::string(220 - head.size(), 'x');
  const std::string longer = exact + "y";
  EXPECT_EQ(parser.parseLine("  " + exact + "\r").logText, exact);
  EXPECT_EQ(parser.parseLine(longer).logText, exact + "...");
}

// Across lines, endpoint ports are sorted and made unique: 61012, 61010, 61012 becomes 61010,
// 61012. Port 61012 is also a fallback in the second line, but it is dropped there because an
// endpoint claims it. The two 55123 lines give one entry. logTexts keeps one text per logged line,
// duplicates included, so it holds 6.
TEST(TunnelLogParser, ChunkListsAreSortedUniqueAndEndpointsWin) {
  const TunnelLogParser parser(kLan);
  const auto chunk = parser.parseLines({
      kPrefix + "Got tunnel endpoint: 'fd7a::5:61012'",
      kRemoted + "connectx failed to 192.168.1.20:61012",
      kRemoted + "connectx failed to 192.168.1.20:55123",
      kPrefix + "Got tunnel endpoint: 'fd7a::5:61010'",
      kPrefix + "Got tunnel endpoint: 'fd7a::5:61012'",
      kRemoted + "connectx failed to 192.168.1.20:55123",
  });
  EXPECT_EQ(chunk.endpointPorts, (Ports{61010, 61012}));
  EXPECT_EQ(chunk.fallbackPorts, (Ports{55123}));
  EXPECT_EQ(chunk.logTexts.size(), 6u);
  EXPECT_FALSE(chunk.tunnelEstablished);
}

TEST(TunnelLogParser, AHugeLineIsHandledWithoutRunningAway) {
  // libstdc++'s std::regex overflows the stack near 50,000 characters.
  const TunnelLogParser parser(kLan);
  std::string line = kRemoted + "tunnel port 55123 ";
  for (int i = 0; i < 20000; ++i) line += "to 192.168.1.2 ";
  const auto result = parser.parseLine(line);
  EXPECT_EQ(result.fallbackPorts, (Ports{55123}));
}

TEST(TunnelLogParser, EscapesEveryMetacharacter) {
  // escapeLiteral puts a backslash before each non-alphanumeric character shown: dots, colons and
  // the percent sign. Letters and digits are left as they are.
  EXPECT_EQ(TunnelLogParser::escapeLiteral("192.168.1.20"), "192\\.168\\.1\\.20");
  EXPECT_EQ(TunnelLogParser::escapeLiteral("fe80::1%en0"), "fe80\\:\\:1\\%en0");
}

TEST(TunnelLogParser, LogStreamArgumentsCarryThePredicate) {
  // There are seven arguments, with "stream" first and the predicate last, right after its flag.
  // The predicate limits the stream to the two daemons and to the four phrases the parser reads.
  const auto args = tunnelLogStreamArguments();
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0], "stream");
  EXPECT_EQ(args[5], "--predicate");
  EXPECT_EQ(args[6],
            "(process == \"remotepairingd\" OR process == \"remoted\") AND (eventMessage CONTAINS \"Got tunnel "
            "endpoint\" OR eventMessage CONTAINS \"Tunnel established\" OR eventMessage CONTAINS \"for server port\" "
            "OR eventMessage CONTAINS \"connectx failed\")");
}

// --- chunks to lines -----------------------------------------------------------

TEST(TunnelLogLineAssembler, JoinsLinesAndSequencesSplitAcrossReads) {
  // The assembler keeps bytes across feed calls and returns a line only once its '\n' has arrived.
  TunnelLogLineAssembler lines;
  // "Jürgen": the two bytes of "ü" arrive in different reads.
  EXPECT_TRUE(lines.feed("[J\xc3").empty());
  EXPECT_TRUE(lines.feed("\xbcrgen] Got tunnel endpoint: 'fd7a::5:6").empty());
  // Only '\n' ends a line, so the '\r' before it stays in the returned line. The rest of the read,
  // "Tunnel est", is kept for the next line.
  const auto done = lines.feed("1010'\r\nTunnel est");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], "[J\xc3\xbcrgen] Got tunnel endpoint: 'fd7a::5:61010'\r");
  EXPECT_EQ(TunnelLogParser(kLan).parseLine(done[0]).endpointPorts, (Ports{61010}));
  EXPECT_TRUE(lines.feed("ablished").empty());
  // finish hands back the unterminated remainder and empties the buffer, so the second call has
  // nothing left and gives nullopt.
  EXPECT_EQ(lines.finish(), std::optional<std::string>("Tunnel established"));
  EXPECT_EQ(lines.finish(), std::nullopt);
}

TEST(TunnelLogLineAssembler, SeveralLinesInOneReadAndEmptyLines) {
  TunnelLogLineAssembler lines;
  // The blank "\r\n" comes back as "\r", not dropped. The "c" has no newline yet and waits for the
  // next feed.
  EXPECT_EQ(lines.feed("a\r\n\r\nb\nc"), (std::vector<std::string>{"a\r", "\r", "b"}));
  EXPECT_EQ(lines.feed("\n"), (std::vector<std::string>{"c"}));
}

TEST(TunnelLogLineAssembler, CapsALongLineAtAWholeSequenceAndKeepsTheNext) {
  TunnelLogLineAssembler lines;
  // A two-byte sequence straddles the cap: it is dropped whole.
  std::string huge(TunnelLogLineAssembler::maxLineBytes - 1, 'x');
  huge += "\xc3\xa9";
  huge += std::string(100000, 'y');
  std::vector<std::string> out;
  // The input is fed in 4096-byte pieces, as separate reads would arrive, so the cap must hold
  // across many feed calls.
  for (std::size_t at = 0; at < huge.size(); at += 4096) {
    auto part = lines.feed(std::string_view(huge).substr(at, 4096));
    out.insert(out.end(), part.begin(), part.end());
  }
  EXPECT_TRUE(out.empty());
  // The newline that ends the capped line releases it and also lets the next line through intact.
  out = lines.feed("\nnext line\n");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], std::string(TunnelLogLineAssembler::maxLineBytes - 1, 'x'));
  EXPECT_TRUE(TunnelLogParser::isValidUTF8(out[0]));
  EXPECT_EQ(out[1], "next line");
}

TEST(TunnelLogParser, ValidatesUTF8) {
  // isValidUTF8 accepts two-, three- and four-byte sequences. The failing cases below cover a
  // cut-short sequence, an overlong form, a surrogate and a code point beyond the Unicode range.
  EXPECT_TRUE(TunnelLogParser::isValidUTF8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb1"));
  EXPECT_FALSE(TunnelLogParser::isValidUTF8("\xc3"));            // cut short
  EXPECT_FALSE(TunnelLogParser::isValidUTF8("\xc0\xaf"));        // overlong
  EXPECT_FALSE(TunnelLogParser::isValidUTF8("\xed\xa0\x80"));    // surrogate
  EXPECT_FALSE(TunnelLogParser::isValidUTF8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
}

}  // namespace
}  // namespace quorvane
