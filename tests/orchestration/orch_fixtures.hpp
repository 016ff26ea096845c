// Test doubles for the orchestration tests: a virtual clock, a log capture
// and a host that records what the Builder asks of it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "orchestration/builder.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace orchtest {

using orchestration::Json;

// Virtual time: timers wait until the test moves the clock past their due time.
class FakeClock : public orchestration::TimeSource {
 public:
  explicit FakeClock(base::TimePoint start = base::TimePoint(std::chrono::hours(24 * 20000)))
      : now_(start) {}
  base::TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepUntil(base::TimePoint deadline, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    ++sleepers_;
    cv_.notify_all();
    const bool reached = cv_.wait(lock, stop, [&] { return !held_ && now_ >= deadline; });
    --sleepers_;
    return reached;
  }
  template <typename D>
  void Advance(D d) {
    {
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<base::Clock::duration>(d);
    }
    cv_.notify_all();
  }
  void Set(base::TimePoint t) {
    {
      std::lock_guard lock(mu_);
      now_ = t;
    }
    cv_.notify_all();
  }
  int Sleepers() const {
    std::lock_guard lock(mu_);
    return sleepers_;
  }
  // While held, sleepers miss their time, as threads do while the machine
  // sleeps; releasing wakes the ones that are due.
  void HoldSleepers(bool held) {
    {
      std::lock_guard lock(mu_);
      held_ = held;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  base::TimePoint now_;
  int sleepers_ = 0;
  bool held_ = false;
};

using testsupport::LogCapture;
using testsupport::WaitUntil;

// A host whose answers the test sets and whose calls it reads back.
class FakeHost : public orchestration::BuilderHost {
 public:
  FakeHost();

  Json Settings() override;
  void SetSetting(const std::string& key, Json value) override;
  bool SaveSettings() override;
  orchestration::TokenReply GetToken(const std::string& username, const std::string& sha1pwd,
                                     const std::string& debug_token) override;
  int AddDeleteLineups(const std::vector<std::string>& lineups) override;
  orchestration::PreviewReply LineupPreview(const std::string& postal_code) override;
  void BuildChannelList(const Json& settings, int service_id, const std::string& token) override;
  std::string ServiceDetailsText(const Json& settings, int service_id,
                                 const Json& time_zones) override;
  bool WriteDvrLineup(const std::string& text) override;
  int BuildSchedule(const Json& settings, int service_id, const orchestration::SyncEvent& abort,
                    const std::string& update_msg) override;
  bool ScheduleExists() override;
  void DnsStart(const std::string& listen_ip, const std::string& tovo_ip,
                const Json& hosts) override;
  void DnsStop(const std::string& message) override;
  bool DnsAlive() override;
  std::optional<std::string> WaitForNetwork(int attempts) override;
  std::string CheckForUpdate(const std::string& mod_name) override;
  int TestWebServer(const std::string& address) override;
  int HttpPort() override { return 80; }
  void InitAltServer() override;
  void SendAlert(const std::string& body, const std::string& subject,
                 const std::string& update_note) override;

  // Behaviour, set by the test before the calls happen.
  std::mutex mu;
  Json settings;
  orchestration::TokenReply token{200, 0, "tok-123"};
  std::function<orchestration::TokenReply(const std::string&, const std::string&)> token_fn;
  int add_delete_status = 200;
  bool add_delete_throws = false;
  orchestration::PreviewReply preview{200, Json::object(), "USA-OTA-12345"};
  bool preview_throws = false;
  bool services_throw = false;
  std::function<int(const orchestration::SyncEvent&)> schedule_fn;  // default: Success
  bool schedule_throws = false;
  bool schedule_exists = false;
  bool schedule_exists_after_build = true;
  bool dns_alive = false;
  std::optional<std::string> network_ip;
  std::string update_msg;
  int web_test = 0;
  bool write_lineup_ok = true;

  // Calls seen.
  std::vector<std::string> calls;
  std::vector<std::string> alerts;
  std::vector<std::string> dns_starts;  // "listen tovo_ip"
  std::vector<std::string> dns_stops;
  std::vector<std::vector<std::string>> lineups_asked;
  std::vector<std::string> schedule_updates;
  std::string written_lineup;
  int saves = 0;
  int token_requests = 0;

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<std::string> Alerts() {
    std::lock_guard lock(mu);
    return alerts;
  }
  int Saves() {
    std::lock_guard lock(mu);
    return saves;
  }
};

// The default settings the Builder reads.
Json BaseSettings();

}  // namespace orchtest
