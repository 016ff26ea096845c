// orchestration: the Builder thread and its command queue, the build timers
// and sleep monitor, the alert mails and the update check.
//
// The Builder: one thread that runs build commands from its queue, one at a
// time, together with the busy flag, the abort event, the ready state, the
// two build timers and the sleep monitor.
//
// Everything outside orchestration is reached through BuilderHost.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "orchestration/build_command.hpp"
#include "orchestration/one_shot_timer.hpp"
#include "orchestration/sync.hpp"
#include "orchestration/web_server_control.hpp"

namespace orchestration {

// Answer of a token request: (http status, service code, token or message).
struct TokenReply {
  int status = 0;
  int code = 0;
  Json text;  // the token on success, the service's message on failure; null for none
  bool ok() const { return status == 200 && code == 0; }
};

// Answer of a lineup preview: (code, lujson, luname).
struct PreviewReply {
  int code = 0;
  Json lujson;
  Json luname;
};

// The rest of the program, as the Builder and the timers see it. Calls come
// from the Builder thread and from the timer threads.
class BuilderHost {
 public:
  virtual ~BuilderHost() = default;

  // Settings: a copy of the live document, one key set, and a save.
  virtual Json Settings() = 0;
  virtual void SetSetting(const std::string& key, Json value) = 0;
  virtual bool SaveSettings() = 0;

  // Guide-data service.
  virtual TokenReply GetToken(const std::string& username, const std::string& sha1pwd,
                              const std::string& debug_token) = 0;
  // Status of bringing the account's lineups in line with `lineups`; 200 is success.
  virtual int AddDeleteLineups(const std::vector<std::string>& lineups) = 0;
  virtual PreviewReply LineupPreview(const std::string& postal_code) = 0;

  // Channel-list build; throws when it fails.
  virtual void BuildChannelList(const Json& settings, int service_id, const std::string& token) = 0;
  // The service-details message text for "DvrLineup.json".
  virtual std::string ServiceDetailsText(const Json& settings, int service_id,
                                         const Json& time_zones) = 0;
  // Writes "DvrLineup.json" in the program folder; false when it failed.
  virtual bool WriteDvrLineup(const std::string& text) = 0;
  // Schedule build; returns a BuildError value, throws when it fails.
  virtual int BuildSchedule(const Json& settings, int service_id, const SyncEvent& abort,
                            const std::string& update_msg) = 0;
  // A schedule is being served (not empty).
  virtual bool ScheduleExists() = 0;

  // Name service. DnsStop waits up to 2 s for the thread to end.
  virtual void DnsStart(const std::string& listen_ip, const std::string& tovo_ip,
                        const Json& hosts) = 0;
  virtual void DnsStop(const std::string& message) = 0;
  virtual bool DnsAlive() = 0;
  virtual std::optional<std::string> WaitForNetwork(int attempts) = 0;

  // Timed build helpers.
  virtual std::string CheckForUpdate(const std::string& mod_name) = 0;
  virtual int TestWebServer(const std::string& address) = 0;
  virtual int HttpPort() = 0;
  virtual void InitAltServer() = 0;

  virtual void SendAlert(const std::string& body, const std::string& subject,
                         const std::string& update_note) = 0;
};

struct BuilderOptions {
  // verify_lineups: the VerifyLineups setting at start, off with -noverify.
  bool verify_lineups = true;
  // Pause after each command.
  std::chrono::milliseconds pass_pause{500};
  // How long the Builder waits for the web server to come back.
  std::chrono::milliseconds webserver_wait{10000};
  // Sleep of the Builder ("Delay" and the pause); when empty the Builder
  // sleeps on the wall clock and wakes early when it is stopped.
  std::function<void(std::chrono::duration<double>)> sleep;
  // Offset of local time east of UTC in minutes, for StaticBuildTime; when
  // empty, the machine's current offset.
  std::function<int(base::TimePoint)> local_offset_minutes;
};

class Builder {
 public:
  Builder(BuilderHost& host, WebServerControl& web, TimeSource& clock, BuilderOptions options = {});
  // Stops the timers and the Builder thread and waits for them.
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Starts the "Builder" thread.
  void Start();
  bool Alive() const { return running_.load(); }
  // Waits up to `limit` for the thread to end (after "Terminate").
  bool WaitForEnd(std::chrono::milliseconds limit);

