// The search and lineup pages: query keys, the window, the limit note,
// the exception answers and the escaping of values taken from the guide data.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "operator_ui/search_pages.hpp"
#include "support/guide_fixture.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono;
using testsupport::AiringTimeText;
using testsupport::FixtureBase;

// One airing of the test schedule. minutes is the offset from the fixture's base time, and copy is
// a string so that the 150-character kLongCopy fits.
struct Row {
  const char* channel;
  int minutes;  // start after the base
  const char* title;
  std::string copy;
  const char* type;
  const char* pid;
};

// The first 100 characters are all 'a', so any cut at 100 characters leaves exactly the a's and
// drops every b.
const std::string kLongCopy = std::string(100, 'a') + std::string(50, 'b');

// "3" next to "3.1" tests exact channel matching. The markup in the title and copy tests escaping.
// Two "New" airings test the new filter, and "Evening News" with "news at night" tests case-blind
// title matching.
std::vector<Row> Rows() {
  return {
      {"3.1", 0, "Evening News", kLongCopy, "New", "EP001"},
      {"3", 30, "Movie <b>bold</b>", "<script>alert('x')</script> & more", "Repeat", "MV002"},
      {"3.1", 60, "Late Show", "Talk show", "New", "EP003"},
      {"27.1", 90, "news at night", "Night copy", "Repeat", "EP004"},
      {"3.1", 120, "Other", "Other copy", "Repeat", "EP005"},
  };
}

// Every airing lasts 30 minutes and gets its own channel object, starting base+0, +30, +60, +90
// and +120 minutes.
guide::ProgramSchedule MakeSchedule() {
  std::vector<guide::Airing> airings;
  for (const Row& r : Rows()) {
    guide::Airing a;
    auto ch = std::make_shared<guide::AiringChannel>();
    ch->Channel = r.channel;
    a.channel = std::move(ch);
    a.Title = r.title;
    a.Copy = r.copy;
    a.AiringTime = AiringTimeText(FixtureBase() + minutes(r.minutes));
    a.Duration = 30;
    a.AiringType = r.type;
    a.ProgramId = r.pid;
    airings.push_back(std::move(a));
  }
  return guide::ProgramSchedule(std::move(airings));
}

size_t CountOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // Searching again from p + 1 counts overlapping matches too.
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class SearchPage : public ::testing::Test {
 protected:
  // Each test gets new guide data in its own directory, with the schedule built from Rows.
  void SetUp() override {
    data_ = std::make_unique<guide::GuideData>(dir_.path());
    data_->SetSchedule(std::make_shared<const guide::ProgramSchedule>(MakeSchedule()));
  }
  // The shared schedule pointer is held for the whole call. now defaults to the clock, and tests
  // pass a fixed time where the window matters.
  std::string Search(const std::string& query, base::TimePoint now = base::Clock::now()) {
    auto sched = data_->Schedule();
    return operator_ui::SearchSchedule(*data_, *sched, base::ParseQuery(query), now);
  }

  testsupport::TempDir dir_;
  std::unique_ptr<guide::GuideData> data_;
};

