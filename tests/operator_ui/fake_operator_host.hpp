// A small stand-in for the program behind the operator endpoints: real
// settings and guide data in a folder of the test's, a real command queue and
// busy flag, and a record of what the endpoints asked for.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "operator_ui/operator_host.hpp"
#include "orchestration/build_command.hpp"
#include "orchestration/sync.hpp"

namespace operatortest {

class FakeOperatorHost final : public operator_ui::OperatorHost {
 public:
  explicit FakeOperatorHost(const std::filesystem::path& dir)
      : settings(dir / "tovo.json"), guide(dir) {}

  base::SettingsStore& Settings() override { return settings; }
  guide::GuideData& Guide() override { return guide; }

  bool DnsAlive() override { return dns_alive; }
  void StartDns() override {
    ++dns_starts;
    dns_alive = true;
  }
  void StopDns() override {
    ++dns_stops;
    dns_alive = false;
  }
  operator_ui::Json DnsStatus() override { return {{"Status", dns_alive ? "Running" : "Off"}}; }
  const dns::QueryLog& DnsQueries() override { return dns_queries; }

  // A build holds the busy flag; it stops when asked if `build_stops`.
  bool StopRunningBuild(const std::string& busy_line) override {
    if (!busy.IsHeld()) return true;
    busy_lines.push_back(busy_line);
    if (!build_stops) return false;
    busy.Release();
    return true;
  }
  bool QueueWhenIdle(orchestration::BuildCommand cmd) override {
    if (!busy.TryAcquire()) return false;
    queue.Put(std::move(cmd));
    return true;
  }
  void RestartBuilds(double delay_secs) override { restarts.push_back(delay_secs); }
  operator_ui::BuilderState Builder() override { return builder_state; }

  void SaveDvrStates() override { settings.Set("DVR_States", guide.SavedRecorderStates()); }
  base::TimePoint StartTime() override { return start_time; }
  std::string WebServerRestartTime() override { return "Not Started."; }

  base::SettingsStore settings;
  guide::GuideData guide;
  orchestration::BuilderQueue queue;
  orchestration::ResourceLock busy;
  bool build_stops = true;
  bool dns_alive = false;
  dns::QueryLog dns_queries;
  int dns_starts = 0;
  int dns_stops = 0;
  std::vector<std::string> busy_lines;
  std::vector<double> restarts;
  operator_ui::BuilderState builder_state{true, "Not Scheduled.", "Not Scheduled."};
  base::TimePoint start_time = base::Clock::now();
};

}  // namespace operatortest
