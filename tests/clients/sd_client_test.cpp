/*
 * Exercises clients::SdClient against the fake HTTP server: the request layer (standard headers,
 * retries with back-off, status codes for transport failures), then login, account status, lineup
 * synchronisation, station maps, previews, program details and schedules. The SdClientTest fixture
 * injects a sleep that records each wait in `sleeps` and a clock that returns `now`, so back-off
 * and schedule dates are checked without real waiting. The fields are declared so that log,
 * server, sleeps and now exist before `client` is built from Options, which captures `this`. Most
 * tests check three things together: the returned result, the requests the server recorded, and
 * the captured log.
 */
#include "clients/sd_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using clients::json;
using testsupport::FakeHttpServer;
using testsupport::FakeResponse;
using testsupport::LogCapture;
using testsupport::RecordedRequest;

namespace {

constexpr const char* kVersion = "/20141201";
// An account reply listing lineups A and B; kStatusBC lists B and C and stands for the account
// after a synchronisation that wanted B and C.
const std::string kStatusAB =
    R"({"account":{"expires":"2016-01-27T18:09:30Z","messages":[],"maxLineups":4},)"
    R"("lineups":[{"lineup":"A","modified":"2015-07-11T18:49:20Z","uri":"/20141201/lineups/A"},)"
    R"({"lineup":"B","modified":"2015-07-11T18:49:20Z","uri":"/20141201/lineups/B"}],)"
    R"("serverID":"20141201.web.1","code":0})";
const std::string kStatusBC = R"({"lineups":[{"lineup":"B"},{"lineup":"C"}],"code":0})";

// Midnight of the given UTC day plus an offset, e.g. 14 January 2024 plus 12h is noon UTC.
std::chrono::system_clock::time_point At(std::chrono::sys_days day, std::chrono::minutes m) {
  return day + m;
}

// A client whose waits are recorded instead of slept and whose clock is fixed.
class SdClientTest : public ::testing::Test {
 protected:
  clients::SdClientOptions Options(const std::string& base) {
    clients::SdClientOptions o;
    o.api_base = base;
    o.connect_timeout = 2000ms;
    o.read_timeout = 300ms;
    // Each wait is recorded in seconds as a double, so the expected back-off reads 2.0, 4.0, 8.0,
    // 16.0.
    o.sleep = [this](std::chrono::duration<double> d) { sleeps.push_back(d.count()); };
    o.now = [this] { return now; };
    return o;
  }

  std::string Url(const std::string& path) const { return server.base_url() + kVersion + path; }
  std::string Path(const std::string& path) const { return kVersion + path; }

  std::vector<std::string> Lines() const { return server.RequestLines(); }

  LogCapture log;
  FakeHttpServer server;
  std::vector<double> sleeps;
  // Noon UTC on 14 January 2024 unless a test changes it; the client reads it through o.now at
  // each call.
  std::chrono::system_clock::time_point now =
      At(std::chrono::sys_days{std::chrono::year{2024} / 1 / 14}, 12h);
  // Declared last because its options need server's URL and capture this.
  clients::SdClient client{Options(server.base_url() + kVersion)};
};

// ---------------------------------------------------------------------------
// Base address and password hash

TEST(SdBase, SetApiVersionKeepsOrReplacesTheWholeBase) {
  LogCapture log;
  clients::SdClient client;
  // With no argument or an empty one the current base is kept; a full URL replaces the whole base,
  // host and version together, and every call logs the token URL built from it.
  EXPECT_EQ(client.SetApiVersion(), clients::kDefaultApiBase);
  EXPECT_EQ(client.SetApiVersion(""), clients::kDefaultApiBase);
  EXPECT_EQ(client.SetApiVersion("http://127.0.0.1:8080/20191022"),
            "http://127.0.0.1:8080/20191022");
  EXPECT_EQ(client.SetApiVersion(), "http://127.0.0.1:8080/20191022");
  EXPECT_EQ(client.ApiUrl("/status"), "http://127.0.0.1:8080/20191022/status");
  EXPECT_TRUE(log.Has("SD:SDSetAPIVersion: SD TokenURL = " + std::string(clients::kDefaultApiBase) +
                      "/token"));
  EXPECT_TRUE(log.Has("SD:SDSetAPIVersion: SD TokenURL = http://127.0.0.1:8080/20191022/token"));
}

TEST(SdBase, Sha1PasswordIsLowerCaseHex) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"testpassword", "8b853ecfb71438b88aff82c616c2ee6b66ec0741"},
      {"p\xc3\xa4ss", "b5af3570e138c0cfedc29ed84a6adae941dfd2ea"},
  };
  // The expected values are 40 lower-case hex digits; the third case shows the password bytes are
  // hashed as given, here UTF-8.
  for (const auto& [pwd, hex] : cases) {
    EXPECT_EQ(clients::GetSha1Password(pwd), hex) << pwd;
  }
}

// ---------------------------------------------------------------------------
// Request layer

TEST_F(SdClientTest, StandardHeadersCarryTheTokenOnlyWhileOneIsHeld) {
  server.On("GET", Path("/status"), FakeResponse::Json(200, kStatusAB));
  // This first request goes out before any token is held; the GetToken call after it sets a debug
  // token without contacting the server.
  client.DoGetUrl(Url("/status"));
  client.GetToken("", "", "debug-token-1");
  client.DoGetUrl(Url("/status"));
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("User-Agent"), "Tovo/V1.0");
    EXPECT_TRUE(r.HasHeader("RouteTo"));
    EXPECT_EQ(r.Header("RouteTo"), "");
    EXPECT_EQ(r.Header("Content-type"), "text/plain");
    EXPECT_EQ(r.Header("Accept"), "gzip, deflate");
    EXPECT_NE(r.Header("Accept-Encoding").find("gzip"), std::string::npos);
  }
  EXPECT_FALSE(reqs[0].HasHeader("token"));
  EXPECT_EQ(reqs[1].Header("token"), "debug-token-1");
  // The path is logged once before the request, with a trailing space, and again after it with the
  // status and "OK".
  EXPECT_TRUE(log.Has("SD:DoGetUrl:/20141201/status "));
  EXPECT_TRUE(log.Has("SD:DoGetUrl:/20141201/status http(200) Message: OK"));
}

