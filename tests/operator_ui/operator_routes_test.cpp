// The operator endpoints against a small host of their own: refused bodies,
// the busy answers and the abort request, the time-outs, and the answers built
// from the Builder's results (the test stands in for the Builder thread).
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/gzip.hpp"
#include "operator_ui/fake_operator_host.hpp"
#include "operator_ui/operator_routes.hpp"
#include "support/recording_reply.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono;
using base::Json;

using testsupport::RecordingReply;

// Target and path are set to the same string and no query is filled in, so a POST carries
// everything in its body; the loopback client address is the same for every request these tests
// send.
base::HttpRequest Post(const std::string& target, const std::string& body) {
  base::HttpRequest r;
  r.method = "POST";
  r.target = r.path = target;
  r.body = body;
  r.client_ip = "127.0.0.1";
  return r;
}

// The "?" is added only for a non-empty query, so Get("/UIsettings", "") has target "/UIsettings",
// while Get("/lineupPreview", "postalcode=1") has target "/lineupPreview?postalcode=1".
base::HttpRequest Get(const std::string& path, const std::string& query) {
  base::HttpRequest r;
  r.method = "GET";
  r.path = path;
  r.query = query;
  r.target = query.empty() ? path : path + "?" + query;
  r.client_ip = "127.0.0.1";
  return r;
}

// Live settings every test starts from. The secret fields hold non-empty values, so a test can
// check that reads blank them and that posts sending them empty keep them. DaysLimit and the
// version field are here to show that a post cannot change them.
const Json kLive = {{"sdusername", "olduser"},  {"sdsha1pwd", "livedigest"},
                    {"SmtpPass", "mailsecret"}, {"Tovo_Version", "V1.40 2024-Jan-14"},
                    {"Tovo_IP", "127.0.0.1"},   {"debugToken", ""},
                    {"DaysLimit", 3},           {"LoggingLevel", 20},
                    {"TovoDoesDNS", false},     {"BarkerChan", ""},
                    {"CmApiKey", "vendorkey"}};

// Each test gets a fresh temporary directory and a fake host seeded with kLive. The host's busy
// lock is shared with the handlers, so a test that takes it poses as a build in progress.
class OperatorRoutes : public ::testing::Test {
 protected:
  // dir_ is declared before host_, so the directory exists by the time the host is built on its
  // path.
  OperatorRoutes() : host_(dir_.path()) { host_.settings.Replace(kLive); }
  ~OperatorRoutes() override {
    if (builder_.joinable()) {
      builder_.request_stop();
      builder_.join();
    }
  }

  // Stands in for the Builder thread: answers each command with `answer`.
  void AnswerCommands(std::function<Json(const orchestration::BuildCommand&)> answer) {
    // The loop ends once Get yields nothing. The stop token passed to Get is what lets
    // request_stop in the destructor end a wait on an empty queue.
    builder_ = std::jthread([this, answer](std::stop_token stop) {
      while (auto cmd = host_.queue.Get(stop)) {
        // Both slots are optional. The result is written before done is set, so a handler woken by
        // done already finds the answer in place.
        if (cmd->result) *cmd->result = answer(*cmd);
        if (cmd->done) cmd->done->Set();
        // The command is marked finished on the queue only after its waiter has been released.
        host_.queue.TaskDone();
      }
    });
  }
  // Taking this lock with TryAcquire makes every handler see a running build.
  orchestration::ResourceLock& Lock() { return host_.busy; }

  testsupport::TempDir dir_;
  operatortest::FakeOperatorHost host_;
  // Declared last and joined in the destructor, so the thread never outlives the host it reads.
  std::jthread builder_;
};

