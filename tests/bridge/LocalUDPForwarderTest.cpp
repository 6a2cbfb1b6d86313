#include "bridge/LocalUDPForwarder.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/RelayTestSupport.h"
#include "platform/IoPool.h"

using namespace quorvane;
using namespace quorvane::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPhone = "127.0.4.11";
constexpr const char* kOtherPhone = "127.0.4.12";

Fd udpSocket(const char* address, std::uint16_t port = 0, bool reuse = false) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  setTimeouts(fd.get(), 2000);
  int one = 1;
  if (reuse) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto sa = ipv4(address, port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fd();
  return fd;
}

bool sendTo(int fd, const char* address, std::uint16_t port, const std::string& data) {
  auto sa = ipv4(address, port);
  return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
         static_cast<ssize_t>(data.size());
}

struct Datagram {
  std::string data;
  std::uint16_t fromPort = 0;
};

std::optional<Datagram> receive(int fd, int milliseconds = 2000) {
  if (!readable(fd, milliseconds)) return std::nullopt;
  char buffer[65536];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  return Datagram{std::string(buffer, static_cast<std::size_t>(n)), ntohs(from.sin_port)};
}

LocalUDPForwarder::Options onLoopback() {
  LocalUDPForwarder::Options options;
  options.listenAddress = asio::ip::make_address("127.0.0.1");
  return options;
}

// Keeps one thread of the I/O pool busy in a task of its own, from when the
// thread reaches it (after whatever was queued there before) until release()
// or destruction: whatever is queued there meanwhile waits.
class PoolThreadHold {
 public:
  explicit PoolThreadHold(std::size_t index) : state_(std::make_shared<State>()) {
    asio::post(ioPoolContext(index), [state = state_] {
      std::unique_lock lock(state->mutex);
      state->holding = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
    });
  }
  ~PoolThreadHold() { release(); }
  PoolThreadHold(const PoolThreadHold&) = delete;
  PoolThreadHold& operator=(const PoolThreadHold&) = delete;
  void waitHeld() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->holding || state_->released; });
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

// Leases that load every thread of the pool but one, so that the next unit of
// work placed on the pool goes to that one.
std::vector<IoPoolLease> crowdAllThreadsBut(std::size_t index) {
  std::vector<IoPoolLease> leases;
  for (std::size_t i = 0; i < 256 * ioPoolSize(); ++i) leases.push_back(leaseIoPoolContext(index));
  return leases;
}

// This process's UDP socket bound to the port: the "socket:[inode]" link of
// its descriptors, and how many descriptors refer to it.
struct SocketFile {
  std::string link;
  int descriptors = 0;
};

SocketFile udpSocketFile(std::uint16_t port) {
  SocketFile file;
  const auto table = descriptorTable(::getpid());
  for (const auto& [number, link] : table) {
    if (!link.starts_with("socket:[")) continue;
    const int fd = std::stoi(number);
    int type = 0;
    socklen_t typeLength = sizeof type;
    sockaddr_in name{};
    socklen_t nameLength = sizeof name;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_DGRAM &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &nameLength) == 0 && name.sin_family == AF_INET &&
        ntohs(name.sin_port) == port) {
      file.link = link;
      break;
    }
  }
  for (const auto& [number, link] : table) file.descriptors += !file.link.empty() && link == file.link;
  return file;
}

// How many epoll sets of this process watch the socket: the "tfd:" lines of
// their fdinfo whose "ino:" (hexadecimal) is the socket's inode.
int epollSetsWatching(const std::string& socketLink) {
  const unsigned long inode = std::stoul(socketLink.substr(std::string_view("socket:[").size()));
  int watching = 0;
  for (const auto& [number, link] : descriptorTable(::getpid())) {
    if (link != "anon_inode:[eventpoll]") continue;
    std::istringstream info(readFile("/proc/self/fdinfo/" + number));
    for (std::string line; std::getline(info, line);) {
      const auto at = line.find(" ino:");
      if (line.starts_with("tfd:") && at != std::string::npos &&
          std::stoul(line.substr(at + 5), nullptr, 16) == inode) {
        ++watching;
      }
    }
  }
  return watching;
}

