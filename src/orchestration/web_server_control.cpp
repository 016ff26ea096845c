#include "orchestration/web_server_control.hpp"

namespace orchestration {

void WebServerControl::RequestRestart() {
  std::unique_lock lock(mu_);
  if (restart_ && stop_) return;  // the one asked for is still to come
  restart_ = true;
  stop_ = true;
  StopIfPending(lock);
}

bool WebServerControl::RestartRequested() const {
  std::lock_guard lock(mu_);
  return restart_;
}

bool WebServerControl::TakeRestartRequest() {
  std::lock_guard lock(mu_);
  if (!restart_) return false;
  restart_ = false;
  stop_ = false;
  return true;
}

void WebServerControl::RequestFirstBind() {
  std::lock_guard lock(mu_);
  restart_ = true;
}

void WebServerControl::RequestStop() {
  std::unique_lock lock(mu_);
  stop_ = true;
  StopIfPending(lock);
}

bool WebServerControl::StopRequested() const {
  std::lock_guard lock(mu_);
  return stop_;
}

void WebServerControl::SetStopHook(std::function<void()> hook) {
  std::unique_lock lock(mu_);
  stop_hook_ = std::move(hook);
  StopIfPending(lock);
}

void WebServerControl::StopIfPending(std::unique_lock<std::mutex>& lock) {
  if (!stop_ || !stop_hook_) return;
  // A stop hook only posts a request to the server's loop, so running it
  // again for the same server does no harm; the lock is not held across it.
  std::function<void()> hook = stop_hook_;
  lock.unlock();
  hook();
}

}  // namespace orchestration
