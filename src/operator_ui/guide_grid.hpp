// The data behind the operator's guide grid (www/guide.html): the channels of
// the channel list, each with the airings that overlap a window of time, as
// one JSON document. It reads the schedule snapshot taken once for the whole
// answer, so it never waits for a build or a recorder.
//
// GET /guide.json?start=<UTC date-time>&hours=<1..24> answers
//   {"Start": "2024-01-14T18:00:00Z", "End": "2024-01-14T21:00:00Z",
//    "ScheduleStart": first airing's start or null,
//    "ScheduleEnd": end of the airing that starts last, or null,
//    "Channels": [{"Channel": "3.1", "DisplayName": "WISCDT", "CallLetters": "CBS",
//                  "Icon": "/sdicons/3.1.png" or "",
//                  "Airings": [{"ProgramId", "AiringTime" (UTC, as stored), "Duration"
//                               (minutes), "Title", "EpisodeTitle", "Copy", "TVRating"
//                               (or null), "AiringType", "HD", "CC", "Stereo"}, ...]}, ...]}
// with the texts as the recorders are shown them (barker texts applied).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/http_types.hpp"
#include "base/util.hpp"
#include "guide/guide_data.hpp"
#include "guide/records.hpp"
#include "operator_ui/operator_host.hpp"

namespace operator_ui {

inline constexpr int kGridDefaultHours = 3;
inline constexpr int kGridMaxHours = 24;

// [start, end) in seconds since the epoch (UTC).
struct GridWindow {
  int64_t start = 0;
  int64_t end = 0;
};

// The window a query asks for: `start` a UTC date-time (default: the half
// hour `now` is in), `hours` a whole number from 1 to kGridMaxHours (default
// kGridDefaultHours). Nothing, with `error` set, for a value it cannot read.
std::optional<GridWindow> ReadGridWindow(const base::QueryMap& query, base::TimePoint now,
                                         std::string* error);

// An airing is in the window when it starts inside it, or started before it
// and is still running at its start (an airing that ends as the window begins
// is not).
bool OverlapsWindow(int64_t airing_start, int64_t duration_minutes, const GridWindow& window);

// The document above for `window`; airings of channels that are not in
// `channels` are left out.
std::string GuideWindowJson(const guide::GuideData& data, const guide::ProgramSchedule& sched,
                            const guide::ServiceList& channels, const GridWindow& window);

// The address path Tovo serves a channel's icon at ("/sdicons/3.1.png"), or
// "" when its image is not one of Tovo's own.
std::string IconPath(const guide::ChannelRecord& channel);

// GET /guide.json: the document for the window the query asks for; 400 for
// a query it cannot read.
void HandleGuideJson(OperatorHost& host, const base::HttpRequest& req, base::HttpReply& reply);

}  // namespace operator_ui
