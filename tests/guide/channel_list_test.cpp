// The channel-list build: lineup rows to channel records, the skipped rows
// and their warnings, the status section and snapshot, failures, and the
// icon address of each kind with its cache files.
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "guide/channel_list.hpp"
#include "guide/icons.hpp"
#include "guide/image_resize.hpp"
#include "guide/snapshots.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testsupport::TempDir;

// The prefix the build gives to icon addresses on the program's own server, as every expectation
// below shows.
const std::string kBase = "http://guide.channelmaster.com/";

// One station as the fake map reply shows it; a null major or minor leaves that ATSC key out, and
// in_map false lists the station without a map entry.
struct Station {
  std::string callsign;
  std::string id;
  Json major = nullptr;  // null: absent from the map entry
  Json minor = nullptr;
  int rf = 0;
  Json logos = nullptr;
  bool in_map = true;
};

// Every station goes into "stations", with its logos when given; only those with in_map set get a
// "map" entry carrying uhfVhf and the ATSC numbers.
Json StationMap(const std::vector<Station>& stations) {
  Json map = Json::array(), list = Json::array();
  for (const Station& s : stations) {
    Json st = {{"callsign", s.callsign}, {"stationID", s.id}};
    if (!s.logos.is_null()) st["stationLogo"] = s.logos;
    list.push_back(st);
    if (!s.in_map) continue;
    Json m = {{"stationID", s.id}, {"uhfVhf", s.rf}};
    if (!s.major.is_null()) m["atscMajor"] = s.major;
    if (!s.minor.is_null()) m["atscMinor"] = s.minor;
    map.push_back(m);
  }
  return {{"map", map}, {"stations", list}};
}

// One lineup row; rows are favourites unless told otherwise.
Json Row(std::string channel, std::string callsign, bool favorite = true) {
  return {{"favorite", favorite}, {"channel", channel}, {"callsign", callsign}};
}

// A lineup as the settings list it: its name and its rows.
Json Lineup(std::string name, Json rows) {
  return {{"LineupName", name}, {"ChannelList", std::move(rows)}};
}

// A build with fakes for everything outside it.
struct Harness {
  // Captures the build's log output for the harness's lifetime so it stays off the console.
  testsupport::LogCapture quiet;  // keeps the build's lines off the console
  TempDir dir;
  // The guide data lives in the temp folder, where the build publishes its list and writes its
  // snapshot.
  guide::GuideData guide{dir.path()};
  // Station map replies by lineup name; a lineup not listed is answered 404 with a null body.
  std::map<std::string, guide::StationMapReply> maps;
  std::map<std::string, Json> cm_images;              // channel -> vendor image record
  std::map<std::string, clients::HttpResponse> http;  // url -> reply (default 404)
  std::vector<std::string> calls;                     // what the build asked for, in order
  // When set, every download goes through this instead of the canned replies in http.
  std::function<clients::HttpResponse(const std::string&)> get;  // replaces `http` when set
  bool image_library = true;
  // A fixed clock, so the BuildTime in the status section can be predicted.
  base::TimePoint now = base::Clock::from_time_t(1588420800);

  // Every fake except cm_image_def records its call in calls, so tests can check what the build
  // asked for and in what order.
  guide::ChannelListDeps Deps() {
    guide::ChannelListDeps d;
    d.station_map = [this](const std::string& lu) {
      calls.push_back("map " + lu);
      auto it = maps.find(lu);
      return it == maps.end() ? guide::StationMapReply{404, nullptr} : it->second;
    };
    // The build passes the postal part of the lineup name, so USA-OTA-53703 is recorded as "cm
    // 53703".
    d.cm_fetch_lineup = [this](const std::string& postal) { calls.push_back("cm " + postal); };
    d.cm_image_def = [this](const std::string& ch) -> std::optional<Json> {
      auto it = cm_images.find(ch);
      if (it == cm_images.end()) return std::nullopt;
      return it->second;
    };
    d.cm_dispose = [this] { calls.push_back("cm dispose"); };
    d.http_get = [this](const std::string& url) {
      calls.push_back("get " + url);
      if (get) return get(url);
      auto it = http.find(url);
      if (it != http.end()) return it->second;
      clients::HttpResponse r;
      r.status = 404;
      return r;
    };
    // The icon cache folders (myicons, cmicons, sdicons) are looked up under the temp folder.
    d.icon_root = dir.path();
    d.now = [this] { return now; };
    d.image_library = image_library;
    return d;
  }

  std::shared_ptr<const guide::ServiceList> Build(const Json& settings) {
    return guide::BuildChannelList(settings, 1, "token", guide, Deps());
  }