StartResult start(LocalUDPForwarder& relay, std::uint16_t localPort, std::string host, std::uint16_t port) {
  return runStart([&] { return relay.start(localPort, host, port); });
}

// A relay on 127.0.0.1 in front of a stand-in phone that answers by hand.
class UdpRelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    phone = udpSocket(kPhone);
    ASSERT_TRUE(phone);
    phonePort = boundPort(phone.get());
    auto result = start(relay, 0, kPhone, phonePort);
    ASSERT_TRUE(result.port) << errorOf(result).message();
    relayPort = *result.port;
  }

  // Sends text from the sender through the relay; returns the upstream source
  // port the phone saw it from (0 when it did not arrive).
  std::uint16_t relayToPhone(int sender, const std::string& text) {
    if (!sendTo(sender, "127.0.0.1", relayPort, text)) return 0;
    auto got = receive(phone.get());
    if (!got || got->data != text) return 0;
    return got->fromPort;
  }

  // The phone answers to an upstream source port; true when the sender gets
  // the answer from the relay's own port.
  bool answer(std::uint16_t upstreamPort, int sender, const std::string& text) {
    if (!sendTo(phone.get(), "127.0.0.1", upstreamPort, text)) return false;
    auto got = receive(sender);
    return got && got->data == text && got->fromPort == relayPort;
  }

  Fd phone;
  std::uint16_t phonePort = 0;
  LocalUDPForwarder relay{onLoopback()};
  std::uint16_t relayPort = 0;
};

}  // namespace

TEST_F(UdpRelayFixture, OneSenderKeepsOneFlowForAllItsDatagrams) {
  Fd sender = udpSocket("127.0.0.1");
  std::uint16_t upstreamPort = 0;
  std::int64_t expected = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string request = "request " + std::to_string(i), reply = "reply number " + std::to_string(i);
    const std::uint16_t seen = relayToPhone(sender.get(), request);
    ASSERT_NE(seen, 0) << i;
    if (i == 0) upstreamPort = seen;
    EXPECT_EQ(seen, upstreamPort) << i;
    ASSERT_TRUE(answer(upstreamPort, sender.get(), reply)) << i;
    expected += static_cast<std::int64_t>(request.size() + reply.size());
  }
  EXPECT_EQ(relay.activeFlowCount(), 1);
  EXPECT_EQ(relay.bytesTransferred(), expected);

  // A large datagram passes whole.
  const std::string big = pattern(60000, 5);
  EXPECT_EQ(relayToPhone(sender.get(), big), upstreamPort);
}

TEST_F(UdpRelayFixture, ANewSenderBeyondTheLimitClosesTheOldestFlowOnly) {
  const int limit = static_cast<int>(LocalUDPForwarder::maxActiveFlows);
  std::vector<Fd> senders;
  std::vector<std::uint16_t> upstreamPorts;
  for (int i = 0; i <= limit; ++i) {
    senders.push_back(udpSocket("127.0.0.1"));
    upstreamPorts.push_back(relayToPhone(senders.back().get(), "hello " + std::to_string(i)));
    ASSERT_NE(upstreamPorts.back(), 0) << i;
  }
  EXPECT_EQ(relay.activeFlowCount(), limit);

  // The first flow's upstream socket is gone: an answer to it reaches nobody.
  ASSERT_TRUE(sendTo(phone.get(), "127.0.0.1", upstreamPorts[0], "lost"));
  EXPECT_FALSE(receive(senders[0].get(), 100));
  // The other 64 keep their flows and upstream ports, both ways.
  for (int i = 1; i <= limit; ++i) {
    ASSERT_EQ(relayToPhone(senders[i].get(), "again " + std::to_string(i)), upstreamPorts[i]) << i;
    ASSERT_TRUE(answer(upstreamPorts[i], senders[i].get(), "answer " + std::to_string(i))) << i;
  }
  // The first sender comes back as a new flow, which pushes out the oldest
  // remaining one (the second sender's).
  const std::uint16_t renewed = relayToPhone(senders[0].get(), "back");
  EXPECT_NE(renewed, 0);
  EXPECT_NE(renewed, upstreamPorts[0]);
  EXPECT_TRUE(answer(renewed, senders[0].get(), "welcome back"));
  EXPECT_EQ(relay.activeFlowCount(), limit);
  EXPECT_NE(relayToPhone(senders[1].get(), "me too"), upstreamPorts[1]);
  EXPECT_EQ(relayToPhone(senders[limit].get(), "still here"), upstreamPorts[limit]);
}

