#pragma once
// The six tools of the agent server and the method dispatcher in front of
// them. A tool reads its parameters where it is called (the server's strand),
// makes every service call on the main thread, and builds its result back
// where it was called, so the caller's strand is free while a tool waits.
//
// Failures are results: a missing parameter, an unknown device or an unknown
// method come back as ordinary result objects, never as exceptions.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/AgentProtocol.h"
#include "services/Services.h"

namespace quorvane::agent {

// Parameter reading, the same for every tool. A value of another JSON type
// counts as absent.
std::optional<std::string> stringParam(const Json& params, const char* key);
// A number with a whole value within the signed 64-bit range; a fraction, a
// value beyond the range, a boolean or a string of digits is not one.
std::optional<std::int64_t> integerParam(const Json& params, const char* key);
// A port from 1 to 65535; anything else, given or not, is 62078.
int portParam(const Json& params, const char* key);
// The first of "id", "device_id" and "udid" that holds a string; a later key
// is looked at only while the earlier ones are absent or not strings.
std::optional<std::string> deviceKey(const Json& params);

class AgentTools {
 public:
  // `services` must outlive the tools, or detach() must be called first.
  explicit AgentTools(Services services);

  // Runs the tool named by `method` (its bare name or "tools/call/" followed
  // by it) and returns its result object. Call it off the main thread or on
  // it; it resumes on the caller's executor. Throws only what a service
  // throws, and they throw nothing.
  asio::awaitable<Json> executeMethod(std::string method, Json params) const;

  // Main thread: from now on no service is reached; tools still waiting get
  // empty answers from their service calls.
  void detach();

  // What the tools hold of the services; read on the main thread only.
  struct Link {
    Services services;
    bool detached = false;
  };

 private:
  std::shared_ptr<Link> link_;
};

}  // namespace quorvane::agent