TEST_F(SdClientTest, ServerErrorOnEveryAttemptGivesUpWithTheReply) {
  struct Case {
    std::string body;
    json expected_body;
  };
  // A JSON error body comes back parsed; a non-JSON one is replaced by {"code": status}. The
  // message is the raw text either way.
  const std::vector<Case> cases = {
      {R"({"code":3001,"message":"busy"})", json::parse(R"({"code":3001,"message":"busy"})")},
      {"<html>Service Unavailable</html>", json{{"code", 503}}},
  };
  for (const auto& c : cases) {
    server.ClearRequests();
    sleeps.clear();
    log.Clear();
    server.On("GET", Path("/status"), FakeResponse::Json(503, c.body));
    const clients::RequestResult r = client.DoGetUrl(Url("/status"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, c.expected_body);
    EXPECT_EQ(r.message, c.body);
    // Five attempts with four waits that double from 2 s; RTC counts the tries left, from 4 down
    // to 0 on the last one, which is followed by the error line.
    EXPECT_EQ(server.RequestCount(), 5u);
    EXPECT_EQ(sleeps, (std::vector<double>{2.0, 4.0, 8.0, 16.0}));
    const std::vector<std::string> expected = {
        "SD:DoGetUrl:/20141201/status: ServerError: http(503) RTC(4) Retry in 2.0s",
        "SD:DoGetUrl:/20141201/status: ServerError: http(503) RTC(3) Retry in 4.0s",
        "SD:DoGetUrl:/20141201/status: ServerError: http(503) RTC(2) Retry in 8.0s",
        "SD:DoGetUrl:/20141201/status: ServerError: http(503) RTC(1) Retry in 16.0s",
        "SD:DoGetUrl:/20141201/status ServerError: http(503) RTC(0) Giving up.",
        "SD:DoGetUrl:/20141201/status Error http(503) Message: " + c.body,
    };
    EXPECT_EQ(log.At(spdlog::level::warn), expected);
    EXPECT_FALSE(log.Mentions("Retry Succeeded"));
  }
}

TEST_F(SdClientTest, PostRetriesUnderItsOwnPrefix) {
  // The first POST gets a 500 and the retry gets a 200, so the result is the second reply and an
  // info line reports the recovery.
  server.Script(
      "POST", Path("/programs"),
      {FakeResponse::Json(500, "{}"), FakeResponse::Json(200, R"([{"programID":"EP1"}])")});
  const clients::RequestResult r = client.DoPostUrl(Url("/programs"), json::array({"EP1"}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.message, "OK");
  EXPECT_EQ(r.body[0]["programID"], "EP1");
  EXPECT_TRUE(
      log.Has("SD:DoPostUrl:/20141201/programs: ServerError: http(500) RTC(4) Retry in 2.0s"));
  EXPECT_TRUE(log.Has("  Retry Succeeded!  Continuing..."));
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, R"(["EP1"])");
  // The retried POST resends the same JSON array and still declares text/plain, not
  // application/json.
  EXPECT_EQ(reqs[1].Header("Content-type"), "text/plain");
}

TEST_F(SdClientTest, TimeoutThenSuccess) {
  // The 3-second stall outlasts the 300 ms read limit, so the first attempt times out with status
  // 700 and the second scripted reply succeeds after one 2-second wait.
  server.Script("GET", Path("/status"),
                {FakeResponse::Stall(3000ms), FakeResponse::Json(200, kStatusAB)});
  const clients::RequestResult r = client.DoGetUrl(Url("/status"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["code"], 0);
  EXPECT_EQ(sleeps, std::vector<double>{2.0});
  EXPECT_EQ(log.At(spdlog::level::warn),
            std::vector<std::string>{
                "SD:DoGetUrl:TimeoutErr:/20141201/status http(700) RTC(4) Retry in 2.0s"});
  EXPECT_EQ(log.At(spdlog::level::info),
            std::vector<std::string>{"  Retry Succeeded!  Continuing..."});
}

// A 4xx reply is final: one request, no waits, and no retry lines in the log.
TEST_F(SdClientTest, ClientErrorIsNotRetried) {
  server.On("GET", Path("/lineups/X"),
            FakeResponse::Json(404, R"({"response":"LINEUP_NOT_FOUND","code":2101})"));
  const clients::RequestResult r = client.DoGetUrl(Url("/lineups/X"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["code"], 2101);
  EXPECT_EQ(r.message, R"({"response":"LINEUP_NOT_FOUND","code":2101})");
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_FALSE(log.Mentions("Retry"));
  EXPECT_TRUE(log.Has(
      R"(SD:DoGetUrl:/20141201/lineups/X Error http(404) Message: {"response":"LINEUP_NOT_FOUND","code":2101})"));
}

TEST_F(SdClientTest, TransportFailuresOnEveryAttempt) {
  const std::string dead =
      "http://127.0.0.1:" + std::to_string(testsupport::FreeTcpPort()) + kVersion;
  server.On("GET", Path("/closes"), FakeResponse::Close());
  server.On("GET", Path("/stalls"), FakeResponse::Stall(3000ms));
  struct Case {
    std::string url;
    int status;
    std::string message, kind;
  };
  // A refused port gives 710 "SD ConnectionError", a dropped connection 720 "SD Exception" and a
  // stall 700 "SD Timeout"; each is tried five times and ends with the same TransportErrorBody.
  const std::vector<Case> cases = {
      {dead + "/status", 710, "SD ConnectionError", "ConnectErr"},
      {Url("/closes"), 720, "SD Exception", "OtherException"},
      {Url("/stalls"), 700, "SD Timeout", "TimeoutErr"},
  };
  for (const auto& c : cases) {
    sleeps.clear();
    log.Clear();
    const clients::RequestResult r = client.DoGetUrl(c.url);
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(r.body, clients::TransportErrorBody()) << c.url;
    EXPECT_EQ(r.body, json::parse(R"({"code":1984})"));
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(sleeps, (std::vector<double>{2.0, 4.0, 8.0, 16.0})) << c.url;
    // Log lines name only the URL path, so the expected text is built from UrlPath and not from
    // the full URL.
    const std::string path = clients::UrlPath(c.url);
    const auto warns = log.At(spdlog::level::warn);
    ASSERT_EQ(warns.size(), 5u) << c.url;
    EXPECT_EQ(warns[0], "SD:DoGetUrl:" + c.kind + ":" + path + " http(" + std::to_string(c.status) +
                            ") RTC(4) Retry in 2.0s");
    EXPECT_EQ(warns[4], "SD:DoGetUrl:" + c.kind + ":" + path + " http(" + std::to_string(c.status) +
                            ") RTC(0) Giving up.");
  }
}

TEST_F(SdClientTest, OkReplyThatIsNotJson) {
  // Includes HTML, truncated JSON and an empty body. A POST answered with any of them returns 218
  // with {"code":218} and "OK", while a GET throws SdReplyError.
  const std::vector<std::string> bodies = {"<html>hello</html>", R"({"code":0,"token":"abc)", ""};
  for (const auto& body : bodies) {
    server.On("POST", Path("/programs"), FakeResponse::Text(200, body));
    server.On("GET", Path("/status"), FakeResponse::Text(200, body));
    const clients::RequestResult post = client.DoPostUrl(Url("/programs"), json::array());
    EXPECT_EQ(post.status, 218) << body;
    EXPECT_EQ(post.body, json::parse(R"({"code":218})"));
    EXPECT_EQ(post.message, "OK");
    EXPECT_THROW(client.DoGetUrl(Url("/status")), clients::SdReplyError) << body;
  }
  // The POST's log line includes the raw reply text after "r1:".
  EXPECT_TRUE(
      log.Has("SD:DoPostUrl:/20141201/programs http(200) json Exception, r1:<html>hello</html>"));
}

TEST_F(SdClientTest, HostileRepliesStayBounded) {
  // Nesting far deeper than any reply: refused before parsing, like any non-JSON text.
  server.On("POST", Path("/deep"), FakeResponse::Json(200, std::string(100000, '[')));
  EXPECT_EQ(client.DoPostUrl(Url("/deep"), json::array()).status, 218);

  // A reply that runs on past the cap is a failure of the request, tried five times.
  clients::SdClientOptions o = Options(server.base_url() + kVersion);
  // 256 << 10 is 262144 bytes, the figure in the expected log text; the overrun fails the request
  // with 720 "SD Exception" after the usual five attempts.
  o.max_reply_bytes = 256u << 10;
  clients::SdClient small(o);
  FakeResponse endless = FakeResponse::Json(200, "[");
  endless.extra_bytes = 4u << 20;
  server.On("GET", Path("/endless"), endless);
  const clients::RequestResult r = small.DoGetUrl(Url("/endless"));
  EXPECT_EQ(r.status, 720);
  EXPECT_EQ(r.message, "SD Exception");
  EXPECT_TRUE(log.Mentions("passed 262144 bytes; abandoned"));

  // Long error texts are cut in the log but handed on whole.
  const std::string long_text(100000, 'x');
  server.On("GET", Path("/long"), FakeResponse::Text(400, long_text));
  const clients::RequestResult e = client.DoGetUrl(Url("/long"));
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.message, long_text);
  // The 100,000-character body comes back whole in the message, yet every captured line stays
  // under 5000 characters.
  for (const auto& l : log.Lines()) EXPECT_LT(l.size(), 5000u);
}

TEST_F(SdClientTest, CompressedRepliesAreDecoded) {
  server.On("GET", Path("/lineups/USA-OTA-60030"),
            FakeResponse::Gzip(200, R"({"map":[],"stations":[]})"));
  // The gzip reply is decoded before being parsed into the station map.
  const clients::StationMapResult r = client.GetStationMapping("USA-OTA-60030");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.map["map"].is_array());
}

// ---------------------------------------------------------------------------
// Login

TEST_F(SdClientTest, DebugTokenIsHeldWithoutARequest) {
  // A third argument is taken as the token itself: 200, code 0, the token as text, and no request
  // sent.
  const clients::TokenResult t = client.GetToken("user", "hash", "DEBUGTOKEN");
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.code, 0);
  EXPECT_EQ(t.text, "DEBUGTOKEN");
  EXPECT_TRUE(client.HasToken());
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(SdClientTest, LoginOutcomes) {
  const std::string dead =
      "http://127.0.0.1:" + std::to_string(testsupport::FreeTcpPort()) + kVersion;
  struct Case {
    std::string name;
    FakeResponse reply;
    int status, code;
    std::optional<std::string> text;
    bool held;
    bool unreachable = false;
  };
  // A token is held only in the "ok" case. Code 3000 with a token gives the message text and holds
  // nothing; a missing code gives 9999; code 0 without a token gives 9999 and a fixed text. An
  // error reply gives its raw body as text and its code, else the status (403), else 999 for a
  // non-object body; a 200 that is not JSON gives 218; an unreachable server gives 710 with code
  // 1984.
  const std::vector<Case> cases = {
      {"ok",
       FakeResponse::Json(
           200, R"({"code":0,"message":"OK","serverID":"AWS-SD-web.1",)"
                R"("datetime":"2016-08-23T13:55:25Z","token":"f3fca79989cafe7dead71beefedc812b"})"),
       200, 0, "f3fca79989cafe7dead71beefedc812b", true},
      {"offline with a dummy token",
       FakeResponse::Json(
           200, R"({"response":"SERVICE_OFFLINE","code":3000,"serverID":"20141201.web.1",)"
                R"("message":"Server offline for maintenance.","token":"CAFEDEADBEEF"})"),
       200, 3000, "Server offline for maintenance.", false},
      {"code without a message", FakeResponse::Json(200, R"({"code":4009})"), 200, 4009,
       std::nullopt, false},
      {"no code at all", FakeResponse::Json(200, R"({"token":"t"})"), 200, 9999, std::nullopt,
       false},
      {"code 0 without a token", FakeResponse::Json(200, R"({"code":0})"), 200, 9999,
       "No token in the reply", false},
      {"bad user",
       FakeResponse::Json(
           400,
           R"({"response":"INVALID_USER","code":4003,"message":"Invalid username or token has expired."})"),
       400, 4003,
       R"({"response":"INVALID_USER","code":4003,"message":"Invalid username or token has expired."})",
       false},
      {"error without code", FakeResponse::Text(403, "Forbidden"), 403, 403, "Forbidden", false},
      {"error as a list", FakeResponse::Json(401, "[1,2]"), 401, 999, "[1,2]", false},
      {"not JSON", FakeResponse::Text(200, "<html>"), 218, 218, "OK", false},
      {"unreachable", FakeResponse(), 710, 1984, "SD ConnectionError", false, true},
  };
  for (const auto& c : cases) {
    server.ClearRequests();
    log.Clear();
    // Each round starts with a token already held, so the round shows whether a failed login drops
    // it.
    client.GetToken("", "", "earlier-token");  // a token held before the login
    clients::SdClient* who = &client;
    // Built every round against a port with nothing listening, but used only for the unreachable
    // case.
    clients::SdClient other(Options(dead));
    if (c.unreachable) {
      other.GetToken("", "", "earlier-token");
      who = &other;
    }
    server.On("POST", Path("/token"), c.reply);
    const clients::TokenResult t =
        who->GetToken("user@example.com", "8b853ecfb71438b88aff82c616c2ee6b66ec0741");
    EXPECT_EQ(t.status, c.status) << c.name;
    EXPECT_EQ(t.code, c.code) << c.name;
    EXPECT_EQ(t.text, c.text) << c.name;
    EXPECT_EQ(who->HasToken(), c.held) << c.name;
    // No case may write the returned token, the offline dummy token or the password hash into the
    // log.
    EXPECT_FALSE(log.Mentions("f3fca79989cafe7dead71beefedc812b")) << c.name;
    EXPECT_FALSE(log.Mentions("CAFEDEADBEEF")) << c.name;
    EXPECT_FALSE(log.Mentions("8b853ecfb71438b88aff82c616c2ee6b66ec0741")) << c.name;
    if (c.unreachable) continue;
    const auto reqs = server.Requests();
    ASSERT_GE(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].path, Path("/token"));
    EXPECT_EQ(
        json::parse(reqs[0].body),
        json::parse(
            R"({"username":"user@example.com","password":"8bb6118f8fd6935ad0876a3be34a717d32708ffd"})"));
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].Header("User-Agent"), "Tovo/V1.0");
    EXPECT_TRUE(reqs[0].HasHeader("RouteTo"));
    // The login goes out without the token header, even though a token was held just before it.
    EXPECT_FALSE(reqs[0].HasHeader("token")) << "the held token is dropped before the login";
  }
}

