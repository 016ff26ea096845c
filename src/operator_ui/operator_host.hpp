// operator_ui: the operator's endpoints, the status report and the search and
// lineup pages.
//
// OperatorHost is what they need of the rest of the program: the program's
// context implements it, tests give a small fake.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/settings_store.hpp"
#include "base/util.hpp"
#include "dns/query_log.hpp"
#include "guide/guide_data.hpp"
#include "orchestration/build_command.hpp"

namespace operator_ui {

using Json = nlohmann::ordered_json;

// The Builder's state as the status report shows it.
struct BuilderState {
  bool alive = false;
  std::string next_build;  // "Not Scheduled." when no timer is armed
  std::string auto_build;
};

class OperatorHost {
 public:
  virtual ~OperatorHost() = default;

  virtual base::SettingsStore& Settings() = 0;
  virtual guide::GuideData& Guide() = 0;

  // The name service, with the settings in force.
  virtual bool DnsAlive() = 0;
  virtual void StartDns() = 0;
  // Stops it and waits for its thread, 2 s at most.
  virtual void StopDns() = 0;
  virtual Json DnsStatus() = 0;
  // The name service's latest queries, over all its runs.
  virtual const dns::QueryLog& DnsQueries() = 0;

  // Makes sure no build runs: when one does, logs `busy_line`, asks it to
  // stop and waits for it. False when it did not stop in time.
  virtual bool StopRunningBuild(const std::string& busy_line) = 0;
  // Takes the busy flag when it is free and queues `cmd` in the same step;
  // the Builder gives the flag back once its queue has run empty. False, with
  // nothing queued, while a build holds the flag.
  virtual bool QueueWhenIdle(orchestration::BuildCommand cmd) = 0;
  // Asks for a full initialisation, and a build `delay_secs` from now.
  virtual void RestartBuilds(double delay_secs) = 0;
  virtual BuilderState Builder() = 0;

  // Stores the recorders' current state into the settings.
  virtual void SaveDvrStates() = 0;
  virtual base::TimePoint StartTime() = 0;
  virtual std::string WebServerRestartTime() = 0;
};

}  // namespace operator_ui
