#pragma once
// The wire form of the agent tool server, without sockets: how much of a
// request to read, how to turn the bytes read into a method call or an
// immediate answer, and how to write an answer. Pure functions, safe on any
// thread; none of them throws on any input.
//
// A request is one HTTP/1.1 exchange carrying one JSON-RPC 2.0 object, or the
// bare JSON object alone. Only agents on this machine may use the server, and
// a web page open in a browser on this machine must not: a request with a
// head must name a loopback Host, and an Origin, when it has one, must be a
// loopback origin too.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvane::agent {

using Json = nlohmann::ordered_json;

// The most a request may bring, head and body together.
inline constexpr std::size_t kMaxRequestBytes = 65536;

// How many more bytes the request in `received` announces: a head with a
// Content-Length whose body has not fully arrived yet. Zero in every other
// case (no head, no or an unreadable Content-Length, the body complete, or
// kMaxRequestBytes reached); never more than what fits within kMaxRequestBytes.
std::size_t bytesStillExpected(std::string_view received);

// A request that calls a method.
struct AgentCall {
  std::string method;
  Json id;      // as sent; the integer 1 when the request had none
  Json params;  // always an object
  // The request's Origin when it had an allowed one; echoed in the answer.
  std::optional<std::string> origin;
};

// The outcome of reading a request: a call to make, or the complete answer
// (400 or 403) to send without calling anything.
using ParsedRequest = std::variant<AgentCall, std::string>;

ParsedRequest parseRequest(std::string_view bytes);

// The complete answer to a call: 200 with the JSON-RPC envelope around
// `result`, or 500 when the envelope cannot be written as JSON (a number that
// is not finite, for one). Takes the call apart.
std::string makeResultResponse(AgentCall&& call, Json&& result);

// Head and body of one answer. The reason phrase is "OK" for every status but
// 403 ("Forbidden"). An origin adds Access-Control-Allow-Origin with it and
// "Vary: Origin".
std::string makeHTTPResponse(int status, std::string_view body, const std::optional<std::string>& origin = {});

// Equal texts when ASCII letters are compared without regard to their case.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);

// Whether a Host value or an Origin names this machine's loopback interface
// (127.0.0.1, localhost or [::1], with any port).
bool isLoopbackHost(std::string_view host);
bool isLoopbackOrigin(std::string_view origin);

}  // namespace quorvane::agent
