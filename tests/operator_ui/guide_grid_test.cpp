// The guide grid's JSON: which airings a window holds at its edges, the rows
// of the channel list, texts as the recorders are shown them, and the route's
// answers to the queries it is sent.
#include "operator_ui/guide_grid.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gzip.hpp"
#include "guide/icons.hpp"
#include "operator_ui/fake_operator_host.hpp"
#include "operator_ui/json_reply.hpp"
#include "support/guide_fixture.hpp"
#include "support/recording_reply.hpp"
#include "support/support.hpp"

namespace {

using nlohmann::json;
using testsupport::RecordingReply;

// Parses UTC text to epoch seconds; a parse failure is recorded as a non-fatal test failure and
// yields 0, so the test goes on with a wrong time rather than stopping.
int64_t Secs(const std::string& text) {
  int64_t s = 0;
  EXPECT_TRUE(guide::ParseUtcSeconds(text, s)) << text;
  return s;
}

// Builds a GET for /guide.json: the target adds ?query only when there is one, and Accept-Encoding
// is sent only when given.
base::HttpRequest GridRequest(const std::string& query, const std::string& accept_encoding = "") {
  base::HttpRequest r;
  r.method = "GET";
  r.path = "/guide.json";
  r.query = query;
  r.target = r.path + (query.empty() ? "" : "?" + query);
  if (!accept_encoding.empty()) r.headers.emplace_back("Accept-Encoding", accept_encoding);
  r.client_ip = "127.0.0.1";
  return r;
}

// The fixture: four channels, twelve hours from 2020-05-02T12:00:00Z.
//   3.1  airings of 30, 30, 60 minutes     15.1  60, 90, 30
//   27.1 120, 60                           47.1  30, 0, 30, 60
class GuideGrid : public ::testing::Test {
 protected:
  // Every test starts from the fixture's channels and schedule, installed as shared const
  // snapshots that later calls may replace.
  GuideGrid() : host_(dir_.path()) {
    host_.guide.SetChannels(
        std::make_shared<const guide::ServiceList>(testsupport::FixtureServiceList()));
    host_.guide.SetSchedule(
        std::make_shared<const guide::ProgramSchedule>(testsupport::FixtureSchedule()));
  }

  // Asks GuideWindowJson for the window from start to start plus minutes * 60 seconds, over the
  // given channel list or, when none is passed, the host's own, and parses the text.
  json Window(const std::string& start, int minutes, const guide::ServiceList* channels = nullptr) {
    const auto sched = host_.guide.Schedule();
    const operator_ui::GridWindow w{Secs(start), Secs(start) + minutes * 60};
    const std::string text = operator_ui::GuideWindowJson(
        host_.guide, *sched, channels ? *channels : *host_.guide.Channels(), w);
    return json::parse(text);
  }

