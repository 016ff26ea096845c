#include "app/context.hpp"

#include <cmath>
#include <cstdlib>
#include <thread>

#include <spdlog/spdlog.h>

#include "app/builder_host.hpp"
#include "app/operator_host.hpp"
#include "orchestration/alerts.hpp"
#include "orchestration/update_check.hpp"

namespace app {

namespace {

// The update site; tests point it at a local server with kUpdateSite.
std::string UpdateSite() {
  const char* site = std::getenv("TOVO_UPDATE_SITE");
  return site && *site ? site : orchestration::kUpdateSite;
}

// The vendor guide host's name lookup; tests name a local server with
// TOVO_CM_SERVER so that nothing is looked up off the machine.
clients::ResolveResult VendorResolve(const std::string& host) {
  const char* server = std::getenv("TOVO_CM_SERVER");
  if (!server || !*server) return clients::SystemResolve(host);
  clients::ResolveResult r;
  r.ok = true;
  r.canonical = server;
  return r;
}

// Mails through the SMTP account of the settings; the update check against
// the update site.
class MailAlerts final : public AlertSink {
 public:
  explicit MailAlerts(base::SettingsStore& settings)
      : settings_(settings), checker_(UpdateSite()) {}

  void Initialize(const Json& s) override {
    const Json ip = s.contains("Tovo_IP") ? s["Tovo_IP"] : Json();
    mail_.Configure(base::JsonString(s.value("SmtpUser", Json()), ""),
                    base::JsonString(s.value("SmtpPass", Json()), ""),
                    base::JsonString(s.value("AlertEmails", Json()), ""),
                    ip.is_string() ? ip.get<std::string>() : "");
  }
  void Send(const std::string& body, const std::string& subject_addition,
            const std::string& update_msg) override {
    mail_.SendAlert(body, subject_addition, update_msg);
  }
  std::string CheckForUpdate(const std::string& prefix) override {
    const auto r = checker_.CheckForUpdate(prefix, settings_.GetBool("CheckVersion"),
                                           settings_.GetString("Tovo_Version"));
    settings_.Set("Tovo_NewVer", r.new_version);
    return r.message;
  }

