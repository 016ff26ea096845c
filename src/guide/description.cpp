// Description text and marking rules of the schedule build.
#include "guide/description.hpp"

#include <spdlog/spdlog.h>

namespace ls {

namespace {

using json = nlohmann::ordered_json;

// Length of the UTF-8 sequence a lead byte starts (1 for stray bytes).
std::size_t SeqLen(unsigned char c) {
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
  while (n < want && i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) {
    ++n;
  }
  return n;
}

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
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;  // Latin-1
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;  // Latin Extended-A
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E && c % 2 == 1) return c + 1;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;  // Greek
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
  if (it == entry.end() || it->is_null()) return "?";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return it->dump();
}

bool IsZero(const json& v) {
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) return v.get<std::string>() == "0";
  return false;
}

}  // namespace

std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += CharAt(s, i)) ++n;
  return n;
}

std::string_view FirstChars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (n > 0 && i < s.size()) {
    i += CharAt(s, i);
    --n;
  }
  return s.substr(0, i);
}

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

ComposedDescription ComposeDescription(const json& details, bool is_new,
                                       std::string_view program_id, std::string_view title,
                                       const DescriptionOptions& options) {
  ComposedDescription out;
  std::string text = is_new ? "(New) " : "";

  std::string aired;
  if (const std::string date = TextMember(details, "originalAirDate"); !date.empty()) {
    aired = "Aired: " + date + ". ";
  }
  if (const std::string ep = TextMember(details, "episodeTitle150"); !ep.empty()) {
    out.episode_part = "\"" + ep + ".\"  ";
  }
  std::string episode = out.episode_part;

  std::string season;
  const auto md = details.find("metadata");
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
      for (const json& el : *md) {
        if (!el.is_object()) continue;
        const auto t = el.find("TVmaze");
        if (t == el.end()) continue;
        if (t->is_object()) entry = &*t;
        break;
      }
    }
    if (entry) {
      season = "S" + NumberText(*entry, "season") + ", E" + NumberText(*entry, "episode") + ". ";
      const auto s = entry->find("season");
      if (s != entry->end() && IsZero(*s)) {
        spdlog::info("LS:BLS: ZERO SN ProgramId({})  {} {}", program_id, season, title);
        episode.clear();
        aired.clear();
        season.clear();
      }
    }
  }
  if (options.PrependEpisode) text += episode + season + aired;

  const std::string long_desc = FirstDescription(details, "description1000");
  const std::string short_desc = FirstDescription(details, "description100");
  const auto len = static_cast<std::ptrdiff_t>(CharCount(text));
  if (!long_desc.empty() &&
      static_cast<std::ptrdiff_t>(CharCount(long_desc)) < static_cast<std::ptrdiff_t>(512) - len) {
    text += long_desc;
  } else if (!short_desc.empty()) {
    text += short_desc;
  } else {
    text += long_desc;
  }

  if (CharCount(text) > COPY_MAX_CHARS - 1) {
    text = std::string(FirstChars(text, COPY_MAX_CHARS - 4)) + "...";
  }

  if (options.AppendCast) {
    const auto cast = details.find("cast");
    if (cast != details.end() && cast->is_array() && !cast->empty()) {
      std::string part = " Cast: ";
      auto room = static_cast<std::ptrdiff_t>(COPY_MAX_CHARS) -
                  static_cast<std::ptrdiff_t>(CharCount(text)) - 7;
      bool any = false;
      for (const json& member : *cast) {
        if (!member.is_object()) continue;
        const auto name = member.find("name");
        if (name == member.end() || !name->is_string()) continue;
        const std::string piece = name->get<std::string>() + ", ";
        const auto n = static_cast<std::ptrdiff_t>(CharCount(piece));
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
  }

  out.text = std::move(text);
  out.episode_used = std::move(episode);
  out.season_part = std::move(season);
  return out;
}

std::vector<MarkRule> ReadMarkRules(const nlohmann::ordered_json& setting) {
  std::vector<MarkRule> rules;
  if (!setting.is_array()) return rules;
  for (const auto& r : setting) {
    if (!r.is_array() || r.size() < 3 || !r[0].is_string() || !r[1].is_string()) continue;
    MarkRule rule;
    rule.title = LowerText(r[0].get<std::string>());
    rule.copy = LowerText(r[1].get<std::string>());
    if (r[2].is_boolean()) {
      rule.flag = r[2].get<bool>();
    } else if (r[2].is_number()) {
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
    const bool title_match = lower_title.find(rule.title) != std::string::npos;
    if (title_match && is_new && rule.flag) {
      type = "Unknown";
      text = "Was" + text;
    }
    if (title_match && !is_new && LowerText(text).find(rule.copy) != std::string::npos) {
      type = "New";
      text = "(New+)" + text;
      spdlog::warn("LS:BLS: Marking (New+) {},{}{}", title, episode_part, season_part);
    }
  }
  return type;
}

}  // namespace ls
