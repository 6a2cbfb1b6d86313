// The status tool over the real engine, with a live bridge to a stand-in phone
// that carries traffic after it went live: what an agent reads must follow
// the bridge, not the copy the engine took at the start.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "agent/AgentTools.h"
#include "bridge/StandInPhone.h"
#include "services/InMemoryServices.h"
#include "services/SharedServices.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using J = nlohmann::json;

// Calls a tool from a strand of the I/O context, as the server does, while
// the main context runs.
J callTool(const agent::AgentTools& tools, std::string method, agent::Json params = agent::Json::object()) {
  auto result = std::make_shared<std::optional<agent::Json>>();
  asio::co_spawn(asio::make_strand(ioContext()), tools.executeMethod(std::move(method), std::move(params)),
                 [result](std::exception_ptr, agent::Json value) {
                   postToMain([result, value = std::move(value)]() mutable { *result = std::move(value); });
                 });
  if (!waitUntil([&] { return result->has_value(); }, 30s)) ADD_FAILURE() << "the tool did not answer";
  return J(result->value_or(agent::Json()));
}

TEST(BridgeStatusOverEngine, ReportsTheFiguresOfTheLiveBridgeAsTheyAreNow) {
  StandInPhone phone(loopbackCandidates(5), {{62078, 62078, ""}, {63000, 63999, "127.0.0.1"}});
  if (!phone.ok()) GTEST_SKIP() << "no loopback address with the phone's ports free";
  const auto a = makePhoneProfile("agent-a", "Phone A", "00008110-AGENT-A", phone.address(), phone.port(1));
  BridgeRig rig({a}, 2s, 0, /*telemetryInterval=*/100ms);

  InMemoryServices stand;
  stand.devices.setDevices({a});
  const auto bridges = makeBridgeService([&rig]() -> BridgeEngine& { return *rig.engine; });
  Services services = stand.services();
  services.bridges = bridges.get();
  agent::AgentTools tools(services);

  ASSERT_EQ(callTool(tools, "quorvane_start_bridge", {{"id", a.id}})["isLive"], true);
  const auto relayPort = rig.engine->session(a.id)->lockdownRelayListeningPort();
  ASSERT_NE(relayPort, 0);

  // Traffic through the bridge after its start, in two rounds: the answer
  // must follow each, not stop at the first figures it saw.
  const std::string data(300000, 'q');
  std::int64_t carried = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(tcpRoundTrip("127.0.0.1", relayPort, data), data);
    carried += static_cast<std::int64_t>(data.size());
    J status;
    EXPECT_TRUE(waitUntil(
        [&] {
          status = callTool(tools, "quorvane_bridge_status");
          return status["bytesTransferred"].is_number_integer() && status["bytesTransferred"].get<std::int64_t>() >= carried;
        },
        20s))
        << status;
    EXPECT_EQ(status["isLive"], true);
    // The stand-in phone answers on its lockdown port, so the refresh measured a time.
    EXPECT_GT(status["pingRTTMs"].get<double>(), 0.0) << status;
  }

  callTool(tools, "quorvane_stop_bridge", {{"id", a.id}});
  const J stopped = callTool(tools, "quorvane_bridge_status");
  EXPECT_EQ(stopped["isLive"], false);
  EXPECT_EQ(stopped["bytesTransferred"], 0);
  EXPECT_EQ(stopped["pingRTTMs"], 0.0);
}

}  // namespace
}  // namespace quorvane::test