  // rfind with position 0 only matches at the start, so this counts the calls whose text begins
  // with prefix.
  size_t Calls(const std::string& prefix) const {
    return std::count_if(calls.begin(), calls.end(),
                         [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  }

  // Parent folders are created first; a failed write aborts the current test through ASSERT.
  void PutFile(const std::string& rel, const std::string& data) {
    fs::create_directories((dir.path() / rel).parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(dir.path() / rel, data));
  }
  std::string ReadFile(const std::string& rel) const {
    std::string s;
    base::ReadFile(dir.path() / rel, s);
    return s;
  }
};

// IconType 0 leaves ChannelImages empty, as the icon tests show; keys in extra replace these
// defaults.
Json Settings(Json lineups, Json extra = Json::object()) {
  Json s = {{"MyLineups", std::move(lineups)}, {"IconType", 0}, {"SaveSchedule", 0}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

// One channel record in a line: what the build tables check.
std::string Summary(const guide::ChannelRecord& r) {
  return fmt::format("{} {}/{} src={} sched={} rf={} pos={}/{}", r.Channel, r.DisplayName,
                     r.CallLetters, r.SourceId, r.ScheduleId ? *r.ScheduleId : -1,
                     r.ChannelLocation, r.Order, r.ParentNetworkId);
}

std::vector<std::string> Summaries(const guide::ServiceList& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(Summary(r));
  return out;
}

// OLDTV has no ATSC numbers, which the build treats as an analog station.
const std::vector<Station> kStations = {
    {"WISC", "11833", 3, 1, 50},  {"WMTV", "20431", 15, 1, 19},
    {"WKOW", "10212", 27, 1, 26}, {"OLDTV", "555", nullptr, nullptr, 4},
    {"WHA", "30001", 21, 1, 20},
};

// Each case builds one list from fresh fakes and checks the records in order, the warnings logged,
// and the channel count in the status section.
TEST(ChannelListBuild, RowsBecomeChannelsInOrder) {
  struct Case {
    std::string name;
    Json lineups;
    std::vector<std::string> want;
    std::vector<std::string> warnings;
  };
  // Only 3.1, 15.1 and 27.1 survive, and the positions stay 1, 2, 3 with no gaps where rows were
  // dropped.
  const Json rows_a = Json::array({
      Row("3.1", "WISC"),
      Row("3.2", "WISC", false),  // not a favourite
      Row("9.1", "NOPE"),         // not in the station list
      Row("15.1", "WMTV"),
      Row("4.1", "OLDTV"),  // analog: no ATSC numbers
      Row("27.1", "WKOW"),
  });
  // A row whose schedule names another callsign keeps its own channel and name and takes the
  // affiliate as call letters; its schedule id is WKOW's 10212 and its source id here becomes
  // 12212.
  Json remap = Row("21.2", "KIDS");
  remap["schedule"] = "WKOW";
  remap["affiliate"] = "PBS";
  remap["name"] = "Kids Channel";
  // Empty schedule and affiliate strings are treated as absent, so WHA is built normally.
  Json empty_schedule = Row("21.1", "WHA");
  empty_schedule["schedule"] = "";
  empty_schedule["affiliate"] = "";
  // GHOST is added to the station list below with in_map false, so it has a station id (777) but
  // no map entry.
  Json not_in_map = Row("30.1", "GHOST");
  const std::vector<Case> cases = {
      {"favourites, unknown and analog rows skipped without gaps",
       Json::array({Lineup("USA-OTA-53703", rows_a)}),
       {"3.1 WISC/WISC src=11833 sched=11833 rf=50 pos=1/1",
        "15.1 WMTV/WMTV src=20431 sched=20431 rf=19 pos=2/2",
        "27.1 WKOW/WKOW src=10212 sched=10212 rf=26 pos=3/3"},
       {"BSL: Callsign NOPE for Channel 9.1 not found in StationList!",
        "BSL: Analog Channel selected.  Skipping channel 4.1 (OLDTV)!"}},
      {"remapped schedule keeps its own names and gets an offset source id",
       Json::array(
           {Lineup("USA-OTA-53703", Json::array({Row("3.1", "WISC"), remap, empty_schedule}))}),
       {"3.1 WISC/WISC src=11833 sched=11833 rf=50 pos=1/1",
        "21.2 KIDS/PBS src=12212 sched=10212 rf=26 pos=2/2",
        "21.1 WHA/WHA src=30001 sched=30001 rf=20 pos=3/3"},
       {"BSL: Remapping Schedule for Channel 21.2 to WKOW ..."}},
      {"channel without station takes the last map entry",
       Json::array(
           {Lineup("USA-OTA-53703", Json::array({Row("99.1", "MYICON"), Row("3.1", "WISC")}))}),
       {"99.1 MYICON/MYICON src=0 sched=0 rf=20 pos=1/1",
        "3.1 WISC/WISC src=11833 sched=11833 rf=50 pos=2/2"},
       {"BSL: StationID 0 not found in MapList! Continuing"}},
      {"a station missing from the map takes the last map entry",
       Json::array({Lineup("USA-OTA-53703", Json::array({not_in_map}))}),
       {"30.1 GHOST/GHOST src=777 sched=777 rf=20 pos=1/1"},
       {"BSL: StationID 777 not found in MapList! Continuing"}},
      {"the same channel number in a later lineup is skipped",
       Json::array(
           {Lineup("USA-OTA-53703", Json::array({Row("3.1", "WISC")})),
            Lineup("USA-OTA-53704", Json::array({Row("3.1", "WMTV"), Row("27.1", "WKOW")}))}),
       {"3.1 WISC/WISC src=11833 sched=11833 rf=50 pos=1/1",
        "27.1 WKOW/WKOW src=10212 sched=10212 rf=26 pos=2/2"},
       {"BSL: ******* Skipping Duplicate Channel 3.1 in Lineup: USA-OTA-53704 ******"}},
      {"a lineup whose map cannot be fetched is skipped",
       Json::array({Lineup("USA-OTA-00000", Json::array({Row("3.1", "WISC")})),
                    Lineup("USA-OTA-53703", Json::array({Row("3.1", "WISC")}))}),
       {"3.1 WISC/WISC src=11833 sched=11833 rf=50 pos=1/1"},
       {"BSL: LU USA-OTA-00000, Error code = 404"}},
      {"an empty map: rows keep RF channel 0",
       Json::array(
           {Lineup("USA-OTA-EMPTY", Json::array({Row("99.1", "MYICON"), Row("3.1", "WISC")}))}),
       {"99.1 MYICON/MYICON src=0 sched=0 rf=0 pos=1/1",
        "3.1 WISC/WISC src=11833 sched=11833 rf=0 pos=2/2"},
       {"BSL: StationID 11833 not found in MapList! Continuing"}},
  };
  // A new Harness per case keeps calls, files and the published list from leaking between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::vector<Station> stations = kStations;
    // GHOST goes into the station list of both real lineups but into neither map.
    stations.push_back({"GHOST", "777", 9, 9, 9, nullptr, false});
    h.maps["USA-OTA-53703"] = {200, StationMap(stations)};
    h.maps["USA-OTA-53704"] = {200, StationMap(stations)};
    // The empty map keeps kStations' station list, so rows still resolve to station ids but find
    // no RF channel.
    h.maps["USA-OTA-EMPTY"] = {
        200, {{"map", Json::array()}, {"stations", StationMap(kStations)["stations"]}}};
    testsupport::LogCapture log;
    const auto list = h.Build(Settings(c.lineups));
    ASSERT_TRUE(list);
    EXPECT_EQ(Summaries(*list), c.want);
    // The published list is the very object the build returned, compared by pointer.
    EXPECT_EQ(h.guide.Channels(), list);
    for (const auto& w : c.warnings) EXPECT_TRUE(log.Mentions(w)) << w;
    EXPECT_TRUE(log.Mentions(
        fmt::format("BSL: Build complete. {} stations in Service list.", c.want.size())));
    EXPECT_EQ(h.guide.ChannelsBuildInfo()["Services List"]["Channels"], c.want.size());
  }
}

// The build runs with SaveSchedule 2 and then 1, removing the snapshot first each time, so its
// presence shows what that run saved.
TEST(ChannelListBuild, RecordFieldsStatusSnapshotAndLogLines) {
  Harness h;
  h.maps["USA-OTA-53703"] = {200, StationMap(kStations)};
  Json row = Row("27.1", "WKOW");
  row["name"] = "WKOW HD";
  const Json lineups =
      Json::array({Lineup("USA-OTA-53703", Json::array({Row("3.1", "WISC"), row}))});
  for (int save : {2, 1}) {
    SCOPED_TRACE(save);
    fs::remove(base::SnapshotPath(h.dir.path(), guide::kChannelsSnapshot));
    testsupport::LogCapture log;
    const auto list = h.Build(Settings(lineups, {{"IconType", 3}, {"SaveSchedule", save}}));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // The fields the build fills on a default record: both positions are 2, ChannelLocation is
    // WKOW's RF channel 26, and the only image is the default icon, tagged with the source id.
    guide::ChannelRecord want;  // the template, then the build's fields
    want.SourceId = 10212;
    want.Channel = want.VirtualChannelNumber = "27.1";
    want.CallLetters = want.DisplayName = "WKOW";
    want.FullName = "WKOW HD";
    want.SDLineupName = "USA-OTA-53703";
    want.ParentNetworkId = want.Order = 2;
    want.ChannelLocation = 26;
    want.ChannelImages = {{kBase + "veruzozi.png", 10212}};
    want.ScheduleId = 10212;
    EXPECT_EQ((*list)[1], want);
    // The first row has no name, so its FullName stays empty.
    EXPECT_EQ((*list)[0].FullName, std::nullopt);

    const Json info = h.guide.ChannelsBuildInfo()["Services List"];
    EXPECT_EQ(info["Channels"], 2);
    // BuildTime is the harness clock formatted as local time.
    EXPECT_EQ(info["BuildTime"], base::LocalTimeStr(h.now, true).text);
    // The log must hold exactly these lines in order; the two save lines come only with
    // SaveSchedule 2.
    std::vector<std::string> want_lines = {
        "BSL: Building Services List V2.",
        "BSL: IconType(3), IconTheme(dark)",
        "BSL: Image library version " + guide::ImageLibraryVersion(),
        "BSL: Processing LU USA-OTA-53703",
        "BSL: Ch 3.1  Logo url " + kBase + "veruzozi.png",
        "BSL: Ch 27.1  Logo url " + kBase + "veruzozi.png",
        "BSL: Lineup USA-OTA-53703 Processed...",
        "BSL: Build complete. 2 stations in Service list.",
    };
    if (save == 2) {
      want_lines.push_back("BSL: Saving Services List to Disk...");
      want_lines.push_back("  Saving ServicesList to disk (2 items)");
    }
    EXPECT_EQ(log.Lines(), want_lines);
    const bool saved = fs::exists(base::SnapshotPath(h.dir.path(), guide::kChannelsSnapshot));
    EXPECT_EQ(saved, save == 2);
    if (saved) {
      // The snapshot written to disk must load back equal to the list that was built.
      auto back = base::LoadSnapshot<guide::ServiceList>(guide::kChannelsSnapshot, h.dir.path());
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, *list);
    }
  }
}

// With no lineups the build returns null, yet it publishes an empty list, empties the status
// section, writes no snapshot and calls none of the fakes.
TEST(ChannelListBuild, NoLineupsEmptiesTheList) {
  Harness h;
  h.guide.SetChannels(std::make_shared<const guide::ServiceList>(guide::ServiceList(3)));
  h.guide.SetChannelsBuildInfo({{"Services List", {{"BuildTime", "x"}, {"Channels", 3}}}});
  testsupport::LogCapture log;
  Json s = Settings(Json::array(), {{"SaveSchedule", 2}, {"UpdateIconCache", true}});
  EXPECT_EQ(h.Build(s), nullptr);
  EXPECT_TRUE(h.guide.Channels()->empty());
  EXPECT_EQ(h.guide.ChannelsBuildInfo(), Json({{"Services List", Json::object()}}));
  EXPECT_FALSE(fs::exists(base::SnapshotPath(h.dir.path(), guide::kChannelsSnapshot)));
  EXPECT_TRUE(log.Mentions("BSL: There are no Lineups!\n"));
  EXPECT_TRUE(log.Mentions("BSL: Icon Cache Update requested.  UpdateIconCache=True"));
  EXPECT_TRUE(h.calls.empty());
}

// Each case makes the build throw; the list and status section published before must stay as they
// were, no snapshot may appear, and a vendor lineup that was fetched must be disposed of last.
TEST(ChannelListBuild, FailureLeavesTheListServedBefore) {
  const Json good = Json::array({Lineup("USA-OTA-53703", Json::array({Row("3.1", "WISC")}))});
  struct Case {
    std::string name;
    Json map;
    Json lineups;
    Json settings;
  };
  Json no_favorite = Row("3.1", "WISC");
  no_favorite.erase("favorite");
  Json logo = Json::array({{{"URL", "http://logos.example/wisc.png"}, {"category", "dark"}}});
  std::vector<Station> with_logo = kStations;
  with_logo[0].logos = logo;
  // In order: a map with no stations, a row with no favorite key, a logo download answering 404, a
  // station id that is not a number, and a resample filter of 6.
  const std::vector<Case> cases = {
      {"station map without stations", {{"map", Json::array()}}, good, {}},
      {"row without favorite",
       StationMap(kStations),
       Json::array({Lineup("USA-OTA-53703", Json::array({no_favorite}))}),
       {}},
      {"icon download answers 404", StationMap(with_logo), good, {{"IconType", 1}}},
      {"station id not a number", StationMap({{"WISC", "W11833", 3, 1, 50}}), good, {}},
      {"unknown filter", StationMap(with_logo), good, {{"IconType", 1}, {"SDImResample", 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.maps["USA-OTA-53703"] = {200, c.map};
    // Only this case gets a real PNG to download, so the failure comes from the filter value and
    // not from the download.
    if (c.name == "unknown filter") {
      clients::HttpResponse png;
      png.status = 200;
      png.body = guide::EncodePng(guide::Image{2, 2, 3, std::vector<uint8_t>(12, 7)});
      h.http["http://logos.example/wisc.png"] = png;
    }
    auto before = std::make_shared<const guide::ServiceList>(guide::ServiceList(2));
    h.guide.SetChannels(before);
    const Json before_info = {{"Services List", {{"BuildTime", "Mon 12:00"}, {"Channels", 2}}}};
    h.guide.SetChannelsBuildInfo(before_info);
    // IconType 2 is the base here; cases that need another type replace it.
    Json s = Settings(c.lineups, {{"SaveSchedule", 2}, {"IconType", 2}});
    for (auto& [k, v] : c.settings.items()) s[k] = v;
    EXPECT_THROW(h.Build(s), std::exception);
    EXPECT_EQ(h.guide.Channels(), before);
    // The status section still describes the list that is served.
    EXPECT_EQ(h.guide.ChannelsBuildInfo(), before_info);
    EXPECT_FALSE(fs::exists(base::SnapshotPath(h.dir.path(), guide::kChannelsSnapshot)));
    // The vendor lineup is never left held.
    std::vector<std::string> vendor;
    for (const auto& call : h.calls) {
      if (call.rfind("cm ", 0) == 0) vendor.push_back(call);
    }
    if (!vendor.empty()) {
      EXPECT_EQ(vendor.back(), "cm dispose");
    }
  }
}

// --- icons ---

std::string IconOf(const guide::ServiceList& list, const std::string& channel) {
  for (const auto& r : list) {
    if (r.Channel == channel) return r.ChannelImages.empty() ? "" : r.ChannelImages[0].ImageUrl;
  }
  return "(no channel)";
}

// With IconType 2 a channel gets its own icon from myicons first, then a cached vendor file from
// cmicons, then a vendor download saved to cmicons, and otherwise the DefaultIcon.
TEST(ChannelListIcons, OwnDefaultAndVendorIcons) {
  Harness h;
  h.maps["USA-OTA-53703"] = {200, StationMap(kStations)};
  const Json lineups = Json::array(
      {Lineup("USA-OTA-53703", Json::array({Row("3.1", "WISC"), Row("15.1", "WMTV"),
                                            Row("27.1", "WKOW"), Row("99.1", "MYICON")}))});
  h.PutFile("myicons/3.1.png", "own");
  h.PutFile("cmicons/15.1.png", "cached");
  h.cm_images["15.1"] = {{"ImageUrl", "http://vendor.example/15.png"}};
  h.cm_images["27.1"] = {{"ImageUrl", "http://vendor.example/27.png?size=big"}};
  clients::HttpResponse ok;
  ok.status = 200;
  ok.body = "fresh";
  h.http["http://vendor.example/15.png"] = ok;
  h.http["http://vendor.example/27.png?size=big"] = ok;

  Json s = Settings(lineups, {{"IconType", 2}, {"DefaultIcon", "mine.png"}});
  auto list = h.Build(s);
  // 15.1 is served from its cached file with no download, while 27.1 is fetched once with its
  // query string and saved under the channel number.
  EXPECT_EQ(IconOf(*list, "3.1"), kBase + "myicons/3.1.png");
  EXPECT_EQ(IconOf(*list, "15.1"), kBase + "cmicons/15.1.png");
  EXPECT_EQ(IconOf(*list, "27.1"), kBase + "cmicons/27.1.png");
  EXPECT_EQ(IconOf(*list, "99.1"), kBase + "mine.png");
  EXPECT_EQ(h.ReadFile("cmicons/15.1.png"), "cached");
  EXPECT_EQ(h.ReadFile("cmicons/27.1.png"), "fresh");
  // The vendor lineup is fetched by postal code after the station map and disposed of after the
  // only download.
  EXPECT_EQ(h.calls,
            (std::vector<std::string>{"map USA-OTA-53703", "cm 53703",
                                      "get http://vendor.example/27.png?size=big", "cm dispose"}));

  // Refresh requested: vendor files fetched again, own icons untouched and
  // still preferred; then own icons off and vendor files handed out.
  h.calls.clear();
  // With UpdateIconCache both vendor icons are downloaded again, giving two gets, and the own
  // icons, including the new one for 99.1, are still preferred.
  h.PutFile("myicons/99.1.png", "own");
  s["UpdateIconCache"] = true;
  list = h.Build(s);
  EXPECT_EQ(h.ReadFile("cmicons/15.1.png"), "fresh");
  EXPECT_EQ(h.ReadFile("myicons/3.1.png"), "own");
  EXPECT_EQ(IconOf(*list, "3.1"), kBase + "myicons/3.1.png");
  EXPECT_EQ(IconOf(*list, "99.1"), kBase + "myicons/99.1.png");
  EXPECT_EQ(h.Calls("get "), 2u);

  // With own icons and vendor caching off, 15.1, whose cached file was removed, gets the vendor
  // address directly, while 27.1 is still served from the file left in cmicons.
  s["UpdateIconCache"] = false;
  s["UseMyIcons"] = false;
  s["CacheCMIcons"] = false;
  fs::remove(h.dir.path() / "cmicons/15.1.png");
  list = h.Build(s);
  EXPECT_EQ(IconOf(*list, "3.1"), kBase + "mine.png");  // the vendor lists no 3.1
  EXPECT_EQ(IconOf(*list, "15.1"), "http://vendor.example/15.png");
  EXPECT_EQ(IconOf(*list, "27.1"), kBase + "cmicons/27.1.png");  // still cached
  EXPECT_EQ(IconOf(*list, "99.1"), kBase + "mine.png");

  // Without images in the records.
  s["IconType"] = 0;
  list = h.Build(s);
  EXPECT_TRUE((*list)[0].ChannelImages.empty());
}

// IconType 1 with CacheSDIcons off hands out logo addresses directly, with no downloads; the logo
// whose category matches the theme is picked, else the last one listed.
TEST(ChannelListIcons, SchedulesDirectLogoChoiceAndDirectAddresses) {
  auto logos = [](std::vector<std::pair<std::string, std::string>> l) {
    Json a = Json::array();
    for (auto& [url, cat] : l) a.push_back({{"URL", url}, {"category", cat}, {"height", 10}});
    return a;
  };
  std::vector<Station> st = kStations;
  st[0].logos = logos({{"https://sd.example:8443/a.png?t=1", "white"},
                       {"https://sd.example:8443/b.png", "dark"},
                       {"https://sd.example:8443/c.png", "gray"}});
  st[1].logos = logos({{"https://sd.example/x.png", "white"},
                       {"https://sd.example/y.png", "light"},
                       {"https://sd.example/z.png#frag", "gray"}});
  Harness h;
  h.maps["USA-OTA-53703"] = {200, StationMap(st)};
  const Json lineups = Json::array(
      {Lineup("USA-OTA-53703",
              Json::array({Row("3.1", "WISC"), Row("15.1", "WMTV"), Row("27.1", "WKOW")}))});
  Json s = Settings(lineups, {{"IconType", 1}, {"CacheSDIcons", false}});
  testsupport::LogCapture log;
  auto list = h.Build(s);
  // https becomes http, the port is kept and the query is dropped; "dark" is the theme here
  // because the settings give none.
  EXPECT_EQ(IconOf(*list, "3.1"), "http://sd.example:8443/b.png");  // theme "dark"
  // No category matches "dark", so the last logo is used, with its fragment removed.
  EXPECT_EQ(IconOf(*list, "15.1"), "http://sd.example/z.png");      // none matches: the last
  EXPECT_EQ(IconOf(*list, "27.1"), kBase + "veruzozi.png");         // no logos
  EXPECT_TRUE(log.Mentions("Matched SD icon theme: dark!"));
  EXPECT_TRUE(log.Mentions("No SD icons for channel 27.1!"));
  EXPECT_EQ(h.Calls("get "), 0u);

  // The white logo is the first in both lists, so both channels switch to it.
  s["SdIconTheme"] = "white";
  list = h.Build(s);
  EXPECT_EQ(IconOf(*list, "3.1"), "http://sd.example:8443/a.png");
  EXPECT_EQ(IconOf(*list, "15.1"), "http://sd.example/x.png");

  // No image library: handed out even when caching is asked for.
  h.image_library = false;
  s["CacheSDIcons"] = true;
  list = h.Build(s);
  EXPECT_EQ(IconOf(*list, "15.1"), "http://sd.example/x.png");
  EXPECT_EQ(h.Calls("get "), 0u);
  EXPECT_TRUE(log.Mentions(
      "BSL: Image library cannot be loaded! SD icons are handed out as direct links."));
}

TEST(ChannelListIcons, SchedulesDirectLogoDownloadedResizedAndCached) {
  // A real HTTP server in the test process, so the build's download goes through the real client
  // with icon options.
  testsupport::FakeHttpServer server;
  guide::Image logo{90, 40, 4, {}};
  // A 90 by 40 RGBA gradient: red is twice the column and blue six times the row, so pixel 91
  // (column 1, row 1) is (2, 80, 6, 255); all values stay below 256.
  for (int i = 0; i < 90 * 40; ++i) {
    const uint8_t px[4] = {uint8_t(i % 90 * 2), 80, uint8_t(i / 90 * 6), 255};
    logo.pixels.insert(logo.pixels.end(), px, px + 4);
  }
  const std::string png = guide::EncodePng(logo);
  server.On("GET", "/logos/wisc.png",
            testsupport::FakeResponse{200, png, {{"Content-Type", "image/png"}}});
  server.On("GET", "/logos/broken.png", testsupport::FakeResponse::Text(200, "<html>oops</html>"));

  std::vector<Station> st = kStations;
  st[0].logos =
      Json::array({{{"URL", server.base_url() + "/logos/wisc.png"}, {"category", "dark"}}});
  Harness h;
  const clients::HttpClient http(guide::IconHttpOptions());
  h.get = [&http](const std::string& url) { return http.Get(url); };
  h.maps["USA-OTA-53703"] = {200, StationMap(st)};
  const Json lineups = Json::array({Lineup("USA-OTA-53703", Json::array({Row("3.1", "WISC")}))});

  // Every filter from 0 to 5 must give a 31 by 17 icon from one download; filter 1 also gets a gap
  // value of 2.0, and filter 3 also keeps the full-size copy.
  for (int filter = 0; filter <= 5; ++filter) {
    SCOPED_TRACE(filter);
    // Removing the cached icon forces a new download on every pass.
    fs::remove(h.dir.path() / "sdicons/3.1.png");
    server.ClearRequests();
    Json s = Settings(lineups, {{"IconType", 1},
                                {"SDImResample", filter},
                                {"SDImSize", {31, 17}},
                                {"SaveFsSDIcons", filter == 3},
                                {"SDImReduceGap", filter == 1 ? Json(2.0) : Json()}});
    testsupport::LogCapture log;
    auto list = h.Build(s);
    EXPECT_EQ(IconOf(*list, "3.1"), kBase + "sdicons/3.1.png");
    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_TRUE(
        log.Mentions("Fetching SD icon for 3.1...  " + server.base_url() + "/logos/wisc.png"));
    EXPECT_TRUE(log.Mentions("Resizing SD icon for channel 3.1..."));
    const auto icon = guide::DecodeImage(h.ReadFile("sdicons/3.1.png"));
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 31);
    EXPECT_EQ(icon->height, 17);
    if (filter == 3) {
      const auto full = guide::DecodeImage(h.ReadFile("sdicons/3.1fs.png"));
      ASSERT_TRUE(full);
      // The full-size copy must hold the downloaded pixels unchanged.
      EXPECT_EQ(*full, logo);
    }
  }

  // The cached file is used until a refresh is asked for.
  server.ClearRequests();
  // The cached file is used as it is, even though "kept" is not an image, and the server sees no
  // request.
  h.PutFile("sdicons/3.1.png", "kept");
  Json s = Settings(lineups, {{"IconType", 1}});
  h.Build(s);
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_EQ(h.ReadFile("sdicons/3.1.png"), "kept");
  s["UpdateIconCache"] = true;
  h.Build(s);
  EXPECT_EQ(server.RequestCount(), 1u);
  const auto icon = guide::DecodeImage(h.ReadFile("sdicons/3.1.png"));
  ASSERT_TRUE(icon);
  // With no SDImSize in these settings the refreshed icon comes out 72 by 54, the size the
  // settings file gets by default.
  EXPECT_EQ(icon->width, 72);
  EXPECT_EQ(icon->height, 54);

  // A logo that is not an image ends the build.
  st[0].logos[0]["URL"] = server.base_url() + "/logos/broken.png";
  h.maps["USA-OTA-53703"] = {200, StationMap(st)};
  EXPECT_THROW(h.Build(s), std::runtime_error);
  // And so does a server that is gone.
  const std::string gone = server.base_url();
  server.Stop();
  st[0].logos[0]["URL"] = gone + "/logos/wisc.png";
  h.maps["USA-OTA-53703"] = {200, StationMap(st)};
  EXPECT_THROW(h.Build(s), std::runtime_error);
}

// An integer picks a channel by its 1-based position in the list, while a float or a string picks
// it by channel number; 0, and a float 3.0 that names no channel, pick none.
TEST(ChannelListIcons, VeruZoziPosPicksOneChannel) {
  Harness h;
  h.maps["USA-OTA-53703"] = {200, StationMap(kStations)};
  h.PutFile("myicons/7.1.png", "own");
  h.PutFile("myicons/15.1.png", "own");
  const Json lineups =
      Json::array({Lineup("USA-OTA-53703", Json::array({Row("3.1", "WISC"), Row("15.1", "WMTV"),
                                                        Row("7.1", "WKOW"), Row("21.1", "WHA")}))});
  struct Case {
    Json pos;
    std::string channel;  // the one that gets the fixed icon; "" for none
  };
  for (const Case& c : {Case{3, "7.1"}, Case{2, "15.1"}, Case{7.1, "7.1"}, Case{"7.1", "7.1"},
                        Case{"15.1", "15.1"}, Case{0, ""}, Case{15.1, "15.1"}, Case{3.0, ""}}) {
    SCOPED_TRACE(c.pos.dump());
    testsupport::LogCapture log;
    auto list = h.Build(
        Settings(lineups, {{"IconType", 2}, {"DefaultIcon", "d.png"}, {"VeruZoziPos", c.pos}}));
    for (const auto& r : *list) {
      // The chosen channel gets the fixed icon; 7.1 and 15.1 otherwise keep their own icons and
      // the rest get d.png.
      const std::string want = r.Channel == c.channel ? kBase + "veruzozi.png"
                               : (r.Channel == "7.1" || r.Channel == "15.1")
                                   ? kBase + "myicons/" + r.Channel + ".png"
                                   : kBase + "d.png";
      EXPECT_EQ(IconOf(*list, r.Channel), want) << r.Channel;
    }
    // The override is logged once when a channel is picked and never otherwise.
    EXPECT_EQ(log.CountContaining("Over-riding channel Icon due to tovo.json['VeruZoziPos']"),
              c.channel.empty() ? 0u : 1u);
  }
}

// Channel numbers that could form a path outside an icon folder get the default icon under
// IconType 1 and 2, even when a logo or vendor image exists, and nothing is downloaded.
TEST(ChannelListIcons, ChannelNumberCannotLeaveTheIconFolder) {
  Harness h;
  std::vector<Station> st = kStations;
  st[0].logos = Json::array({{{"URL", "http://logos.example/wisc.png"}, {"category", "dark"}}});
  h.maps["USA-OTA-53703"] = {200, StationMap(st)};
  h.cm_images["../../evil"] = {{"ImageUrl", "http://vendor.example/e.png"}};
  clients::HttpResponse ok;
  ok.status = 200;
  ok.body = "x";
  h.http["http://vendor.example/e.png"] = ok;
  testsupport::LogCapture log;
  for (int type : {1, 2}) {
    auto list = h.Build(Settings(
        Json::array({Lineup("USA-OTA-53703",
                            Json::array({Row("../../evil", "WISC"), Row("a/b", "WMTV")}))}),
        {{"IconType", type}}));
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(IconOf(*list, "../../evil"), kBase + "veruzozi.png");
    EXPECT_EQ(IconOf(*list, "a/b"), kBase + "veruzozi.png");
  }
  EXPECT_EQ(h.Calls("get "), 0u);
  EXPECT_TRUE(
      log.Mentions("BSL: Ch ../../evil  is not usable in an icon file name. Default icon used."));
  // The temp folder's parent is where "../../evil" would have led, and no file may appear there.
  EXPECT_FALSE(fs::exists(h.dir.path().parent_path() / "evil.png"));
}

TEST(ChannelListIcons, AddressHelpers) {
  // The user info, query and fragment are dropped and https becomes http, while the host, port and
  // path stay.
  EXPECT_EQ(guide::DirectLogoAddress("https://u:p@h.example:99/p/q.png?x=1#f"),
            "http://h.example:99/p/q.png");
  EXPECT_EQ(guide::DirectLogoAddress("http://h.example/q.png"), "http://h.example/q.png");
  EXPECT_TRUE(guide::IconFileNameSafe("7.1"));
  EXPECT_TRUE(guide::IconFileNameSafe("1004-2_x"));
  // Empty names, slashes, backslashes, spaces, percent signs and line breaks are all refused,
  // while digits, letters, dots, dashes and underscores pass.
  for (const char* bad : {"", "a/b", "..\\x", "7 1", "%2e%2e", "x\n"}) {
    EXPECT_FALSE(guide::IconFileNameSafe(bad)) << bad;
  }
}

}  // namespace
