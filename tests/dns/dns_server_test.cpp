#include "dns/dns_server.hpp"
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "dns_test_util.hpp"
#include "support/support.hpp"

using dnstest::Bytes;
using dnstest::Query;
using namespace std::chrono_literals;

namespace {

// A UDP socket on 127.0.0.1 that sends to one port and waits for a reply.
class UdpClient {
 public:
  explicit UdpClient(int port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(static_cast<uint16_t>(port));
  }
  ~UdpClient() { ::close(fd_); }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  void Send(const Bytes& data) {
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
             sizeof(to_));
  }
  std::optional<Bytes> Receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    Bytes buf(2048);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  std::optional<Bytes> Ask(const Bytes& data, std::chrono::milliseconds wait = 2000ms) {
    Send(data);
    return Receive(wait);
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

// Holds a UDP port on 127.0.0.1, as another name server would.
class PortHolder {
 public:
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      throw std::runtime_error("bind");
    }
  }
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

 private:
  int fd_;
};

nlohmann::ordered_json Table() {
  return nlohmann::ordered_json::parse(R"({
    "guide.channelmaster.com": "*",
    "stb.channelmaster.com": "0.0.0.0"
  })");
}

dns::Resolver FailingResolver() {
  return [](const std::string&) {
    dns::Resolved r;
    r.error = "Name or service not known";
    return r;
  };
}

dns::DnsService::Options TestOptions() {
  dns::DnsService::Options o;
  o.resolve = FailingResolver();
  return o;
}

const Bytes kGuideQuery = Query(0x4242, 0x01, 0x00, {"Guide", "channelmaster", "com", ""});

TEST(DnsService, StatusBeforeTheFirstStart) {
  dns::DnsService dns(TestOptions());
  EXPECT_FALSE(dns.Alive());
  EXPECT_EQ(dns.Status().dump(), R"({"_Status":"Disabled","LastReq":"Never.","LastErr":"None."})");
  EXPECT_TRUE(dns.Stop().Join(10ms));  // nothing to stop
}

TEST(DnsThreaded, ServesOnLoopbackAndStopsWithinASecond) {
  dnstest::LogCapture log;
  const int port = testsupport::FreeUdpPort();
  {
    dns::DnsService dns(TestOptions());
    const dns::DnsThread thread = dns.Start("127.0.0.1", "10.0.0.9", Table(), port);
    EXPECT_TRUE(dns.Alive());
    EXPECT_TRUE(log.Has("TOVODNS: DnsStart ListenIP=127.0.0.1, DefaultIP=10.0.0.9, Alive:True"));
    const std::string waiting = "TOVODNS: Waiting for DNS requests on port " + std::to_string(port);
    ASSERT_TRUE(log.WaitFor(waiting));
    UdpClient client(port);

    // A response datagram is dropped without reply and leaves "LastReq" alone.
    EXPECT_FALSE(client.Ask(Query(1, 0x80, 0x00, {"guide", "channelmaster", "com", ""}), 300ms));
    EXPECT_TRUE(log.Has("TOVODNS: Invalid DNS Packet(1)... Discarding."));
    EXPECT_TRUE(log.HasPrefix("  DATA: b'\\x00\\x01\\x80\\x00"));
    EXPECT_EQ(dns.Status()["LastReq"], "Never.");
    EXPECT_FALSE(client.Ask(Bytes{1, 2, 3}, 300ms));
    EXPECT_TRUE(log.Has("TOVODNS: Invalid DNS Packet(5)... Discarding."));

    // The listen address is the answering address for "*".
    const auto reply = client.Ask(kGuideQuery);
    ASSERT_TRUE(reply);
    // The query's header and name, with the answer's flags and one answer;
    // then type A, class IN and the answer record.
    Bytes want(kGuideQuery.begin(), kGuideQuery.end() - 4);
    want[2] = 0x80;
    want[3] = 0x00;
    want[7] = 1;
    want.insert(want.end(), {0, 1, 0, 1, 0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1});
    EXPECT_EQ(*reply, want);

    // Outside the table and not resolvable: still answered, with RCODE 2.
    const auto fail = client.Ask(Query(2, 0x01, 0x00, {"nothing", "invalid", ""}));
    ASSERT_TRUE(fail);
    EXPECT_EQ((*fail)[3], 0x02);

    // A datagram longer than 512 bytes is read as its first 512.
    Bytes big = Query(3, 0, 0, {});
    big.resize(12);
    while (big.size() < 700) {
      big.push_back(63);
      big.insert(big.end(), 63, 'a');
    }
    const auto cut = client.Ask(big);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), 512u + 1 + 4);  // 500 bytes of labels, closing zero, type, class

    const auto status = dns.Status();
    EXPECT_EQ(status["_Status"], "Enabled");
    EXPECT_NE(status["LastReq"], "Never.");
    EXPECT_EQ(status["LastErr"], "None.");

    const auto asked = std::chrono::steady_clock::now();
    const dns::DnsThread stopped = dns.Stop("stopped for a build");
    EXPECT_TRUE(stopped.Join(1000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1000ms);
    EXPECT_FALSE(thread.Alive());
    EXPECT_FALSE(dns.Alive());
    EXPECT_EQ(dns.Status().dump(),
              R"({"_Status":"Disabled","LastReq":"Never.","LastErr":"stopped for a build"})");
    EXPECT_TRUE(log.Has("TOVODNS: Stopping DNS & closing socket."));
    EXPECT_FALSE(client.Ask(kGuideQuery, 200ms));

    // The port is free again: a new start serves, with the message cleared.
    log.Clear();
    dns.Start("127.0.0.1", "10.0.0.9", Table(), port);
    ASSERT_TRUE(log.WaitFor(waiting));
    EXPECT_TRUE(client.Ask(kGuideQuery));
    EXPECT_EQ(dns.Status()["LastErr"], "None.");
  }  // the service stops its thread on the way out
}

