// The recorder routes: headers, bodies, the 400/503 paths, arming of
// builds, the chunked reply, and several recorders at once.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "base/gzip.hpp"
#include "guide/dvr_routes.hpp"
#include "support/guide_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/recording_reply.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono;
using testsupport::FixtureBase;

using testsupport::RecordingReply;

// Undoes HTTP chunking; fails the test on a malformed stream.
std::string Unchunk(std::string_view s, int* chunks) {
  std::string out;
  *chunks = 0;
  for (;;) {
    const size_t eol = s.find("\r\n");
    if (eol == std::string_view::npos) {
      ADD_FAILURE() << "chunk size line missing";
      return out;
    }
    // The size line is hexadecimal, so "1a" gives 26 bytes. Text that is not hex makes stoul
    // throw, which ends the test with an error.
    const size_t n = std::stoul(std::string(s.substr(0, eol)), nullptr, 16);
    s.remove_prefix(eol + 2);
    // The zero-size chunk ends the stream. Only the closing CRLF may follow it, so any trailer or
    // extra data fails.
    if (n == 0) {
      EXPECT_EQ(s, "\r\n");
      return out;
    }
    // Only data chunks are counted, never the final zero-size one.
    ++*chunks;
    out.append(s.substr(0, n));
    EXPECT_EQ(s.substr(n, 2), "\r\n");
    s.remove_prefix(n + 2);
  }
}

// The fixture wires every RecorderRouteDeps callback to a field of its own. Tests steer the
// handlers by setting busy_, timer_running_, build_started_, now_ and settings_, and read in
// armed_ each timer the handlers ask for. GuideData starts with no channels and no schedule until
// LoadFixture is called.
class Routes : public ::testing::Test {
 protected:
  Routes() : gd_(dir_.path()) {
    // A single time-zone row, handed through to the service text and to the schedule reply, where
    // the chunked test compares it.
    settings_.TimeZones = nlohmann::ordered_json::parse(
        R"([{"StartDateTime": "2020-03-08T08:00:00Z", "EndDateTime": "2020-11-01T07:00:00Z", "Offset": "-240"}])");
    deps_.data = &gd_;
    deps_.settings = [this] { return settings_; };
    // While busy_ is set the lock cannot be taken, which stands for a build in progress.
    deps_.try_resource_lock = [this] { return !busy_.load(); };
    // Each requested delay is stored here instead of starting a real timer, so tests can count
    // armings.
    deps_.set_dvr_build_timer = [this](double s) { armed_.push_back(s); };
    deps_.dvr_timer_running = [this] { return timer_running_; };
    deps_.schedule_build_started = [this] { return build_started_; };
    deps_.now = [this] { return now_; };
  }

  // The last build is set two hours before the fixture base, an hour before the default now_.
  void LoadFixture() {
    gd_.SetChannels(std::make_shared<guide::ServiceList>(testsupport::FixtureServiceList()));
    gd_.SetSchedule(std::make_shared<guide::ProgramSchedule>(testsupport::FixtureSchedule()));
    gd_.SetLastBuiltTime(FixtureBase() - hours(2));
  }

  // The query is everything after the first '?', and is empty when there is none. The client port
  // is fixed and the IP can be chosen, so tests can act as different recorders.
  base::HttpRequest Get(const std::string& target, const std::string& ip = "192.168.1.20") {
    base::HttpRequest r;
    r.method = "GET";
    r.target = target;
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    r.query = q == std::string::npos ? "" : target.substr(q + 1);
    r.request_line = "GET " + target + " HTTP/1.1";
    r.client_ip = ip;
    r.client_port = 51000;
    return r;
  }

  RecordingReply Schedule(const std::string& query, const std::string& ip = "192.168.1.20") {
    RecordingReply reply;
    guide::HandleLinearSchedule(Get("/cmepg/linearschedule?" + query, ip), reply, deps_);
    return reply;
  }

  testsupport::TempDir dir_;
  guide::GuideData gd_;
  guide::RecorderSettings settings_;
  guide::RecorderRouteDeps deps_;
  std::atomic<bool> busy_{false};
  bool timer_running_ = false;
  bool build_started_ = false;
  std::vector<double> armed_;
  base::TimePoint now_ = FixtureBase() - hours(1);
};