TEST_F(UdpRelayFixture, AClosedTargetPortEndsTheFlowAndTheNextDatagramOpensANewOne) {
  Fd sender = udpSocket("127.0.0.1");
  const std::uint16_t first = relayToPhone(sender.get(), "one");
  ASSERT_NE(first, 0);
  phone.reset();
  // The target's port is now closed: its ICMP report ends the flow.
  ASSERT_TRUE(sendTo(sender.get(), "127.0.0.1", relayPort, "into the void"));
  EXPECT_TRUE(waitUntil([&] { return relay.activeFlowCount() == 0; }));

  phone = udpSocket(kPhone, phonePort);
  ASSERT_TRUE(phone);
  const std::uint16_t second = relayToPhone(sender.get(), "two");
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(relay.activeFlowCount(), 1);
}

TEST_F(UdpRelayFixture, StopEmptiesTheFlowsAndARestartCountsAfresh) {
  Fd sender = udpSocket("127.0.0.1");
  ASSERT_NE(relayToPhone(sender.get(), "abc"), 0);

  // A start on the running relay keeps its port and target.
  auto again = start(relay, 0, kOtherPhone, 9);
  ASSERT_TRUE(again.port);
  EXPECT_EQ(*again.port, relayPort);
  EXPECT_EQ(relay.targetHost(), kPhone);
  EXPECT_EQ(relay.targetPort(), phonePort);

  relay.stop();
  relay.stop();
  EXPECT_FALSE(relay.isRunning());
  EXPECT_EQ(relay.activeFlowCount(), 0);
  EXPECT_EQ(relay.bytesTransferred(), 3);
  EXPECT_EQ(relay.listeningPort(), relayPort);

  auto restarted = start(relay, relayPort, kPhone, phonePort);
  ASSERT_TRUE(restarted.port) << errorOf(restarted).message();
  EXPECT_EQ(relay.bytesTransferred(), 0);
  EXPECT_EQ(relay.activeFlowCount(), 0);
  EXPECT_NE(relayToPhone(sender.get(), "de"), 0);
  EXPECT_EQ(relay.bytesTransferred(), 2);
}

TEST(LocalUDPForwarder, PortAlreadyTakenFailsTheStart) {
  Fd taken = udpSocket("127.0.0.1");
  ASSERT_TRUE(taken);
  LocalUDPForwarder relay(onLoopback());
  auto result = start(relay, boundPort(taken.get()), kPhone, 9);
  EXPECT_FALSE(result.port);
  EXPECT_EQ(errorOf(result), asio::error::address_in_use);
  EXPECT_FALSE(relay.isRunning());
}

// With SO_REUSEADDR on both, Linux lets two UDP sockets share a port and
// splits the datagrams between them; the relay must never allow that.
TEST(LocalUDPForwarder, NoOtherSocketCanShareTheRelaysPort) {
  LocalUDPForwarder relay(onLoopback());
  auto result = start(relay, 0, kPhone, 9);
  ASSERT_TRUE(result.port);
  EXPECT_FALSE(udpSocket("127.0.0.1", *result.port, true));
}

