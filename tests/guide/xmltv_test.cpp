// The XMLTV document: how an airing and its program's extras become a
// programme, the channels and their ids, escaping, the kept gzip document,
// and the routes that serve it.
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/gzip.hpp"
#include "guide/description.hpp"
#include "guide/icons.hpp"
#include "guide/program_extras.hpp"
#include "guide/xmltv.hpp"
#include "guide/xmltv_routes.hpp"
#include "support/guide_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/recording_reply.hpp"
#include "support/support.hpp"
#include "support/wait.hpp"

namespace {

using testsupport::RecordingReply;

// The server prefix given to the document builder; icon URLs on the guide host are rewritten under
// it, from their "sdicons/" path on.
constexpr const char* kIconBase = "http://192.168.1.5:8080/";

// Only the source id and channel number are set, which are the two fields the document uses to
// match an airing to a list channel.
std::shared_ptr<guide::AiringChannel> AiringChannelOf(int64_t source_id, const char* number) {
  auto c = std::make_shared<guide::AiringChannel>();
  c->SourceId = source_id;
  c->Channel = number;
  return c;
}

guide::ChannelRecord Channel(int64_t station, const char* number, const char* callsign,
                             int64_t order) {
  // The station serves as both source and schedule id, the number as both channel and virtual
  // number, and the call sign as both call letters and display name; there is no full name.
  guide::ChannelRecord r;
  r.SourceId = station;
  r.ScheduleId = station;
  r.Channel = number;
  r.VirtualChannelNumber = number;
  r.CallLetters = callsign;
  r.DisplayName = callsign;
  r.FullName = std::nullopt;
  r.Order = order;
  return r;
}

// A bare airing of channel 3.1 (station 11833) at 2020-05-02 16:00 UTC.
guide::Airing BareAiring() {
  // There is no episode title, rating or HD/stereo/CC flag, and the type "Unknown" is not new, so
  // only the title, id and previously-shown appear.
  guide::Airing a;
  a.ProgramId = "SH000000010000";
  a.channel = AiringChannelOf(11833, "3.1");
  a.Title = "Weather Now";
  a.Copy = "(New) composed text";
  a.AiringTime = "2020-05-02T16:00:00Z";
  a.Duration = 30;
  a.AiringType = "Unknown";
  a.TVRating = std::nullopt;
  return a;
}

// The one programme element of a document made of `a` (and `facts` as its
// program's details, when given) on channel 3.1.
std::string ProgrammeOf(const guide::Airing& a, const guide::ProgramFacts* facts) {
  // Extras are added only when facts are given, so nullptr tests an airing with no entry in the
  // extras at all.
  guide::ProgramExtras::Builder extras;
  if (facts) extras.Add(a.ProgramId, *facts);
  const guide::ProgramSchedule sched({a},
                                     std::make_shared<const guide::ProgramExtras>(extras.Finish()));
  const guide::ServiceList list = {Channel(11833, "3.1", "WISCDT", 1)};
  const std::string doc = guide::XmltvText(list, sched, kIconBase);
  const size_t from = doc.find("  <programme ");
  const size_t to = doc.find("</programme>\n");
  // When no programme is found, the whole document is returned with a note, so the failing
  // EXPECT_EQ prints what was actually made.
  if (from == std::string::npos || to == std::string::npos) return "no programme in:\n" + doc;
  // 13 is the length of "</programme>\n", so the slice ends just after the closing tag.
  return doc.substr(from, to + 13 - from);
}

guide::ProgramFacts FullFacts() {
  // Every field is set here, so each case below removes or changes a single one against a full
  // programme.
  guide::ProgramFacts f;
  f.has_title = true;
  f.title = "Evening News";
  f.episode_title = "Pilot";
  f.air_date = "2020-11-11";
  f.long_desc = "The long description.";
  f.short_desc = "Short.";
  f.has_entry = true;
  f.season = "2";
  f.episode = "5";
  f.cast = {"Ann Smith", "Jos\xc3\xa9 \xc3\x81lvarez"};
  f.directors = {"Dee Rector"};
  f.genres = {"Drama", "Comedy"};
  return f;
}

// Derived values in the expected text: stop is start plus 30 minutes, and xmltv_ns counts from
// zero, so season 2 episode 5 gives "1.4.". The 14-character id splits after 10 characters, the
// sub-title loses its quotes, trailing spaces and one full stop, "TVPG" gains its hyphen, and the
// air date drops its dashes.
TEST(XmltvProgramme, EveryFieldInTheOrderOfTheDtd) {
  guide::Airing a = BareAiring();
  a.ProgramId = "EP012345670089";
  a.Title = "Evening News";
  a.EpisodeTitle = "\"Pilot.\"  ";
  a.AiringType = "New";
  a.TVRating = guide::Text("TVPG");
  a.HD = a.Stereo = a.CC = true;
  const guide::ProgramFacts f = FullFacts();
  EXPECT_EQ(ProgrammeOf(a, &f),
            "  <programme start=\"20200502160000 +0000\" stop=\"20200502163000 +0000\" "
            "channel=\"I11833.json.schedulesdirect.org\">\n"
            "    <title>Evening News</title>\n"
            "    <sub-title>Pilot</sub-title>\n"
            "    <desc>The long description.</desc>\n"
            "    <credits>\n"
            "      <director>Dee Rector</director>\n"
            "      <actor>Ann Smith</actor>\n"
            "      <actor>Jos\xc3\xa9 \xc3\x81lvarez</actor>\n"
            "    </credits>\n"
            "    <date>20201111</date>\n"
            "    <category>Drama</category>\n"
            "    <category>Comedy</category>\n"
            "    <episode-num system=\"xmltv_ns\">1.4.</episode-num>\n"
            "    <episode-num system=\"onscreen\">S2 E5</episode-num>\n"
            "    <episode-num system=\"dd_progid\">EP01234567.0089</episode-num>\n"
            "    <video>\n      <quality>HDTV</quality>\n    </video>\n"
            "    <audio>\n      <stereo>stereo</stereo>\n    </audio>\n"
            "    <new/>\n"
            "    <subtitles type=\"teletext\"/>\n"
            "    <rating system=\"VCHIP\">\n      <value>TV-PG</value>\n    </rating>\n"
            "  </programme>\n");
}

TEST(XmltvProgramme, ABareAiringWithoutExtras) {
  // Without extras and with a type other than new, previously-shown has no start attribute, since
  // no air date is known.
  EXPECT_EQ(ProgrammeOf(BareAiring(), nullptr),
            "  <programme start=\"20200502160000 +0000\" stop=\"20200502163000 +0000\" "
            "channel=\"I11833.json.schedulesdirect.org\">\n"
            "    <title>Weather Now</title>\n"
            "    <episode-num system=\"dd_progid\">SH00000001.0000</episode-num>\n"
            "    <previously-shown/>\n"
            "  </programme>\n");
}

TEST(XmltvProgramme, EachFieldOnlyWhenTheDataHasIt) {
  // Each case applies change to the full baseline and lists the texts that must and must not
  // appear in the one programme.
  struct Case {
    const char* name;
    std::function<void(guide::Airing&, guide::ProgramFacts&)> change;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"short description when there is no long one",
       [](auto&, auto& f) { f.long_desc.clear(); },
       {"<desc>Short.</desc>"},
       {}},
      {"no description at all",
       [](auto&, auto& f) {
         // With neither description there is no desc element at all, not an empty one.
         f.long_desc.clear();
         f.short_desc.clear();
       },
       {},
       {"<desc"}},
      {"a blank description is left out",
       [](auto&, auto& f) { f.long_desc = " \x01\n "; },
       {},
       {"<desc"}},
      {"cast without directors",
       [](auto&, auto& f) { f.directors.clear(); },
       {"<credits>\n      <actor>Ann Smith</actor>"},
       {"<director>"}},
      {"no cast, no directors",
       [](auto&, auto& f) {
         f.cast.clear();
         f.directors.clear();
       },
       {},
       {"<credits>"}},
      {"not new: previously shown on the original air date",
       [](auto& a, auto&) { a.AiringType = "Unknown"; },
       {"<previously-shown start=\"20201111\"/>"},
       {"<new/>"}},
      {"a movie's year as its date",
       [](auto& a, auto& f) {
         // With no air date, the movie year fills <date>, but previously-shown stays bare: its
         // start comes only from an air date.
         a.AiringType = "Unknown";
         f.air_date.clear();
         f.movie_year = "1994";
       },
       {"<date>1994</date>", "<previously-shown/>"},
       {"start=\"1994"}},
      {"an unreadable date is left out",
       [](auto&, auto& f) { f.air_date = "11/11/2020"; },
       {},
       {"<date>"}},
      {"no genres", [](auto&, auto& f) { f.genres.clear(); }, {}, {"<category>"}},
      {"season 0: the episode alone",
       [](auto&, auto& f) {
         // With season_zero, xmltv_ns leaves the season slot empty (".4.") and onscreen shows only
         // "E5".
         f.season = "0";
         f.season_zero = true;
       },
       {"<episode-num system=\"xmltv_ns\">.4.</episode-num>",
        "<episode-num system=\"onscreen\">E5</episode-num>"},
       {"S0"}},
      {"a season without an episode",
       [](auto&, auto& f) { f.episode = "?"; },
       {"<episode-num system=\"xmltv_ns\">1..</episode-num>",
        "<episode-num system=\"onscreen\">S2</episode-num>"},
       {}},
      {"a program with no episode",
       [](auto&, auto& f) {
         // With no entry and no numbers, dd_progid is the only episode-num left.
         f.has_entry = false;
         f.season.clear();
         f.episode.clear();
       },
       {"<episode-num system=\"dd_progid\">EP01234567.0089</episode-num>"},
       {"xmltv_ns", "onscreen"}},
      {"the first episode of the first season",
       [](auto&, auto& f) {
         // Season 1 episode 1 becomes "0.0." in xmltv_ns but stays "S1 E1" on screen, which shows
         // the shift to zero-based counting.
         f.season = "1";
         f.episode = "1";
       },
       {">0.0.</episode-num>", ">S1 E1</episode-num>"},
       {}},
      {"no episode title", [](auto& a, auto&) { a.EpisodeTitle = ""; }, {}, {"<sub-title>"}},
      {"an episode title ending in a full stop keeps it",
       [](auto& a, auto&) {
         // With two full stops, one is removed along with the quotes and trailing spaces, giving
         // "Part 1.".
         a.EpisodeTitle =
             "\"Part 1.."
             "\"  ";
       },
       {"<sub-title>Part 1.</sub-title>"},
       {}},
      {"no rating code", [](auto& a, auto&) { a.TVRating = std::nullopt; }, {}, {"<rating"}},
      {"a rating of another body",
       [](auto& a, auto&) { a.TVRating = guide::Text("None"); },
       {},
       {"<rating"}},
      {"a rating already spelt with its hyphen",
       [](auto& a, auto&) { a.TVRating = guide::Text("TV-14"); },
       {"<value>TV-14</value>"},
       {}},
      {"SD, mono, no captions",
       [](auto& a, auto&) { a.HD = a.Stereo = a.CC = false; },
       {},
       {"<video>", "<audio>", "<subtitles"}},
      {"a title with &, < and a control character",
       [](auto& a, auto&) { a.Title = "Tom & Jerry <Live>\x07 \"Now\""; },
       {"<title>Tom &amp; Jerry &lt;Live&gt; \"Now\"</title>"},
       {"\x07"}},
      {"a blank title gives way to the program id",
       [](auto& a, auto&) { a.Title = "\x02"; },
       {"<title>EP012345670089</title>"},
       {}},
  };
  for (const Case& c : cases) {
    // Each case starts from the same airing and facts as the full-field test, so only the case's
    // change differs.
    guide::Airing a = BareAiring();
    a.ProgramId = "EP012345670089";
    a.EpisodeTitle = "\"Pilot.\"  ";
    a.AiringType = "New";
    a.TVRating = guide::Text("TVPG");
    a.HD = a.Stereo = a.CC = true;
    guide::ProgramFacts f = FullFacts();
    c.change(a, f);
    const std::string p = ProgrammeOf(a, &f);
    for (const auto& text : c.present)
      EXPECT_NE(p.find(text), std::string::npos) << c.name << "\n" << p;
    for (const auto& text : c.absent)
      EXPECT_EQ(p.find(text), std::string::npos) << c.name << "\n" << p;
  }
}