// Every reply begins with these headers in this order. With appends the route's own names, because
// HeaderNames is compared as an ordered list.
const std::vector<std::string> kCommon = {"Cache-Control", "Pragma", "Expires", "Vary"};

std::vector<std::string> With(std::vector<std::string> names) {
  auto all = kCommon;
  all.insert(all.end(), names.begin(), names.end());
  return all;
}

// The postal code and query have no effect: both bodies are equal to the services text for 99999.
// The reply is not compressed and carries a Content-Length that matches the body.
TEST_F(Routes, PostalCodeAnswersTheServiceUncompressed) {
  RecordingReply a, b;
  guide::HandlePostalCode(Get("/cmepg/postalcode/53703"), a, deps_);
  guide::HandlePostalCode(Get("/cmepg/postalcode/90210?x=1"), b, deps_);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.HeaderNames(), With({"Content-Type", "Content-Length", "Connection"}));
  EXPECT_EQ(a.Header("Cache-Control"), "no-cache,no-store,must-revalidate");
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  EXPECT_EQ(a.Header("Connection"), "Close");
  EXPECT_EQ(a.Header("Content-Length"), std::to_string(a.body.size()));
  EXPECT_EQ(a.body, guide::ServicesText("", 99999, settings_.TimeZones, now_));
  EXPECT_EQ(a.body, b.body);
}

// Three states in turn: no channels and free, no channels and busy, and channels loaded.
TEST_F(Routes, ServiceDetailsBusyWithoutChannelsThenGzip) {
  testsupport::LogCapture log;
  RecordingReply none;
  // With no service list and the lock free, the reply is an error with status 503. A build is
  // armed to start in one second.
  guide::HandleServiceDetails(Get("/cmepg/servicedetails/99999"), none, deps_);
  EXPECT_TRUE(none.error_sent);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.reason, "Tovo is busy building the Schedule");
  EXPECT_EQ(armed_, std::vector<double>{1.0});
  EXPECT_TRUE(log.Mentions("MAIN:SERVICEDETAILS: No service list, Initiating build process..."));

  busy_ = true;  // a build holds the flag: nothing is armed
  RecordingReply busy;
  // When the lock is held the reply is still 503, but no second build is armed.
  guide::HandleServiceDetails(Get("/cmepg/servicedetails/99999"), busy, deps_);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(armed_.size(), 1u);

  busy_ = false;
  LoadFixture();
  RecordingReply ok;
  // With channels, the body is gzip, and unzipped it matches ServiceDetailsText for the loaded
  // list.
  guide::HandleServiceDetails(Get("/cmepg/servicedetails/99999"), ok, deps_);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.HeaderNames(),
            With({"Content-Type", "Content-Encoding", "Content-Length", "Connection"}));
  EXPECT_EQ(ok.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(ok.Header("Content-Length"), std::to_string(ok.body.size()));
  EXPECT_EQ(base::GunzipDecompress(ok.body),
            guide::ServiceDetailsText(testsupport::FixtureServiceList(), 99999, settings_.TimeZones,
                                      now_));
}

// Each bad start date must give 400 with no other effect. The first case shows the query being
// logged. A well-formed but refused date-time logs a different message from text that does not
// read as a date.
TEST_F(Routes, LinearScheduleRefusals) {
  LoadFixture();
  struct Case {
    const char* query;
    int status;
    const char* reason;
    const char* log;
  };
  const Case cases[] = {
      {"duration=240", 400, "Bad StartDate",
       "StartDate Exception (HTTP 400). Params {'duration': ['240']}\n"},
      {"startdate=&duration=240", 400, "Bad StartDate", "StartDate Exception (HTTP 400)"},
      {"startdate=yesterday&duration=240", 400, "Bad StartDate", "StartDate Exception (HTTP 400)"},
      // Starts like a date-time, then is not one (found by fuzzing).
      {"startdate=2020-05-02Ttovo5.json&duration=240", 400, "Bad StartDate",
       "StartDate Exception (HTTP 400)"},
      {"startdate=1999-12-31T23:59:59Z&duration=240", 400, "Bad StartDate",
       "MAIN:GET:linearschdule: Bad DateTime (HTTP 400). Params: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    testsupport::LogCapture log;
    const auto r = Schedule(c.query);
    EXPECT_TRUE(r.error_sent);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_TRUE(log.Mentions(c.log));
  }
  // Refusals arm nothing and record no recorder.
  EXPECT_TRUE(armed_.empty());
  EXPECT_EQ(gd_.Recorders().size(), 0u);  // nothing else happened

  // A schedule exists but a build runs: 503, nothing armed, even in progress.
  busy_ = true;
  testsupport::LogCapture log;
  const auto r = Schedule("startdate=2020-05-02T12:00:00Z&duration=240&inprogress=true");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.reason, "Tovo is busy building the Schedule");
  // The busy check wins even when the request is in progress, so no rebuild is armed.
  EXPECT_TRUE(log.Mentions("MAIN:LINSCHED: Tovo is busy rebuilding schedule! http(503)"));
  EXPECT_TRUE(armed_.empty());
}

