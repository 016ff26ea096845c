// The Builder's timers: the DVR build timer, the daily watchdog, the timed
// build step they run, and the sleep monitor.
#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/setting_values.hpp"
#include "orchestration/builder.hpp"

namespace orchestration {

namespace {

constexpr auto kExpectedSlack = std::chrono::seconds(10);
constexpr auto kWakeGap = std::chrono::seconds(120);
constexpr int64_t kDayUs = 86'400'000'000LL;

base::TimePoint AddSeconds(base::TimePoint t, double secs) {
  return t + std::chrono::duration_cast<base::Clock::duration>(std::chrono::duration<double>(secs));
}

// Reads "H:MM" (24-hour clock), optionally with seconds ("H:MM:SS", ignored)
// and an AM/PM marker ("3:30 PM", "3:30pm", "12:05 AM").
bool ParseTimeOfDay(const std::string& text, int& hour, int& minute) {
  size_t i = 0;
  const size_t n = text.size();
  auto skip_blanks = [&] {
    while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  auto number = [&](int& out, int max_digits) {
    const size_t start = i;
    out = 0;
    while (i < n && i - start < static_cast<size_t>(max_digits) &&
           std::isdigit(static_cast<unsigned char>(text[i]))) {
      out = out * 10 + (text[i] - '0');
      ++i;
    }
    return i > start;
  };
  skip_blanks();
  int h = 0, m = 0, s = 0;
  if (!number(h, 2) || i >= n || text[i] != ':') return false;
  ++i;
  if (!number(m, 2) || m > 59) return false;
  if (i < n && text[i] == ':') {
    ++i;
    if (!number(s, 2) || s > 59) return false;
  }
  skip_blanks();
  if (i < n) {
    std::string marker;
    while (i < n && !std::isspace(static_cast<unsigned char>(text[i]))) {
      marker += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
      ++i;
    }
    skip_blanks();
    if (i != n) return false;
    if (marker == "am" || marker == "a.m.") {
      if (h < 1 || h > 12) return false;
      if (h == 12) h = 0;
    } else if (marker == "pm" || marker == "p.m.") {
      if (h < 1 || h > 12) return false;
      if (h != 12) h += 12;
    } else {
      return false;
    }
  }
  if (h > 23) return false;
  hour = h;
  minute = m;
  return true;
}

}  // namespace

std::optional<std::chrono::microseconds> Builder::StaticBuildDelay(
    const std::string& static_time, base::TimePoint now, int offset_minutes,
    std::chrono::microseconds delay) {
  using namespace std::chrono;
  int h = 0, m = 0;
  if (!ParseTimeOfDay(static_time, h, m)) return std::nullopt;
  const int64_t local_now =
      duration_cast<microseconds>(now.time_since_epoch()).count() + offset_minutes * 60'000'000LL;
  // Target: local now + delay, with the time of day set to H:M:00 and the
  // fraction of a second left as it was.
  const int64_t shifted = local_now + delay.count();
  const int64_t day_start = shifted - (((shifted % kDayUs) + kDayUs) % kDayUs);
  const int64_t frac = ((shifted % 1'000'000) + 1'000'000) % 1'000'000;
  const int64_t target = day_start + (h * 3600LL + m * 60LL) * 1'000'000LL + frac;
  // Whole days dropped.
  const int64_t d = (((target - local_now) % kDayUs) + kDayUs) % kDayUs;
  return microseconds(d);
}

void Builder::ReapTimersLocked() {
  std::erase_if(retired_timers_,
                [](const std::unique_ptr<OneShotTimer>& t) { return t->Finished(); });
}

std::string Builder::SetDvrBuildTimer(double delay_secs) {
  if (delay_secs == 0) return "DelaySecs=0.  DVR Build Timer not set!";
  std::lock_guard lock(timers_mu_);
  if (timers_closed_) return "DVR Build Timer not set!";
  ReapTimersLocked();
  // Arming the DVR build timer cancels the watchdog, and any earlier one
  // that is still waiting.
  if (wdog_timer_) {
    wdog_timer_->Cancel();
    retired_timers_.push_back(std::move(wdog_timer_));
  }
  for (auto& t : retired_timers_) {
    if (t->name() == "Auto Build Timer") t->Cancel();
  }
  if (dvr_timer_) {
    // A timer that already fired runs on (it may be waiting for the flag).
    dvr_timer_->Cancel();
    retired_timers_.push_back(std::move(dvr_timer_));
  }
  const base::TimePoint due = AddSeconds(clock_.Now(), delay_secs);
  dvr_timer_ = std::make_unique<OneShotTimer>("DVR Build Timer", clock_, due,
                                              [this] { RunTimedBuild(true); });
  next_build_time_str_ = base::LocalTimeStr(due, true).text;
  spdlog::info("THRD:SetDvrBuildTimer: Build time scheduled for {}.", next_build_time_str_);
  expected_build_time_ = due + kExpectedSlack;
  return next_build_time_str_;
}

std::string Builder::SetWatchdogTimer(double delay_secs) {
  using namespace std::chrono;
  const base::TimePoint now = clock_.Now();
  auto delay = duration_cast<microseconds>(duration<double>(delay_secs));
  const std::string fixed = base::SettingText(host_.Settings(), "StaticBuildTime");
  if (!fixed.empty()) {
    const int offset = options_.local_offset_minutes ? options_.local_offset_minutes(now)
                                                     : base::LocalTimeStr(now).offset_minutes;
    if (auto d = StaticBuildDelay(fixed, now, offset, delay)) {
      delay = *d;
    } else {
      spdlog::warn("THRD:SetWDogBuildTimer: StaticBuildTime '{}' is not a time of day (H:MM).",
                   fixed);
    }
  }
  std::lock_guard lock(timers_mu_);
  if (timers_closed_) return "Auto Build Timer not set!";
  ReapTimersLocked();
  const base::TimePoint due = now + duration_cast<base::Clock::duration>(delay);
  // An earlier watchdog is not cancelled here; it stays tracked until it ends.
  if (wdog_timer_) retired_timers_.push_back(std::move(wdog_timer_));
  wdog_timer_ = std::make_unique<OneShotTimer>("Auto Build Timer", clock_, due,
                                               [this] { OnWatchdogTimer(); });
  auto_build_time_str_ = base::LocalTimeStr(due, true).text;
  expected_build_time_ = due + kExpectedSlack;
  spdlog::info("THRD:SetWDogBuildTimer: Auto Build time scheduled for {}.", auto_build_time_str_);
  return auto_build_time_str_;
}

void Builder::OnWatchdogTimer() {
  {
    std::lock_guard lock(timers_mu_);
    expected_build_time_.reset();
  }
  if (!base::SettingText(host_.Settings(), "StaticBuildTime").empty()) {
    spdlog::warn("THRD:DoWDogBuildTimer: Performing Daily Auto-Build");
  } else {
    spdlog::warn("THRD:DoWDogBuildTimer: has fired. Where are the DVR's?");
  }
  SetDvrBuildTimer(0.1);
}

bool Builder::DvrBuildTimerAlive() const {
  std::lock_guard lock(timers_mu_);
  return dvr_timer_ && dvr_timer_->Alive();
}

bool Builder::WatchdogTimerAlive() const {
  std::lock_guard lock(timers_mu_);
  return wdog_timer_ && wdog_timer_->Alive();
}

std::string Builder::NextBuildTimeStr() const {
  std::lock_guard lock(timers_mu_);
  return next_build_time_str_;
}

std::string Builder::AutoBuildTimeStr() const {
  std::lock_guard lock(timers_mu_);
  return auto_build_time_str_;
}

std::string Builder::NextBuildText() const {
  std::lock_guard lock(timers_mu_);
  return dvr_timer_ && dvr_timer_->Alive() ? next_build_time_str_ : "Not Scheduled.";
}

std::string Builder::AutoBuildText() const {
  std::lock_guard lock(timers_mu_);
  return wdog_timer_ && wdog_timer_->Alive() ? auto_build_time_str_ : "Not Scheduled.";
}

std::optional<base::TimePoint> Builder::ExpectedBuildTime() const {
  std::lock_guard lock(timers_mu_);
  return expected_build_time_;
}

void Builder::RunTimedBuild(bool with_schedule) {
  RunTimedBuildSteps(with_schedule, false);
}

void Builder::RunTimedBuildSteps(bool with_schedule, bool on_builder) {
  {
    std::lock_guard lock(timers_mu_);
    expected_build_time_.reset();
  }
  spdlog::info("THRD:DoTimerBuild: has fired at {}. Waiting for SDResourceLock Lock...",
               base::LocalTimeStr(clock_.Now(), true).text);
  if (on_builder) {
    // The Builder releases the flag itself once its queue runs empty, so it
    // must not wait for it here. Whatever it queues below runs before that.
    lock_.TryAcquire();
  } else if (!lock_.AcquireForBatch(shutdown_.get_token())) {
    return;  // the program is ending
  }
  spdlog::info("THRD:DoTimerBuild: Acquired SDResourceLock.");

  // The commands are queued together at the end; the open batch keeps the
  // Builder from dropping the flag while this step is still working.
  std::vector<BuildCommand> batch;
  std::string update_msg;
  auto add = [&batch](const char* command, Json params = nullptr) {
    BuildCommand cmd;
    cmd.command = command;
    cmd.params = std::move(params);
    batch.push_back(std::move(cmd));
  };
  // After an exception, a build that was due still sends its schedule
  // command, so that its failure arms the retry and sends the alert. The
  // flag is held: the Builder drops it once the queue is empty.
  const auto after_exception = [&] {
    const bool schedule_queued = std::any_of(batch.begin(), batch.end(), [](const auto& cmd) {
      return cmd.command == kScheduleCommand;
    });
    if (with_schedule && !schedule_queued) add(kScheduleCommand, update_msg);
    add(kReleaseCommand);
  };
  try {
    update_msg = host_.CheckForUpdate("THRD:BUILDER:");
    const Json settings = host_.Settings();

    const std::string address =
        fmt::format("{}:{}", base::SettingText(settings, "Tovo_IP"), host_.HttpPort());
    spdlog::info("THRD:BUILDER: Testing Tovo Webserver at {}", address);
    if (host_.TestWebServer(address) == 0) {
      spdlog::info("THRD:DoTimerBuild: WebServer is Responding");
    } else {
      const std::string stars(67, '*');
      spdlog::warn("{}", stars);
      spdlog::warn("****** THRD:DoTimerBuild: Tovo WebServer is not responding!  ******");
      spdlog::warn("{}", stars);
      spdlog::warn("THRD:DoTimerBuild: Queuing WebServer Restart.");
      // At once: the steps below can take minutes while the guide-data
      // service is down, and the recorders need the server now.
      BuildCommand restart;
      restart.command = kWebServerCommand;
      queue_.Put(std::move(restart));
    }

    if (ReadyState() < InitState::kVendorServer) {
      spdlog::info("THRD:DoTimerBuild:INIT: Setting Default CM Server.");
      host_.InitAltServer();
      ready_ = InitState::kVendorServer;
    }
    bool logged_in = true;
    if (ReadyState() < InitState::kSignedIn) {
      spdlog::info("THRD:DoTimerBuild:INIT: Verifying SD connection(GetToken)");
      const TokenReply tok = host_.GetToken(base::SettingText(settings, "sdusername"),
                                            base::SettingText(settings, "sdsha1pwd"),
                                            base::SettingText(settings, "debugToken"));
      if (tok.ok()) {
        ready_ = InitState::kSignedIn;
      } else {
        logged_in = false;
        spdlog::warn("THRD:DoTimerBuild:INIT: SD_LOGIN Error({}) {}", tok.status + tok.code,
                     MessageText(tok.text));
      }
    }
    if (logged_in) {
      if (ReadyState() < InitState::kLineupsSynced) {
        spdlog::info("THRD:DoTimerBuild:INIT: Verifying SD Lineup (BuildAddRemove)");
        Json names = Json::array();
        if (settings.contains("MyLineups") && settings["MyLineups"].is_array()) {
          for (const auto& lu : settings["MyLineups"]) {
            if (lu.is_object() && lu.contains("LineupName")) names.push_back(lu["LineupName"]);
          }
        }
        add(kAddRemoveCommand, std::move(names));
      }
      if (ReadyState() < InitState::kServicesReady) {
        spdlog::info("THRD:DoTimerBuild:INIT: Queuing BuildServices");
        add(kServicesCommand);
      }
    }
    if (with_schedule) {
      spdlog::info("THRD:DoTimerBuild: Queuing BuildSchedule.");
      add(kScheduleCommand, update_msg);
    } else {
      spdlog::info("THRD:DoTimerBuild: Skipping Build, Queing Release.");
      add(kReleaseCommand);
    }
  } catch (const std::exception& e) {
    spdlog::warn("THRD:DoTimerBuild: Exception occurred! {}", e.what());
    after_exception();
  } catch (...) {
    spdlog::warn("THRD:DoTimerBuild: Exception occurred!");
    after_exception();
  }
  // The batch arrives and the flag's batch mark goes in one step, as the
  // Builder sees them.
  std::lock_guard handoff(handoff_mu_);
  queue_.PutAll(std::move(batch));
  if (!on_builder) lock_.CloseBatch();
}

void Builder::PollHook() {
  const base::TimePoint now = clock_.Now();
  const Json settings = host_.Settings();
  bool start_build = false;
  {
    std::lock_guard lock(timers_mu_);
    if (base::SettingBool(settings, "WakeNotify", true)) {
      if (last_poll_time_ && now - *last_poll_time_ > kWakeGap) {
        spdlog::warn("SVC_Actions: Woke from a {} sleep at {} ",
                     base::DurationStr(std::chrono::duration_cast<std::chrono::microseconds>(
                         now - *last_poll_time_)),
                     base::LocalTimeStr(now, true).text);
      }
      last_poll_time_ = now;
    }
    start_build = base::SettingBool(settings, "SleepMonitor", true) && expected_build_time_ &&
                  now > *expected_build_time_;
  }
  if (start_build) {
    spdlog::warn("SVC_Actions Sleep Monitor: Expected Build Time passed!  Starting Build... ");
    SetDvrBuildTimer(0.1);
  }
}

}  // namespace orchestration