// Datagrams of several senders arrive interleaved and are taken in batches:
// every one must reach the phone, in its sender's order, from that sender's
// own upstream port, and every answer must find its way back the same way.
TEST_F(UdpRelayFixture, BurstsOfManySendersKeepEveryDatagramInOrderOnItsOwnFlow) {
  constexpr int kSenders = 8;
  constexpr int kBurst = 32;  // per sender and round
  const int roomy = 4 << 20;
  ::setsockopt(phone.get(), SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
  std::vector<Fd> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(udpSocket("127.0.0.1"));
    ::setsockopt(senders.back().get(), SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
  }
  auto text = [](const char* kind, int sender, int round, int k) {
    return std::string(kind) + " " + std::to_string(sender) + "/" + std::to_string(round) + "/" + std::to_string(k) +
           std::string(static_cast<std::size_t>(k), '.');
  };
  std::map<std::string, std::uint16_t> flowOf;  // sender tag to upstream port
  std::int64_t expected = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    for (int k = 0; k < kBurst; ++k) {
      for (int s = 0; s < kSenders; ++s) {
        const std::string data = text("up", s, round, k);
        ASSERT_TRUE(sendTo(senders[s].get(), "127.0.0.1", relayPort, data));
        expected += static_cast<std::int64_t>(data.size());
      }
    }
    std::map<std::uint16_t, std::vector<std::string>> byPort;
    for (int n = 0; n < kSenders * kBurst; ++n) {
      auto got = receive(phone.get());
      ASSERT_TRUE(got) << "datagram " << n << " of the round is missing";
      byPort[got->fromPort].push_back(got->data);
    }
    ASSERT_EQ(byPort.size(), static_cast<std::size_t>(kSenders));
    for (auto& [port, datagrams] : byPort) {
      const std::string tag = datagrams.front().substr(0, datagrams.front().find('/'));
      if (round == 0) flowOf[tag] = port;
      EXPECT_EQ(flowOf[tag], port) << tag << " changed its flow";
      const int s = std::stoi(tag.substr(3));
      for (int k = 0; k < kBurst; ++k) EXPECT_EQ(datagrams[k], text("up", s, round, k));
    }
    // The phone answers every datagram at once; each sender gets its own.
    for (int k = 0; k < kBurst; ++k) {
      for (int s = 0; s < kSenders; ++s) {
        const std::string data = text("down", s, round, k);
        ASSERT_TRUE(sendTo(phone.get(), "127.0.0.1", flowOf["up " + std::to_string(s)], data));
        expected += static_cast<std::int64_t>(data.size());
      }
    }
    for (int s = 0; s < kSenders; ++s) {
      for (int k = 0; k < kBurst; ++k) {
        auto got = receive(senders[s].get());
        ASSERT_TRUE(got) << "answer " << k << " to sender " << s;
        EXPECT_EQ(got->data, text("down", s, round, k));
        EXPECT_EQ(got->fromPort, relayPort);
      }
    }
  }
  EXPECT_EQ(relay.activeFlowCount(), kSenders);
  EXPECT_TRUE(waitUntil([&] { return relay.bytesTransferred() == expected; }));
}

// The flows live on other threads and share the listening port for their
// answers; a stop still frees that port and every descriptor before it returns.
TEST_F(UdpRelayFixture, StopFreesThePortAndEveryDescriptorOfFlowsOnOtherThreads) {
  const int baseline = openDescriptorCount();
  std::vector<Fd> senders;
  for (int s = 0; s < 12; ++s) {
    senders.push_back(udpSocket("127.0.0.1"));
    ASSERT_NE(relayToPhone(senders.back().get(), "hi " + std::to_string(s)), 0) << s;
  }
  EXPECT_EQ(relay.activeFlowCount(), 12);

  relay.stop();
  EXPECT_EQ(openDescriptorCount(), baseline + 12 - 2);  // senders stay; listener and its answer port go
  EXPECT_TRUE(udpSocket("127.0.0.1", relayPort));
}


