// Agent server benchmark, run by hand: quorvane_bridge_status over fresh
// loopback connections, with 1 and with 32 clients at once, against a plain
// Asio server in the same process that reads one request and writes one fixed
// answer (the very bytes the agent answers), measured in interleaved rounds.
//
// Each request is a whole exchange as an agent makes it: connect, send the
// HTTP request, read the answer to the end of the stream, close. Printed per
// server and client count: requests per second (the median of the rounds) and
// the median and 99th percentile latency of every exchange; then the ratio of
// the two throughputs, and "agent/plain:" as the lower of the two ratios.
//
// The agent's tools run on the main thread, which here is this program's
// main thread; it runs the main context while the clients work. Traffic stays
// on 127.0.0.1; every loop is bounded in count and in time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchOutput.h"
#include "agent/MCPAgentServer.h"
#include "model/QuorvaneLogger.h"
#include "platform/Executors.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "services/InMemoryServices.h"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr int kRounds = 3;
constexpr int kSingleRequests = 2000;
constexpr int kManyClients = 32;
constexpr int kPerManyClient = 250;
constexpr int kWarmup = 300;
constexpr int kIoTimeoutSeconds = 20;

using quorvane::bench::fail;
using quorvane::bench::fixed;
using quorvane::bench::line;

// One exchange on a fresh connection; returns the answer's bytes.
std::string exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  timeval tv{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) fail("send");
  std::string answer;
  char chunk[4096];
  for (;;) {
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      answer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0) fail("recv");
    break;
  }
  ::close(fd);
  return answer;
}

struct Figures {
  double requestsPerSecond = 0;
  std::vector<double> latenciesUs;
};

// `clients` threads, `each` exchanges apiece; the main context runs meanwhile.
Figures measure(std::uint16_t port, const std::string& request, const std::string& expected, int clients, int each) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = latencies[static_cast<std::size_t>(c)];
      mine.reserve(static_cast<std::size_t>(each));
      for (int i = 0; i < each; ++i) {
        const auto start = Clock::now();
        const std::string answer = exchange(port, request);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (answer != expected) fail("unexpected answer: " + answer.substr(0, 200));
      }
      finished.fetch_add(1);
    });
  }
  if (!runMainUntil([&] { return finished.load() == clients; }, 300s)) fail("clients did not finish");
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  for (auto& t : threads) t.join();
  Figures figures;
  figures.requestsPerSecond = clients * each / seconds;
  for (auto& mine : latencies) figures.latenciesUs.insert(figures.latenciesUs.end(), mine.begin(), mine.end());
  return figures;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// The plain server: accept, read once, write the fixed answer, close.
asio::awaitable<void> plainConnection(tcp::socket socket, const std::string* answer) {
  char buffer[4096];
  auto [readError, n] =
      co_await socket.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
  if (!readError) {
    co_await asio::async_write(socket, asio::buffer(*answer), asio::experimental::as_tuple(asio::use_awaitable));
  }
  asio::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> plainAccept(tcp::acceptor* acceptor, const std::string* answer) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(acceptor->get_executor(), plainConnection(std::move(socket), answer), asio::detached);
  }
}

struct Totals {
  std::vector<double> rates;
  std::vector<double> latenciesUs;
  void add(Figures figures) {
    rates.push_back(figures.requestsPerSecond);
    latenciesUs.insert(latenciesUs.end(), figures.latenciesUs.begin(), figures.latenciesUs.end());
  }
  double rate() const { return median(rates); }
};

void report(const std::string& who, const std::string& clients, const Totals& totals) {
  line(who + " " + clients + " req/s", fixed(totals.rate(), 0));
  line(who + " " + clients + " median-us", fixed(median(totals.latenciesUs)));
  line(who + " " + clients + " p99-us", fixed(percentile(totals.latenciesUs, 0.99)));
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  markMainThread();
  auto defaults = UserDefaults::makeInMemory();
  defaults->setBool(QuorvaneLogger::enabledKey, false);
  UserDefaults::replaceStandard(defaults);
  systemLogSetStderrEnabled(false);
  startIoThread();

  {
    InMemoryServices services;
    services.logger.setLoggingEnabled(false);
    MCPAgentServer server(services.services());
    bool started = false;
    asio::co_spawn(mainExecutor(), server.start(0), [&](std::exception_ptr error) {
      if (error) fail("the agent server did not start");
      started = true;
    });
    if (!runMainUntil([&] { return started; }, 10s) || !server.isRunning()) fail("the agent server is not listening");
    const auto agentPort = static_cast<std::uint16_t>(server.port());

    const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"quorvane_bridge_status"})";
    const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agentPort) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;

    // The answer both servers give: the agent's own, taken once.
    std::string answer;
    std::thread first([&] { answer = exchange(agentPort, request); });
    runMainUntil([&] { return !answer.empty(); }, 10s);
    first.join();
    if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) fail("the agent answered " + answer);

    tcp::acceptor plain(ioContext(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto plainPort = plain.local_endpoint().port();
    asio::co_spawn(ioContext(), plainAccept(&plain, &answer), asio::detached);

    line("agent_bench", "quorvane_bridge_status over fresh loopback connections, " + std::to_string(kRounds) +
                            " interleaved rounds, " + std::to_string(answer.size()) + "-byte answer");
    measure(agentPort, request, answer, 1, kWarmup);
    measure(plainPort, request, answer, 1, kWarmup);

    Totals agentOne, plainOne, agentMany, plainMany;
    for (int round = 0; round < kRounds; ++round) {
      agentOne.add(measure(agentPort, request, answer, 1, kSingleRequests));
      plainOne.add(measure(plainPort, request, answer, 1, kSingleRequests));
      agentMany.add(measure(agentPort, request, answer, kManyClients, kPerManyClient));
      plainMany.add(measure(plainPort, request, answer, kManyClients, kPerManyClient));
    }

    const std::string many = std::to_string(kManyClients) + " clients";
    report("agent", "1 client", agentOne);
    report("plain", "1 client", plainOne);
    report("agent", many, agentMany);
    report("plain", many, plainMany);
    const double ratioOne = agentOne.rate() / plainOne.rate();
    const double ratioMany = agentMany.rate() / plainMany.rate();
    line("agent/plain 1 client", fixed(ratioOne));
    line("agent/plain " + many, fixed(ratioMany));
    line("agent/plain", fixed(std::min(ratioOne, ratioMany)));

    std::atomic<bool> closed{false};
    asio::post(ioContext(), [&] {
      asio::error_code ignored;
      plain.close(ignored);
      closed = true;
    });
    while (!closed) std::this_thread::sleep_for(1ms);
  }
  stopIoThread();
  return 0;
}
