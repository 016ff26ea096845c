// The recorder's description text, the facts read from program details and
// the marking rules.
#include "guide/description.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "guide/program_json.hpp"
#include "support/fake_guide_service.hpp"
#include "support/log_capture.hpp"

namespace {

using json = nlohmann::ordered_json;
using guidetest::Descs;
using guidetest::Details;
using testsupport::LogCapture;

// Each case runs ComposeDescription with the same program id and show name and checks three
// things: the composed text, the separate episode part, and that the text stays within 511
// characters as CharCount measures them. The two option flags, as the cases use them, turn on the
// episode details (title, season and episode, air date) and the cast list.
TEST(Description, ComposedTextCases) {
  // At 600 characters this is too long. Where a short description exists it replaces the long one.
  // Otherwise the long one is cut to 508 characters and "..." is added, giving exactly 511.
  const std::string l600(600, 'L');
  // 300 two-byte characters: 600 bytes, but short enough in characters.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "é";
  // The 600 two-byte characters (1200 bytes) are expected to be cut at 508 characters, not 508
  // bytes. So the cut counts whole characters and never splits one.
  std::string long_accents;
  for (int i = 0; i < 600; ++i) long_accents += "é";
  std::string cut_accents;
  for (int i = 0; i < 508; ++i) cut_accents += "é";

  struct Case {
    const char* name;
    json details;
    bool is_new;
    guide::DescriptionOptions opts;
    std::string text;
    std::string episode;
  };
  // The metadata cases trace the season search. A Gracenote season 0 is passed over for TVmaze
  // season 2, and the missing episode prints as "E?". An empty Gracenote object is skipped, and
  // the first filled one (3, 7) wins over later ones. A lone TVmaze season 0 gives no parts but
  // still fills episode_part. With 500 characters of copy, the cast is dropped whole because it
  // would pass 511.
  const std::vector<Case> cases = {
      {"long too long, short used",
       Details({{"descriptions", Descs(l600, "Short.")}}),
       false,
       {},
       "Short.",
       ""},
      {"long too long, no short: cut",
       Details({{"descriptions", Descs(l600, "")}}),
       false,
       {},
       std::string(508, 'L') + "...",
       ""},
      {"long counted in characters",
       Details({{"descriptions", Descs(accents, "S")}}),
       false,
       {},
       accents,
       ""},
      {"long cut in characters",
       Details({{"descriptions", Descs(long_accents, "")}}),
       false,
       {},
       cut_accents + "...",
       ""},
      {"new pilot with everything",
       Details({{"episodeTitle150", "Pilot"},
                {"originalAirDate", "2020-01-05"},
                {"metadata", json::array({{{"Gracenote", {{"season", 1}, {"episode", 1}}}}})},
                {"descriptions", Descs("Long one.", "Short.")}}),
       true,
       {true, false},
       "(New) \"Pilot.\"  S1, E1. Aired: 2020-01-05. Long one.",
       "\"Pilot.\"  "},
      {"episode parts only when asked",
       Details({{"episodeTitle150", "Pilot"},
                {"originalAirDate", "2020-01-05"},
                {"descriptions", Descs("Long one.", "")}}),
       false,
       {false, false},
       "Long one.",
       "\"Pilot.\"  "},
      {"gracenote season 0, tvmaze season 2 without episode",
       Details({{"metadata", json::array({{{"Gracenote", {{"season", 0}, {"episode", 4}}}},
                                          {{"TVmaze", {{"season", 2}}}}})},
                {"descriptions", Descs("D.", "")}}),
       false,
       {true, false},
       "S2, E?. D.",
       ""},
      {"only tvmaze season 0: no parts, episode title kept",
       Details({{"episodeTitle150", "Pilot"},
                {"originalAirDate", "2020-01-05"},
                {"metadata", json::array({{{"TVmaze", {{"season", 0}, {"episode", 3}}}}})},
                {"descriptions", Descs("D.", "")}}),
       false,
       {true, false},
       "D.",
       "\"Pilot.\"  "},
      {"first non-empty gracenote ends the search",
       Details({{"metadata", json::array({{{"Gracenote", json::object()}},
                                          {{"Gracenote", {{"season", 3}, {"episode", 7}}}},
                                          {{"Gracenote", {{"season", 9}, {"episode", 9}}}}})}}),
       false,
       {true, false},
       "S3, E7. ",
       ""},
      {"cast within the room",
       Details({{"descriptions", Descs("D.", "")},
                {"cast", json::array({{{"name", "Ann"}}, {{"name", "José"}}})}}),
       false,
       {false, true},
       "D. Cast: Ann, José.",
       ""},
      {"cast that does not fit is left out",
       Details({{"descriptions", Descs(std::string(500, 'x'), "")},
                {"cast", json::array({{{"name", "Somebody Long"}}, {{"name", "A"}}})}}),
       false,
       {false, true},
       std::string(500, 'x'),
       ""},
      {"no descriptions at all", Details({}), true, {}, "(New) ", ""},
  };
  // The capture spans every case so that the season-0 warning can be checked after the loop.
  LogCapture log;
  for (const Case& c : cases) {
    const auto d = guide::ComposeDescription(c.details, c.is_new, "EP1", "Show", c.opts);
    EXPECT_EQ(d.text, c.text) << c.name;
    EXPECT_EQ(d.episode_part, c.episode) << c.name;
    EXPECT_LE(guide::CharCount(d.text), 511u) << c.name;
  }
  // EP1 and Show come from the call's arguments, and S0, E3 comes from the TVmaze-only case.
  EXPECT_TRUE(log.Mentions("LS:BLS: ZERO SN ProgramId(EP1)  S0, E3.  Show"));
}

// Forty cast names are far more than fit. For each copy length, the text must stay within 511
// characters. When the copy is short there is room for a list, which must begin with the first
// actor, hold at least two names and end with a full stop. For the longer lengths only the limit
// is checked.
TEST(Description, CastNeverPushesPastTheLimit) {
  json cast = json::array();
  for (int i = 0; i < 40; ++i) cast.push_back({{"name", fmt::format("Actor Number {}", i)}});
  for (size_t len : {0u, 100u, 480u, 497u, 511u}) {
    const json d = Details({{"descriptions", Descs(std::string(len, 'd'), "")}, {"cast", cast}});
    const auto out = guide::ComposeDescription(d, false, "EP1", "Show", {false, true});
    EXPECT_LE(guide::CharCount(out.text), 511u) << len;
    if (len < 400) {
      EXPECT_NE(out.text.find(" Cast: Actor Number 0, "), std::string::npos);
      EXPECT_EQ(out.text.back(), '.');
    }
  }
}

// FactsOfText, which reads the raw text, must give the same ProgramFacts as FactsOf on the parsed
// tree. The hand-written texts cover odd input: wrong value types, nulls, seasons as strings or
// fractions, non-object entries, titles that are not a list, and escaped characters including a
// surrogate pair.
TEST(Description, FactsFromTextMatchTheTree) {
  std::vector<std::string> texts = {
      R"({"titles":[{"title120":"A"}],"metadata":[{"Gracenote":{}},{"Gracenote":{"season":0}},{"TVmaze":{"season":"3","episode":null}}]})",
      R"({"metadata":[5,{"TVmaze":7},{"TVmaze":{"season":1}}],"cast":[{"name":"X"},3,{"role":"y"},{"name":"Z"}]})",
      R"({"metadata":[{"Gracenote":{"season":2.5,"episode":1}}]})",
      R"({"metadata":[{"Gracenote":{"season":true}}, {"TVmaze":{"season":[1]}}]})",
      R"({"metadata":[{"Gracenote":{"season":null,"episode":4}},{"TVmaze":{}}]})",
      R"({"titles":[{"x":1},{"title120":"second"}],"descriptions":{"description100":[{"description":"s"},{"description":"t"}]}})",
      R"({"titles":{"title120":"not a list"},"descriptions":[{"description1000":"x"}],"episodeTitle150":5})",
      R"({"programID":"x","titles":[{"title120":"Caf\u00e9 \ud83d\ude00"}],"originalAirDate":"2020-01-05"})",
      R"({"metadata":[{"Gracenote":{"season":"0","episode":2}},{"TVmaze":{"season":"0"}}]})",
  };
  // Every program of a three-channel, two-day fake guide is added, so ordinary program text is
  // compared too.
  testsupport::FakeGuideOptions o;
  o.channels = 3;
  o.days = 2;
  testsupport::FakeGuideService svc(o);
  for (const auto& st : svc.stations()) {
    for (const auto& id : svc.ProgramsOf(st.station_id)) texts.push_back(svc.ProgramJson(id));
  }
  for (const auto& t : texts) {
    guide::ProgramFacts f;
    // A text that fails to read stops the test, since comparing its facts would mean nothing.
    ASSERT_TRUE(guide::FactsOfText(t, f)) << t;
    EXPECT_EQ(f, guide::FactsOf(json::parse(t))) << t;
  }
  // A top level that is not an object, and text that is cut off, must both be refused.
  guide::ProgramFacts f;
  EXPECT_FALSE(guide::FactsOfText("[1]", f));
  EXPECT_FALSE(guide::FactsOfText("{\"titles\": [", f));
}

// A rule is a three-element array of title, copy text and flag, matched without regard to case.
// Here "café" matches "CAFÉ Society", so a title need not match exactly. A repeat airing that
// matches gets "(New+)" and type New. A new airing with the flag set turns "(New) " into "Was(New)
// " with type Unknown. Rules run in order, and each later rule sees the text as earlier ones left
// it. So the second rule's copy "new+" matches the prefix the first one added, giving
// "(New+)(New+)x".
TEST(Description, MarkingRules) {
  struct Case {
    const char* name;
    json rules;
    std::string title;
    bool is_new;
    std::string text;
    std::string type;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"new airing, rule with flag", json::array({json::array({"nova", "", true})}), "NOVA", true,
       "(New) Stars.", "Unknown", "Was(New) Stars."},
      {"repeat airing whose title and copy match",
       json::array({json::array({"nova", "STARS", false})}), "Nova", false, "Stars.", "New",
       "(New+)Stars."},
      {"copy does not match", json::array({json::array({"nova", "planets", false})}), "Nova", false,
       "Stars.", "Unknown", "Stars."},
      {"new airing, flag false: nothing", json::array({json::array({"nova", "", false})}), "Nova",
       true, "(New) Stars.", "New", "(New) Stars."},
      {"empty parts match everything", json::array({json::array({"", "", false})}), "Anything",
       false, "x", "New", "(New+)x"},
      {"two rules, two prefixes",
       json::array({json::array({"", "", false}), json::array({"", "new+", false})}), "T", false,
       "x", "New", "(New+)(New+)x"},
      {"non-ASCII in lower case", json::array({json::array({"café", "", false})}), "CAFÉ Society",
       false, "x", "New", "(New+)x"},
      {"malformed rules are skipped", json::array({"nova", json::array({"nova"}), 5}), "Nova",
       false, "x", "Unknown", "x"},
  };
  LogCapture log;
  for (const Case& c : cases) {
    std::string text = c.text;
    const auto type =
        guide::ApplyMarkRules(guide::ReadMarkRules(c.rules), c.title, c.is_new, text, "", "");
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(text, c.result) << c.name;
  }
  // The log line names the title as it was passed in, not lowered.
  EXPECT_TRUE(log.Mentions("LS:BLS: Marking (New+) Nova,"));
}

}  // namespace
