// The agent server over real loopback sockets, with a raw client that reads
// every answer to the end of the stream, against the in-memory services.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cmath>
#include <functional>
#include <limits>

#include "AgentTestSupport.h"
#include "agent/MCPAgentServer.h"
#include "model/LocalizationManager.h"
#include "platform/ChildProcess.h"
#include "services/InMemoryServices.h"

namespace quorvane {
namespace {

using J = nlohmann::json;
using test::ask;
using test::connectTo;
using test::RawReply;
using test::rawExchange;
using test::runOnMain;
using test::waitUntil;
using test::whileMainRuns;
using namespace std::chrono_literals;

// These are the complete byte-exact answers for refusals. Each Content-Length is the body's byte
// count; for the body {"error":"Invalid UTF-8"}, that is 25.
const std::string kInvalidUtf8Reply =
    "HTTP/1.1 400 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 25\r\n"
    "Connection: close\r\n\r\n{\"error\":\"Invalid UTF-8\"}";
const std::string kMalformedReply =
    "HTTP/1.1 400 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 35\r\n"
    "Connection: close\r\n\r\n{\"error\":\"Malformed JSON-RPC body\"}";
const std::string kSerializationFailedReply =
    "HTTP/1.1 500 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 32\r\n"
    "Connection: close\r\n\r\n{\"error\":\"Serialization failed\"}";
const std::string kForbiddenOriginReply =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 28\r\n"
    "Connection: close\r\n\r\n{\"error\":\"Forbidden origin\"}";
const std::string kForbiddenHostReply =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 26\r\n"
    "Connection: close\r\n\r\n{\"error\":\"Forbidden host\"}";

// The accepted cases send the read-only status request. The refused cases send kAddBody, which
// would change the device list, so an empty call log shows the tool never ran.
const std::string kStatusBody = R"({"jsonrpc":"2.0","id":7,"method":"quorvane_bridge_status"})";
const std::string kAddBody = R"({"jsonrpc":"2.0","id":3,"method":"quorvane_add_device","params":{"udid":"U-WEB"}})";

// A POST with the given header lines (each ended by CR LF) and body.
std::string post(const std::string& body, const std::string& headers = "Host: 127.0.0.1:58188\r\n") {
  // Content-Length is body.size(), a byte count. The default Host is loopback with port 58188, not
  // the ephemeral port the server actually gets, so these requests rely on the Host check
  // accepting any numeric port.
  return "POST / HTTP/1.1\r\n" + headers + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The head of a 200 answer with this body, as the server must write it.
std::string okHead(std::size_t bodyBytes, const char* origin = nullptr) {
  // The origin lines come after Connection and only when an origin is echoed. The head is compared
  // byte for byte, so their order matters.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                     std::to_string(bodyBytes) + "\r\nConnection: close\r\n";
  if (origin) head += "Access-Control-Allow-Origin: " + std::string(origin) + "\r\nVary: Origin\r\n";
  return head + "\r\n";
}

// The status answer with nothing running. The zeros are integers, and nlohmann::json compares them
// equal to the server's 0.0 values.
J offStatus() {
  return J({{"isLive", false},
            {"statusText", L("bridge_state.off")},
            {"pingRTTMs", 0},
            {"packetLossPercent", 0},
            {"bytesTransferred", 0},
            {"uptime", "00:00:00"}});
}

// Wraps a tool result in the JSON-RPC 2.0 reply, echoing the id.
J envelope(J id, J result) { return J({{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}}); }

// True when a log line contains "[level]" and ends with message exactly. The size check keeps the
// compare offset from wrapping below zero.
bool logged(const QuorvaneLogger& logger, const std::string& level, const std::string& message) {
  for (const auto& line : logger.logs()) {
    if (line.find("[" + level + "]") != std::string::npos && line.size() >= message.size() &&
        line.compare(line.size() - message.size(), message.size(), message) == 0) {
      return true;
    }
  }
  return false;
}

class AgentServerTest : public ::testing::Test {
 protected:
  // Gates open before reset, so a held tool call can finish and is not left waiting while the
  // server is destroyed.
  void TearDown() override {
    services.bridges.startGate.open();
    services.bridges.stopGate.open();
    services.vpn.probeGate.open();
    server.reset();
  }

  // start(0) asks for an ephemeral port, and the real port is read back once the server is
  // running.
  void startServer(MCPAgentServer::Options options = {}) {
    server = std::make_unique<MCPAgentServer>(services.services(), options);
    runOnMain(server->start(0));
    ASSERT_TRUE(server->isRunning());
    port = static_cast<std::uint16_t>(server->port());
    ASSERT_NE(port, 0);
  }

  // A running server with one profile, "Desk" (P1, U1), whose bridge start
  // is held open; sends `request` and returns once the start has begun.
  std::future<RawReply> beginHeldStart(const std::string& request) {
    services.devices.setDevices({test::profile("P1", "Desk", "U1", "192.168.1.5", "", DeviceIPType::lan)});
    services.bridges.startGate.close();
    startServer();
    // Sent from another thread, because no reply comes until the gate opens.
    auto starting = std::async(std::launch::async, [target = port, request] { return rawExchange(target, {post(request)}); });
    // Returns once the fake has seen the start. If it never does, an empty future comes back, and
    // callers check that with valid().
    if (!waitUntil([&] { return services.bridges.started.size() == 1; })) return {};
    return starting;
  }

  InMemoryServices services;
  std::unique_ptr<MCPAgentServer> server;
  std::uint16_t port = 0;
};

struct RequestCase {
  std::string name;
  std::string request;
  int status;
  // 200: the body's JSON and the echoed origin, if any. Otherwise: the whole
  // answer, byte for byte.
  J body;
  const char* origin = nullptr;
  std::string exact;
  // Runs after the loop resets the fakes and before the request is sent, so seeded data survives
  // the reset.
  std::function<void(InMemoryServices&)> scene;
};

RequestCase ok(std::string name, std::string request, J body, const char* origin = nullptr) {
  // A 200 case compares parsed JSON, so exact stays empty.
  return {std::move(name), std::move(request), 200, std::move(body), origin, {}, {}};
}
RequestCase refused(std::string name, std::string request, std::string exact) {
  // "HTTP/1.1 " is nine bytes, so bytes 9–11 are the status digits: "400" in kMalformedReply.
  const int status = std::stoi(exact.substr(9, 3));
  return {std::move(name), std::move(request), status, {}, nullptr, std::move(exact), {}};
}

TEST_F(AgentServerTest, AnswersEachRequestAsItsBytesSay) {
  startServer();
  const J status7 = envelope(7, offStatus());
  const std::string malformedWithOrigin =
      "HTTP/1.1 400 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 35\r\n"
      "Connection: close\r\nAccess-Control-Allow-Origin: http://localhost:3000\r\nVary: Origin\r\n\r\n"
      "{\"error\":\"Malformed JSON-RPC body\"}";

  // The head may use CR LF or bare LF, or be absent entirely. When both separators occur, CR LF CR
  // LF marks the body, so the earlier {"method":1} belongs to the head. An id of any type is
  // echoed, and a missing id is answered as 1. Params that are not an object count as no params.
  // The body must be exactly one object, with only white space after it.
  std::vector<RequestCase> cases = {
      ok("framed, CR LF", post(kStatusBody), status7),
      ok("bare body", kStatusBody, status7),
      ok("bare LF head",
         "POST / HTTP/1.1\nHost: localhost\nContent-Length: " + std::to_string(kStatusBody.size()) + "\n\n" + kStatusBody,
         status7),
      ok("CR LF CR LF wins over an earlier LF LF",
         "POST / HTTP/1.1\r\nHost: localhost\r\nX-Note: a\n\n{\"method\":1}\r\n\r\n" + kStatusBody, status7),
      ok("string id", R"({"id":"abc","method":"quorvane_bridge_status"})", envelope("abc", offStatus())),
      ok("null id", R"({"id":null,"method":"quorvane_bridge_status"})", envelope(nullptr, offStatus())),
      ok("no id", R"({"method":"quorvane_bridge_status"})", envelope(1, offStatus())),
      ok("structured id", R"({"id":{"a":[1,2.5]},"method":"quorvane_bridge_status"})",
         envelope(J::parse(R"({"a":[1,2.5]})"), offStatus())),
      ok("jsonrpc is not looked at", R"({"jsonrpc":"1.0","id":2,"method":"quorvane_list_devices"})",
         envelope(2, J::parse(R"({"devices":[]})"))),
      ok("params as an array", R"({"id":4,"method":"quorvane_ping_device","params":["100.64.0.1"]})",
         envelope(4, J({{"error", "Missing IP parameter"}}))),
      ok("params as a string", R"({"id":4,"method":"quorvane_ping_device","params":"ip=1"})",
         envelope(4, J({{"error", "Missing IP parameter"}}))),
      ok("empty method", post(R"({"id":5,"method":""})"), envelope(5, J({{"error", "Unknown method: "}}))),
      ok("allowed origin is echoed", post(kStatusBody, "Host: localhost:58188\r\nOrigin: http://localhost:3000\r\n"),
         status7, "http://localhost:3000"),
      ok("loopback address origin", post(kStatusBody, "Origin: http://127.0.0.1\r\nHost: LOCALHOST\r\n"), status7,
         "http://127.0.0.1"),
      ok("IPv6 loopback", post(kStatusBody, "Host: [::1]:58188\r\nOrigin: http://[::1]:8080\r\n"), status7,
         "http://[::1]:8080"),
      ok("header names in any case", post(kStatusBody, "hOsT: 127.0.0.1\r\n"), status7),

      refused("top-level array", R"([{"method":"quorvane_bridge_status"}])", kMalformedReply),
      ok("white space after the object", post(kStatusBody + " \r\n\t\n"), status7),
      refused("trailing text", post(kStatusBody + " x"), kMalformedReply),
      // A NUL is text like any other; a reader that takes it for the end of
      // the input would let anything after it through.
      refused("NUL and text after the object", kStatusBody + std::string("\0 junk", 6), kMalformedReply),
      refused("NUL after the object", post(kStatusBody + std::string("\0", 1)), kMalformedReply),
      refused("white space, then a NUL", post(kStatusBody + std::string("\n\0", 2)), kMalformedReply),
      refused("cut off", post(kStatusBody.substr(0, 30)), kMalformedReply),
      refused("bare value", R"("quorvane_bridge_status")", kMalformedReply),
      refused("null body", "null", kMalformedReply),
      refused("empty body after a head", "POST / HTTP/1.1\r\nHost: localhost\r\n\r\n", kMalformedReply),
      refused("method not a string", R"({"id":1,"method":7})", kMalformedReply),
      refused("no method", R"({"id":1,"params":{}})", kMalformedReply),
      refused("not UTF-8 in the body", "{\"method\":\"quorvane_bridge_status\",\"x\":\"\xff\"}", kInvalidUtf8Reply),
      refused("not UTF-8 in the head", post(kStatusBody, "Host: localhost\r\nX-Name: \xc3\x28\r\n"),
              kInvalidUtf8Reply),
      refused("surrogate encoded in UTF-8", "{\"method\":\"\xed\xa0\x80\"}", kInvalidUtf8Reply),
      refused("lone surrogate escape", R"({"method":"\ud800"})", kMalformedReply),
      refused("malformed with an allowed origin", post("{", "Host: localhost\r\nOrigin: http://localhost:3000\r\n"),
              malformedWithOrigin),

      // A web page must not reach the tools: the add below must never run.
      refused("foreign origin", post(kAddBody, "Host: localhost:58188\r\nOrigin: http://evil.example\r\n"),
              kForbiddenOriginReply),
      refused("null origin", post(kAddBody, "Host: localhost:58188\r\nOrigin: null\r\n"), kForbiddenOriginReply),
      refused("https origin", post(kAddBody, "Host: localhost\r\nOrigin: https://localhost\r\n"), kForbiddenOriginReply),
      refused("look-alike origin", post(kAddBody, "Host: localhost\r\nOrigin: http://localhost.evil.example\r\n"),
              kForbiddenOriginReply),
      refused("origin with a path", post(kAddBody, "Host: localhost\r\nOrigin: http://localhost/\r\n"),
              kForbiddenOriginReply),
      refused("empty origin", post(kAddBody, "Host: localhost\r\nOrigin:\r\n"), kForbiddenOriginReply),
      refused("second origin", post(kAddBody, "Host: localhost\r\nOrigin: http://localhost\r\nOrigin: http://evil.example\r\n"),
              kForbiddenOriginReply),
      refused("foreign origin and host", post(kAddBody, "Host: evil.example\r\nOrigin: http://evil.example\r\n"),
              kForbiddenOriginReply),
      refused("no host", post(kAddBody, "User-Agent: test\r\n"), kForbiddenHostReply),
      refused("rebound name", post(kAddBody, "Host: evil.example:58188\r\n"), kForbiddenHostReply),
      refused("look-alike host", post(kAddBody, "Host: 127.0.0.1.evil.example\r\n"), kForbiddenHostReply),
      refused("port not a number", post(kAddBody, "Host: localhost:x\r\n"), kForbiddenHostReply),
      refused("other IPv6 address", post(kAddBody, "Host: [::2]:58188\r\n"), kForbiddenHostReply),
      refused("second host", post(kAddBody, "Host: localhost\r\nHost: evil.example\r\n"), kForbiddenHostReply),
      refused("blank before the colon", post(kAddBody, "Host : localhost\r\n"), kForbiddenHostReply),
      refused("head without headers", "hello\r\n\r\n" + kAddBody, kForbiddenHostReply),
  };

  // An id is echoed however deep it is, up to 512 levels in all.
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // 511 arrays inside the enclosing object make 512 levels, which is accepted; one more level is
  // refused.
  cases.push_back(ok("id 512 levels deep", R"({"method":"quorvane_bridge_status","id":)" + nested(511) + "}",
                     envelope(J::parse(nested(511)), offStatus())));
  cases.push_back(refused("513 levels", R"({"method":"quorvane_bridge_status","id":)" + nested(512) + "}",
                          kMalformedReply));
  // 30000 levels must also end in the ordinary malformed answer.
  cases.push_back(refused("far too deep", R"({"method":"quorvane_bridge_status","id":)" + nested(30000) + "}",
                          kMalformedReply));

  // Content-Length counts bytes, not characters.
  RequestCase named = ok("a name outside ASCII", post(R"({"id":8,"method":"quorvane_list_devices"})"),
                         envelope(8, J::parse(R"({"devices":[{"id":"P","name":"Zoë’s 📱","udid":"U","os":"17.4",
                           "state":"paired","lanIP":"192.168.1.4","manualIP":"","activeIPType":"LAN",
                           "effectiveIP":"192.168.1.4","remoteVPNIP":"192.168.1.4"}]})")));
  // The fifteen-character name is longer in bytes, so a Content-Length counted in characters would
  // cut the body short.
  named.scene = [](InMemoryServices& s) { s.devices.setDevices({test::profile("P", "Zoë’s 📱", "U", "192.168.1.4", "", DeviceIPType::lan)}); };
  cases.push_back(named);

  // Broken bytes in a stored name are written as U+FFFD, not refused.
  RequestCase broken = ok("a stored name that is not UTF-8", R"({"id":9,"method":"quorvane_list_devices"})",
                          envelope(9, J::parse(R"({"devices":[{"id":"P","name":"A\ufffdB","udid":"U","os":"17.4",
                            "state":"paired","lanIP":"192.168.1.4","manualIP":"","activeIPType":"LAN",
                            "effectiveIP":"192.168.1.4","remoteVPNIP":"192.168.1.4"}]})")));
  // The literal is split so that \xff is not read as the longer hex escape \xffB.
  broken.scene = [](InMemoryServices& s) { s.devices.setDevices({test::profile("P", "A\xff" "B", "U", "192.168.1.4", "", DeviceIPType::lan)}); };
  cases.push_back(broken);

