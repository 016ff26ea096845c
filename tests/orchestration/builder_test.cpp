// The Builder: command rules, the busy flag, the abort flush, the web-server
// restart handshake and the rules that follow every schedule build.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "orchestration/builder.hpp"
#include "orchestration/orch_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using orchestration::BuildCommand;
using orchestration::Builder;
using orchestration::InitState;
using orchtest::FakeClock;
using orchtest::FakeHost;
using orchtest::Json;
using orchtest::LogCapture;
using orchtest::WaitUntil;

// The options give no pause between passes, a sleep that returns at once, and a 2 s limit on
// waiting for the web server to bind again.
orchestration::BuilderOptions FastOptions() {
  orchestration::BuilderOptions o;
  o.pass_pause = 0ms;
  o.webserver_wait = 2000ms;
  o.sleep = [](std::chrono::duration<double>) {};
  return o;
}

// Each test gets its own Builder, which is not started here; a test must call Start before any
// queued command runs.
class BuilderFixture : public ::testing::Test {
 protected:
  // Puts one command and waits until the Builder has run it and dropped the flag.
  void RunAll() {
    // WaitIdle only shows that the queue drained. The flag check then waits for the Builder to
    // drop the busy flag after its last command.
    ASSERT_TRUE(builder.Queue().WaitIdle(5000ms));
    ASSERT_TRUE(WaitUntil([&] { return !builder.BusyFlag().IsHeld(); }));
  }
  // Wraps a command name and its optional JSON parameters in a BuildCommand and queues it, without
  // touching the busy flag.
  void Put(const char* command, Json params = nullptr) {
    BuildCommand c;
    c.command = command;
    c.params = std::move(params);
    builder.Queue().Put(std::move(c));
  }

  LogCapture log;
  FakeHost host;
  FakeClock clock;
  orchestration::WebServerControl web;
  Builder builder{host, web, clock, FastOptions()};
};

// --- The timed build step's batch -----------------------------------------

struct BatchCase {
  const char* name;
  // The ready state set before the timed build.
  InitState start;
  // The value the host's web self-test returns; anything but 0 counts as a failed test.
  int self_test;
  // When false, the token request answers with an error.
  bool login_ok;
  // The argument passed to RunTimedBuild.
  bool schedule;
  // The command names the timed build must leave queued, in order.
  std::vector<std::string> expected;
  InitState after;
};

class TimerBuildBatch : public ::testing::TestWithParam<BatchCase> {};

// RunTimedBuild is called without Start, so its batch stays in the queue to be checked. It still
// does the init steps itself, which moves the ready state.
TEST_P(TimerBuildBatch, QueuesMissingStepsInOrder) {
  const BatchCase& c = GetParam();
  LogCapture log;
  FakeHost host;
  FakeClock clock;
  host.update_msg = "There is a new version(1.41) of Tovo at http://x";
  host.web_test = c.self_test;
  if (!c.login_ok) host.token = {401, 4003, "Invalid password"};
  orchestration::WebServerControl web;
  Builder builder(host, web, clock, FastOptions());
  builder.SetReadyState(c.start);

  builder.RunTimedBuild(c.schedule);

  EXPECT_EQ(builder.Queue().Commands(), c.expected);
  EXPECT_EQ(builder.ReadyState(), c.after);
  // The flag stays held for the Builder to drop.
  EXPECT_TRUE(builder.BusyFlag().IsHeld());
  // AddRemove must carry both configured lineups, and Schedule must carry the update message the
  // host reported.
  for (const auto& cmd : builder.Queue().Snapshot()) {
    if (cmd.command == "AddRemove") {
      EXPECT_EQ(cmd.params, Json::array({"USA-OTA-12345", "USA-OTA-54321"}));
    }
    if (cmd.command == "Schedule") {
      EXPECT_EQ(cmd.params, host.update_msg);
    }
  }
  if (c.self_test != 0) {
    EXPECT_TRUE(
        log.HasWarning("****** THRD:DoTimerBuild: Tovo WebServer is not responding!  ******"));
    EXPECT_TRUE(log.HasWarning("THRD:DoTimerBuild: Queuing WebServer Restart."));
  }
  if (!c.login_ok) {
    EXPECT_TRUE(log.HasWarning("THRD:DoTimerBuild:INIT: SD_LOGIN Error(4404) Invalid password"));
  }
  // Every case runs the self-test against the configured address and port.
  EXPECT_TRUE(log.Has("THRD:BUILDER: Testing Tovo Webserver at 192.168.1.20:80"));
}