TEST_F(SdClientTest, LoginLogLines) {
  server.On(
      "POST", Path("/token"),
      FakeResponse::Json(200, R"({"code":0,"serverID":"AWS-SD-web.1","token":"secret-token"})"));
  client.GetToken("u", "p");
  // A successful login logs the status, the code and the serverID, but never the token.
  EXPECT_TRUE(log.Has("SD:SDGetToken codes: 200, 0, serverID:AWS-SD-web.1"));

  server.On(
      "POST", Path("/token"),
      FakeResponse::Json(
          200,
          R"({"code":3000,"message":"Server offline for maintenance.","token":"dummy-token"})"));
  client.GetToken("u", "p");
  // A non-zero code adds the SD message, and a missing serverID is logged as None.
  EXPECT_TRUE(log.Has(
      "SD:SDGetToken codes: 200, 3000, SD-MSG:Server offline for maintenance. serverID:None"));

  server.On("POST", Path("/token"),
            FakeResponse::Json(400, R"({"code":4003,"token":"secret-token"})"));
  client.GetToken("u", "p");
  EXPECT_TRUE(log.Mentions("SD:SDGetToken http(400) Message: "));
  EXPECT_FALSE(log.Mentions("secret-token"));
  EXPECT_FALSE(log.Mentions("dummy-token"));

  // The requests after a failed login go without a token.
  server.On("GET", Path("/status"), FakeResponse::Json(200, kStatusAB));
  client.DoGetUrl(Url("/status"));
  // After the failed login no token is held, so the next request goes without one.
  EXPECT_FALSE(server.Requests().back().HasHeader("token"));
}

