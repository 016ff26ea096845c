/*
 * Logs the start-up decisions and guards the pointer to the bound web server. WebServerControl
 * keeps the pointer behind its own mutex, so the serve loop and the Builder see the same server
 * while one sets or clears it and another asks it to stop. StartServices reads the settings and
 * the command-line arguments in start-up order: recorder states, guide API address, Builder,
 * snapshots, name service, then the first build. It logs what each step would do. StopServices,
 * SaveDvrStates and PollHook have empty bodies.
 */
#include "host/context.hpp"

#include <cmath>

#include <spdlog/spdlog.h>

#include "host/http_server.hpp"

namespace tovonc {

bool WebServerControl::Bound() const {
  std::lock_guard lock(mu_);
  return httpd_ != nullptr;
}

void WebServerControl::RequestStop() {
  std::lock_guard lock(mu_);
  // With no server bound this does nothing, so a stop request made between servers is not
  // remembered.
  if (httpd_) httpd_->RequestStop();
}

void WebServerControl::SetServer(HttpServer* server) {
  std::lock_guard lock(mu_);
  // Passing nullptr marks the server as unbound, and Bound then returns false.
  httpd_ = server;
}

Context::Context(std::filesystem::path settings_file)
    : settings(std::move(settings_file)), alerts_(std::make_unique<AlertSink>()) {}

Context::~Context() = default;

void Context::StartServices() {
  // 14: recorder states.
  if (settings.Get("DVR_States").is_object() && !settings.Get("DVR_States").empty()) {
    spdlog::info("MAIN: Loading DVR_States...");
  } else {
    spdlog::info("MAIN: No DVR_States to load");
  }
  // 16: the guide-data service's base address.
  std::string api = args.api ? *args.api : settings.GetString("sdApiVersion");
  spdlog::info("MAIN: Setting SD API Version to '{}'", api);
  // 17: the Builder.
  spdlog::info("MAIN: Starting BuilderThread");
  // 18: snapshots.
  if (!args.noload) {
    spdlog::info("MAIN: Loading Program Schedule from Disk...");
  } else {
    spdlog::info("MAIN: -n Skipping Program Schedule Load from Disk...");
  }
  // 19: name service.
  const bool schedule_loaded = false;
  if (settings.GetBool("TovoDoesDNS")) {
    // The holdoff argument is tested first, so it takes precedence over TovoDelayDNS.
    if (args.holdoff) {
      spdlog::info("MAIN: DNS holdoff until after first build.");
    } else if (settings.GetBool("TovoDelayDNS") && !schedule_loaded) {
      spdlog::info("MAIN: Delaying DNS Start until Schedule is Built.");
    } else if (schedule_loaded) {
      spdlog::info("MAIN: Schedule loaded from disk.  Queuing Start DNS...");
    }
  }
  // 20: first build.
  int64_t delay = settings.GetInt("FirstBuildDelay");
  // The command-line delay is in hours and is floored to whole seconds, for example 1.5 gives
  // 5400; a value under 1/3600 hour floors to 0, which the branches below treat as disabled.
  if (args.delay) delay = static_cast<int64_t>(std::floor(*args.delay * 60 * 60));
  const std::string tovo_ip = settings.GetString("Tovo_IP");
  const bool have_ip = !tovo_ip.empty();
  // A build needs both an address for this server and a guide-service username; a zero delay means
  // no first build.
  if (have_ip && !settings.GetString("sdusername").empty()) {
    if (delay != 0) {
      spdlog::info("MAIN: Initial Schedule Build in {} secs", delay);
    } else {
      spdlog::info("MAIN: Initial Schedule Build dsiabled.");
    }
  } else if (have_ip) {
    spdlog::warn("MAIN: No SD username, can't Build Schedule! Configure at {}",
                 "http://" + tovo_ip);
  } else {
    spdlog::warn("MAIN: Tovo could not determine IP address!  No Internet?");
    if (delay == 0) spdlog::info("MAIN: Initial Schedule Build dsiabled.");
  }
}

void Context::StopServices() {}

void Context::SaveDvrStates() {}

void Context::PollHook() {}

}  // namespace tovonc
