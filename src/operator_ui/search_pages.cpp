/*
 * Builds two HTML pages as strings. SearchSchedule turns the query map into a start-time window, a
 * result limit and case-insensitive filters. It then walks the time-ordered schedule once, writes
 * a table row per matching airing and stops at the window's end or the limit. Numbers and dates
 * from the query go through local parsers that throw SearchError on bad text, leaving the answer
 * to the caller. DisplayLineup writes one row per channel record, and both pages wrap their rows
 * in the fixed header and footer pieces.
 */
#include "operator_ui/search_pages.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace operator_ui {

namespace {

using base::HtmlEscape;
using base::QueryMap;

// Search window length when none is given: 21 days in minutes.
constexpr int64_t kDefaultDurationMin = 30240;
// Characters of a description shown unless the whole one is asked for.
constexpr size_t kCopyChars = 100;

// The first value of `key`, or nothing (empty values never reach the map).
std::optional<std::string> First(const QueryMap& q, const char* key) {
  const auto it = q.find(key);
  // A key with no values, or whose first value is empty, counts as absent, so "title=" filters
  // nothing.
  if (it == q.end() || it->second.empty() || it->second.front().empty()) return std::nullopt;
  return it->second.front();
}

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool IsTrue(const QueryMap& q, const char* key) {
  const auto v = First(q, key);
  // Only "true" in any letter case counts; "1" or "yes" are false.
  return v && Lower(*v) == "true";
}

// A whole number ("42", " -3 ", "+7"); anything else fails the search.
int64_t WholeNumber(const std::string& text, const char* what) {
  // Spaces and tabs at both ends are dropped first: " -3 " trims to "-3", the sign sets negative,
  // the digit gives 3, and -3 is returned.
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  size_t i = b;
  bool negative = false;
  if (i < e && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // A lone sign, or a text of only blanks, has no digit and fails here.
  if (i == e) throw SearchError(fmt::format("invalid literal for int() with base 10: '{}'", text));
  int64_t v = 0;
  for (; i < e; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') {
      throw SearchError(fmt::format("invalid literal for int() with base 10: '{}'", text));
    }
    // Tested before multiplying: v*10+d exceeds the maximum exactly when v > (max-d)/10, so an
    // oversized number throws with the query key's name.
    if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) {
      throw SearchError(fmt::format("{} out of range: '{}'", what, text));
    }
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// Seconds since the epoch of a start date: the ISO date-time forms the
// schedule uses (a text without a zone is UTC), or a bare date (midnight UTC).
int64_t StartDateSecs(const std::string& text) {
  int64_t secs = 0;
  if (guide::ParseUtcSeconds(text, secs)) return secs;
  // Only a 10-character text gets the second try, as a bare YYYY-MM-DD at midnight UTC.
  if (text.size() == 10 && guide::ParseUtcSeconds(text + "T00:00:00Z", secs)) return secs;
  throw SearchError(fmt::format("time data '{}' does not match a date-time format", text));
}

// Does `hay` contain `needle_lower` (already lower case), ignoring letter case?
bool ContainsNoCase(std::string_view hay, std::string_view needle_lower) {
  // Only the haystack is lowered, ASCII letters only, since the caller lowered the needle;
  // non-ASCII bytes must match exactly.
  if (needle_lower.empty()) return true;
  if (needle_lower.size() > hay.size()) return false;
  const char first = needle_lower.front();
  const size_t last = hay.size() - needle_lower.size();
  for (size_t i = 0; i <= last; ++i) {
    if (LowerAscii(hay[i]) != first) continue;
    size_t k = 1;
    while (k < needle_lower.size() && LowerAscii(hay[i + k]) == needle_lower[k]) ++k;
    if (k == needle_lower.size()) return true;
  }
  return false;
}

// The first `n` characters (code points) of UTF-8 text.
std::string_view FirstChars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Counts lead bytes only (not 10xxxxxx). For n=2 and "aéb" (bytes a, C3, A9, b) the lead bytes
    // sit at 0, 1 and 3; at 3 two characters are counted, so the first 3 bytes, "aé", are
    // returned.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return s.substr(0, i);
      ++chars;
    }
  }
  // Text of n characters or fewer is returned whole.
  return s;
}