// Stop is start plus Duration minutes: 23:45 plus 30 crosses into 00:15 of the next year, and a
// duration of 0 gives a stop equal to the start.
TEST(XmltvProgramme, TimesAcrossMidnightAndZeroLength) {
  guide::Airing a = BareAiring();
  a.AiringTime = "2020-12-31T23:45:00Z";
  a.Duration = 30;
  EXPECT_NE(ProgrammeOf(a, nullptr)
                .find("start=\"20201231234500 +0000\" "
                      "stop=\"20210101001500 +0000\""),
            std::string::npos);
  a.Duration = 0;
  EXPECT_NE(ProgrammeOf(a, nullptr)
                .find("start=\"20201231234500 +0000\" "
                      "stop=\"20201231234500 +0000\""),
            std::string::npos);
}

TEST(XmltvEscaping, TextAndAttributes) {
  // The third argument true selects attribute mode, which differs from text mode only in turning a
  // double quote into &quot;; an apostrophe stays in both modes. Each invalid byte becomes one
  // U+FFFD in these cases.
  struct Case {
    const char* name;
    std::string in;
    std::string text;
    std::string attribute;
  };
  const std::vector<Case> cases = {
      {"plain", "Caf\xc3\xa9 \xf0\x9f\x8e\xac 3.1", "Caf\xc3\xa9 \xf0\x9f\x8e\xac 3.1",
       "Caf\xc3\xa9 \xf0\x9f\x8e\xac 3.1"},
      {"the special characters", "a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d\"e'f",
       "a&amp;b&lt;c&gt;d&quot;e'f"},
      {"an entity-looking text", "&amp;", "&amp;amp;", "&amp;amp;"},
      {"controls XML forbids are dropped; tab and line ends stay",
       std::string("a\x01"
                   "b\x0b"
                   "c\x0c"
                   "d\x1f"
                   "e\tf\ng\rh") +
           '\0' + "i",
       "abcde\tf\ng\rhi", "abcde\tf\ng\rhi"},
      {"C1 controls and U+FFFE/U+FFFF are dropped",
       "a\xc2\x85"
       "b\xef\xbf\xbe"
       "c\xef\xbf\xbf"
       "d",
       "abcd", "abcd"},
      {"the highest characters stay", "\xc2\xa0\xef\xbf\xbd\xf4\x8f\xbf\xbf",
       "\xc2\xa0\xef\xbf\xbd\xf4\x8f\xbf\xbf", "\xc2\xa0\xef\xbf\xbd\xf4\x8f\xbf\xbf"},
      {"invalid UTF-8 becomes U+FFFD",
       "a\xff"
       "b\xc0\xaf"
       "c\xed\xa0\x80"
       "d\xe2\x82",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd"
       "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "d\xef\xbf\xbd\xef\xbf\xbd",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd"
       "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "d\xef\xbf\xbd\xef\xbf\xbd"},
  };
  // The NUL in the control case is appended as a char, since a literal would end the string there.
  for (const Case& c : cases) {
    // Both outputs start with "<", so the check shows that escaping appends and leaves the text
    // already there untouched.
    std::string text = "<", attribute = "<";
    guide::AppendXmlEscaped(text, c.in);
    guide::AppendXmlEscaped(attribute, c.in, true);
    EXPECT_EQ(text, "<" + c.text) << c.name;
    EXPECT_EQ(attribute, "<" + c.attribute) << c.name;
  }
}

TEST(XmltvChannels, ListOrderIdsNamesAndIcons) {
  // The list covers an icon and a full name, a channel without airings, an entry showing another
  // station's schedule under its own number, and a second entry for the same station.
  guide::ServiceList list;
  list.push_back(Channel(11833, "3.1", "WISCDT", 1));
  list.back().FullName = "WISC-DT (CBS)";
  list.back().ChannelImages.push_back({"http://guide.channelmaster.com/sdicons/3.1.png", 11833});
  list.push_back(Channel(20000, "4.1", "WNOAIR", 2));  // no airing: left out
  // Shows the schedule of station 11833 under a number of its own.
  list.push_back(Channel(11833 + 3000, "5.1", "WREMAP", 3));
  list.back().ScheduleId = 11833;
  list.back().ChannelImages.push_back({"http://logos.example/x.png?a=1&b=2", 11833});
  // The same station again, from a second lineup.
  list.push_back(Channel(11833, "6.1", "WISCDT", 4));
  list.push_back(Channel(30000, "7.1", "WSEVEN", 5));

  std::vector<guide::Airing> airings;
  // The airings' order differs from the list's, but the channels come out in list order.
  const auto add = [&](int64_t source, const char* number) {
    guide::Airing a = BareAiring();
    a.channel = AiringChannelOf(source, number);
    airings.push_back(a);
  };
  add(30000, "7.1");
  add(11833, "3.1");
  add(11833 + 3000, "5.1");
  add(11833, "6.1");
  // Airings are matched to list channels on both station and number, so a right station on an
  // unknown number, or a listed number on another station, gets no programme.
  add(11833, "9.9");  // a channel the list no longer has
  add(99999, "3.1");  // the number of a listed channel, another station
  const guide::ProgramSchedule sched(std::move(airings));

  const std::string doc = guide::XmltvText(list, sched, kIconBase);
  const size_t channels = doc.find("  <channel ");
  const size_t programmes = doc.find("  <programme ");
  ASSERT_NE(channels, std::string::npos);
  ASSERT_NE(programmes, std::string::npos);
  // Later entries for station 11833 get ids with a suffix (.3, .4 here). A full name adds a
  // display name, and the query string's & is escaped inside the icon attribute.
  EXPECT_EQ(doc.substr(channels, programmes - channels),
            "  <channel id=\"I11833.json.schedulesdirect.org\">\n"
            "    <display-name>3.1</display-name>\n"
            "    <display-name>WISCDT</display-name>\n"
            "    <display-name>WISC-DT (CBS)</display-name>\n"
            "    <display-name>3.1 WISCDT</display-name>\n"
            "    <icon src=\"http://192.168.1.5:8080/sdicons/3.1.png\"/>\n"
            "  </channel>\n"
            "  <channel id=\"I11833.3.json.schedulesdirect.org\">\n"
            "    <display-name>5.1</display-name>\n"
            "    <display-name>WREMAP</display-name>\n"
            "    <display-name>5.1 WREMAP</display-name>\n"
            "    <icon src=\"http://logos.example/x.png?a=1&amp;b=2\"/>\n"
            "  </channel>\n"
            "  <channel id=\"I11833.4.json.schedulesdirect.org\">\n"
            "    <display-name>6.1</display-name>\n"
            "    <display-name>WISCDT</display-name>\n"
            "    <display-name>6.1 WISCDT</display-name>\n"
            "  </channel>\n"
            "  <channel id=\"I30000.json.schedulesdirect.org\">\n"
            "    <display-name>7.1</display-name>\n"
            "    <display-name>WSEVEN</display-name>\n"
            "    <display-name>7.1 WSEVEN</display-name>\n"
            "  </channel>\n");
  // The programmes name their channels; the two airings the list has no
  // channel for are left out.
  const std::string rest = doc.substr(programmes);
  for (const char* id : {"I30000.json", "I11833.json", "I11833.3.json", "I11833.4.json"}) {
    EXPECT_NE(rest.find(std::string("channel=\"") + id), std::string::npos) << id;
  }
  // Counting the "<programme " openings shows that exactly the four matched airings were written.
  size_t count = 0;
  for (size_t at = rest.find("<programme "); at != std::string::npos;
       at = rest.find("<programme ", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 4u);
  EXPECT_TRUE(doc.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
  EXPECT_TRUE(doc.ends_with("  </programme>\n</tv>\n"));

  // Without a known address of this server, icons on it are left out.
  const std::string no_base = guide::XmltvText(list, sched, "");
  // With an empty base, only icons on the guide host are dropped; icons on other hosts are still
  // written.
  EXPECT_EQ(no_base.find("sdicons"), std::string::npos);
  EXPECT_NE(no_base.find("http://logos.example/"), std::string::npos);
}

// The bytes of a document's file.
std::string FileText(const base::ReadOnlyFile& file) {
  // Reads in 4096-byte pieces; the callback returns true to go on, and the total must equal the
  // size the file reports.
  std::string out;
  EXPECT_TRUE(file.ReadEach(4096, [&](std::string_view piece) {
    out += piece;
    return true;
  }));
  EXPECT_EQ(out.size(), file.size());
  return out;
}

// The fixture channels and schedule, with extras for its programs.
struct FixtureGuide {
  // dir is declared before data, so it is built first and its path exists when data is
  // constructed.
  FixtureGuide() : data(dir.path()) {
    data.SetChannels(std::make_shared<const guide::ServiceList>(Channels()));
    data.SetSchedule(Schedule(12));
  }
  // The fixture's channels, their icons on the vendor's guide host.
  static guide::ServiceList Channels() {
    // Every fixture image URL is assumed to contain "sdicons/"; without it find returns npos and
    // substr throws std::out_of_range.
    guide::ServiceList list = testsupport::FixtureServiceList();
    for (auto& ch : list) {
      for (auto& image : ch.ChannelImages) {
        image.ImageUrl = guide::IconBase() + image.ImageUrl.substr(image.ImageUrl.find("sdicons/"));
      }
    }
    return list;
  }
  // hours sets the schedule's length, so a shorter one has fewer airings (checked at 785). Each
  // description contains "&", which the document must escape.
  static std::shared_ptr<const guide::ProgramSchedule> Schedule(int hours) {
    const guide::ProgramSchedule plain =
        testsupport::FixtureSchedule(testsupport::FixtureBase(), hours);
    guide::ProgramExtras::Builder extras;
    for (const auto& a : plain.airings()) {
      guide::ProgramFacts f = FullFacts();
      f.long_desc = "About " + a.ProgramId.str() + " & more.";
      extras.Add(a.ProgramId, f);
    }
    return std::make_shared<const guide::ProgramSchedule>(
        plain.airings(), std::make_shared<const guide::ProgramExtras>(extras.Finish()));
  }
  testsupport::TempDir dir;
  guide::GuideData data;
};

TEST(XmltvExport, MadeOncePerScheduleAndKeptInFilesOfItsOwn) {
  FixtureGuide g;
  const auto channels = g.data.Channels();
  const auto sched = g.data.Schedule();
  // The document is cached per channel list, schedule and icon base, so the second call with the
  // same three returns the same shared object.
  const auto doc = g.data.Xmltv(channels, sched, kIconBase);
  ASSERT_TRUE(doc);
  EXPECT_EQ(g.data.Xmltv(channels, sched, kIconBase), doc);
  const std::string text = guide::XmltvText(*channels, *sched, kIconBase);
  EXPECT_EQ(FileText(doc->text), text);
  EXPECT_EQ(base::GunzipDecompress(FileText(doc->gz)), text);
  // The gzip copy must be under a quarter of the text's size, which the repeated fixture
  // programmes allow.
  EXPECT_LT(doc->gz.size(), text.size() / 4);
  // The files are the program's own: nothing is left in the data folder.
  EXPECT_TRUE(std::filesystem::is_empty(g.dir.path()));
  EXPECT_EQ(doc->counts.channels, channels->size());
  EXPECT_EQ(doc->counts.programmes, sched->size());

  // A new schedule, channel list or icon address makes a new document.
  g.data.SetSchedule(FixtureGuide::Schedule(6));
  const auto second = g.data.Xmltv(channels, g.data.Schedule(), kIconBase);
  EXPECT_NE(second, doc);
  EXPECT_LT(second->counts.programmes, doc->counts.programmes);
  const auto other_base = g.data.Xmltv(channels, g.data.Schedule(), "http://10.0.0.2:80/");
  EXPECT_NE(other_base, second);
  EXPECT_NE(FileText(other_base->text).find("http://10.0.0.2:80/sdicons"), std::string::npos);
  g.data.SetChannels(std::make_shared<const guide::ServiceList>(FixtureGuide::Channels()));
  EXPECT_NE(g.data.Xmltv(g.data.Channels(), g.data.Schedule(), "http://10.0.0.2:80/"), other_base);
  // The request that took the first document still holds all of it.
  EXPECT_EQ(FileText(doc->text), text);
  EXPECT_EQ(base::GunzipDecompress(FileText(doc->gz)), text);
}

TEST(XmltvExport, AFolderItCannotWriteInIsReportedAndTriedAgain) {
  FixtureGuide g;
  const auto missing = g.dir.path() / "gone";
  // GuideData over a folder that does not exist, so the document files cannot be made.
  guide::GuideData data(missing);
  data.SetChannels(g.data.Channels());
  data.SetSchedule(g.data.Schedule());
  std::string error;
  EXPECT_FALSE(data.Xmltv(data.Channels(), data.Schedule(), kIconBase, &error));
  EXPECT_NE(error.find(missing.string()), std::string::npos) << error;
  std::filesystem::create_directory(missing);
  // After the folder exists, the same call succeeds, which shows the earlier failure was not kept
  // as the answer.
  const auto doc = data.Xmltv(data.Channels(), data.Schedule(), kIconBase, &error);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->counts.programmes, data.Schedule()->size());
}

TEST(XmltvExport, ManyReadersWhileSchedulesChangeThreaded) {
  FixtureGuide g;
  const std::vector<std::shared_ptr<const guide::ProgramSchedule>> schedules = {
      FixtureGuide::Schedule(3), FixtureGuide::Schedule(5)};
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // Each reader takes its own channels and schedule and then asks for their document, so its
    // counts must match that schedule even while the main thread swaps schedules.
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto channels = g.data.Channels();
        const auto sched = g.data.Schedule();
        const auto doc = g.data.Xmltv(channels, sched, kIconBase);
        ASSERT_TRUE(doc);
        EXPECT_EQ(doc->counts.programmes, sched->size());
        EXPECT_EQ(base::GunzipDecompress(FileText(doc->gz)).size(), doc->text.size());
        ++answers;
      }
    });
  }
  // Each switch waits, up to 20 seconds, for at least one new answer, so readers run against both
  // schedules in turn.
  for (int i = 0; i < 20; ++i) {
    g.data.SetSchedule(schedules[i % 2]);
    const int seen = answers.load();
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return answers.load() > seen; }, std::chrono::seconds(20)));
  }
  stop = true;
  for (auto& r : readers) r.join();
  // More than 20, because each of the 20 rounds waited for at least one answer.
  EXPECT_GT(answers.load(), 20);
}

