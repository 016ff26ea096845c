// The schedule build: the caching rule, details in blocks, purge, snapshots, aborts and the guide
// service's faults.
#include "guide/schedule_build.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <span>

#include <fmt/format.h>

#include "guide/description.hpp"
#include "guide/program_extras.hpp"
#include "guide/program_json.hpp"
#include "guide/snapshots.hpp"
#include "support/fake_guide_service.hpp"
#include "support/guide_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace {

using json = nlohmann::ordered_json;
using guidetest::Descs;
using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::TempDir;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The build against an in-memory service

json Entry(const std::string& id, const std::string& time, int duration = 1800,
           const std::string& md5 = "m1") {
  // Duration is in seconds; AiringRecordsFieldsAndOrder expects 119 to become a Duration of 1 and
  // 3600 to become 60, so the build keeps whole minutes only.
  return {{"programID", id}, {"airDateTime", time}, {"duration", duration}, {"md5", md5}};
}

// The default md5 "m1" matches Entry's default, so a cached copy counts as current; a test makes a
// copy stale by giving the entries and the details a new md5 together.
json Program(const std::string& id, const std::string& md5 = "m1") {
  return {{"programID", id},
          {"titles", json::array({{{"title120", "Title " + id}}})},
          {"descriptions", Descs("About " + id + ".", "")},
          {"md5", md5}};
}

// The in-memory service behind BuildTest's deps: answers come from the maps, and every request is
// recorded so tests can count fetches.
struct MemService {
  std::map<std::string, json> schedules;  // station id -> answer
  // Program id to details record; an id missing here is left out of the details reply, which is
  // how a short reply is produced.
  std::map<std::string, json> programs;
  // Station id to HTTP status; a present entry takes precedence over schedules and answers with
  // that status and a {"code": status} body.
  std::map<std::string, int> station_status;
  std::vector<std::string> schedule_requests;
  // One inner vector per details call, so its size is the block size the build used.
  std::vector<std::vector<std::string>> detail_requests;
  // Runs at the start of each details call, before the reply is built; tests use it to raise
  // abort_ in the middle of a build.
  std::function<void()> on_details;

  // Flattens every block in request order, keeping duplicates, so std::count shows how often one
  // id was fetched.
  std::vector<std::string> RequestedIds() const {
    std::vector<std::string> ids;
    for (const auto& b : detail_requests) ids.insert(ids.end(), b.begin(), b.end());
    return ids;
  }
};

class BuildTest : public ::testing::Test {
 protected:
  // dir_ is declared before data_, so dir_.path() is valid when data_ is built here and snapshots
  // land in the temp dir.
  BuildTest() : data_(dir_.path()) {
    deps_.data = &data_;
    // The day count argument is ignored; each station gets its whole stored answer.
    deps_.get_schedule = [this](const std::string& station, int) {
      svc_.schedule_requests.push_back(station);
      if (auto it = svc_.station_status.find(station); it != svc_.station_status.end())
        return clients::ScheduleResult{it->second, json{{"code", it->second}}};
      auto it = svc_.schedules.find(station);
      return clients::ScheduleResult{200, it == svc_.schedules.end() ? json::array() : it->second};
    };
    // The status is always 200 "OK" even when ids are missing, so short replies must be detected
    // by the build itself.
    deps_.get_details = [this](const std::vector<std::string>& ids) {
      svc_.detail_requests.push_back(ids);
      if (svc_.on_details) svc_.on_details();
      json out = json::array();
      for (const auto& id : ids) {
        if (auto it = svc_.programs.find(id); it != svc_.programs.end()) out.push_back(it->second);
      }
      return clients::RequestResult{200, out, "OK"};
    };
    deps_.api_base = [] { return std::string("http://127.0.0.1:1/20141201"); };
    // Each alert is stored as body and update joined by '|', and the middle argument is dropped;
    // tests match on that "|upd" tail.
    deps_.send_alert = [this](const std::string& body, const std::string&,
                              const std::string& update) {
      alerts_.push_back(body + "|" + update);
    };
    // now_ and abort_ are read on each call, so a test can move the clock between builds or set
    // abort_ from on_details during one.
    deps_.now = [this] { return now_; };
    deps_.abort_requested = [this] { return abort_; };
    // SaveSchedule 0 writes no snapshots; SnapshotsFollowSaveSchedule shows 1 writes the cache
    // snapshot and 2 writes both.
    settings_ = {{"SaveSchedule", 0}, {"Tovo_Version", "1.40"}};
  }

