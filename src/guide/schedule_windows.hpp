// Schedule windows: the airings of one recorder request, found from the
// recorder's cursor onwards, the barker texts on the barker channel, and
// the recorder's request figures. Both the single answer and the pieces of
// a chunked answer are made here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/http_types.hpp"
#include "guide/guide_data.hpp"

namespace guide {

// What a window request asks for.
struct WindowQuery {
  std::string startdate;    // first "startdate", exactly as received
  int64_t duration = 0;     // first "duration", minutes
  bool inprogress = false;  // first "inprogress" is "true"
  std::string TOR;          // request time as local text (weekday, no seconds, no zone)
  std::string BarkerChan;   // barker channel setting; empty for none
};

// Reads startdate, duration and inprogress from the query; throws
// std::invalid_argument when duration is missing or not a whole number.
WindowQuery MakeWindowQuery(const base::QueryMap& qs, std::string TOR, std::string BarkerChan);

// The single answer: the whole LinearScheduleResult as one-line text.
// `sched` is the schedule snapshot the caller took for this answer;
// `service_id` the message's ServiceId. Updates the recorder's state and the
// barker texts. Throws std::invalid_argument when startdate is unreadable.
std::string GetLinearSchedule(GuideData& gd, const std::shared_ptr<const ProgramSchedule>& sched,
                              const WindowQuery& q, const std::string& DVR_IP, base::TimePoint now,
                              int64_t service_id);
// Same, taking the current schedule.
std::string GetLinearSchedule(GuideData& gd, const WindowQuery& q, const std::string& DVR_IP,
                              base::TimePoint now, int64_t service_id);

// One piece of a chunked answer: the airings that start in
// [startdate + offset, startdate + offset + length) minutes (the first piece
// also takes, in progress, those running at its start).
struct ChunkWindow {
  std::string text;     // first piece: the whole message; later: the JSON array of airings
  size_t count = 0;     // airings in this piece
  bool at_end = false;  // the search reached the end of the schedule
};
ChunkWindow GetChunkedLinearSchedule(GuideData& gd,
                                     const std::shared_ptr<const ProgramSchedule>& sched,
                                     const nlohmann::ordered_json& tzlist, const WindowQuery& q,
                                     int64_t service_id, const std::string& DVR_IP,
                                     int64_t offset_min, int64_t length_min, bool first,
                                     base::TimePoint now);

}  // namespace guide
