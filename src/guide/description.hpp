// The recorder's description text of an airing (`Copy`), composed from the
// guide service's program details, and the operator's marking rules
// (`MarkAsNew`) that add "(New+)" or "Was" to it. Lengths are counted in
// characters (code points), not bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace guide {

// Longest composed text before the marking prefixes, in characters.
inline constexpr std::size_t kCopyMaxChars = 512;

// Characters (code points) of a UTF-8 text; a stray byte counts as one.
std::size_t CharCount(std::string_view s);
// The first `n` characters of a UTF-8 text.
std::string_view FirstChars(std::string_view s, std::size_t n);
// Lower case of a UTF-8 text: ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic capitals are mapped; everything else is kept.
std::string LowerText(std::string_view s);

// What the description text needs of a program's details, taken from the
// JSON tree or straight from its text (the program cache keeps texts).
struct ProgramFacts {
  bool has_title = false;
  std::string title;          // the first title120
  std::string episode_title;  // episodeTitle150
  std::string air_date;       // originalAirDate
  std::string long_desc;      // the first description1000
  std::string short_desc;     // the first description100
  bool has_entry = false;     // a Gracenote or TVmaze entry was chosen
  std::string season;         // its season as text, "?" when missing
  std::string episode;        // its episode as text, "?" when missing
  bool season_zero = false;   // its season is 0
  std::vector<std::string> cast;
  std::vector<std::string> genres;
  std::vector<std::string> directors;  // crew members in the role "Director"
  std::string movie_year;              // movie.year, as text

  bool operator==(const ProgramFacts&) const = default;
};

ProgramFacts FactsOf(const nlohmann::ordered_json& details);
// Reads the facts from a JSON text without building a tree. False when the
// text is not a JSON object; `out` is then unspecified.
bool FactsOfText(std::string_view text, ProgramFacts& out);

// The first `title120` of a program's details, when there is a usable one.
bool DetailsTitle(const nlohmann::ordered_json& details, std::string& title);

struct DescriptionOptions {
  bool PrependEpisode = false;
  bool AppendCast = false;
};

struct ComposedDescription {
  std::string text;          // the Copy before the marking rules
  std::string episode_part;  // "\"Pilot.\"  " or empty; the airing's EpisodeTitle
  // The parts that went into the text (the season-0 rule empties them).
  std::string episode_used;
  std::string season_part;  // "S1, E1. " or empty
};

// Composes the description text of one airing. `is_new`: the airing comes
// marked new from the guide service. `program_id` and `title` only name the
// program in the log line of the season-0 rule.
ComposedDescription ComposeDescription(const ProgramFacts& facts, bool is_new,
                                       std::string_view program_id, std::string_view title,
                                       const DescriptionOptions& options);
ComposedDescription ComposeDescription(const nlohmann::ordered_json& details, bool is_new,
                                       std::string_view program_id, std::string_view title,
                                       const DescriptionOptions& options);

// One rule of `MarkAsNew`: [title part, copy part, flag].
struct MarkRule {
  std::string title;  // lower case
  std::string copy;   // lower case
  bool flag = false;
};

// The rules of the setting; elements that are not [text, text, bool] are skipped.
std::vector<MarkRule> ReadMarkRules(const nlohmann::ordered_json& setting);

// Applies every rule in order to an airing whose composed text is `text`.
// `is_new` is whether the guide service marked it new (it does not change
// while the rules run). Returns the airing's AiringType afterwards.
std::string ApplyMarkRules(const std::vector<MarkRule>& rules, std::string_view title, bool is_new,
                           std::string& text, std::string_view episode_part,
                           std::string_view season_part);

}  // namespace guide