TEST(XmltvRoutes, AcceptEncoding) {
  struct Case {
    const char* header;
    bool gzip;
  };
  // The match ignores case, accepts x-gzip and "*", rejects q=0 however many zero decimals it has,
  // and matches whole tokens only, so "gzipx" does not count.
  const std::vector<Case> cases = {
      {"", false},
      {"gzip", true},
      {"deflate, gzip;q=1.0, *;q=0.5", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"br, deflate", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000, *", false},
      {"*", true},
      {"*;q=0", false},
      {"identity", false},
      {"gzipx, deflate", false},
  };
  for (const Case& c : cases) EXPECT_EQ(guide::AcceptsGzip(c.header), c.gzip) << c.header;
}

class XmltvRouteTest : public ::testing::Test {
 protected:
  // server_ip reads ip_ at call time, so a test can change ip_ after construction.
  XmltvRouteTest() {
    deps_.data = &g_.data;
    deps_.server_ip = [this] { return ip_; };
    deps_.port = 8080;
  }

  RecordingReply Ask(const std::string& method, const std::string& path,
                     const std::string& accept = "") {
    // Each request carries a Host header and adds Accept-Encoding only when one is given.
    base::HttpRequest req;
    req.method = method;
    req.path = req.target = path;
    req.request_line = method + " " + path + " HTTP/1.1";
    req.headers = {{"Host", "tovo.lan:8080"}};
    if (!accept.empty()) req.headers.emplace_back("Accept-Encoding", accept);
    RecordingReply reply;
    guide::HandleXmltv(req, reply, deps_);
    return reply;
  }

  std::string Text() const {
    // The expected document uses the icon base built from the current ip_ and port 8080.
    return guide::XmltvText(*g_.data.Channels(), *g_.data.Schedule(), "http://" + ip_ + ":8080/");
  }

  FixtureGuide g_;
  guide::XmltvRouteDeps deps_;
  std::string ip_ = "192.168.1.5";
};

TEST_F(XmltvRouteTest, GzipPlainFileAndHead) {
  const std::string text = Text();
  struct Case {
    const char* method;
    const char* path;
    const char* accept;
    const char* type;
    const char* encoding;
    bool gzip_body;
  };
  // /xmltv.xml is sent gzip-encoded only when accepted, while /xmltv.xml.gz is always a gzip body
  // of type application/gzip with no Content-Encoding. HEAD gives the same headers and no body.
  const std::vector<Case> cases = {
      {"GET", "/xmltv.xml", "gzip, deflate", "application/xml", "gzip", true},
      {"GET", "/xmltv.xml", "", "application/xml", "", false},
      {"GET", "/xmltv.xml", "gzip;q=0", "application/xml", "", false},
      {"GET", "/xmltv.xml.gz", "", "application/gzip", "", true},
      {"HEAD", "/xmltv.xml", "gzip", "application/xml", "gzip", true},
      {"HEAD", "/xmltv.xml", "", "application/xml", "", false},
      {"HEAD", "/xmltv.xml.gz", "gzip", "application/gzip", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.accept);
    const RecordingReply r = Ask(c.method, c.path, c.accept);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.Header("Content-Encoding"), c.encoding);
    const size_t length = std::stoul(r.Header("Content-Length"));
    if (std::string(c.method) == "HEAD") {
      EXPECT_TRUE(r.body.empty());
      // For HEAD, the length is only checked for being that of a real document, since no body is
      // there to compare.
      EXPECT_GT(length, 1000u);
      continue;
    }
    EXPECT_EQ(length, r.body.size());
    EXPECT_EQ(c.gzip_body ? base::GunzipDecompress(r.body) : r.body, text);
  }
  EXPECT_EQ(Ask("GET", "/xmltv.xml").Header("Vary"), "Accept-Encoding");
}

