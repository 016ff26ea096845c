/*
 * Provides log names for ready states, build results and service messages, and the FIFO queue that
 * carries BuildCommands to the Builder. The queue keeps two counts. items_ holds commands not yet
 * taken, and unfinished_ counts commands put but not yet marked done with TaskDone or dropped by
 * Flush. WaitIdle watches unfinished_. One condition variable serves takers waiting for items and
 * WaitIdle waiting for the count to reach zero, so every change notifies all waiters.
 */
#include "orchestration/build_command.hpp"

#include "base/logging.hpp"

#include <fmt/format.h>

namespace orchestration {

std::string MessageText(const Json& message) {
  if (message.is_string()) return base::ReplyForLog(message.get_ref<const std::string&>());
  if (message.is_null()) return "None";
  // Objects and numbers are dumped compactly; invalid UTF-8 is replaced instead of making dump
  // throw.
  return base::ReplyForLog(message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string InitStateName(InitState s) {
  switch (s) {
    case InitState::kNotReady:
      return "InitState.NOT_READY";
    case InitState::kVendorServer:
      return "InitState.CM_ALT_URL";
    case InitState::kSignedIn:
      return "InitState.SD_LOGIN";
    case InitState::kLineupsSynced:
      return "InitState.SD_LINEUPS";
    case InitState::kServicesReady:
      return "InitState.SERVICE_RDY";
    case InitState::kScheduleNotReady:
      return "InitState.SCHEDL_NOTRDY";
    case InitState::kScheduleReady:
      return "InitState.SCHEDL_RDY";
  }
  // A value outside the listed states is shown as its number, e.g. 9 gives "9".
  return fmt::format("{}", static_cast<int>(s));
}

std::string BuildErrorName(int value) {
  switch (static_cast<BuildError>(value)) {
    case BuildError::kSuccess:
      return "BuildError.Success";
    case BuildError::kNoServiceList:
      return "BuildError.NoServiceList";
    case BuildError::kAbortEvent:
      return "BuildError.AbortEvent";
    case BuildError::kScheduleFetch:
      return "BuildError.GetPrgSchedule";
    case BuildError::kProgramDetails:
      return "BuildError.ProgramDetails";
  }
  // Values not in BuildError give their decimal text, e.g. 100 gives "100" and 200 gives "200".
  return fmt::format("{}", value);
}

// The caller keeps copies of done and result; the Builder fills *result and then sets *done on its
// own copy.
BuildCommand BuildCommand::WithReply(std::string command, Json params) {
  BuildCommand cmd;
  cmd.command = std::move(command);
  cmd.params = std::move(params);
  cmd.done = std::make_shared<SyncEvent>();
  cmd.result = std::make_shared<Json>();
  return cmd;
}

void BuilderQueue::Put(BuildCommand cmd) {
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(cmd));
    // unfinished_ rises with every put and falls only through TaskDone or Flush, not through Get.
    ++unfinished_;
  }
  cv_.notify_all();
}

// All commands are appended under a single lock, so no other Put can land between them.
void BuilderQueue::PutAll(std::vector<BuildCommand> cmds) {
  if (cmds.empty()) return;
  {
    std::lock_guard lock(mu_);
    for (auto& c : cmds) {
      items_.push_back(std::move(c));
      ++unfinished_;
    }
  }
  cv_.notify_all();
}

std::optional<BuildCommand> BuilderQueue::Get(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The wait ends either when a command is there or when stop is requested. A command is still
  // returned if one is queued at that moment; nothing is returned only when the queue is empty.
  if (!cv_.wait(lock, stop, [this] { return !items_.empty(); })) return std::nullopt;
  BuildCommand cmd = std::move(items_.front());
  items_.pop_front();
  return cmd;
}

std::optional<BuildCommand> BuilderQueue::GetFor(std::chrono::milliseconds limit,
                                                 std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, stop, limit, [this] { return !items_.empty(); })) return std::nullopt;
  BuildCommand cmd = std::move(items_.front());
  items_.pop_front();
  return cmd;
}

void BuilderQueue::TaskDone() {
  {
    std::lock_guard lock(mu_);
    // Clamped at zero, so an extra TaskDone cannot wrap the unsigned count.
    if (unfinished_ > 0) --unfinished_;
  }
  cv_.notify_all();
}

std::size_t BuilderQueue::Flush() {
  std::size_t n;
  {
    std::lock_guard lock(mu_);
    n = items_.size();
    items_.clear();
    // Dropped commands count as finished. For example, put 3 and take 1: unfinished is 3, Flush
    // drops 2 to leave 1, and the taker's TaskDone brings it to 0.
    unfinished_ = unfinished_ >= n ? unfinished_ - n : 0;
  }
  cv_.notify_all();
  return n;
}

bool BuilderQueue::Empty() const {
  std::lock_guard lock(mu_);
  return items_.empty();
}

std::size_t BuilderQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::vector<std::string> BuilderQueue::Commands() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(items_.size());
  for (const auto& c : items_) names.push_back(c.command);
  return names;
}

// The copies share the done and result pointers with the queued commands.
std::vector<BuildCommand> BuilderQueue::Snapshot() const {
  std::lock_guard lock(mu_);
  return {items_.begin(), items_.end()};
}

// Returns false when `limit` passes with work still unfinished.
bool BuilderQueue::WaitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return unfinished_ == 0; });
}

}  // namespace orchestration
