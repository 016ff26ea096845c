/*
 * Builds a fixed guide data set in memory and can save it as snapshot files. A static table of
 * four channels drives both the service list and the schedule, and each channel cycles through its
 * own airing lengths starting at the base time. The program cache is filled from the distinct
 * program ids of that schedule. ExtrasText flattens program extras into text lines so that two
 * sets of extras can be compared as strings.
 */
#include "support/guide_fixture.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "guide/snapshots.hpp"

namespace testsupport {

using namespace std::chrono;

namespace {

// One fixture channel. Its numbers feed both the lineup rows and the airings, and minutes is
// cycled for the lengths of its airings; a 0 makes an airing that starts at the same time as the
// next one.
struct FixtureChannel {
  const char* channel;
  const char* callsign;
  const char* name;  // nullptr: the lineup row has no name
  int64_t station;
  int64_t rf;
  std::vector<int> minutes;  // airing lengths, repeated
};

const std::vector<FixtureChannel>& Channels() {
  static const std::vector<FixtureChannel> kChannels = {
      {"3.1", "WISCDT", "WISC-DT (CBS)", 11833, 50, {30, 30, 60}},
      {"15.1", "WMTVDT", nullptr, 19614, 19, {60, 90, 30}},
      {"27.1", "WKOWDT", "WKOW-DT (ABC)", 20431, 26, {120, 60}},
      {"47.1", "WMSNDT", "WMSN-DT (FOX)", 21251, 11, {30, 0, 30, 60}},
  };
  return kChannels;
}

// Titles with plain ASCII, accented letters, a non-BMP character, quotes
// and a backslash.
const char* const kTitles[] = {
    "Evening News",
    "Caf\xc3\xa9 Ol\xc3\xa9",
    "Ni\xc3\xb1os del Mar",
    "Movie \xf0\x9f\x8e\xac Night",
    "The \"Quoted\" Show",
    "Back\\Slash Hour",
    "Weather Now",
    "Sports Center",
    "Jeopardy!",
};

}  // namespace

base::TimePoint FixtureBase() {
  return sys_days(year(2020) / May / 2) + hours(12);
}

// Truncates to whole seconds and formats as fixed-width UTC, so an instant four hours after
// midnight ends in "T04:00:00Z". The fixed width lets FixtureSchedule order airings by comparing
// these strings.
std::string AiringTimeText(base::TimePoint t) {
  const auto s = floor<seconds>(t);
  const auto d = floor<days>(s);
  const year_month_day ymd(d);
  const hh_mm_ss<seconds> hms(s - d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

guide::ServiceList FixtureServiceList() {
  guide::ServiceList list;
  int64_t pos = 1;
  for (const auto& c : Channels()) {
    guide::ChannelRecord r;
    r.SourceId = c.station;
    r.Channel = c.channel;
    r.CallLetters = c.callsign;
    r.DisplayName = c.callsign;
    r.FullName = c.name ? std::optional<std::string>(c.name) : std::nullopt;
    r.VirtualChannelNumber = c.channel;
    r.SDLineupName = "USA-OTA-53703";
    // The position in the table, starting at 1, serves as both network id and order.
    r.ParentNetworkId = pos;
    r.Order = pos;
    r.ChannelLocation = c.rf;
    // The second channel goes without an image, as with icons switched off.
    if (pos != 2) {
      // Every channel except the second gets one image, keyed by its channel number and station.
      r.ChannelImages.push_back(
          {fmt::format("http://epg.channelmaster.com/sdicons/{}.png", c.channel), c.station});
    }
    r.ScheduleId = c.station;
    list.push_back(std::move(r));
    ++pos;
  }
  return list;
}

// Lays each channel's airings back to back from base until that channel reaches base plus
// hours_long, so a channel's last airing may run past the end. The sort is stable and items were
// appended channel by channel, so airings with equal start times stay in table order.
guide::ProgramSchedule FixtureSchedule(base::TimePoint base, int hours_long) {
  struct Item {
    int64_t start;
    size_t chan;
    guide::Airing a;
  };
  std::vector<Item> items;
  const auto end = base + hours(hours_long);
  for (size_t ci = 0; ci < Channels().size(); ++ci) {
    const auto& c = Channels()[ci];
    auto ch = std::make_shared<guide::AiringChannel>();
    ch->SourceId = c.station;
    ch->ParentNetworkId = static_cast<int64_t>(ci + 1);
    ch->Channel = c.channel;
    ch->CallLetters = c.callsign;
    ch->SourceDisplayName = c.callsign;
    ch->SourceLongName = c.name ? std::optional<std::string>(c.name) : std::nullopt;
    auto t = base;
    // k counts this channel's airings and picks the length, title, id and other varying fields.
    // With lengths 30,0,30,60, the fourth channel's second and third airings start at the same
    // time.
    for (size_t k = 0; t < end; ++k) {
      const int len = c.minutes[k % c.minutes.size()];
      guide::Airing a;
      // k % 7 makes program ids repeat within a channel, so the cache holds fewer programs than
      // the schedule has airings.
      a.ProgramId = fmt::format("EP{:06}{:04}", c.station, k % 7);
      a.ServiceId = 99999;
      a.channel = ch;
      // Offsets each channel's title sequence by three, so channels show different titles at the
      // same k.
      a.Title = kTitles[(ci * 3 + k) % std::size(kTitles)];
      a.Copy = fmt::format("(New) \"Episode {}.\"  S1, E{}. Line one\nline two \xc3\xa9t\xc3\xa9.",
                           k, k + 1);
      a.AiringTime = AiringTimeText(t);
      a.Duration = len;
      a.AiringType = k % 3 == 0 ? "New" : "Unknown";
      a.TVRating = k % 4 == 0 ? std::optional<std::string>("TV-PG")
                              : (k % 4 == 1 ? std::optional<std::string>("None") : std::nullopt);
      a.EpisodeTitle = k % 2 ? fmt::format("\"Episode {}.\"  ", k) : "";
      a.CC = k % 2 == 0;
      a.Stereo = true;
      a.HD = ci != 1;
      a.HDLevel = ci != 1 ? "1080i" : "HD Level Unknown";
      items.push_back({floor<seconds>(t).time_since_epoch().count(), ci, std::move(a)});
      t += minutes(len);
    }
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& x, const Item& y) { return x.a.AiringTime < y.a.AiringTime; });
  std::vector<guide::Airing> airings;
  for (auto& it : items) airings.push_back(std::move(it.a));
  return guide::ProgramSchedule(std::move(airings));
}

// Uses the default schedule whatever accessed is. Each program id is added once, and the first
// airing with that id supplies the title and description.
guide::ProgramCache FixtureProgramCache(base::TimePoint accessed) {
  guide::ProgramCache cache;
  const auto sched = FixtureSchedule();
  for (const auto& a : sched.airings()) {
    const std::string id = a.ProgramId.str();
    if (cache.Contains(id)) continue;
    nlohmann::json pd = {
        {"programID", id},
        {"titles", {{{"title120", a.Title.str()}}}},
        {"descriptions",
         {{"description100", {{{"descriptionLanguage", "en"}, {"description", a.Copy.str()}}}}}},
        {"originalAirDate", "2019-09-01"},
        {"metadata", {{{"Gracenote", {{"season", 1}, {"episode", 2}}}}}},
        {"cast", {{{"name", "Ana L\xc3\xb3pez"}, {"role", "Host"}}}},
        {"md5", "md5-" + id},
    };
    cache.Put(id, pd, accessed);
  }
  return cache;
}

// For each entry, writes id, date, description, season and episode, then genres, cast and
// directors. Each name is followed by a comma, and each field or list is closed by '|'.
std::string ExtrasText(const guide::ProgramExtras& x) {
  std::string out;
  for (const auto& e : x.entries()) {
    out += fmt::format("{}|{}|{}|{}|{}|", e.program_id.view(), e.date.view(), e.description(),
                       e.season, e.episode);
    for (const auto& list : {x.Genres(e), x.Cast(e), x.Directors(e)}) {
      for (const auto& name : list) out += std::string(name.view()) + ",";
      out += "|";
    }
    out += "\n";
  }
  return out;
}

// Writes all three snapshots into dir, and the cache's access time is base.
void WriteFixtureSnapshots(const std::filesystem::path& dir, base::TimePoint base, int hours_long) {
  base::SaveSnapshot(FixtureServiceList(), guide::kChannelsSnapshot, dir);
  base::SaveSnapshot(FixtureSchedule(base, hours_long), guide::kScheduleSnapshot, dir);
  base::SaveSnapshot(FixtureProgramCache(base), guide::kCacheSnapshot, dir);
}

}  // namespace testsupport
