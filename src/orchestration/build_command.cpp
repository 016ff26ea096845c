#include "orchestration/build_command.hpp"

#include <fmt/format.h>

namespace orchestration {

std::string InitStateName(InitState s) {
  switch (s) {
    case InitState::NOT_READY:
      return "InitState.NOT_READY";
    case InitState::CM_ALT_URL:
      return "InitState.CM_ALT_URL";
    case InitState::SD_LOGIN:
      return "InitState.SD_LOGIN";
    case InitState::SD_LINEUPS:
      return "InitState.SD_LINEUPS";
    case InitState::SERVICE_RDY:
      return "InitState.SERVICE_RDY";
    case InitState::SCHEDL_NOTRDY:
      return "InitState.SCHEDL_NOTRDY";
    case InitState::SCHEDL_RDY:
      return "InitState.SCHEDL_RDY";
  }
  return fmt::format("{}", static_cast<int>(s));
}

std::string BuildErrorName(int value) {
  switch (static_cast<BuildError>(value)) {
    case BuildError::Success:
      return "BuildError.Success";
    case BuildError::NoServiceList:
      return "BuildError.NoServiceList";
    case BuildError::AbortEvent:
      return "BuildError.AbortEvent";
    case BuildError::GetPrgSchedule:
      return "BuildError.GetPrgSchedule";
    case BuildError::ProgramDetails:
      return "BuildError.ProgramDetails";
  }
  return fmt::format("{}", value);
}

BldCmd BldCmd::WithReply(std::string command, Json params) {
  BldCmd cmd;
  cmd.Command = std::move(command);
  cmd.Params = std::move(params);
  cmd.Event = std::make_shared<SyncEvent>();
  cmd.Result = std::make_shared<Json>();
  return cmd;
}

void BuilderQueue::Put(BldCmd cmd) {
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(cmd));
    ++unfinished_;
  }
  cv_.notify_all();
}

void BuilderQueue::PutAll(std::vector<BldCmd> cmds) {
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

std::optional<BldCmd> BuilderQueue::Get(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [this] { return !items_.empty(); })) return std::nullopt;
  BldCmd cmd = std::move(items_.front());
  items_.pop_front();
  return cmd;
}

std::optional<BldCmd> BuilderQueue::GetFor(std::chrono::milliseconds limit, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, stop, limit, [this] { return !items_.empty(); })) return std::nullopt;
  BldCmd cmd = std::move(items_.front());
  items_.pop_front();
  return cmd;
}

void BuilderQueue::TaskDone() {
  {
    std::lock_guard lock(mu_);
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
  for (const auto& c : items_) names.push_back(c.Command);
  return names;
}

std::vector<BldCmd> BuilderQueue::Snapshot() const {
  std::lock_guard lock(mu_);
  return {items_.begin(), items_.end()};
}

bool BuilderQueue::WaitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return unfinished_ == 0; });
}

}  // namespace orchestration