// An empty body gets 418, while unparsable JSON, an array and a bare string get 400; a body that
// is valid JSON but not an object counts as bad. Each refusal has only a Connection header and an
// empty body.
TEST_F(OperatorRoutes, SettingsPostRefusesBadBodies) {
  for (const auto& [body, code] : std::vector<std::pair<std::string, int>>{
           {"", 418}, {"{not json", 400}, {"[1, 2]", 400}, {"\"text\"", 400}}) {
    RecordingReply reply;
    operator_ui::HandlePostSettings(host_, Post("/UIsettings", body), reply);
    EXPECT_EQ(reply.status, code) << body;
    EXPECT_EQ(reply.HeaderNames(), std::vector<std::string>{"Connection"});
    EXPECT_TRUE(reply.body.empty());
  }
  // After all four refusals the live settings are unchanged and no settings file has been written.
  EXPECT_EQ(host_.settings.Snapshot(), kLive);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "tovo.json"));
}

TEST_F(OperatorRoutes, SettingsPostGivesUpWhenTheBuildDoesNotStop) {
  // The lock is never released in this test, so the handler finds a build still running.
  ASSERT_TRUE(Lock().TryAcquire());  // a build that never ends
  // The fake build ignores the abort request. The handler then logs one busy line, answers 503
  // through the error path and neither saves nor schedules a restart.
  host_.build_stops = false;
  RecordingReply reply;
  operator_ui::HandlePostSettings(host_, Post("/UIsettings", R"({"BarkerChan": "9.1"})"), reply);
  EXPECT_TRUE(reply.error_sent);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.reason, "Tovo is busy building the Schedule");
  EXPECT_EQ(host_.busy_lines, std::vector<std::string>{"MAIN:POST:UIsettings: Tovo is busy "
                                                       "building schedule.  Requesting Abort..."});
  EXPECT_EQ(host_.settings.Snapshot(), kLive);
  EXPECT_TRUE(host_.restarts.empty());
}

// The held lock poses as a build that gives way when the handler requests the abort. By the end
// the handler has released the lock.
TEST_F(OperatorRoutes, SettingsPostAppliedOnceTheBuildStops) {
  ASSERT_TRUE(Lock().TryAcquire());  // a build, which stops when asked
  operator_ui::OperatorOptions o;
  // The one restart recorded carries 3600, so the delay option reaches the host unchanged.
  o.rebuild_delay_secs = 3600;
  Json posted = kLive;
  // Empty secret fields in a post keep the live values rather than clearing them.
  posted["sdsha1pwd"] = "";  // the browser saw the secrets empty
  posted["SmtpPass"] = "";
  posted["debugToken"] = "";
  posted["CmApiKey"] = "";
  // DaysLimit 9 and version "V9" are posted but the live values 3 and the old version stay; the
  // unknown NewKey is accepted and kept.
  posted["DaysLimit"] = 9;  // cannot be changed here
  posted["Tovo_Version"] = "V9";
  posted["BarkerChan"] = "9.1";
  posted["NewKey"] = "kept";
  RecordingReply reply;
  operator_ui::HandlePostSettings(host_, Post("/UIsettings", posted.dump()), reply, o);
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(reply.error_sent);
  EXPECT_TRUE(reply.body.empty());

  const Json live = host_.settings.Snapshot();
  EXPECT_EQ(live["sdsha1pwd"], "livedigest");
  EXPECT_EQ(live["SmtpPass"], "mailsecret");
  EXPECT_EQ(live["CmApiKey"], "vendorkey");
  EXPECT_EQ(live["DaysLimit"], 3);
  EXPECT_EQ(live["Tovo_Version"], "V1.40 2024-Jan-14");
  EXPECT_EQ(live["BarkerChan"], "9.1");
  EXPECT_EQ(live["NewKey"], "kept");
  // DVR_States appears in the live settings even though neither kLive nor the post contained it.
  EXPECT_TRUE(live.contains("DVR_States"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "tovo.json"));
  // One busy line means the abort was requested exactly once on the way to the save.
  EXPECT_EQ(host_.busy_lines.size(), 1u);
  EXPECT_EQ(host_.restarts, std::vector<double>{3600});
  EXPECT_FALSE(Lock().IsHeld());

  // A new mail password or key does replace the old one.
  posted["SmtpPass"] = "newmail";
  posted["CmApiKey"] = "newkey";
  // The same options are used again, and no build is running now, so this post is saved straight
  // away.
  RecordingReply again;
  operator_ui::HandlePostSettings(host_, Post("/UIsettings", posted.dump()), again, o);
  EXPECT_EQ(host_.settings.Snapshot()["SmtpPass"], "newmail");
  EXPECT_EQ(host_.settings.Snapshot()["CmApiKey"], "newkey");
}

