// Build status record operations.
#include "guide/build_status.hpp"

#include <fmt/format.h>

namespace guide {

// Only the first call, when map_ is still null, builds the entry list; later resets overwrite
// StartTime and BuildTime but leave BuilderAlive, LastBuild, ProgCache and the other entries as
// they were.
void BuildStatus::reset(int64_t days_limit, std::string_view start_time,
                        std::string_view build_time) {
  std::lock_guard lk(mu_);
  if (map_.is_null()) {
    // Entries in the order the report shows them; DaysLimit joins at the end.
    map_ = nlohmann::ordered_json::object();
    map_["BuilderAlive"] = false;
    for (const char* key : {"StartTime", "BuildTime", "LastBuild", "ProgCache", "ProgSched",
                            "SchdStart", "SchedEnds", "NextBuild", "AutoBuild"}) {
      map_[key] = "";
    }
  }
  map_["StartTime"] = std::string(start_time);
  map_["BuildTime"] = std::string(build_time);
  // A zero limit leaves any earlier DaysLimit in place, and because ordered_json appends a new key
  // at the end, DaysLimit lands after AutoBuild.
  if (days_limit != 0) map_["DaysLimit"] = days_limit;
}

// Every setter goes through here so each write happens under mu_; a key not present yet is
// appended after the existing ones.
void BuildStatus::Set(const char* key, nlohmann::ordered_json value) {
  std::lock_guard lk(mu_);
  map_[key] = std::move(value);
}

void BuildStatus::SetAlive(bool alive) {
  Set("BuilderAlive", alive);
}
void BuildStatus::SetDaysLimit(int64_t days_limit) {
  if (days_limit != 0) Set("DaysLimit", days_limit);
}
void BuildStatus::SetStartTime(std::string_view t) {
  Set("StartTime", std::string(t));
}
void BuildStatus::SetBuildTime(std::string_view t) {
  Set("BuildTime", std::string(t));
}
void BuildStatus::SetLastBuildTime(std::string_view t) {
  Set("LastBuild", std::string(t));
}
void BuildStatus::SetProgCache(size_t count, double mb) {
  // With count 5210 and mb 23.456 this writes "5210 items (23.5 MB)"; one decimal place is kept.
  Set("ProgCache", fmt::format("{} items ({:.1f} MB)", count, mb));
}
void BuildStatus::SetPrograms(size_t count, double mb) {
  Set("ProgSched", fmt::format("{} items ({:.1f} MB)", count, mb));
}
void BuildStatus::SetSchStart(std::string_view t) {
  Set("SchdStart", std::string(t));
}
void BuildStatus::SetSchEnd(std::string_view t) {
  Set("SchedEnds", std::string(t));
}
void BuildStatus::SetNextBuild(std::string_view t) {
  Set("NextBuild", std::string(t));
}
void BuildStatus::SetAutoBuild(std::string_view t) {
  Set("AutoBuild", std::string(t));
}

nlohmann::ordered_json BuildStatus::Map() const {
  std::lock_guard lk(mu_);
  // The record is returned by value while the lock is held, so a caller gets a consistent snapshot
  // and never touches map_ without mu_.
  return map_;
}

}  // namespace guide