  // `n` channels with schedule ids 101, 102, ...
  void SetChannels(int n) {
    // SourceId and ScheduleId are both 100+i, so row i fetches station "100+i"; Order and
    // ParentNetworkId are both i, which sets the order of airings with equal start times.
    guide::ServiceList list;
    for (int i = 1; i <= n; ++i) {
      guide::ChannelRecord ch;
      ch.SourceId = 100 + i;
      ch.ScheduleId = 100 + i;
      ch.Channel = fmt::format("{}.1", i);
      ch.CallLetters = fmt::format("W{}", i);
      ch.DisplayName = ch.CallLetters;
      ch.Order = i;
      ch.ParentNetworkId = i;
      list.push_back(ch);
    }
    data_.SetChannels(std::make_shared<const guide::ServiceList>(std::move(list)));
  }
  // One station-day with these entries.
  void SetSchedule(int channel, json entries) {
    // Replaces the station's whole answer with a single station-day object; `channel` is the
    // 1-based row number from SetChannels.
    svc_.schedules[std::to_string(100 + channel)] =
        json::array({{{"stationID", std::to_string(100 + channel)}, {"programs", entries}}});
  }
  void AddPrograms(std::initializer_list<std::string> ids) {
    for (const auto& id : ids) svc_.programs[id] = Program(id);
  }

  // 99999 is the service id stamped on every airing, and "upd" is the update text that appears
  // after '|' in alerts.
  int Run() { return guide::BuildSchedule(settings_, 99999, deps_, "upd"); }
  std::shared_ptr<const guide::ProgramSchedule> Sched() const { return data_.Schedule(); }
  // BuildRecord is not const, so the const fixture casts data_ to reach it; Map gives the status
  // record as json.
  json Status() const { return const_cast<guide::GuideData&>(data_).BuildRecord().Map(); }

  TempDir dir_;
  guide::GuideData data_;
  MemService svc_;
  guide::ScheduleBuildDeps deps_;
  json settings_;
  std::vector<std::string> alerts_;
  bool abort_ = false;
  // Noon UTC on the day the entries air; cache ages in PurgeAfterFourDaysUnused are measured from
  // this value.
  base::TimePoint now_ = std::chrono::sys_days{std::chrono::year{2024} / 1 / 14} + 12h;
};

// A row whose schedule comes from another station is fetched by its schedule
// id and aired under its own source id; a row without a source id is skipped.
TEST_F(BuildTest, RemappedRowAndRowWithoutSourceId) {
  SetChannels(2);
  guide::ServiceList list = *data_.Channels();
  // Row 0 keeps ScheduleId 101 but airs as source 201, so its request goes to "101" and its airing
  // carries 201.
  list[0].SourceId = 201;  // its schedule is station 101's
  // SourceId 0 makes the build skip the row entirely: no request for "102", only a log line naming
  // its channel.
  list[1].SourceId = 0;
  data_.SetChannels(std::make_shared<const guide::ServiceList>(std::move(list)));
  SetSchedule(1, {Entry("EP1", "2024-01-14T12:00:00Z")});
  SetSchedule(2, {Entry("EP2", "2024-01-14T12:00:00Z")});
  AddPrograms({"EP1", "EP2"});
  LogCapture log;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(svc_.schedule_requests, std::vector<std::string>{"101"});
  ASSERT_EQ(Sched()->size(), 1u);
  EXPECT_EQ((*Sched())[0].Chan().SourceId, 201);
  EXPECT_EQ((*Sched())[0].Chan().Channel, "1.1");
  EXPECT_TRUE(log.Has("LS:BLS: Skipping Schedule for Channel 2.1 (sourceID=0)"));
}

