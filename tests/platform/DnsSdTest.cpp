// The scripted DNS-SD stand-in: its descriptors are real and become readable
// only when a scripted reply is due, so code polling them behaves as it would
// against the daemon. (The system service needs avahi-daemon, which tests
// never start.)
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/DnsSd.h"
#include "support/TestSupport.h"

using namespace quorvane;
using namespace std::chrono_literals;

namespace {

// Polls the operation's descriptor once, for up to ms milliseconds (0 only checks), and reports
// readable only when poll returns 1 with POLLIN set, so timeouts and errors both read as not
// readable.
bool readableWithin(const DnsSdOperation& operation, int ms) {
  pollfd p{operation.socketFD(), POLLIN, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

}  // namespace

TEST(ScriptedDnsSd, RepliesArePendingOnlyFromTheirTimeOn) {
  ScriptedDnsSd dns;
  ScriptedDnsSd::Script<DnsSdBrowseReply> script;
  // Out of order on purpose: batches are delivered by their times.
  script.batches.push_back({150ms, {ScriptedDnsSd::added("Later")}});
  // The zero-time batch holds two replies, so a single processResult call must deliver both of
  // them, in batch order.
  script.batches.push_back({0ms, {ScriptedDnsSd::added("First"), ScriptedDnsSd::removed("Gone")}});
  // Scripts are keyed by service type and domain, and the browse below asks for the same pair to
  // receive them.
  dns.scriptBrowse("_remotepairing._tcp", "local.", script);

  std::vector<std::string> delivered;
  std::unique_ptr<DnsSdOperation> operation;
  const auto created = std::chrono::steady_clock::now();
  // browse returns its status and passes the new operation back through the out parameter. The
  // callback records each reply as "+" or "-", chosen by the add flag, followed by the service
  // name.
  ASSERT_EQ(dns.browse(0, 0, "_remotepairing._tcp", "local.",
                       [&](const DnsSdBrowseReply& reply) {
                         delivered.push_back((reply.flags & kDnsSdFlagsAdd ? "+" : "-") + reply.serviceName.value());
                       },
                       operation),
            kDnsSdNoError);
  ASSERT_TRUE(operation);
  ASSERT_GE(operation->socketFD(), 0);

  // The first batch is due at once, so the one-second wait only allows for a slow machine.
  ASSERT_TRUE(readableWithin(*operation, 1000));
  EXPECT_EQ(operation->processResult(), kDnsSdNoError);
  EXPECT_EQ(delivered, (std::vector<std::string>{"+First", "-Gone"}));
  // Nothing more until the second batch is due (which this thread, slowed
  // down, may only see after it is); then it arrives once.
  const bool early = !readableWithin(*operation, 0);
  // The expectation only counts when less than 150 ms have really passed; otherwise the second
  // batch may already be pending, and readable is correct.
  if (std::chrono::steady_clock::now() - created < 150ms) EXPECT_TRUE(early);
  ASSERT_TRUE(readableWithin(*operation, 5000));
  EXPECT_EQ(operation->processResult(), kDnsSdNoError);
  EXPECT_EQ(delivered, (std::vector<std::string>{"+First", "-Gone", "+Later"}));
  // After the last batch the descriptor stays quiet. No blocking call was counted, because each
  // processResult so far followed a readable poll.
  EXPECT_FALSE(readableWithin(*operation, 20));
  EXPECT_EQ(dns.blockingProcessCalls(), 0);

  // Processing with nothing pending would block the real library: counted.
  EXPECT_NE(operation->processResult(), kDnsSdNoError);
  EXPECT_EQ(dns.blockingProcessCalls(), 1);
}

TEST(ScriptedDnsSd, UnscriptedOperationsNeverAnswerAndAllAreReleased) {
  const int descriptorsBefore = test::openDescriptorCount();
  ScriptedDnsSd dns;
  {
    std::unique_ptr<DnsSdOperation> resolve;
    std::unique_ptr<DnsSdOperation> query;
    bool called = false;
    ASSERT_EQ(dns.resolve(0, 0, "Nobody", "_remotepairing._tcp.", "local.",
                          [&](const DnsSdResolveReply&) { called = true; }, resolve),
              kDnsSdNoError);
    ASSERT_EQ(dns.queryRecord(0, 0, "nobody.local.", kDnsSdTypeA, kDnsSdClassIN,
                              [&](const DnsSdRecordReply&) { called = true; }, query),
              kDnsSdNoError);
    // liveOperations counts the operations still owned by callers; the two pointers leaving this
    // scope bring it back to zero.
    EXPECT_EQ(dns.liveOperations(), 2);
    // Each operation gets its own descriptor, so code that polls several at once can tell them
    // apart.
    EXPECT_NE(resolve->socketFD(), query->socketFD());
    EXPECT_FALSE(readableWithin(*resolve, 50));
    EXPECT_FALSE(readableWithin(*query, 0));
    EXPECT_FALSE(called);
  }
  EXPECT_EQ(dns.liveOperations(), 0);
  EXPECT_EQ(test::openDescriptorCount(), descriptorsBefore);
}

TEST(ScriptedDnsSd, ScriptedStartFailuresAndTheCallsMade) {
  ScriptedDnsSd dns;
  ScriptedDnsSd::Script<DnsSdBrowseReply> refused;
  refused.startError = kDnsSdErrorServiceNotRunning;
  dns.scriptBrowse("_x._tcp", "local.", refused);
  ScriptedDnsSd::Script<DnsSdRecordReply> empty;
  // noOperation lets the start succeed without producing any operation, whereas startError makes
  // the start itself fail.
  empty.noOperation = true;
  dns.scriptQuery("h.local.", kDnsSdTypeA, empty);

  std::unique_ptr<DnsSdOperation> operation;
  // A scripted start error is returned as it is and leaves the out parameter empty, yet the
  // attempt is still recorded in calls().
  EXPECT_EQ(dns.browse(0, 3, "_x._tcp", "local.", nullptr, operation), kDnsSdErrorServiceNotRunning);
  EXPECT_FALSE(operation);
  EXPECT_EQ(dns.queryRecord(0, 0, "h.local.", kDnsSdTypeA, kDnsSdClassIN, nullptr, operation), kDnsSdNoError);
  EXPECT_FALSE(operation);
  EXPECT_EQ(dns.liveOperations(), 0);

  // calls() lists every start attempt in order, failed and empty ones included, with the arguments
  // each was given.
  const auto calls = dns.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, ScriptedDnsSd::Call::Kind::browse);
  EXPECT_EQ(calls[0].interfaceIndex, 3u);
  EXPECT_EQ(calls[0].regtype, "_x._tcp");
  EXPECT_EQ(calls[1].kind, ScriptedDnsSd::Call::Kind::queryRecord);
  EXPECT_EQ(calls[1].name, "h.local.");
  EXPECT_EQ(calls[1].rrtype, kDnsSdTypeA);
}

TEST(ScriptedDnsSd, ReplyBuildersUseTheWireForms) {
  const auto resolved = ScriptedDnsSd::resolved("h.local.", 49152, {"a=1", std::string(300, 'x')});
  // The port is kept in network byte order, the form the reply struct carries.
  EXPECT_EQ(resolved.portNetworkOrder, htons(49152));
  // In the TXT wire form each string is preceded by a length byte, and a longer string is cut to
  // 255 bytes. "a=1" therefore takes 1+3 bytes and the 300-byte string 1+255.
  ASSERT_EQ(resolved.txtRecord.size(), 1u + 3u + 1u + 255u);
  EXPECT_EQ(resolved.txtRecord[0], 3);
  EXPECT_EQ(resolved.txtRecord[4], 255);

  const auto record = ScriptedDnsSd::addressRecord("h.local.", "192.168.7.9");
  EXPECT_EQ(record.rrtype, kDnsSdTypeA);
  EXPECT_EQ(record.rdata, (std::vector<std::uint8_t>{192, 168, 7, 9}));
  // An address that cannot be parsed yields empty rdata instead of failing.
  EXPECT_EQ(ScriptedDnsSd::addressRecord("h.local.", "not an address").rdata, std::vector<std::uint8_t>{});
}

TEST(UnavailableDnsSd, StartsNothing) {
  // The unavailable service starts nothing: each kind of start returns a status other than success
  // and leaves the out parameter empty.
  auto dns = DnsSd::unavailable();
  std::unique_ptr<DnsSdOperation> operation;
  EXPECT_NE(dns->browse(0, 0, "_remotepairing._tcp", "local.", nullptr, operation), kDnsSdNoError);
  EXPECT_FALSE(operation);
  EXPECT_NE(dns->resolve(0, 0, "a", "_remotepairing._tcp.", "local.", nullptr, operation), kDnsSdNoError);
  EXPECT_NE(dns->queryRecord(0, 0, "a.local.", kDnsSdTypeA, kDnsSdClassIN, nullptr, operation), kDnsSdNoError);
  EXPECT_FALSE(operation);
}
