// Recorder state, its saved form and its status view.
#include "guide/dvr_state.hpp"

#include <cmath>
#include <ctime>

#include <spdlog/spdlog.h>

namespace guide {

using namespace std::chrono;

// Splits microseconds into whole seconds, floored toward minus infinity, and a fraction from 0 to
// 999999. For example, -1.5 s gives whole -2 and fraction 500000. The UTC broken-down time is then
// read by `mktime` as local time, with `tm_isdst` -1 letting it choose daylight saving.
double DvrTimeToSaved(base::TimePoint t) {
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  const int64_t whole = us >= 0 ? us / 1'000'000 : -((-us + 999'999) / 1'000'000);
  const int64_t frac = us - whole * 1'000'000;
  const time_t s = static_cast<time_t>(whole);
  struct tm u {};
  gmtime_r(&s, &u);
  u.tm_isdst = -1;
  const time_t local = mktime(&u);
  return static_cast<double>(local) + static_cast<double>(frac) / 1e6;
}

// The reverse: whole seconds are broken down as local time and read back as UTC by `timegm`. The
// fraction is rounded to the nearest microsecond.
base::TimePoint DvrTimeFromSaved(double secs) {
  const double whole = std::floor(secs);
  const auto frac_us = static_cast<int64_t>(std::llround((secs - whole) * 1e6));
  const time_t s = static_cast<time_t>(whole);
  struct tm l {};
  localtime_r(&s, &l);
  const time_t utc = timegm(&l);
  return base::TimePoint(
      duration_cast<base::Clock::duration>(seconds(utc) + microseconds(frac_us)));
}

// `index_` maps an address to its position in `list_`. New addresses are appended, which keeps the
// order in which recorders were first met.
DvrState& DvrStates::Slot(const std::string& ip) {
  auto it = index_.find(ip);
  if (it != index_.end()) return list_[it->second].second;
  index_.emplace(ip, list_.size());
  list_.emplace_back(ip, DvrState{});
  return list_.back().second;
}

// Reading an unknown address also adds it, so `size` and `All` grow on reads.
DvrState DvrStates::Get(const std::string& ip) {
  std::lock_guard lk(mu_);
  return Slot(ip);
}

void DvrStates::Put(const std::string& ip, const DvrState& s) {
  std::lock_guard lk(mu_);
  Slot(ip) = s;
}

// Returns a copy, so callers iterate without holding `mu_`.
std::vector<std::pair<std::string, DvrState>> DvrStates::All() const {
  std::lock_guard lk(mu_);
  return list_;
}

size_t DvrStates::size() const {
  std::lock_guard lk(mu_);
  return list_.size();
}

nlohmann::ordered_json DvrStates::SavedRecorderStates() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [ip, s] : All()) {
    nlohmann::ordered_json rec = nlohmann::ordered_json::object();
    rec["STATE_LI"] = s.cursor;
    rec["STATE_RC"] = s.run_requests;
    // A time never set is saved as 0.0 and read back as not set.
    rec["STATE_ST"] = s.run_start ? DvrTimeToSaved(*s.run_start) : 0.0;
    rec["STATE_LU"] = s.last_request ? DvrTimeToSaved(*s.last_request) : 0.0;
    out[ip] = std::move(rec);
  }
  return out;
}

// The new list and index are built without the lock, which is held only for the swap.
void DvrStates::RestoreRecorderStates(const nlohmann::ordered_json& saved) {
  std::vector<std::pair<std::string, DvrState>> list;
  std::unordered_map<std::string, size_t> index;
  if (saved.is_object()) {
    for (const auto& [ip, rec] : saved.items()) {
      spdlog::info("  LS: DVR {}", ip);
      DvrState s;
      if (rec.is_object()) {
        // Members that are missing or of the wrong kind count as not set.
        const auto& fields = rec;
        auto num = [&fields](const char* key) -> std::optional<double> {
          auto it = fields.find(key);
          if (it == fields.end() || !it->is_number()) return std::nullopt;
          return it->get<double>();
        };
        // The cast truncates a fractional count toward zero.
        if (auto rc = num("STATE_RC")) s.run_requests = static_cast<int64_t>(*rc);
        if (auto st = num("STATE_ST"); st && *st > 0) s.run_start = DvrTimeFromSaved(*st);
        if (auto lu = num("STATE_LU"); lu && *lu > 0) s.last_request = DvrTimeFromSaved(*lu);
      }
      // `STATE_LI` is never read back.
      s.cursor = 0;
      // When an address appears twice, its first record is kept.
      if (index.count(ip)) continue;
      index.emplace(ip, list.size());
      list.emplace_back(ip, s);
    }
  }
  std::lock_guard lk(mu_);
  list_ = std::move(list);
  index_ = std::move(index);
}

nlohmann::ordered_json DvrStates::RecorderStatus(int64_t maxdays, base::TimePoint now) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [ip, s] : All()) {
    // Age is counted in whole days, floored. With `maxdays` 7, a request 7 days and 23 hours old
    // is kept and one 8 days old is dropped. Recorders with no last request are dropped unless
    // `maxdays` is 0.
    if (maxdays != 0) {
      if (!s.last_request) continue;
      const auto age_days = floor<days>(now - *s.last_request).count();
      if (age_days > maxdays) continue;
    }
    nlohmann::ordered_json rec = nlohmann::ordered_json::object();
    rec["ListIndex"] = s.cursor;
    rec["RequstNum"] = s.run_requests;
    rec["FirstRqst"] = s.run_start ? base::LocalTimeStr(*s.run_start, true).text : "";
    rec["Last_Rqst"] = s.last_request ? base::LocalTimeStr(*s.last_request, true).text : "";
    // Elapsed time is zero when either time is missing.
    rec["__Elapsed"] = base::MinSecStr(
        s.run_start && s.last_request ? duration_cast<microseconds>(*s.last_request - *s.run_start)
                                      : microseconds(0));
    out[ip] = std::move(rec);
  }
  return out;
}

}  // namespace guide