TEST_F(BuildTest, AiringRecordsFieldsAndOrder) {
  SetChannels(3);
  json a = Entry("EP1", "2024-01-14T12:00:00Z", 119);
  a["new"] = true;
  // Entry b below lists "CC" in upper case and its airing ends with CC false, so these property
  // names are matched case-sensitively.
  a["audioProperties"] = {"cc", "stereo", "SAP", "dvs"};
  a["videoProperties"] = {"hdtv", "HD 1080p", "HD 720p"};
  // Only the "USA Parental Rating" body gives TVRating its value (TV14); the log still counts both
  // ratings.
  a["ratings"] = json::array(
      {{{"body", "Other"}, {"code", "12"}}, {{"body", "USA Parental Rating"}, {"code", "TV14"}}});
  json b = Entry("EP2", "2024-01-14T11:00:00Z", 3600);
  b["audioProperties"] = {"CC"};
  // A rating without a code leaves TVRating empty, while an airing with no ratings at all (EP3 at
  // index 1) gets "None".
  b["ratings"] = json::array({{{"body", "USA Parental Rating"}}});
  SetSchedule(1, {a, b});
  SetSchedule(2, {Entry("EP3", "2024-01-14T11:30:00Z")});
  SetSchedule(3, {Entry("EP4", "2024-01-14T12:00:00Z")});
  AddPrograms({"EP1", "EP2", "EP3", "EP4"});
  LogCapture log;
  ASSERT_EQ(Run(), guide::kBuildSuccess);

  const auto s = Sched();
  ASSERT_EQ(s->size(), 4u);
  std::vector<std::string> order;
  // Sorted by start: EP2 11:00, EP3 11:30, then EP1 and EP4, both at 12:00, in channel order.
  for (const auto& x : s->airings()) order.push_back(x.ProgramId.str());
  // Same start on the first and third channel: channel order kept.
  EXPECT_EQ(order, (std::vector<std::string>{"EP2", "EP3", "EP1", "EP4"}));

  const guide::Airing& x = (*s)[2];
  EXPECT_EQ(x.Duration, 1);
  EXPECT_EQ((*s)[0].Duration, 60);
  EXPECT_EQ(x.ServiceId, 99999);
  EXPECT_EQ(x.AiringType.view(), "New");
  // An entry marked new gets AiringType "New" and "(New) " before its description.
  EXPECT_EQ(x.Copy.view(), "(New) About EP1.");
  EXPECT_EQ(x.Title.view(), "Title EP1");
  EXPECT_TRUE(x.CC && x.Stereo && x.SAP && x.DVS && x.HD);
  EXPECT_EQ(x.HDLevel.view(), "1080p");  // the last listed test wins, not the last listed property
  EXPECT_EQ(x.TVRating.value().view(), "TV14");
  EXPECT_EQ(x.Chan().Channel, "1.1");
  EXPECT_EQ(x.Chan().CallLetters, "W1");
  const guide::Airing& y = (*s)[0];
  EXPECT_FALSE(y.CC);
  EXPECT_FALSE(y.TVRating.has_value());  // the rating has no code
  EXPECT_EQ(y.HDLevel.view(), "HD Level Unknown");
  EXPECT_EQ((*s)[1].TVRating.value().view(), "None");

  EXPECT_TRUE(log.Mentions("Ch 1.1: has 2 ratings."));
  EXPECT_TRUE(log.Mentions("LS:BLS: Added 2 programs, Chan 1.1, RfChan=0 (StaID=101) CLen(0) Tm("));
  // now_ does not move during the run, so the elapsed build time is zero.
  EXPECT_EQ(Status()["BuildTime"], "00:00s");
  EXPECT_EQ(Status()["SchdStart"], "2024-01-14T11:00:00Z");
  // SchedEnds is the latest start, 12:00, not the end of the last airing, which would be 12:30 for
  // EP4.
  EXPECT_EQ(Status()["SchedEnds"], "2024-01-14T12:00:00Z");
  EXPECT_EQ(data_.LastBuiltTime(), now_);
  ASSERT_EQ(alerts_.size(), 1u);
  // The alert body ends with the airing count, followed by the update text given to Run.
  EXPECT_NE(alerts_[0].find("!\r\n4 Total programs.|upd"), std::string::npos) << alerts_[0];
}

TEST_F(BuildTest, DetailsInBlocksOfAThousand) {
  SetChannels(1);
  json entries = json::array();
  // 2500 ids on one channel are split into blocks of 1000, 1000 and 500; only blocks after the
  // first are logged as "Fetching block".
  for (int i = 0; i < 2500; ++i) {
    const std::string id = fmt::format("EP{:06}", i);
    entries.push_back(Entry(id, "2024-01-14T12:00:00Z"));
    svc_.programs[id] = Program(id);
  }
  SetSchedule(1, entries);
  LogCapture log;
  ASSERT_EQ(Run(), guide::kBuildSuccess);
  ASSERT_EQ(svc_.detail_requests.size(), 3u);
  EXPECT_EQ(svc_.detail_requests[0].size(), 1000u);
  EXPECT_EQ(svc_.detail_requests[1].size(), 1000u);
  EXPECT_EQ(svc_.detail_requests[2].size(), 500u);
  EXPECT_TRUE(log.Mentions("  Retrieving Details for 2500 Programs from Schedules Direct..."));
  EXPECT_TRUE(log.Mentions("LS:BLS: Chan 1.1 has 2500 programs! Fetching block 2"));
  EXPECT_TRUE(log.Mentions("LS:BLS: Chan 1.1 has 2500 programs! Fetching block 3"));
  EXPECT_FALSE(log.Mentions("Fetching block 1"));
  EXPECT_EQ(Sched()->size(), 2500u);
}

