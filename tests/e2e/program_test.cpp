// Starts the built program in a folder of its own and talks to it over HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/settings_store.hpp"
#include "base/vendor.hpp"
#include "support/program.hpp"

namespace {

using testsupport::BodyOf;
using testsupport::HttpGet;
using testsupport::Program;
using testsupport::RawHttp;
using testsupport::StatusOf;

// Loopback only, no name service, no wait for the network.
using testsupport::kProgramArgs;

TEST(Program, CreatesSettingsWithEveryDefaultKeyInOrder) {
  Program p;
  // Start returns false when the program does not come up; Output then carries what it printed,
  // which is the only clue to why.
  ASSERT_TRUE(p.Start(kProgramArgs)) << p.Output();
  // Stop sends the signal and returns the exit code; the SIGINT path must end with 0, and its log
  // lines are checked further down.
  EXPECT_EQ(p.Stop(SIGINT), 0) << p.Output();

  // The file as created holds the documented defaults, in this order.
  auto doc = nlohmann::ordered_json::parse(p.ReadFile("tovo1.json"));
  // ordered_json keeps keys in the order they were parsed, so both documents can be compared key
  // by key in sequence; the DnsHosts value here is never compared, only its key position.
  const auto expected = nlohmann::ordered_json::parse(R"({
    "sdusername": "", "sdsha1pwd": "", "sdApiVersion": "", "Server_IP": "0.0.0.0",
    "ThreadedHTTP": false, "IDE_Port": 0, "RebuildSecs": 82800, "StaticBuildTime": "",
    "SleepMonitor": true, "WakeNotify": true, "FirstBuildDelay": 30, "BuildModeDelete": false,
    "VerifyLineups": true, "NetworkWait": 60, "AutoSaveConfig": 2, "BarkerChan": "",
    "IconType": 1, "CacheCMIcons": true, "CacheSDIcons": true, "SaveFsSDIcons": false,
    "SDImSize": [72, 54], "SDImResample": 3, "SDImReduceGap": null, "SdIconTheme": "dark",
    "UpdateIconCache": false, "UseMyIcons": true, "DefaultIcon": "veruzozi.png",
    "PrependEpisode": true, "AppendCast": true, "LoggingLevel": 20,
    "LoggingFile": "tovolog.txt", "LogFileBytes": 250000, "LogFileCount": 3,
    "AlertEmails": "", "SmtpUser": "", "SmtpPass": "", "Tovo_Version": "V1.40 2024-Jan-14",
    "Tovo_NewVer": 0.0, "CheckVersion": true, "SaveSchedule": 2, "Tovo_IP": "0.0.0.0",
    "VeruZoziPos": 0, "AllowAnyZip": true, "TovoDoesDNS": true, "TovoDelayDNS": true,
    "ChunksEnabled": false, "MGRnewSched": true, "debugToken": "", "DaysLimit": 0,
    "DisplayDVR": 7, "LogHttpReq": false, "SaveJson": false,
    "TimeZones": [{"StartDateTime": "2020-03-08T08:00:00Z",
                   "EndDateTime": "2020-11-01T07:00:00Z", "Offset": "???"}],
    "DnsHosts": "checked below",
    "DVR_States": {},
    "MarkAsNew": [["Show1", "Season S3 or other Copy to match", false],
                  ["Show2", "Season or other Copy to match", false],
                  ["Show3", "NoComma after Last item in list", false]],
    "MyLineups": []
  })");
  // Comparing the two key lists checks the order as well as the set, so adding a default in the
  // middle fails here even when its value is right.
  std::vector<std::string> keys, want_keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  for (const auto& [k, v] : expected.items()) want_keys.push_back(k);
  EXPECT_EQ(keys, want_keys);
  for (const auto& [k, v] : expected.items()) {
    // DnsHosts is built from the vendor host constants, so it is checked entry by entry below
    // instead of against a literal.
    if (k != "DnsHosts") {
      EXPECT_EQ(doc[k], v) << k;
    }
  }
  // json compares 0.0 and 0 as equal numbers, so only the dumped text shows that the value is
  // written as a float.
  EXPECT_EQ(doc["Tovo_NewVer"].dump(), "0.0");
  // The vendor's guide hosts come to Tovo, its other hosts are blocked.
  const auto& hosts = doc["DnsHosts"];
  // The host names come from base constants, so these checks follow them if the names change.
  EXPECT_EQ(hosts[base::kVendorGuideHost], "*");
  EXPECT_EQ(hosts[base::kVendorGuideCdn], "*");
  for (const char* blocked :
       {base::kVendorStbHost, base::kVendorTelemetryHost, base::kVendorFirmwareHost}) {
    EXPECT_EQ(hosts[blocked], "0.0.0.0") << blocked;
  }

