// The name-service view's JSON: the newest queries first as the ring wraps,
// names from the network kept as text, and the per-client counts.
#include "operator_ui/dns_view.hpp"

#include <arpa/inet.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gzip.hpp"
#include "operator_ui/fake_operator_host.hpp"
#include "operator_ui/json_reply.hpp"
#include "support/recording_reply.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using dns::AnswerKind;
using nlohmann::json;

const base::TimePoint kStart = base::TimePoint() + 1588420800s;  // 2020-05-02T12:00:00Z

// Converts dotted text to the address as inet_pton stores it, in network byte order; text that
// fails to parse leaves the zeroed struct, so the result is 0.
uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

TEST(DnsView, NewestQueriesFirstWithTheirAnswersAndEveryClientCounted) {
  testsupport::TempDir dir;
  operatortest::FakeOperatorHost host(dir.path());
  dns::QueryLog& log = host.dns_queries;
  // More queries than the ring holds; the last few show each kind of answer.
  const size_t older = dns::kQueryLogSize;
  // Fills the ring exactly with kQueryLogSize forwarded queries from one client, one second apart,
  // so the four records below push out old0 to old3.
  for (size_t i = 0; i < older; ++i) {
    log.Record(kStart + std::chrono::seconds(i), Ip("192.168.1.30"),
               fmt::format("old{}.example", i), AnswerKind::kForwarded, "93.184.216.34");
  }
  // The three records at t share one time, so their order in the output can come only from the
  // order they were recorded in; the fourth, 1 ms later, gives the .251 expected below.
  const base::TimePoint t = kStart + 1h + 250ms;
  log.Record(t, Ip("192.168.1.20"), "guide.channelmaster.com", AnswerKind::kTable, "192.168.1.2");
  log.Record(t, Ip("192.168.1.20"), "stb.channelmaster.com", AnswerKind::kBlocked, "0.0.0.0");
  log.Record(t, Ip("192.168.1.20"), "lead.example", AnswerKind::kAlias, "192.168.1.2");
  // An empty address is expected back as null, not as an empty string.
  log.Record(t + 1ms, Ip("192.168.1.21"), "<img src=x onerror=alert(1)>\"\\\x07.caf\xc3\xa9",
             AnswerKind::kFailed, "");
  host.dns_alive = true;

  testsupport::RecordingReply reply;
  base::HttpRequest req;
  req.method = "GET";
  req.target = req.path = "/dnsqueries.json";
  req.headers.emplace_back("Accept-Encoding", "gzip");
  operator_ui::HandleDnsQueries(host, req, reply);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "application/json");
  EXPECT_EQ(reply.Header("Content-Encoding"), "gzip");
  const std::string text = base::GunzipDecompress(reply.body);
  // Printable ASCII only, so the control byte and the UTF-8 accent must reach the wire as escapes.
  for (const char c : text) ASSERT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(c);
  const json doc = json::parse(text);

  EXPECT_EQ(doc["Enabled"], true);
  EXPECT_EQ(doc["Since"], operator_ui::UtcMillisText(log.View().since));
  // Total counts every record, here kQueryLogSize + 4, while Queries holds only what the ring
  // kept.
  EXPECT_EQ(doc["Total"], older + 4);
  const json& q = doc["Queries"];
  ASSERT_EQ(q.size(), dns::kQueryLogSize);
  // The markup and the control character stay text; the name is as received.
  EXPECT_EQ(q[0], json::parse(R"({"Time": "2020-05-02T13:00:00.251Z", "Client": "192.168.1.21",
      "Name": "<img src=x onerror=alert(1)>\"\\\\x07.caf\u00e9", "Answer": "failed",
      "Address": null})"));
  // The three records at t come back in reverse of their recording order.
  EXPECT_EQ(q[1]["Answer"], "alias");
  EXPECT_EQ(q[2]["Answer"], "blocked");
  EXPECT_EQ(q[2]["Address"], "0.0.0.0");
  EXPECT_EQ(q[3]["Answer"], "table");
  EXPECT_EQ(q[3]["Name"], "guide.channelmaster.com");
  EXPECT_EQ(q[4]["Answer"], "forwarded");
  // The four oldest went round the ring.
  EXPECT_EQ(q.back()["Name"], "old4.example");
  EXPECT_EQ(q.back()["Time"], "2020-05-02T12:00:04.000Z");

  // Ordered by Last, newest first. The 200 equals older, so counts include queries the ring
  // dropped, and this line holds only while kQueryLogSize is 200; that client's Last is kStart +
  // 199 s.
  EXPECT_EQ(doc["Clients"], json::parse(R"([
      {"Client": "192.168.1.21", "Queries": 1, "Last": "2020-05-02T13:00:00.251Z"},
      {"Client": "192.168.1.20", "Queries": 3, "Last": "2020-05-02T13:00:00.250Z"},
      {"Client": "192.168.1.30", "Queries": 200, "Last": "2020-05-02T12:03:19.000Z"}])"));
  EXPECT_EQ(doc["ClientsForgotten"], 0);
}

// A fresh log: Since is the time it was built with, the lists are empty arrays, and Enabled is the
// flag passed in.
TEST(DnsView, NothingAskedYet) {
  dns::QueryLog log(kStart);
  EXPECT_EQ(json::parse(operator_ui::DnsQueriesJson(log.View(), false)),
            json::parse(R"({"Enabled": false, "Since": "2020-05-02T12:00:00.000Z", "Total": 0,
                "Queries": [], "Clients": [], "ClientsForgotten": 0})"));
}

}  // namespace