TEST_F(BuildTest, CachingRuleOverTwoBuildsAndThreeChannels) {
  SetChannels(3);
  // X on all three channels, Y on the first only (twice), Z on the last two.
  SetSchedule(1, {Entry("X", "2024-01-14T12:00:00Z"), Entry("Y", "2024-01-14T12:30:00Z"),
                  Entry("Y", "2024-01-14T13:00:00Z")});
  SetSchedule(2, {Entry("X", "2024-01-14T13:00:00Z"), Entry("Z", "2024-01-14T14:00:00Z")});
  SetSchedule(3, {Entry("X", "2024-01-14T14:00:00Z"), Entry("Z", "2024-01-14T15:00:00Z")});
  AddPrograms({"X", "Y", "Z"});

  ASSERT_EQ(Run(), guide::kBuildSuccess);
  auto ids = svc_.RequestedIds();
  // Y airs twice on one channel yet is fetched once and never cached; X and Z, seen on several
  // channels, are cached, and X is fetched only twice although three channels carry it.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "X"), 2);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "Y"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "Z"), 2);
  auto& cache = data_.ProgramsCache();
  EXPECT_TRUE(cache.Contains("X"));
  EXPECT_FALSE(cache.Contains("Y"));
  EXPECT_TRUE(cache.Contains("Z"));
  // The stored record is the service's object as received.
  EXPECT_EQ(json::parse(*cache.DetailsText("X")), svc_.programs["X"]);

  // Second build, a day later: only the single-channel program is fetched.
  svc_.detail_requests.clear();
  // A day later, the cached X and Z come from the cache, and reading X sets its LastAccessed to
  // the new now_.
  now_ += 24h;
  ASSERT_EQ(Run(), guide::kBuildSuccess);
  EXPECT_EQ(svc_.RequestedIds(), std::vector<std::string>{"Y"});
  EXPECT_EQ(cache.LastAccessed("X"), now_);
  // Seven airings: three on channel 1, two on each of the others.
  EXPECT_EQ(Sched()->size(), 7u);

  // A changed md5 makes the cached copy stale: fetched again and stored again.
  svc_.detail_requests.clear();
  // The new md5 appears both in the details and in every entry, so the cached "m1" copy is
  // removed, X is fetched once, and it is stored again with "m2".
  svc_.programs["X"] = Program("X", "m2");
  SetSchedule(1, {Entry("X", "2024-01-14T12:00:00Z", 1800, "m2"),
                  Entry("Y", "2024-01-14T12:30:00Z"), Entry("Y", "2024-01-14T13:00:00Z")});
  SetSchedule(2,
              {Entry("X", "2024-01-14T13:00:00Z", 1800, "m2"), Entry("Z", "2024-01-14T14:00:00Z")});
  SetSchedule(3,
              {Entry("X", "2024-01-14T14:00:00Z", 1800, "m2"), Entry("Z", "2024-01-14T15:00:00Z")});
  LogCapture log;
  ASSERT_EQ(Run(), guide::kBuildSuccess);
  ids = svc_.RequestedIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "X"), 1);
  EXPECT_EQ(cache.Md5("X"), "m2");
  EXPECT_TRUE(log.Mentions("  Removed (1) Stale Programs from Cache..."));
  EXPECT_TRUE(log.Mentions("  Removing Stale Program(X) from Cache..."));
  EXPECT_TRUE(log.Mentions(
      "  CachedSet(1) PgmIdSet(2) RepeatSet(0) LookupSet(2) ToSaveSet(1) AllPrgSet(2)"));
}

TEST_F(BuildTest, PurgeAfterFourDaysUnused) {
  SetChannels(1);
  SetSchedule(1, {Entry("A", "2024-01-14T12:00:00Z")});
  AddPrograms({"A"});
  auto& cache = data_.ProgramsCache();
  // 95 versus 96 hours unused: the 96-hour entry is purged and the other kept; A airs on one
  // channel only and is not cached, so "recent" is the single item left.
  cache.PutEntry("recent", {"{}", "m", now_ - 95h});
  cache.PutEntry("old", {"{}", "m", now_ - 96h});
  LogCapture log;
  ASSERT_EQ(Run(), guide::kBuildSuccess);
  EXPECT_TRUE(cache.Contains("recent"));
  EXPECT_FALSE(cache.Contains("old"));
  EXPECT_TRUE(log.Mentions("  Purging 1 Outdated Programs from Cache..."));
  EXPECT_EQ(Status()["ProgCache"], "1 items (0.0 MB)");

  // No purge after an aborted build.
  cache.PutEntry("old2", {"{}", "m", now_ - 200h});
  // A 503 for station 101 fails the build with kBuildGetPrgSchedule; the purge does not run, so an
  // entry 200 hours old survives.
  svc_.station_status["101"] = 503;
  ASSERT_EQ(Run(), guide::kBuildGetPrgSchedule);
  EXPECT_TRUE(cache.Contains("old2"));
}

TEST_F(BuildTest, SnapshotsFollowSaveSchedule) {
  SetChannels(1);
  SetSchedule(1, {Entry("A", "2024-01-14T12:00:00Z"), Entry("B", "2024-01-14T12:30:00Z")});
  AddPrograms({"A", "B"});
  // B is cached (and still fresh), so the cache snapshot has something to hold.
  data_.ProgramsCache().PutEntry("B", {Program("B").dump(), "m1", now_});
  const fs::path sched = base::SnapshotPath(dir_.path(), guide::kScheduleSnapshot);
  const fs::path cache = base::SnapshotPath(dir_.path(), guide::kCacheSnapshot);
  for (int save : {0, 1, 2}) {
    // Both files are removed before each build so their existence reflects that build's
    // SaveSchedule value alone.
    fs::remove(sched);
    fs::remove(cache);
    settings_["SaveSchedule"] = save;
    ASSERT_EQ(Run(), guide::kBuildSuccess);
    EXPECT_EQ(fs::exists(sched), save == 2) << save;
    EXPECT_EQ(fs::exists(cache), save >= 1) << save;
  }
  // What was saved loads back as the same schedule.
  guide::GuideData again(dir_.path());
  ASSERT_TRUE(again.LoadScheduleSnapshots());
  EXPECT_EQ(again.Schedule()->airings(), Sched()->airings());
}

