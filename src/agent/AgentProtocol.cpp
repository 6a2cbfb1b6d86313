#include "agent/AgentProtocol.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "discovery/PingParser.h"

namespace quorvane::agent {
namespace {

constexpr std::string_view kInvalidUtf8Body = R"({"error":"Invalid UTF-8"})";
constexpr std::string_view kMalformedBody = R"({"error":"Malformed JSON-RPC body"})";
constexpr std::string_view kSerializationFailedBody = R"({"error":"Serialization failed"})";
constexpr std::string_view kForbiddenOriginBody = R"({"error":"Forbidden origin"})";
constexpr std::string_view kForbiddenHostBody = R"({"error":"Forbidden host"})";

// The text split at the first blank line: CR LF CR LF, else LF LF. Without
// either there is no head and the whole text is the body.
struct Framing {
  std::optional<std::string_view> head;
  std::string_view body;
};

Framing frame(std::string_view text) {
  if (const auto at = text.find("\r\n\r\n"); at != std::string_view::npos) {
    return {text.substr(0, at), text.substr(at + 4)};
  }
  if (const auto at = text.find("\n\n"); at != std::string_view::npos) {
    return {text.substr(0, at), text.substr(at + 2)};
  }
  return {std::nullopt, text};
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The fields of a head this server looks at. The first line is the request
// line; every later line of the form "Name: value" is a header.
struct HeadFields {
  int hostCount = 0;
  std::string_view host;
  int originCount = 0;
  std::string_view origin;
  std::optional<std::string_view> contentLength;  // the first one
};

HeadFields scanHead(std::string_view head) {
  HeadFields fields;
  bool requestLine = true;
  while (!head.empty()) {
    const auto end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::exchange(requestLine, false)) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (equalsIgnoringASCIICase(name, "Host")) {
      ++fields.hostCount;
      fields.host = value;
    } else if (equalsIgnoringASCIICase(name, "Origin")) {
      ++fields.originCount;
      fields.origin = value;
    } else if (equalsIgnoringASCIICase(name, "Content-Length") && !fields.contentLength) {
      fields.contentLength = value;
    }
  }
  return fields;
}

// A Content-Length of digits only; one too large for the machine reads as
// the largest size, which is more than any request may bring anyway.
std::optional<std::size_t> readContentLength(std::string_view value) {
  if (!allDigits(value)) return std::nullopt;
  std::size_t length = 0;
  for (char c : value) {
    const auto digit = static_cast<std::size_t>(c - '0');
    if (length > (std::numeric_limits<std::size_t>::max() - digit) / 10) {
      return std::numeric_limits<std::size_t>::max();
    }
    length = length * 10 + digit;
  }
  return length;
}

// Whether valid JSON text nests arrays and objects deeper than `limit`. The
// writer and the copy of a JSON value recurse once per level, and a request
// echoes its id however deep it is; 512 levels is also where the platform's
// own JSON reader gives up.
constexpr int kMaxNesting = 512;

bool nestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A number that is not finite has no JSON form; the writer would put a null
// in its place and the agent would read a wrong value. Walked without
// recursion, because a request's id is echoed however deep it is.
bool holdsNonFiniteNumber(const Json& value) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* item = pending.back();
    pending.pop_back();
    if (item->is_number_float()) {
      if (!std::isfinite(item->get<double>())) return true;
    } else if (item->is_structured()) {
      for (const auto& child : *item) pending.push_back(&child);
    }
  }
  return false;
}

}  // namespace

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isLoopbackHost(std::string_view host) {
  std::string_view name;
  std::string_view rest;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    rest = host.substr(close + 1);
  } else {
    const auto colon = host.find(':');
    name = host.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (!rest.empty() && (rest.front() != ':' || !allDigits(rest.substr(1)))) return false;
  return equalsIgnoringASCIICase(name, "127.0.0.1") || equalsIgnoringASCIICase(name, "localhost") || name == "[::1]";
}

