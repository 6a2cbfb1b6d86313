#include "bridge/LocalPortForwarder.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <fcntl.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "bridge/RelaySupport.h"
#include "bridge/RelayTestSupport.h"
#include "model/QuorvaneLogger.h"
#include "platform/IoPool.h"

using namespace quorvane;
using namespace quorvane::test;
using namespace std::chrono_literals;

namespace {

// Stand-in phones live on their own loopback addresses, away from 127.0.0.2
// where other suites' scans may knock on every port.
constexpr const char* kPhone = "127.0.4.1";
constexpr const char* kOtherPhone = "127.0.4.2";

LocalPortForwarder::Options onLoopback(std::chrono::milliseconds connectTimeout = 10s) {
  LocalPortForwarder::Options options;
  options.listenAddress = asio::ip::make_address("127.0.0.1");
  options.connectTimeout = connectTimeout;
  return options;
}

StartResult start(LocalPortForwarder& relay, std::uint16_t localPort, std::string host, std::uint16_t port,
                  LocalPortForwarder::ClientCallback callback = {}) {
  return runStart([&] { return relay.start(localPort, host, port, callback); });
}

bool logContains(const std::string& text) {
  for (const auto& line : QuorvaneLogger::shared().logs()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A relay on 127.0.0.1 in front of a stand-in phone.
class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    phone = tcpListen(kPhone);
    ASSERT_TRUE(phone);
    phonePort = boundPort(phone.get());
    auto result = start(relay, 0, kPhone, phonePort, [this] { ++clientsReported; });
    ASSERT_TRUE(result.port) << errorOf(result).message();
    relayPort = *result.port;
  }

  // A client through the relay and the phone's end of the same pair.
  std::pair<Fd, Fd> openPair() {
    Fd client = tcpConnect("127.0.0.1", relayPort);
    Fd upstream = tcpAccept(phone.get());
    return {std::move(client), std::move(upstream)};
  }

  bool pairsClosed() {
    return waitUntil([&] { return relay.activeConnectionCount() == 0; });
  }

  Fd phone;
  std::uint16_t phonePort = 0;
  LocalPortForwarder relay{onLoopback()};
  std::uint16_t relayPort = 0;
  std::atomic<int> clientsReported{0};
};

}  // namespace

TEST(RelaySupport, HalfCloseTrackerClosesOnceAfterBothDirectionsOrAtOnceWhenForced) {
  HalfCloseTracker both;
  EXPECT_FALSE(both.markFinished(false));
  EXPECT_TRUE(both.markFinished(false));
  EXPECT_FALSE(both.markFinished(true));
  EXPECT_FALSE(both.closeOnce());

  HalfCloseTracker forced;
  EXPECT_FALSE(forced.markFinished(false));
  EXPECT_TRUE(forced.markFinished(true));
  EXPECT_FALSE(forced.markFinished(false));

  HalfCloseTracker failed;
  EXPECT_TRUE(failed.closeOnce());
  EXPECT_FALSE(failed.markFinished(true));

  PortContinuationState guard;
  EXPECT_TRUE(guard.tryResume());
  EXPECT_FALSE(guard.tryResume());
}