  // NaN and infinity cannot be written as JSON numbers, so the answer becomes the 500
  // serialization refusal instead of a body.
  for (const double figure : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    RequestCase nonFinite = refused("a figure that is not finite", post(kStatusBody), kSerializationFailedReply);
    nonFinite.scene = [figure](InMemoryServices& s) {
      BridgeTelemetry telemetry;
      telemetry.pingRTTMs = figure;
      s.bridges.setOverall(BridgeState::active("100.64.0.9", 49152), telemetry);
    };
    cases.push_back(nonFinite);
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty list, a clear call log and the off state, and only then
    // applies its scene.
    services.devices.setDevices({});
    services.devices.calls.clear();
    services.bridges.setOverall(BridgeState::off());
    if (c.scene) c.scene(services);

    const RawReply reply = ask(port, c.request);
    ASSERT_TRUE(reply.connected);
    EXPECT_FALSE(reply.reset);
    EXPECT_FALSE(reply.timedOut);
    EXPECT_EQ(reply.status(), c.status);
    if (c.status == 200) {
      // The head is compared byte for byte, with Content-Length equal to the size of the body
      // received.
      EXPECT_EQ(reply.head(), okHead(reply.body().size(), c.origin));
      // With exceptions off, unparseable text gives a discarded value, which fails the comparison
      // instead of throwing.
      EXPECT_EQ(J::parse(reply.body(), nullptr, false), c.body) << reply.body();
    } else {
      EXPECT_EQ(reply.bytes, c.exact);
    }
    // A 403 must leave the call log empty, because refused requests never reach the tools.
    if (c.status == 403) {
      EXPECT_TRUE(services.devices.calls.empty());
    }
  }
}

TEST_F(AgentServerTest, StartAndStopKeepTheirContract) {
  startServer();
  const int first = server->port();
  EXPECT_TRUE(waitUntil([&] {
    return logged(services.logger, "INFO", "MCP Agent Server listening on 127.0.0.1:" + std::to_string(first));
  }));

  // Running: a second start changes nothing, whatever the port.
  runOnMain(server->start(1));
  EXPECT_TRUE(server->isRunning());
  EXPECT_EQ(server->port(), first);

  runOnMain(server->stop());
  EXPECT_FALSE(server->isRunning());
  // After stop, port() still reports the last bound port, but nothing listens there any more.
  EXPECT_EQ(server->port(), first);
  EXPECT_LT(connectTo(static_cast<std::uint16_t>(first), 2s), 0);

  runOnMain(server->start(0));
  ASSERT_TRUE(server->isRunning());
  const RawReply reply = ask(static_cast<std::uint16_t>(server->port()), kStatusBody);
  EXPECT_EQ(J::parse(reply.body(), nullptr, false), envelope(7, offStatus()));
  runOnMain(server->stop());

  // These lie outside 0–65535. They throw a system_error in the "MCPAgentServer" category with
  // value 1, and the server stays stopped.
  for (const int invalid : {-1, 65536, 70000}) {
    try {
      runOnMain(server->start(invalid));
      ADD_FAILURE() << invalid << " was accepted";
    } catch (const std::system_error& error) {
      EXPECT_STREQ(error.code().category().name(), "MCPAgentServer");
      EXPECT_EQ(error.code().value(), 1);
      EXPECT_STREQ(error.what(), "Invalid port");
    }
    EXPECT_FALSE(server->isRunning());
  }
}

TEST_F(AgentServerTest, ObserversAreToldOnTheMainThreadWhenTheRunningStateChanges) {
  server = std::make_unique<MCPAgentServer>(services.services());
  std::vector<bool> seen;
  // Each notice records isRunning at that moment, so the sequence shows exactly one notice per
  // change.
  auto subscription = server->observe([&] {
    EXPECT_TRUE(isMainThread());
    seen.push_back(server->isRunning());
  });
  runOnMain(server->start(0));
  EXPECT_TRUE(waitUntil([&] { return seen == std::vector<bool>{true}; })) << seen.size();
  runOnMain(server->stop());
  EXPECT_TRUE(waitUntil([&] { return seen == std::vector<bool>{true, false}; })) << seen.size();
}

TEST_F(AgentServerTest, APortAlreadyTakenIsLoggedAndLeavesTheServerStopped) {
  // A listening socket on an ephemeral loopback port, whose number is read back, makes the
  // server's later bind on that port fail.
  const int occupant = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = test::loopback(0);
  ASSERT_EQ(::bind(occupant, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(occupant, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(occupant, reinterpret_cast<sockaddr*>(&address), &length);
  const int taken = ntohs(address.sin_port);

  server = std::make_unique<MCPAgentServer>(services.services());
  // Unlike an invalid port, a failed bind does not throw. It shows only as a stopped server and a
  // WARN line.
  runOnMain(server->start(taken));  // no error, as before
  EXPECT_FALSE(server->isRunning());
  // port() reports the requested port even though nothing was bound.
  EXPECT_EQ(server->port(), taken);
  EXPECT_TRUE(waitUntil(
      [&] { return logged(services.logger, "WARN", "MCP Agent Server listener failed: Address already in use"); }));
  // No "listening on" line may be logged for the failed start.
  for (const auto& line : services.logger.logs()) EXPECT_EQ(line.find("listening on"), std::string::npos) << line;
  ::close(occupant);

  // A later start is a real one.
  runOnMain(server->start(0));
  EXPECT_TRUE(server->isRunning());
}

TEST_F(AgentServerTest, AStatusRequestIsAnsweredWhileABridgeStartWaits) {
  auto starting = beginHeldStart(R"({"id":1,"method":"quorvane_start_bridge","params":{"id":"P1"}})");
  ASSERT_TRUE(starting.valid());

  // While the start is held, the fake is pairing, and the status tool reports not live with that
  // state's text.
  const RawReply status = ask(port, post(kStatusBody));
  const J during = J::parse(status.body(), nullptr, false);
  EXPECT_EQ(during["result"]["isLive"], false);
  EXPECT_EQ(during["result"]["statusText"], services.bridges.state().statusText());
  EXPECT_EQ(services.bridges.state().kind(), BridgeState::Kind::pairing);

  services.bridges.startGate.open();
  const RawReply started = whileMainRuns(std::move(starting));
  EXPECT_EQ(J::parse(started.body(), nullptr, false),
            envelope(1, J({{"success", true},
                           {"message", "Bridge started for Desk [192.168.1.5]"},
                           {"isLive", true},
                           {"statusText", BridgeState::active("192.168.1.5", 62078).statusText()}})));
}

TEST_F(AgentServerTest, StopLetsARequestInFlightFinish) {
  auto starting = beginHeldStart(R"({"id":1,"method":"quorvane_start_bridge","params":{"udid":"U1"}})");
  ASSERT_TRUE(starting.valid());

  // Stop closes the listener at once, while the held connection stays open.
  runOnMain(server->stop());
  EXPECT_FALSE(server->isRunning());
  EXPECT_LT(connectTo(port, 2s), 0);

  services.bridges.startGate.open();
  // Once the gate opens, the held request still gets its complete answer, and only then does the
  // open connection count drop to zero.
  const RawReply started = whileMainRuns(std::move(starting));
  EXPECT_FALSE(started.reset);
  EXPECT_EQ(J::parse(started.body(), nullptr, false)["result"]["message"], "Bridge started for Desk [192.168.1.5]");
  EXPECT_TRUE(waitUntil([&] { return server->openConnectionCount() == 0; }));
}

TEST_F(AgentServerTest, ABodyAnnouncedByContentLengthIsReadAcrossWrites) {
  MCPAgentServer::Options options;
  // The 50 ms gaps between pieces are far below 1.5 s, so the server must wait until
  // Content-Length bytes have arrived.
  options.idleLimit = 1500ms;
  startServer(options);
  const std::string head = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                           std::to_string(kStatusBody.size()) + "\r\n\r\n";
  const auto target = port;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"head alone first", {head, kStatusBody}},
      {"body split", {head + kStatusBody.substr(0, 20), kStatusBody.substr(20, 20), kStatusBody.substr(40)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawReply reply = whileMainRuns(
        std::async(std::launch::async, [target, pieces = c.pieces] { return rawExchange(target, pieces, 50ms); }));
    EXPECT_EQ(reply.status(), 200);
    EXPECT_EQ(J::parse(reply.body(), nullptr, false), envelope(7, offStatus()));
  }

  // A body that never completes is answered, after the limit, as far as it came.
  const std::string unfinished =
      "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 500\r\n\r\n" + kStatusBody.substr(0, 30);
  // Content-Length says 500 but only 30 bytes come. After the idle limit, the server parses those
  // 30 bytes, which are malformed, and sends the 400.
  const RawReply reply = ask(port, unfinished);
  EXPECT_EQ(reply.bytes, kMalformedReply);
}

TEST_F(AgentServerTest, SilentConnectionsEndAfterTheIdleLimit) {
  MCPAgentServer::Options options;
  options.idleLimit = 300ms;
  startServer(options);
  // With nothing sent, the server closes the connection after 300 ms with no bytes. The close is
  // orderly, so there is no reset and the client's own timeout is not reached.
  const RawReply silent = whileMainRuns(std::async(std::launch::async, [target = port] { return rawExchange(target, {}); }));
  EXPECT_TRUE(silent.connected);
  EXPECT_TRUE(silent.bytes.empty());
  EXPECT_FALSE(silent.timedOut);
  EXPECT_FALSE(silent.reset);
}

// A list answer far larger than any send buffer the kernel grants, so that
// sending it waits on the client.
void listLargerThanAnySendBuffer(InMemoryServices& services) {
  std::vector<PairedDevice> devices;
  for (int i = 0; i < 12; ++i) {
    const auto n = std::to_string(i);
    // Twelve names of 1 << 20 = 1,048,576 bytes each make an answer of over 12 MiB.
    devices.push_back(test::profile("P" + n, std::string(1 << 20, 'n'), "U" + n, "192.168.1.5", "", DeviceIPType::lan));
  }
  services.devices.setDevices(std::move(devices));
}

TEST_F(AgentServerTest, AnAnswerThatMakesNoProgressIsEnded) {
  listLargerThanAnySendBuffer(services);
  // The slow reader below pauses for a quarter of this limit each time: on a
  // loaded machine a reader thread can be held off the processor for a while
  // between its reads, and that must not count as taking nothing.
  MCPAgentServer::Options options;
  options.idleLimit = 4s;
  startServer(options);
  // Taken after start, so the baseline includes the listener.
  const int baseline = test::openDescriptorCount();
  const std::string request = post(R"({"id":1,"method":"quorvane_list_devices"})");

  // A client with a small receive buffer that asks and then reads nothing.
  const int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stalled, 0);
  // A 4096-byte receive buffer makes the server's writes stall early. SO_RCVTIMEO of 15 s bounds
  // the later readToEnd.
  const int small = 4096;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval tv{15, 0};
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto address = test::loopback(port);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(test::sendAll(stalled, request));
  ASSERT_TRUE(waitUntil([&] { return server->openConnectionCount() == 1; }));
  // The server must drop the connection on its own once its writes make no progress for the idle
  // limit; 60 s leaves room for slow machines.
  EXPECT_TRUE(waitUntil([&] { return server->openConnectionCount() == 0; }, 60s))
      << "the answer to a client that reads nothing is still held";

  // What had reached the client is all it gets: the answer ends short.
  RawReply cut;
  test::readToEnd(stalled, cut);
  ::close(stalled);
  EXPECT_FALSE(cut.timedOut);
  // 12 << 20 counts the names alone, so fewer bytes than that means the answer was cut. A reset
  // also counts as cut.
  EXPECT_TRUE(cut.reset || cut.bytes.size() < (std::size_t{12} << 20)) << cut.bytes.size();
  // The baseline is met again only once the server has released the descriptor of the dropped
  // connection.
  EXPECT_TRUE(waitUntil([&] { return test::openDescriptorCount() == baseline; }, 10s))
      << test::openDescriptorCount() << " descriptors, " << baseline << " before";

  // A client that reads slowly, but keeps reading, gets the whole answer
  // however much longer than the limit that takes.
  const RawReply slow = whileMainRuns(std::async(std::launch::async, [target = port, request] {
    RawReply reply;
    const int fd = connectTo(target);
    if (fd < 0) return reply;
    reply.connected = true;
    test::sendAll(fd, request);
    std::vector<char> chunk(65536);
    std::size_t sincePause = 0;
    for (;;) {
      const auto n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) {
        reply.reset = n < 0;
        break;
      }
      reply.bytes.append(chunk.data(), static_cast<std::size_t>(n));
      sincePause += static_cast<std::size_t>(n);
      // The client pauses for 1 s after every 2 << 20 bytes, which is a quarter of the 4 s limit.
      // About six pauses for 12 MiB make the whole read longer than the limit, so progress must
      // keep resetting it.
      if (sincePause >= (std::size_t{2} << 20)) {
        sincePause = 0;
        std::this_thread::sleep_for(1s);
      }
    }
    ::close(fd);
    return reply;
  }), 120s);
  ASSERT_TRUE(slow.connected);
  EXPECT_FALSE(slow.reset);
  EXPECT_EQ(slow.status(), 200);
  EXPECT_EQ(slow.head(), okHead(slow.body().size()));
  const J listed = J::parse(slow.body(), nullptr, false);
  ASSERT_TRUE(listed.is_object());
  EXPECT_EQ(listed["result"]["devices"].size(), 12u);
}

TEST_F(AgentServerTest, AClientThatEndsWithoutSendingIsClosedAtOnce) {
  MCPAgentServer::Options options;
  options.idleLimit = 60s;
  startServer(options);
  const int fd = connectTo(port, 10s);
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_WR);
  RawReply reply;
  test::readToEnd(fd, reply);
  ::close(fd);
  EXPECT_TRUE(reply.bytes.empty());
  EXPECT_FALSE(reply.timedOut);
}

TEST_F(AgentServerTest, AtMost64ConnectionsAreHeldAtOnce) {
  MCPAgentServer::Options options;
  options.idleLimit = 60s;
  startServer(options);
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(connectTo(port));
    ASSERT_GE(idle.back(), 0);
  }
  // 64 idle connections fill every slot.
  ASSERT_TRUE(waitUntil([&] { return server->openConnectionCount() == 64; }));