// After the save the name service follows the settings; a running one is
// left running.
TEST_F(OperatorRoutes, SettingsPostStartsOrStopsTheNameService) {
  // wanted and delayed are posted as TovoDoesDNS and TovoDelayDNS; alive_before is the service
  // state before the post; starts and stops are the start and stop calls expected from the
  // handler.
  struct Case {
    const char* name;
    bool wanted;
    bool delayed;
    bool alive_before;
    int starts;
    int stops;
  } cases[] = {
      {"wanted, stopped", true, false, false, 1, 0},
      {"wanted after the build", true, true, false, 0, 0},
      {"wanted, running", true, false, true, 0, 0},
      {"not wanted, running", false, false, true, 0, 1},
      {"not wanted, stopped", false, false, false, 0, 0},
  };
  // The counters are reset and dns_alive is set from each case, so no case depends on the one
  // before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.dns_alive = c.alive_before;
    host_.dns_starts = host_.dns_stops = 0;
    Json posted = kLive;
    posted["TovoDoesDNS"] = c.wanted;
    posted["TovoDelayDNS"] = c.delayed;
    RecordingReply reply;
    // No lock is held and default options are used, so each post is saved without the abort path.
    operator_ui::HandlePostSettings(host_, Post("/UIsettings", posted.dump()), reply);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(host_.dns_starts, c.starts);
    EXPECT_EQ(host_.dns_stops, c.stops);
    // The service ends up running only if it is wanted and was already running or is not delayed.
    // For "wanted after the build" this gives true && (false || false) = false, so a delayed start
    // is left for later.
    EXPECT_EQ(host_.dns_alive, c.wanted && (c.alive_before || !c.delayed));
  }
}

// A read answers 200 with exactly three headers in this order. The whole body is searched for the
// secret values, so they can appear under no other key either.
TEST_F(OperatorRoutes, ReadSettingsHidesTheSecrets) {
  RecordingReply reply;
  operator_ui::HandleReadSettings(host_, Get("/UIsettings", ""), reply);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.HeaderNames(),
            (std::vector<std::string>{"Content-type", "Connection", "Content-Length"}));
  // No newline means the settings are sent as one compact line.
  EXPECT_EQ(reply.body.find('\n'), std::string::npos);
  const Json doc = Json::parse(reply.body);
  EXPECT_EQ(doc["SmtpPass"], "");
  EXPECT_EQ(doc["sdsha1pwd"], "");
  EXPECT_EQ(doc["debugToken"], "");
  EXPECT_EQ(doc["CmApiKey"], "");
  EXPECT_EQ(doc["sdusername"], "olduser");
  EXPECT_EQ(reply.body.find("vendorkey"), std::string::npos);
  EXPECT_EQ(reply.body.find("mailsecret"), std::string::npos);
  EXPECT_EQ(reply.body.find("livedigest"), std::string::npos);
}

