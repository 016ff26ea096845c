/*
 * Builds the operator's guide-grid JSON for a time window. HandleGuideJson reads the window from
 * the query; a query it cannot read gets 400. It then takes one schedule snapshot and one channel
 * list and passes them to GuideWindowJson. That function binary-searches the start-sorted schedule
 * for the airings that could overlap the window, keeps those that do, groups them into one row per
 * channel, and writes the document. Airings of channels missing from the list are dropped.
 */
#include "operator_ui/guide_grid.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/json_writer.hpp"
#include "guide/icons.hpp"
#include "operator_ui/json_reply.hpp"

namespace operator_ui {

namespace {

constexpr int64_t kHalfHourSecs = 30 * 60;

// The first value of `key`, or nothing.
const std::string* QueryValue(const base::QueryMap& q, const char* key) {
  const auto it = q.find(key);
  // A key that is present but holds no values counts as absent.
  if (it == q.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// The first airing index whose start is not before `secs` (the schedule is
// sorted by start).
size_t FirstStartingAt(const guide::ProgramSchedule& sched, int64_t secs) {
  size_t lo = 0;
  size_t hi = sched.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (sched.StartSecs(mid) < secs) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // This is a lower bound: it returns size() when every airing starts before secs.
  return lo;
}

void WriteGridAiring(base::JsonOut& w, const guide::Airing& a) {
  w.BeginObject();
  w.Member("ProgramId", a.ProgramId.view());
  w.Member("AiringTime", a.AiringTime.view());
  w.Member("Duration", a.Duration);
  w.Member("Title", a.Title.view());
  w.Member("EpisodeTitle", a.EpisodeTitle.view());
  w.Member("Copy", a.Copy.view());
  w.Key("TVRating");
  if (a.TVRating) {
    w.String(a.TVRating->view());
  } else {
    w.Null();
  }
  w.Member("AiringType", a.AiringType.view());
  w.Member("HD", a.HD);
  w.Member("CC", a.CC);
  w.Member("Stereo", a.Stereo);
  w.EndObject();
}

}  // namespace

std::optional<GridWindow> ReadGridWindow(const base::QueryMap& query, base::TimePoint now,
                                         std::string* error) {
  GridWindow w;
  if (const std::string* start = QueryValue(query, "start")) {
    if (!guide::ParseUtcSeconds(*start, w.start)) {
      if (error) *error = "start is not a date-time: " + *start;
      return std::nullopt;
    }
  } else {
    const int64_t secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    // The start is rounded down to the half hour, for example 5500 to 5400; the double modulo
    // keeps negative times correct, so -100 gives -1800.
    w.start = secs - ((secs % kHalfHourSecs) + kHalfHourSecs) % kHalfHourSecs;
  }
  int hours = kGridDefaultHours;
  if (const std::string* text = QueryValue(query, "hours")) {
    const char* end = text->data() + text->size();
    // The whole text must be digits: "3h" fails because p stops short of end.
    const auto [p, ec] = std::from_chars(text->data(), end, hours);
    if (ec != std::errc() || p != end || hours < 1 || hours > kGridMaxHours) {
      if (error) *error = "hours is not a whole number from 1 to 24: " + *text;
      return std::nullopt;
    }
  }
  // Multiplying in int64_t keeps the end exact for any start.
  w.end = w.start + int64_t{hours} * 3600;
  return w;
}

bool OverlapsWindow(int64_t airing_start, int64_t duration_minutes, const GridWindow& window) {
  // The window's end is exclusive, so an airing that starts exactly at the end is left out.
  if (airing_start >= window.end) return false;
  // For a window starting at 3600, an airing at 1800 running 30 minutes ends at 3600 and is left
  // out, while one running 31 minutes is kept.
  return airing_start >= window.start || airing_start + duration_minutes * 60 > window.start;
}

std::string IconPath(const guide::ChannelRecord& channel) {
  if (channel.ChannelImages.empty()) return "";
  const std::string& url = channel.ChannelImages.front().ImageUrl;
  const std::string base = guide::IconBase();
  // The URL must start with the icon base and be longer than it; otherwise the icon is not Tovo's
  // own and "" is returned.
  if (url.size() <= base.size() || url.compare(0, base.size(), base) != 0) return "";
  // The cut keeps the base's last character, so the path starts there.
  std::string_view path = std::string_view(url).substr(base.size() - 1);
  // Any query or fragment is dropped; with neither present, find_first_of gives npos and the min
  // keeps the whole path.
  path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
  return std::string(path);
}

std::string GuideWindowJson(const guide::GuideData& data, const guide::ProgramSchedule& sched,
                            const guide::ServiceList& channels, const GridWindow& window) {
  // The rows, by channel number.
  std::unordered_map<std::string_view, size_t> row_of;
  row_of.reserve(channels.size());
  // The keys are views into channels, which outlive this map. With a duplicate channel number,
  // emplace keeps the first row.
  for (size_t r = 0; r < channels.size(); ++r) row_of.emplace(channels[r].Channel, r);

  // An airing that still runs at the window's start began at most the
  // longest duration before it.
  std::vector<std::vector<size_t>> rows(channels.size());
  // With a window starting at 3600 and a longest duration of 240 minutes, the search starts at
  // -10800; a negative longest duration counts as 0.
  const int64_t earliest = window.start - std::max<int64_t>(sched.LongestDuration(), 0) * 60;
  const size_t last = FirstStartingAt(sched, window.end);
  for (size_t i = FirstStartingAt(sched, earliest); i < last; ++i) {
    const guide::Airing& a = sched[i];
    if (!OverlapsWindow(sched.StartSecs(i), a.Duration, window)) continue;
    const auto row = row_of.find(a.Chan().Channel);
    // Indexes are pushed in schedule order, so each row's airings stay sorted by start.
    if (row != row_of.end()) rows[row->second].push_back(i);
  }

  size_t airings = 0;
  for (const auto& row : rows) airings += row.size();
  std::string out;
  // The capacity is a guess from the row and airing counts, made before writing.
  out.reserve(256 + channels.size() * 128 + airings * 512);
  base::JsonOut w(out, base::JsonLayout::kCompact);
  w.BeginObject();
  w.Member("Start", UtcText(window.start));
  w.Member("End", UtcText(window.end));
  w.Key("ScheduleStart");
  if (sched.empty()) {
    w.Null();
  } else {
    w.String(UtcText(sched.StartSecs(0)));
  }
  w.Key("ScheduleEnd");
  if (sched.empty()) {
    w.Null();
  } else {
    const size_t n = sched.size() - 1;
    // This is the end of the airing that starts last, computed from its start plus its minutes
    // times 60.
    w.String(UtcText(sched.StartSecs(n) + sched[n].Duration * 60));
  }
  w.Key("Channels");
  w.BeginArray();
  for (size_t r = 0; r < channels.size(); ++r) {
    const guide::ChannelRecord& ch = channels[r];
    w.BeginObject();
    w.Member("Channel", ch.Channel);
    w.Member("DisplayName", ch.DisplayName);
    w.Member("CallLetters", ch.CallLetters);
    w.Member("Icon", IconPath(ch));
    w.Key("Airings");
    w.BeginArray();
    for (const size_t i : rows[r]) WriteGridAiring(w, data.AiringAsShown(sched, i));
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

void HandleGuideJson(OperatorHost& host, const base::HttpRequest& req, base::HttpReply& reply) {
  std::string error;
  const std::optional<GridWindow> window =
      ReadGridWindow(base::ParseQuery(req.query), base::Clock::now(), &error);
  if (!window) {
    spdlog::info("MAIN:GUIDE: Refused {} from {}: {}", req.target, req.ClientText(), error);
    reply.SendError(400, error);
    return;
  }
  // One schedule and one channel list for the whole answer.
  guide::GuideData& data = host.Guide();
  const auto sched = data.Schedule();
  const auto channels = data.Channels();
  const std::string body = GuideWindowJson(data, *sched, *channels, *window);
  spdlog::debug("MAIN:GUIDE: {} from {}: {} bytes", req.target, req.ClientText(), body.size());
  SendJsonReply(req, reply, body);
}

}  // namespace operator_ui
