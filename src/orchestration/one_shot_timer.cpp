/*
 * Each timer owns a thread that sleeps on the TimeSource until the due time and then runs its
 * procedure once, unless Cancel got in first. mu_ makes firing and cancelling exclude each other,
 * and finished_ marks the end either way.
 */
#include "orchestration/one_shot_timer.hpp"

#include <pthread.h>

#include <exception>

#include <spdlog/spdlog.h>

namespace orchestration {

OneShotTimer::OneShotTimer(std::string name, TimeSource& clock, base::TimePoint due,
                           std::function<void()> procedure)
    : name_(std::move(name)),
      clock_(clock),
      due_(due),
      procedure_(std::move(procedure)),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

OneShotTimer::~OneShotTimer() {
  Cancel();
  if (thread_.joinable()) thread_.join();
}

bool OneShotTimer::Cancel() {
  std::lock_guard lock(mu_);
  // Once the wait has ended in firing, cancelling is refused, so a running procedure is never cut
  // short.
  if (fired_ || finished_.load()) return false;
  cancelled_ = true;
  thread_.request_stop();
  return true;
}

bool OneShotTimer::Alive() const {
  return !finished_.load() && !cancelled_.load();
}

void OneShotTimer::Run(std::stop_token stop) {
  // Thread names are limited to 15 characters.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  // False when a stop request woke the sleep, even if the due time had also passed.
  const bool reached = clock_.SleepUntil(due_, stop);
  {
    std::lock_guard lock(mu_);
    if (!reached || cancelled_.load()) {
      finished_ = true;
      return;
    }
    fired_ = true;
  }
  try {
    procedure_();
  } catch (const std::exception& e) {
    spdlog::warn("THRD:{}: Exception occurred! {}", name_, e.what());
  } catch (...) {
    spdlog::warn("THRD:{}: Exception occurred!", name_);
  }
  finished_ = true;
}

}  // namespace orchestration