// The rows show which steps are skipped. From kNotReady with a good login the batch is AddRemove,
// Services, Schedule, and a failed self-test puts WebServer in front. A failed login leaves only
// Schedule and stops at kVendorServer. Without a schedule the batch ends in ReleaseLock. From
// kServicesReady only Schedule is needed, and from kLineupsSynced AddRemove is skipped.
INSTANTIATE_TEST_SUITE_P(Cases, TimerBuildBatch,
                         ::testing::Values(BatchCase{"AfterReset",
                                                     InitState::kNotReady,
                                                     0,
                                                     true,
                                                     true,
                                                     {"AddRemove", "Services", "Schedule"},
                                                     InitState::kSignedIn},
                                           BatchCase{
                                               "SelfTestFails",
                                               InitState::kNotReady,
                                               -1,
                                               true,
                                               true,
                                               {"WebServer", "AddRemove", "Services", "Schedule"},
                                               InitState::kSignedIn},
                                           BatchCase{"LoginFails",
                                                     InitState::kNotReady,
                                                     0,
                                                     false,
                                                     true,
                                                     {"Schedule"},
                                                     InitState::kVendorServer},
                                           BatchCase{"NoSchedule",
                                                     InitState::kNotReady,
                                                     0,
                                                     true,
                                                     false,
                                                     {"AddRemove", "Services", "ReleaseLock"},
                                                     InitState::kSignedIn},
                                           BatchCase{"ServicesReady",
                                                     InitState::kServicesReady,
                                                     0,
                                                     true,
                                                     true,
                                                     {"Schedule"},
                                                     InitState::kServicesReady},
                                           BatchCase{"LineupsReady",
                                                     InitState::kLineupsSynced,
                                                     -2,
                                                     true,
                                                     true,
                                                     {"WebServer", "Services", "Schedule"},
                                                     InitState::kLineupsSynced}),
                         [](const auto& info) { return std::string(info.param.name); });

// From kSignedIn neither the vendor-server init nor a token request happens, and the update check
// is the first host call.
TEST(TimerBuild, InitialisesVendorServerAndTokenOnlyWhenBelowTheirState) {
  LogCapture log;
  FakeHost host;
  FakeClock clock;
  orchestration::WebServerControl web;
  Builder builder(host, web, clock, FastOptions());
  builder.SetReadyState(InitState::kSignedIn);
  builder.RunTimedBuild(true);
  for (const auto& call : host.Calls()) {
    EXPECT_NE(call, "CMInitAltServer");
    EXPECT_EQ(call.rfind("GetToken", 0), std::string::npos);
  }
  EXPECT_EQ(host.Calls().front(), "CheckForTovoUpdate THRD:BUILDER:");
}

// --- Commands on the running Builder ---------------------------------------

TEST_F(BuilderFixture, BuilderThreadedFullBuildAfterReset) {
  host.update_msg = "note";
  // A full run from reset on a running Builder. Lineups, services, schedule and then the name
  // service run in that order, and the schedule update receives the host's update message.
  builder.Start();
  builder.RunTimedBuild(true);
  RunAll();

  EXPECT_EQ(builder.ReadyState(), InitState::kScheduleReady);
  EXPECT_EQ(builder.LastBuildResult(), 0);
  const auto calls = host.Calls();
  // Gives the index of a call in the recorded list, or the list size when the call is absent, so a
  // missing call sorts after every present one.
  auto pos = [&](const std::string& what) {
    return std::find(calls.begin(), calls.end(), what) - calls.begin();
  };
  EXPECT_LT(pos("AddDeleteLineups"), pos("BuildServicesList 99999 tok-123"));
  EXPECT_LT(pos("BuildServicesList 99999 tok-123"), pos("BuildLinearSchedule"));
  EXPECT_LT(pos("BuildLinearSchedule"), pos("DnsStart"));
  EXPECT_EQ(host.lineups_asked.at(0), (std::vector<std::string>{"USA-OTA-12345", "USA-OTA-54321"}));
  EXPECT_EQ(host.schedule_updates.at(0), "note");
  EXPECT_EQ(host.dns_starts.at(0), "0.0.0.0 192.168.1.20");
  // A good build arms the watchdog a day ahead.
  EXPECT_TRUE(builder.WatchdogTimerAlive());
  EXPECT_FALSE(builder.DvrBuildTimerAlive());
  EXPECT_EQ(builder.ExpectedBuildTime(), clock.Now() + 86400s + 10s);
  // Once the queue is empty, the Builder logs that it releases the flag.
  EXPECT_TRUE(log.Has("THRD:BUILDER: Queue is Empty, releasing SDResourceLock\n"));
  EXPECT_TRUE(log.Has("THRD:BUILDER: ReadyState(InitState.SCHEDL_RDY)"));
  EXPECT_TRUE(host.Alerts().empty());
}

