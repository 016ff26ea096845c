// Recorder windows over the schedule.
#include "guide/schedule_windows.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace guide {

namespace {

using namespace std::chrono;

// Durations beyond this (about 190 years) are cut, so that window ends
// cannot overflow.
constexpr int64_t kMaxMinutes = 100'000'000;

// A time as the state line shows it: 0 while not set, else "2020-05-02 16:00:00.123456".
std::string StateTimeText(const std::optional<base::TimePoint>& t) {
  if (!t) return "0";
  const auto us = floor<microseconds>(*t);
  const auto secs = floor<seconds>(us);
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm u {};
  gmtime_r(&tt, &u);
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", u.tm_year + 1900,
                                 u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec);
  const auto frac = (us - secs).count();
  if (frac != 0) text += fmt::format(".{:06}", frac);
  return text;
}

int64_t WindowStart(const WindowQuery& q) {
  int64_t s = 0;
  if (!ParseUtcSeconds(q.startdate, s)) {
    throw std::invalid_argument("startdate is not a date and time: " + q.startdate);
  }
  return s;
}

int64_t Minutes(int64_t m) {
  return std::clamp(m, -kMaxMinutes, kMaxMinutes);
}

// Steps the cursor back: at least one place when it is above 0, on to the
// nearest airing before it that starts before the window, or to 0. A cursor
// beyond the schedule (it was rebuilt shorter) starts from its end.
void StepBack(const ProgramSchedule& s, int64_t& cursor, int64_t win_start, bool chunked) {
  cursor = std::clamp<int64_t>(cursor, 0, static_cast<int64_t>(s.size()));
  const int64_t remembered = cursor;
  while (cursor > 0) {
    --cursor;
    if (s.StartSecs(static_cast<size_t>(cursor)) < win_start) break;
  }
  if (remembered - cursor > 1) {
    if (chunked) {
      spdlog::info("LS:GLS:Request before current ListIndex({}). Rollback to ListIndex({}).",
                   remembered, cursor);
    } else {
      spdlog::info("LS:GLS:**** Request before current ListIndex({}). Rollback to ListIndex({}).",
                   remembered, cursor);
    }
  }
}

// Scans forward from the cursor and collects the airings of the window;
// the cursor stops on the first airing that starts at or after its end.
void Scan(const ProgramSchedule& s, int64_t& cursor, int64_t win_start, int64_t win_end,
          bool running_too, std::vector<uint32_t>& out) {
  const auto n = static_cast<int64_t>(s.size());
  cursor = std::clamp<int64_t>(cursor, 0, n);
  for (; cursor < n; ++cursor) {
    const auto i = static_cast<size_t>(cursor);
    const int64_t start = s.StartSecs(i);
    if (start >= win_end) break;
    if (start >= win_start) {
      out.push_back(static_cast<uint32_t>(i));
    } else if (running_too && start + Minutes(s[i].Duration) * 60 > win_start) {
      out.push_back(static_cast<uint32_t>(i));
    }
  }
}

std::string ElapsedText(const DvrState& st, base::TimePoint now) {
  return base::MinSecStr(duration_cast<microseconds>(now - st.run_start.value_or(now)));
}

}  // namespace

WindowQuery MakeWindowQuery(const base::QueryMap& qs, std::string TOR, std::string BarkerChan) {
  WindowQuery q;
  auto first = [&](const char* key) -> const std::string* {
    auto it = qs.find(key);
    if (it == qs.end() || it->second.empty()) return nullptr;
    return &it->second.front();
  };
  if (const auto* s = first("startdate")) q.startdate = *s;
  const auto* d = first("duration");
  if (!d) throw std::invalid_argument("duration is missing");
  std::string_view dv = *d;
  while (!dv.empty() && dv.front() == ' ') dv.remove_prefix(1);
  while (!dv.empty() && dv.back() == ' ') dv.remove_suffix(1);
  if (!dv.empty() && dv.front() == '+') dv.remove_prefix(1);
  const auto [p, ec] = std::from_chars(dv.data(), dv.data() + dv.size(), q.duration);
  if (ec != std::errc() || p != dv.data() + dv.size() || dv.empty()) {
    throw std::invalid_argument("duration is not a whole number: " + *d);
  }
  if (const auto* ip = first("inprogress")) q.inprogress = *ip == "true";
  q.TOR = std::move(TOR);
  q.BarkerChan = std::move(BarkerChan);
  return q;
}

// The recorder's state and cursor at the start of an answer: a run that
// opens resets them, and the cursor steps back to the window's start.
static int64_t OpenWindow(GuideData& gd, const ProgramSchedule& sched, const std::string& DVR_IP,
                          bool opens_run, int64_t win_start, bool chunked, base::TimePoint now,
                          DvrState& st) {
  st = gd.Recorders().Get(DVR_IP);
  int64_t cursor = st.cursor;
  spdlog::debug("LS:GLS DVR {} State[{},{}]", DVR_IP, cursor, StateTimeText(st.run_start));
  if (opens_run) {
    cursor = 0;
    st.run_start = now;
    st.run_requests = 0;
    spdlog::info("LS:GLS First Request at: {}", base::LocalTimeStr(now, true).text);
  }
  if (!st.run_start) {
    st.run_start = now;
    spdlog::warn("LS:GLS Unexpected unitialized Start Time.  Setting to UTC now!");
  }
  if (sched.empty()) {
    spdlog::warn("LS:GLS: ProgramSchedule has not been built!!");
  } else {
    StepBack(sched, cursor, win_start, chunked);
  }
  return cursor;
}

std::string GetLinearSchedule(GuideData& gd, const WindowQuery& q, const std::string& DVR_IP,
                              base::TimePoint now, int64_t service_id) {
  return GetLinearSchedule(gd, gd.Schedule(), q, DVR_IP, now, service_id);
}