int64_t SaturatingEnd(int64_t start, int64_t minutes) {
  // Minutes beyond kMax/60 would overflow minutes*60, so the end clamps to ±kMax; the default
  // 30240 minutes gives start + 1,814,400 seconds.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 2;
  if (minutes > kMax / 60) return kMax;
  if (minutes < -kMax / 60) return -kMax;
  return start + minutes * 60;
}

}  // namespace

std::string PageHeader(int offset) {
  return fmt::format(
      "<html><head><title>Search Results</title>"
      "\n        <style>\n        table, th, td {{\n          border: 1px solid black;\n"
      "        }}\n        th {{ text-align: left; }}\n        </style>"
      "</head><body><p>"
      "<table>"
      "<tr>\n        <th style=\"width:50px\">Chan</th>\n"
      "        <th style=\"width:165px\">Date-Time(offset={})</th>\n"
      "        <th style=\"width:50px\">Dura</th>\n"
      "        <th style=\"width:275px\">Title</th>\n"
      "        <th >Description</th></tr>",
      offset);
}

std::string TableFooter() {
  return "</table></p>";
}

std::string PageFooter() {
  return "</body></html>";
}

std::string LineupHeader() {
  return "<html><head><title>Tovo Lineup</title>"
         "\n        <style>\n        table, th, td { border: 1px solid black; }\n"
         "        th { text-align: left; }\n        </style>"
         "</head><body><p>"
         "<table>"
         "<tr>\n        <th style=\"width:50px\">VChan</th>\n"
         "        <th style=\"width:50px\">RF</th>\n"
         "        <th style=\"width:100px\">Call Sign</th>\n"
         "        <th style=\"width:100px\">Affiliate</th>\n"
         "        <th style=\"width:75px\">Stn ID</th>\n"
         "        <th style=\"width:125px\">Lineup</th>\n"
         "        <th style=\"width:400px\">Icon Link</th></tr>";
}