TEST_F(BuildTest, AbortIsSeenBetweenChannelsOnly) {
  SetChannels(4);
  for (int c = 1; c <= 4; ++c)
    SetSchedule(c, {Entry(fmt::format("P{}", c), "2024-01-14T12:00:00Z")});
  AddPrograms({"P1", "P2", "P3", "P4"});
  ASSERT_EQ(Run(), guide::kBuildSuccess);
  const auto old = Sched();
  ASSERT_EQ(old->size(), 4u);

  // Abort requested during the third channel's details fetch.
  svc_.schedule_requests.clear();
  // Each channel here needs one details call, so the third call happens while channel 3 is built;
  // the build stops before channel 4 and only three stations are requested.
  svc_.on_details = [this] {
    if (svc_.detail_requests.size() == 3) abort_ = true;
  };
  svc_.detail_requests.clear();
  SetSchedule(1, {Entry("P1", "2024-01-15T12:00:00Z")});
  LogCapture log;
  EXPECT_EQ(Run(), guide::kBuildAbortEvent);
  EXPECT_EQ(svc_.schedule_requests, (std::vector<std::string>{"101", "102", "103"}));
  // The same shared_ptr means the schedule object was never replaced.
  EXPECT_EQ(Sched(), old);
  EXPECT_EQ(Status()["LastBuild"], "Build Aborted... Schedule not updated!");
  EXPECT_EQ(Status()["BuildTime"].get<std::string>().rfind("Build Aborted at ", 0), 0u);
  EXPECT_TRUE(log.Mentions("LS:BLS: Build Aborted at "));
  EXPECT_TRUE(alerts_.size() == 1);  // only the first build's

  // Requested while the last channel is being built: not seen.
  abort_ = false;
  svc_.detail_requests.clear();
  // The flag raised during the last channel is not checked again before the build ends, so it
  // succeeds and replaces the schedule.
  svc_.on_details = [this] {
    if (svc_.detail_requests.size() == 4) abort_ = true;
  };
  EXPECT_EQ(Run(), guide::kBuildSuccess);
  EXPECT_NE(Sched(), old);
}

TEST_F(BuildTest, PlaceholdersForFailedAndMissingPrograms) {
  SetChannels(1);
  SetSchedule(1, {Entry("OK", "2024-01-14T12:00:00Z"), Entry("FAIL", "2024-01-14T12:30:00Z"),
                  Entry("GONE", "2024-01-14T13:00:00Z"), Entry("NOTITLE", "2024-01-14T13:30:00Z")});
  AddPrograms({"OK"});
  // A record with a code and no titles gives the title "FAIL(6001)" and a copy naming the code.
  svc_.programs["FAIL"] = {{"programID", "FAIL"}, {"code", 6001}, {"message", "queued"}};
  // An empty titles array gives the title "Prm Title".
  svc_.programs["NOTITLE"] = {{"programID", "NOTITLE"}, {"titles", json::array()}, {"md5", "m1"}};
  LogCapture log;
  // The build prints the bad records to stdout as [AIRINGp] and [PDp] lines; capturing stdout lets
  // the test find them.
  testing::internal::CaptureStdout();
  ASSERT_EQ(Run(), guide::kBuildSuccess);
  const std::string out = testing::internal::GetCapturedStdout();
  const auto s = Sched();
  ASSERT_EQ(s->size(), 4u);
  EXPECT_EQ((*s)[1].Title.view(), "FAIL(6001)");
  EXPECT_EQ((*s)[1].Copy.view(), "Description not available. SD Code(6001)");
  EXPECT_EQ((*s)[2].Title.view(), "Missing Program [GONE]");
  EXPECT_EQ((*s)[2].Copy.view(), "Missing Program ID [GONE]");
  EXPECT_EQ((*s)[3].Title.view(), "Prm Title");
  EXPECT_TRUE(log.Mentions("LS:BLS: Program FAIL returned code(6001)"));
  EXPECT_TRUE(log.Mentions("LS:BLS: WARNING - Got less program ID's than requested 4/3"));
  EXPECT_TRUE(log.Mentions("LS:BLS: ProgramId (GONE) not found!"));
  EXPECT_TRUE(log.Mentions("LS:BLS: pd['titles'] error for ProgramId(NOTITLE)!"));
  EXPECT_NE(out.find("[AIRINGp] "), std::string::npos);
  EXPECT_NE(out.find("[PDp]:"), std::string::npos);
  // Placeholders never go into the cache.
  EXPECT_FALSE(data_.ProgramsCache().Contains("FAIL"));
  EXPECT_FALSE(data_.ProgramsCache().Contains("GONE"));
}

