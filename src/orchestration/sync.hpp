// Small synchronisation pieces shared by the Builder, its callers and the
// timers: an event, the busy flag and a clock that tests can replace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/util.hpp"

namespace orchestration {

// A manual-reset event: stays set until cleared.
class SyncEvent {
 public:
  void Set();
  void Clear();
  bool IsSet() const;
  // Waits at most `limit` for the event; true when it is set.
  bool Wait(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// The busy flag: a binary semaphore that is not bound to an owner. A thread
// that queues a batch of commands takes it and the Builder gives it back once
// the batch has run, so it is usually released by another thread.
//
// A taker that needs time between taking the flag and queueing its batch marks
// the batch open; the Builder does not drop the flag while a batch is open.
class ResourceLock {
 public:
  // Takes the flag if it is free.
  bool TryAcquire();
  // Waits until the flag is free and takes it; false when `stop` came first.
  bool Acquire(std::stop_token stop = {});
  // Takes the flag, waiting as Acquire does, and marks a batch as open.
  bool AcquireForBatch(std::stop_token stop = {});
  // The batch has been queued.
  void CloseBatch();
  // Gives the flag back (harmless when it is free).
  void Release();
  // Gives the flag back when it is held and no batch is open; true if released.
  bool ReleaseIfIdle();
  bool IsHeld() const;
  // Held by a batch that is not queued yet.
  bool BatchOpen() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
  bool batch_open_ = false;
};

// The clock behind the build timers and the sleep monitor.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual base::TimePoint Now() const = 0;
  // Blocks until Now() reaches `deadline` (true) or `stop` is requested (false).
  virtual bool SleepUntil(base::TimePoint deadline, std::stop_token stop) = 0;
};

// Wall-clock time.
class SystemTimeSource : public TimeSource {
 public:
  base::TimePoint Now() const override;
  bool SleepUntil(base::TimePoint deadline, std::stop_token stop) override;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace orchestration