  testsupport::TempDir dir_;
  operatortest::FakeOperatorHost host_;
};

// Channel -> start times ("HH:MM" on the fixture's day) of its airings.
std::map<std::string, std::vector<std::string>> Starts(const json& doc) {
  // substr(11, 5) takes HH:MM from the AiringTime text; out[...] makes an entry before the airings
  // loop, so a channel with none still appears with an empty list, as the empty cases expect.
  std::map<std::string, std::vector<std::string>> out;
  for (const json& ch : doc["Channels"]) {
    auto& list = out[ch["Channel"].get<std::string>()];
    for (const json& a : ch["Airings"])
      list.push_back(a["AiringTime"].get<std::string>().substr(11, 5));
  }
  return out;
}

TEST_F(GuideGrid, AWindowHoldsWhatOverlapsIt) {
  struct Case {
    const char* start;
    int minutes;
    std::map<std::string, std::vector<std::string>> starts;
  };
  // Worked from the fixture's cycles: on 27.1 the airings start at 12:00, 14:00 and 15:00, so the
  // 14:00 hour ends at 15:00, after the 14:30 start, and overlaps; 47.1 shows 14:30 twice, the
  // zero-length airing and the half hour after it.
  const Case cases[] = {
      // Airings ending at 14:30 are out; 27.1's 14:00 hour still runs; the
      // zero-length airing at 14:30 starts inside; airings starting at 16:00
      // (the window's end) are out.
      {"2020-05-02T14:30:00Z",
       90,
       {{"3.1", {"14:30", "15:00"}},
        {"15.1", {"14:30", "15:00"}},
        {"27.1", {"14:00", "15:00"}},
        {"47.1", {"14:30", "14:30", "15:00"}}}},
      // 27.1's two-hour airing began 105 minutes before the window.
      {"2020-05-02T13:45:00Z",
       30,
       {{"3.1", {"13:00", "14:00"}},
        {"15.1", {"13:00"}},
        {"27.1", {"12:00", "14:00"}},
        {"47.1", {"13:00", "14:00"}}}},
      // Before the schedule, ending as it begins.
      {"2020-05-02T10:00:00Z", 120, {{"3.1", {}}, {"15.1", {}}, {"27.1", {}}, {"47.1", {}}}},
      // The schedule's last half hour.
      {"2020-05-02T23:30:00Z",
       60,
       {{"3.1", {"23:00"}}, {"15.1", {"23:30"}}, {"27.1", {"23:00"}}, {"47.1", {"23:00"}}}},
  };
  // Start and End echo the window, while ScheduleStart and ScheduleEnd give the fixture's whole
  // span whatever the window.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    const json doc = Window(c.start, c.minutes);
    EXPECT_EQ(doc["Start"], c.start);
    EXPECT_EQ(doc["End"], operator_ui::UtcText(Secs(c.start) + c.minutes * 60));
    EXPECT_EQ(doc["ScheduleStart"], "2020-05-02T12:00:00Z");
    EXPECT_EQ(doc["ScheduleEnd"], "2020-05-03T00:00:00Z");
    EXPECT_EQ(Starts(doc), c.starts);
  }
}

