// The guide grid's and the name-service view's JSON routes against the
// running program: the router gives them their paths, the cross-site check
// guards them, and queries sent to the name service show in the view.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/guide_fixture.hpp"
#include "support/program.hpp"
#include "support/wait.hpp"

namespace {

using testsupport::BodyOf;
using testsupport::HttpGet;
using testsupport::Program;
using testsupport::RawHttp;
using testsupport::StatusOf;

// Sends an A query for `labels` to 127.0.0.1:port; true when a reply came.
bool AskName(int port, const std::vector<std::string>& labels) {
  // The query is assembled by hand as a fixed 12-byte header followed by the question.
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  // Each label is written as its length byte followed by its characters, so "net" becomes 3 'n'
  // 'e' 't'.
  for (const std::string& l : labels) {
    q.push_back(static_cast<uint8_t>(l.size()));
    q.insert(q.end(), l.begin(), l.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  // The query goes over UDP to the loopback address, and the reply's contents are never read.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  pollfd p{fd, POLLIN, 0};
  // Waits up to 3 s for the socket to become readable; no readable reply in that time counts as
  // unanswered.
  const bool answered = ::poll(&p, 1, 3000) == 1;
  ::close(fd);
  return answered;
}

// The name service's port, from the line it logs once it listens.
int DnsPort(const Program& p) {
  const std::string mark = "TOVODNS: Waiting for DNS requests on port ";
  int port = 0;
  testsupport::WaitUntil([&] {
    const std::string out = p.Output();
    const size_t at = out.find(mark);
    if (at == std::string::npos) return false;
    // stoi reads the digits that follow the mark and stops at the end of the line.
    port = std::stoi(out.substr(at + mark.size()));
    return true;
  });
  // Stays 0 if the line never appeared before WaitUntil gave up, which the caller's ASSERT_GT
  // catches.
  return port;
}

TEST(OperatorViews, GuideAndNameServiceJsonOverHttp) {
  Program p;
  testsupport::WriteFixtureSnapshots(p.dir());
  // DnsHosts gives the guide host a table entry and maps the blocked host to 0.0.0.0. TovoDelayDNS
  // is off so the name service is listening when DnsPort looks for it.
  p.WriteSettings(R"({"TovoDoesDNS": true, "TovoDelayDNS": false, "CheckVersion": false,
      "DnsHosts": {"guide.example.net": "*", "blocked.example.net": "0.0.0.0"}})");
  ASSERT_TRUE(p.Start(testsupport::kProgramArgs)) << p.Output();

  // A one-hour window from 14:30 returns four channels. Channel 3.1 has airings starting at 14:30
  // and 15:00.
  const auto guide = HttpGet(p.port(), "/guide.json?start=2020-05-02T14:30:00Z&hours=1");
  ASSERT_EQ(StatusOf(guide), 200) << guide;
  const nlohmann::json doc = nlohmann::json::parse(BodyOf(guide));
  ASSERT_EQ(doc["Channels"].size(), 4u);
  EXPECT_EQ(doc["Channels"][0]["Channel"], "3.1");
  std::vector<std::string> starts;
  for (const nlohmann::json& a : doc["Channels"][0]["Airings"]) starts.push_back(a["AiringTime"]);
  EXPECT_EQ(starts, (std::vector<std::string>{"2020-05-02T14:30:00Z", "2020-05-02T15:00:00Z"}));
  // hours=99 is refused with 400.
  EXPECT_EQ(StatusOf(HttpGet(p.port(), "/guide.json?hours=99")), 400);

  const int dns_port = DnsPort(p);
  ASSERT_GT(dns_port, 0) << p.Output();
  // The first label is sent upper-case, but the view lists the name in lower case.
  ASSERT_TRUE(AskName(dns_port, {"GUIDE", "example", "net"}));
  ASSERT_TRUE(AskName(dns_port, {"blocked", "example", "net"}));
  nlohmann::json view;
  // Polls until the view counts both queries, since they are recorded after the replies.
  testsupport::WaitUntil([&] {
    view = nlohmann::json::parse(BodyOf(HttpGet(p.port(), "/dnsqueries.json")));
    return view["Total"] == 2;
  });
  EXPECT_EQ(view["Enabled"], true);
  ASSERT_EQ(view["Queries"].size(), 2u);
  // The view lists the newest query first, so the blocked name asked second is at index 0. Its
  // answer is "blocked", while the listed host's answer is "table".
  EXPECT_EQ(view["Queries"][0]["Name"], "blocked.example.net");
  EXPECT_EQ(view["Queries"][0]["Answer"], "blocked");
  EXPECT_EQ(view["Queries"][1]["Name"], "guide.example.net");
  EXPECT_EQ(view["Queries"][1]["Answer"], "table");
  EXPECT_EQ(view["Queries"][1]["Client"], "127.0.0.1");
  EXPECT_EQ(view["Clients"][0]["Queries"], 2);

  // Another site's page cannot read either through the operator's browser.
  const std::string host = fmt::format("127.0.0.1:{}", p.port());
  // Each JSON route refuses both cross-site forms with 403 and answers a same-origin request with
  // 200.
  for (const char* target : {"/guide.json", "/dnsqueries.json"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(StatusOf(RawHttp(p.port(), fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n"
                                                     "Sec-Fetch-Site: cross-site\r\n\r\n",
                                                     target, host))),
              403);
    EXPECT_EQ(StatusOf(RawHttp(p.port(), fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n"
                                                     "Origin: http://evil.example\r\n\r\n",
                                                     target, host))),
              403);
    EXPECT_EQ(
        StatusOf(RawHttp(p.port(), fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nOrigin: "
                                               "http://{}\r\nSec-Fetch-Site: same-origin\r\n\r\n",
                                               target, host, host))),
        200);
  }
  EXPECT_EQ(p.Stop(SIGINT), 0);
}

}  // namespace