 private:
  base::SettingsStore& settings_;
  orchestration::EmailAlerts mail_;
  orchestration::UpdateChecker checker_;
};

}  // namespace

Context::Context(std::filesystem::path settings_file)
    : settings(std::move(settings_file)),
      cm(clients::CmConfig{}, VendorResolve),
      alerts_(std::make_unique<MailAlerts>(settings)) {
  if (const char* p = std::getenv("TOVO_DNS_PORT")) {
    const int v = std::atoi(p);
    if (v > 0 && v < 65536) dns_port = v;
  }
  builder_host_ = MakeBuilderHost(*this);
  builder_ = std::make_unique<orchestration::Builder>(*builder_host_, web, clock);
  operator_host_ = MakeOperatorHost(*this);
}

Context::~Context() {
  // The Builder and its timers go first: they call into everything else.
  builder_.reset();
  dns.Stop();
}

guide::RecorderRouteDeps Context::RecorderDeps() {
  guide::RecorderRouteDeps d;
  d.data = &guide;
  d.settings = [this] {
    guide::RecorderSettings s;
    const Json doc = settings.Snapshot();
    if (auto it = doc.find("TimeZones"); it != doc.end() && it->is_array()) s.TimeZones = *it;
    s.RebuildSecs = base::JsonInt(settings.Get("RebuildSecs"), 82800);
    s.StaticBuildTime = settings.GetString("StaticBuildTime");
    s.ChunksEnabled = settings.GetBool("ChunksEnabled");
    s.BarkerChan = settings.GetString("BarkerChan");
    return s;
  };
  // A look at the flag, not a take: taking it for a moment, as a probe,
  // made a build waiting for it, a sign-in or a settings save find it busy
  // while recorders asked back to back.
  d.try_resource_lock = [this] { return !builder_->BusyFlag().IsHeld(); };
  d.set_dvr_build_timer = [this](double secs) { builder_->SetDvrBuildTimer(secs); };
  d.dvr_timer_running = [this] { return builder_->DvrBuildTimerAlive(); };
  d.schedule_build_started = [this] { return schedule_build_started.load(); };
  return d;
}

void Context::StartDns() {
  const Json tovo_ip = settings.Get("Tovo_IP");
  dns.Start(settings.GetString("Server_IP"), tovo_ip.is_string() ? tovo_ip.get<std::string>() : "",
            settings.Get("DnsHosts"), dns_port);
}

bool Context::StopDns(const std::optional<std::string>& message) {
  auto thread = dns.Stop(message);
  return thread.Join(std::chrono::milliseconds(2000));
}

void Context::StartServices() {
  builder_->SetVerifyLineups(verify_lineups);
  // The vendor API key is a setting of its own (never logged).
  cm.SetApiKey(base::JsonString(settings.Get("CmApiKey"), ""));
  // The recorders' states as last saved.
  const Json states = settings.Get("DVR_States");
  if (states.is_object() && !states.empty()) {
    spdlog::info("MAIN: Loading DVR_States...");
    guide.RestoreRecorderStates(states);
  } else {
    spdlog::info("MAIN: No DVR_States to load");
  }
  // Tell the log when a newer version is out.
  alerts_->CheckForUpdate("MAIN:");
  // The guide-data service's base address.
  const std::string api = args.api ? *args.api : settings.GetString("sdApiVersion");
  spdlog::info("MAIN: Setting SD API Version to '{}'", sd.SetApiVersion(api));
  // The Builder.
  spdlog::info("MAIN: Starting BuilderThread");
  builder_->Start();
  spdlog::info("MAIN: BuilderThread.isalive(): {}", builder_->Alive() ? "True" : "False");
  // The saved channel list, schedule and program cache, so recorders are
  // served at once.
  if (!args.noload) {
    spdlog::info("MAIN: Loading Program Schedule from Disk...");
    guide.LoadChannelsSnapshot();
    guide.LoadScheduleSnapshots();
  } else {
    spdlog::info("MAIN: -n Skipping Program Schedule Load from Disk...");
  }
  // The name service, unless it waits for the first build.
  const bool schedule_loaded = !guide.Schedule()->empty();
  if (settings.GetBool("TovoDoesDNS")) {
    if (args.holdoff) {
      spdlog::info("MAIN: DNS holdoff until after first build.");
    } else if (settings.GetBool("TovoDelayDNS") && !schedule_loaded) {
      spdlog::info("MAIN: Delaying DNS Start until Schedule is Built.");
    } else {
      if (schedule_loaded) spdlog::info("MAIN: Schedule loaded from disk.  Queuing Start DNS...");
      orchestration::BuildCommand delay;
      delay.command = "Delay";
      delay.params = 4;
      orchestration::BuildCommand start;
      start.command = "DnsStart";
      builder_->Queue().PutAll({std::move(delay), std::move(start)});
    }
  }
  // The first build.
  int64_t delay = settings.GetInt("FirstBuildDelay");
  if (args.delay) delay = static_cast<int64_t>(std::floor(*args.delay * 60 * 60));
  const Json tovo_ip = settings.Get("Tovo_IP");
  const bool have_ip = tovo_ip.is_string() && !tovo_ip.get<std::string>().empty();
  if (have_ip && !settings.GetString("sdusername").empty()) {
    builder_->ResetReadyState();
    if (delay != 0) {
      spdlog::info("MAIN: Initial Schedule Build in {} secs", delay);
      builder_->SetDvrBuildTimer(static_cast<double>(delay));
    } else {
      spdlog::info("MAIN: Initial Schedule Build dsiabled.");
    }
  } else if (have_ip) {
    spdlog::warn("MAIN: No SD username, can't Build Schedule! Configure at {}",
                 "http://" + tovo_ip.get<std::string>());
  } else {
    spdlog::warn("MAIN: Tovo could not determine IP address!  No Internet?");
    if (delay != 0) {
      builder_->SetDvrBuildTimer(static_cast<double>(delay));
    } else {
      spdlog::info("MAIN: Initial Schedule Build dsiabled.");
    }
  }
}

void Context::StopServices() {
  // A running build is asked to stop; it is given 5 s.
  builder_->StopRunningBuild("MAIN: Tovo is busy building schedule.  Requesting Abort...",
                             {std::chrono::seconds(0), 50, std::chrono::milliseconds(100)});
  // Then the Builder and the name service.
  spdlog::info("MAIN: Queuing BuildTerminate...");
  orchestration::BuildCommand terminate;
  terminate.command = orchestration::kTerminateCommand;
  builder_->Queue().Put(std::move(terminate));
  builder_->WaitForEnd(std::chrono::milliseconds(2000));
  if (dns.Alive()) {
    spdlog::info("MAIN: Stopping DNS.  Waiting for thread to end...");
    StopDns();
  }
}

void Context::SaveDvrStates() {
  settings.Set("DVR_States", guide.SavedRecorderStates());
}

void Context::PollHook() {
  builder_->PollHook();
}

}  // namespace app
