// Where the Builder and the serve loop meet when the web server must be
// restarted: the restart request, the stop request, the interrupt and the
// event the loop sets after each bind.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "orchestration/sync.hpp"

namespace orchestration {

class WebServerControl {
 public:
  WebServerControl();

  // RestartServerRequest: set by the Builder; the loop binds again instead of
  // shutting down while it is set.
  void SetRestartRequest(bool on) { restart_.store(on); }
  bool RestartRequested() const { return restart_.load(); }

  // Asks the serving loop to leave at its next poll; also runs the stop hook.
  void RequestStop();
  bool StopRequested() const { return stop_.load(); }
  void ClearStop() { stop_.store(false); }
  // The loop may add a hook that wakes it at once (e.g. posts to its io_context).
  void SetStopHook(std::function<void()> hook);

  // WebserverResetEvent: set by the loop after each successful bind.
  SyncEvent& ResetEvent() { return reset_event_; }

  // Whether a server is bound (the loop sets it around each run).
  void SetBound(bool bound) { bound_.store(bound); }
  bool IsBound() const { return bound_.load(); }

  // Interrupts the serve loop the way Ctrl-C does. By default this raises
  // SIGINT in the program's own process.
  void Interrupt();
  void SetInterruptHook(std::function<void()> hook);

 private:
  std::atomic<bool> restart_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> bound_{false};
  SyncEvent reset_event_;
  std::mutex mu_;
  std::function<void()> stop_hook_;
  std::function<void()> interrupt_hook_;
};

}  // namespace orchestration