// ---------------------------------------------------------------------------
// Account status and lineup changes

TEST_F(SdClientTest, StatusView) {
  // Only objects whose "lineup" is a string count: the number 7, the bare string and the object
  // without "lineup" are skipped, while the entry marked isDeleted is still listed.
  const clients::AccountStatus view(json::parse(
      R"({"lineups":[{"lineup":"A"},{"lineup":7},"junk",{"name":"x"},{"lineup":"B","isDeleted":true}],"code":0})"));
  EXPECT_EQ(view.size(), 2u);
  EXPECT_TRUE(view.Contains("A"));
  EXPECT_TRUE(view.Contains("B"));
  // Ids are compared case-sensitively.
  EXPECT_FALSE(view.Contains("a"));
  EXPECT_EQ(view.Text(), "[A,B]");
  EXPECT_EQ(view.code(), 0);
  // Iteration starts again at the first id.
  EXPECT_EQ(std::vector<std::string>(view.begin(), view.end()), view.ids());
  EXPECT_EQ(std::vector<std::string>(view.begin(), view.end()), view.ids());
  // A missing lineups key, an object in place of the list, or an empty list all give an empty view
  // and the text "[]".
  for (const char* reply :
       {R"({"code":0})", R"({"lineups":{"lineup":"A"}})", R"({"lineups":[]})"}) {
    const clients::AccountStatus empty(json::parse(reply));
    EXPECT_EQ(empty.size(), 0u) << reply;
    EXPECT_EQ(empty.Text(), "[]") << reply;
  }
}

