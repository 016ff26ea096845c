// The schedule build (`BuildSchedule`): fetches every channel's
// schedule from the guide-data service, looks up the programs' details
// through the program cache, composes the airing records and publishes the
// new schedule in one step once the whole build has succeeded.
//
// Everything outside the guide data comes in through ScheduleBuildDeps, so
// the build runs in tests without the program; the program wires the guide
// client, the alerts and the Builder's abort event.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util.hpp"
#include "clients/sd_client.hpp"
#include "guide/guide_data.hpp"

namespace guide {

// Results of a build (the Builder's BuildError values).
inline constexpr int kBuildSuccess = 0;
inline constexpr int kBuildNoServiceList = 10;
inline constexpr int kBuildAbortEvent = 20;
inline constexpr int kBuildGetPrgSchedule = 30;
inline constexpr int kBuildProgramDetails = 40;

// Most program ids in one details request.
inline constexpr std::size_t kDetailsBlock = 1000;
// A cached program not used for this long is purged after a successful build.
inline constexpr std::chrono::hours kCachePurgeAge{96};

struct ScheduleBuildDeps {
  GuideData* data = nullptr;
  // GetStationSchedule(station_id, ndays).
  std::function<clients::ScheduleResult(const std::string&, int)> get_schedule;
  // GetProgramDetails(ids), at most kDetailsBlock ids.
  std::function<clients::RequestResult(const std::vector<std::string>&)> get_details;
  // The guide-data service's base in use (for a log line).
  std::function<std::string()> api_base;
  // SendAlert(body, subject addition, update note).
  std::function<void(const std::string&, const std::string&, const std::string&)> send_alert;
  // Current time (UTC); the wall clock when empty.
  std::function<base::TimePoint()> now;
  // The build-abort event; looked at before each channel.
  std::function<bool()> abort_requested;
};

// Runs one build with the settings document `settings`; returns one of the
// result values above. Throws for answers without the members the build
// needs and for snapshots that cannot be written; the schedule is then left
// as it was and the status record says the build was aborted.
int BuildSchedule(const nlohmann::ordered_json& settings, int64_t service_id,
                  const ScheduleBuildDeps& deps, const std::string& update_note);

}  // namespace guide