// Every combination of who writes first, who ends first, and how: the bytes
// arrive whole, a clean end is carried as a half-close while data still flows
// back, a reset is carried as a reset, and the counter is exact.
TEST_F(RelayFixture, CarriesDataHalfClosesAndResetsExactly) {
  struct Case {
    bool clientWritesFirst;
    bool clientEndsFirst;
    bool reset;
  };
  std::vector<Case> cases;
  for (bool writes : {true, false})
    for (bool ends : {true, false})
      for (bool reset : {false, true}) cases.push_back({writes, ends, reset});

  int clients = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "client writes first " << c.clientWritesFirst << ", client ends first "
                                      << c.clientEndsFirst << ", reset " << c.reset);
    const std::int64_t before = relay.bytesTransferred();
    auto [client, upstream] = openPair();
    ASSERT_TRUE(client && upstream);
    ++clients;
    Fd& first = c.clientWritesFirst ? client : upstream;
    Fd& second = c.clientWritesFirst ? upstream : client;
    const std::string request = pattern(300000, 1), answer = pattern(70001, 2);
    ASSERT_TRUE(sendAll(first.get(), request));
    ASSERT_EQ(readExactly(second.get(), request.size()), request);
    ASSERT_TRUE(sendAll(second.get(), answer));
    ASSERT_EQ(readExactly(first.get(), answer.size()), answer);

    Fd& ender = c.clientEndsFirst ? client : upstream;
    Fd& other = c.clientEndsFirst ? upstream : client;
    std::int64_t expected = static_cast<std::int64_t>(request.size() + answer.size());
    if (c.reset) {
      resetClose(ender);
      EXPECT_EQ(readEnd(other.get()), ECONNRESET);
    } else {
      // The last bytes and the end travel together; afterwards the other side
      // still talks, and only its own end closes the pair.
      const std::string tail = pattern(3000, 3), late = pattern(5000, 4);
      ASSERT_TRUE(sendAll(ender.get(), tail));
      ASSERT_EQ(::shutdown(ender.get(), SHUT_WR), 0);
      EXPECT_EQ(readExactly(other.get(), tail.size()), tail);
      EXPECT_EQ(readEnd(other.get()), 0);
      EXPECT_EQ(relay.activeConnectionCount(), 1);
      ASSERT_TRUE(sendAll(other.get(), late));
      EXPECT_EQ(readExactly(ender.get(), late.size()), late);
      ASSERT_EQ(::shutdown(other.get(), SHUT_WR), 0);
      EXPECT_EQ(readEnd(ender.get()), 0);
      expected += static_cast<std::int64_t>(tail.size() + late.size());
    }
    EXPECT_TRUE(pairsClosed());
    EXPECT_EQ(relay.bytesTransferred() - before, expected);
  }
  EXPECT_EQ(clientsReported.load(), clients);
}

TEST_F(RelayFixture, CountsBytesUntilTheNextStartAndKeepsThemAfterStop) {
  auto [client, upstream] = openPair();
  ASSERT_TRUE(sendAll(client.get(), "hello"));
  ASSERT_EQ(readExactly(upstream.get(), 5), "hello");
  ASSERT_TRUE(sendAll(upstream.get(), "goodbye"));
  ASSERT_EQ(readExactly(client.get(), 7), "goodbye");
  EXPECT_EQ(relay.bytesTransferred(), 12);
  EXPECT_EQ(relay.activeConnectionCount(), 1);

  relay.stop();
  EXPECT_FALSE(relay.isRunning());
  EXPECT_EQ(relay.activeConnectionCount(), 0);
  EXPECT_EQ(relay.bytesTransferred(), 12);
  EXPECT_EQ(relay.listeningPort(), relayPort);
  EXPECT_EQ(readEnd(client.get()), 0);
  EXPECT_EQ(readEnd(upstream.get()), 0);
  relay.stop();
  EXPECT_FALSE(relay.isRunning());

  // Old pairs now sit in TIME_WAIT on the relay's port; it binds again at once.
  auto again = start(relay, relayPort, kPhone, phonePort);
  ASSERT_TRUE(again.port) << errorOf(again).message();
  EXPECT_EQ(*again.port, relayPort);
  EXPECT_EQ(relay.bytesTransferred(), 0);
  EXPECT_TRUE(logContains("TCP Relay listening on *:" + std::to_string(relayPort) + " -> " + std::string(kPhone) + ":" +
                          std::to_string(phonePort)));
}

// Bytes stuck on their way (the phone does not read) hold a pipe or a buffer;
// stop() must give back every descriptor all the same.
TEST_F(RelayFixture, StopDuringABlockedBulkTransferReleasesEveryDescriptor) {
  const int baseline = openDescriptorCount();
  {
    auto [client, upstream] = openPair();
    ASSERT_TRUE(client && upstream);
    std::thread sender([fd = client.get()] { sendAll(fd, pattern(16 << 20, 6)); });
    ASSERT_TRUE(waitUntil([&] { return relay.bytesTransferred() > (1 << 20); }));
    relay.stop();
    EXPECT_NE(readEnd(client.get()), -1);
    sender.join();
  }
  // The relay's listener is gone as well.
  EXPECT_EQ(openDescriptorCount(), baseline - 1);
}