TEST_F(SdClientTest, StatusFailures) {
  struct Case {
    FakeResponse reply;
    int status;
    std::string warning;  // "" for none
  };
  // A JSON error body is logged as its JSON text and a non-JSON 404 body as {"code":404}, while
  // the 502's raw text is logged as it came; a 204 gives no warning. None of them yields a view.
  const std::vector<Case> cases = {
      {FakeResponse::Json(403, R"({"code":4001})"), 403,
       R"(SD:GetStatus http(403) Message: {"code":4001})"},
      {FakeResponse::Text(404, "nope"), 404, R"(SD:GetStatus http(404) Message: {"code":404})"},
      {FakeResponse::Text(502, "bad gateway"), 502, "SD:GetStatus http(502) Message: bad gateway"},
      {FakeResponse::Json(204, ""), 204, ""},
  };
  for (const auto& c : cases) {
    log.Clear();
    server.On("GET", Path("/status"), c.reply);
    const clients::StatusReply r = client.GetStatus();
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.view.has_value());
    // The "SD:GetStatus " line is written before each request, whatever happens to it.
    EXPECT_TRUE(log.Has("SD:GetStatus "));
    if (!c.warning.empty()) {
      EXPECT_TRUE(log.Has(c.warning)) << c.warning;
    } else {
      EXPECT_FALSE(log.Mentions("SD:GetStatus http"));
    }
  }
  // A 200 reply that is not an object cannot be read as an account.
  server.On("GET", Path("/status"), FakeResponse::Json(200, "[1]"));
  // A 200 reply that is not a JSON object throws instead of returning a result.
  EXPECT_THROW(client.GetStatus(), clients::SdReplyError);
}

TEST_F(SdClientTest, SynchroniseDeletesThenAddsThenReads) {
  server.Script("GET", Path("/status"),
                {FakeResponse::Json(200, kStatusAB), FakeResponse::Json(200, kStatusBC)});
  server.On(
      "DELETE", Path("/lineups/A"),
      FakeResponse::Json(
          200, R"({"response":"OK","code":0,"message":"Deleted lineup.","changesRemaining":"5"})"));
  server.On(
      "PUT", Path("/lineups/C"),
      FakeResponse::Json(
          200, R"({"response":"OK","code":0,"message":"Added lineup.","changesRemaining":4})"));
  // The account holds A and B and the wish is B and C, so A is deleted and C is added; the result
  // is the HTTP status.
  EXPECT_EQ(client.AddDeleteLineups({"B", "C"}), 200);
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"GET " + Path("/status"), "DELETE " + Path("/lineups/A"),
                                      "PUT " + Path("/lineups/C"), "GET " + Path("/status")}));
  const auto infos = log.At(spdlog::level::info);
  const std::vector<std::string> expected = {
      "SD:SDAddDel: Tovo Lineups [B,C] ",   "SD:SDAddDel: Current Account Lineups [A,B]",
      "SD:SDAddDel: Deleting SD Lineup: A", "SD:SDAddDel: Adding Lineup: C",
      "SD:AddLineup: 4 changes remaining.", "SD:SDAddDel:New Lineups in Account: [B,C]",
  };
  EXPECT_EQ(infos, expected);
  // changesRemaining is accepted both as the string "5" and as the number 4.
  EXPECT_TRUE(log.Has("SD:DelLineup: 5 changes remaining."));
  EXPECT_TRUE(log.Has("SD:SDAddDel: Adding Lineup: hpptcode 200, sdcode 0"));
  // Lineup changes carry the standard headers and no body.
  const auto reqs = server.Requests();
  // The PUT has no body, so it sends Content-Length 0 and the usual headers.
  EXPECT_EQ(reqs[2].Header("Content-Length"), "0");
  EXPECT_EQ(reqs[2].Header("User-Agent"), "Tovo/V1.0");
}

TEST_F(SdClientTest, SynchroniseOutcomes) {
  struct Case {
    std::string name;
    std::vector<FakeResponse> status_replies;
    std::vector<std::string> wanted;
    std::vector<std::string> requests;  // after the first status read(s)
    int result;
  };
  const std::string st = "GET " + Path("/status");
  // Refusing the first read makes the account count as empty, so every wanted lineup is added; a
  // 503 is retried five times and then nothing is changed; an addition refused with 400 is still
  // followed by the final read, and the result is 200.
  const std::vector<Case> cases = {
      {"nothing to change", {FakeResponse::Json(200, kStatusAB)}, {"A", "B"}, {st, st}, 200},
      {"first read refused: everything is added",
       {FakeResponse::Json(403, R"({"code":4001,"message":"expired"})"),
        FakeResponse::Json(200, kStatusBC)},
       {"B", "C"},
       {st, "PUT " + Path("/lineups/B"), "PUT " + Path("/lineups/C"), st},
       200},
      {"server error: nothing is changed",
       {FakeResponse::Json(503, "{}")},
       {"B", "C"},
       {st, st, st, st, st},
       503},
      {"refused addition still ends in the final read",
       {FakeResponse::Json(200, kStatusAB), FakeResponse::Json(200, kStatusAB)},
       {"A", "B", "X"},
       {st, "PUT " + Path("/lineups/X"), st},
       200},
  };
  // X is the one lineup the server refuses, with 400 and code 2105.
  server.On("PUT", Path("/lineups/X"),
            FakeResponse::Json(400, R"({"response":"INVALID_LINEUP","code":2105})"));
  // Answers every request without a route of its own, such as the PUTs for B and C, with code 0.
  server.SetHandler([](const RecordedRequest&) {
    return FakeResponse::Json(200, R"({"code":0,"changesRemaining":3})");
  });
  for (const auto& c : cases) {
    server.ClearRequests();
    log.Clear();
    server.Script("GET", Path("/status"), c.status_replies);
    EXPECT_EQ(client.AddDeleteLineups(c.wanted), c.result) << c.name;
    EXPECT_EQ(Lines(), c.requests) << c.name;
    // The "Error getting SD Lineups" line appears whenever the first read failed, whether that
    // ends in an error or leads on to adding everything.
    if (c.result != 200 || c.name.starts_with("first")) {
      EXPECT_TRUE(log.Mentions("SD:SDAddDel: Error getting SD Lineups (Maybe no lineups) Code:"))
          << c.name;
    }
  }
  EXPECT_TRUE(
      log.Has(R"(SD:AddLineup http(400) Message: {"response":"INVALID_LINEUP","code":2105})"));

  // The account cannot be reached at all: the failure comes back at once.
  clients::SdClient unreachable(
      Options("http://127.0.0.1:" + std::to_string(testsupport::FreeTcpPort()) + kVersion));
  EXPECT_EQ(unreachable.AddDeleteLineups({"A"}), 710);
  // The failure code is logged with None because there is no message to show.
  EXPECT_TRUE(log.Has("SD:SDAddDel: Error getting SD Lineups (Maybe no lineups) Code:710, None"));
}