  // The save at shutdown carries the offset and the address in force.
  auto saved = nlohmann::ordered_json::parse(p.ReadFile("tovo.json"));
  EXPECT_NE(saved["TimeZones"][0]["Offset"], "???");
  // The address saved is the one the program bound to, which is loopback because of kProgramArgs.
  EXPECT_EQ(saved["Tovo_IP"], "127.0.0.1");
  struct stat st {};
  ASSERT_EQ(::stat((p.dir() / "tovo.json").c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits; the settings file must be readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string out = p.Output();
  // The message carries the full path of the settings file in the program's own folder, not a
  // relative name.
  EXPECT_NE(out.find("Config file " + (p.dir() / "tovo.json").string() + " not found, creating..."),
            std::string::npos);
  EXPECT_NE(out.find("MAIN: Ctrl-C Keyboard Interrupt. Webserver stopped!"), std::string::npos);
  EXPECT_NE(out.find("MAIN: Tovo done at"), std::string::npos);
  // Off port 80 the log is named after the port.
  EXPECT_NE(p.ReadFile("tovolog" + std::to_string(p.port()) + ".txt").find("MAIN: Tovo started at"),
            std::string::npos);
}

// The files, the folder and the symlinks are made before Start so the server finds them on its
// first request.
TEST(Program, ServesStaticFilesAndRefusesTheRest) {
  Program p;
  {
    // Each ofstream temporary is flushed and closed at the end of its statement, so the files are
    // complete before the program starts.
    std::ofstream(p.dir() / "page.html") << "<p>hello</p>";
    std::ofstream(p.dir() / "icon.png") << "PNG";
  }
  ::mkdir((p.dir() / "sub").c_str(), 0755);
  ::symlink("/etc", (p.dir() / "etc-link").c_str());
  ::symlink("/etc/hostname", (p.dir() / "host-link").c_str());
  // The two symlinks point outside the program folder; the cases below show that neither is
  // followed.
  ASSERT_TRUE(p.Start(kProgramArgs)) << p.Output();

  // HttpGet returns the raw answer, status line and headers included, so header order and spelling
  // can be checked directly.
  auto page = HttpGet(p.port(), "/page.html");
  EXPECT_EQ(page.substr(0, page.find("\r\n")), "HTTP/1.0 200 OK");
  // "Server: " must start exactly two characters past the first CRLF, that is as the second line
  // of the answer.
  EXPECT_EQ(page.find("Server: "), page.find("\r\n") + 2) << "Server comes right after the status";
  EXPECT_NE(page.find("\r\nDate: "), std::string::npos);
  EXPECT_NE(page.find("Content-type: text/html\r\n"), std::string::npos);
  EXPECT_NE(page.find("Connection: Close\r\n"), std::string::npos);
  // BodyOf returns what follows the blank line that ends the headers.
  EXPECT_EQ(BodyOf(page), "<p>hello</p>");
  EXPECT_NE(HttpGet(p.port(), "/icon.png").find("Content-type: image/png"), std::string::npos);

  // "/" is the start page; HEAD gives its headers only.
  auto head = HttpGet(p.port(), "/", "HEAD");
  EXPECT_EQ(StatusOf(head), 200);
  EXPECT_NE(head.find("Connection: Close\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(head), "");

  // Conditional request: not modified since.
  auto last_mod = page.substr(page.find("Last-Modified: ") + 15);
  last_mod = last_mod.substr(0, last_mod.find("\r\n"));
  EXPECT_EQ(StatusOf(RawHttp(p.port(), "GET /page.html HTTP/1.1\r\nIf-Modified-Since: " + last_mod +
                                           "\r\n\r\n")),
            304);

  // A folder asked for without its trailing slash is redirected with 301, and the query string is
  // carried over into the new Location.
  auto folder = HttpGet(p.port(), "/sub?x=1");
  EXPECT_EQ(StatusOf(folder), 301);
  EXPECT_NE(folder.find("Location: /sub/?x=1\r\n"), std::string::npos);

  // Each target must get 404: the settings file and its backups under any spelling (dot segments,
  // percent-encoded dot), paths climbing out of the folder plainly or encoded, both symlinks, a
  // missing file, and a file asked for as if it were a folder.
  struct {
    const char* target;
    int status;
  } cases[] = {
      {"/tovo.json", 404},
      {"/tovo1.json", 404},
      {"/tovo5.json", 404},
      {"/./tovo.json", 404},
      {"/sub/../tovo%2Ejson", 404},
      {"/missing.html", 404},
      {"/../../../../etc/passwd", 404},
      {"/%2e%2e/%2e%2e/%2e%2e/etc/passwd", 404},
      {"/..%2f..%2f..%2fetc%2fpasswd", 404},
      {"/etc-link/passwd", 404},
      {"/host-link", 404},
      {"/page.html/", 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusOf(HttpGet(p.port(), c.target)), c.status) << c.target;
  }

  // Methods the server knows but does not allow get 400 with no body, and the connection is still
  // announced as closed.
  for (const char* m : {"PUT", "DELETE", "PATCH", "OPTIONS"}) {
    auto r = HttpGet(p.port(), "/page.html", m);
    EXPECT_EQ(StatusOf(r), 400) << m;
    EXPECT_NE(r.find("Connection: Close\r\n"), std::string::npos) << m;
    EXPECT_EQ(BodyOf(r), "") << m;
  }
  // A method the server does not know at all gets 501, unlike the 400 given to the known ones
  // above.
  EXPECT_EQ(StatusOf(HttpGet(p.port(), "/", "BREW")), 501);
  // POST to a path with no handler is answered 404 even with a body attached.
  EXPECT_EQ(StatusOf(RawHttp(p.port(), "POST /nothing HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi")),
            404);

  // A malformed request gets 400 and the server goes on.
  EXPECT_EQ(StatusOf(RawHttp(p.port(), "GARBAGE\r\n\r\n")), 400);
  // A body past the limit gets 413.
  EXPECT_EQ(
      StatusOf(RawHttp(p.port(), "POST /UIsettings HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n")),
      413);
  // A normal request after all the bad ones still gets 200, showing the server kept running.
  EXPECT_EQ(StatusOf(HttpGet(p.port(), "/page.html")), 200);
  EXPECT_EQ(p.Stop(SIGINT), 0);
}

// With the default settings the server is not threaded; the silent connection is queued first, and
// the 200 shows the server gets past it instead of waiting on it forever.
TEST(Program, SilentClientDoesNotHoldTheServer) {
  Program p;
  ASSERT_TRUE(p.Start(kProgramArgs)) << p.Output();
  // A client that connects and says nothing while we ask; its connection is
  // queued before ours.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(p.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // connect returns once the connection sits in the listen queue, before the server has accepted
  // it, so the silent client is ahead of the HttpGet below.
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(StatusOf(HttpGet(p.port(), "/")), 200);
  ::close(silent);
  EXPECT_EQ(p.Stop(SIGINT), 0);
}

// The trailing comma makes the settings invalid JSON; the run must exit 2 and leave both files
// byte for byte as they were, with no new backup rotated in.
TEST(Program, MalformedSettingsEndTheRunAndTouchNothing) {
  Program p;
  const std::string broken = "{\n  \"sdusername\": \"me\",\n}\n";
  p.WriteSettings(broken);
  std::ofstream(p.dir() / "tovo1.json") << "{\"backup\": 1}";
  // Run waits for the program to exit and returns its exit code, unlike Start, which leaves it
  // running.
  EXPECT_EQ(p.Run(kProgramArgs), 2);
  EXPECT_EQ(p.ReadFile("tovo.json"), broken);
  EXPECT_EQ(p.ReadFile("tovo1.json"), "{\"backup\": 1}");
  EXPECT_FALSE(std::filesystem::exists(p.dir() / "tovo2.json"));
  const std::string out = p.Output();
  EXPECT_NE(out.find("An exception of type JSONDecodeError occurred. Arguments:"),
            std::string::npos);
  EXPECT_NE(
      out.find("If you edited tovo.json, possible syntax error (comma or quote?) - use backups "
               "tovo1-5.json?"),
      std::string::npos);
}

// Each Run is a separate invocation, and Output reflects the latest one: -h prints usage and exits
// 0, an unknown flag or a non-numeric value to -l exits 2, a malformed -s address exits 1 with a
// validation message, and -u exits 0.
TEST(Program, CommandLineExits) {
  Program p;
  EXPECT_EQ(p.Run({"-h"}), 0);
  EXPECT_NE(p.Output().find("Set first build delay in HOURS, e.g. 18.5"), std::string::npos);
  EXPECT_EQ(p.Run({"-bogus"}), 2);
  EXPECT_EQ(p.Run({"-l", "abc"}), 2);
  EXPECT_EQ(p.Run({"-s", "1.2.3", "-i", "-w", "1"}), 1);
  EXPECT_NE(p.Output().find("MAIN: *** Server_IP(1.2.3) Validation Error! *** "),
            std::string::npos);
  EXPECT_EQ(p.Run({"-u"}), 0);
  EXPECT_NE(p.Output().find("Exit(0) due to Update Exit flag... "), std::string::npos);
}

// The second program is given the first one's port through IDE_Port, so its bind fails while the
// first still holds the port, and it must exit 5.
TEST(Program, BindFailureExitsWithFive) {
  Program first;
  ASSERT_TRUE(first.Start(kProgramArgs)) << first.Output();
  Program second;
  // The settings file carries only this one key.
  second.WriteSettings("{\"IDE_Port\": " + std::to_string(first.port()) + "}");
  EXPECT_EQ(second.Run(kProgramArgs), 5);
  EXPECT_NE(
      second.Output().find("Could not bind Webserver to port " + std::to_string(first.port())),
      std::string::npos);
  EXPECT_EQ(first.Stop(SIGINT), 0);
}

// Opening a folder as a file fails whatever the permissions, so the run ends with exit 1 and the
// log-file message.
TEST(Program, UnwritableLogExitsWithOne) {
  // A folder where the log file should be: cannot be opened, even by root.
  Program p;
  std::filesystem::create_directory(p.dir() / ("tovolog" + std::to_string(p.port()) + ".txt"));
  EXPECT_EQ(p.Run(kProgramArgs), 1);
  EXPECT_NE(p.Output().find("Error - could not open log file. Insufficient permissions."),
            std::string::npos);
}

}  // namespace

namespace {

// ThreadedHTTP switches to the threaded server; 8 clients making 5 requests each must all get 200
// while another client holds a connection open with an unfinished request.
TEST(ProgramThreaded, AnswersRequestsConcurrently) {
  Program p;
  p.WriteSettings(R"({"ThreadedHTTP": true, "TovoDoesDNS": false})");
  ASSERT_TRUE(p.Start(kProgramArgs)) << p.Output();
  // A silent client does not hold the others back, and many answer at once.
  std::thread silent([&] { RawHttp(p.port(), "GET /", std::chrono::milliseconds(2000)); });
  std::vector<std::thread> clients;
  // Atomic because all eight client threads add to it at the same time.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      // The comparison gives a bool, added as 0 or 1, so each request that gets 200 counts once.
      for (int k = 0; k < 5; ++k) ok += StatusOf(HttpGet(p.port(), "/")) == 200;
    });
  }
  for (auto& t : clients) t.join();
  silent.join();
  // 8 clients times 5 requests is 40, so every request must have succeeded.
  EXPECT_EQ(ok, 40);
  EXPECT_NE(p.Output().find("MAIN: Threaded Webserver binding to IP=127.0.0.1:"),
            std::string::npos);
  EXPECT_EQ(p.Stop(SIGINT), 0);
}

}  // namespace
