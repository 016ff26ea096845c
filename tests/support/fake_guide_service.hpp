// A realistic fake of the Schedules Direct JSON service on 127.0.0.1, built
// on FakeHttpServer, for tests and benchmarks that run whole guide builds.
//
// It generates an antenna lineup of `channels` stations and their schedules
// from yesterday (UTC) to `days` days ahead, with:
//   - series whose episodes repeat across channels and days, movies, sports,
//     and local news that airs on one channel only;
//   - non-ASCII titles, descriptions longer than 512 characters, cast lists,
//     directors, genres, movie years, Gracenote and TVmaze season numbers
//     (season 0 included);
//   - programs the service reports as failed (a `code` in the details) and a
//     station-day error entry in one station's answer.
// Everything is derived from `seed`, so two services with the same options
// serve the same data.
//
// Routes (under base_url()): POST /token, GET /status, PUT|DELETE|GET
// /lineups/<id>, GET /headends, GET /lineups/preview/<id>, POST /schedules,
// POST /programs. Every route but /token wants the issued token.
//
// Faults on cue (each until cleared): a status or a stall for one station's
// schedule, a status, a stall or malformed JSON for the details, programs
// left out of the details answer, and changed programs (new md5).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"

namespace testsupport {

struct FakeGuideOptions {
  int channels = 6;
  int days = 14;  // days from today; yesterday is served as well
  uint32_t seed = 1;
  // Today (UTC midnight is taken); the wall clock when not set.
  std::optional<std::chrono::system_clock::time_point> today;
  std::string lineup = "USA-OTA-53703";
  // Local news slots per channel and day (programs on one channel only).
  int local_slots = 4;
  // Shared programs per airing of a shared slot (below 1: more repeats).
  double shared_ratio = 0.38;
  // Program ids whose details come back with a `code` (failed at the service).
  int failed_every = 409;  // every n-th shared program; 0 for none
  // A station-day error entry (code 7100) for the last day of station #1.
  bool error_entry = true;
};

// One generated station.
struct FakeStation {
  std::string station_id;
  std::string callsign;
  std::string channel;  // "7.1"
  int uhfVhf = 0;
  std::string name;
  std::string affiliate;
};

// A fault for a route.
struct FakeFault {
  int status = 0;                      // answer this status (with a JSON error body)
  std::chrono::milliseconds stall{0};  // send half the answer, then wait this long
  bool malformed = false;              // answer 200 with a cut-off JSON text
};

class FakeGuideService {
 public:
  static constexpr const char* kVersion = "/20141201";
  static constexpr const char* kToken = "f4k370k3n0000000000000000000000000000000";

  explicit FakeGuideService(FakeGuideOptions options = {});
  ~FakeGuideService();
  FakeGuideService(const FakeGuideService&) = delete;
  FakeGuideService& operator=(const FakeGuideService&) = delete;

  // "http://127.0.0.1:<port>/20141201": the base for the guide client.
  std::string base_url() const;
  FakeHttpServer& http() { return server_; }
  const FakeGuideOptions& options() const { return options_; }

  const std::vector<FakeStation>& stations() const { return stations_; }
  // The lineup as the settings' "MyLineups" hold it: every station a favorite.
  nlohmann::ordered_json MyLineups() const;
  // Airings served for a station over every day held, and in total.
  std::size_t AiringCount() const;
  std::size_t ProgramCount() const;
  // The program ids a station's schedule holds (every day).
  std::set<std::string> ProgramsOf(const std::string& station_id) const;
  // Programs reported as failed.
  std::set<std::string> FailedPrograms() const;
  // The stored program object text (as the details answer holds it).
  std::string ProgramJson(const std::string& program_id) const;

  // Faults and changes; each holds until changed again.
  void SetStationFault(const std::string& station_id, std::optional<FakeFault> fault);
  void SetDetailsFault(std::optional<FakeFault> fault);
  // The details answer leaves this program out.
  void OmitProgram(const std::string& program_id);
  // The program gets a new md5 (and a new description) in schedules and details.
  void ChangeProgram(const std::string& program_id);

  // Program ids asked for in details requests since the last Clear, in order.
  std::vector<std::string> RequestedProgramIds() const;
  std::size_t DetailsRequests() const;
  std::size_t ScheduleRequests() const;
  void ClearCounts();

 private:
  struct Program;
  struct Slot {
    std::string program_id;
    int64_t start = 0;  // seconds since the epoch
    int duration = 0;   // seconds
    bool fresh = false;
    int props = 0;  // variant of audio/video/rating members
  };
  void Generate();
  Program& SharedProgram(uint64_t index);
  Program& MakeProgram(const std::string& id, uint64_t seed, int kind, int channel);
  std::string ProgramText(const Program& p) const;
  std::string StationDayText(size_t station, size_t day) const;
  FakeResponse Handle(const RecordedRequest& r);
  FakeResponse Schedules(const RecordedRequest& r);
  FakeResponse Programs(const RecordedRequest& r);

  FakeGuideOptions options_;
  int64_t first_day_ = 0;  // yesterday, days since the epoch
  int day_count_ = 0;      // yesterday + options_.days
  std::vector<FakeStation> stations_;
  std::vector<std::vector<std::vector<Slot>>> slots_;  // [station][day]
  std::map<std::string, std::unique_ptr<Program>> programs_;
  std::vector<std::string> shared_ids_;

  mutable std::mutex mu_;  // guards what follows
  std::map<std::string, FakeFault> station_faults_;
  std::optional<FakeFault> details_fault_;
  std::set<std::string> omitted_;
  std::map<std::string, int> versions_;  // changed programs
  std::set<std::string> account_lineups_;
  std::vector<std::string> requested_;
  std::size_t details_requests_ = 0;
  std::size_t schedule_requests_ = 0;

  FakeHttpServer server_;  // last: stops first
};

}  // namespace testsupport
