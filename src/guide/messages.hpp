// The three recorder messages (ServicesResult, ServiceDetailsResult,
// LinearScheduleResult) and the channel, image and airing records, turned
// into text exactly as the recorders expect them. Every answer is written
// from its own values; nothing here is shared between answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_writer.hpp"
#include "base/util.hpp"
#include "base/vendor.hpp"
#include "guide/records.hpp"

namespace guide {

// ServicesResult, indented. `postal_code` does not change the answer; `tzlist` is
// the TimeZones setting, copied as it is.
std::string ServicesText(std::string_view postal_code, int64_t service_id,
                         const nlohmann::ordered_json& tzlist, base::TimePoint now);

// ServiceDetailsResult, indented, with the channels of `list` in order.
std::string ServiceDetailsText(const ServiceList& list, int64_t service_id,
                               const nlohmann::ordered_json& tzlist, base::TimePoint now);

void WriteImageRecord(base::JsonOut& w, const ImageRecord& img);
void WriteChannelRecord(base::JsonOut& w, const ChannelRecord& ch);

// Service id of the schedule message until a schedule build has started.
inline constexpr int64_t kTemplateScheduleServiceId = 12345;

// Title and copy that replace an airing's own on the barker channel.
struct BarkerTexts {
  std::string title;
  std::string copy;
};

// One airing record; `barker` (may be null) replaces Title and Copy.
void WriteAiring(base::JsonOut& w, const Airing& a, const BarkerTexts* barker = nullptr);

// The per-answer fields of a LinearScheduleResult.
struct ScheduleHeader {
  base::TimePoint now;                              // TimeStamp
  int64_t service_id = kTemplateScheduleServiceId;  // Schedule.ServiceId
  std::string start_date;                           // StartDate, as received
  int64_t duration = 240;                           // Duration, minutes
  // TimeZones: the template row when null, else these rows (chunked answers).
  const nlohmann::ordered_json* timezones = nullptr;
};

// Writes a LinearScheduleResult on one line (", " and ": ") to `out`;
// `airings(w)` writes the elements of the Airings array.
template <class F>
void WriteLinearScheduleResult(std::string& out, const ScheduleHeader& h, F&& airings);

// Implementation detail of WriteLinearScheduleResult.
void WriteScheduleHead(base::JsonOut& w, const ScheduleHeader& h);

template <class F>
void WriteLinearScheduleResult(std::string& out, const ScheduleHeader& h, F&& airings) {
  base::JsonOut w(out, base::JsonLayout::kOneLine);
  WriteScheduleHead(w, h);  // opens {"LinearScheduleResult": {... "Schedule": {... "Airings": [
  airings(w);
  w.EndArray();
  w.EndObject();
  w.EndObject();
  w.EndObject();
}

}  // namespace guide
