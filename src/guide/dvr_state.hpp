// Per-recorder request state (`Recorders`): the cursor into the schedule,
// the first and last request times of the current run and the request
// count, kept per recorder address in the order the recorders were first
// met; its saved form (`DVR_States`) and the status report's view of it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util.hpp"

namespace guide {

struct DvrState {
  int64_t cursor = 0;                           // cursor: where the next window's search starts
  std::optional<base::TimePoint> run_start;     // first request of the current run (unset: 0)
  std::optional<base::TimePoint> last_request;  // last request
  int64_t run_requests = 0;                     // requests in the current run

  bool operator==(const DvrState&) const = default;
};

// Seconds of a saved time: the UTC wall-clock time read as local time.
double DvrTimeToSaved(base::TimePoint t);
base::TimePoint DvrTimeFromSaved(double secs);

class DvrStates {
 public:
  // The state of `ip`, created as all zeros when the recorder is new.
  DvrState Get(const std::string& ip);
  void Put(const std::string& ip, const DvrState& s);
  // Every recorder, in the order they were first met.
  std::vector<std::pair<std::string, DvrState>> All() const;
  size_t size() const;

  // Saved form: {"ip": {"cursor", "run_requests", "run_start", "last_request"}, ...}
  nlohmann::ordered_json SavedRecorderStates() const;
  // Replaces the whole state by a saved form; cursors restart at 0.
  void RestoreRecorderStates(const nlohmann::ordered_json& saved);
  // The status report's recorder entries; recorders not heard of for more
  // than `maxdays` whole days are left out (0 keeps all).
  nlohmann::ordered_json RecorderStatus(int64_t maxdays, base::TimePoint now) const;

 private:
  DvrState& Slot(const std::string& ip);  // mu_ held

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, DvrState>> list_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace guide
