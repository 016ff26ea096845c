// Build commands, the queue that carries them to the Builder, and the names
// of the ready states and schedule-build results.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orchestration/sync.hpp"

namespace orchestration {

using Json = nlohmann::ordered_json;

// Command names.
inline constexpr const char* BuildLogin = "Login";
inline constexpr const char* BuildServices = "Services";
inline constexpr const char* BuildSchedule = "Schedule";
inline constexpr const char* BuildTerminate = "Terminate";
inline constexpr const char* BuildAddRemove = "AddRemove";
inline constexpr const char* BuildPreview = "Preview";
inline constexpr const char* BuildStartDNS = "DnsStart";
inline constexpr const char* BuildWebserver = "WebServer";
inline constexpr const char* BuildDelay = "Delay";
inline constexpr const char* BuildRelease = "ReleaseLock";
inline constexpr const char* BuildInit = "InitWOBuild";

// The fixed service id Tovo answers every postal code with.
inline constexpr int Tovo_SERVICEID = 99999;

// How far the initialisation has come; compared numerically.
enum class InitState : int {
  NOT_READY = 0,
  CM_ALT_URL = 1,
  SD_LOGIN = 2,
  SD_LINEUPS = 3,
  SERVICE_RDY = 4,
  SCHEDL_NOTRDY = 5,
  SCHEDL_RDY = 6,
};
// "InitState.SERVICE_RDY"
std::string InitStateName(InitState s);

// Results of a schedule build.
enum class BuildError : int {
  Success = 0,
  NoServiceList = 10,
  AbortEvent = 20,
  GetPrgSchedule = 30,
  ProgramDetails = 40,
};
// "BuildError.GetPrgSchedule"; an unknown value as a decimal number.
std::string BuildErrorName(int value);

// One build command. `Event` and `Result` are only used by callers that wait
// for an answer ("Login", "Preview"): the Builder fills *Result, then sets
// *Event. Both are shared, so a caller that gave up leaves nothing dangling.
struct BldCmd {
  std::string Command;
  Json Params;  // null when the command has none
  std::shared_ptr<SyncEvent> Event;
  std::shared_ptr<Json> Result;

  // A command whose caller waits for its answer.
  static BldCmd WithReply(std::string command, Json params);
};

// Unbounded FIFO queue of commands: any thread may put, the Builder takes.
class BuilderQueue {
 public:
  void Put(BldCmd cmd);
  // Puts several commands at once, in order, with no other command between.
  void PutAll(std::vector<BldCmd> cmds);
  // Waits for the next command; nothing when `stop` was requested first.
  std::optional<BldCmd> Get(std::stop_token stop = {});
  // As Get, but gives up after `limit`.
  std::optional<BldCmd> GetFor(std::chrono::milliseconds limit, std::stop_token stop = {});
  // Marks a command taken with Get as finished.
  void TaskDone();
  // Drops every queued command without running it; returns how many.
  std::size_t Flush();
  bool Empty() const;
  std::size_t Size() const;
  // Names of the queued commands, in order.
  std::vector<std::string> Commands() const;
  std::vector<BldCmd> Snapshot() const;
  // Waits until every command put has been taken and finished (or dropped).
  bool WaitIdle(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::deque<BldCmd> items_;
  std::size_t unfinished_ = 0;
};

}  // namespace orchestration
