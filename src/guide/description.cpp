// Description text and marking rules of the schedule build.
#include "guide/description.hpp"

#include <optional>

#include <spdlog/spdlog.h>

namespace guide {

namespace {

using json = nlohmann::ordered_json;

// Length of the UTF-8 sequence a lead byte starts (1 for stray bytes).
std::size_t SeqLen(unsigned char c) {
  // Bytes below 0xC0, which covers ASCII and stray continuation bytes, count as one; bytes from
  // 0xF8 up start no sequence and also count as one.
  if (c < 0xC0) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  if (c < 0xF8) return 4;
  return 1;
}

// Byte length of the UTF-8 sequence at `i`, never running past the end and
// never swallowing a byte that is not a continuation byte.
std::size_t CharAt(std::string_view s, std::size_t i) {
  const std::size_t want = SeqLen(static_cast<unsigned char>(s[i]));
  std::size_t n = 1;
  // A truncated sequence, such as a three-byte lead followed by an ASCII letter, stops early, so
  // the letter is read as its own character.
  while (n < want && i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) {
    ++n;
  }
  return n;
}

// At most three bytes are written, which covers every value LowerChar can return for the two-byte
// code points LowerText passes in, all below 0x800.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t LowerChar(char32_t c) {
  // Latin-1 capitals sit 0x20 below their small forms; 0xD7 in that range is not a letter and is
  // kept.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;  // Latin-1
  // In Latin Extended-A, capitals and small letters alternate, so adding 1 lowers a capital; the
  // parity test picks the capitals, which sit on even code points, then on odd ones from 0x139,
  // then on even ones again from 0x14A.
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;  // Latin Extended-A
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  // The one capital here whose small form lies in Latin-1.
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E && c % 2 == 1) return c + 1;
  // 0x3A2 lies inside the Greek capital range but is skipped, as it has no capital letter to map.
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;  // Greek
  // The first sixteen Cyrillic capitals lie 0x50 below their small forms; the next thirty-two lie
  // 0x20 below.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;                // Cyrillic
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  return c;
}

// The "description" of the first element of descriptions[key], or "".
std::string FirstDescription(const json& details, const char* key) {
  const auto ds = details.find("descriptions");
  if (ds == details.end() || !ds->is_object()) return {};
  const auto list = ds->find(key);
  if (list == ds->end() || !list->is_array() || list->empty()) return {};
  const json& first = list->front();
  if (!first.is_object()) return {};
  const auto d = first.find("description");
  if (d == first.end() || !d->is_string()) return {};
  return d->get<std::string>();
}

std::string TextMember(const json& details, const char* key) {
  const auto it = details.find(key);
  if (it == details.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A season or episode number as text; "?" when missing.
std::string NumberText(const json& entry, const char* key) {
  const auto it = entry.find(key);
  // A float or other value is written as its JSON text, so 2.5 reads "2.5"; FactsReader hands such
  // values back to the tree reader so the two agree.
  if (it == entry.end() || it->is_null()) return "?";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return it->dump();
}

// The crew role whose members the facts keep.
constexpr std::string_view kDirector = "Director";

bool IsZero(const json& v) {
  // Numbers compare as doubles, so 0, 0.0 and -0 all count; for text only the exact "0" counts,
  // not "00".
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) return v.get<std::string>() == "0";
  return false;
}

}  // namespace

std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  // Characters are counted as CharAt splits them, so each stray byte counts as one character.
  for (std::size_t i = 0; i < s.size(); i += CharAt(s, i)) ++n;
  return n;
}

std::string_view FirstChars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Never cuts a multi-byte sequence: n = 2 on "héllo" returns "hé", which is three bytes.
  while (n > 0 && i < s.size()) {
    i += CharAt(s, i);
    --n;
  }
  return s.substr(0, i);
}