// With no schedule and the lock free, a build is armed for one second later. Once busy, later
// requests still get 503 but arm nothing more.
TEST_F(Routes, LinearScheduleWithoutScheduleArmsABuild) {
  testsupport::LogCapture log;
  auto r = Schedule("startdate=2020-05-02T12:00:00Z&duration=240");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(armed_, std::vector<double>{1.0});
  EXPECT_TRUE(
      log.Mentions("MAIN:LINSCHED: No Schedule built, Initiating scheudule build process..."));
  busy_ = true;
  r = Schedule("startdate=2020-05-02T12:00:00Z&duration=240");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(armed_.size(), 1u);
}

// An in-progress request arms the rebuild at RebuildSecs, 82800 here, only when all of these hold:
// no timer is running, no StaticBuildTime is set, and inprogress is exactly true. Each of the
// following requests breaks one of those conditions, so the count stays at one.
TEST_F(Routes, InProgressArmsTheRebuildOnce) {
  LoadFixture();
  settings_.RebuildSecs = 82800;
  const std::string q = "startdate=2020-05-02T12:00:00Z&duration=240&inprogress=true";
  Schedule(q);
  EXPECT_EQ(armed_, std::vector<double>{82800.0});
  timer_running_ = true;
  Schedule(q);
  EXPECT_EQ(armed_.size(), 1u);
  timer_running_ = false;
  settings_.StaticBuildTime = "03:30";
  Schedule(q);
  EXPECT_EQ(armed_.size(), 1u);
  settings_.StaticBuildTime.clear();
  Schedule("startdate=2020-05-02T12:00:00Z&duration=240&inprogress=false");
  Schedule("startdate=2020-05-02T12:00:00Z&duration=240");
  EXPECT_EQ(armed_.size(), 1u);
}

// With the default settings the answer is one gzip body with a Content-Length rather than a
// chunked stream.
TEST_F(Routes, PlainReply) {
  LoadFixture();
  settings_.BarkerChan = "27.1";
  auto r = Schedule("startdate=2020-05-02T12:00:00Z&duration=240&inprogress=true");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.HeaderNames(),
            With({"Content-Type", "Content-Encoding", "Connection", "Content-Length"}));
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  const std::string text = base::GunzipDecompress(r.body);
  // The JSON is written on a single line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto msg = nlohmann::json::parse(text);
  const auto& s = msg["LinearScheduleResult"]["Schedule"];
  // The service id is 12345 until a schedule build has started, and 99999 after, as the request at
  // 462 shows.
  EXPECT_EQ(s["ServiceId"], 12345);  // no schedule build has started yet
  EXPECT_EQ(s["StartDate"], "2020-05-02T12:00:00Z");
  EXPECT_GT(s["Airings"].size(), 10u);
  // Airings on the barker channel are titled "Updated" followed by the local time of now_.
  const std::string tor = base::LocalTimeStr(now_, false, true, false, true).text;
  for (const auto& a : s["Airings"]) {
    if (a["Channel"] == "27.1") {
      EXPECT_EQ(a["Title"], "Updated " + tor);
    }
  }
  build_started_ = true;
  r = Schedule("startdate=2020-05-02T16:00:00Z&duration=240");
  EXPECT_EQ(nlohmann::json::parse(
                base::GunzipDecompress(r.body))["LinearScheduleResult"]["Schedule"]["ServiceId"],
            99999);

  // A recorder that went away: the failure is logged, the handler ends normally.
  testsupport::LogCapture log;
  RecordingReply gone;
  // Every write fails. The handler must log the broken pipe and return instead of throwing.
  gone.fail_writes = true;
  guide::HandleLinearSchedule(
      Get("/cmepg/linearschedule?startdate=2020-05-02T20:00:00Z&duration=240"), gone, deps_);
  EXPECT_TRUE(log.Mentions("MAIN:LINSCHED Socket write Exception (0 secs). Broken pipe\n"));
}

