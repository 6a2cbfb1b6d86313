// The pairing daemons' log output as the bridge session reads it: chunks from
// the pseudo-terminal joined into lines, each line read for tunnel ports.
//
// Input: one selector byte (which relay address the parser is built with; 4
// takes the address from the input up to "\x1f"), then the log text.
#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FuzzQuiet.h"
#include "FuzzSupport.h"
#include "bridge/TunnelLogParser.h"

using namespace quorvane;
using quorvane::fuzz::isStrictUtf8;

namespace {

// Lowers only the ASCII letters A to Z and leaves every other byte as it is, so a multi-byte UTF-8
// sequence is never changed; "Tunnel Established" and "tunnel established" then match alike.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// This is a plain substring test: port 50123 is found in "...:50123" but also in "150123". It
// proves only that the number could have come from the line.
bool containsDecimal(std::string_view line, std::uint16_t port) {
  return line.find(std::to_string(port)) != std::string_view::npos;
}

// Chunk sizes derived from the text itself, so a run is repeatable.
std::vector<std::string_view> chunksOf(std::string_view text) {
  std::vector<std::string_view> chunks;
  // The generator is seeded with the text length and advanced by a multiply-add on each step. Each
  // chunk is 1 + (state >> 8) % 97 bytes, so 1 to 97. The last chunk can be shorter, because
  // substr clamps to what is left and remove_prefix takes the smaller size.
  std::uint32_t state = 2166136261u ^ static_cast<std::uint32_t>(text.size());
  while (!text.empty()) {
    state = state * 16777619u + 0x9E37u;
    const std::size_t size = 1 + (state >> 8) % 97;
    chunks.push_back(text.substr(0, size));
    text.remove_prefix(std::min(size, text.size()));
  }
  return chunks;
}

void checkAssembly(std::string_view text, const std::vector<std::string>& lines, const std::optional<std::string>& last) {
  // Split by hand, to compare against.
  std::vector<std::string_view> segments;
  // After the loop, rest is the tail with no newline. For "a\nb\nc" the segments are "a" and "b"
  // and rest is "c". For "a\n" rest is empty, so the assembler must give no last line.
  std::string_view rest = text;
  while (true) {
    const auto newline = rest.find('\n');
    if (newline == std::string_view::npos) break;
    segments.push_back(rest.substr(0, newline));
    rest.remove_prefix(newline + 1);
  }
  FUZZ_CHECK(lines.size() == segments.size());
  FUZZ_CHECK(last.has_value() == !rest.empty());
  auto checkOne = [](std::string_view got, std::string_view segment) {
    FUZZ_CHECK(got.size() <= TunnelLogLineAssembler::maxLineBytes);
    FUZZ_CHECK(got.find('\n') == std::string_view::npos);
    FUZZ_CHECK(segment.substr(0, got.size()) == got);
    if (segment.size() <= TunnelLogLineAssembler::maxLineBytes) {
      FUZZ_CHECK(got == segment);
    } else {
      // Cut back by at most one UTF-8 sequence, and whole when the line was.
      FUZZ_CHECK(got.size() + 3 >= TunnelLogLineAssembler::maxLineBytes);
      if (isStrictUtf8(segment)) FUZZ_CHECK(isStrictUtf8(got));
    }
  };
  for (std::size_t i = 0; i < lines.size(); ++i) checkOne(lines[i], segments[i]);
  if (last) checkOne(*last, rest);
}

void checkLine(const TunnelLogParser& parser, const std::string& line) {
  const bool valid = isStrictUtf8(line);
  FUZZ_CHECK(TunnelLogParser::isValidUTF8(line) == valid);
  const auto result = parser.parseLine(line);
  // An invalid line must give a fully empty result: no flag, no text and no ports of any kind.
  if (!valid) {
    FUZZ_CHECK(!result.tunnelEstablished && !result.logText && result.endpointPorts.empty() &&
               result.fallbackPorts.empty() && result.excludedPorts.empty());
    return;
  }
  // The flag must match a case-blind search for the phrase anywhere in the line.
  FUZZ_CHECK(result.tunnelEstablished == (lowerAscii(line).find("tunnel established") != std::string::npos));
  for (auto port : result.endpointPorts) {
    FUZZ_CHECK(port >= TunnelLogParser::minEndpointPort);
    FUZZ_CHECK(!result.excludedPorts.count(port));
    FUZZ_CHECK(containsDecimal(line, port));
  }
  for (auto port : result.fallbackPorts) {
    FUZZ_CHECK(port >= TunnelLogParser::minFallbackPort);
    FUZZ_CHECK(!result.excludedPorts.count(port));
    FUZZ_CHECK(containsDecimal(line, port));
  }
  for (auto port : result.excludedPorts) FUZZ_CHECK(containsDecimal(line, port));
  // A line naming a tunnel endpoint is read for that alone.
  if (!result.endpointPorts.empty()) FUZZ_CHECK(result.fallbackPorts.empty());
  if (result.logText) {
    FUZZ_CHECK(!result.logText->empty());
    FUZZ_CHECK(isStrictUtf8(*result.logText));
    FUZZ_CHECK(result.logText->size() <= line.size() + 3);
  }
}

void checkChunk(const TunnelLogParser& parser, const std::vector<std::string>& lines) {
  // The chunk result is rebuilt from the results of single lines. Gathering ports in sets merges
  // duplicates and sorts them ascending, which is the order the chunk's vectors must have.
  const auto chunk = parser.parseLines(lines);
  std::set<std::uint16_t> endpoints;
  std::set<std::uint16_t> fallbacks;
  std::size_t logged = 0;
  bool established = false;
  for (const auto& line : lines) {
    const auto one = parser.parseLine(line);
    endpoints.insert(one.endpointPorts.begin(), one.endpointPorts.end());
    fallbacks.insert(one.fallbackPorts.begin(), one.fallbackPorts.end());
    logged += one.logText ? 1 : 0;
    established = established || one.tunnelEstablished;
  }
  // A port seen as an endpoint on any line leaves the fallbacks. For example, endpoint 62078 on
  // one line and fallbacks 62078 and 50000 on others give endpoints {62078} and fallbacks {50000}.
  for (auto port : endpoints) fallbacks.erase(port);
  FUZZ_CHECK(std::vector<std::uint16_t>(endpoints.begin(), endpoints.end()) == chunk.endpointPorts);
  FUZZ_CHECK(std::vector<std::uint16_t>(fallbacks.begin(), fallbacks.end()) == chunk.fallbackPorts);
  FUZZ_CHECK(chunk.logTexts.size() == logged);
  FUZZ_CHECK(chunk.tunnelEstablished == established);
  FUZZ_CHECK(chunk.hasPorts() == (!endpoints.empty() || !fallbacks.empty()));
}

// An address taken from the input must match only itself: with every "." in
// it replaced, a connection line no longer names the relay.
void checkAddressIsLiteral(const TunnelLogParser& parser, std::string_view address) {
  // Only addresses that are short and made of letters, digits and dots go on; others are skipped,
  // so the address can be written into a line as it stands.
  if (address.empty() || address.size() > 64) return;
  const bool plain = std::all_of(address.begin(), address.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
  });
  if (!plain) return;
  const std::string line = "connecting to " + std::string(address) + ":50123";
  const auto named = parser.parseLine(line);
  // A line that names the parser's own address must give 50123 as a fallback port.
  FUZZ_CHECK(std::find(named.fallbackPorts.begin(), named.fallbackPorts.end(), 50123) != named.fallbackPorts.end());
  if (address.find('.') == std::string_view::npos) return;
  std::string other(address);
  std::replace(other.begin(), other.end(), '.', 'x');
  const auto unnamed = parser.parseLine("connecting to " + other + ":50123");
  FUZZ_CHECK(unnamed.fallbackPorts.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The static initialiser quiets the process once, on the first input only.
  static const bool ready = fuzz::quietProcess();
  (void)ready;
  // The fixed parsers are built once and shared by all inputs; selectors 0 to 3 index them
  // directly.
  static const std::array<std::unique_ptr<TunnelLogParser>, 4> fixed = {
      std::make_unique<TunnelLogParser>(""), std::make_unique<TunnelLogParser>("192.168.1.20"),
      std::make_unique<TunnelLogParser>("10.0.0.5"), std::make_unique<TunnelLogParser>("fe80::1%en0")};

  fuzz::InputReader input(data, size);
  // The first byte modulo 5 picks the parser: a byte of 9 gives 4. Selector 4 reads the address
  // piece first, so the log text starts after it.
  const std::uint8_t selector = input.byte() % 5;
  std::unique_ptr<TunnelLogParser> own;
  std::string_view address;
  if (selector == 4) {
    address = input.piece();
    own = std::make_unique<TunnelLogParser>(address);
  }
  // The parser read from the input is used only for selector 4.
  const TunnelLogParser& parser = own ? *own : *fixed[selector];
  const std::string_view text = input.all();

  // Feeding the whole text at once gives the reference the chunked run is compared to.
  TunnelLogLineAssembler whole;
  auto lines = whole.feed(text);
  const auto last = whole.finish();
  checkAssembly(text, lines, last);

  // The same text in pieces, as a pseudo-terminal hands it over.
  TunnelLogLineAssembler pieces;
  std::vector<std::string> pieceLines;
  // If the lines match, a line split across chunks must be joined back whole, whatever the chunk
  // boundaries are.
  for (auto chunk : chunksOf(text)) {
    auto more = pieces.feed(chunk);
    pieceLines.insert(pieceLines.end(), more.begin(), more.end());
  }
  FUZZ_CHECK(pieceLines == lines);
  FUZZ_CHECK(pieces.finish() == last);
  // Finished, the assembler starts afresh.
  FUZZ_CHECK(!pieces.finish());

  // The unterminated tail is parsed too, as the final line.
  if (last) lines.push_back(*last);
  for (const auto& line : lines) checkLine(parser, line);
  checkChunk(parser, lines);
  if (own) checkAddressIsLiteral(parser, address);
  return 0;
}