bool isLoopbackOrigin(std::string_view origin) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || !equalsIgnoringASCIICase(origin.substr(0, scheme.size()), scheme)) return false;
  return isLoopbackHost(origin.substr(scheme.size()));
}

std::size_t bytesStillExpected(std::string_view received) {
  if (received.size() >= kMaxRequestBytes) return 0;
  const Framing framing = frame(received);
  if (!framing.head) return 0;
  const HeadFields fields = scanHead(*framing.head);
  if (!fields.contentLength) return 0;
  const auto length = readContentLength(*fields.contentLength);
  if (!length || *length <= framing.body.size()) return 0;
  return std::min(*length - framing.body.size(), kMaxRequestBytes - received.size());
}

ParsedRequest parseRequest(std::string_view bytes) {
  if (!isValidUtf8(bytes)) return makeHTTPResponse(400, kInvalidUtf8Body);
  const Framing framing = frame(bytes);

  std::optional<std::string> origin;
  if (framing.head) {
    const HeadFields fields = scanHead(*framing.head);
    if (fields.originCount > 0) {
      if (fields.originCount > 1 || !isLoopbackOrigin(fields.origin)) {
        return makeHTTPResponse(403, kForbiddenOriginBody);
      }
      origin = std::string(fields.origin);
    }
    if (fields.hostCount != 1 || !isLoopbackHost(fields.host)) return makeHTTPResponse(403, kForbiddenHostBody);
  }

  if (nestsDeeperThan(framing.body, kMaxNesting)) return makeHTTPResponse(400, kMalformedBody, origin);
  // The JSON reader takes a NUL for the end of its input, and would then
  // accept whatever follows it. No JSON text holds a raw NUL, not even
  // inside a string, so a body with one is malformed wherever it stands.
  if (framing.body.find('\0') != std::string_view::npos) return makeHTTPResponse(400, kMalformedBody, origin);
  try {
    Json document = Json::parse(framing.body, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded() || !document.is_object()) return makeHTTPResponse(400, kMalformedBody, origin);
    const auto method = document.find("method");
    if (method == document.end() || !method->is_string()) return makeHTTPResponse(400, kMalformedBody, origin);

    AgentCall call;
    call.method = method->get<std::string>();
    if (const auto id = document.find("id"); id != document.end()) {
      call.id = std::move(*id);
    } else {
      call.id = 1;
    }
    if (const auto params = document.find("params"); params != document.end() && params->is_object()) {
      call.params = std::move(*params);
    } else {
      call.params = Json::object();
    }
    call.origin = std::move(origin);
    return call;
  } catch (const std::exception&) {
    return makeHTTPResponse(400, kMalformedBody, origin);
  }
}

std::string makeResultResponse(AgentCall&& call, Json&& result) {
  try {
    Json envelope = Json::object();
    envelope["jsonrpc"] = "2.0";
    envelope["id"] = std::move(call.id);
    envelope["result"] = std::move(result);
    if (holdsNonFiniteNumber(envelope)) return makeHTTPResponse(500, kSerializationFailedBody, call.origin);
    // Texts the services hand over (device names, above all) may come from
    // outside with broken UTF-8; they are written with U+FFFD in place of the
    // broken bytes rather than failing the whole answer.
    const std::string body = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
    return makeHTTPResponse(200, body, call.origin);
  } catch (const std::exception&) {
    return makeHTTPResponse(500, kSerializationFailedBody, call.origin);
  }
}

std::string makeHTTPResponse(int status, std::string_view body, const std::optional<std::string>& origin) {
  std::string out;
  out.reserve(160 + body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += status == 403 ? " Forbidden\r\n" : " OK\r\n";
  out += "Content-Type: application/json; charset=utf-8\r\n";
  out += "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n";
  if (origin) {
    out += "Access-Control-Allow-Origin: ";
    out += *origin;
    out += "\r\nVary: Origin\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace quorvane::agent