// A relay on thread 0 of the pool whose flows go to thread 1 (the leases of
// `crowd` keep the other threads busier). A flow that leaves the table, pushed
// out by a new sender or failed, closes later on its own thread, holding its
// share of the listening port; a stop must wait for it too, or a quick restart
// finds the port taken. Holding thread 1 while the stop runs catches a stop
// that does not wait every time rather than by luck.
class UdpRelayStopFixture : public ::testing::Test {
 protected:
  static constexpr std::size_t relayThread = 0, flowThread = 1;

  void startRelay(const char* host, std::uint16_t port) {
    crowd = crowdAllThreadsBut(relayThread);
    relay.emplace(onLoopback());
    auto result = start(*relay, 0, host, port);
    ASSERT_TRUE(result.port) << errorOf(result).message();
    relayPort = *result.port;
    crowd = crowdAllThreadsBut(flowThread);
  }

  // Stops the relay from a thread of its own and binds its port without
  // SO_REUSEADDR as soon as the stop returns; true when that bind worked.
  // whileStopping runs meanwhile on this thread. The hold, if any, is released
  // once the stop returned, or after a second in which a stop that waits
  // cannot return.
  bool stopAndBindAgain(const std::function<void()>& whileStopping = nullptr) {
    std::atomic<bool> stopped{false};
    bool bound = false;
    std::thread stopper([&] {
      relay->stop();
      bound = static_cast<bool>(udpSocket("127.0.0.1", relayPort));
      stopped = true;
    });
    if (whileStopping) whileStopping();
    if (hold) {
      const auto limit = std::chrono::steady_clock::now() + 1s;
      while (!stopped && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
      hold->release();
    }
    stopper.join();
    return bound;
  }

  std::vector<IoPoolLease> crowd;
  std::optional<LocalUDPForwarder> relay;
  std::uint16_t relayPort = 0;
  std::vector<Fd> senders;
  std::optional<PoolThreadHold> hold;  // declared last: released before the relay goes
};

TEST_F(UdpRelayStopFixture, StopWaitsForFlowsPushedOutByNewSenders) {
  const int limit = static_cast<int>(LocalUDPForwarder::maxActiveFlows);
  const int pushedOut = 16;
  // With only two threads in the pool every flow shares thread 1, which then
  // cannot be held; the run still checks the port.
  const bool spareThread = ioPoolSize() >= 3;
  Fd phone = udpSocket(kPhone);
  ASSERT_TRUE(phone);
  ASSERT_NO_FATAL_FAILURE(startRelay(kPhone, boundPort(phone.get())));
  auto addSenders = [&](int count) {
    for (int i = 0; i < count; ++i) {
      senders.push_back(udpSocket("127.0.0.1"));
      const std::string text = "hello " + std::to_string(senders.size());
      ASSERT_TRUE(sendTo(senders.back().get(), "127.0.0.1", relayPort, text));
      auto got = receive(phone.get());
      ASSERT_TRUE(got && got->data == text) << "sender " << senders.size();
    }
  };

  const std::size_t flowLoad = ioPoolLoad(flowThread);
  ASSERT_NO_FATAL_FAILURE(addSenders(pushedOut));
  ASSERT_EQ(ioPoolLoad(flowThread), flowLoad + pushedOut);
  if (spareThread) {
    hold.emplace(flowThread);
    hold->waitHeld();
    // The flows that push the first ones out go to the other threads.
    crowd.clear();
    std::vector<IoPoolLease> everywhere = crowdAllThreadsBut(relayThread);
    for (IoPoolLease& lease : everywhere) {
      if (lease.index() == flowThread) crowd.push_back(std::move(lease));
    }
  }
  const std::size_t heldLoad = ioPoolLoad(flowThread);
  ASSERT_NO_FATAL_FAILURE(addSenders(limit));
  if (spareThread) {
    ASSERT_EQ(ioPoolLoad(flowThread), heldLoad) << "a later flow went to the held thread";
  }
  EXPECT_EQ(relay->activeFlowCount(), limit);

  EXPECT_TRUE(stopAndBindAgain()) << "the port was still bound when the stop returned";
  EXPECT_EQ(relay->activeFlowCount(), 0);
}

// The upstream socket of a flow to the loopback broadcast address cannot
// connect (no SO_BROADCAST): the flow fails as it opens, before it sends.
TEST_F(UdpRelayStopFixture, StopWaitsForFlowsThatFailed) {
  constexpr const char* kBroadcast = "127.255.255.255";
  {
    Fd probe(::socket(AF_INET, SOCK_DGRAM, 0));
    auto sa = ipv4(kBroadcast, 9);
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      GTEST_SKIP() << kBroadcast << " is no broadcast address here";
    }
  }
  ASSERT_NO_FATAL_FAILURE(startRelay(kBroadcast, 9));
  const int flows = 16;
  const std::size_t flowLoad = ioPoolLoad(flowThread);

