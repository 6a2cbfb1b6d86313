#pragma once
// Reading the pairing daemons' lines from `log stream`: the tool's arguments,
// the joining of output chunks into lines, and the extraction of CoreDevice
// tunnel ports from each line. Pure and thread-safe: the bridge session runs
// it on the I/O thread and hands only port lists to the main thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// "stream", "--level", "default", "--style", "compact", "--predicate", <predicate>.
std::vector<std::string> tunnelLogStreamArguments();
// Only lines of remotepairingd and remoted about tunnel endpoints and connections.
extern const char* const kTunnelLogPredicate;

// Joins output chunks into whole lines. A line or a UTF-8 sequence split across
// two reads comes out whole. Lines longer than maxLineBytes keep their first
// maxLineBytes bytes (cut back to a whole UTF-8 sequence); the rest of such a
// line is dropped, so neither memory nor the matcher ever sees unbounded text.
class TunnelLogLineAssembler {
 public:
  static constexpr std::size_t maxLineBytes = 8192;

  // The lines completed by this chunk, without their "\n".
  std::vector<std::string> feed(std::string_view chunk);
  // The unterminated last line, if any, at the end of the output.
  std::optional<std::string> finish();

 private:
  std::string pending_;
  bool discarding_ = false;  // past maxLineBytes: dropping until the next "\n"
};

// What one line says.
struct TunnelLogLineResult {
  bool tunnelEstablished = false;
  // The text to log (trimmed, cut to 220 characters plus "..."), when the line
  // is worth logging.
  std::optional<std::string> logText;
  std::vector<std::uint16_t> endpointPorts;  // in match order
  std::vector<std::uint16_t> fallbackPorts;  // in match order
  std::set<std::uint16_t> excludedPorts;     // local ports on the left of an arrow
};

// What a batch of lines says.
struct TunnelLogChunkResult {
  bool tunnelEstablished = false;
  std::vector<std::string> logTexts;
  std::vector<std::uint16_t> endpointPorts;  // ascending, unique
  std::vector<std::uint16_t> fallbackPorts;  // ascending, unique, none of them an endpoint port
  bool hasPorts() const { return !endpointPorts.empty() || !fallbackPorts.empty(); }
};

class TunnelLogParser {
 public:
  static constexpr std::uint16_t minEndpointPort = 1024;
  static constexpr std::uint16_t minFallbackPort = 49152;
  static constexpr std::size_t maxLoggedCharacters = 220;

  // localRelayIP: the Mac's LAN address the proxy records point at; lines that
  // name it tell the local side of the daemons' connections.
  explicit TunnelLogParser(std::string_view localRelayIP);
  ~TunnelLogParser();
  TunnelLogParser(const TunnelLogParser&) = delete;
  TunnelLogParser& operator=(const TunnelLogParser&) = delete;

  // A line that is not valid UTF-8, or blank, says nothing.
  TunnelLogLineResult parseLine(std::string_view line) const;
  TunnelLogChunkResult parseLines(const std::vector<std::string>& lines) const;

  // Each metacharacter (every ASCII character that is not a letter or digit)
  // behind a backslash, so the text matches only itself.
  static std::string escapeLiteral(std::string_view text);
  static bool isValidUTF8(std::string_view text);

 private:
  struct Patterns;
  std::unique_ptr<Patterns> patterns_;
};

}  // namespace quorvane