TEST_F(RelayFixture, StartOnARunningRelayKeepsItsPortTargetAndCallback) {
  Fd otherPhone = tcpListen(kOtherPhone);
  ASSERT_TRUE(otherPhone);
  int secondCallback = 0;
  auto again = start(relay, 0, kOtherPhone, boundPort(otherPhone.get()), [&] { ++secondCallback; });
  ASSERT_TRUE(again.port);
  EXPECT_EQ(*again.port, relayPort);
  EXPECT_EQ(relay.targetHost(), kPhone);
  EXPECT_EQ(relay.targetPort(), phonePort);

  auto [client, upstream] = openPair();
  EXPECT_TRUE(upstream);
  EXPECT_EQ(clientsReported.load(), 1);
  EXPECT_EQ(secondCallback, 0);
}

TEST(LocalPortForwarder, PortAlreadyTakenFailsTheStartAndLeavesTheRelayIdle) {
  Fd taken = tcpListen("127.0.0.1");
  ASSERT_TRUE(taken);
  LocalPortForwarder relay(onLoopback());
  auto result = start(relay, boundPort(taken.get()), kPhone, 9);
  EXPECT_FALSE(result.port);
  EXPECT_EQ(errorOf(result), asio::error::address_in_use);
  EXPECT_FALSE(relay.isRunning());

  // A retry on the same relay starts afresh.
  auto retry = start(relay, 0, kPhone, 9);
  ASSERT_TRUE(retry.port);
  EXPECT_TRUE(relay.isRunning());
}

// A closed listener reports its end late; that report must never stop the
// listener of the next start.
TEST(LocalPortForwarder, RestartRightAfterStopStaysRunning) {
  Fd phone = tcpListen(kPhone);
  LocalPortForwarder relay(onLoopback());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto result = start(relay, 0, kPhone, boundPort(phone.get()));
    ASSERT_TRUE(result.port);
    Fd client = tcpConnect("127.0.0.1", *result.port);
    Fd upstream = tcpAccept(phone.get());
    ASSERT_TRUE(upstream);
    relay.stop();
    auto restarted = start(relay, 0, kPhone, boundPort(phone.get()));
    ASSERT_TRUE(restarted.port);
    runMainFor(2ms);
    ASSERT_TRUE(relay.isRunning());
    Fd second = tcpConnect("127.0.0.1", *restarted.port);
    Fd secondUpstream = tcpAccept(phone.get());
    ASSERT_TRUE(secondUpstream);
    ASSERT_TRUE(sendAll(second.get(), "x"));
    ASSERT_EQ(readExactly(secondUpstream.get(), 1), "x");
    relay.stop();
  }
}

TEST(LocalPortForwarder, StopDuringAPendingStartEndsThatStartWithAFailure) {
  LocalPortForwarder relay(onLoopback());
  StartResult result;
  bool done = false;
  asio::co_spawn(mainExecutor(), relay.start(0, kPhone, 9), [&](std::exception_ptr error, std::uint16_t port) {
    if (error) {
      result.error = error;
    } else {
      result.port = port;
    }
    done = true;
  });
  // The coroutine has not run yet: the start is pending when stop() arrives.
  relay.stop();
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_FALSE(result.port);
  EXPECT_EQ(errorOf(result), asio::error::operation_aborted);
  runMainFor(5ms);
  EXPECT_FALSE(relay.isRunning());

  auto later = start(relay, 0, kPhone, 9);
  ASSERT_TRUE(later.port);
  EXPECT_TRUE(relay.isRunning());
}

TEST(LocalPortForwarder, RefusedUpstreamClosesTheClientAfterReportingIt) {
  // A port on the phone address with nothing listening.
  Fd probe = tcpListen(kPhone);
  const std::uint16_t closedPort = boundPort(probe.get());
  probe.reset();

  LocalPortForwarder relay(onLoopback());
  std::atomic<int> reported{0};
  auto result = start(relay, 0, kPhone, closedPort, [&] { ++reported; });
  ASSERT_TRUE(result.port);
  Fd client = tcpConnect("127.0.0.1", *result.port);
  ASSERT_TRUE(client);
  EXPECT_NE(readEnd(client.get()), -1);
  EXPECT_EQ(reported.load(), 1);
  EXPECT_TRUE(waitUntil([&] { return relay.activeConnectionCount() == 0; }));
  EXPECT_TRUE(waitUntil([&] {
    return logContains("Remote TCP tunnel connection to " + std::string(kPhone) + ":" + std::to_string(closedPort) + " failed: ");
  }));
}

