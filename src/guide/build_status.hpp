// The build status record (`BuildRecord`): how the last or the running
// schedule build went, shown by the status report under its section name.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace guide {

class BuildStatus {
 public:
  static constexpr std::string_view kSectionHeader = "Schedule Build Info";

  BuildStatus() { reset(0, "", ""); }

  // StartTime and BuildTime from the texts; DaysLimit when `days_limit` is not 0.
  void reset(int64_t days_limit, std::string_view start_time, std::string_view build_time);
  void SetAlive(bool alive);
  void SetDaysLimit(int64_t days_limit);  // only a non-zero limit is recorded
  void SetStartTime(std::string_view text);
  void SetBuildTime(std::string_view text);
  void SetLastBuildTime(std::string_view text);
  // "5210 items (23.5 MB)"
  void SetProgCache(size_t count, double megabytes);
  void SetPrograms(size_t count, double megabytes);
  void SetSchStart(std::string_view text);
  void SetSchEnd(std::string_view text);
  void SetNextBuild(std::string_view text);
  void SetAutoBuild(std::string_view text);

  // A copy of the whole record, entries in their order.
  nlohmann::ordered_json Map() const;

 private:
  void Set(const char* key, nlohmann::ordered_json value);

  mutable std::mutex mu_;
  nlohmann::ordered_json map_;
};

}  // namespace guide
