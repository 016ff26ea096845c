// The recorder routes of the HTTP front end: services for a postal code,
// service details, and the linear schedule (plain and chunked replies),
// with the common headers they send. What they need from the rest of the
// program comes in through RecorderRouteDeps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/http_types.hpp"
#include "base/util.hpp"
#include "guide/guide_data.hpp"

namespace guide {

inline constexpr int ServerErrorCode = 503;
inline constexpr int ClientBadRequest = 400;

// The settings the recorder routes read, copied at each request.
struct RecorderSettings {
  nlohmann::ordered_json TimeZones = nlohmann::ordered_json::array();
  int64_t RebuildSecs = 82800;
  std::string StaticBuildTime;
  bool ChunksEnabled = false;
  std::string BarkerChan;
};

struct RecorderRouteDeps {
  GuideData* data = nullptr;
  // A copy of the live settings.
  std::function<RecorderSettings()> settings;
  // Tests the busy flag (BusyFlag): takes it without waiting and gives
  // it back at once; true when it was free.
  std::function<bool()> try_resource_lock;
  // Arms the DVR build timer to fire after `seconds`.
  std::function<void(double seconds)> set_dvr_build_timer;
  std::function<bool()> dvr_timer_running;
  // Whether a schedule build has started in this process (the schedule
  // answers carry the service id from then on, 12345 before).
  std::function<bool()> schedule_build_started;
  // The clock; the system clock when empty.
  std::function<base::TimePoint()> now;
};

// "Cache-Control", "Pragma", "Expires", "Vary", in this order.
void SendCommonHeaders(base::HttpReply& reply);

// GET .../postalcode...: the ServicesResult, uncompressed.
void HandlePostalCode(const base::HttpRequest& req, base::HttpReply& reply,
                      const RecorderRouteDeps& deps);
// GET .../servicedetails...: the ServiceDetailsResult, gzip; 503 while there are no channels.
void HandleServiceDetails(const base::HttpRequest& req, base::HttpReply& reply,
                          const RecorderRouteDeps& deps);
// GET .../linearschedule...: one window of the schedule, gzip, plain or in chunks.
void HandleLinearSchedule(const base::HttpRequest& req, base::HttpReply& reply,
                          const RecorderRouteDeps& deps);

}  // namespace guide