TEST_F(SdClientTest, LineupChangeOutcomes) {
  server.On(
      "PUT", Path("/lineups/OK"),
      FakeResponse::Json(200, R"({"code":0,"message":"Added lineup.","changesRemaining":"5"})"));
  server.On("DELETE", Path("/lineups/OK"),
            FakeResponse::Json(200, R"({"code":0,"message":"Deleted lineup."})"));
  server.On("PUT", Path("/lineups/ODD"),
            FakeResponse::Json(200, R"({"code":"x","changesRemaining":[]})"));
  server.On("PUT", Path("/lineups/BAD"), FakeResponse::Json(400, R"({"code":2103})"));
  server.On("DELETE", Path("/lineups/BAD"), FakeResponse::Json(400, R"({"code":2103})"));
  server.On("PUT", Path("/lineups/DOWN"), FakeResponse::Text(500, "oops"));
  server.On("PUT", Path("/lineups/SLOW"), FakeResponse::Stall(3000ms));
  server.On("PUT", Path("/lineups/TEXT"), FakeResponse::Text(200, "done"));

  struct Case {
    bool add;
    std::string id;
    int status;
    std::optional<int> code;
  };
  // A code that is not an integer ("x") gives no code; the 400 and 500 replies give no code; a
  // stalled PUT gives 700 with code 0.
  const std::vector<Case> cases = {
      {true, "OK", 200, 0},   {false, "OK", 200, 0},   {true, "ODD", 200, std::nullopt},
      {true, "BAD", 400, {}}, {false, "BAD", 400, {}}, {true, "DOWN", 500, {}},
      {true, "SLOW", 700, 0},
  };
  for (const auto& c : cases) {
    const clients::LineupChangeResult r =
        c.add ? client.AddLineup(c.id) : client.DeleteLineup(c.id);
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.code, c.code) << c.id;
  }
  // One attempt each: no retry of a server error or a time-out.
  EXPECT_EQ(server.RequestCount(), cases.size());
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(log.Has("SD:AddLineup: OK"));
  EXPECT_TRUE(log.Has("SD:AddLineup: 200, 0 Added lineup."));
  EXPECT_TRUE(log.Has("SD:AddLineup: 5 changes remaining."));
  EXPECT_TRUE(log.Has("SD:DelLineup Lineup: OK"));
  EXPECT_TRUE(log.Has("SD:DelLineup http:200, sd:0 Deleted lineup."));
  // A reply without changesRemaining is logged with None.
  EXPECT_TRUE(log.Has("SD:DelLineup: None changes remaining."));
  EXPECT_TRUE(log.Has("SD:AddLineup http(400) Message: {\"code\":2103}"));
  // A refused deletion is not logged with its status, unlike a refused addition.
  EXPECT_FALSE(log.Mentions("SD:DelLineup http(400)"));
  EXPECT_TRUE(log.Has("SD:AddLineup http(500) Message: oops"));

  // A 200 reply that is not JSON throws from AddLineup.
  EXPECT_THROW(client.AddLineup("TEXT"), clients::SdReplyError);

  // Any other failure of the request: 800, with the reason on the console.
  clients::SdClient unreachable(
      Options("http://127.0.0.1:" + std::to_string(testsupport::FreeTcpPort()) + kVersion));
  // The reason for this failure goes to stdout, not to the log, so stdout is captured around the
  // call.
  testing::internal::CaptureStdout();
  const clients::LineupChangeResult r = unreachable.DeleteLineup("A");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 800);
  // The unreachable server gives 800 with code 0, unlike the 700 of a time-out.
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(out.starts_with("e=")) << out;
}

TEST_F(SdClientTest, LineupIdsStayOnePathSegment) {
  server.SetHandler(
      [](const RecordedRequest&) { return FakeResponse::Json(200, R"({"code":0})"); });
  client.AddLineup("USA-OTA-60030");
  client.AddLineup("../token?x=1");
  client.GetStationMapping("a/b");
  // Each id is encoded as a single path segment: '/' becomes %2F, '?' %3F and '=' %3D, while the
  // dots stay, so "../token?x=1" cannot reach /token.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"PUT " + Path("/lineups/USA-OTA-60030"),
                                               "PUT " + Path("/lineups/..%2Ftoken%3Fx%3D1"),
                                               "GET " + Path("/lineups/a%2Fb")}));
}

// ---------------------------------------------------------------------------
// Station map, preview, programs, schedules