TEST_F(XmltvRouteTest, IconsUnderTheHostAskedForWhenTheAddressIsUnknown) {
  // With this unspecified address, icon URLs are built from the request's Host header instead.
  ip_ = "0.0.0.0";
  const RecordingReply r = Ask("GET", "/xmltv.xml");
  EXPECT_NE(r.body.find("<icon src=\"http://tovo.lan:8080/sdicons/3.1.png\"/>"), std::string::npos);
}

TEST_F(XmltvRouteTest, NoScheduleIs503) {
  // No schedule gives 503 for both GET and HEAD, sent as an error reply.
  g_.data.SetSchedule(nullptr);
  for (const char* method : {"GET", "HEAD"}) {
    const RecordingReply r = Ask(method, "/xmltv.xml", "gzip");
    EXPECT_TRUE(r.error_sent);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.reason, "Tovo has no schedule yet");
  }
  // A schedule none of whose channels the list has.
  g_.data.SetSchedule(FixtureGuide::Schedule(2));
  g_.data.SetChannels(std::make_shared<const guide::ServiceList>(
      guide::ServiceList{Channel(55555, "55.1", "WNONE", 1)}));
  // A schedule with no airing on any listed channel is a separate 503 with its own reason.
  const RecordingReply r = Ask("GET", "/xmltv.xml.gz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.reason, "The schedule has no airings of the channel list");
}

TEST_F(XmltvRouteTest, ADocumentThatCannotBeWrittenIs503) {
  // A GuideData over a missing folder, so the handler's document request fails.
  guide::GuideData data(g_.dir.path() / "gone");
  data.SetChannels(g_.data.Channels());
  data.SetSchedule(g_.data.Schedule());
  deps_.data = &data;
  testsupport::LogCapture log;
  const RecordingReply r = Ask("GET", "/xmltv.xml", "gzip");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.reason, "Tovo cannot write the XMLTV document");
  // The log line adds the cause after the reason, starting with the file that could not be made.
  EXPECT_TRUE(
      log.Mentions("MAIN:XMLTV: Tovo cannot write the XMLTV document (cannot make a file in "));
}

TEST_F(XmltvRouteTest, AClientThatGoesAwayIsLetGo) {
  base::HttpRequest req;
  req.method = "GET";
  req.path = req.target = "/xmltv.xml";
  RecordingReply reply;
  // With writes failing, the handler must return with the 200 status recorded and nothing in the
  // body.
  reply.fail_writes = true;
  guide::HandleXmltv(req, reply, deps_);
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body.empty());
}

}  // namespace