// Three four-hour windows are asked for, the first in progress. The plain answers come from
// another IP so they stay a separate recorder's run. The chunked answers must hold exactly the
// same airings inside one gzip stream.
TEST_F(Routes, ChunkedReplyIsOneGzipStreamOfTheSameAirings) {
  LoadFixture();
  // The plain answers of a run, for comparison, from another recorder.
  settings_.ChunksEnabled = false;
  std::vector<nlohmann::json> plain;
  for (int h = 0; h < 12; h += 4) {
    const auto r = Schedule(fmt::format("startdate=2020-05-02T{:02}:00:00Z&duration=240{}", 12 + h,
                                        h == 0 ? "&inprogress=true" : ""),
                            "10.0.0.7");
    plain.push_back(nlohmann::json::parse(base::GunzipDecompress(r.body)));
  }
  settings_.ChunksEnabled = true;
  testsupport::LogCapture log;
  for (int h = 0; h < 12; h += 4) {
    SCOPED_TRACE(h);
    const auto r = Schedule(fmt::format("startdate=2020-05-02T{:02}:00:00Z&duration=240{}", 12 + h,
                                        h == 0 ? "&inprogress=true" : ""));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.HeaderNames(), With({"Content-Type", "transfer-encoding", "Content-Encoding"}));
    EXPECT_EQ(r.Header("transfer-encoding"), "chunked");
    int chunks = 0;
    const std::string gz = Unchunk(r.body, &chunks);
    EXPECT_GE(chunks, 1);
    const std::string text = base::GunzipDecompress(gz);
    // The stream must close the airings list and all three enclosing objects.
    EXPECT_EQ(text.substr(text.size() - 7), "] } } }");
    const auto msg = nlohmann::json::parse(text);
    const auto& s = msg["LinearScheduleResult"]["Schedule"];
    EXPECT_EQ(s["ServiceId"], 99999);
    EXPECT_EQ(s["TimeZones"], nlohmann::json(settings_.TimeZones));  // the settings' rows here
    EXPECT_EQ(s["Airings"], plain[h / 4]["LinearScheduleResult"]["Schedule"]["Airings"]);
  }
  // The handler logs each chunk it sends, starting from chunk 1.
  EXPECT_TRUE(log.Mentions("MAIN:Chunk: 1, lslen("));
  // One answer counts as one request.
  EXPECT_EQ(gd_.Recorders().Get("192.168.1.20").run_requests, 3);
}

// EP0 runs 12:00 to 12:10, and EP1 runs 12:10 to 15:10. The pieces inside EP1 are empty, yet EP2
// at 15:10 must still be reached.
TEST_F(Routes, ChunkedReplyGoesOnPastAQuietStretch) {
  // One channel with a three-hour airing: the 30-minute pieces between its
  // start and the next airing hold nothing, yet the answer must go on.
  std::vector<guide::Airing> airings(3);
  const char* times[] = {"2020-05-02T12:00:00Z", "2020-05-02T12:10:00Z", "2020-05-02T15:10:00Z"};
  const int64_t lengths[] = {10, 180, 30};
  for (int i = 0; i < 3; ++i) {
    airings[i].ProgramId = "EP" + std::to_string(i);
    airings[i].AiringTime = times[i];
    airings[i].Duration = lengths[i];
  }
  gd_.SetSchedule(std::make_shared<guide::ProgramSchedule>(airings));
  settings_.ChunksEnabled = true;
  const auto r = Schedule("startdate=2020-05-02T12:00:00Z&duration=240&inprogress=true");
  int chunks = 0;
  const auto msg = nlohmann::json::parse(base::GunzipDecompress(Unchunk(r.body, &chunks)));
  std::vector<std::string> ids;
  for (const auto& a : msg["LinearScheduleResult"]["Schedule"]["Airings"])
    ids.push_back(a["ProgramId"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"EP0", "EP1", "EP2"}));

  // Nothing at all in the asked time: a valid message with no airings.
  const auto late = Schedule("startdate=2020-05-03T12:00:00Z&duration=240");
  const auto empty = nlohmann::json::parse(base::GunzipDecompress(Unchunk(late.body, &chunks)));
  EXPECT_EQ(empty["LinearScheduleResult"]["Schedule"]["Airings"].size(), 0u);
}