TEST(DnsThreaded, BindFailureWhenThePortIsTaken) {
  dnstest::LogCapture log;
  const int port = testsupport::FreeUdpPort();
  PortHolder other(port);
  dns::DnsService dns(TestOptions());
  const dns::DnsThread thread = dns.Start("127.0.0.1", "10.0.0.9", Table(), port);
  ASSERT_TRUE(thread.Join(2000ms));
  const std::string p = std::to_string(port);
  const std::vector<std::string> want = {
      "TOVODNS: Could not bind to port " + p,
      "TOVODNS: On Linux, dnsmasq loaded?  try 'sudo lsof -i :53' for pid",
      "TOVODNS: On Windows, check firewall - allow Tovo full access",
      "TOVODNS: Stopping DNS & closing socket.",
  };
  std::vector<std::string> got;
  for (const auto& l : log.Lines()) {
    if (l.rfind("TOVODNS: DnsStart", 0) != 0) got.push_back(l);
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(dns.Alive());
  const auto status = dns.Status();
  EXPECT_EQ(status["_Status"], "Disabled");
  EXPECT_EQ(status["LastErr"], "Could not bind to port " + p);
}

TEST(DnsThreaded, IdleCheckWarnsAndAValidQueryClearsIt) {
  dnstest::LogCapture log;
  const int port = testsupport::FreeUdpPort();
  auto options = TestOptions();
  options.receive_timeout = 20ms;
  options.idle_waits = 3;
  dns::DnsService dns(options);
  dns.Start("127.0.0.1", "10.0.0.9", Table(), port);
  ASSERT_TRUE(log.WaitFor("TOVODNS: Waiting for DNS requests on port " + std::to_string(port)));
  const std::string idle = "No DVR DNS request for 0.06 seconds...";
  testsupport::WaitUntil([&] { return dns.Status()["LastErr"] == idle; });
  EXPECT_EQ(dns.Status()["LastErr"], idle);
  EXPECT_TRUE(log.Has("TOVODNS: " + idle));

  UdpClient client(port);
  ASSERT_TRUE(client.Ask(kGuideQuery));
  const auto status = dns.Status();
  EXPECT_NE(status["LastReq"], "Never.");
  // The idle text comes back only after a whole quiet period with no query.
  if (status["LastErr"] != "None.") {
    EXPECT_EQ(status["LastErr"], idle);
  }
  EXPECT_TRUE(dns.Stop().Join(1000ms));
}

// A stop that comes while a query is being answered keeps its message: the
// answer in flight does not overwrite the status.
TEST(DnsThreaded, StopDuringAnUpstreamLookupKeepsTheStopStatus) {
  const int port = testsupport::FreeUdpPort();
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto options = TestOptions();
  options.resolve = [&](const std::string&) {
    std::unique_lock l(m);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    dns::Resolved r;
    r.ok = true;
    r.address = "10.9.8.7";
    return r;
  };
  dnstest::LogCapture log;
  dns::DnsService dns(options);
  dns.Start("127.0.0.1", "10.0.0.9", Table(), port);
  ASSERT_TRUE(log.WaitFor("TOVODNS: Waiting for DNS requests on port " + std::to_string(port)));
  UdpClient client(port);
  client.Send(Query(9, 0x01, 0x00, {"slow", "example", ""}));
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 2s, [&] { return entered; }));
  }
  const dns::DnsThread thread = dns.Stop("THRD:BUILDER:Tovo DNS disabled during Schedule Build...");
  EXPECT_FALSE(thread.Join(50ms));                // held up in the lookup
  EXPECT_EQ(dns.Status()["_Status"], "Enabled");  // it still runs
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(thread.Join(1000ms));
  EXPECT_EQ(
      dns.Status().dump(),
      R"({"_Status":"Disabled","LastReq":"Never.","LastErr":"THRD:BUILDER:Tovo DNS disabled during Schedule Build..."})");
}

