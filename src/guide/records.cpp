// Airing start times and the schedule container.
#include "guide/records.hpp"

#include <chrono>
#include <sstream>

#include <date/date.h>

namespace ls {

namespace {

const AiringChannel& TemplateChannel() {
  static const AiringChannel kTemplate;
  return kTemplate;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

size_t Heap(const std::string& s) {
  return s.size() > 15 ? s.capacity() + 1 : 0;
}

}  // namespace

const AiringChannel& Airing::Chan() const {
  return channel ? *channel : TemplateChannel();
}

bool Airing::operator==(const Airing& o) const {
  return ProgramId == o.ProgramId && ServiceId == o.ServiceId && Chan() == o.Chan() &&
         Title == o.Title && Copy == o.Copy && AiringTime == o.AiringTime &&
         Duration == o.Duration && AiringType == o.AiringType && TVRating == o.TVRating &&
         EpisodeTitle == o.EpisodeTitle && CC == o.CC && Stereo == o.Stereo && SAP == o.SAP &&
         DVS == o.DVS && HD == o.HD && HDLevel == o.HDLevel;
}

bool ParseUtcSeconds(std::string_view text, int64_t& secs) {
  using namespace std::chrono;
  // The form the guide service and the recorders use: 2020-05-02T16:00:00Z
  if (text.size() == 20 && text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' &&
      text[16] == ':' && text[19] == 'Z') {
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
  static const char* const kForms[] = {"%FT%T%Ez", "%FT%TZ",   "%FT%T",  "%F %T%Ez", "%F %TZ",
                                       "%F %T",    "%FT%R%Ez", "%FT%RZ", "%FT%R"};
  for (const char* form : kForms) {
    std::istringstream in{std::string(text)};
    date::sys_time<microseconds> tp;
    in >> date::parse(form, tp);
    if (in.fail()) continue;
    // The whole text must be used.
    if (in.peek() != std::char_traits<char>::eof()) continue;
    secs = floor<seconds>(tp).time_since_epoch().count();
    return true;
  }
  return false;
}

ProgramSchedule::ProgramSchedule(std::vector<Airing> airings) : airings_(std::move(airings)) {
  starts_.reserve(airings_.size());
  for (const auto& a : airings_) {
    int64_t s = 0;
    // An unreadable start sorts nowhere; it is treated as the epoch and is
    // never inside a recorder's window.
    if (!ParseUtcSeconds(a.AiringTime, s)) s = 0;
    starts_.push_back(s);
  }
}

size_t ProgramSchedule::ByteSize() const {
  size_t n =
      sizeof(*this) + airings_.capacity() * sizeof(Airing) + starts_.capacity() * sizeof(int64_t);
  // Channel records are shared by many airings and are left out.
  for (const auto& a : airings_) {
    n += Heap(a.ProgramId) + Heap(a.Title) + Heap(a.Copy) + Heap(a.AiringTime) +
         Heap(a.AiringType) + Heap(a.EpisodeTitle) + Heap(a.HDLevel) +
         (a.TVRating ? Heap(*a.TVRating) : 0);
  }
  return n;
}

}  // namespace ls