std::string SearchSchedule(const guide::GuideData& data, const guide::ProgramSchedule& mal,
                           const QueryMap& querystr, base::TimePoint now) {
  using namespace std::chrono;
  // StartSecs(0) below needs at least one airing.
  if (mal.empty()) throw SearchError("the schedule is empty");

  // The window of start times.
  int64_t start = mal.StartSecs(0);
  // The start defaults to the first airing's; startdate replaces it, and startnow, tested after,
  // overrides both with two hours before now.
  if (const auto sd = First(querystr, "startdate")) start = StartDateSecs(*sd);
  if (IsTrue(querystr, "startnow")) {
    start = floor<seconds>(now).time_since_epoch().count() - 2 * 3600;
  }
  const auto dur_text = First(querystr, "duration");
  // Duration is in minutes and may be negative; the window then ends before it starts, and the
  // loop breaks on its first airing in the window.
  const int64_t duration = dur_text ? WholeNumber(*dur_text, "duration") : kDefaultDurationMin;
  const int64_t end = SaturatingEnd(start, duration);

  // Limit and filters.
  const auto lim_text = First(querystr, "limit");
  // A limit of 0 or below never equals count, which is at least 1 when compared, so every airing
  // in the window is listed.
  const int64_t limit = lim_text ? WholeNumber(*lim_text, "limit") : kSearchLimit;
  const std::optional<std::string> channel = First(querystr, "channel");
  std::optional<std::string> title = First(querystr, "title");
  std::optional<std::string> copy = First(querystr, "copy");
  // Filters are lowered once here, as ContainsNoCase expects of its needle.
  if (title) title = Lower(*title);
  if (copy) copy = Lower(*copy);
  const bool expand = IsTrue(querystr, "expand");
  const bool zulu = IsTrue(querystr, "zulu");
  const bool pid = IsTrue(querystr, "pid");
  const bool only_new = IsTrue(querystr, "new");

  spdlog::info("SEARCH: Ch={} Title={} Copy={} Dur={} Lim={} New={} Zulu={}",
               channel.value_or("None"), title.value_or("None"), copy.value_or("None"), duration,
               limit, base::BoolText(only_new), base::BoolText(zulu));

  // The header shows the local offset in minutes, or 0 with zulu, where times are printed as
  // stored.
  const int offset = zulu ? 0 : base::LocalTimeStr(now).offset_minutes;
  std::string page = PageHeader(offset);
  const auto began = steady_clock::now();

  // The schedule is in time order: stop at the end of the window.
  int64_t count = 0;
  const size_t n = mal.size();
  for (size_t i = 0; i < n; ++i) {
    const int64_t at = mal.StartSecs(i);
    // Both window ends are inclusive: an airing starting exactly at end is still listed.
    if (at < start) continue;
    if (at > end) break;
    // The channel is never changed by the barker texts: test it before
    // taking the airing as shown.
    if (channel && mal[i].Chan().Channel != *channel) continue;
    const guide::Airing a = data.AiringAsShown(mal, i);
    // Title and description filters are substring tests on the shown texts, so barker texts can
    // match.
    if (title && !ContainsNoCase(a.Title.view(), *title)) continue;
    if (copy && !ContainsNoCase(a.Copy.view(), *copy)) continue;
    // Only an AiringType of exactly "New" passes.
    if (only_new && a.AiringType.view() != "New") continue;

    ++count;
    const std::string when =
        zulu ? a.AiringTime.str()
             : base::LocalTimeStr(base::TimePoint(seconds(at)), true, true, false, true).text;
    std::string desc;
    if (pid) desc.append(a.ProgramId.view()).append(".  ");
    // Without expand the description is cut to 100 code points, so no UTF-8 character is split.
    desc.append(expand ? a.Copy.view() : FirstChars(a.Copy.view(), kCopyChars));
    fmt::format_to(std::back_inserter(page),
                   "<tr> <td style=\"text-align:center\">{}</td> <td>{}</td> <td "
                   "style=\"text-align:center\">{}</td> <td>{}</td> <td>{}</td> </tr>",
                   HtmlEscape(a.Chan().Channel), HtmlEscape(when), a.Duration,
                   HtmlEscape(a.Title.view()), HtmlEscape(desc));
    // count rises before this test, so limit=N yields at most N rows.
    if (count == limit) break;
  }

  page += TableFooter();
  const auto took = duration_cast<microseconds>(steady_clock::now() - began);
  fmt::format_to(std::back_inserter(page), "<BR>End of Search. {} Results.  {} <BR>  ", count,
                 base::MinSecStr(took));
  // Shown whenever the limit was met, also when the window held exactly that many airings.
  if (count == limit && limit != 0) {
    page += "<BR>Search Limit reached! There may be more results.  Use &limit=0 or &limit=N<BR>";
  }
  page += PageFooter();
  return page;
}

std::string DisplayLineup(const guide::ServiceList& LineupList, const QueryMap& querystr) {
  (void)querystr;
  std::string page = LineupHeader();
  // Rows follow the list's order; text fields are escaped, ChannelLocation and SourceId are
  // written as formatted values.
  for (const guide::ChannelRecord& c : LineupList) {
    // A channel list built without icons has channels without an image.
    const std::string icon = c.ChannelImages.empty() ? "" : c.ChannelImages.front().ImageUrl;
    fmt::format_to(std::back_inserter(page),
                   "<tr> <td style=\"text-align:center\">{}</td>                     "
                   "<td style=\"text-align:center\">{}</td>                     "
                   "<td style=\"text-align:center\">{}</td>                     "
                   "<td style=\"text-align:center\">{}</td>                     "
                   "<td style=\"text-align:center\">{}</td>                     "
                   "<td style=\"text-align:center\">{}</td> <td>{}</td></tr>",
                   HtmlEscape(c.Channel), c.ChannelLocation, HtmlEscape(c.DisplayName),
                   HtmlEscape(c.CallLetters), c.SourceId, HtmlEscape(c.SDLineupName),
                   HtmlEscape(icon));
  }
  page += "</table></p>";
  // The count is the list size, one per row written.
  fmt::format_to(std::back_inserter(page), "<BR>  {} channels in Lineup.  <BR>  ",
                 LineupList.size());
  page += "</body></html>";
  return page;
}

}  // namespace operator_ui
