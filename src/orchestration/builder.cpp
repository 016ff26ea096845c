/*
 * Runs a single Builder thread that takes BuildCommands from queue_ and runs them one at a time,
 * pausing pass_pause between them. The thread ties the queue to the resource flag lock_: lock_ is
 * released only when the queue is empty, under handoff_mu_, which timed batches and QueueWhenIdle
 * also hold while queuing. Setting abort_ makes the loop flush queued work and is also passed into
 * the schedule build. Schedule commands always end in AfterSchedule, which arms the daily watchdog
 * or a 20-minute retry. Start must be called before anything is run. The destructor ends timers
 * before the thread.
 */
#include "orchestration/builder.hpp"
#include "base/vendor.hpp"

#include <pthread.h>

#include <exception>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/setting_values.hpp"

namespace orchestration {

namespace {

// What a log line shows of a failure caught at a guarded step.
std::string TraceOf(std::exception_ptr ep) {
  // Rethrows the saved exception only to read its what() text.
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return fmt::format("Traceback: {}", e.what());
  } catch (...) {
    return "Traceback: unknown exception";
  }
}

// Logs `line` as a warning followed by the trace of the current exception.
void WarnWithTrace(const std::string& line) {
  // Reads the exception currently being handled, so it is called only from inside catch blocks.
  spdlog::warn("{}", line);
  spdlog::warn("{}", TraceOf(std::current_exception()));
}

}  // namespace

Builder::Builder(BuilderHost& host, WebServerControl& web, TimeSource& clock,
                 BuilderOptions options)
    : host_(host), web_(web), clock_(clock), options_(std::move(options)) {
  // Copied into an atomic, so the AddRemove branch reads it on the Builder thread.
  verify_lineups_ = options_.verify_lineups;
}

Builder::~Builder() {
  // Wakes a timer procedure blocked in AcquireForBatch, which waits on shutdown_'s token, so
  // joining the timers below cannot hang on the flag.
  shutdown_.request_stop();
  // Timers first: their procedures queue commands and call back into us.
  std::vector<std::unique_ptr<OneShotTimer>> timers;
  {
    std::lock_guard lock(timers_mu_);
    // After this, SetDvrBuildTimer and SetWatchdogTimer refuse to arm new timers.
    timers_closed_ = true;
    if (dvr_timer_) timers.push_back(std::move(dvr_timer_));
    if (wdog_timer_) timers.push_back(std::move(wdog_timer_));
    for (auto& t : retired_timers_) timers.push_back(std::move(t));
    retired_timers_.clear();
  }
  // The timers are destroyed outside timers_mu_ because their procedures lock it themselves.
  timers.clear();  // cancels and joins
  if (thread_.joinable()) {
    thread_.request_stop();
    // Wakes a Nap in progress so the join does not wait out the nap.
    nap_cv_.notify_all();
    thread_.join();
  }
}