TEST_F(GuideGrid, AiringsCarryTheirTextsAsShown) {
  // A barker text over one airing, with markup and quotes in it.
  const auto sched = host_.guide.Schedule();
  // Takes the first airing, in schedule order, that starts at or after 15:00, so the barker falls
  // inside the 14:00 to 17:00 window asked for below.
  size_t barker = 0;
  while (sched->StartSecs(barker) < Secs("2020-05-02T15:00:00Z")) ++barker;
  // SetBarker overrides the texts of that one airing in this schedule; the checks below find them
  // in Title and Copy.
  host_.guide.SetBarker(sched.get(), {static_cast<uint32_t>(barker)},
                        std::make_shared<const guide::BarkerTexts>(guide::BarkerTexts{
                            "<b>Guide</b> \"updated\" & ready", "Barker\ncopy \xc3\xa9"}));

  const std::string text =
      operator_ui::GuideWindowJson(host_.guide, *sched, *host_.guide.Channels(),
                                   {Secs("2020-05-02T14:00:00Z"), Secs("2020-05-02T17:00:00Z")});
  // Plain ASCII on the wire: no raw control character or UTF-8 byte.
  for (const char c : text) ASSERT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(c);
  // Markup stays as it was written; quotes, the line break and the accent are escaped.
  EXPECT_NE(text.find(R"("Title":"<b>Guide</b> \"updated\" & ready")"), std::string::npos);
  EXPECT_NE(text.find(R"("Copy":"Barker\ncopy \u00e9")"), std::string::npos);

  // The keys in the order of the document above.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(text);
  const nlohmann::ordered_json& first = ordered["Channels"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"Channel", "DisplayName", "CallLetters", "Icon", "Airings"}));
  keys.clear();
  for (const auto& [k, v] : first["Airings"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ProgramId", "AiringTime", "Duration", "Title",
                                            "EpisodeTitle", "Copy", "TVRating", "AiringType", "HD",
                                            "CC", "Stereo"}));

  const json doc = json::parse(text);

  // Every airing in the answer is the schedule's, field for field.
  std::map<std::tuple<std::string, std::string, int64_t>, size_t> index;
  // The key carries Duration because 47.1's zero-length airing shares its channel and start with
  // the half hour after it.
  for (size_t i = 0; i < sched->size(); ++i) {
    const guide::Airing& a = (*sched)[i];
    index[{a.Chan().Channel, a.AiringTime.str(), a.Duration}] = i;
  }
  const auto str = [](const json& v) { return v.get<std::string>(); };
  size_t seen = 0;
  std::vector<std::string> titles;
  for (const json& ch : doc["Channels"]) {
    for (const json& a : ch["Airings"]) {
      const auto it = index.find({str(ch["Channel"]), str(a["AiringTime"]), a["Duration"]});
      ASSERT_NE(it, index.end()) << a.dump();
      // AiringAsShown applies the barker override, so the comparison is with the texts the
      // recorders get, not the schedule's raw ones.
      const guide::Airing want = host_.guide.AiringAsShown(*sched, it->second);
      ++seen;
      EXPECT_EQ(str(a["ProgramId"]), want.ProgramId.str());
      EXPECT_EQ(str(a["Title"]), want.Title.str());
      EXPECT_EQ(str(a["EpisodeTitle"]), want.EpisodeTitle.str());
      EXPECT_EQ(str(a["Copy"]), want.Copy.str());
      // An airing without a rating must come out as JSON null.
      if (want.TVRating) {
        EXPECT_EQ(str(a["TVRating"]), want.TVRating->str());
      } else {
        EXPECT_TRUE(a["TVRating"].is_null());
      }
      EXPECT_EQ(str(a["AiringType"]), want.AiringType.str());
      EXPECT_EQ(a["HD"], want.HD);
      EXPECT_EQ(a["CC"], want.CC);
      EXPECT_EQ(a["Stereo"], want.Stereo);
      titles.push_back(str(a["Title"]));
    }
  }
  // Keeps the loop from passing with no airings to check.
  EXPECT_GT(seen, 10u);
  // The fixture's awkward titles and the barker text came through whole.
  for (const char* t : {"The \"Quoted\" Show", "Back\\Slash Hour", "Movie \xf0\x9f\x8e\xac Night",
                        "<b>Guide</b> \"updated\" & ready"}) {
    // Each awkward title must survive escaping whole, found by exact string match.
    EXPECT_NE(std::find(titles.begin(), titles.end(), t), titles.end()) << t;
  }
}

TEST_F(GuideGrid, RowsFollowTheChannelList) {
  // Reordered, one channel left out: its airings go with it.
  guide::ServiceList list = testsupport::FixtureServiceList();
  // Reversed, the list reads 47.1, 27.1, 15.1, 3.1, so erasing index 1 drops 27.1.
  std::reverse(list.begin(), list.end());
  list.erase(list.begin() + 1);  // 27.1
  const json doc = Window("2020-05-02T14:30:00Z", 60, &list);
  std::vector<std::string> rows;
  for (const json& ch : doc["Channels"]) rows.push_back(ch["Channel"]);
  EXPECT_EQ(rows, (std::vector<std::string>{"47.1", "15.1", "3.1"}));
  EXPECT_EQ(doc["Channels"][2]["DisplayName"], "WISCDT");

  // No schedule yet: the rows, empty, and no schedule span.
  host_.guide.SetSchedule(std::make_shared<const guide::ProgramSchedule>());
  // With an empty schedule the spans are null, yet every channel of the host's list still gets a
  // row.
  const json empty = Window("2020-05-02T14:30:00Z", 60);
  EXPECT_TRUE(empty["ScheduleStart"].is_null());
  EXPECT_TRUE(empty["ScheduleEnd"].is_null());
  ASSERT_EQ(empty["Channels"].size(), 4u);
  for (const json& ch : empty["Channels"]) EXPECT_TRUE(ch["Airings"].empty());
}