  // How long StopRunningBuild waits for a running build: a first pause, then
  // tries for the busy flag `interval` apart.
  struct AbortWait {
    std::chrono::duration<double> first{0};
    int tries = 0;
    std::chrono::duration<double> interval{0};
  };
  // Makes sure no build runs. When the busy flag is held, logs `busy_line`,
  // asks the running build to stop and waits for the flag as `wait` says.
  // The flag is given back either way; false when it was never had.
  bool StopRunningBuild(const std::string& busy_line, const AbortWait& wait);
  // Takes the busy flag when it is free and queues `cmd` in the same step, so
  // the idle Builder cannot give the flag back in between. False, with nothing
  // queued, while the flag is held.
  bool QueueWhenIdle(BuildCommand cmd);

  BuilderQueue& Queue() { return queue_; }
  ResourceLock& BusyFlag() { return lock_; }
  SyncEvent& AbortEvent() { return abort_; }

  InitState ReadyState() const { return ready_.load(); }
  void SetReadyState(InitState s) { ready_.store(s); }
  void ResetReadyState() { ready_.store(InitState::kNotReady); }
  int LastBuildResult() const { return last_build_result_.load(); }
  int AutoSaveCounter() const { return auto_save_counter_.load(); }
  void SetVerifyLineups(bool on) { verify_lineups_.store(on); }

  // Build timers.
  std::string SetDvrBuildTimer(double delay_secs);
  std::string SetWatchdogTimer(double delay_secs);
  void OnWatchdogTimer();
  void RunTimedBuild(bool with_schedule);
  bool DvrBuildTimerAlive() const;
  bool WatchdogTimerAlive() const;
  std::string NextBuildTimeStr() const;
  std::string AutoBuildTimeStr() const;
  std::optional<base::TimePoint> ExpectedBuildTime() const;
  // For the status report: the text if the timer is alive, else "Not Scheduled.".
  std::string NextBuildText() const;
  std::string AutoBuildText() const;

  // The sleep monitor and wake notice; the single-threaded serve loop calls
  // it on every poll.
  void PollHook();

  // Delay of the watchdog when StaticBuildTime is `hhmm` ("03:30"): the time
  // until its next occurrence in local time. Nothing when the text is not a
  // time of day.
  static std::optional<std::chrono::microseconds> StaticBuildDelay(const std::string& static_time,
                                                                   base::TimePoint now,
                                                                   int offset_minutes,
                                                                   std::chrono::microseconds delay);

 private:
  void Run(std::stop_token stop);
  bool RunCommand(BuildCommand& cmd);
  void RestartWebServer();
  void StartDns();
  void ServiceCommand(BuildCommand& cmd);
  void AfterSchedule();
  // The token and the command's own steps (login, lineups, preview, channel
  // list, schedule).
  void ServiceSteps(BuildCommand& cmd);
  // Flushes the queue when an abort was asked for; true when it did.
  bool TakeAbort();
  void Nap(std::chrono::duration<double> d);
  void Pause(std::chrono::duration<double> d) const;
  void RunTimedBuildSteps(bool with_schedule, bool on_builder);
  void SetLastBuildResult(int value, bool is_build_error);
  std::string LastBuildResultText() const;
  void ReapTimersLocked();

  BuilderHost& host_;
  WebServerControl& web_;
  TimeSource& clock_;
  BuilderOptions options_;

  BuilderQueue queue_;
  ResourceLock lock_;
  // Held while a caller takes the flag and queues its command, and while the
  // idle Builder gives the flag back.
  std::mutex handoff_mu_;
  SyncEvent abort_;
  std::atomic<InitState> ready_{InitState::kNotReady};
  std::atomic<int> last_build_result_{0};
  std::atomic<bool> last_build_result_is_error_{false};
  std::atomic<int> auto_save_counter_{0};
  std::atomic<bool> verify_lineups_{true};
  std::atomic<bool> running_{false};
  std::stop_source shutdown_;

  // Timers and their texts.
  mutable std::mutex timers_mu_;
  bool timers_closed_ = false;
  std::unique_ptr<OneShotTimer> dvr_timer_;
  std::unique_ptr<OneShotTimer> wdog_timer_;
  std::vector<std::unique_ptr<OneShotTimer>> retired_timers_;
  std::string next_build_time_str_;
  std::string auto_build_time_str_;
  std::optional<base::TimePoint> expected_build_time_;
  std::optional<base::TimePoint> last_poll_time_;

  std::stop_token builder_stop_;  // used on the Builder thread only
  std::mutex nap_mu_;
  std::condition_variable_any nap_cv_;
  std::jthread thread_;
};

}  // namespace orchestration
