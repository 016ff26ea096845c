// The operator endpoints over HTTP against the running program, with a fake
// guide-data service: settings round trip, account login, lineup preview,
// busy answers, the name-service toggle, the status report and the pages.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gzip.hpp"
#include "clients/sd_client.hpp"
#include "guide/dvr_state.hpp"
#include "support/fake_http_server.hpp"
#include "support/guide_fixture.hpp"
#include "support/program.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono;
using nlohmann::ordered_json;
using testsupport::BodyOf;
using testsupport::FakeHttpServer;
using testsupport::FakeResponse;
using testsupport::HttpGet;
using testsupport::Program;
using testsupport::RawHttp;
using testsupport::StatusOf;

using testsupport::kProgramArgs;
using testsupport::ReasonOf;

// Builds the raw request by hand so the test controls every header; Content-Length is the byte
// size of the body, so an empty body sends "Content-Length: 0".
std::string Post(int port, const std::string& target, const std::string& body) {
  return RawHttp(port, fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                   "application/json\r\nContent-Length: {}\r\n\r\n{}",
                                   target, body.size(), body));
}

// Everything before the first CRLF, for example "HTTP/1.0 200 OK", so a test can check the reason
// text and the HTTP version together.
std::string StatusLine(const std::string& r) {
  return r.substr(0, r.find("\r\n"));
}

// Header names after Server and Date, in order.
std::vector<std::string> HeaderNames(const std::string& r) {
  std::vector<std::string> names;
  // Starts just past the status line; the loop then walks header lines until the blank line that
  // ends the headers.
  size_t p = r.find("\r\n") + 2;
  const size_t end = r.find("\r\n\r\n");
  while (p < end) {
    const size_t eol = r.find("\r\n", p);
    const std::string line = r.substr(p, eol - p);
    // The name is the text before the first colon, so a line "Content-Length: 12" yields
    // "Content-Length".
    const std::string name = line.substr(0, line.find(':'));
    // Server and Date are dropped so the expected lists name only the headers each route sets, in
    // the order it sends them.
    if (name != "Server" && name != "Date") names.push_back(name);
    p = eol + 2;
  }
  return names;
}

// Returns an empty string when the header is absent, so a missing header fails the comparison
// instead of throwing.
std::string Header(const std::string& r, const std::string& name) {
  // Searching with a leading CRLF matches only a whole header name at the start of a line, never
  // the status line or a longer name ending in the same text.
  const size_t p = r.find("\r\n" + name + ": ");
  if (p == std::string::npos) return "";
  // Skips the CRLF (2) and the ": " (2) that wrap the name; for "Content-Length" (14 characters)
  // the value starts 18 characters after the match.
  const size_t b = p + name.size() + 4;
  return r.substr(b, r.find("\r\n", b) - b);
}