TEST_F(BuildTest, ErrorEntriesNoChannelsAndNoAirings) {
  LogCapture log;
  // With no channels set, the build stops with kBuildNoServiceList before StartTime is recorded.
  EXPECT_EQ(Run(), guide::kBuildNoServiceList);
  EXPECT_TRUE(log.Mentions("LS:BLS: There are no configured Stations! Nothing to do!"));
  EXPECT_EQ(Status()["StartTime"], "");

  SetChannels(2);
  // Station 101's day is an error entry and 102 has no schedule, so zero airings: the result is
  // still success, but the schedule is not replaced and the alert carries an empty update.
  svc_.schedules["101"] = json::array({{{"stationID", "101"}, {"code", 7020}}});
  EXPECT_EQ(Run(), guide::kBuildSuccess);
  EXPECT_TRUE(log.Mentions("LS:Build Found code 7020"));
  EXPECT_TRUE(log.Mentions("LS:BLS: 0 progs: code = 200"));
  EXPECT_TRUE(Sched()->empty());
  EXPECT_EQ(Status()["LastBuild"], "No programs found.  Schedule not updated!");
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0],
            "Schedule Build produced 0 programs!  Something misconfigured? Check end of "
            "tovologs.txt|");
  EXPECT_EQ(Status()["BuildTime"], "00:00s");
}

TEST_F(BuildTest, BuildModeDeleteEmptiesScheduleAndCache) {
  SetChannels(2);
  SetSchedule(1, {Entry("A", "2024-01-14T12:00:00Z")});
  SetSchedule(2, {Entry("A", "2024-01-14T13:00:00Z")});
  AddPrograms({"A"});
  ASSERT_EQ(Run(), guide::kBuildSuccess);
  ASSERT_TRUE(data_.ProgramsCache().Contains("A"));
  data_.ProgramsCache().PutEntry("other", {"{}", "m", now_});

  // In this mode a failure on station 102 leaves both the schedule and the cache empty, including
  // "other" which no build ever fetched.
  settings_["BuildModeDelete"] = true;
  svc_.station_status["102"] = 503;
  EXPECT_EQ(Run(), guide::kBuildGetPrgSchedule);
  // A failed build in this mode leaves the schedule empty and the cache
  // holding only what it stored before it stopped.
  EXPECT_TRUE(Sched()->empty());
  EXPECT_FALSE(data_.ProgramsCache().Contains("other"));
  EXPECT_FALSE(data_.ProgramsCache().Contains("A"));
  // Everything is fetched again on the next build.
  svc_.station_status.clear();
  svc_.detail_requests.clear();
  ASSERT_EQ(Run(), guide::kBuildSuccess);
  // With the cache empty, A is fetched again on both of its channels.
  EXPECT_EQ(svc_.RequestedIds().size(), 2u);
}

TEST_F(BuildTest, ReplyWithoutExpectedMembersThrowsAndStatusSaysAborted) {
  SetChannels(1);
  // The only entry has none of the expected members; the exception escapes BuildSchedule after the
  // status has already been set to aborted.
  svc_.schedules["101"] =
      json::array({{{"stationID", "101"}, {"programs", json::array({{{"x", 1}}})}}});
  EXPECT_THROW(Run(), std::exception);
  EXPECT_TRUE(Sched()->empty());
  EXPECT_EQ(Status()["LastBuild"], "Build Aborted... Schedule not updated!");
}

// ---------------------------------------------------------------------------
// Against the fake guide service, through the real client

class ServiceBuildTest : public ::testing::Test {
 protected:
  static testsupport::FakeGuideOptions Opts() {
    testsupport::FakeGuideOptions o;
    o.channels = 4;
    o.days = 3;
    o.today = kToday;
    o.failed_every = 7;
    return o;
  }

