/*
 * Adapts the application's Context to the orchestration layer's BuilderHost interface, so the
 * build steps can read and save settings, ask the guide service for tokens and lineups, build
 * channel lists and schedules, run the DNS responder and send alerts without touching Context
 * directly. Most methods forward to a single context member, reshaping reply structs where the two
 * interfaces differ. The channel-list and schedule builds get their dependencies wired fresh on
 * each call as lambdas that capture this, so they always reach the context's current clients.
 * After each schedule build, glibc is asked to hand freed heap pages back to the system.
 */
#include "app/builder_host.hpp"

#include <stdexcept>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <spdlog/spdlog.h>

#include "app/context.hpp"
#include "base/network.hpp"
#include "guide/channel_list.hpp"
#include "guide/messages.hpp"
#include "guide/schedule_build.hpp"

namespace app {

namespace {

// A build's passing data (the service's answers, the old schedule) is freed
// by the time it ends: give the free pages back rather than sit on them
// until the next build.
void ReturnFreeMemory() {
#if defined(__GLIBC__)
  // A pad of zero keeps no extra slack at the top of the heap; on other C libraries this function
  // does nothing.
  malloc_trim(0);
#endif
}

// Holds only a reference to the context, so every call sees the context's current settings,
// clients and guide data.
class ContextBuilderHost final : public orchestration::BuilderHost {
 public:
  explicit ContextBuilderHost(Context& ctx) : ctx_(ctx) {}

  Json Settings() override { return ctx_.settings.Snapshot(); }
  void SetSetting(const std::string& key, Json value) override {
    ctx_.settings.Set(key, std::move(value));
  }
  bool SaveSettings() override {
    std::string err;
    // On failure the reason is logged and false is returned; the caller decides whether to go on.
    if (ctx_.settings.Save(&err)) return true;
    spdlog::warn("MAIN: Could not save settings: {}", err);
    return false;
  }

  orchestration::TokenReply GetToken(const std::string& username, const std::string& sha1pwd,
                                     const std::string& debug_token) override {
    const auto r = ctx_.sd.GetToken(username, sha1pwd, debug_token);
    orchestration::TokenReply out;
    out.status = r.status;
    out.code = r.code;
    // A reply without text becomes a null Json rather than an empty string, so the caller can tell
    // the two apart.
    out.text = r.text ? Json(*r.text) : Json();
    return out;
  }
  int AddDeleteLineups(const std::vector<std::string>& lineups) override {
    return ctx_.sd.AddDeleteLineups(lineups);
  }
  orchestration::PreviewReply LineupPreview(const std::string& postal_code) override {
    const auto r = ctx_.sd.GetLineupPreview(postal_code);
    orchestration::PreviewReply out;
    // The preview's status goes into code and its text into luname, unlike TokenReply, which keeps
    // both status and code.
    out.code = r.status;
    out.lujson = r.value;
    out.luname = r.text ? Json(*r.text) : Json();
    return out;
  }

  void BuildChannelList(const Json& settings, int service_id, const std::string& token) override {
    guide::ChannelListDeps deps;
    deps.station_map = [this](const std::string& lineup) {
      clients::StationMapResult r = ctx_.sd.GetStationMapping(lineup);
      return guide::StationMapReply{r.status, std::move(r.map)};
    };
    deps.cm_fetch_lineup = [this](const std::string& postal) {
      ctx_.cm.FetchServicesForPostalCode(postal);
    };
    deps.cm_image_def = [this](const std::string& channel) {
      return ctx_.cm.ChannelImageDef(channel);
    };
    deps.cm_dispose = [this] { ctx_.cm.DisposeServices(); };
    // http_get holds this client by reference, so the deps are only good until this method
    // returns.
    const clients::HttpClient icon_http(guide::IconHttpOptions());
    deps.http_get = [&icon_http](const std::string& url) { return icon_http.Get(url); };
    deps.icon_root = ctx_.guide.dir();
    deps.now = [] { return base::Clock::now(); };
    guide::BuildChannelList(settings, service_id, token, ctx_.guide, deps);
  }
  std::string ServiceDetailsText(const Json&, int service_id, const Json& time_zones) override {
    return guide::ServiceDetailsText(*ctx_.guide.Channels(), service_id, time_zones,
                                     base::Clock::now());
  }
  bool WriteDvrLineup(const std::string& text) override {
    std::string err;
    // Failure is logged and reported as false rather than thrown, so the builder can continue
    // without the file.
    if (base::WriteFileAtomic(base::TovoPath("DvrLineup.json"), text, &err, 0777)) return true;
    spdlog::warn("THRD:BUILDER: Could not write DvrLineup.json: {}", err);
    return false;
  }
  int BuildSchedule(const Json& settings, int service_id, const orchestration::SyncEvent& abort,
                    const std::string& update_msg) override {
    // Set before the build runs and never cleared here, so anything reading the flag sees a build
    // as begun even if it aborts or fails.
    ctx_.schedule_build_started = true;
    guide::ScheduleBuildDeps deps;
    deps.data = &ctx_.guide;
    deps.get_schedule = [this](const std::string& station, int ndays) {
      return ctx_.sd.GetStationSchedule(station, ndays);
    };
    deps.get_details = [this](const std::vector<std::string>& ids) {
      return ctx_.sd.GetProgramDetails(ids);
    };
    deps.api_base = [this] { return ctx_.sd.SetApiVersion(); };
    deps.send_alert = [this](const std::string& body, const std::string& subject,
                             const std::string& update) {
      ctx_.alerts().Send(body, subject, update);
    };
    // abort is captured by reference; the build polls this to stop early, and it is valid only
    // during this call.
    deps.abort_requested = [&abort] { return abort.IsSet(); };
    const int result = guide::BuildSchedule(settings, service_id, deps, update_msg);
    // Runs after every build, whatever its result, once the build's working data has been
    // released.
    ReturnFreeMemory();
    return result;
  }
  // True once the guide holds at least one airing; Schedule() is dereferenced, so it must not
  // return null.
  bool ScheduleExists() override { return !ctx_.guide.Schedule()->empty(); }

  void DnsStart(const std::string& listen_ip, const std::string& tovo_ip,
                const Json& hosts) override {
    ctx_.dns.Start(listen_ip, tovo_ip, hosts, ctx_.dns_port);
  }
  void DnsStop(const std::string& message) override { ctx_.StopDns(message); }
  bool DnsAlive() override { return ctx_.dns.Alive(); }
  std::optional<std::string> WaitForNetwork(int attempts) override {
    return base::WaitForNetwork(attempts);
  }

  std::string CheckForUpdate(const std::string& mod_name) override {
    return ctx_.alerts().CheckForUpdate(mod_name);
  }
  int TestWebServer(const std::string& address) override { return base::TestWebServer(address); }
  int HttpPort() override { return ctx_.port; }
  void InitAltServer() override { ctx_.cm.InitAltServer(); }

  void SendAlert(const std::string& body, const std::string& subject,
                 const std::string& update_note) override {
    ctx_.alerts().Send(body, subject, update_note);
  }

 private:
  Context& ctx_;
};

}  // namespace

// The caller owns the returned host, and ctx must outlive it because the host keeps only a
// reference.
std::unique_ptr<orchestration::BuilderHost> MakeBuilderHost(Context& ctx) {
  return std::make_unique<ContextBuilderHost>(ctx);
}

}  // namespace app