// Listening on every address, the service answers "*" with Tovo's own
// address, reached here over loopback.
TEST(DnsThreaded, ListensOnEveryAddressAndAnswersWithTovosAddress) {
  dnstest::LogCapture log;
  const int port = testsupport::FreeUdpPort();
  dns::DnsService dns(TestOptions());
  dns.Start("0.0.0.0", "10.0.0.9", Table(), port);
  ASSERT_TRUE(log.WaitFor("TOVODNS: Waiting for DNS requests on port " + std::to_string(port)));
  UdpClient client(port);
  const auto reply = client.Ask(kGuideQuery);
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->size(), 4u);
  EXPECT_EQ(Bytes(reply->end() - 4, reply->end()), (Bytes{10, 0, 0, 9}));
  EXPECT_TRUE(dns.Stop().Join(2000ms));
}

// Two starts at once (two toggles in the threaded server) make one service
// thread, and one stop ends it: nothing is left holding the port.
TEST(DnsThreaded, StartsAtOnceMakeOneThreadThatStopEnds) {
  const int port = testsupport::FreeUdpPort();
  dns::DnsService dns(TestOptions());
  std::vector<std::thread> togglers;
  for (int i = 0; i < 4; ++i) {
    togglers.emplace_back([&] { dns.Start("127.0.0.1", "10.0.0.9", Table(), port); });
  }
  for (auto& t : togglers) t.join();
  // The thread holds the port before it is asked.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0;
    ::close(fd);
    return taken;
  }));
  UdpClient client(port);
  ASSERT_TRUE(client.Ask(kGuideQuery));
  EXPECT_EQ(dns.Status()["LastErr"], "None.");
  EXPECT_EQ(dns.Status()["_Status"], "Enabled");

  EXPECT_TRUE(dns.Stop().Join(2000ms));
  EXPECT_FALSE(dns.Alive());
  EXPECT_FALSE(client.Ask(kGuideQuery, 300ms));  // no thread left serving
  PortHolder free_again(port);
}

// Each answered query goes into the log with how it was answered; discarded
// datagrams do not, and the log outlives a stop and a new start.
TEST(DnsThreaded, AnsweredQueriesAreLogged) {
  dnstest::LogCapture log;
  const int port = testsupport::FreeUdpPort();
  dns::DnsService dns(TestOptions());
  dns.Start("127.0.0.1", "10.0.0.9", Table(), port);
  const std::string waiting = "TOVODNS: Waiting for DNS requests on port " + std::to_string(port);
  ASSERT_TRUE(log.WaitFor(waiting));
  UdpClient client(port);
  ASSERT_TRUE(client.Ask(kGuideQuery));
  EXPECT_FALSE(client.Ask(Query(1, 0x80, 0x00, {"guide", "channelmaster", "com", ""}), 200ms));
  ASSERT_TRUE(client.Ask(Query(2, 0x01, 0x00, {"nothing", "invalid", ""})));
  ASSERT_TRUE(dns.Stop().Join(1000ms));
  log.Clear();
  dns.Start("127.0.0.1", "10.0.0.9", Table(), port);
  ASSERT_TRUE(log.WaitFor(waiting));
  ASSERT_TRUE(client.Ask(Query(3, 0x01, 0x00, {"stb", "channelmaster", "com", ""})));

  // The reply leaves before the query is logged.
  testsupport::WaitUntil([&] { return dns.Queries().View().total == 3; });
  const dns::QueryLogView v = dns.Queries().View();
  ASSERT_EQ(v.recent.size(), 3u);
  const std::pair<std::string, std::string> want[] = {
      {"stb.channelmaster.com", "blocked"},
      {"nothing.invalid", "failed"},
      {"guide.channelmaster.com", "table"},
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(v.recent[i].name, want[i].first);
    EXPECT_EQ(dns::AnswerKindText(v.recent[i].answer), want[i].second);
    EXPECT_EQ(v.recent[i].client, "127.0.0.1");
  }
  EXPECT_EQ(v.recent[2].address, "127.0.0.1");
  ASSERT_EQ(v.clients.size(), 1u);
  EXPECT_EQ(v.clients[0].queries, 3u);
}

}  // namespace
