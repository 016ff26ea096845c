// A cancellable one-shot timer: a thread of its own waits for the due time
// on a TimeSource and then runs its procedure once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "orchestration/sync.hpp"

namespace orchestration {

class OneShotTimer {
 public:
  // Starts the timer thread at once. `name` becomes the thread's name.
  OneShotTimer(std::string name, TimeSource& clock, base::TimePoint due,
               std::function<void()> procedure);
  // Cancels a timer still waiting and waits for a running procedure to end.
  ~OneShotTimer();
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // Stops a timer whose wait has not ended; a procedure that began runs on.
  // True when this call stopped the timer.
  bool Cancel();
  // From the start until the procedure has returned; false once cancelled.
  bool Alive() const;
  // The thread has nothing left to do.
  bool Finished() const { return finished_.load(); }
  base::TimePoint due() const { return due_; }
  const std::string& name() const { return name_; }

 private:
  void Run(std::stop_token stop);

  std::string name_;
  TimeSource& clock_;
  base::TimePoint due_;
  std::function<void()> procedure_;
  mutable std::mutex mu_;
  bool fired_ = false;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> finished_{false};
  std::jthread thread_;  // last: starts once everything above is in place
};

}  // namespace orchestration