TEST_F(Routes, ThreadedRecordersWhileTheScheduleIsReplaced) {
  // The logger registry is made on first use; make it here, before the
  // threads, as the program does at start-up.
  spdlog::default_logger();
  LoadFixture();
  settings_.BarkerChan = "27.1";
  std::mutex clock_mu;
  // Four recorder threads call now and the timer callback at once, so both go through mutexes.
  deps_.now = [&] {
    std::lock_guard lk(clock_mu);
    return now_;
  };
  deps_.settings = [this] { return settings_; };
  // Every recorder's in-progress request arms the rebuild timer.
  std::mutex armed_mu;
  deps_.set_dvr_build_timer = [&](double s) {
    std::lock_guard lk(armed_mu);
    armed_.push_back(s);
  };
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  // The builder keeps swapping in fixture schedules of different sizes and moving the build time
  // until the recorders finish. Readers see schedules being replaced mid-request.
  std::thread builder([&] {
    for (int i = 0; !stop; ++i) {
      gd_.SetSchedule(std::make_shared<guide::ProgramSchedule>(
          testsupport::FixtureSchedule(FixtureBase(), 6 + i % 6)));
      gd_.SetLastBuiltTime(FixtureBase() + minutes(i));
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  std::vector<std::thread> recorders;
  // Four recorders, each with its own IP, make three runs of six two-hour windows. The first
  // window of each run is in progress, and each window is followed by a service-details request.
  for (int d = 0; d < 4; ++d) {
    recorders.emplace_back([&, d] {
      const std::string ip = "192.168.1." + std::to_string(30 + d);
      for (int run = 0; run < 3; ++run) {
        for (int h = 0; h < 12; h += 2) {
          RecordingReply r;
          const auto target =
              fmt::format("/cmepg/linearschedule?startdate=2020-05-02T{:02}:00:00Z&duration=120{}",
                          12 + h, h == 0 ? "&inprogress=true" : "");
          guide::HandleLinearSchedule(Get(target, ip), r, deps_);
          // Each answer must hold only its own window. ISO strings in a fixed Z form sort like
          // times, so a string compare checks that.
          if (r.status == 200) {
            // Each answer is whole and holds only its own window.
            const auto msg = nlohmann::json::parse(base::GunzipDecompress(r.body));
            const auto& s = msg["LinearScheduleResult"]["Schedule"];
            EXPECT_EQ(s["StartDate"], fmt::format("2020-05-02T{:02}:00:00Z", 12 + h));
            for (const auto& a : s["Airings"]) {
              EXPECT_LT(a["AiringTime"].get<std::string>(),
                        fmt::format("2020-05-02T{:02}:00:00Z", 14 + h));
            }
            ++answered;
          }
          RecordingReply details;
          guide::HandleServiceDetails(Get("/cmepg/servicedetails/99999", ip), details, deps_);
          EXPECT_EQ(details.status, 200);
        }
      }
    });
  }
  // A status reader walks the current schedule and the recorder states the whole time, while both
  // are being replaced.
  std::thread status([&] {
    while (!stop) {
      (void)gd_.RecorderStatus(0, FixtureBase());
      (void)gd_.SavedRecorderStates();
      const auto sched = gd_.Schedule();
      for (size_t i = 0; i < sched->size(); ++i) (void)gd_.AiringAsShown(*sched, i);
    }
  });
  for (auto& t : recorders) t.join();
  // The builder and reader stop only after every recorder thread has finished.
  stop = true;
  builder.join();
  status.join();
  // Every request must be answered: 4 recorders × 3 runs × 6 windows = 72. There must be exactly
  // one recorder entry per IP.
  EXPECT_EQ(answered.load(), 4 * 3 * 6);
  EXPECT_EQ(gd_.Recorders().size(), 4u);
}

}  // namespace