  // Each flow's opening is queued on the held thread before its datagram is counted.
  PoolThreadHold opening(flowThread);
  opening.waitHeld();
  std::int64_t sent = 0;
  for (int i = 0; i < flows; ++i) {
    senders.push_back(udpSocket("127.0.0.1"));
    const std::string text = "hello " + std::to_string(i);
    ASSERT_TRUE(sendTo(senders.back().get(), "127.0.0.1", relayPort, text));
    sent += static_cast<std::int64_t>(text.size());
  }
  ASSERT_TRUE(waitUntil([&] { return relay->bytesTransferred() == sent; }));
  ASSERT_EQ(ioPoolLoad(flowThread), flowLoad + flows);
  // The openings fail and ask the relay to close their flows; the closes then
  // wait on the thread, held again right behind the openings.
  hold.emplace(flowThread);
  opening.release();
  hold->waitHeld();
  ASSERT_TRUE(waitUntil([&] { return relay->activeFlowCount() == 0; }));

  EXPECT_TRUE(stopAndBindAgain()) << "the port was still bound when the stop returned";
}

// While the stop waits for a flow, datagrams still reach the closed listener
// through the copy the flow answers from. No epoll set may still watch it: it
// would wake that I/O thread for a socket the relay gave up, and the thread
// polling it when the last copy goes would keep the port bound past the stop.
TEST_F(UdpRelayStopFixture, TheClosedListenerLeavesEveryEpollSetWhileTheStopWaits) {
  Fd phone = udpSocket(kPhone);
  ASSERT_TRUE(phone);
  ASSERT_NO_FATAL_FAILURE(startRelay(kPhone, boundPort(phone.get())));
  senders.push_back(udpSocket("127.0.0.1"));
  const int sender = senders.back().get();
  ASSERT_TRUE(sendTo(sender, "127.0.0.1", relayPort, "hello"));
  auto got = receive(phone.get());
  ASSERT_TRUE(got && got->data == "hello");
  const SocketFile listening = udpSocketFile(relayPort);
  ASSERT_EQ(listening.descriptors, 2) << "the listener and the flows' answer port";
  ASSERT_EQ(epollSetsWatching(listening.link), 1) << "the running listener is not found in an epoll set";

  hold.emplace(flowThread);
  hold->waitHeld();
  int mostWatching = 0;
  EXPECT_TRUE(stopAndBindAgain([&] {
    // Closed, while the answer port waits with its flow on the held thread.
    ASSERT_TRUE(waitUntil([&] { return udpSocketFile(relayPort).descriptors == 1; }));
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(sendTo(sender, "127.0.0.1", relayPort, "still sending " + std::to_string(i)));
      std::this_thread::sleep_for(1ms);
      mostWatching = std::max(mostWatching, epollSetsWatching(listening.link));
    }
  })) << "the port was still bound when the stop returned";
  EXPECT_EQ(mostWatching, 0) << "the closed listener stayed in an epoll set";
}
