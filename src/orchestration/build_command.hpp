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
inline constexpr const char* kLoginCommand = "Login";
inline constexpr const char* kServicesCommand = "Services";
inline constexpr const char* kScheduleCommand = "Schedule";
inline constexpr const char* kTerminateCommand = "Terminate";
inline constexpr const char* kAddRemoveCommand = "AddRemove";
inline constexpr const char* kPreviewCommand = "Preview";
inline constexpr const char* kDnsStartCommand = "DnsStart";
inline constexpr const char* kWebServerCommand = "WebServer";
inline constexpr const char* kDelayCommand = "Delay";
inline constexpr const char* kReleaseCommand = "ReleaseLock";
inline constexpr const char* kInitCommand = "InitWOBuild";

// How far the initialisation has come; compared numerically.
enum class InitState : int {
  kNotReady = 0,
  kVendorServer = 1,   // the vendor guide server's address is known
  kSignedIn = 2,       // a guide-data token is held
  kLineupsSynced = 3,  // the account's lineups match the settings
  kServicesReady = 4,  // the channel list is built
  kScheduleNotReady = 5,
  kScheduleReady = 6,
};
// "InitState.SERVICE_RDY"
std::string InitStateName(InitState s);

// Results of a schedule build.
enum class BuildError : int {
  kSuccess = 0,
  kNoServiceList = 10,
  kAbortEvent = 20,
  kScheduleFetch = 30,
  kProgramDetails = 40,
};
// "BuildError.GetPrgSchedule"; an unknown value as a decimal number.
std::string BuildErrorName(int value);

// A service message in a command's result, as log lines show it ("None"
// when there is none; a token masked, a long reply cut).
std::string MessageText(const Json& message);

// One build command. `done` and `result` are only used by callers that wait
// for an answer ("Login", "Preview"): the Builder fills *result, then sets
// *done. Both are shared, so a caller that gave up leaves nothing dangling.
struct BuildCommand {
  std::string command;
  Json params;  // null when the command has none
  std::shared_ptr<SyncEvent> done;
  std::shared_ptr<Json> result;

  // A command whose caller waits for its answer.
  static BuildCommand WithReply(std::string command, Json params);
};

// Unbounded FIFO queue of commands: any thread may put, the Builder takes.
class BuilderQueue {
 public:
  void Put(BuildCommand cmd);
  // Puts several commands at once, in order, with no other command between.
  void PutAll(std::vector<BuildCommand> cmds);
  // Waits for the next command; nothing when `stop` was requested first.
  std::optional<BuildCommand> Get(std::stop_token stop = {});
  // As Get, but gives up after `limit`.
  std::optional<BuildCommand> GetFor(std::chrono::milliseconds limit, std::stop_token stop = {});
  // Marks a command taken with Get as finished.
  void TaskDone();
  // Drops every queued command without running it; returns how many.
  std::size_t Flush();
  bool Empty() const;
  std::size_t Size() const;
  // Names of the queued commands, in order.
  std::vector<std::string> Commands() const;
  std::vector<BuildCommand> Snapshot() const;
  // Waits until every command put has been taken and finished (or dropped).
  bool WaitIdle(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::deque<BuildCommand> items_;
  std::size_t unfinished_ = 0;
};

}  // namespace orchestration