  auto waiting = std::async(std::launch::async, [target = port] { return rawExchange(target, {kStatusBody}); });
  // A 65th client gets no answer within 300 ms and the count stays at 64, so it waits rather than
  // being refused.
  EXPECT_FALSE(waitUntil([&] { return waiting.wait_for(0s) == std::future_status::ready; }, 300ms));
  EXPECT_EQ(server->openConnectionCount(), 64);

  ::close(idle.back());
  idle.pop_back();
  // Closing one idle connection frees a slot, and the waiting request is then answered normally.
  const RawReply reply = whileMainRuns(std::move(waiting));
  EXPECT_EQ(J::parse(reply.body(), nullptr, false), envelope(7, offStatus()));
  for (const int fd : idle) ::close(fd);
  EXPECT_TRUE(waitUntil([&] { return server->openConnectionCount() == 0; }));
}

TEST_F(AgentServerTest, AnOversizedRequestStillGetsItsWholeAnswer) {
  startServer();
  // Far more than one read takes: the server answers what it read while the
  // client is still sending, and must not reset the connection under it.
  const std::string body = R"({"id":1,"method":"quorvane_bridge_status","pad":")" + std::string(400000, 'x') + "\"}";
  const RawReply reply = ask(port, post(body));
  EXPECT_FALSE(reply.reset);
  EXPECT_EQ(reply.bytes, kMalformedReply);
}

