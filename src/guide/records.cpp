// Airing start times and the schedule container.
#include "guide/records.hpp"

#include "guide/program_extras.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <chrono>
#include <new>
#include <ostream>
#include <sstream>

#include <date/date.h>

namespace guide {

namespace {

const AiringChannel& TemplateChannel() {
  // The channel used for airings that have none: one default-built value shared by all of them.
  static const AiringChannel kTemplate;
  return kTemplate;
}

// Reads `n` decimal digits from `pos` with no bounds check, so `s` must hold them; on a non-digit
// it returns false with `out` partly built.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Reads the other ISO forms: date, "T" or a blank, hours and minutes,
// optional seconds with an optional fraction (dropped), optional "Z" or an
// offset "+hh:mm" / "+hhmm"; no zone counts as UTC.
bool ParseIsoDateTime(std::string_view s, int64_t& secs) {
  size_t i = 0;
  // Refuses to read past the end: with two characters left, number(4, y) fails without indexing
  // `s`.
  const auto number = [&](size_t n, int& out) {
    if (s.size() - i < n) return false;
    if (!Digits(s, i, n, out)) return false;
    i += n;
    return true;
  };
  const auto ch = [&](std::string_view set) {
    if (i >= s.size() || set.find(s[i]) == std::string_view::npos) return false;
    ++i;
    return true;
  };
  int y, mo, d, h, mi, sec = 0;
  if (!(number(4, y) && ch("-") && number(2, mo) && ch("-") && number(2, d) && ch("T ") &&
        number(2, h) && ch(":") && number(2, mi))) {
    return false;
  }
  if (ch(":")) {
    if (!number(2, sec)) return false;
    if (ch(".")) {
      // At least one fraction digit is required; the rest are skipped, and the fraction does not
      // change the result.
      int digit;
      if (!number(1, digit)) return false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    }
  }
  int64_t offset = 0;
  // Anything after the time that is not "Z" must be an offset; a string that ends right after the
  // time keeps offset 0, that is UTC.
  if (!ch("Z") && i < s.size()) {
    const bool minus = s[i] == '-';
    int oh, om;
    if (!ch("+-") || !number(2, oh)) return false;
    // The colon is optional, so "+05:30" and "+0530" both read as 5 h 30 min.
    ch(":");
    if (!number(2, om) || oh > 23 || om > 59) return false;
    // The offset is subtracted below to reach UTC: "+02:00" gives 7200, so a local 10:00 becomes
    // 08:00 UTC.
    offset = (minus ? -1 : 1) * (oh * 3600LL + om * 60LL);
  }
  if (i != s.size()) return false;
  const date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)),
                                 date::day(static_cast<unsigned>(d))};
  // A second of 60 is accepted and lands on the first second of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return false;
  secs = date::sys_days(ymd).time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL + sec -
         offset;
  return true;
}

}  // namespace

Text::Text(std::string_view s) {
  // An empty string keeps rep_ null and allocates nothing.
  if (s.empty()) return;
  if (s.size() > UINT32_MAX) throw std::length_error("text too long");
  // One block holds the header followed by the characters, with no terminator; the reference count
  // starts at 1 for this Text.
  void* mem = ::operator new(sizeof(Rep) + s.size());
  rep_ = new (mem) Rep{{1}, static_cast<uint32_t>(s.size())};
  std::memcpy(reinterpret_cast<char*>(rep_ + 1), s.data(), s.size());
}

void Text::Release() noexcept {
  // acq_rel makes every holder's earlier use of the block finish before the last one frees it;
  // rep_ is cleared in every case.
  if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rep_->~Rep();
    ::operator delete(rep_);
  }
  rep_ = nullptr;
}

std::ostream& operator<<(std::ostream& os, const Text& t) {
  return os << t.view();
}

Text TemplateText(AiringTemplate which) {
  static const Text kTexts[] = {Text("21085335"), Text("Prm Title"), Text("~512 chars."),
                                Text("Unknown"),  Text("None"),      Text("HD Level Unknown")};
  // The enum value indexes the array, so the array order must follow the enum's; the texts are
  // made once, on the first call.
  return kTexts[static_cast<int>(which)];
}

Text TextPool::Intern(std::string_view s) {
  if (s.empty()) return {};
  auto it = map_.find(s);
  if (it != map_.end()) return it->second;
  Text t(s);
  // The key views the characters of the Text stored as the value, so it stays valid as long as the
  // map holds that Text.
  map_.emplace(t.view(), t);
  return t;
}

Text TextPool::Intern(const Text& t) {
  if (t.empty()) return {};
  // The first Text interned with a given content is returned for every later equal one, so callers
  // that replace their text with the result share one block.
  auto [it, fresh] = map_.try_emplace(t.view(), t);
  return it->second;
}

const AiringChannel& Airing::Chan() const {
  return channel ? *channel : TemplateChannel();
}

