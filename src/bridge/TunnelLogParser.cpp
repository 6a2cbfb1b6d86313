#include "bridge/TunnelLogParser.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

#include "model/DeviceModels.h"
#include "model/QuorvaneLogger.h"

namespace quorvane {

const char* const kTunnelLogPredicate =
    "(process == \"remotepairingd\" OR process == \"remoted\") AND (eventMessage CONTAINS \"Got tunnel endpoint\" OR "
    "eventMessage CONTAINS \"Tunnel established\" OR eventMessage CONTAINS \"for server port\" OR eventMessage "
    "CONTAINS \"connectx failed\")";

std::vector<std::string> tunnelLogStreamArguments() {
  return {"stream", "--level", "default", "--style", "compact", "--predicate", kTunnelLogPredicate};
}

namespace {

// Length of the longest prefix of text that ends on a whole UTF-8 sequence
// (only the tail is examined: the text before it is assumed whole).
std::size_t wholeSequencePrefix(std::string_view text) {
  std::size_t end = text.size();
  // Step back over at most three continuation bytes to the lead byte.
  std::size_t lead = end;
  for (int back = 0; back < 4 && lead > 0; ++back) {
    --lead;
    const auto byte = static_cast<unsigned char>(text[lead]);
    if ((byte & 0xC0) != 0x80) {
      std::size_t need = 1;
      if (byte >= 0xF0) need = 4;
      else if (byte >= 0xE0) need = 3;
      else if (byte >= 0xC0) need = 2;
      return (end - lead >= need) ? end : lead;
    }
  }
  return end;
}

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool containsAny(const std::string& text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

std::optional<std::uint16_t> portNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

Code compile(const std::string& pattern, std::uint32_t options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                   &offset, nullptr);
  return Code(code);
}

// The first capture group of every match, in order.
std::vector<std::string_view> captures(const Code& code, std::string_view subject) {
  std::vector<std::string_view> found;
  if (!code) return found;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(code.get(), nullptr));
  if (!data) return found;
  PCRE2_SIZE start = 0;
  while (start <= subject.size()) {
    const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                               data.get(), nullptr);
    if (rc < 0) break;  // no match, or a matching limit: either way nothing more to take
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    if (rc >= 2 && ovector[2] != PCRE2_UNSET) {
      found.push_back(subject.substr(ovector[2], ovector[3] - ovector[2]));
    }
    start = ovector[1] > ovector[0] ? ovector[1] : ovector[0] + 1;
  }
  return found;
}

void sortUnique(std::vector<std::uint16_t>& ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
}

}  // namespace

// --- line assembly -----------------------------------------------------------

std::vector<std::string> TunnelLogLineAssembler::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  while (!chunk.empty()) {
    const auto newline = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, newline);
    if (!discarding_) {
      const std::size_t room = maxLineBytes - pending_.size();
      if (piece.size() <= room) {
        pending_.append(piece);
      } else {
        pending_.append(piece.substr(0, room));
        pending_.resize(wholeSequencePrefix(pending_));
        discarding_ = true;
      }
    }
    if (newline == std::string_view::npos) break;
    lines.push_back(std::move(pending_));
    pending_.clear();
    discarding_ = false;
    chunk.remove_prefix(newline + 1);
  }
  return lines;
}

std::optional<std::string> TunnelLogLineAssembler::finish() {
  const bool any = !pending_.empty();
  std::string last = std::move(pending_);
  pending_.clear();
  discarding_ = false;
  if (!any) return std::nullopt;
  return last;
}

// --- parsing -----------------------------------------------------------------

struct TunnelLogParser::Patterns {
  Code endpointPort;
  Code connectTarget;
  Code portKeyword;
  Code sourcePort;
};