// A failed self-test with a bound server must stop the server exactly once, wait for it to bind
// again, and only then run the batch. The stop hook counts the stops.
TEST_F(BuilderFixture, BuilderThreadedFailedSelfTestRestartsWebServerBeforeBuilding) {
  host.web_test = -1;
  web.SetBound(true);
  std::atomic<int> stops{0};
  web.SetStopHook([&] { stops++; });
  // A stand-in for the serve loop: when its server was stopped for a
  // restart, binds again and sets the event.
  std::atomic<bool> rebound{false};
  // The loop checks every 1 ms and acts once. After a stop, it takes the restart request and sets
  // the reset event that the Builder waits on.
  std::jthread loop([&](std::stop_token st) {
    while (!st.stop_requested()) {
      if (stops.load() > 0 && !rebound && web.TakeRestartRequest()) {
        rebound = true;
        web.ResetEvent().Set();
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  builder.Start();
  builder.RunTimedBuild(true);
  RunAll();
  EXPECT_TRUE(rebound.load());
  EXPECT_EQ(stops.load(), 1);
  const auto lines = log.Lines();
  // Gives the index of a log line, so the restart can be shown to be logged and waited for before
  // AddRemove runs.
  auto at = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) - lines.begin();
  };
  EXPECT_LT(at("THRD:BUILDER: Restarting Webserver..."),
            at("THRD:BUILDER: Waitingfor Webserver to Restart"));
  EXPECT_LT(at("THRD:BUILDER: Waitingfor Webserver to Restart"),
            at("THRD:BUILDER: Command is AddRemove"));
  EXPECT_EQ(builder.ReadyState(), InitState::kScheduleReady);
}

// The test holds the flag itself, so RunAll also proves the Builder drops it. With a token error,
// Preview gets no answer: its event stays unset and its result null. LastBuildResult keeps the
// HTTP status 200, and the lineup preview is never asked for.
TEST_F(BuilderFixture, BuilderThreadedPreviewWithFailedTokenSetsNoEvent) {
  host.token = {200, 4003, "Invalid user"};
  builder.Start();
  ASSERT_TRUE(builder.BusyFlag().TryAcquire());
  BuildCommand preview = BuildCommand::WithReply("Preview", "12345");
  builder.Queue().Put(preview);
  RunAll();
  EXPECT_FALSE(preview.done->IsSet());
  EXPECT_TRUE(preview.result->is_null());
  EXPECT_TRUE(log.HasWarning("THRD:BUILDER:cmd(Preview) GetToken Error(4203) Invalid user"));
  EXPECT_EQ(builder.LastBuildResult(), 200);
  for (const auto& call : host.Calls()) {
    EXPECT_EQ(call.rfind("LineupPreview", 0), std::string::npos);
  }
}

// With a good token, Preview fills the caller's result with the code, the lineup JSON and its
// name, then sets done.
TEST_F(BuilderFixture, BuilderThreadedPreviewAnswersItsCaller) {
  builder.Start();
  ASSERT_TRUE(builder.BusyFlag().TryAcquire());
  BuildCommand preview = BuildCommand::WithReply("Preview", "12345");
  builder.Queue().Put(preview);
  ASSERT_TRUE(preview.done->Wait(5000ms));
  EXPECT_EQ(*preview.result,
            (Json{{"code", 200}, {"lujson", Json::object()}, {"luname", "USA-OTA-12345"}}));
  RunAll();
  EXPECT_TRUE(log.Has("THRD:BUILDER:Preview: Setting callers Event flag."));
}

// An exception from the preview call is logged with its message and leaves done unset, so the
// caller has to time out on its own.
TEST_F(BuilderFixture, BuilderThreadedPreviewExceptionLeavesCallerWaiting) {
  host.preview_throws = true;
  builder.Start();
  BuildCommand preview = BuildCommand::WithReply("Preview", "12345");
  builder.Queue().Put(preview);
  RunAll();
  EXPECT_FALSE(preview.done->IsSet());
  EXPECT_TRUE(log.HasWarning("THRD:BUILDER: Build Preview Exception occurred! "));
  EXPECT_TRUE(log.Mentions("preview broke"));
}

// The first Login posts a wrong hash and still gets an answer: an error code with the service's
// text. The second Login gets 200 and the token.
TEST_F(BuilderFixture, BuilderThreadedLoginWithWrongCredentialsStillAnswers) {
  host.token_fn = [](const std::string& user, const std::string& pw) -> orchestration::TokenReply {
    if (user == "newuser" && pw == "goodhash") return {200, 0, "tok"};
    return {200, 4003, "Invalid username or token"};
  };
  builder.Start();
  BuildCommand login = BuildCommand::WithReply("Login", Json{{"un", "newuser"}, {"pw", "badhash"}});
  builder.Queue().Put(login);
  ASSERT_TRUE(login.done->Wait(5000ms));
  EXPECT_EQ(*login.result, (Json{{"code", 4203}, {"errj", "Invalid username or token"}}));

  BuildCommand good = BuildCommand::WithReply("Login", Json{{"un", "newuser"}, {"pw", "goodhash"}});
  builder.Queue().Put(good);
  ASSERT_TRUE(good.done->Wait(5000ms));
  EXPECT_EQ(*good.result, (Json{{"code", 200}, {"errj", "tok"}}));
  // The posted credentials are used, not the stored ones.
  EXPECT_EQ(host.Calls().at(0), "GetToken newuser");
}

TEST_F(BuilderFixture, BuilderThreadedAbortFlushesQueueAndReleasesFlag) {
  // The schedule build runs until the abort event is set, as a real one
  // stops at its next station.
  std::atomic<bool> building{false};
  // The schedule build flags that it began, then spins until the abort event is set, and returns
  // the abort error code.
  host.schedule_fn = [&](const orchestration::SyncEvent& abort) {
    building = true;
    while (!abort.IsSet()) std::this_thread::sleep_for(1ms);
    return static_cast<int>(orchestration::BuildError::kAbortEvent);
  };
  // Starting at kServicesReady lets Schedule build at once. The test holds the flag, so the
  // Builder must release it after the flush.
  builder.SetReadyState(InitState::kServicesReady);
  builder.Start();
  ASSERT_TRUE(builder.BusyFlag().TryAcquire());
  Put("Schedule");
  Put("Services");
  BuildCommand preview = BuildCommand::WithReply("Preview", "12345");
  builder.Queue().Put(preview);
  ASSERT_TRUE(WaitUntil([&] { return building.load(); }));

  // Setting the abort ends the running Schedule. The Builder then flushes Services and Preview,
  // clears the event and drops the flag.
  builder.AbortEvent().Set();
  RunAll();

  EXPECT_TRUE(log.Has("THRD:BUILDER: Abort Request. Flushing Command Queue."));
  EXPECT_FALSE(builder.AbortEvent().IsSet());
  EXPECT_TRUE(builder.Queue().Empty());
  EXPECT_FALSE(preview.done->IsSet());
  for (const auto& call : host.Calls()) {
    EXPECT_EQ(call.rfind("BuildServicesList", 0), std::string::npos);
    EXPECT_NE(call, "LineupPreview 12345");
    // No name-service start while the abort was pending.
    EXPECT_NE(call, "DnsStart");
  }
  // An aborted build takes the retry path.
  EXPECT_TRUE(builder.DvrBuildTimerAlive());
  EXPECT_TRUE(
      log.HasWarning("THRD:BUILDER: Build did not Complete. Error(BuildError.AbortEvent)! )"));
  // Exactly one alert is raised, starting with the abort error and the retry time.
  ASSERT_EQ(host.Alerts().size(), 1u);
  EXPECT_EQ(
      host.Alerts()[0].rfind("Build Did Not Complete(BuildError.AbortEvent)!  Retrying at ", 0),
      0u);
}

struct AfterScheduleCase {
  const char* name;
  InitState start;
  // Whether a schedule file exists before the build.
  bool schedule_before;
  // Whether one exists after the build.
  bool exists_after;
  int result;  // BuildError returned by the build
  // Makes the schedule build throw instead of returning.
  bool throws;
  const char* before;  // command run before "Schedule" (or "")
  // The status the lineup add/delete call answers with.
  int add_delete_status;
  const char* alert_status;  // nullptr: no alert expected
  InitState after;
  // Makes every token request throw.
  bool token_throws = false;
};

class AfterSchedule : public ::testing::TestWithParam<AfterScheduleCase> {};

// Each case runs an optional command and then Schedule. A failure arms the DVR retry 1200 s ahead
// (expected at +1210 s) and raises one alert naming the error. A success arms the watchdog and
// raises no alert.
TEST_P(AfterSchedule, ArmsWatchdogOrRetry) {
  const AfterScheduleCase& c = GetParam();
  LogCapture log;
  FakeHost host;
  FakeClock clock;
  host.schedule_exists = c.schedule_before;
  host.schedule_exists_after_build = c.exists_after;
  host.schedule_throws = c.throws;
  host.add_delete_status = c.add_delete_status;
  host.schedule_fn = [r = c.result](const orchestration::SyncEvent&) { return r; };
  if (c.token_throws) {
    host.token_fn = [](const std::string&, const std::string&) -> orchestration::TokenReply {
      throw std::runtime_error("connection reset");
    };
  }
  orchestration::WebServerControl web;
  Builder builder(host, web, clock, FastOptions());
  builder.SetReadyState(c.start);
  builder.Start();
  // c.before is never null; an empty string means no command runs before Schedule.
  if (*c.before) {
    BuildCommand b;
    b.command = c.before;
    b.params = Json::array({"USA-OTA-12345"});
    builder.Queue().Put(std::move(b));
  }
  BuildCommand s;
  s.command = "Schedule";
  s.params = "";
  builder.Queue().Put(std::move(s));
  ASSERT_TRUE(builder.Queue().WaitIdle(5000ms));

  EXPECT_EQ(builder.ReadyState(), c.after);
  if (c.alert_status) {
    EXPECT_TRUE(builder.DvrBuildTimerAlive());
    EXPECT_FALSE(builder.WatchdogTimerAlive());
    EXPECT_EQ(builder.ExpectedBuildTime(), clock.Now() + 1200s + 10s);
    const std::string due = builder.NextBuildTimeStr();
    EXPECT_TRUE(log.Has("THRD:BUILDER: BUILD FAILED. Retrying at " + due));
    ASSERT_EQ(host.Alerts().size(), 1u);
    // The alert joins the error, the retry time and a fixed tail.
    EXPECT_EQ(host.Alerts()[0], std::string("Build Did Not Complete(") + c.alert_status +
                                    ")!  Retrying at " + due + ".\r\n .||");
  } else {
    EXPECT_TRUE(builder.WatchdogTimerAlive());
    EXPECT_FALSE(builder.DvrBuildTimerAlive());
    EXPECT_TRUE(host.Alerts().empty());
  }
}

// A zero result without a file still alerts as BuildError.Success and ends at kScheduleNotReady. A
// failed fetch with a file kept keeps kScheduleReady but still alerts. An exception alerts as
// "100". Schedule from kLineupsSynced alerts with BuildError.NoServiceList whatever is on disk.
INSTANTIATE_TEST_SUITE_P(
    BuilderThreaded, AfterSchedule,
    ::testing::Values(
        AfterScheduleCase{"Good", InitState::kServicesReady, false, true, 0, false, "", 200,
                          nullptr, InitState::kScheduleReady},
        AfterScheduleCase{"TooEarlyAfterAddRemove", InitState::kSignedIn, false, false, 0, false,
                          "AddRemove", 200, "BuildError.NoServiceList", InitState::kLineupsSynced},
        AfterScheduleCase{"SuccessButNoSchedule", InitState::kServicesReady, false, false, 0, false,
                          "", 200, "BuildError.Success", InitState::kScheduleNotReady},
        AfterScheduleCase{"FetchFailedOldScheduleKept", InitState::kServicesReady, true, true, 30,
                          false, "", 200, "BuildError.GetPrgSchedule", InitState::kScheduleReady},
        AfterScheduleCase{"Exception", InitState::kServicesReady, true, true, 0, true, "", 200,
                          "100", InitState::kScheduleNotReady},
        // Not built at all, with yesterday's schedule on disk: still a failure.
        AfterScheduleCase{"SkippedWithScheduleOnDisk", InitState::kLineupsSynced, true, true, 0,
                          false, "", 200, "BuildError.NoServiceList", InitState::kLineupsSynced},
        AfterScheduleCase{"TokenRequestThrows", InitState::kServicesReady, true, true, 0, false, "",
                          200, "100", InitState::kServicesReady, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A token reply with a null message logs "None". LastBuildResult keeps the HTTP status 200, which
// also names the alert, and a retry is armed.
TEST_F(BuilderFixture, BuilderThreadedScheduleWithFailedTokenRetries) {
  host.token = {0, 1984, nullptr};
  builder.SetReadyState(InitState::kServicesReady);
  builder.Start();
  Put("Schedule", "");
  RunAll();
  EXPECT_TRUE(log.HasWarning("THRD:BUILDER:cmd(Schedule) GetToken Error(1984) None"));
  EXPECT_EQ(builder.LastBuildResult(), 200);
  EXPECT_TRUE(builder.DvrBuildTimerAlive());
  ASSERT_EQ(host.Alerts().size(), 1u);
  EXPECT_EQ(host.Alerts()[0].rfind("Build Did Not Complete(200)!", 0), 0u);
}

// Three good schedule builds give one save, made on the second build, and the counter ends at 1
// after the third.
TEST_F(BuilderFixture, BuilderThreadedAutoSaveEverySecondGoodBuild) {
  builder.SetReadyState(InitState::kServicesReady);
  builder.Start();
  for (int i = 0; i < 3; ++i) Put("Schedule", "");
  RunAll();
  EXPECT_EQ(host.Saves(), 1);
  EXPECT_EQ(builder.AutoSaveCounter(), 1);
  EXPECT_EQ(log.CountContaining("THRD:BUILDER: Auto-Saving config settings..."), 1);
}

TEST_F(BuilderFixture, BuilderThreadedDnsStartQueuedOnlyWhenWantedAndStopped) {
  struct Case {
    bool wanted;
    bool running;
    InitState ready;
    size_t stops;
    size_t starts;
  };
  // A schedule build stops a running name service first, so it is started
  // again afterwards; a "Schedule" that cannot build leaves it running.
  for (const Case c : {Case{true, false, InitState::kServicesReady, 0, 1},
                       Case{true, true, InitState::kServicesReady, 1, 1},
                       Case{true, true, InitState::kSignedIn, 0, 0},
                       Case{false, false, InitState::kServicesReady, 0, 0}}) {
    LogCapture log;
    FakeHost host;
    FakeClock clock;
    // Each case gets its own host and Builder, so the stop and start lists start empty.
    host.settings["TovoDoesDNS"] = c.wanted;
    host.dns_alive = c.running;
    host.schedule_exists = true;
    orchestration::WebServerControl web;
    Builder builder(host, web, clock, FastOptions());
    builder.SetReadyState(c.ready);
    builder.Start();
    BuildCommand s;
    s.command = "Schedule";
    builder.Queue().Put(std::move(s));
    ASSERT_TRUE(builder.Queue().WaitIdle(5000ms));
    EXPECT_EQ(host.dns_stops.size(), c.stops);
    if (c.stops) {
      EXPECT_EQ(host.dns_stops[0], "THRD:BUILDER:Tovo DNS disabled during Schedule Build...");
      EXPECT_TRUE(log.Has("THRD:BUILDER: Suspending Tovo DNS during Schedule Build..."));
    }
    EXPECT_EQ(host.dns_starts.size(), c.starts)
        << "wanted=" << c.wanted << " running=" << c.running;
  }
}

TEST_F(BuilderFixture, BuilderThreadedDnsStartFindsMissingAddress) {
  host.settings["Tovo_IP"] = nullptr;
  host.network_ip = "10.0.0.7";
  builder.Start();
  Put("DnsStart");
  RunAll();
  EXPECT_EQ(host.dns_starts, (std::vector<std::string>{"0.0.0.0 10.0.0.7"}));
  EXPECT_EQ(host.Settings()["Tovo_IP"], "10.0.0.7");
  EXPECT_TRUE(log.Has("THRD:BUILDER:DNS: Tovo Discovered IP = 10.0.0.7"));

  // With an empty setting and no network address, nothing starts and the setting ends null. The
  // test expects the no-connection message twice for this one command.
  host.SetSetting("Tovo_IP", "");
  {
    // network_ip is changed under the host's mutex, since the running Builder thread may read it.
    std::lock_guard lock(host.mu);
    host.network_ip.reset();
  }
  log.Clear();
  Put("DnsStart");
  RunAll();
  EXPECT_EQ(host.dns_starts.size(), 1u);
  EXPECT_TRUE(host.Settings()["Tovo_IP"].is_null());
  EXPECT_EQ(log.CountContaining(
                "Computer does not appear to have an Ethernet connection, cant start DNS"),
            2);
}

// With SaveJson on, Services writes the lineup JSON, clears UpdateIconCache and saves the settings
// once.
TEST_F(BuilderFixture, BuilderThreadedServicesSavesLineupFileAndClearsIconFlag) {
  host.settings["SaveJson"] = true;
  host.settings["UpdateIconCache"] = true;
  builder.SetReadyState(InitState::kLineupsSynced);
  builder.Start();
  Put("Services");
  RunAll();
  EXPECT_EQ(builder.ReadyState(), InitState::kServicesReady);
  EXPECT_EQ(host.written_lineup, "{\"ServiceId\": 99999}");
  EXPECT_EQ(host.Settings()["UpdateIconCache"], false);
  EXPECT_EQ(host.Saves(), 1);

  // A failed channel-list build (or file) leaves the ready state.
  builder.SetReadyState(InitState::kLineupsSynced);
  host.write_lineup_ok = false;
  Put("Services");
  RunAll();
  EXPECT_EQ(builder.ReadyState(), InitState::kLineupsSynced);
  EXPECT_TRUE(log.HasWarning("THRD:BUILDER: Build Service Lineup Exception occurred!"));

  // Below kLineupsSynced, Services refuses and names the current state.
  builder.SetReadyState(InitState::kSignedIn);
  Put("Services");
  RunAll();
  EXPECT_TRUE(
      log.HasWarning("THRD:BUILDER: Can't Build Service Lineup! ReadyState(InitState.SD_LOGIN)"));
}

// A 400 from the lineup call leaves kSignedIn and stores 400 as LastBuildResult. An exception is
// logged but leaves that result as it was.
TEST_F(BuilderFixture, BuilderThreadedAddRemoveRules) {
  host.add_delete_status = 400;
  builder.SetReadyState(InitState::kSignedIn);
  builder.Start();
  Put("AddRemove", Json::array({"USA-OTA-12345"}));
  RunAll();
  EXPECT_EQ(builder.ReadyState(), InitState::kSignedIn);
  EXPECT_EQ(builder.LastBuildResult(), 400);
  EXPECT_TRUE(log.HasWarning("THRD:BUILDER: BuildAddRemove failure (400)! )"));

  host.add_delete_throws = true;
  Put("AddRemove", Json::array({"USA-OTA-12345"}));
  RunAll();
  EXPECT_TRUE(log.HasWarning("THRD:BUILDER: BuildAddRemove Lineup Exception occurred! "));
  EXPECT_EQ(builder.LastBuildResult(), 400);

  // With lineup checks off the service is not asked.
  builder.SetVerifyLineups(false);
  const auto asked = host.lineups_asked.size();
  Put("AddRemove", Json::array({"USA-OTA-12345"}));
  RunAll();
  EXPECT_EQ(builder.ReadyState(), InitState::kLineupsSynced);
  EXPECT_EQ(host.lineups_asked.size(), asked);
}

// InitWOBuild reaches kServicesReady through the timed-build steps without building a schedule.
TEST_F(BuilderFixture, BuilderThreadedInitWithoutBuildRunsOnTheBuilder) {
  builder.Start();
  Put("InitWOBuild");
  RunAll();
  EXPECT_EQ(builder.ReadyState(), InitState::kServicesReady);
  EXPECT_TRUE(log.Has("THRD:DoTimerBuild: Skipping Build, Queing Release."));
  for (const auto& call : host.Calls()) {
    EXPECT_NE(call, "BuildLinearSchedule");
  }
}

// The timed build's web-server restart goes into the queue before the token
// request, which can take minutes while the guide-data service is down.
TEST(TimerBuild, WebServerRestartIsQueuedBeforeTheSlowSteps) {
  LogCapture log;
  FakeHost host;
  FakeClock clock;
  host.web_test = -1;
  orchestration::WebServerControl web;
  Builder builder(host, web, clock, FastOptions());
  std::vector<std::string> queued_at_token;
  // The hook records the queue at the moment of the token request; only WebServer may be in it
  // then.
  host.token_fn = [&](const std::string&, const std::string&) {
    queued_at_token = builder.Queue().Commands();
    return orchestration::TokenReply{200, 0, "tok"};
  };
  builder.RunTimedBuild(true);
  EXPECT_EQ(queued_at_token, std::vector<std::string>{"WebServer"});
}

// A timed build that fails on the way still sends its schedule command, whose
// failure arms the retry and the alert.
TEST(BuilderThreaded, TimedBuildExceptionStillArmsARetry) {
  // This host's update check always throws, which makes RunTimedBuild fail right after it begins.
  class ThrowingUpdateHost : public FakeHost {
   public:
    std::string CheckForUpdate(const std::string&) override {
      throw std::runtime_error("update site unreachable");
    }
  };
  LogCapture log;
  ThrowingUpdateHost host;
  FakeClock clock;
  orchestration::WebServerControl web;
  Builder builder(host, web, clock, FastOptions());
  builder.RunTimedBuild(true);
  // After the exception the batch holds only Schedule and ReleaseLock. Run on the Builder,
  // Schedule fails for lack of a service list and arms the retry.
  EXPECT_EQ(builder.Queue().Commands(), (std::vector<std::string>{"Schedule", "ReleaseLock"}));
  EXPECT_TRUE(log.HasWarning("THRD:DoTimerBuild: Exception occurred! update site unreachable"));
  builder.Start();
  ASSERT_TRUE(builder.Queue().WaitIdle(5000ms));
  EXPECT_TRUE(builder.DvrBuildTimerAlive());
  ASSERT_EQ(host.Alerts().size(), 1u);
  EXPECT_EQ(host.Alerts()[0].rfind("Build Did Not Complete(BuildError.NoServiceList)!", 0), 0u);
}

// A settings save asks for an abort while the timed build still works on its
// batch: the abort waits for that batch and drops it, instead of being used up
// on an empty queue.
TEST(BuilderThreaded, AbortWaitsForTheOpenBatch) {
  LogCapture log;
  FakeHost host;
  FakeClock clock;
  orchestration::WebServerControl web;
  orchestration::BuilderOptions options = FastOptions();
  options.sleep = nullptr;  // the abort is waited for in real time
  Builder builder(host, web, clock, options);
  std::atomic<bool> in_token{false};
  std::atomic<bool> answer{false};
  // The token request blocks until answer is set, keeping the timed build inside its batch while
  // the abort is asked for.
  host.token_fn = [&](const std::string&, const std::string&) {
    in_token = true;
    while (!answer) std::this_thread::sleep_for(1ms);
    return orchestration::TokenReply{200, 0, "tok"};
  };
  builder.Start();
  std::thread timed([&] { builder.RunTimedBuild(true); });
  ASSERT_TRUE(WaitUntil([&] { return in_token.load(); }));
  std::atomic<bool> stopped{false};
  // StopRunningBuild runs on its own thread, because it waits for the flag that the timed build
  // holds.
  std::thread save([&] { stopped = builder.StopRunningBuild("busy", {0ms, 50, 100ms}); });
  ASSERT_TRUE(WaitUntil([&] { return builder.AbortEvent().IsSet(); }));
  // Let the idle Builder pass over the abort a few times.
  std::this_thread::sleep_for(600ms);
  // Answering the token lets the timed build queue its batch. The pending abort then flushes that
  // batch, so StopRunningBuild gets the flag.
  answer = true;
  timed.join();
  save.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_TRUE(log.Has("THRD:BUILDER: Abort Request. Flushing Command Queue."));
  for (const auto& call : host.Calls()) {
    EXPECT_NE(call, "AddDeleteLineups");
    EXPECT_NE(call, "BuildLinearSchedule");
  }
}

// A failure outside the guarded steps does not end the Builder.
class ThrowingTokenHost : public FakeHost {
 public:
  // Throws on the first call only: exchange clears throw_next and returns its old value, and later
  // calls go to FakeHost.
  orchestration::TokenReply GetToken(const std::string& u, const std::string& p,
                                     const std::string& d) override {
    if (throw_next.exchange(false)) throw std::runtime_error("socket exploded");
    return FakeHost::GetToken(u, p, d);
  }
  std::atomic<bool> throw_next{true};
};

// The first Login hits the throw and never gets an answer. The second one is answered, showing
// that the thread carried on.
TEST(BuilderThreaded, SurvivesAnyException) {
  LogCapture log;
  ThrowingTokenHost host;
  FakeClock clock;
  orchestration::WebServerControl web;
  Builder builder(host, web, clock, FastOptions());
  builder.Start();
  BuildCommand first = BuildCommand::WithReply("Login", Json{{"un", "a"}, {"pw", "b"}});
  BuildCommand second = BuildCommand::WithReply("Login", Json{{"un", "a"}, {"pw", "b"}});
  builder.Queue().Put(first);
  builder.Queue().Put(second);
  ASSERT_TRUE(second.done->Wait(5000ms));
  EXPECT_FALSE(first.done->IsSet());
  EXPECT_TRUE(log.Mentions("socket exploded"));
  EXPECT_TRUE(builder.Alive());
}

// Making sure no build runs: the flag at once, or the running build asked to
// stop (the abort event set while waiting) and the flag tried again.
TEST(Builder, StopRunningBuildAsksAndWaits) {
  struct Case {
    const char* name;
    bool held;
    int release_at_pause;  // the pause after which the build stops; never when zero
    bool stopped;
    // The expected pause lengths, in seconds.
    std::vector<double> pauses;
  };
  const Case cases[] = {
      {"idle", false, 0, true, {}},
      {"stops", true, 3, true, {1, 1, 1}},
      {"never stops", true, 0, false, {1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    FakeHost host;
    FakeClock clock;
    orchestration::WebServerControl web;
    std::vector<double> pauses;
    // Stays true only if the abort event was set at every pause.
    bool abort_seen = true;
    orchestration::BuilderOptions o;
    Builder* self = nullptr;
    // The sleep hook records each pause and checks the abort event. After the chosen pause it
    // releases the flag, as a build that stops would.
    o.sleep = [&](std::chrono::duration<double> d) {
      pauses.push_back(d.count());
      abort_seen = abort_seen && self->AbortEvent().IsSet();
      if (static_cast<int>(pauses.size()) == c.release_at_pause) self->BusyFlag().Release();
    };
    Builder builder(host, web, clock, o);
    // self is set after construction; the hook is called only later, from StopRunningBuild.
    self = &builder;
    if (c.held) {
      ASSERT_TRUE(builder.BusyFlag().TryAcquire());
    }
    // With {1s, 5, 1s}, an idle Builder gets the flag with no pause. A build that stops after the
    // third pause ends things after three pauses. One that never stops gives six one-second pauses
    // and a false result. The abort event is cleared in every case, and the warning is logged only
    // when the flag was held.
    EXPECT_EQ(builder.StopRunningBuild("busy line", {1s, 5, 1s}), c.stopped) << c.name;
    EXPECT_EQ(pauses, c.pauses) << c.name;
    EXPECT_TRUE(abort_seen) << c.name;
    EXPECT_FALSE(builder.AbortEvent().IsSet()) << c.name;
    EXPECT_EQ(builder.BusyFlag().IsHeld(), !c.stopped) << c.name;
    EXPECT_EQ(log.HasWarning("busy line"), c.held) << c.name;
  }
}

// QueueWhenIdle takes the flag and queues in one step. With the flag already held, it queues
// nothing and returns false.
TEST(Builder, QueueWhenIdleTakesTheFlagWithTheCommand) {
  FakeHost host;
  FakeClock clock;
  orchestration::WebServerControl web;
  Builder builder(host, web, clock);
  BuildCommand login;
  login.command = orchestration::kLoginCommand;
  EXPECT_TRUE(builder.QueueWhenIdle(login));
  EXPECT_TRUE(builder.BusyFlag().IsHeld());
  EXPECT_FALSE(builder.QueueWhenIdle(login));
  EXPECT_EQ(builder.Queue().Commands(), std::vector<std::string>{"Login"});
}

// With the no-op sleep, Delay only logs. Terminate ends the thread, and WaitForEnd sees it end.
TEST(BuilderThreaded, TerminateEndsTheThread) {
  LogCapture log;
  FakeHost host;
  FakeClock clock;
  orchestration::WebServerControl web;
  Builder builder(host, web, clock, FastOptions());
  builder.Start();
  EXPECT_TRUE(builder.Alive());
  BuildCommand delay;
  delay.command = "Delay";
  delay.params = 4;
  builder.Queue().Put(std::move(delay));
  BuildCommand t;
  t.command = "Terminate";
  builder.Queue().Put(std::move(t));
  ASSERT_TRUE(builder.WaitForEnd(5000ms));
  EXPECT_FALSE(builder.Alive());
  EXPECT_TRUE(log.Has("THRD:BUILDER: Sleeping for 4s"));
  EXPECT_TRUE(log.Has("THRD:BUILDER: Builder Thread Terminating..."));
  EXPECT_TRUE(log.Has("THRD:BUILDER: Builder Thread Terminated!"));
}

}  // namespace

namespace {

// Destroying the Builder during a 3600 s Delay on the wall clock must finish well within 30 s.
TEST(BuilderThreaded, StoppingInterruptsALongDelay) {
  orchtest::LogCapture log;
  orchtest::FakeHost host;
  orchtest::FakeClock clock;
  orchestration::WebServerControl web;
  orchestration::BuilderOptions o;  // the Builder's own sleep on the wall clock
  o.pass_pause = std::chrono::milliseconds(1);
  auto builder = std::make_unique<orchestration::Builder>(host, web, clock, o);
  builder->Start();
  orchestration::BuildCommand delay;
  delay.command = "Delay";
  delay.params = 3600;
  builder->Queue().Put(std::move(delay));
  ASSERT_TRUE(orchtest::WaitUntil([&] { return log.Has("THRD:BUILDER: Sleeping for 3600s"); }));
  const auto start = std::chrono::steady_clock::now();
  builder.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