// ASCII letters are lowered directly and two-byte sequences are decoded and passed through
// LowerChar; longer sequences and stray bytes are copied unchanged.
std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    const std::size_t n = CharAt(s, i);
    // n == 2 with a two-byte lead means the sequence is complete; a truncated one is copied as it
    // is below.
    if (n == 2 && SeqLen(c) == 2) {
      const char32_t cp = (static_cast<char32_t>(c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      AppendUtf8(out, LowerChar(cp));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Reads only title120 of the first titles entry; when any step is missing it returns false and
// leaves title untouched.
bool DetailsTitle(const json& details, std::string& title) {
  if (!details.is_object()) return false;
  const auto ts = details.find("titles");
  if (ts == details.end() || !ts->is_array() || ts->empty()) return false;
  const json& first = ts->front();
  if (!first.is_object()) return false;
  const auto t = first.find("title120");
  if (t == first.end() || !t->is_string()) return false;
  title = t->get<std::string>();
  return true;
}

ProgramFacts FactsOf(const json& details) {
  ProgramFacts f;
  if (!details.is_object()) return f;
  f.has_title = DetailsTitle(details, f.title);
  f.episode_title = TextMember(details, "episodeTitle150");
  f.air_date = TextMember(details, "originalAirDate");
  f.long_desc = FirstDescription(details, "description1000");
  f.short_desc = FirstDescription(details, "description100");

  const auto md = details.find("metadata");
  // Gracenote is chosen only from the first element that is an object with a non-empty Gracenote
  // object, and only when its season is present, not null and not zero; the loop stops at that
  // element in every case.
  if (md != details.end() && md->is_array() && !md->empty()) {
    const json* entry = nullptr;
    for (const json& el : *md) {
      if (!el.is_object()) continue;
      const auto g = el.find("Gracenote");
      if (g == el.end() || !g->is_object() || g->empty()) continue;
      const auto s = g->find("season");
      if (s != g->end() && !s->is_null() && !IsZero(*s)) entry = &*g;
      break;
    }
    if (!entry) {
      // The TVmaze fallback looks at the first object element that has the key, and uses it only
      // when its value is an object.
      for (const json& el : *md) {
        if (!el.is_object()) continue;
        const auto t = el.find("TVmaze");
        if (t == el.end()) continue;
        if (t->is_object()) entry = &*t;
        break;
      }
    }
    if (entry) {
      f.has_entry = true;
      f.season = NumberText(*entry, "season");
      f.episode = NumberText(*entry, "episode");
      const auto s = entry->find("season");
      // Because Gracenote is never chosen with a zero season, this can only be true for a TVmaze
      // entry.
      f.season_zero = s != entry->end() && IsZero(*s);
    }
  }
  const auto cast = details.find("cast");
  if (cast != details.end() && cast->is_array()) {
    for (const json& member : *cast) {
      if (!member.is_object()) continue;
      const auto name = member.find("name");
      if (name != member.end() && name->is_string()) f.cast.push_back(name->get<std::string>());
    }
  }
  const auto genres = details.find("genres");
  if (genres != details.end() && genres->is_array()) {
    for (const json& g : *genres) {
      if (g.is_string()) f.genres.push_back(g.get<std::string>());
    }
  }
  const auto crew = details.find("crew");
  if (crew != details.end() && crew->is_array()) {
    for (const json& member : *crew) {
      if (!member.is_object()) continue;
      const auto role = member.find("role");
      const auto name = member.find("name");
      if (role != member.end() && role->is_string() &&
          role->get_ref<const std::string&>() == kDirector && name != member.end() &&
          name->is_string()) {
        f.directors.push_back(name->get<std::string>());
      }
    }
  }
  const auto movie = details.find("movie");
  if (movie != details.end() && movie->is_object()) {
    const auto year = movie->find("year");
    // A string year is kept as text and integers become decimal; a float, bool or null leaves
    // movie_year empty.
    if (year != movie->end()) {
      if (year->is_string()) {
        f.movie_year = year->get<std::string>();
      } else if (year->is_number_unsigned()) {
        f.movie_year = std::to_string(year->get<uint64_t>());
      } else if (year->is_number_integer()) {
        f.movie_year = std::to_string(year->get<int64_t>());
      }
    }
  }
  return f;
}

namespace {

// Reads ProgramFacts from a JSON text with the SAX interface: only the
// members the facts need are kept. Values the tree reader would write with
// dump() (fractions, nested values as season numbers) make it give up, and
// the caller reads the tree instead.
class FactsReader final : public nlohmann::json_sax<json> {
 public:
  explicit FactsReader(ProgramFacts& f) : f_(f) {}

  // Per metadata element: what its Gracenote and TVmaze members hold.
  struct Number {
    // One season or episode value: whether the key was seen, whether it was null, its text, and
    // whether it counts as zero as IsZero would judge it.
    bool present = false;
    bool null = false;
    std::string text;
    bool zero = false;
  };
  struct Provider {
    int state = 0;  // 0 absent, 1 an object, 2 something else
    // Keys counted inside the provider object, so an empty object ({}) is told apart the way
    // FactsOf uses g->empty().
    size_t members = 0;
    Number season, episode;
  };
  struct Element {
    bool object = false;
    Provider gn, tv;
  };

  // Set when a season or episode holds a float, bool, object or array, all values NumberText would
  // dump; FactsOfText then reads the tree instead.
  bool complex = false;
  // One Element for each metadata array element, in order, scalars included, so the selection
  // loops see the same sequence FactsOf walks.
  std::vector<Element> meta;
  // True only when the outermost value is an object; a top-level array or scalar leaves it false.
  bool top_object = false;

  bool null() override { return Scalar(nullptr, nullptr, true); }
  bool boolean(bool) override { return Scalar(nullptr, nullptr, false); }
  bool number_integer(number_integer_t v) override {
    const std::string t = std::to_string(v);
    // Integers pass their decimal text and a zero flag, which matches what NumberText and IsZero
    // give for them.
    return Scalar(&t, nullptr, false, v == 0);
  }
  bool number_unsigned(number_unsigned_t v) override {
    const std::string t = std::to_string(v);
    return Scalar(&t, nullptr, false, v == 0);
  }
  bool number_float(number_float_t v, const string_t&) override {
    // A float outside a number slot is harmless; inside one, FactsOf would dump it, so the fast
    // path gives up.
    if (InNumberSlot()) complex = true;
    (void)v;
    return Scalar(nullptr, nullptr, false);
  }
  // Only the exact text "0" counts as zero, as in IsZero.
  bool string(string_t& v) override { return Scalar(nullptr, &v, false, v == "0"); }
  bool binary(binary_t&) override { return Scalar(nullptr, nullptr, false); }

  bool start_object(std::size_t) override {
    if (st_.empty()) top_object = true;
    // An object or array as a season or episode value would also be dumped by the tree reader.
    if (InNumberSlot()) complex = true;
    OnContainerStart(true);
    // The key starts empty; key() fills it before each member value arrives.
    st_.push_back({false, 0, {}});
    return true;
  }
  // The frame key names the member whose value comes next; at depth four under metadata each key
  // inside a provider object adds one to that provider's members.
  bool key(string_t& k) override {
    st_.back().key = k;
    // A member of a provider object of a metadata element.
    if (st_.size() == 4 && IsMeta() && !st_[2].array) {
      if (Provider* p = CurrentProvider()) ++p->members;
    }
    return true;
  }
  bool end_object() override {
    // The end of a crew member: kept when it is a director with a name.
    if (st_.size() == 3 && st_[0].key == "crew" && st_[1].array) {
      // Role and name are taken once the member object closes, so their order inside the object
      // does not matter.
      if (crew_role_ == kDirector && crew_name_) f_.directors.push_back(*crew_name_);
      crew_role_.reset();
      crew_name_.reset();
    }
    // Popping before AfterValue counts the finished object as one element of its parent array.
    st_.pop_back();
    AfterValue();
    return true;
  }
  bool start_array(std::size_t) override {
    if (InNumberSlot()) complex = true;
    OnContainerStart(false);
    st_.push_back({true, 0, {}});
    return true;
  }
  bool end_array() override {
    st_.pop_back();
    AfterValue();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Returning false makes sax_parse return false, and FactsOfText then reports failure.
    return false;
  }

 private:
  struct Frame {
    bool array;
    size_t count;
    std::string key;
  };

  bool IsMeta() const { return st_.size() >= 2 && st_[0].key == "metadata" && st_[1].array; }
  Provider* CurrentProvider() {
    if (meta.empty()) return nullptr;
    const std::string& k = st_[2].key;
    if (k == "Gracenote") return &meta.back().gn;
    if (k == "TVmaze") return &meta.back().tv;
    return nullptr;
  }
  // A season or episode value of a provider object.
  bool InNumberSlot() const {
    // Depth four means top object, metadata array, an element object whose key is Gracenote or
    // TVmaze, and a provider object whose key is season or episode.
    return st_.size() == 4 && IsMeta() && !st_[2].array && !st_[3].array &&
           (st_[2].key == "Gracenote" || st_[2].key == "TVmaze") &&
           (st_[3].key == "season" || st_[3].key == "episode");
  }

  // Called before the new frame is pushed, so sizes are the parent's: size 2 is a new metadata
  // element and size 3 is a provider value.
  void OnContainerStart(bool object) {
    if (st_.size() == 2 && IsMeta()) {
      // A new metadata element.
      meta.emplace_back();
      meta.back().object = object;
    } else if (st_.size() == 3 && IsMeta() && !st_[2].array) {
      if (Provider* p = CurrentProvider()) p->state = object ? 1 : 2;
    }
  }

  bool Scalar(const std::string* number, const std::string* text, bool is_null, bool zero = false) {
    const size_t n = st_.size();
    // Scalars are routed by depth and by the keys on the stack, which mirrors the paths FactsOf
    // reads from the tree.
    if (n == 0) return true;  // a bare value: not an object
    if (n == 1 && !st_[0].array && text) {
      const std::string& k = st_[0].key;
      if (k == "episodeTitle150") f_.episode_title = *text;
      if (k == "originalAirDate") f_.air_date = *text;
    } else if (n == 2 && IsMeta()) {
      // A scalar metadata element still gets an Element with object false, which keeps positions
      // aligned and lets the selection loops skip it as FactsOf does.
      meta.emplace_back();  // an element that is not an object
    } else if (n == 3 && IsMeta() && !st_[2].array) {
      // A provider holding a scalar is treated like any other non-object value.
      if (Provider* p = CurrentProvider()) p->state = 2;
    } else if (n == 3 && text && st_[0].key == "titles" && st_[1].array && st_[1].count == 0 &&
               !st_[2].array && st_[2].key == "title120") {
      f_.has_title = true;
      f_.title = *text;
    } else if (n == 3 && text && st_[0].key == "cast" && st_[1].array && !st_[2].array &&
               st_[2].key == "name") {
      f_.cast.push_back(*text);
    } else if (n == 2 && text && st_[0].key == "genres" && st_[1].array) {
      f_.genres.push_back(*text);
    } else if (n == 3 && st_[0].key == "crew" && st_[1].array && !st_[2].array) {
      // The last of a repeated member counts, as in the tree.
      if (st_[2].key == "role")
        crew_role_ = text ? std::optional<std::string>(*text) : std::nullopt;
      if (st_[2].key == "name")
        crew_name_ = text ? std::optional<std::string>(*text) : std::nullopt;
    } else if (n == 2 && st_[0].key == "movie" && !st_[1].array && st_[1].key == "year") {
      // Text or an integer sets the year; a float, bool or null leaves it unchanged, as in
      // FactsOf.
      if (text || number) f_.movie_year = text ? *text : *number;
    } else if (n == 4 && text && st_[0].key == "descriptions" && !st_[1].array && st_[2].array &&
               st_[2].count == 0 && !st_[3].array && st_[3].key == "description") {
      if (st_[1].key == "description1000") f_.long_desc = *text;
      if (st_[1].key == "description100") f_.short_desc = *text;
    } else if (InNumberSlot()) {
      if (Provider* p = CurrentProvider()) {
        Number& num = st_[3].key == "season" ? p->season : p->episode;
        // Each repeat of season or episode resets the slot, so the last occurrence wins.
        num = Number{};
        num.present = true;
        num.null = is_null;
        if (number) {
          num.text = *number;
        } else if (text) {
          num.text = *text;
        } else if (!is_null) {
          complex = true;  // true/false would be dumped
        }
        // Null never counts as zero; only numbers and text can.
        num.zero = zero && (number || text);
      }
    }
    AfterValue();
    return true;
  }

  void AfterValue() {
    // Counts finished values in the enclosing array, so count is the index of the element being
    // read.
    if (!st_.empty() && st_.back().array) ++st_.back().count;
  }

  ProgramFacts& f_;
  std::vector<Frame> st_;
  std::optional<std::string> crew_role_, crew_name_;  // of the crew member being read
};

std::string NumberOf(const FactsReader::Number& n) {
  // "?" for a missing or null value, as NumberText gives.
  return !n.present || n.null ? "?" : n.text;
}

}  // namespace

// Returns false for malformed JSON or a top value that is not an object; out then holds whatever
// the reader filled in before stopping.
bool FactsOfText(std::string_view text, ProgramFacts& out) {
  out = ProgramFacts{};
  FactsReader reader(out);
  const bool ok = json::sax_parse(text.begin(), text.end(), &reader);
  if (!ok || !reader.top_object) return false;
  if (reader.complex) {
    // The text already parsed once here, so the tree read covers the values the fast path could
    // not render the same way.
    out = FactsOf(json::parse(text));
    return true;
  }
  // The same choice of entry as FactsOf.
  const FactsReader::Provider* entry = nullptr;
  // The same conditions as the Gracenote loop in FactsOf: skip non-objects and missing or empty
  // Gracenote objects, then decide on the first candidate and stop.
  for (const auto& el : reader.meta) {
    if (!el.object) continue;
    if (el.gn.state != 1 || el.gn.members == 0) continue;
    const auto& s = el.gn.season;
    if (s.present && !s.null && !s.zero) entry = &el.gn;
    break;
  }
  if (!entry) {
    for (const auto& el : reader.meta) {
      // As in FactsOf, the first object element with a TVmaze key decides, and only an object
      // value is taken.
      if (!el.object || el.tv.state == 0) continue;
      if (el.tv.state == 1) entry = &el.tv;
      break;
    }
  }
  if (entry) {
    out.has_entry = true;
    out.season = NumberOf(entry->season);
    out.episode = NumberOf(entry->episode);
    out.season_zero = entry->season.present && entry->season.zero;
  }
  return true;
}

ComposedDescription ComposeDescription(const json& details, bool is_new,
                                       std::string_view program_id, std::string_view title,
                                       const DescriptionOptions& options) {
  return ComposeDescription(FactsOf(details), is_new, program_id, title, options);
}

ComposedDescription ComposeDescription(const ProgramFacts& f, bool is_new,
                                       std::string_view program_id, std::string_view title,
                                       const DescriptionOptions& options) {
  ComposedDescription out;
  // The "(New) " prefix counts toward the length budget below.
  std::string text = is_new ? "(New) " : "";

  std::string aired;
  if (!f.air_date.empty()) aired = "Aired: " + f.air_date + ". ";
  if (!f.episode_title.empty()) out.episode_part = "\"" + f.episode_title + ".\"  ";
  // episode is a working copy: a zero season clears it, while out.episode_part keeps the episode
  // title.
  std::string episode = out.episode_part;

  std::string season;
  if (f.has_entry) {
    season = "S" + f.season + ", E" + f.episode + ". ";
    // A zero season drops the episode, aired and season parts from the text, though the title is
    // still logged.
    if (f.season_zero) {
      spdlog::info("LS:BLS: ZERO SN ProgramId({})  {} {}", program_id, season, title);
      episode.clear();
      aired.clear();
      season.clear();
    }
  }
  if (options.PrependEpisode) text += episode + season + aired;

  const auto len = static_cast<std::ptrdiff_t>(CharCount(text));
  // The long description is used only when its length is strictly below kCopyMaxChars minus the
  // prefix length; otherwise the short one is used, and when that is empty the long one is
  // appended anyway and cut below.
  if (!f.long_desc.empty() && static_cast<std::ptrdiff_t>(CharCount(f.long_desc)) <
                                  static_cast<std::ptrdiff_t>(kCopyMaxChars) - len) {
    text += f.long_desc;
  } else if (!f.short_desc.empty()) {
    text += f.short_desc;
  } else {
    text += f.long_desc;
  }

  // Text longer than kCopyMaxChars - 1 characters is cut to kCopyMaxChars - 4 characters plus
  // "...", which is kCopyMaxChars - 1 in all; the count is in characters, not bytes.
  if (CharCount(text) > kCopyMaxChars - 1) {
    text = std::string(FirstChars(text, kCopyMaxChars - 4)) + "...";
  }

  if (options.AppendCast && !f.cast.empty()) {
    std::string part = " Cast: ";
    // The 7 reserves " Cast: "; each piece carries ", " and the last one's two characters become
    // one ".", so the text ends at most kCopyMaxChars - 1 characters long.
    auto room = static_cast<std::ptrdiff_t>(kCopyMaxChars) -
                static_cast<std::ptrdiff_t>(CharCount(text)) - 7;
    bool any = false;
    for (const std::string& name : f.cast) {
      const std::string piece = name + ", ";
      const auto n = static_cast<std::ptrdiff_t>(CharCount(piece));
      // Stops at the first name that does not fit; shorter names after it are not tried.
      if (n > room) break;
      part += piece;
      room -= n;
      any = true;
    }
    if (any) {
      part.resize(part.size() - 2);
      text += part + ".";
    }
  }

  out.text = std::move(text);
  // episode_used is the episode part after any zero-season clearing, while episode_part above
  // keeps the title.
  out.episode_used = std::move(episode);
  out.season_part = std::move(season);
  return out;
}

std::vector<MarkRule> ReadMarkRules(const nlohmann::ordered_json& setting) {
  std::vector<MarkRule> rules;
  if (!setting.is_array()) return rules;
  for (const auto& r : setting) {
    // Each rule needs at least [title, copy, flag] with two strings first; extra elements are
    // ignored and malformed rules are dropped silently.
    if (!r.is_array() || r.size() < 3 || !r[0].is_string() || !r[1].is_string()) continue;
    MarkRule rule;
    // Both texts are lowered once here, so matching against LowerText of the title and the text
    // ignores case.
    rule.title = LowerText(r[0].get<std::string>());
    rule.copy = LowerText(r[1].get<std::string>());
    if (r[2].is_boolean()) {
      rule.flag = r[2].get<bool>();
    } else if (r[2].is_number()) {
      // Any non-zero number counts as true.
      rule.flag = r[2].get<double>() != 0;
    } else {
      continue;
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::string ApplyMarkRules(const std::vector<MarkRule>& rules, std::string_view title, bool is_new,
                           std::string& text, std::string_view episode_part,
                           std::string_view season_part) {
  std::string type = is_new ? "New" : "Unknown";
  if (rules.empty()) return type;
  const std::string lower_title = LowerText(title);
  for (const MarkRule& rule : rules) {
    // A substring test, so an empty rule title matches every title.
    const bool title_match = lower_title.find(rule.title) != std::string::npos;
    // Each matching rule prepends again; with the "(New) " prefix from ComposeDescription the text
    // reads "Was(New) ...".
    if (title_match && is_new && rule.flag) {
      type = "Unknown";
      text = "Was" + text;
    }
    // The test uses the is_new argument, not the updated type, so one rule cannot change the
    // branch a later rule takes; an empty copy text matches any description.
    if (title_match && !is_new && LowerText(text).find(rule.copy) != std::string::npos) {
      type = "New";
      text = "(New+)" + text;
      spdlog::warn("LS:BLS: Marking (New+) {},{}{}", title, episode_part, season_part);
    }
  }
  return type;
}

}  // namespace guide
