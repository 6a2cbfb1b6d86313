// One request to the agent server as its bytes arrive: how much more to read,
// the call or the immediate answer, and the answer built around a result.
//
// Input: the request bytes, head and body, exactly as a client sends them.
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "agent/AgentProtocol.h"

using namespace quorvane;
using agent::Json;

namespace {

// Checks the form every answer shares and returns its body.
std::string_view checkAnswer(std::string_view answer, std::string_view statusLine) {
  FUZZ_CHECK(answer.substr(0, statusLine.size()) == statusLine);
  const auto split = answer.find("\r\n\r\n");
  FUZZ_CHECK(split != std::string_view::npos);
  const std::string_view head = answer.substr(0, split + 2);
  const std::string_view body = answer.substr(split + 4);
  FUZZ_CHECK(head.find("Content-Type: application/json; charset=utf-8\r\n") != std::string_view::npos);
  FUZZ_CHECK(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n") != std::string_view::npos);
  FUZZ_CHECK(head.find("Connection: close\r\n") != std::string_view::npos);
  // A browser never gets a blanket grant.
  FUZZ_CHECK(head.find("Access-Control-Allow-Origin: *") == std::string_view::npos);
  // Every line of the head ends in CR LF: nothing from the request split one.
  for (std::size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    FUZZ_CHECK(at > 0 && head[at - 1] == '\r');
  }
  FUZZ_CHECK(fuzz::isStrictUtf8(body));
  const Json parsed = Json::parse(body, nullptr, false);
  FUZZ_CHECK(parsed.is_object());
  return body;
}

bool hasHead(std::string_view text) {
  return text.find("\r\n\r\n") != std::string_view::npos || text.find("\n\n") != std::string_view::npos;
}

// The body as the server frames it: after the first CR LF CR LF, else after
// the first LF LF, else the whole text.
std::string_view bodyOf(std::string_view text) {
  if (const auto at = text.find("\r\n\r\n"); at != std::string_view::npos) return text.substr(at + 4);
  if (const auto at = text.find("\n\n"); at != std::string_view::npos) return text.substr(at + 2);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);

  const std::size_t more = agent::bytesStillExpected(request);
  FUZZ_CHECK(more == 0 || (hasHead(request) && size + more <= agent::kMaxRequestBytes));

  agent::ParsedRequest parsed = agent::parseRequest(request);
  if (const auto* answer = std::get_if<std::string>(&parsed)) {
    const bool forbidden = answer->starts_with("HTTP/1.1 403 ");
    const std::string_view body = checkAnswer(*answer, forbidden ? "HTTP/1.1 403 Forbidden\r\n" : "HTTP/1.1 400 OK\r\n");
    if (!fuzz::isStrictUtf8(request)) FUZZ_CHECK(body == R"({"error":"Invalid UTF-8"})");
    if (forbidden) FUZZ_CHECK(hasHead(request));
    return 0;
  }

  // A call is only ever made from well-formed text.
  FUZZ_CHECK(fuzz::isStrictUtf8(request));
  // No JSON text holds a raw NUL; a reader that stops at one lets trailing
  // text through.
  FUZZ_CHECK(bodyOf(request).find('\0') == std::string_view::npos);
  auto& call = std::get<agent::AgentCall>(parsed);
  FUZZ_CHECK(call.params.is_object());
  if (call.origin) FUZZ_CHECK(agent::isLoopbackOrigin(*call.origin));

  // The result echoes what the request brought; the answer must carry it back.
  Json result = Json::object();
  result["method"] = call.method;
  result["params"] = call.params;
  Json expected = Json::object();
  expected["jsonrpc"] = "2.0";
  expected["id"] = call.id;
  expected["result"] = result;

  agent::AgentCall copy = call;
  const std::string answer = agent::makeResultResponse(std::move(copy), std::move(result));
  const std::string_view body = checkAnswer(answer, "HTTP/1.1 200 OK\r\n");
  FUZZ_CHECK(Json::parse(body, nullptr, false) == expected);
  if (call.origin) {
    FUZZ_CHECK(answer.find("Access-Control-Allow-Origin: " + *call.origin + "\r\nVary: Origin\r\n") !=
               std::string::npos);
  }

  // A figure that is not finite has no JSON form: the 500 answer, never a null.
  Json broken = Json::object();
  broken["figure"] = std::numeric_limits<double>::quiet_NaN();
  const std::string failed = agent::makeResultResponse(std::move(call), std::move(broken));
  FUZZ_CHECK(checkAnswer(failed, "HTTP/1.1 500 OK\r\n") == R"({"error":"Serialization failed"})");
  return 0;
}