void Builder::Start() {
  // A second call while the thread exists does nothing.
  if (thread_.joinable()) return;
  // Set before the thread starts, so WaitForEnd cannot see false before Run has begun.
  running_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

// Polls every 10 ms until Run has left its loop (after Terminate or a stop), and joins only then.
// On timeout it returns false and leaves the thread running.
bool Builder::WaitForEnd(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (running_.load()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

// The predicate is never true, so the wait ends only at the deadline or when the Builder's stop is
// requested. An injected options_.sleep replaces the wait and does not see the stop.
void Builder::Nap(std::chrono::duration<double> d) {
  if (options_.sleep) {
    options_.sleep(d);
    return;
  }
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  std::unique_lock lock(nap_mu_);
  nap_cv_.wait_until(lock, builder_stop_, until, [] { return false; });
}

// Unlike Nap, this wait cannot be cut short by a stop.
void Builder::Pause(std::chrono::duration<double> d) const {
  if (options_.sleep) {
    options_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Asks a running build to stop and reports whether the flag became free. Example: with first = 2
// s, tries = 5 and interval = 1 s, a build that never yields costs about 2 + 5 × 1 = 7 s. abort_
// is always cleared on return, and the flag is released again when taken, so true only means it
// was free.
bool Builder::StopRunningBuild(const std::string& busy_line, const AbortWait& wait) {
  if (lock_.TryAcquire()) {
    lock_.Release();
    return true;
  }
  spdlog::warn("{}", busy_line);
  abort_.Set();
  if (wait.first.count() > 0) Pause(wait.first);
  bool had = false;
  for (int i = 0; i < wait.tries && !had; ++i) {
    had = lock_.TryAcquire();
    if (!had) Pause(wait.interval);
  }
  abort_.Clear();
  if (had) lock_.Release();
  return had;
}

// The flag check and the put happen under handoff_mu_, so the Builder cannot release the flag
// between them. On false nothing is queued. On true the flag is held until the Builder's queue
// runs empty.
bool Builder::QueueWhenIdle(BuildCommand cmd) {
  std::lock_guard handoff(handoff_mu_);
  if (!lock_.TryAcquire()) return false;
  queue_.Put(std::move(cmd));
  return true;
}

void Builder::Run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "Builder");
  // Kept so Nap can be interrupted by the same stop as this loop.
  builder_stop_ = stop;
  bool terminate = false;
  while (!terminate && !stop.stop_requested()) {
    TakeAbort();
    {
      std::lock_guard handoff(handoff_mu_);
      // Under handoff_mu_, so a batch cannot land between the empty check and the release.
      if (queue_.Empty() && lock_.ReleaseIfIdle()) {
        spdlog::info("THRD:BUILDER: Queue is Empty, releasing SDResourceLock\n");
      }
    }
    // Wait for the next command, but look at the flag again now and then: a
    // batch that was still open when the queue ran empty may have closed since.
    std::optional<BuildCommand> cmd = queue_.GetFor(std::chrono::milliseconds(250), stop);
    if (!cmd) {
      // A timeout only loops again, but a requested stop ends the loop.
      if (stop.stop_requested()) break;
      continue;
    }
    // An abort asked for while the Builder waited drops this command too.
    if (TakeAbort()) {
      // The dropped command was taken by GetFor, so it is still marked done to keep WaitIdle's
      // count right.
      queue_.TaskDone();
      continue;
    }
    spdlog::info("THRD:BUILDER: Command is {}", cmd->command);
    try {
      // Only a Terminate command returns true.
      terminate = RunCommand(*cmd);
    } catch (...) {
      // Nothing a command does may end the Builder.
      WarnWithTrace(
          fmt::format("THRD:BUILDER: Command {} failed with an exception!", cmd->command));
    }
    spdlog::info("THRD:BUILDER: ReadyState({})", InitStateName(ReadyState()));
    // Marked done whether the command succeeded or threw, so WaitIdle is not left waiting.
    queue_.TaskDone();
    if (!terminate) Nap(options_.pass_pause);
  }
  spdlog::info("THRD:BUILDER: Builder Thread Terminated!");
  // Lets WaitForEnd know the loop has ended.
  running_ = false;
}

bool Builder::TakeAbort() {
  if (!abort_.IsSet()) return false;
  std::lock_guard handoff(handoff_mu_);
  // A batch that holds the flag but is not queued yet is what the abort is
  // for: it stays asked until the batch arrives.
  if (queue_.Empty() && lock_.BatchOpen()) return false;
  spdlog::info("THRD:BUILDER: Abort Request. Flushing Command Queue.");
  abort_.Clear();
  queue_.Flush();
  return true;
}

bool Builder::RunCommand(BuildCommand& cmd) {
  const std::string& c = cmd.command;
  if (c == kTerminateCommand) {
    spdlog::info("THRD:BUILDER: Builder Thread Terminating...");
    return true;
  }
  if (c == kDelayCommand) {
    // The seconds come from a numeric params value, e.g. 5 logs "Sleeping for 5s" and naps 5 s.
    // Any other params value means no nap.
    const double secs = cmd.params.is_number() ? cmd.params.get<double>() : 0.0;
    spdlog::info("THRD:BUILDER: Sleeping for {}s",
                 cmd.params.is_number() ? cmd.params.dump() : "0");
    if (secs > 0) Nap(std::chrono::duration<double>(secs));
    return false;
  }
  // The next loop pass releases the flag once the queue is empty.
  if (c == kReleaseCommand) return false;  // the flag drops at the next pass
  if (c == kInitCommand) {
    // Runs the readiness steps without a schedule build on this thread, queuing their commands
    // behind the current one.
    RunTimedBuildSteps(false, /*on_builder=*/true);
    return false;
  }
  // With no bound web server, a WebServer command falls through to ServiceCommand, where no branch
  // matches it once the token has been requested.
  if (c == kWebServerCommand && web_.IsBound()) {
    RestartWebServer();
    return false;
  }
  if (c == kDnsStartCommand) {
    StartDns();
    return false;
  }
  ServiceCommand(cmd);
  return false;
}

void Builder::RestartWebServer() {
  spdlog::info("THRD:BUILDER: Restarting Webserver...");
  // Cleared before the restart request so a set left over from an earlier restart is not mistaken
  // for this one; the wait is bounded by webserver_wait.
  web_.ResetEvent().Clear();
  web_.RequestRestart();
  spdlog::info("THRD:BUILDER: Waitingfor Webserver to Restart");
  web_.ResetEvent().Wait(options_.webserver_wait);
}

void Builder::StartDns() {
  spdlog::info("THRD:BUILDER: Starting DNS...");
  const Json settings = host_.Settings();
  std::string ip = base::SettingText(settings, "Tovo_IP");
  if (ip.empty()) {
    spdlog::info("THRD:BUILDER:DNS: Tovo Does not have an IP!  Checking...");
    // When Tovo_IP is empty, it is looked up and stored, or stored as null when no address is
    // found. Server_IP and DnsHosts are still read from the settings copy taken before.
    const std::optional<std::string> found = host_.WaitForNetwork(1);
    spdlog::info("THRD:BUILDER:DNS: Tovo Discovered IP = {}", found ? *found : "None");
    if (!found) {
      spdlog::warn(
          "THRD:BUILDER:DNS: Computer does not appear to have an Ethernet connection, cant start "
          "DNS");
    }
    host_.SetSetting("Tovo_IP", found ? Json(*found) : Json(nullptr));
    ip = found.value_or("");
  }
  if (!ip.empty()) {
    host_.DnsStart(base::SettingText(settings, "Server_IP", "0.0.0.0"), ip,
                   settings.contains("DnsHosts") ? settings["DnsHosts"] : Json::object());
  } else {
    spdlog::warn(
        "THRD:BUILDER:DNS: Computer does not appear to have an Ethernet connection, cant start "
        "DNS");
  }
}

// The value is a BuildError code when is_build_error is true, and otherwise a plain number, such
// as 100 for an exception, 200 for a token failure or the lineup call's result.
void Builder::SetLastBuildResult(int value, bool is_build_error) {
  last_build_result_is_error_ = is_build_error;
  last_build_result_ = value;
}

// Example: (30, true) gives "BuildError.GetPrgSchedule", and (100, false) gives "100".
std::string Builder::LastBuildResultText() const {
  return last_build_result_is_error_.load() ? BuildErrorName(last_build_result_.load())
                                            : fmt::format("{}", last_build_result_.load());
}

void Builder::ServiceCommand(BuildCommand& cmd) {
  // Exceptions from other commands reach the catch in Run. Only a schedule command is guarded
  // here.
  if (cmd.command != kScheduleCommand) {
    ServiceSteps(cmd);
    return;
  }
  // Whatever happens on the way, a schedule command ends with the rule that
  // arms the next build: the watchdog after a good build, a retry otherwise.
  try {
    ServiceSteps(cmd);
  } catch (...) {
    WarnWithTrace("THRD:BUILDER: Build Schedule Exception occurred! Schedule Not Updated.");
    SetLastBuildResult(100, false);
  }
  // AfterSchedule runs for every schedule command, including ones rejected for their ready state
  // or a failed token.
  AfterSchedule();
}

void Builder::ServiceSteps(BuildCommand& cmd) {
  const std::string& c = cmd.command;
  const Json settings = host_.Settings();
  std::string user = base::SettingText(settings, "sdusername");
  std::string pwd = base::SettingText(settings, "sdsha1pwd");
  if (c == kLoginCommand) {
    user = base::SettingText(cmd.params, "un");
    pwd = base::SettingText(cmd.params, "pw");
  }
  // Every service command first requests a token. Login uses the un and pw from its params, and
  // all other commands use the saved credentials.
  const TokenReply tok = host_.GetToken(user, pwd, base::SettingText(settings, "debugToken"));
  const std::string token = tok.text.is_string() ? tok.text.get<std::string>() : std::string();

  if (c == kLoginCommand && cmd.done) {
    // The Login caller is answered before the branches, whether or not the token was granted; code
    // is the sum of status and code.
    if (cmd.result) *cmd.result = Json{{"code", tok.status + tok.code}, {"errj", tok.text}};
    cmd.done->Set();
  }

  if (tok.ok()) {
    if (c == kAddRemoveCommand) {
      // When lineup checking is off, the account is not called and the lineups count as synced.
      if (verify_lineups_.load()) {
        try {
          std::vector<std::string> names;
          if (cmd.params.is_array()) {
            for (const auto& n : cmd.params) {
              if (n.is_string()) names.push_back(n.get<std::string>());
            }
          }
          SetLastBuildResult(host_.AddDeleteLineups(names), false);
          // Only a result of 200 marks the lineups as synced; any other value is logged and leaves
          // the ready state where it was.
          if (last_build_result_.load() != 200) {
            spdlog::warn("THRD:BUILDER: BuildAddRemove failure ({})! )", LastBuildResultText());
          } else {
            ready_ = InitState::kLineupsSynced;
          }
        } catch (...) {
          WarnWithTrace("THRD:BUILDER: BuildAddRemove Lineup Exception occurred! ");
        }
      } else {
        ready_ = InitState::kLineupsSynced;
      }
    } else if (c == kPreviewCommand) {
      try {
        const std::string zip = cmd.params.is_string() ? cmd.params.get<std::string>() : "";
        PreviewReply p = host_.LineupPreview(zip);
        if (cmd.result) {
          *cmd.result = Json{
              {"code", p.code}, {"lujson", std::move(p.lujson)}, {"luname", std::move(p.luname)}};
        }
        spdlog::info("THRD:BUILDER:Preview: Setting callers Event flag.");
        if (cmd.done) cmd.done->Set();
      } catch (...) {
        WarnWithTrace("THRD:BUILDER: Build Preview Exception occurred! ");
      }
    } else if (c == kServicesCommand) {
      // A channel list needs synced lineups; below that state the command only logs.
      if (ReadyState() >= InitState::kLineupsSynced) {
        bool built = false;
        try {
          host_.BuildChannelList(settings, base::kServiceId, token);
          if (base::SettingBool(settings, "SaveJson", false)) {
            spdlog::info("THRD:BUILDER: Saving ServiceDetailsMsg to 'DvrLineup.json' ");
            const Json tz = settings.contains("TimeZones") ? settings["TimeZones"] : Json::array();
            if (!host_.WriteDvrLineup(host_.ServiceDetailsText(settings, base::kServiceId, tz))) {
              // A failed lineup write is thrown into the catch below, so the build counts as not
              // built.
              throw std::runtime_error("could not write DvrLineup.json");
            }
          }
          built = true;
        } catch (...) {
          WarnWithTrace("THRD:BUILDER: Build Service Lineup Exception occurred!");
        }
        if (built) {
          // The ready state rises only when every step above succeeded; UpdateIconCache is then
          // cleared and saved.
          ready_ = InitState::kServicesReady;
          if (base::SettingBool(settings, "UpdateIconCache", false)) {
            spdlog::info("THRD:BUILDER: Clearing [UpdateIconCache] flag and saving settings...");
            host_.SetSetting("UpdateIconCache", false);
            host_.SaveSettings();
          }
        }
      } else {
        spdlog::warn("THRD:BUILDER: Can't Build Service Lineup! ReadyState({})",
                     InitStateName(ReadyState()));
      }
    } else if (c == kScheduleCommand) {
      if (ReadyState() >= InitState::kServicesReady) {
        // DNS is stopped for the build; AfterSchedule queues DnsStart again once a schedule
        // exists.
        if (host_.DnsAlive()) {
          spdlog::info("THRD:BUILDER: Suspending Tovo DNS during Schedule Build...");
          host_.DnsStop("THRD:BUILDER:Tovo DNS disabled during Schedule Build...");
        }
        // kScheduleNotReady (5) is still at or above kServicesReady (4), so a failed build does
        // not block the next schedule command.
        ready_ = InitState::kScheduleNotReady;
        const std::string update = cmd.params.is_string() ? cmd.params.get<std::string>() : "";
        bool failed = false;
        try {
          // abort_ is passed in, so StopRunningBuild's Set can reach the build in progress.
          SetLastBuildResult(host_.BuildSchedule(settings, base::kServiceId, abort_, update), true);
        } catch (...) {
          WarnWithTrace("THRD:BUILDER: Build Schedule Exception occurred! Schedule Not Updated.");
          SetLastBuildResult(100, false);
          failed = true;
        }
        if (!failed) {
          if (last_build_result_.load() != 0) {
            spdlog::warn("THRD:BUILDER: Build did not Complete. Error({})! )",
                         LastBuildResultText());
          }
          // A schedule file on disk marks the state ready even when the result code is not 0.
          if (host_.ScheduleExists()) ready_ = InitState::kScheduleReady;
        }
      } else {
        spdlog::warn("THRD:BUILDER: Can't Build Schedule! ReadyState({})",
                     InitStateName(ReadyState()));
        // Not built: the schedule on disk is no reason to wait a day.
        SetLastBuildResult(static_cast<int>(BuildError::kNoServiceList), true);
      }
    }
  } else {
    spdlog::warn("THRD:BUILDER:cmd({}) GetToken Error({}) {}", c, tok.status + tok.code,
                 MessageText(tok.text));
    // A failed token leaves result 200, so a schedule command then takes the retry path in
    // AfterSchedule.
    SetLastBuildResult(200, false);
  }
}

void Builder::AfterSchedule() {
  const bool have_schedule = host_.ScheduleExists();
  // Success needs both a schedule on disk and a result of 0. The watchdog is then armed for 86400
  // s, or for the StaticBuildTime when that is set.
  if (have_schedule && last_build_result_.load() == 0) {
    SetWatchdogTimer(86400);
    const Json settings = host_.Settings();
    const int64_t every = base::SettingInt(settings, "AutoSaveConfig", 2);
    if (every != 0) {
      // Saves on every Nth good build (default 2). With N = 2 the first build sets the counter to
      // 1 and the second reaches 2, saves and resets it. A value of 0 turns saving off.
      if (++auto_save_counter_ >= every) {
        spdlog::info("THRD:BUILDER: Auto-Saving config settings...");
        auto_save_counter_ = 0;
        host_.SaveSettings();
      }
    }
  } else {
    // Arming the retry 1200 s ahead also cancels the watchdog, and the alert gives the result text
    // and the retry time.
    const std::string due = SetDvrBuildTimer(1200);
    spdlog::info("THRD:BUILDER: BUILD FAILED. Retrying at {}", due);
    host_.SendAlert(fmt::format("Build Did Not Complete({})!  Retrying at {}.\r\n .",
                                LastBuildResultText(), due),
                    "", "");
  }
  // DnsStart is queued only when a schedule exists, no abort is pending, TovoDoesDNS is on
  // (default true) and DNS is not already running.
  if (have_schedule && !abort_.IsSet() &&
      base::SettingBool(host_.Settings(), "TovoDoesDNS", true) && !host_.DnsAlive()) {
    BuildCommand dns;
    dns.command = kDnsStartCommand;
    queue_.Put(std::move(dns));
  }
}

}  // namespace orchestration