TEST_F(SdClientTest, StationMapping) {
  server.On("GET", Path("/lineups/L1"), FakeResponse::Json(200, R"({"map":[{"stationID":"1"}]})"));
  server.On("GET", Path("/lineups/L2"),
            FakeResponse::Json(400, R"({"code":2101,"message":"Lineup not in account."})"));
  server.On("GET", Path("/lineups/L3"), FakeResponse::Text(500, "down"));

  const clients::StationMapResult ok = client.GetStationMapping("L1");
  EXPECT_EQ(ok.status, 200);
  // A 200 gives the parsed map and an info line naming the lineup.
  EXPECT_EQ(ok.map["map"][0]["stationID"], "1");
  EXPECT_TRUE(log.Has("SD:SDGetStationMapping Lineup: L1"));

  const clients::StationMapResult refused = client.GetStationMapping("L2");
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.map.is_null());
  EXPECT_EQ(refused.message, R"({"code":2101,"message":"Lineup not in account."})");
  // A 400 gives a null map and the raw body as the message, with no http warning; only the 500
  // below is logged as a failure.
  EXPECT_FALSE(log.Mentions("SD:SDGetStationMapping http(400)"));

  const clients::StationMapResult down = client.GetStationMapping("L3");
  EXPECT_EQ(down.status, 500);
  EXPECT_TRUE(log.Has("SD:SDGetStationMapping http(500) Message: down"));
}

TEST_F(SdClientTest, PreviewCountryAndHeadendChoice) {
  // The reply lists a headend CA00053 that never matches and then one named after the postal code
  // it was sent, whose lineup is "<country>-OTA-<code>"; the chosen headend has to be the one
  // whose name equals that code.
  server.SetHandler([](const RecordedRequest& r) {
    if (r.path == "/20141201/headends") {
      const std::string pc = r.Param("postalcode");
      return FakeResponse::Json(
          200, R"([{"headend":"CA00053","lineups":[{"lineup":"USA-CA00053-X"}]},)"
               R"({"headend":")" +
                   pc + R"(","lineups":[{"lineup":")" + r.Param("country") + "-OTA-" + pc +
                   R"("}]}])");
    }
    return FakeResponse::Json(
        200, R"([{"channel":"002","name":"WBBM","callsign":"WBBM","affiliate":"CBS"}])");
  });
  struct Case {
    std::string typed, sent, country;
  };
  // Five digits go out as USA; letters are upper-cased and sent as CAN, with an inner space kept;
  // the expected country for nine digits is also CAN.
  const std::vector<Case> cases = {
      {"60030", "60030", "USA"},
      {"k7n0a3", "K7N0A3", "CAN"},
      {"606011234", "606011234", "CAN"},
      {"l5h 3j", "L5H 3J", "CAN"},
  };
  for (const auto& c : cases) {
    server.ClearRequests();
    const clients::PreviewResult r = client.GetLineupPreview(c.typed);
    EXPECT_EQ(r.status, 200) << c.typed;
    const std::string lineup = c.country + "-OTA-" + c.sent;
    // The text of the result is the id of the chosen lineup, built here the same way the handler
    // built it.
    EXPECT_EQ(r.text, lineup);
    EXPECT_EQ(r.value[0]["callsign"], "WBBM");
    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Param("country"), c.country) << c.typed;
    EXPECT_EQ(reqs[0].Param("postalcode"), c.sent) << c.typed;
    // The preview request carries no query parameters.
    EXPECT_TRUE(reqs[1].query.empty());
    EXPECT_EQ(reqs[1].Header("User-Agent"), "Tovo/V1.0");
    EXPECT_TRUE(log.Has("SD:SDGetLineupPreview: Found postal code " + c.sent));
  }
}

TEST_F(SdClientTest, PreviewFailures) {
  struct Case {
    std::string name;
    FakeResponse headends;
    FakeResponse preview;
    int status;
    json value;
    std::optional<std::string> text;
    std::string warning;
  };
  const FakeResponse ok_preview = FakeResponse::Json(200, "[]");
  // A reply with no headend named after the code, an empty list, a non-list or a headend without
  // lineups gives 600 and the "NO HEADEND" text. A refused headend lookup passes its status on
  // with no text. A refused preview gives its error code as the value and its message as the text,
  // and a 502 adds a hint to the log.
  const std::vector<Case> cases = {
      {"no matching headend",
       FakeResponse::Json(200, R"([{"headend":"60031","lineups":[{"lineup":"L"}]}])"), ok_preview,
       600, json(), "NO HEADEND for ZIP(60030)",
       "SD:SDGetLineupPreview : NO HEADEND for ZIP(60030)"},
      {"empty list", FakeResponse::Json(200, "[]"), ok_preview, 600, json(),
       "NO HEADEND for ZIP(60030)", ""},
      {"not a list", FakeResponse::Json(200, R"({"headend":"60030"})"), ok_preview, 600, json(),
       "NO HEADEND for ZIP(60030)", ""},
      {"headend without lineups", FakeResponse::Json(200, R"([{"headend":"60030","lineups":[]}])"),
       ok_preview, 600, json(), "NO HEADEND for ZIP(60030)", ""},
      {"headends refused", FakeResponse::Json(400, R"({"code":2051})"), ok_preview, 400, json(),
       std::nullopt, "SD:SDGetLineupPreview http(400) "},
      {"preview refused",
       FakeResponse::Json(200, R"([{"headend":"60030","lineups":[{"lineup":"USA-OTA-60030"}]}])"),
       FakeResponse::Json(400, R"({"code":2101,"message":"Lineup not in account."})"), 400,
       json(2101), "Lineup not in account.", ""},
      {"preview server error",
       FakeResponse::Json(200, R"([{"headend":"60030","lineups":[{"lineup":"USA-OTA-60030"}]}])"),
       FakeResponse::Text(502, "gateway"), 502, json(), std::nullopt,
       "  Sometimes trying a nearby zip code can help... "},
  };
  for (const auto& c : cases) {
    log.Clear();
    server.On("GET", Path("/headends"), c.headends);
    server.On("GET", Path("/lineups/preview/USA-OTA-60030"), c.preview);
    const clients::PreviewResult r = client.GetLineupPreview("60030");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.value, c.value) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
    if (!c.warning.empty()) {
      EXPECT_TRUE(log.Has(c.warning)) << c.name;
    }
  }

  // Several lineups: the first is used, and the log says so.
  log.Clear();
  server.On(
      "GET", Path("/headends"),
      FakeResponse::Json(
          200,
          R"([{"headend":"60030","lineups":[{"lineup":"USA-OTA-60030"},{"lineup":"USA-OTA-60030-2"}]}])"));
  server.On("GET", Path("/lineups/preview/USA-OTA-60030"), FakeResponse::Json(200, "[]"));
  EXPECT_EQ(client.GetLineupPreview("60030").text, "USA-OTA-60030");
  // With several lineups the first is used, and an info line says so.
  EXPECT_TRUE(log.Has("SD:SDGetLineupPreview: Multiple Antenna lineups for the ZIP.  Using LU 0."));
}

