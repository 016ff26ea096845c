// A small, realistic channel list, schedule and program cache for the guide
// tests and for tests that start the program on saved snapshots: four
// channels (one without a name, one the barker channel 27.1), twelve hours of
// airings with non-ASCII titles, a zero-length airing and many equal start
// times.
#pragma once

#include <filesystem>
#include <string>

#include "base/util.hpp"
#include "guide/program_cache.hpp"
#include "guide/program_extras.hpp"
#include "guide/records.hpp"

namespace testsupport {

// 2020-05-02T12:00:00Z, where the fixture schedule starts.
base::TimePoint FixtureBase();

guide::ServiceList FixtureServiceList();
// Airings from `base` for `hours`, sorted by start, equal starts in channel order.
guide::ProgramSchedule FixtureSchedule(base::TimePoint base = FixtureBase(), int hours = 12);
// Details of every program of the fixture schedule, last used at `accessed`.
guide::ProgramCache FixtureProgramCache(base::TimePoint accessed = FixtureBase());

// Writes "ServicesList", "ProgramSched" and "ProgramCache" snapshots of the
// fixture into `dir` the way the program saves them.
void WriteFixtureSnapshots(const std::filesystem::path& dir, base::TimePoint base = FixtureBase(),
                           int hours = 12);

// Every entry of a schedule's program extras as one line of plain values,
// for comparing two of them.
std::string ExtrasText(const guide::ProgramExtras& extras);

// "2020-05-02T16:00:00Z" for a UTC instant.
std::string AiringTimeText(base::TimePoint t);

}  // namespace testsupport
