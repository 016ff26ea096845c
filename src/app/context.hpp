// app: the composition root, the entry point, the program's context and the
// hosts that wire the Builder, the operator endpoints and the router to the
// rest.
//
// The program's context: made once in main, it owns the settings and every
// component, and hands each one what it needs. Nothing else holds mutable
// process state.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "app/command_line.hpp"
#include "base/settings_store.hpp"
#include "base/util.hpp"
#include "clients/cm_client.hpp"
#include "clients/sd_client.hpp"
#include "dns/dns_server.hpp"
#include "guide/dvr_routes.hpp"
#include "guide/guide_data.hpp"
#include "operator_ui/operator_host.hpp"
#include "orchestration/builder.hpp"
#include "orchestration/web_server_control.hpp"

namespace app {

using Json = nlohmann::ordered_json;

// Alert mails and the update check, as the rest of the program sees them.
class AlertSink {
 public:
  virtual ~AlertSink() = default;
  virtual void Initialize(const Json& settings) { (void)settings; }
  virtual void Send(const std::string& body, const std::string& subject_addition,
                    const std::string& update_msg = {}) {
    (void)body, (void)subject_addition, (void)update_msg;
  }
  virtual std::string CheckForUpdate(const std::string& prefix) {
    (void)prefix;
    return {};
  }
};

struct Context {
  explicit Context(std::filesystem::path settings_file);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  base::SettingsStore settings;
  CommandLine args;
  int port = 80;
  // UDP port of the name service (53; tests set TOVO_DNS_PORT).
  int dns_port = 53;
  bool verify_lineups = true;
  base::TimePoint start_time = base::Clock::now();
  orchestration::WebServerControl web;
  std::string server_ip = "0.0.0.0";  // the listen address in force

  guide::GuideData guide;
  dns::DnsService dns;
  clients::SdClient sd;
  clients::CmClient cm;
  orchestration::SystemTimeSource clock;
  // Set once a schedule build has started in this process.
  std::atomic<bool> schedule_build_started{false};

  AlertSink& alerts() { return *alerts_; }
  orchestration::Builder& builder() { return *builder_; }
  operator_ui::OperatorHost& operator_host() { return *operator_host_; }

  // What the recorder routes need from the rest of the program.
  guide::RecorderRouteDeps RecorderDeps();
  // Starts the name service with the settings in force.
  void StartDns();
  // Stops the name service and waits up to 2 s for its thread; true when it ended.
  bool StopDns(const std::optional<std::string>& message = std::nullopt);

  // Start-up from the recorder states on: Builder, snapshots, name service, first build.
  void StartServices();
  // Shutdown up to the settings save: stop a build, the Builder and the name service.
  void StopServices();
  // Stores the recorders' current state into the settings.
  void SaveDvrStates();
  // Runs on every poll of the single-threaded server.
  void PollHook();

  std::string WebServerRestartTime() const {
    std::lock_guard lock(mu_);
    return web_server_restart_time_;
  }
  void SetWebServerRestartTime(std::string text) {
    std::lock_guard lock(mu_);
    web_server_restart_time_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::string web_server_restart_time_ = "Not Started.";
  std::unique_ptr<AlertSink> alerts_;
  std::unique_ptr<orchestration::BuilderHost> builder_host_;
  std::unique_ptr<operator_ui::OperatorHost> operator_host_;
  std::unique_ptr<orchestration::Builder> builder_;
};

}  // namespace app
