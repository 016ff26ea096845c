#include "orchestration/web_server_control.hpp"

#include <signal.h>
#include <unistd.h>

namespace orchestration {

WebServerControl::WebServerControl() : interrupt_hook_([] { ::kill(::getpid(), SIGINT); }) {}

void WebServerControl::RequestStop() {
  stop_.store(true);
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = stop_hook_;
  }
  if (hook) hook();
}

void WebServerControl::SetStopHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  stop_hook_ = std::move(hook);
}

void WebServerControl::Interrupt() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = interrupt_hook_;
  }
  if (hook) hook();
}

void WebServerControl::SetInterruptHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  interrupt_hook_ = std::move(hook);
}

}  // namespace orchestration
