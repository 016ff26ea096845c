// Where the Builder and the serve loop meet when the web server must be
// restarted: the restart request, the stop request and the event the loop
// sets after each bind.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "orchestration/sync.hpp"

namespace orchestration {

class WebServerControl {
 public:
  // Asks for one restart: the server in force stops once and the loop binds
  // a new one. Asked between two servers, it stops the next one as soon as
  // its stop hook is set, so the loop binds once more; never twice.
  void RequestRestart();
  // True while a restart is asked for and not yet taken by the loop.
  bool RestartRequested() const;
  // The loop, before each bind: takes a pending restart (and the stop that
  // came with it). False when none is pending: the loop ends.
  bool TakeRestartRequest();
  // The loop asks for its first bind this way.
  void RequestFirstBind();

  // Asks the serving loop to leave without a restart.
  void RequestStop();
  bool StopRequested() const;
  // The loop sets a hook that wakes it at once (e.g. posts to its io_context)
  // after each bind, and clears it before the server goes. A stop asked
  // before the hook was set runs it as soon as it is set.
  void SetStopHook(std::function<void()> hook);

  // WebserverResetEvent: set by the loop after each successful bind.
  SyncEvent& ResetEvent() { return reset_event_; }

  // Whether a server is bound (the loop sets it around each run).
  void SetBound(bool bound) { bound_.store(bound); }
  bool IsBound() const { return bound_.load(); }

 private:
  // Runs the stop hook (outside the lock) when one is set and a stop is pending.
  void StopIfPending(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  bool restart_ = false;
  bool stop_ = false;
  std::function<void()> stop_hook_;
  std::atomic<bool> bound_{false};
  SyncEvent reset_event_;
};

}  // namespace orchestration