bool Airing::operator==(const Airing& o) const {
  // Texts are compared by content, not by block, so interned and non-interned schedules can
  // compare equal.
  const auto same = [](const Text& a, const Text& b) { return a.view() == b.view(); };
  const bool same_rating =
      TVRating.has_value() == o.TVRating.has_value() && (!TVRating || same(*TVRating, *o.TVRating));
  // Channels are compared through Chan(), so an airing without a channel equals one whose channel
  // equals the default.
  return same(ProgramId, o.ProgramId) && ServiceId == o.ServiceId && Chan() == o.Chan() &&
         same(Title, o.Title) && same(Copy, o.Copy) && same(AiringTime, o.AiringTime) &&
         Duration == o.Duration && same(AiringType, o.AiringType) && same_rating &&
         same(EpisodeTitle, o.EpisodeTitle) && CC == o.CC && Stereo == o.Stereo && SAP == o.SAP &&
         DVS == o.DVS && HD == o.HD && same(HDLevel, o.HDLevel);
}

bool ParseUtcSeconds(std::string_view text, int64_t& secs) {
  // The form the guide service and the recorders use: 2020-05-02T16:00:00Z
  if (text.size() == 20 && text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' &&
      text[16] == ':' && text[19] == 'Z') {
    // Once the string has this exact shape, a bad digit or out-of-range field is a failure; the
    // general parser is not tried.
    int y, mo, d, h, mi, s;
    if (Digits(text, 0, 4, y) && Digits(text, 5, 2, mo) && Digits(text, 8, 2, d) &&
        Digits(text, 11, 2, h) && Digits(text, 14, 2, mi) && Digits(text, 17, 2, s)) {
      const date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)),
                                     date::day(static_cast<unsigned>(d))};
      if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return false;
      secs = date::sys_days(ymd).time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + s;
      return true;
    }
    return false;
  }
  // Other ISO forms: fractions, an offset, a space instead of T, no zone (UTC).
  return ParseIsoDateTime(text, secs);
}

ProgramSchedule::ProgramSchedule(std::vector<Airing> airings, bool intern)
    : ProgramSchedule(std::move(airings), nullptr, intern) {}

ProgramSchedule::ProgramSchedule(std::vector<Airing> airings,
                                 std::shared_ptr<const ProgramExtras> extras, bool intern)
    : airings_(std::move(airings)), extras_(std::move(extras)) {
  if (intern) {
    // A local pool makes equal texts across all airings share one block; the pool is dropped
    // afterwards while the airings keep their texts.
    TextPool pool;
    for (auto& a : airings_) {
      for (Text* t : {&a.ProgramId, &a.Title, &a.Copy, &a.AiringTime, &a.AiringType,
                      &a.EpisodeTitle, &a.HDLevel}) {
        *t = pool.Intern(*t);
      }
      if (a.TVRating) a.TVRating = pool.Intern(*a.TVRating);
    }
  }
  // starts_ runs parallel to airings_: starts_[i] is the start of airings_[i] in seconds since the
  // epoch.
  starts_.reserve(airings_.size());
  for (const auto& a : airings_) {
    int64_t s = 0;
    // An unreadable start sorts nowhere; it is treated as the epoch and is
    // never inside a recorder's window.
    if (!ParseUtcSeconds(a.AiringTime, s)) s = 0;
    starts_.push_back(s);
    longest_duration_ = std::max(longest_duration_, a.Duration);
  }
}

const ProgramExtras& ProgramSchedule::extras() const {
  // A null extras pointer reads as an empty set, so callers never check for null.
  static const ProgramExtras kNone;
  return extras_ ? *extras_ : kNone;
}

size_t ProgramSchedule::ByteSize() const {
  size_t n =
      sizeof(*this) + airings_.capacity() * sizeof(Airing) + starts_.capacity() * sizeof(int64_t);
  // Shared texts are counted once: sort the blocks and skip repeats.
  std::vector<std::pair<const void*, size_t>> blocks;
  // At most eight texts per airing: the seven always-present ones and the optional rating.
  blocks.reserve(airings_.size() * 8);
  auto count = [&](const Text& t) {
    if (!t.empty()) blocks.emplace_back(t.view().data(), t.HeapBytes());
  };
  for (const auto& a : airings_) {
    for (const Text* t : {&a.ProgramId, &a.Title, &a.Copy, &a.AiringTime, &a.AiringType,
                          &a.EpisodeTitle, &a.HDLevel}) {
      count(*t);
    }
    if (a.TVRating) count(*a.TVRating);
  }
  std::sort(blocks.begin(), blocks.end());
  const void* last = nullptr;
  for (const auto& [p, bytes] : blocks) {
    if (p != last) n += bytes;
    last = p;
  }
  // Adds the extras' own estimate; there a description kept as part of a Copy adds nothing, since
  // the Copy is already counted above.
  return n + extras().ByteSize();
}

}  // namespace guide
