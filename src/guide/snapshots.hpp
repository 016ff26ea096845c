// Snapshot encodings of the channel list, the schedule and the program
// cache, and their snapshot names.
#pragma once

#include <string_view>

#include "guide/program_cache.hpp"
#include "guide/records.hpp"
#include "base/snapshot.hpp"

namespace sv {
inline constexpr std::string_view SERVICE_FILE = "ServicesList";
}  // namespace sv

namespace ls {
inline constexpr std::string_view SCHED_FILE = "ProgramSched";
inline constexpr std::string_view CACHE_FILE = "ProgramCache";
}  // namespace ls

namespace ut {

template <>
struct SnapshotCodec<sv::ServiceList> {
  static constexpr std::string_view kKind = "sv.ServiceList";
  static constexpr uint32_t kVersion = 1;
  static size_t Count(const sv::ServiceList& v) { return v.size(); }
  static void Encode(const sv::ServiceList& v, SnapWriter& w);
  static sv::ServiceList Decode(SnapReader& r);
};

template <>
struct SnapshotCodec<ls::ProgramSchedule> {
  static constexpr std::string_view kKind = "ls.ProgramSchedule";
  static constexpr uint32_t kVersion = 2;
  static size_t Count(const ls::ProgramSchedule& v) { return v.size(); }
  static void Encode(const ls::ProgramSchedule& v, SnapWriter& w);
  static ls::ProgramSchedule Decode(SnapReader& r);
};

template <>
struct SnapshotCodec<ls::ProgramCache> {
  static constexpr std::string_view kKind = "ls.ProgramCache";
  static constexpr uint32_t kVersion = 1;
  static size_t Count(const ls::ProgramCache& v) { return v.size(); }
  static void Encode(const ls::ProgramCache& v, SnapWriter& w);
  static ls::ProgramCache Decode(SnapReader& r);
};

}  // namespace ut