TEST(GuideGridIcon, TovosOwnIconsByTheirPath) {
  // Icons under IconBase() map to their path from the slash on, with any query dropped; an address
  // elsewhere or the bare base gives the empty path.
  const std::string own = guide::IconBase();
  const std::pair<std::string, std::string> cases[] = {
      {own + "sdicons/3.1.png", "/sdicons/3.1.png"},
      {own + "myicons/5.2.png?v=2", "/myicons/5.2.png"},
      {own + "veruzozi.png", "/veruzozi.png"},
      {"http://logos.example.net/s10001.png", ""},  // handed out as the service's own address
      {own, ""},
  };
  for (const auto& [url, path] : cases) {
    guide::ChannelRecord ch;
    ch.ChannelImages.push_back({url, 1});
    EXPECT_EQ(operator_ui::IconPath(ch), path) << url;
  }
  // A channel with no images has no icon path.
  EXPECT_EQ(operator_ui::IconPath(guide::ChannelRecord{}), "");
}

TEST_F(GuideGrid, RouteReadsTheWindowFromTheQuery) {
  struct Case {
    std::string query;
    int status;
    std::string start;  // "" for the current half hour
    int hours;
  };
  // Hours default to 3 and must be a whole number from 1 to 24; start may carry milliseconds,
  // which the echo drops, and may arrive percent-encoded.
  const Case cases[] = {
      {"", 200, "", 3},
      {"start=2020-05-02T14:30:00Z&hours=2", 200, "2020-05-02T14:30:00Z", 2},
      {"start=2020-05-02T14:30:00.000Z&hours=24", 200, "2020-05-02T14:30:00Z", 24},
      {"start=2020-05-02T14%3A30%3A00Z", 200, "2020-05-02T14:30:00Z", 3},
      {"start=tomorrow", 400, "", 0},
      {"hours=0", 400, "", 0},
      {"hours=25", 400, "", 0},
      {"hours=2h", 400, "", 0},
      {"hours=-1", 400, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    RecordingReply reply;
    const auto before = base::Clock::now();
    operator_ui::HandleGuideJson(host_, GridRequest(c.query), reply);
    ASSERT_EQ(reply.status, c.status);
    if (c.status != 200) {
      EXPECT_TRUE(reply.error_sent);
      continue;
    }
    const json doc = json::parse(reply.body);
    const int64_t start = Secs(doc["Start"]);
    if (c.start.empty()) {
      const int64_t now =
          std::chrono::floor<std::chrono::seconds>(before).time_since_epoch().count();
      // For the default window Start is a multiple of 1800 no later than now and within the half
      // hour before it, so a now of 13:47:10 gives 13:30:00.
      EXPECT_EQ(start % 1800, 0);
      EXPECT_LE(start, now);
      EXPECT_GT(start, now - 1800);
    } else {
      EXPECT_EQ(doc["Start"], c.start);
    }
    // End lies hours * 3600 seconds after Start, 86400 for hours=24.
    EXPECT_EQ(Secs(doc["End"]) - start, c.hours * 3600);
  }
}

TEST_F(GuideGrid, RouteAnswersJsonNeverCachedAndGzipWhenAccepted) {
  // Without Accept-Encoding the body goes out uncompressed, and Content-Length matches it.
  RecordingReply plain;
  operator_ui::HandleGuideJson(host_, GridRequest("start=2020-05-02T14:30:00Z"), plain);
  EXPECT_EQ(plain.Header("Content-Type"), "application/json");
  EXPECT_EQ(plain.Header("Cache-Control"), "no-cache,no-store,must-revalidate");
  EXPECT_EQ(plain.Header("Content-Encoding"), "");
  EXPECT_EQ(plain.Header("Content-Length"), std::to_string(plain.body.size()));

  RecordingReply gz;
  // gzip named among other encodings is enough to compress.
  operator_ui::HandleGuideJson(host_,
                               GridRequest("start=2020-05-02T14:30:00Z", "gzip, deflate, br"), gz);
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  // Content-Length counts the compressed bytes, and decompressing gives back the plain body byte
  // for byte.
  EXPECT_EQ(gz.Header("Content-Length"), std::to_string(gz.body.size()));
  EXPECT_EQ(base::GunzipDecompress(gz.body), plain.body);
}

}  // namespace