// An upstream whose handshake never completes (its accept queue is full)
// must not keep the client forever.
TEST(LocalPortForwarder, UpstreamThatNeverConnectsEndsThePairAfterTheTimeout) {
  Fd stuck = tcpListen(kPhone, 0, 0);
  ASSERT_TRUE(stuck);
  const std::uint16_t stuckPort = boundPort(stuck.get());
  std::vector<Fd> fillers;
  for (int i = 0; i < 2; ++i) {
    Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    auto sa = ipv4(kPhone, stuckPort);
    ::connect(filler.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(std::move(filler));
  }
  {
    // Check the premise: one more handshake does not complete.
    Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    auto sa = ipv4(kPhone, stuckPort);
    ::connect(probe.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    pollfd p{probe.get(), POLLOUT, 0};
    if (::poll(&p, 1, 200) > 0) GTEST_SKIP() << "this kernel completes handshakes beyond the accept queue";
  }

  LocalPortForwarder relay(onLoopback(300ms));
  auto result = start(relay, 0, kPhone, stuckPort);
  ASSERT_TRUE(result.port);
  Fd client = tcpConnect("127.0.0.1", *result.port);
  ASSERT_TRUE(client);
  // Waited for by its line, not by the pair being counted: the pair may come
  // and go before this thread looks.
  EXPECT_TRUE(waitUntil(
      [&] {
        return logContains("Remote TCP tunnel connection to " + std::string(kPhone) + ":" + std::to_string(stuckPort) +
                           " failed: ");
      },
      10s));
  EXPECT_TRUE(waitUntil([&] { return relay.activeConnectionCount() == 0; }));
  EXPECT_NE(readEnd(client.get()), -1);
}

TEST_F(RelayFixture, ManySequentialConnectionsLeaveDescriptorsAndMemoryAtBaseline) {
  auto roundTrip = [&]() -> std::string {
    auto [client, upstream] = openPair();
    if (!client || !upstream) return "no pair";
    if (!sendAll(client.get(), "p") || readExactly(upstream.get(), 1) != "p") return "request lost";
    if (!sendAll(upstream.get(), "q") || readExactly(client.get(), 1) != "q") return "answer lost";
    client.reset();
    if (int end = readEnd(upstream.get()); end != 0) return "end " + std::to_string(end);
    return "";
  };
  // Thirty thousand log lines would drown the output; the logger's own
  // bounds are tested elsewhere.
  struct Quiet {
    Quiet() { QuorvaneLogger::shared().setLoggingEnabled(false); }
    ~Quiet() { QuorvaneLogger::shared().setLoggingEnabled(true); }
  } quiet;
  for (int i = 0; i < 200; ++i) ASSERT_EQ(roundTrip(), "");
  ASSERT_TRUE(pairsClosed());
  const int descriptors = openDescriptorCount();
  const long resident = residentBytes();
  const long heap = heapInUseBytes();

  for (int i = 0; i < 10000; ++i) ASSERT_EQ(roundTrip(), "") << "connection " << i;
  ASSERT_TRUE(pairsClosed());
  EXPECT_EQ(clientsReported.load(), 10200);
  EXPECT_EQ(relay.bytesTransferred(), 2 * 10200);
  EXPECT_TRUE(waitUntil([&] { return openDescriptorCount() == descriptors; }));
  // About a hundred bytes kept per connection would show.
  EXPECT_LT(heapInUseBytes() - heap, 1L << 20);
  if (kResidentMemoryHoldsFreedBlocks) {
    std::cout << "resident memory not checked: " << kResidentMemoryHoldsFreedBlocks << "\n";
  } else {
    EXPECT_LT(residentBytes() - resident, 4L << 20);
  }
}

// Pairs spread over every thread of the pool, and they share the relay's
// counter and spare pipes: bytes must still arrive whole and be counted once.
TEST_F(RelayFixture, ManyPairsAtOnceSpreadOverThePoolAndRelayExactly) {
  const std::size_t poolSize = ioPoolSize();
  // Enough that every thread gets some, whatever the relay itself holds.
  const int pairCount = static_cast<int>(3 * poolSize);
  std::vector<std::size_t> loadBefore;
  for (std::size_t i = 0; i < poolSize; ++i) loadBefore.push_back(ioPoolLoad(i));

  std::vector<std::pair<Fd, Fd>> pairs;
  for (int i = 0; i < pairCount; ++i) {
    pairs.push_back(openPair());
    ASSERT_TRUE(pairs.back().first && pairs.back().second) << i;
  }
  ASSERT_TRUE(waitUntil([&] { return relay.activeConnectionCount() == pairCount; }));
  for (std::size_t i = 0; i < poolSize; ++i) EXPECT_GT(ioPoolLoad(i), loadBefore[i]) << "no pair on thread " << i;

  // Both directions of every pair at once, then a half-close each way.
  std::mutex failureLock;
  std::vector<std::string> failures(static_cast<std::size_t>(pairCount));
  auto failed = [&](int pair, const char* what) {
    std::lock_guard lock(failureLock);
    failures[static_cast<std::size_t>(pair)] += what;
  };
  auto carry = [&](int pair, int from, int to, const std::string& data) {
    std::thread reader([&] {
      if (readExactly(to, data.size()) != data) failed(pair, "bytes differ; ");
      if (readEnd(to) != 0) failed(pair, "no clean end; ");
    });
    if (!sendAll(from, data) || ::shutdown(from, SHUT_WR) != 0) failed(pair, "send failed; ");
    reader.join();
  };
  std::vector<std::string> requests, answers;
  std::int64_t expected = 0;
  for (int i = 0; i < pairCount; ++i) {
    requests.push_back(pattern(200000 + 1000 * i, 10 + i));
    answers.push_back(pattern(90000 + 7 * i, 50 + i));
    expected += static_cast<std::int64_t>(requests.back().size() + answers.back().size());
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < pairCount; ++i) {
    threads.emplace_back(carry, i, pairs[i].first.get(), pairs[i].second.get(), std::cref(requests[i]));
    threads.emplace_back(carry, i, pairs[i].second.get(), pairs[i].first.get(), std::cref(answers[i]));
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < pairCount; ++i) EXPECT_EQ(failures[i], "") << "pair " << i;
  EXPECT_TRUE(pairsClosed());
  EXPECT_EQ(relay.bytesTransferred(), expected);
}

// A stop from the main thread returns only when every pair, on whichever
// thread it lives, has closed, holding a pipe in both directions or not.
TEST_F(RelayFixture, StopReturnsOnlyAfterPairsOnEveryThreadHaveClosed) {
  const int baseline = openDescriptorCount();
  const int pairCount = static_cast<int>(2 * ioPoolSize());
  std::vector<std::pair<Fd, Fd>> pairs;
  for (int i = 0; i < pairCount; ++i) {
    pairs.push_back(openPair());
    ASSERT_TRUE(pairs.back().first && pairs.back().second) << i;
    for (int fd : {pairs.back().first.get(), pairs.back().second.get()}) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
  // Nobody reads: every direction fills the buffers on its way, and the
  // relay takes a pipe for each.
  const std::string chunk = pattern(64 * 1024, 7);
  ASSERT_TRUE(waitUntil([&] {
    for (auto& [client, upstream] : pairs) {
      for (int fd : {client.get(), upstream.get()}) {
        while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
      }
    }
    return relay.bytesTransferred() >= pairCount * 2 * (64 << 10);
  }));

  relay.stop();
  EXPECT_EQ(relay.activeConnectionCount(), 0);
  // Only the test's own ends are left; the relay's listener is gone too.
  EXPECT_EQ(openDescriptorCount(), baseline - 1 + 2 * pairCount);
  EXPECT_TRUE(tcpListen("127.0.0.1", relayPort, 16, true));
}