TEST_F(AgentServerTest, MalformedAndSilentConnectionsLeaveNoDescriptorBehind) {
  MCPAgentServer::Options options;
  options.idleLimit = 150ms;
  // Short limits let each wave's silent and unfinished connections end quickly.
  options.drainLimit = 150ms;
  startServer(options);
  const int baseline = test::openDescriptorCount();

  // The six cases are silent, invalid UTF-8, cut JSON, a refused host on an add, a body short of
  // its Content-Length, and an oversized body.
  const std::vector<std::string> requests = {
      "",  // silent
      "\xff\xfe",
      "{\"method\":",
      post(kAddBody, "Host: evil.example\r\n"),
      "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 900\r\n\r\n{",
      post(R"({"method":"quorvane_bridge_status","pad":")" + std::string(100000, 'x') + "\"}"),
  };
  constexpr int kWaves = 10;
  constexpr int kPerWave = 100;
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<int> clients;
    for (int i = 0; i < kPerWave; ++i) {
      const int fd = connectTo(port);
      ASSERT_GE(fd, 0);
      // i % 6 cycles through the requests, and i % 7 == 0 (0, 7, 14, …) picks half-closed clients
      // across several kinds.
      const auto& request = requests[static_cast<std::size_t>(i) % requests.size()];
      test::sendAll(fd, request);
      // Every seventh ends its side at once, with or without a request.
      if (i % 7 == 0) ::shutdown(fd, SHUT_WR);
      clients.push_back(fd);
    }
    for (const int fd : clients) {
      RawReply reply;
      test::readToEnd(fd, reply);
      EXPECT_FALSE(reply.timedOut);
      ::close(fd);
    }
    // Each wave of 100 must drain to zero open connections before the next wave begins.
    ASSERT_TRUE(waitUntil([&] { return server->openConnectionCount() == 0; }, 10s));
  }
  EXPECT_TRUE(waitUntil([&] { return test::openDescriptorCount() == baseline; }, 10s))
      << test::openDescriptorCount() << " descriptors, " << baseline << " before";
  // The refused add in the mix must never reach the device list.
  EXPECT_TRUE(services.devices.calls.empty());
}

TEST_F(AgentServerTest, CurlGetsTheStatusAnswer) {
  startServer();
  ProcessSpec spec;
  spec.path = "/usr/bin/curl";
  // -i puts the response head in the output, and --data-binary makes curl send the body unchanged
  // as a POST with its own Host header.
  spec.args = {"-s", "-i", "--data-binary", kStatusBody, "http://127.0.0.1:" + std::to_string(port) + "/"};
  const ProcessResult result =
      whileMainRuns(std::async(std::launch::async, [spec] { return runProcessSync(spec, 20s); }));
  ASSERT_TRUE(result.succeeded()) << "curl: " << result.error.message() << " " << result.err;
  const auto split = result.out.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << result.out;
  const std::string body = result.out.substr(split + 4);
  // The output is split at the first blank line, and the head is compared byte for byte with what
  // the server must write.
  EXPECT_EQ(result.out.substr(0, split + 4), okHead(body.size()));
  EXPECT_EQ(J::parse(body, nullptr, false), envelope(7, offStatus()));
}

}  // namespace
}  // namespace quorvane
