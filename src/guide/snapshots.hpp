// Snapshot encodings of the channel list, the schedule and the program
// cache, and their snapshot names.
#pragma once

#include <string_view>

#include "base/snapshot.hpp"
#include "guide/program_cache.hpp"
#include "guide/records.hpp"

namespace guide {
inline constexpr std::string_view kChannelsSnapshot = "ServicesList";
inline constexpr std::string_view kScheduleSnapshot = "ProgramSched";
inline constexpr std::string_view kCacheSnapshot = "ProgramCache";
}  // namespace guide

// The encodings are specialisations of the snapshot layer's codec template.
namespace base {

template <>
struct SnapshotCodec<guide::ServiceList> {
  static constexpr std::string_view kKind = "sv.ServiceList";
  static constexpr uint32_t kVersion = 1;
  static size_t Count(const guide::ServiceList& v) { return v.size(); }
  static void Encode(const guide::ServiceList& v, base::SnapWriter& w);
  static guide::ServiceList Decode(base::SnapReader& r);
};

// Version 3 adds a section after the airings: what the build kept of each
// program's details. A version 2 file reads as a schedule without it.
template <>
struct SnapshotCodec<guide::ProgramSchedule> {
  static constexpr std::string_view kKind = "ls.ProgramSchedule";
  static constexpr uint32_t kVersion = 3;
  static constexpr uint32_t kOldestVersion = 2;
  static size_t Count(const guide::ProgramSchedule& v) { return v.size(); }
  static void Encode(const guide::ProgramSchedule& v, base::SnapWriter& w);
  static guide::ProgramSchedule Decode(base::SnapReader& r, uint32_t version = kVersion);
};

template <>
struct SnapshotCodec<guide::ProgramCache> {
  static constexpr std::string_view kKind = "ls.ProgramCache";
  static constexpr uint32_t kVersion = 1;
  static size_t Count(const guide::ProgramCache& v) { return v.size(); }
  static void Encode(const guide::ProgramCache& v, base::SnapWriter& w);
  static guide::ProgramCache Decode(base::SnapReader& r);
};

}  // namespace base