TunnelLogParser::TunnelLogParser(std::string_view localRelayIP) : patterns_(std::make_unique<Patterns>()) {
  // A port is a run of four or five digits that no further digit follows:
  // the first five digits of 600012 are not port 60001.
  patterns_->endpointPort = compile(R"(Got tunnel endpoint:\s*'[^']*?:(\d{4,5})')", PCRE2_CASELESS);
  patterns_->portKeyword = compile(
      R"((?:server\s+port|tunnel\s+port|remotePort|listener\s+port|port[=:\s]+)\s*(\d{4,5})(?!\d))", PCRE2_CASELESS);
  // Without a local address the two address patterns would match any port.
  if (!localRelayIP.empty()) {
    const std::string address = escapeLiteral(localRelayIP);
    patterns_->connectTarget =
        compile(R"((?:->|to|connect(?:ing)?\s+to|endpoint[:\s']+|address[:\s']+)\s*)" + address +
                    R"((?:%[a-zA-Z0-9]+)?:(\d{4,5})(?!\d))",
                PCRE2_CASELESS);
    patterns_->sourcePort = compile(address + R"((?:%[a-zA-Z0-9]+)?:(\d{4,5})\s*(?:->|<->))", 0);
  }
}

TunnelLogParser::~TunnelLogParser() = default;

std::string TunnelLogParser::escapeLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || byte >= 0x80;
    if (!plain) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool TunnelLogParser::isValidUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    if (i + need >= text.size()) return false;  // the sequence runs past the end
    for (std::size_t k = 1; k <= need; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF.
    if ((need == 2 && cp < 0x800) || (need == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += need + 1;
  }
  return true;
}

TunnelLogLineResult TunnelLogParser::parseLine(std::string_view rawLine) const {
  TunnelLogLineResult result;
  if (!isValidUTF8(rawLine)) return result;
  const std::string line = trimWhitespaceAndNewlines(rawLine);
  if (line.empty()) return result;

  for (auto digits : captures(patterns_->sourcePort, line)) {
    if (auto port = portNumber(digits)) result.excludedPorts.insert(*port);
  }

  const std::string lower = asciiLowercased(line);
  result.tunnelEstablished = lower.find("tunnel established") != std::string::npos;

  const bool noise = containsAny(lower, {"nw_endpoint_handler_cancel", "nw_endpoint_resolver_", "interface 'en9'",
                                         "interface: en9", "children_failed"});
  if (!noise &&
      containsAny(lower, {"got tunnel endpoint", "tunnel established", "connectx failed", "refused", "server port"})) {
    result.logText = QuorvaneLogger::limitMessage(line, maxLoggedCharacters);
  }

  const auto keep = [&](std::string_view digits, std::uint16_t minimum, std::vector<std::uint16_t>& into) {
    const auto port = portNumber(digits);
    if (port && *port >= minimum && !result.excludedPorts.count(*port)) into.push_back(*port);
  };

  const auto endpoints = captures(patterns_->endpointPort, line);
  if (!endpoints.empty()) {
    // A line that names a tunnel endpoint is read for that alone, even when
    // none of its ports is usable.
    for (auto digits : endpoints) keep(digits, minEndpointPort, result.endpointPorts);
    return result;
  }
  for (auto digits : captures(patterns_->connectTarget, line)) keep(digits, minFallbackPort, result.fallbackPorts);
  if (containsAny(lower, {"tunnel", "server port", "listener", "quic", "rsd"})) {
    for (auto digits : captures(patterns_->portKeyword, line)) keep(digits, minFallbackPort, result.fallbackPorts);
  }
  return result;
}

TunnelLogChunkResult TunnelLogParser::parseLines(const std::vector<std::string>& lines) const {
  TunnelLogChunkResult chunk;
  for (const auto& line : lines) {
    auto result = parseLine(line);
    chunk.tunnelEstablished = chunk.tunnelEstablished || result.tunnelEstablished;
    if (result.logText) chunk.logTexts.push_back(std::move(*result.logText));
    chunk.endpointPorts.insert(chunk.endpointPorts.end(), result.endpointPorts.begin(), result.endpointPorts.end());
    chunk.fallbackPorts.insert(chunk.fallbackPorts.end(), result.fallbackPorts.begin(), result.fallbackPorts.end());
  }
  sortUnique(chunk.endpointPorts);
  sortUnique(chunk.fallbackPorts);
  // An endpoint port is handled as an endpoint only.
  std::erase_if(chunk.fallbackPorts, [&](std::uint16_t port) {
    return std::binary_search(chunk.endpointPorts.begin(), chunk.endpointPorts.end(), port);
  });
  return chunk;
}

}  // namespace quorvane