TEST_F(SdClientTest, ProgramDetails) {
  server.Script("POST", Path("/programs"),
                {FakeResponse::Gzip(
                     200, R"([{"programID":"EP1","md5":"x"},{"programID":"EP2","code":6001}])"),
                 FakeResponse::Json(400, R"({"code":1009,"message":"too many"})")});
  // The ids go out as a JSON array and the gzip reply is decoded; an error code inside one item
  // does not change the 200 status.
  const clients::RequestResult r = client.GetProgramDetails({"EP1", "EP2"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 2u);
  EXPECT_EQ(server.Requests().at(0).body, R"(["EP1","EP2"])");

  const clients::RequestResult e = client.GetProgramDetails({});
  EXPECT_EQ(e.status, 400);
  // An empty list is still sent, as "[]".
  EXPECT_EQ(server.Requests().at(1).body, "[]");
  EXPECT_TRUE(
      log.Has(R"(SD:SDGetProgramDetails http(400) Message: {"code":1009,"message":"too many"})"));
}

TEST_F(SdClientTest, ScheduleRequestBodies) {
  using std::chrono::sys_days;
  const sys_days jan14{std::chrono::year{2024} / 1 / 14};
  const sys_days mar1{std::chrono::year{2024} / 3 / 1};
  struct Case {
    std::chrono::system_clock::time_point now;
    int ndays;
    std::string body;
  };
  // Dates are UTC and yesterday always comes first: for ndays = 3 at noon on 14 January the list
  // is 13, 16, 15, 14, that is yesterday, then today+2 down to today. Zero or a negative count
  // sends yesterday's date plus a second entry with no date. At 00:05 on 1 March, ndays = 2 gives
  // 29 February, 2 March, 1 March.
  const std::vector<Case> cases = {
      {At(jan14, 12h), 0, R"([{"stationID":"20454","date":["2024-01-13"]},{"stationID":"20454"}])"},
      {At(jan14, 12h), -2,
       R"([{"stationID":"20454","date":["2024-01-13"]},{"stationID":"20454"}])"},
      {At(jan14, 12h), 1, R"([{"stationID":"20454","date":["2024-01-13","2024-01-14"]}])"},
      {At(jan14, 12h), 3,
       R"([{"stationID":"20454","date":["2024-01-13","2024-01-16","2024-01-15","2024-01-14"]}])"},
      // Five minutes past midnight UTC: the UTC date has turned already, and
      // yesterday crosses the leap day.
      {At(mar1, 5min), 2,
       R"([{"stationID":"20454","date":["2024-02-29","2024-03-02","2024-03-01"]}])"},
      {At(jan14, 23h + 59min), 1, R"([{"stationID":"20454","date":["2024-01-13","2024-01-14"]}])"},
  };
  server.On("POST", Path("/schedules"), FakeResponse::Json(200, "[]"));
  for (const auto& c : cases) {
    server.ClearRequests();
    // Changing now changes what the client's clock returns on its next call.
    now = c.now;
    const clients::ScheduleResult r = client.GetStationSchedule("20454", c.ndays);
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].body, c.body) << c.ndays;
    EXPECT_EQ(server.Requests()[0].Header("Content-type"), "text/plain");
  }

  log.Clear();
  server.On("POST", Path("/schedules"), FakeResponse::Json(400, R"({"code":7030})"));
  const clients::ScheduleResult e = client.GetStationSchedule("20454", 1);
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.body["code"], 7030);
  // The error line shows the parsed body and then the raw message.
  EXPECT_TRUE(
      log.Has(R"(SD:SDGetStationSchedule http(400) js({"code":7030}) Message: {"code":7030})"));
}

// ---------------------------------------------------------------------------

TEST(SdClientThreaded, TokenAndBaseAreSafeAcrossThreads) {
  // One thread keeps replacing the token and the base and reading the headers while the main
  // thread logs in and reads the status; the calls must all succeed, and a thread sanitizer can
  // catch unguarded access to the shared state.
  LogCapture log;
  FakeHttpServer server;
  server.SetHandler([](const RecordedRequest&) {
    // One reply serves both calls: it carries a token for the login and a lineups list for the
    // status read.
    return FakeResponse::Json(200, R"({"code":0,"token":"fresh","lineups":[]})");
  });
  clients::SdClientOptions o;
  o.api_base = server.base_url() + kVersion;
  // A no-op sleep, so any retry costs no time.
  o.sleep = [](std::chrono::duration<double>) {};
  clients::SdClient client(o);
  std::atomic<bool> stop{false};
  std::thread timer([&] {
    while (!stop) {
      client.GetToken("", "", "debug");
      client.SetApiVersion();
      (void)client.StandardHeaders();
    }
  });
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(client.GetToken("u", "p").status, 200);
    EXPECT_EQ(client.GetStatus().status, 200);
  }
  stop = true;
  timer.join();
}

}  // namespace