  // svc_ is declared first, so its base_url is ready when ClientOptions builds client_; dir_ again
  // comes before data_.
  ServiceBuildTest() : data_(dir_.path()), client_(ClientOptions()) {
    clients::SdClient& c = client_;
    c.GetToken("user", "pw", testsupport::FakeGuideService::kToken);
    guide::ServiceList list;
    int order = 1;
    // One row per station from the fake service: the numeric station id serves as both source and
    // schedule id, and Order and ParentNetworkId follow station order.
    for (const auto& st : svc_.stations()) {
      guide::ChannelRecord ch;
      ch.SourceId = std::stoll(st.station_id);
      ch.ScheduleId = ch.SourceId;
      ch.Channel = st.channel;
      ch.CallLetters = st.callsign;
      ch.DisplayName = st.callsign;
      ch.Order = order;
      ch.ParentNetworkId = order++;
      list.push_back(ch);
    }
    data_.SetChannels(std::make_shared<const guide::ServiceList>(std::move(list)));
    deps_.data = &data_;
    deps_.get_schedule = [this](const std::string& s, int n) {
      return client_.GetStationSchedule(s, n);
    };
    deps_.get_details = [this](const std::vector<std::string>& ids) {
      return client_.GetProgramDetails(ids);
    };
    deps_.send_alert = [this](const std::string& b, const std::string&, const std::string&) {
      alerts_.push_back(b);
    };
    deps_.now = [] { return kToday + 1h; };
    // AppendCast is what puts the " Cast: " text into the copy that FullBuildFromTheService
    // counts.
    settings_ = {{"SaveSchedule", 0}, {"PrependEpisode", true}, {"AppendCast", true}};
  }

  clients::SdClientOptions ClientOptions() {
    clients::SdClientOptions o;
    o.api_base = svc_.base_url();
    o.connect_timeout = 2000ms;
    // A 300 ms read timeout makes the 2000 ms stall case time out; sleep only records each wait,
    // so retries cost no real time.
    o.read_timeout = 300ms;
    o.sleep = [this](std::chrono::duration<double> d) { sleeps_.push_back(d.count()); };
    o.now = [] { return kToday + 1h; };
    return o;
  }

  int Run() { return guide::BuildSchedule(settings_, 99999, deps_, ""); }
  std::shared_ptr<const guide::ProgramSchedule> Sched() const { return data_.Schedule(); }

  static constexpr base::TimePoint kToday = std::chrono::sys_days{std::chrono::year{2024} / 1 / 14};
  testsupport::FakeGuideService svc_{Opts()};
  TempDir dir_;
  guide::GuideData data_;
  clients::SdClient client_;
  guide::ScheduleBuildDeps deps_;
  json settings_;
  std::vector<double> sleeps_;
  std::vector<std::string> alerts_;
};

TEST_F(ServiceBuildTest, FullBuildFromTheService) {
  LogCapture log;
  ASSERT_EQ(Run(), guide::kBuildSuccess);
  const auto s = Sched();
  EXPECT_EQ(s->size(), svc_.AiringCount());
  for (size_t i = 1; i < s->size(); ++i) {
    const auto& x = (*s)[i - 1];
    const auto& y = (*s)[i];
    ASSERT_LE(x.AiringTime.view(), y.AiringTime.view());
    // Equal starts in channel order.
    if (x.AiringTime.view() == y.AiringTime.view()) {
      // Equal start times are ordered by ParentNetworkId, which here follows station order.
      ASSERT_LE(x.Chan().ParentNetworkId, y.Chan().ParentNetworkId);
    }
  }
  // The station-day error entry is skipped; failed programs get placeholders.
  EXPECT_TRUE(log.Mentions("LS:Build Found code 7100"));
  EXPECT_FALSE(svc_.FailedPrograms().empty());
  size_t placeholders = 0, accents = 0, cast = 0;
  for (const auto& a : s->airings()) {
    ASSERT_LE(guide::CharCount(a.Copy.view()), 520u);  // 511 plus marking prefixes
    if (svc_.FailedPrograms().count(a.ProgramId.str())) {
      ++placeholders;
      EXPECT_EQ(a.Title.view(), a.ProgramId.str() + "(6001)");
    }
    if (a.Title.view().find("é") != std::string_view::npos) ++accents;
    if (a.Copy.view().find(" Cast: ") != std::string_view::npos) ++cast;
  }
  EXPECT_GT(placeholders, 0u);
  EXPECT_GT(accents, 0u);
  EXPECT_GT(cast, 0u);
  ASSERT_EQ(alerts_.size(), 1u);

  // One extras entry per program, as its details give them.
  const guide::ProgramExtras& x = s->extras();
  std::set<std::string> ids;
  for (const auto& a : s->airings()) ids.insert(a.ProgramId.str());
  EXPECT_EQ(x.size(), ids.size());
  size_t directors = 0, seasons = 0, years = 0, shared_descriptions = 0;
  const auto names = [](std::span<const guide::Text> list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.str());
    return out;
  };
  for (const auto& id : ids) {
    const auto* e = x.Find(id);
    ASSERT_TRUE(e) << id;
    if (svc_.FailedPrograms().count(id)) continue;
    // The expected extras are worked out independently from the fake service's raw JSON through
    // FactsOf.
    const guide::ProgramFacts f = guide::FactsOf(json::parse(svc_.ProgramJson(id)));
    // The date falls back to the movie year when there is no air date, and the description falls
    // back to the short text when there is no long one.
    EXPECT_EQ(e->date.view(), f.air_date.empty() ? f.movie_year : f.air_date) << id;
    EXPECT_EQ(e->description(), f.long_desc.empty() ? f.short_desc : f.long_desc) << id;
    shared_descriptions += e->SharesDescription();
    EXPECT_EQ(names(x.Genres(*e)), f.genres) << id;
    EXPECT_EQ(names(x.Cast(*e)), f.cast) << id;
    EXPECT_EQ(names(x.Directors(*e)), f.directors) << id;
    if (f.has_entry) {
      EXPECT_EQ(e->season, guide::SmallNumber(f.season)) << id;
      EXPECT_EQ(e->episode, guide::SmallNumber(f.episode)) << id;
    }
    directors += f.directors.size();
    seasons += e->season > 0;
    years += !f.movie_year.empty();
  }
  EXPECT_GT(directors, 0u);
  EXPECT_GT(seasons, 0u);
  EXPECT_GT(years, 0u);
  // Most descriptions stand whole in the recorder text and are kept as part of it.
  EXPECT_GT(shared_descriptions, ids.size() / 2);
  // Kept so the second build, which reads cached programs from stored text, can be compared with
  // this one.
  const std::string extras = testsupport::ExtrasText(x);

  // The second build asks only for what is not cached.
  const auto cached = data_.ProgramsCache().Ids();
  ASSERT_FALSE(cached.empty());
  svc_.ClearCounts();
  ASSERT_EQ(Run(), guide::kBuildSuccess);
  const auto requested = svc_.RequestedProgramIds();
  const std::set<std::string> again(requested.begin(), requested.end());
  for (const auto& id : again) {
    // binary_search requires Ids() to return its ids in sorted order.
    EXPECT_FALSE(std::binary_search(cached.begin(), cached.end(), id)) << id;
  }
  EXPECT_LE(again.size() + cached.size(), svc_.ProgramCount());
  // The cached programs, read from their texts, give the same extras.
  EXPECT_EQ(testsupport::ExtrasText(Sched()->extras()), extras);
}