// The Builder keeps the busy flag a moment after it answered: ask again while busy.
std::string WhenIdle(const std::function<std::string()>& request) {
  // Returns the last answer even if it is still busy after all tries.
  std::string r;
  // At most 100 tries, 100 ms apart, so this waits about ten seconds at most.
  for (int i = 0; i < 100; ++i) {
    r = request();
    // Only a 503 whose reason mentions "busy" is retried; any other status, including other 503s,
    // is returned at once.
    if (StatusOf(r) != 503 || ReasonOf(r).find("busy") == std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return r;
}

// Any exception from reading or parsing gives a null document, so polling loops can call this
// while the file is absent or only half written.
ordered_json ReadJson(const Program& p, const std::string& name) {
  try {
    return ordered_json::parse(p.ReadFile(name));
  } catch (...) {
    return ordered_json();
  }
}

// A guide-data service that knows one account, one postal code with a lineup,
// one whose lineup is still being made, and no other.
void ServeGuideData(FakeHttpServer& sd, const std::string& password) {
  // The digest is computed once. The handler only compares against it, so only a client that sends
  // the digest instead of the plain password gets the token.
  const std::string digest = clients::GetSha1Password(password);
  sd.SetHandler([digest](const testsupport::RecordedRequest& r) {
    if (r.path == "/token") {
      // Parses without exceptions, so a malformed body falls through to the "Invalid user or
      // password" answer rather than failing the handler.
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (body.is_object() && body.value("password", "") == digest) {
        return FakeResponse::Json(200, R"({"code": 0, "message": "OK", "token": "tok-1"})");
      }
      return FakeResponse::Json(200, R"({"code": 4003, "message": "Invalid user or password"})");
    }
    if (r.path == "/headends") {
      const std::string pc = r.Param("postalcode");
      // Two postal codes have a headend: 53703 has a ready preview and 12345 has one still being
      // generated. Any other code gets an empty list.
      if (pc == "53703" || pc == "12345") {
        return FakeResponse::Json(
            200, fmt::format(R"([{{"headend": "{}", "lineups": [{{"lineup": "USA-OTA-{}"}}]}}])",
                             pc, pc));
      }
      return FakeResponse::Json(200, "[]");
    }
    if (r.path == "/lineups/preview/USA-OTA-53703") {
      return FakeResponse::Json(
          200, R"([{"channel": "3.1", "name": "WISC <DT>", "callsign": "WISC"},)"
               R"( {"channel": "27.1", "name": "WKOW", "callsign": "WKOW", "favorite": false}])");
    }
    if (r.path == "/lineups/preview/USA-OTA-12345") {
      return FakeResponse::Json(200, R"({"code": 2107, "message": "Lineup being generated"})");
    }
    // Paths outside this small table get a 404, so a request the program should not make shows up
    // as a failure.
    return FakeResponse::Json(404, R"({"code": 1000})");
  });
}

TEST(Operator, SettingsRoundTripKeepsTheSecrets) {
  FakeHttpServer sd;
  ServeGuideData(sd, "unused");
  Program p;
  // The three secrets hold distinct text so the log scan at the end can find any one of them.
  // DaysLimit and LogHttpReq are set so the test can show that posted changes to them are not
  // kept.
  const ordered_json initial = {{"TovoDoesDNS", false},
                                {"CheckVersion", false},
                                {"FirstBuildDelay", 0},
                                {"sdusername", "me"},
                                {"sdsha1pwd", "digest-abc-123"},
                                {"SmtpPass", "mail-secret-987"},
                                {"debugToken", "dbg-secret-654"},
                                {"DaysLimit", 3},
                                {"LogHttpReq", false},
                                {"sdApiVersion", sd.base_url()}};
  p.WriteSettings(initial.dump());
  ASSERT_TRUE(p.Start(kProgramArgs)) << p.Output();

  const auto got = HttpGet(p.port(), "/UIsettings");
  ASSERT_EQ(StatusOf(got), 200);
  EXPECT_EQ(HeaderNames(got),
            (std::vector<std::string>{"Content-type", "Connection", "Content-Length"}));
  ordered_json doc = ordered_json::parse(BodyOf(got));
  // The GET blanks every secret and still returns the username.
  for (const char* k : {"SmtpPass", "sdsha1pwd", "debugToken"}) EXPECT_EQ(doc[k], "") << k;
  EXPECT_EQ(doc["sdusername"], "me");

  // Nothing changes for a refused body.
  EXPECT_EQ(StatusOf(Post(p.port(), "/UIsettings", "")), 418);
  // An empty body is refused with 418 and malformed JSON with 400. The saved file checked later
  // shows neither changed anything.
  EXPECT_EQ(StatusOf(Post(p.port(), "/UIsettings", "{oops")), 400);

  doc["BarkerChan"] = "9.1";
  doc["DaysLimit"] = 30;     // preserved
  doc["LogHttpReq"] = true;  // preserved
  // The posted document carries the blanked secrets from the GET.
  const auto posted = Post(p.port(), "/UIsettings", doc.dump());
  EXPECT_EQ(StatusOf(posted), 200);
  EXPECT_EQ(HeaderNames(posted), std::vector<std::string>{"Connection"});
  EXPECT_EQ(BodyOf(posted), "");

  // Applied after the answer, and saved with a backup of the old file.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return ReadJson(p, "tovo.json").value("BarkerChan", "") == "9.1";
  })) << p.Output();
  const ordered_json saved = ReadJson(p, "tovo.json");
  // The saved file still holds the original secrets although empty strings were posted, so blank
  // secret fields leave the stored ones in place.
  EXPECT_EQ(saved["SmtpPass"], "mail-secret-987");
  EXPECT_EQ(saved["sdsha1pwd"], "digest-abc-123");
  EXPECT_EQ(saved["debugToken"], "dbg-secret-654");
  // The file keeps 3 and false although 30 and true were posted.
  EXPECT_EQ(saved["DaysLimit"], 3);
  EXPECT_EQ(saved["LogHttpReq"], false);
  EXPECT_TRUE(std::filesystem::exists(p.dir() / "tovo1.json"));
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return p.Output().find("MAIN:POST:UIsettings: Clearing ReadyState to Re-initialize...") !=
           std::string::npos;
  }));

  EXPECT_EQ(p.Stop(SIGINT), 0);
  // The secrets are checked against both the console output and the log file, which is named after
  // the HTTP port, for example tovolog8080.txt.
  const std::string log = p.Output() + p.ReadFile(fmt::format("tovolog{}.txt", p.port()));
  for (const char* secret : {"mail-secret-987", "dbg-secret-654", "digest-abc-123"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST(Operator, LoginAndPreviewThroughTheBuilder) {
  FakeHttpServer sd;
  ServeGuideData(sd, "Pa55-w0rd!");
  Program p;
  p.WriteSettings(
      ordered_json{{"TovoDoesDNS", false}, {"CheckVersion", false}, {"sdApiVersion", sd.base_url()}}
          .dump());
  ASSERT_TRUE(p.Start(kProgramArgs)) << p.Output();

  // Without a postal code: 400, and the busy flag is not left held.
  const auto none = HttpGet(p.port(), "/lineupPreview");
  EXPECT_EQ(StatusOf(none), 400);

  // A wrong password: 200 plus the service's code, as the status.
  const auto wrong =
      Post(p.port(), "/sdlogin", R"({"username": "me", "password": "not-the-password"})");
  // A failed login answers with the status line "HTTP/1.0 4203" and an empty reason. It sends no
  // headers besides Server and Date.
  EXPECT_EQ(StatusLine(wrong), "HTTP/1.0 4203 ");
  EXPECT_EQ(HeaderNames(wrong), std::vector<std::string>{"Connection"});
  // A failed login stores no username in the settings file.
  EXPECT_FALSE(ReadJson(p, "tovo.json").contains("sdusername"));

  // WhenIdle is used because the Builder keeps its busy flag briefly after the failed login.
  const auto right = WhenIdle([&] {
    return Post(p.port(), "/sdlogin", R"({"username": "me", "password": "Pa55-w0rd!"})");
  });
  EXPECT_EQ(StatusLine(right), "HTTP/1.0 200 OK");
  const ordered_json saved = ReadJson(p, "tovo.json");
  EXPECT_EQ(saved["sdusername"], "me");
  EXPECT_EQ(saved["sdsha1pwd"], clients::GetSha1Password("Pa55-w0rd!"));
  // The fake records every request body, and none holds the plain password.
  for (const auto& r : sd.Requests()) {
    EXPECT_EQ(r.body.find("Pa55-w0rd!"), std::string::npos) << "only the digest is sent";
  }

  // Preview of a known postal code: every row a favourite, in the lineup template.
  const auto preview =
      WhenIdle([&] { return HttpGet(p.port(), "/lineupPreview?postalcode=53703"); });
  ASSERT_EQ(StatusOf(preview), 200) << preview;
  EXPECT_EQ(HeaderNames(preview),
            (std::vector<std::string>{"Cache-Control", "Pragma", "Expires", "Vary", "Content-Type",
                                      "Connection", "Content-Encoding", "Content-Length"}));
  // The rows come back gzip-compressed and wrapped under LineupName. Every row becomes a
  // favourite: the row without the field gains it, and the one set to false is switched to true.
  EXPECT_EQ(base::GunzipDecompress(BodyOf(preview)),
            R"({"LineupName": "USA-OTA-53703", "ChannelList": [{"channel": "3.1", "name": )"
            R"("WISC <DT>", "callsign": "WISC", "favorite": true}, {"channel": "27.1", "name": )"
            R"("WKOW", "callsign": "WKOW", "favorite": true}]})");

  const auto unknown =
      WhenIdle([&] { return HttpGet(p.port(), "/lineupPreview?postalcode=99999"); });
  // An unknown postal code gets 600 both as the HTTP status and as the body's code, with a message
  // that starts "NO HEADEND for ZIP(".
  EXPECT_EQ(StatusOf(unknown), 600);
  const auto body = nlohmann::json::parse(base::GunzipDecompress(BodyOf(unknown)));
  EXPECT_EQ(body["code"], 600);
  EXPECT_EQ(body["message"].get<std::string>().rfind("NO HEADEND for ZIP(", 0), 0u);

  const auto pending =
      WhenIdle([&] { return HttpGet(p.port(), "/lineupPreview?postalcode=12345"); });
  // The service's "being generated" answer reaches the operator as 200 with the same code and a
  // reworded message.
  EXPECT_EQ(StatusOf(pending), 200);
  EXPECT_EQ(base::GunzipDecompress(BodyOf(pending)),
            R"({"code": 2107, "message": "The lineup is being generated, please retry."})");

  // No schedule yet: the search says so, in the page framing without a type.
  const auto search = HttpGet(p.port(), "/search?title=x");
  EXPECT_EQ(StatusOf(search), 200);
  EXPECT_EQ(HeaderNames(search),
            (std::vector<std::string>{"Vary", "Connection", "Content-Encoding", "Content-Length"}));
  EXPECT_EQ(base::GunzipDecompress(BodyOf(search)),
            "Schedule is not built!  Can't search - See Logs.");

  EXPECT_EQ(p.Stop(SIGINT), 0);
  const std::string log = p.Output() + p.ReadFile(fmt::format("tovolog{}.txt", p.port()));
  EXPECT_EQ(log.find("Pa55-w0rd!"), std::string::npos);
  EXPECT_EQ(log.find("not-the-password"), std::string::npos);
}

TEST(Operator, BusyWhileAPreviewRuns) {
  FakeHttpServer sd;
  ServeGuideData(sd, "unused");
  // The service is slow to list the headends.
  FakeResponse slow = FakeResponse::Json(200, "[]");
  slow.delay = milliseconds(1500);
  sd.On("GET", "/headends", slow);
  Program p;
  p.WriteSettings(ordered_json{
      {"TovoDoesDNS", false},
      {"CheckVersion", false},
      {"ThreadedHTTP", true},
      {"debugToken", "tok-debug"},
      {"sdApiVersion",
       sd.base_url()}}.dump());
  ASSERT_TRUE(p.Start(kProgramArgs)) << p.Output();

  std::string first;
  std::thread t([&] { first = HttpGet(p.port(), "/lineupPreview?postalcode=99999"); });
  // The fake has seen a request only once the preview is underway, so the requests below meet the
  // busy flag.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sd.RequestCount() > 0; }));

  // A login and a second preview each get 503 while the preview runs, and each has its own reason
  // text.
  const auto login = Post(p.port(), "/sdlogin", R"({"username": "a", "password": "b"})");
  EXPECT_EQ(StatusOf(login), 503);
  EXPECT_EQ(ReasonOf(login), "Tovo is busy.  Please Retry.");
  const auto preview = HttpGet(p.port(), "/lineupPreview?postalcode=53703");
  EXPECT_EQ(StatusOf(preview), 503);
  EXPECT_EQ(ReasonOf(preview), "Tovo is busy building the Schedule. Please Retry.");
  t.join();
  // The slow answer was an empty headend list, so the first preview ends as an unknown postal code
  // with 600.
  EXPECT_EQ(StatusOf(first), 600);
  EXPECT_EQ(p.Stop(SIGINT), 0) << p.Output();
}

TEST(Operator, ToggleTwiceAndTheStatusReport) {
  Program p;
  const base::TimePoint now = base::Clock::now();
  // Each saved DVR state has STATE_LU set to `last` and STATE_ST set two minutes earlier.
  const auto saved_state = [](base::TimePoint last) {
    return ordered_json{{"STATE_LI", 0},
                        {"STATE_RC", 3},
                        {"STATE_ST", guide::DvrTimeToSaved(last - minutes(2))},
                        {"STATE_LU", guide::DvrTimeToSaved(last)}};
  };
  p.WriteSettings(ordered_json{{"TovoDoesDNS", false},
                               {"CheckVersion", false},
                               {"DisplayDVR", 7},
                               {"DVR_States",
                                {{"10.0.0.8", saved_state(now - days(8))},
                                 {"10.0.0.7", saved_state(now - days(7) - hours(23))}}}}
                      .dump());
  ASSERT_TRUE(p.Start(kProgramArgs)) << p.Output();

  const auto report = [&] { return HttpGet(p.port(), "/tovostatus?x=1"); };
  const auto dns_status = [&] {
    return ordered_json::parse(BodyOf(report()))["Tovo DNS Service"]["_Status"];
  };
  const auto does_dns = [&] {
    return ordered_json::parse(BodyOf(HttpGet(p.port(), "/UIsettings")))["TovoDoesDNS"];
  };
  EXPECT_EQ(dns_status(), "Disabled");
  const auto on = HttpGet(p.port(), "/toggledns");
  EXPECT_EQ(StatusLine(on), "HTTP/1.0 200 OK");
  // The toggle answer has no headers besides Server and Date, and an empty body.
  EXPECT_TRUE(HeaderNames(on).empty());
  EXPECT_EQ(BodyOf(on), "");
  EXPECT_EQ(dns_status(), "Enabled");
  EXPECT_EQ(does_dns(), true);
  EXPECT_EQ(StatusOf(HttpGet(p.port(), "/toggledns")), 200);
  EXPECT_EQ(dns_status(), "Disabled");
  EXPECT_EQ(does_dns(), false);

  // Requests another web site makes a browser send are refused and change nothing.
  const std::string settings_before = p.ReadFile("tovo.json");
  const std::string host = fmt::format("127.0.0.1:{}", p.port());
  // The four requests cover a Sec-Fetch-Site of cross-site, a foreign Origin on a GET, a foreign
  // Origin on a POST, and an Origin of null.
  const std::vector<std::string> cross_site = {
      fmt::format("GET /toggledns HTTP/1.1\r\nHost: {}\r\nSec-Fetch-Site: cross-site\r\n\r\n",
                  host),
      fmt::format("GET /toggledns HTTP/1.1\r\nHost: {}\r\nOrigin: http://evil.example\r\n\r\n",
                  host),
      fmt::format("POST /UIsettings HTTP/1.1\r\nHost: {}\r\nOrigin: http://evil.example\r\n"
                  "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{{}}",
                  host),
      fmt::format("POST /sdlogin HTTP/1.1\r\nHost: {}\r\nOrigin: null\r\nContent-Length: "
                  "34\r\n\r\n{{\"username\": \"a\", \"password\": \"b\"}}",
                  host),
  };
  for (const auto& request : cross_site) {
    SCOPED_TRACE(request);
    EXPECT_EQ(StatusOf(RawHttp(p.port(), request)), 403);
  }
  EXPECT_EQ(dns_status(), "Disabled");
  EXPECT_EQ(p.ReadFile("tovo.json"), settings_before);
  // The operator's own pages send their own origin.
  const auto same =
      RawHttp(p.port(), fmt::format("GET /toggledns HTTP/1.1\r\nHost: {}\r\nOrigin: "
                                    "http://{}\r\nSec-Fetch-Site: same-origin\r\n\r\n",
                                    host, host));
  EXPECT_EQ(StatusOf(same), 200);
  EXPECT_EQ(dns_status(), "Enabled");
  // This toggles back so the name service is Disabled again before the report is read.
  EXPECT_EQ(StatusOf(HttpGet(p.port(), "/toggledns")), 200);

  // The report: headers, keys in order, and its copy in the file.
  const auto r = report();
  ASSERT_EQ(StatusOf(r), 200);
  EXPECT_EQ(HeaderNames(r),
            (std::vector<std::string>{"Cache-Control", "Pragma", "Expires", "Vary", "Content-Type",
                                      "Connection", "Content-Length"}));
  const std::string text = BodyOf(r);
  // The report is not compressed (there is no Content-Encoding), so Content-Length equals the
  // length of the JSON text.
  EXPECT_EQ(Header(r, "Content-Length"), std::to_string(text.size()));
  const ordered_json doc = ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Generated", "Tovo DNS Service", "Schedule Build Info",
                                            "DVR Status List", "10.0.0.7", "Services List",
                                            "Tovo General"}));
  EXPECT_EQ(doc["Schedule Build Info"]["BuilderAlive"], true);
  EXPECT_EQ(doc["Services List"], ordered_json::object());
  // The Directory entry is compared with the canonical form of the program's folder, so symlinks
  // in the temp path do not matter.
  EXPECT_EQ(doc["Tovo General"]["Directory"], std::filesystem::canonical(p.dir()).string());
  // The file holds exactly the body that was sent.
  EXPECT_EQ(p.ReadFile("tovostatus.json"), text);
  struct stat st {};
  ASSERT_EQ(::stat((p.dir() / "tovostatus.json").c_str(), &st), 0);
  // All nine permission bits are set on the written file.
  EXPECT_EQ(st.st_mode & 0777, 0777);

  // A report that cannot be left in the file is still answered.
  std::filesystem::remove(p.dir() / "tovostatus.json");
  // A directory with the file's name makes the write fail. The answer is still 200, and the
  // failure only shows in the log.
  std::filesystem::create_directory(p.dir() / "tovostatus.json");
  EXPECT_EQ(StatusOf(report()), 200);
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return p.Output().find("MAIN:TOVOSTATUS: Could not write") != std::string::npos; }));
  EXPECT_EQ(p.Stop(SIGINT), 0);
}