std::string GetLinearSchedule(GuideData& gd, const std::shared_ptr<const ProgramSchedule>& sp,
                              const WindowQuery& q, const std::string& DVR_IP, base::TimePoint now,
                              int64_t service_id) {
  static const ProgramSchedule kEmpty;
  const ProgramSchedule& sched = sp ? *sp : kEmpty;

  // The barker texts of this request.
  const auto built = gd.LastBuiltTime().value_or(base::TimePoint{});
  auto barker = std::make_shared<BarkerTexts>();
  barker->title = "Updated " + q.TOR;
  barker->copy = "Schedule downloaded from SD on " +
                 base::LocalTimeStr(built, false, true, false, true).text +
                 ". This DVR Last Updated on " + q.TOR;

  const int64_t win_start = WindowStart(q);
  const int64_t win_end = win_start + Minutes(q.duration) * 60;

  DvrState st;
  int64_t cursor = OpenWindow(gd, sched, DVR_IP, q.inprogress, win_start, false, now, st);
  spdlog::info("LS:GLS:Searching for {}. InProgessFlag={}...", q.startdate, q.inprogress ? 1 : 0);

  std::vector<uint32_t> found;
  Scan(sched, cursor, win_start, win_end, q.inprogress, found);

  // The message, with this request's barker texts on the barker channel and
  // the texts earlier requests laid on other airings kept.
  const auto kept = gd.BarkersFor(sched, found);
  std::vector<uint32_t> on_barker;
  std::string out;
  out.reserve(1024 + found.size() * 1200);
  ScheduleHeader h;
  h.now = now;
  h.service_id = service_id;
  h.start_date = q.startdate;
  h.duration = q.duration;
  WriteLinearScheduleResult(out, h, [&](base::JsonOut& w) {
    for (size_t k = 0; k < found.size(); ++k) {
      const Airing& a = sched[found[k]];
      const bool is_barker = !q.BarkerChan.empty() && a.Chan().Channel == q.BarkerChan;
      if (is_barker) on_barker.push_back(found[k]);
      WriteAiring(w, a, is_barker ? barker.get() : kept.empty() ? nullptr : kept[k].get());
    }
  });
  gd.SetBarker(sp.get(), on_barker, std::move(barker));

  const std::string elapsed = ElapsedText(st, now);
  st.run_requests += 1;
  st.cursor = cursor;
  st.last_request = now;
  gd.Recorders().Put(DVR_IP, st);

  spdlog::info("LS:GLS:Request complete! {} Listings. LI={} RequestCount={}, Elapsed= {}\n",
               found.size(), cursor, st.run_requests, elapsed);
  if (found.empty()) {
    spdlog::info("LS:GLS:Tovo is out of data. Sending empty response to DVR ({})!\n", DVR_IP);
  }
  if (st.run_requests == 90) {
    spdlog::info("LS:GLS:That appears to be the final request for DVR ({})! Elapsed Time {}\n",
                 DVR_IP, elapsed);
  }
  return out;
}

ChunkWindow GetChunkedLinearSchedule(GuideData& gd,
                                     const std::shared_ptr<const ProgramSchedule>& sp,
                                     const nlohmann::ordered_json& tzlist, const WindowQuery& q,
                                     int64_t service_id, const std::string& DVR_IP,
                                     int64_t offset_min, int64_t length_min, bool first,
                                     base::TimePoint now) {
  static const ProgramSchedule kEmpty;
  const ProgramSchedule& sched = sp ? *sp : kEmpty;

  const int64_t win_start = WindowStart(q) + Minutes(offset_min) * 60;
  const int64_t win_end = win_start + Minutes(length_min) * 60;
  // Only the first piece resets the run and takes the airings running at
  // its start; later pieces continue where the previous one stopped.
  const bool opens_run = first && q.inprogress;

  DvrState st;
  int64_t cursor = OpenWindow(gd, sched, DVR_IP, opens_run, win_start, true, now, st);

  std::vector<uint32_t> found;
  Scan(sched, cursor, win_start, win_end, opens_run, found);

  ChunkWindow res;
  res.count = found.size();
  res.at_end = cursor >= static_cast<int64_t>(sched.size());
  res.text.reserve(1024 + found.size() * 1200);
  // Barker texts laid over airings by earlier plain answers stay on them.
  const auto kept = gd.BarkersFor(sched, found);
  const auto write_all = [&](base::JsonOut& w) {
    for (size_t k = 0; k < found.size(); ++k) {
      WriteAiring(w, sched[found[k]], kept.empty() ? nullptr : kept[k].get());
    }
  };
  if (first) {
    ScheduleHeader h;
    h.now = now;
    h.service_id = service_id;
    h.start_date = q.startdate;
    h.duration = q.duration;
    h.timezones = &tzlist;
    WriteLinearScheduleResult(res.text, h, write_all);
  } else {
    base::JsonOut w(res.text, base::JsonLayout::kOneLine);
    w.BeginArray();
    write_all(w);
    w.EndArray();
  }

  const std::string elapsed = ElapsedText(st, now);
  // One HTTP answer counts as one request, however many pieces it has.
  if (first) st.run_requests += 1;
  st.cursor = cursor;
  st.last_request = now;
  gd.Recorders().Put(DVR_IP, st);

  if (found.empty() && res.at_end) {
    spdlog::info("LS:GLS:Tovo is out of data. Sending empty response to DVR ({})!\n", DVR_IP);
  }
  if (first && st.run_requests == 90) {
    spdlog::info("LS:GLS:That appears to be the final request for DVR ({})! Elapsed Time {}\n",
                 DVR_IP, elapsed);
  }
  return res;
}

}  // namespace guide
