/*
 * Builds the event, the busy flag and the wall clock from mutex-guarded booleans with condition
 * variables. Waiters are woken with notify_all after the mutex is dropped, and every wait
 * re-checks its predicate, so a spurious wakeup only loops.
 */
#include "orchestration/sync.hpp"

namespace orchestration {

void SyncEvent::Set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

void SyncEvent::Clear() {
  std::lock_guard lock(mu_);
  set_ = false;
}

bool SyncEvent::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool SyncEvent::Wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return set_; });
}

bool ResourceLock::TryAcquire() {
  std::lock_guard lock(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool ResourceLock::Acquire(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The wait returns the predicate, so false means the stop request came while the flag was still
  // held, and nothing is taken.
  if (!cv_.wait(lock, stop, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

bool ResourceLock::AcquireForBatch(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [this] { return !held_; })) return false;
  held_ = true;
  batch_open_ = true;
  return true;
}

void ResourceLock::CloseBatch() {
  std::lock_guard lock(mu_);
  batch_open_ = false;
}

void ResourceLock::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
    batch_open_ = false;
  }
  cv_.notify_all();
}

bool ResourceLock::ReleaseIfIdle() {
  {
    std::lock_guard lock(mu_);
    // A free flag or an open batch leaves everything unchanged, so a taker between AcquireForBatch
    // and CloseBatch keeps the flag.
    if (!held_ || batch_open_) return false;
    held_ = false;
  }
  cv_.notify_all();
  return true;
}

bool ResourceLock::BatchOpen() const {
  std::lock_guard lock(mu_);
  return held_ && batch_open_;
}

bool ResourceLock::IsHeld() const {
  std::lock_guard lock(mu_);
  return held_;
}

base::TimePoint SystemTimeSource::Now() const {
  return base::Clock::now();
}

bool SystemTimeSource::SleepUntil(base::TimePoint deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Nothing notifies this variable except a stop request: the predicate only
  // turns true through the clock.
  cv_.wait_until(lock, stop, deadline, [&] { return base::Clock::now() >= deadline; });
  // A stop request wins even when the deadline has also passed, so OneShotTimer treats that case
  // as not reached and never fires.
  return !stop.stop_requested() && base::Clock::now() >= deadline;
}

}  // namespace orchestration