// An empty body gets 418; non-JSON, a missing username or password, or a non-string password gets
// 400. None of these goes through the error path, unlike the busy answer below.
TEST_F(OperatorRoutes, LoginRefusesBadBodiesAndAnswersBusy) {
  for (const auto& [body, code] :
       std::vector<std::pair<std::string, int>>{{"", 418},
                                                {"nope", 400},
                                                {R"({"username": "a"})", 400},
                                                {R"({"password": "a"})", 400},
                                                {R"({"username": "a", "password": 5})", 400}}) {
    RecordingReply reply;
    operator_ui::HandleSdLogin(host_, Post("/sdlogin", body), reply);
    EXPECT_EQ(reply.status, code) << body;
    EXPECT_FALSE(reply.error_sent);
  }
  // While busy, the login is refused through the error path with its own reason text, and no
  // command is queued.
  ASSERT_TRUE(Lock().TryAcquire());
  RecordingReply busy;
  operator_ui::HandleSdLogin(host_, Post("/sdlogin", R"({"username": "a", "password": "b"})"),
                             busy);
  EXPECT_TRUE(busy.error_sent);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.reason, "Tovo is busy.  Please Retry.");
  EXPECT_TRUE(host_.queue.Empty());
}

TEST_F(OperatorRoutes, LoginTimeoutStoresNothingAndLeavesTheCommandQueued) {
  operator_ui::OperatorOptions o;
  o.login_wait = milliseconds(20);
  RecordingReply reply;
  operator_ui::HandleSdLogin(host_, Post("/sdlogin", R"({"username": "me", "password": "pw"})"),
                             reply, o);
  EXPECT_EQ(reply.status, 503);
  EXPECT_FALSE(reply.error_sent);
  EXPECT_EQ(host_.settings.Snapshot(), kLive);
  // The flag stays with the queued command, which runs later.
  EXPECT_TRUE(Lock().IsHeld());
  const auto queued = host_.queue.Snapshot();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].command, "Login");
  // pw carries a digest text in place of the posted password; the same text is what a successful
  // login stores as sdsha1pwd.
  EXPECT_EQ(queued[0].params,
            (Json{{"un", "me"}, {"pw", "1a91d62f7ca67399625a4368a6ab5d4a3baa6073"}}));
}

TEST_F(OperatorRoutes, LoginAnswersTheSummedCode) {
  AnswerCommands([](const orchestration::BuildCommand& cmd) {
    if (cmd.params["un"] == "good") return Json{{"code", 200}, {"errj", "token"}};
    return Json{{"code", 4203}, {"errj", "Invalid user"}};
  });
  RecordingReply bad;
  operator_ui::HandleSdLogin(host_, Post("/sdlogin", R"({"username": "bad", "password": "pw"})"),
                             bad);
  // The Builder's code becomes the HTTP status unchanged, even 4203. The reply has only a
  // Connection header and the settings are untouched.
  EXPECT_EQ(bad.status, 4203);
  EXPECT_EQ(bad.HeaderNames(), std::vector<std::string>{"Connection"});
  EXPECT_EQ(host_.settings.Snapshot(), kLive);

  Lock().Release();  // the Builder would give it back once its queue is empty
  RecordingReply good;
  operator_ui::HandleSdLogin(host_, Post("/sdlogin", R"({"username": "good", "password": "pw"})"),
                             good);
  EXPECT_EQ(good.status, 200);
  const Json live = host_.settings.Snapshot();
  EXPECT_EQ(live["sdusername"], "good");
  EXPECT_EQ(live["sdsha1pwd"], "1a91d62f7ca67399625a4368a6ab5d4a3baa6073");
  // The file is read back to confirm that the login is saved to disk and not only held in memory.
  const Json saved = Json::parse(std::ifstream(dir_.path() / "tovo.json"));
  EXPECT_EQ(saved["sdsha1pwd"], "1a91d62f7ca67399625a4368a6ab5d4a3baa6073");
}

// An empty postalcode is refused with 400 before the lock is taken or a command is queued.
TEST_F(OperatorRoutes, PreviewWithoutPostalCodeOrWhileBusy) {
  RecordingReply none;
  operator_ui::HandleLineupPreview(host_, Get("/lineupPreview", "postalcode="), none);
  EXPECT_TRUE(none.error_sent);
  EXPECT_EQ(none.status, 400);
  EXPECT_FALSE(Lock().IsHeld());
  EXPECT_TRUE(host_.queue.Empty());

  // The busy reason differs from the settings post's reason, and nothing mentions an abort.
  ASSERT_TRUE(Lock().TryAcquire());
  RecordingReply busy;
  operator_ui::HandleLineupPreview(host_, Get("/lineupPreview", "postalcode=53703"), busy);
  EXPECT_TRUE(busy.error_sent);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.reason, "Tovo is busy building the Schedule. Please Retry.");
}