TEST(Operator, SearchAndLineupPagesOverHttp) {
  Program p;
  testsupport::WriteFixtureSnapshots(p.dir());
  p.WriteSettings(R"({"TovoDoesDNS": false, "CheckVersion": false})");
  ASSERT_TRUE(p.Start(kProgramArgs)) << p.Output();

  // The upper-case title "NEWS" finds "Evening News". limit=2 caps the results at two, and
  // zulu=true shows times with offset 0.
  const auto found = HttpGet(p.port(), "/search?title=NEWS&zulu=true&limit=2");
  ASSERT_EQ(StatusOf(found), 200);
  EXPECT_EQ(HeaderNames(found), (std::vector<std::string>{"Vary", "Connection", "Content-Type",
                                                          "Content-Encoding", "Content-Length"}));
  EXPECT_EQ(Header(found, "Content-Type"), "text/html; charset=UTF-8");
  // Content-Length counts the compressed bytes, because the body is measured before decompression.
  EXPECT_EQ(Header(found, "Content-Length"), std::to_string(BodyOf(found).size()));
  const std::string page = base::GunzipDecompress(BodyOf(found));
  EXPECT_NE(page.find("<td>Evening News</td>"), std::string::npos);
  EXPECT_NE(page.find("End of Search. 2 Results."), std::string::npos);
  EXPECT_NE(page.find("Date-Time(offset=0)"), std::string::npos);
  // Quotes in the fixture's titles reach the page escaped.
  const std::string quoted =
      base::GunzipDecompress(BodyOf(HttpGet(p.port(), "/search?title=quoted")));
  // The fixture's double quotes appear as &quot; in the HTML page.
  EXPECT_NE(quoted.find("The &quot;Quoted&quot; Show"), std::string::npos);

  // "2h" is a duration the search rejects. It answers with a plain-text exception page instead of
  // HTML.
  const auto bad = HttpGet(p.port(), "/search?duration=2h");
  EXPECT_EQ(Header(bad, "Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(base::GunzipDecompress(BodyOf(bad)), "Search Exception! See Logs.");

  // A path with the word anywhere goes to the search.
  EXPECT_NE(
      base::GunzipDecompress(BodyOf(HttpGet(p.port(), "/research.html"))).find("Search Results"),
      std::string::npos);

  const auto lineup = HttpGet(p.port(), "/showlineup");
  ASSERT_EQ(StatusOf(lineup), 200);
  // This header order differs from the search page: here Content-Type comes before Connection.
  EXPECT_EQ(HeaderNames(lineup), (std::vector<std::string>{"Vary", "Content-Type", "Connection",
                                                           "Content-Encoding", "Content-Length"}));
  // The fixture snapshots hold four channels.
  EXPECT_NE(base::GunzipDecompress(BodyOf(lineup)).find("<BR>  4 channels in Lineup.  <BR>  "),
            std::string::npos);
  EXPECT_EQ(p.Stop(SIGINT), 0);
}

}  // namespace