TEST_F(SearchPage, QueryKeysSelectTheRows) {
  // A fixed "now" keeps the startnow case stable: base+3h minus 2 hours is base+1h, which selects
  // the airings at +60, +90 and +120.
  const base::TimePoint three_hours_after_base = FixtureBase() + hours(3);
  struct Case {
    const char* query;
    size_t rows;
    bool note;
    std::vector<const char*> titles;  // expected among the rows
  };
  // limit=3 and limit=5 reach the limit and show the note, while 0 and -1 mean no limit. The
  // 13:00Z window of 30 minutes keeps the airings at 13:00 and 13:30, so an airing that starts at
  // the window's end counts. A date with 720 minutes likewise includes Evening News at 12:00.
  const Case cases[] = {
      {"", 5, false, {"Evening News", "Other"}},
      {"limit=3", 3, true, {"Evening News", "Late Show"}},
      {"limit=5", 5, true, {}},  // as many matches as the limit: the note shows
      {"limit=0", 5, false, {}},
      {"limit=0&title=nothing", 0, false, {}},
      {"limit=-1", 5, false, {}},
      {"channel=3", 1, false, {"Movie &lt;b&gt;bold&lt;/b&gt;"}},  // not 3.1
      {"channel=3.1", 3, false, {}},
      {"title=NEWS", 2, false, {"Evening News", "news at night"}},
      {"copy=TALK", 1, false, {"Late Show"}},
      {"new=TRUE", 2, false, {"Evening News", "Late Show"}},
      {"new=false", 5, false, {}},
      {"startdate=2020-05-02T13:00:00Z&duration=30", 2, false, {"Late Show", "news at night"}},
      {"startdate=2020-05-02T13:00:00&duration=30", 2, false, {}},        // no zone: UTC
      {"startdate=2020-05-02&duration=720", 1, false, {"Evening News"}},  // end included
      // startnow wins over startdate: from 2 hours before now on.
      {"startnow=True&startdate=2000-01-01T00:00:00Z", 3, false, {"Late Show", "Other"}},
      {"title=", 5, false, {}},  // an empty value counts as absent
  };
  for (const Case& c : cases) {
    const std::string page = Search(c.query, three_hours_after_base);
    // Rows are counted by their opening marker, and the closing line must report the same number.
    EXPECT_EQ(CountOf(page, "<tr> <td"), c.rows) << c.query;
    EXPECT_NE(page.find(fmt::format("<BR>End of Search. {} Results.  ", c.rows)), std::string::npos)
        << c.query;
    EXPECT_EQ(page.find("Search Limit reached!") != std::string::npos, c.note) << c.query;
    for (const char* t : c.titles) {
      EXPECT_NE(page.find(std::string("<td>") + t + "</td>"), std::string::npos) << c.query << t;
    }
  }
}

TEST_F(SearchPage, UnreadableValuesFailTheSearch) {
  // A value that does not parse fails the whole search rather than being ignored; duration and
  // limit take whole numbers only, so "1.5" fails.
  for (const char* q : {"duration=2h", "limit=ten", "startdate=junk", "duration=1.5"}) {
    EXPECT_THROW(Search(q), operator_ui::SearchError) << q;
  }
}

TEST_F(SearchPage, ZuluPageIsExact) {
  // With zulu the times are UTC with a Z and the header offset is 0. The copy is cut to the 100
  // a's, and limit=1 with five matches adds the limit note.
  const std::string page = Search("zulu=true&limit=1");
  const std::string expected =
      "<html><head><title>Search Results</title>\n        <style>\n        table, th, td {\n"
      "          border: 1px solid black;\n        }\n        th { text-align: left; }\n"
      "        </style></head><body><p><table><tr>\n"
      "        <th style=\"width:50px\">Chan</th>\n"
      "        <th style=\"width:165px\">Date-Time(offset=0)</th>\n"
      "        <th style=\"width:50px\">Dura</th>\n"
      "        <th style=\"width:275px\">Title</th>\n"
      "        <th >Description</th></tr>"
      "<tr> <td style=\"text-align:center\">3.1</td> <td>2020-05-02T12:00:00Z</td> "
      "<td style=\"text-align:center\">30</td> <td>Evening News</td> <td>" +
      std::string(100, 'a') +
      "</td> </tr></table></p><BR>End of Search. 1 Results.  00:00s <BR>  "
      "<BR>Search Limit reached! There may be more results.  Use &limit=0 or &limit=N<BR>"
      "</body></html>";
  EXPECT_EQ(page, expected);
}

TEST_F(SearchPage, LocalTimesAndOffsetByDefault) {
  // The expected header offset and cell text come from the same local-time helper that the page is
  // checked against.
  const auto local = base::LocalTimeStr(FixtureBase(), true, true, false, true);
  const std::string page = Search("limit=1");
  EXPECT_NE(page.find(fmt::format("Date-Time(offset={})", local.offset_minutes)),
            std::string::npos);
  EXPECT_NE(page.find("<td>" + local.text + "</td>"), std::string::npos) << local.text;
}

TEST_F(SearchPage, DescriptionCutExpandAndProgramId) {
  // The cut to 100 characters comes before the program id is put in front.
  std::string page = Search("pid=true&limit=1");
  // The cut keeps 100 a's and "EP001.  " goes in front afterwards, so the cell holds more than 100
  // characters.
  EXPECT_NE(page.find("<td>EP001.  " + std::string(100, 'a') + "</td>"), std::string::npos);
  page = Search("expand=true&limit=1");
  EXPECT_NE(page.find("<td>" + kLongCopy + "</td>"), std::string::npos);
}