// The 20 ms wait runs out with no Builder. The answer is a plain 503 that still has the full
// header set, including gzip encoding, and its gzipped body holds the time-out JSON.
TEST_F(OperatorRoutes, PreviewTimeout) {
  operator_ui::OperatorOptions o;
  o.preview_wait = milliseconds(20);
  RecordingReply reply;
  operator_ui::HandleLineupPreview(host_, Get("/lineupPreview", "postalcode=53703"), reply, o);
  EXPECT_EQ(reply.status, 503);
  EXPECT_FALSE(reply.error_sent);
  EXPECT_EQ(reply.HeaderNames(),
            (std::vector<std::string>{"Cache-Control", "Pragma", "Expires", "Vary", "Content-Type",
                                      "Connection", "Content-Encoding", "Content-Length"}));
  EXPECT_EQ(base::GunzipDecompress(reply.body), R"({"code": 503, "message": "Timeout"})");
}

TEST_F(OperatorRoutes, PreviewAnswersFromTheBuildersResult) {
  struct Case {
    Json result;
    int status;
    std::string body;
  };
  // Case 1: an array lujson is wrapped as LineupName and ChannelList, and every channel gets
  // favorite true, even one posted false or one without the key. Case 2: an object lujson with
  // code 2107 gives status 200 and a fixed retry message in place of "wait". Case 3: code 600
  // becomes the status, with luname as the message. Case 4: the number lujson is not used and a
  // null luname gives a null message.
  const Case cases[] = {
      {{{"code", 200},
        {"lujson", Json::array({{{"channel", "3.1"}, {"name", "WISC"}, {"callsign", "WISC"}},
                                {{"channel", "27.1"}, {"favorite", false}}})},
        {"luname", "USA-OTA-53703"}},
       200,
       R"({"LineupName": "USA-OTA-53703", "ChannelList": [{"channel": "3.1", "name": "WISC", )"
       R"("callsign": "WISC", "favorite": true}, {"channel": "27.1", "favorite": true}]})"},
      {{{"code", 200}, {"lujson", {{"code", 2107}, {"message", "wait"}}}, {"luname", "LU"}},
       200,
       R"({"code": 2107, "message": "The lineup is being generated, please retry."})"},
      {{{"code", 600}, {"lujson", nullptr}, {"luname", "NO HEADEND for ZIP(99999)"}},
       600,
       R"x({"code": 600, "message": "NO HEADEND for ZIP(99999)"})x"},
      {{{"code", 404}, {"lujson", 4102}, {"luname", nullptr}},
       404,
       R"({"code": 404, "message": null})"},
  };
  size_t next = 0;
  std::vector<Json> params;
  AnswerCommands([&](const orchestration::BuildCommand& cmd) {
    params.push_back(cmd.params);
    return cases[next].result;
  });
  for (next = 0; next < std::size(cases); ++next) {
    // Each answered preview leaves the lock held, so it is given back before the next request.
    Lock().Release();
    RecordingReply reply;
    // postalcode appears twice. The params checked below show that the first value is used and is
    // passed as a bare JSON string.
    operator_ui::HandleLineupPreview(host_, Get("/lineupPreview", "postalcode=53703&postalcode=1"),
                                     reply);
    EXPECT_EQ(reply.status, cases[next].status) << next;
    EXPECT_EQ(base::GunzipDecompress(reply.body), cases[next].body) << next;
  }
  EXPECT_EQ(params.front(), Json("53703"));
}

}  // namespace