TEST_F(ServiceBuildTest, FaultsKeepTheOldSchedule) {
  ASSERT_EQ(Run(), guide::kBuildSuccess);
  const auto old = Sched();
  const std::string second = svc_.stations()[1].station_id;
  struct Case {
    const char* name;
    std::function<void()> arm;
    int result;
  };
  const std::vector<Case> cases = {
      {"5xx on one station", [&] { svc_.SetStationFault(second, testsupport::FakeFault{503}); },
       guide::kBuildGetPrgSchedule},
      {"stall on one station",
       [&] {
         // The delay exceeds the client's 300 ms read timeout.
         svc_.SetStationFault(second, testsupport::FakeFault{0, 2000ms});
       },
       guide::kBuildGetPrgSchedule},
      {"malformed JSON on the details",
       [&] {
         svc_.SetDetailsFault(testsupport::FakeFault{0, 0ms, true});
       },
       guide::kBuildProgramDetails},
      {"5xx on the details", [&] { svc_.SetDetailsFault(testsupport::FakeFault{500}); },
       guide::kBuildProgramDetails},
  };
  for (const Case& c : cases) {
    // Both faults are cleared before each case arms its own, so every run has exactly one fault.
    svc_.SetStationFault(second, std::nullopt);
    svc_.SetDetailsFault(std::nullopt);
    c.arm();
    sleeps_.clear();
    alerts_.clear();
    EXPECT_EQ(Run(), c.result) << c.name;
    EXPECT_EQ(Sched(), old) << c.name;
    EXPECT_EQ(data_.BuildRecord().Map()["LastBuild"], "Build Aborted... Schedule not updated!")
        << c.name;
    // A failed build sends no alert.
    EXPECT_TRUE(alerts_.empty()) << c.name;
  }
  // The 5xx cases retried (with the waits the client was given).
  svc_.SetDetailsFault(std::nullopt);
  // The last loop pass already cleared the station fault, so no fault remains for this build.
  ASSERT_EQ(Run(), guide::kBuildSuccess);
  EXPECT_NE(Sched(), old);
}

TEST_F(ServiceBuildTest, ChangedProgramIsFetchedAgain) {
  ASSERT_EQ(Run(), guide::kBuildSuccess);
  // A program that airs on several channels is cached after the first build.
  std::string shared;
  // The first cached id on the first station is one that several channels carry.
  for (const auto& id : svc_.ProgramsOf(svc_.stations()[0].station_id)) {
    if (data_.ProgramsCache().Contains(id)) {
      shared = id;
      break;
    }
  }
  ASSERT_FALSE(shared.empty());
  svc_.ChangeProgram(shared);
  svc_.ClearCounts();
  ASSERT_EQ(Run(), guide::kBuildSuccess);
  const auto ids = svc_.RequestedProgramIds();
  // The changed program is fetched exactly once, and the cache then holds the new record.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), shared), 1);
  EXPECT_EQ(json::parse(*data_.ProgramsCache().DetailsText(shared)),
            json::parse(svc_.ProgramJson(shared)));
}

}  // namespace