// 120 two-byte characters make 240 bytes. A cut at 100 characters keeps 200 bytes, while a cut at
// 100 bytes would keep only 50 characters.
TEST_F(SearchPage, CutCountsCharactersNotBytes) {
  std::vector<guide::Airing> one(1);
  one[0].AiringTime = AiringTimeText(FixtureBase());
  std::string copy;
  for (int i = 0; i < 120; ++i) copy += "\xc3\xa9";  // é
  one[0].Copy = copy;
  data_->SetSchedule(std::make_shared<const guide::ProgramSchedule>(std::move(one)));
  const std::string page = Search("");
  EXPECT_NE(page.find("<td>" + copy.substr(0, 200) + "</td>"), std::string::npos);
}

// <, >, & and the single quote are all escaped in the cell, the quote as &#x27;.
TEST_F(SearchPage, ValuesAreEscaped) {
  const std::string page = Search("channel=3&pid=true");
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(
      page.find("<td>MV002.  &lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt; &amp; more</td>"),
      std::string::npos)
      << page;
}

TEST_F(SearchPage, BarkerTextsShow) {
  auto sched = data_->Schedule();
  // Barker texts set on the current schedule take part in the search: the title filter matches
  // "Guide updated <now>", and both texts show escaped in one row.
  data_->SetBarker(sched.get(), {4},
                   std::make_shared<const guide::BarkerTexts>(
                       guide::BarkerTexts{"Guide updated <now>", "Barker copy"}));
  const std::string page = Search("title=guide");
  EXPECT_EQ(CountOf(page, "<tr> <td"), 1u);
  EXPECT_NE(page.find("<td>Guide updated &lt;now&gt;</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>Barker copy</td>"), std::string::npos);
}

TEST(LineupPage, RowsCountAndEscaping) {
  guide::ServiceList list = testsupport::FixtureServiceList();
  while (list.size() < 12) list.push_back(list[list.size() % 4]);
  // The name holds all four characters that need escaping, with the double quote written as
  // &quot;.
  list[1].DisplayName = "A<B>&\"C\"";
  list[2].ChannelImages.clear();  // a list built without icons
  const std::string page = operator_ui::DisplayLineup(list, {});
  // rfind at position 0 checks that the page begins with the header.
  EXPECT_EQ(page.rfind(operator_ui::LineupHeader(), 0), 0u);
  EXPECT_EQ(CountOf(page, "<tr> <td"), 12u);
  EXPECT_TRUE(page.ends_with("</table></p><BR>  12 channels in Lineup.  <BR>  </body></html>"));
  EXPECT_NE(page.find(">A&lt;B&gt;&amp;&quot;C&quot;<"), std::string::npos);
  EXPECT_EQ(page.find("A<B>"), std::string::npos);

  const guide::ChannelRecord& c = list[0];
  // A row's layout, including the runs of spaces between cells. The last cell holds the first
  // image URL, or nothing when there are no images.
  const std::string row = fmt::format(
      "<tr> <td style=\"text-align:center\">{}</td>                     <td "
      "style=\"text-align:center\">{}</td>                     <td "
      "style=\"text-align:center\">{}</td>                     <td "
      "style=\"text-align:center\">{}</td>                     <td "
      "style=\"text-align:center\">{}</td>                     <td "
      "style=\"text-align:center\">{}</td> <td>{}</td></tr>",
      c.Channel, c.ChannelLocation, c.DisplayName, c.CallLetters, c.SourceId, c.SDLineupName,
      c.ChannelImages.empty() ? "" : c.ChannelImages[0].ImageUrl);
  EXPECT_NE(page.find(row), std::string::npos) << page.substr(0, 1200);
  EXPECT_NE(page.find("</td> <td></td></tr>"), std::string::npos);  // no image: empty link

  // An empty list gives the header and the footer alone, with a count of 0.
  const std::string empty = operator_ui::DisplayLineup({}, {});
  EXPECT_EQ(empty, operator_ui::LineupHeader() +
                       "</table></p><BR>  0 channels in Lineup.  <BR>  </body></html>");
}

}  // namespace
