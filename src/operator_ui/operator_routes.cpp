/*
 * Serves the operator's HTTP endpoints through one OperatorHost, which holds the settings, the
 * name service, the Builder and the guide data. A settings post is answered with a bare 200 first.
 * It is then merged with live values and saved, and the name service is started or stopped before
 * a delayed full rebuild. Login and preview are queued on the Builder only when it is idle. The
 * handler keeps the command's done and result handles and waits on them with a timeout, so a
 * missing answer becomes 503. Search and lineup pages come from the search page builders and go
 * out gzip-compressed through SendPage.
 */
#include "operator_ui/operator_routes.hpp"

#include <exception>
#include <string>

#include <spdlog/spdlog.h>

#include "base/gzip.hpp"
#include "base/json_writer.hpp"
#include "base/logging.hpp"
#include "base/util.hpp"
#include "clients/sd_client.hpp"
#include "guide/dvr_routes.hpp"
#include "operator_ui/search_pages.hpp"

namespace operator_ui {

namespace {

// Settings the browser never sees: it gets them as empty texts.
constexpr const char* kSecretSettings[] = {"SmtpPass", "sdsha1pwd", "debugToken"};

// A value as a log line shows it: texts bare, null as None, the rest as JSON.
std::string ValueText(const Json& v) {
  // Booleans print as True/False and null as None, so a level going from null to 20 logs as "from
  // None to 20"; numbers, arrays and objects go through one-line JSON.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return base::DumpJson(v, base::JsonLayout::kOneLine);
}

// What a log line shows of a caught failure.
std::string TraceOf(std::exception_ptr ep) {
  // Rethrowing the stored exception is how its message is reached; anything not derived from
  // std::exception gets a fixed text.
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return std::string("Traceback: ") + e.what();
  } catch (...) {
    return "Traceback: unknown exception";
  }
}

// Status line, "Connection: Close", no body.
void BareAnswer(base::HttpReply& reply, int code) {
  // Used for every answer without a body, including 418 and whatever code the login returns.
  reply.SendResponse(code);
  reply.SendHeader("Connection", "Close");
  reply.EndHeaders();
}

// Parses a posted JSON body; nothing when it is not JSON.
std::optional<Json> ParseBody(const std::string& body) {
  try {
    // Any parse failure, a truncated body included, yields nullopt, so callers answer 400 instead
    // of throwing.
    return Json::parse(body);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// Shared by the toggle and settings handlers; the prefix labels only the first log line, and the
// second shows what DnsAlive reports once StopDns has returned.
void StopDnsFromSettings(OperatorHost& host, const char* prefix) {
  spdlog::info("{}: Stopping DNS - waiting for thread to end...", prefix);
  host.StopDns();
  spdlog::info("MAIN:UIsettings: DNS Stopped... Alive={}", base::BoolText(host.DnsAlive()));
}

// A gzip page answer: the headers of the search and lineup pages.
void SendPage(base::HttpReply& reply, const std::string& text, const char* content_type,
              bool type_before_connection) {
  // The page is compressed before any header goes out, because Content-Length must be the
  // compressed size.
  const std::string gz = base::GzipCompress(text);
  reply.SendResponse(200);
  reply.SendHeader("Vary", "Accept-Encoding");
  // Callers differ only in header order: the lineup page sends Content-Type before Connection, the
  // search page after it; a null type sends none, as for the not-built message.
  if (type_before_connection && content_type) reply.SendHeader("Content-Type", content_type);
  reply.SendHeader("Connection", "Close");
  if (!type_before_connection && content_type) reply.SendHeader("Content-Type", content_type);
  reply.SendHeader("Content-Encoding", "gzip");
  reply.SendHeader("Content-Length", std::to_string(gz.size()));
  reply.EndHeaders();
  reply.Write(gz);
}

}  // namespace

// The branch follows the live thread, not the setting, so when the setting says true but the
// thread is not alive, a toggle starts the service again.
void HandleToggleDns(OperatorHost& host, base::HttpReply& reply) {
  if (!host.DnsAlive()) {
    host.Settings().Set("TovoDoesDNS", true);
    spdlog::info("MAIN:toggledns: Starting DNS...");
    host.StartDns();
  } else {
    host.Settings().Set("TovoDoesDNS", false);
    StopDnsFromSettings(host, "MAIN:toggledns");
  }
  // Unlike the other answers here, no Connection or Content-Length header is sent.
  reply.SendResponse(200);
  reply.EndHeaders();
}

void HandleReadSettings(OperatorHost& host, const base::HttpRequest& req, base::HttpReply& reply) {
  spdlog::info("MAIN:GET: UIsettings... from {}", req.ClientText());
  // doc is a copy, so blanking secrets leaves the live settings alone; assigning each secret key
  // also adds it when absent, so the page always gets all three keys.
  Json doc = host.Settings().Snapshot();
  for (const char* key : kSecretSettings) doc[key] = "";
  const std::string body = base::DumpJson(doc, base::JsonLayout::kCompact);
  reply.SendResponse(200);
  reply.SendHeader("Content-type", "application/json");
  reply.SendHeader("Connection", "Close");
  reply.SendHeader("Content-Length", std::to_string(body.size()));
  reply.EndHeaders();
  reply.Write(body);
}

void HandlePostSettings(OperatorHost& host, const base::HttpRequest& req, base::HttpReply& reply,
                        const OperatorOptions& options) {
  // Only a whole document is taken; anything else changes nothing.
  if (req.body.empty()) return BareAnswer(reply, 418);
  std::optional<Json> posted = ParseBody(req.body);
  // Only a JSON object gets past this point, so an array or number can never become the settings
  // document.
  if (!posted || !posted->is_object()) return BareAnswer(reply, 400);

  // Make sure no build runs, asking a running one to stop.
  if (!host.StopRunningBuild(
          "MAIN:POST:UIsettings: Tovo is busy building schedule.  Requesting Abort...")) {
    // Nothing has been changed yet, so this 503 leaves the settings exactly as they were.
    spdlog::warn("MAIN:POST:UIsettings: Timeout on Abort. Tovo could not save Settings!");
    reply.SendError(503, "Tovo is busy building the Schedule");
    return;
  }

  // The browser learns nothing of what follows.
  spdlog::info("MAIN:POST:UIsettings ({} bytes) at {}.", req.body.size(),
               base::LocalTimeStr(base::Clock::now(), true).text);
  // From here on the answer is already sent: failures below are only logged.
  BareAnswer(reply, 200);

  // The page cannot change the preserved keys, and it only ever saw the
  // mail password empty.
  const Json live = host.Settings().Snapshot();
  // Live values overwrite whatever the page posted for these keys; a preserved key missing from
  // the live settings keeps the posted value, if there is one.
  for (const char* key : base::PreservedSettings()) {
    if (auto it = live.find(key); it != live.end()) (*posted)[key] = *it;
  }
  // HandleReadSettings gave the page an empty SmtpPass, so a missing, null or empty one means
  // unchanged and the live password is kept; any other value replaces it.
  const auto smtp = posted->find("SmtpPass");
  const bool smtp_empty = smtp == posted->end() || smtp->is_null() ||
                          (smtp->is_string() && smtp->get_ref<const std::string&>().empty());
  if (smtp_empty) {
    if (auto it = live.find("SmtpPass"); it != live.end()) (*posted)["SmtpPass"] = *it;
  }

  // Both sides default to null, so when neither document has LoggingLevel nothing is logged.
  const Json old_level = live.value("LoggingLevel", Json());
  const Json new_level = posted->value("LoggingLevel", Json());
  if (old_level != new_level) {
    spdlog::info("MAIN: Logging level changed from {} to {}", ValueText(old_level),
                 ValueText(new_level));
  }

  // The new document replaces the live one and is saved with the recorders' states.
  host.Settings().Replace(std::move(*posted));
  spdlog::info("MAIN: Saving DVR_States...");
  // Recorder states are saved before the settings file; a failed settings save does not undo the
  // in-memory replacement.
  host.SaveDvrStates();
  std::string err;
  if (!host.Settings().Save(&err)) {
    spdlog::warn("MAIN:POST:UIsettings: Could not save settings: {}", err);
  }

  // 20 is the fallback passed to JsonInt, so a missing or unusable LoggingLevel still sets a
  // level.
  base::SetLogLevel(base::JsonInt(host.Settings().Get("LoggingLevel"), 20));

  // The name service follows the settings; a running one is not restarted.
  const bool dns_alive = host.DnsAlive();
  // Wanted and stopped starts now, unless TovoDelayDNS defers it until after the build; not wanted
  // and running stops; wanted and running is left alone.
  if (host.Settings().GetBool("TovoDoesDNS")) {
    if (!dns_alive) {
      if (host.Settings().GetBool("TovoDelayDNS")) {
        spdlog::info("MAIN:UIsettings: DNS will be started after Schedule is built...");
      } else {
        spdlog::info("MAIN:UIsettings: Starting DNS...");
        host.StartDns();
      }
    }
  } else if (dns_alive) {
    StopDnsFromSettings(host, "MAIN:UIsettings");
  }

  // A full initialisation and build, shortly.
  spdlog::info("MAIN:POST:UIsettings: Clearing ReadyState to Re-initialize...");
  // The rebuild is armed after the name service has been handled, with rebuild_delay_secs (1.5 by
  // default) as its delay.
  host.RestartBuilds(options.rebuild_delay_secs);
}

void HandleSdLogin(OperatorHost& host, const base::HttpRequest& req, base::HttpReply& reply,
                   const OperatorOptions& options) {
  std::optional<Json> body;
  // An empty body is not parsed, so it can be told apart below: empty answers 418, any other
  // malformed body 400.
  if (!req.body.empty()) body = ParseBody(req.body);
  const bool good = body && body->is_object() && body->contains("username") &&
                    body->contains("password") && (*body)["username"].is_string() &&
                    (*body)["password"].is_string();
  if (!good) {
    spdlog::warn("MAIN:POST:sdlogin Bad Request. Content Len = {} ", req.body.size());
    return BareAnswer(reply, req.body.empty() ? 418 : 400);
  }
  // Only the username is kept in clear; it is copied out before the body leaves scope.
  const std::string username = (*body)["username"].get<std::string>();
  // The password itself goes no further than this.
  const std::string digest =
      clients::GetSha1Password((*body)["password"].get_ref<const std::string&>());
  spdlog::info("MAIN:POST:SDLogin Attempting GetToken");

  // The sign-in runs on the Builder, which gives the busy flag back once its
  // queue has run empty.
  orchestration::BuildCommand cmd = orchestration::BuildCommand::WithReply(
      orchestration::kLoginCommand, Json{{"un", username}, {"pw", digest}});
  // The done event and result are shared handles copied before cmd is moved into the queue; the
  // Builder fills result and signals done, and this handler reads them through the copies.
  const auto event = cmd.done;
  const auto result = cmd.result;
  // When the Builder is busy the login is not queued at all.
  if (!host.QueueWhenIdle(std::move(cmd))) {
    spdlog::warn("MAIN:POST:SDLogin Can't login.  Tovo is busy rebuilding schedule!");
    reply.SendError(503, "Tovo is busy.  Please Retry.");
    return;
  }
  spdlog::info("MAIN:POST:SDLogin: Queuing BuildLogin & waiting for Result...");

  // 503 stays the answer on a timeout and when the result carries no code.
  int code = 503;
  Json errj;
  if (event->Wait(options.login_wait)) {
    spdlog::info("MAIN:POST:SDLogin: BuildLogin is ready.");
    code = static_cast<int>(base::JsonInt(result->value("code", Json()), 503));
    errj = result->value("errj", Json());
  } else {
    spdlog::warn("MAIN:POST:SDLogin: Timeout waiting for BuildLogin Result.");
  }

  // Only a 200 stores credentials, and only the username and SHA-1 digest; a failed save is logged
  // while the answer stays 200.
  if (code == 200) {
    spdlog::info("MAIN:POST:SDLogin: SD Login Successful!");
    host.Settings().Set("sdusername", username);
    host.Settings().Set("sdsha1pwd", digest);
    std::string err;
    if (!host.Settings().Save(&err)) {
      spdlog::warn("MAIN:POST:SDLogin: Could not save settings: {}", err);
    }
  } else {
    spdlog::warn("MAIN:POST:SDLogin: code({}) {}", code, orchestration::MessageText(errj));
  }

  // The code as it is, also outside the usual range of statuses.
  BareAnswer(reply, code);
}

void HandleLineupPreview(OperatorHost& host, const base::HttpRequest& req, base::HttpReply& reply,
                         const OperatorOptions& options) {
  const base::QueryMap q = base::ParseQuery(req.query);
  const auto pc = q.find("postalcode");
  // Catches both a missing postalcode and one with no values; of several values only the first is
  // used.
  if (pc == q.end() || pc->second.empty()) {
    spdlog::warn("MAIN:PREVIEW: No postalcode in {}", req.target);
    reply.SendError(400, "Missing postalcode");
    return;
  }
  const std::string& postal_code = pc->second.front();

  // The preview runs on the Builder, which gives the flag back as for the sign-in.
  orchestration::BuildCommand cmd =
      orchestration::BuildCommand::WithReply(orchestration::kPreviewCommand, Json(postal_code));
  const auto event = cmd.done;
  const auto result = cmd.result;
  if (!host.QueueWhenIdle(std::move(cmd))) {
    spdlog::warn("MAIN:PREVIEW: Can't Preview.  Tovo is busy rebuilding schedule!");
    reply.SendError(503, "Tovo is busy building the Schedule. Please Retry.");
    return;
  }
  spdlog::info("MAIN:GET:lineupPreview: Queuing BuildPreview for {}.  Waiting for Result...",
               postal_code);

  int code = 503;
  Json lujson;
  // luname starts as "Timeout", so a timed-out wait answers 503 with the message "Timeout".
  Json luname = "Timeout";
  if (event->Wait(options.preview_wait)) {
    spdlog::info("MAIN:GET:lineupPreview: Result is ready.");
    code = static_cast<int>(base::JsonInt(result->value("code", Json()), 503));
    lujson = result->value("lujson", Json());
    luname = result->value("luname", Json());
  } else {
    spdlog::warn("MAIN:GET:lineupPreview: Timeout waiting for Preview Result.");
  }

  Json body;
  if (code == 200) {
    // A result that is an object with a nonzero code means the lineup is still being generated; an
    // array is the finished channel list.
    Json result_code = 0;
    if (lujson.is_object()) result_code = lujson.value("code", Json(0));
    if (result_code == Json(0)) {
      // An array is sent with each object row marked favorite; an object whose code is 0 or
      // missing becomes an empty ChannelList.
      Json rows = lujson.is_array() ? std::move(lujson) : Json::array();
      for (Json& row : rows) {
        if (row.is_object()) row["favorite"] = true;
      }
      body = Json{{"LineupName", luname}, {"ChannelList", std::move(rows)}};
    } else {
      spdlog::info("MAIN:PREVIEW: return code {}", ValueText(result_code));
      // The HTTP status stays 200 here; only the body's code 2107 tells the caller to retry.
      body = Json{{"code", 2107}, {"message", "The lineup is being generated, please retry."}};
    }
  } else {
    spdlog::info("MAIN:PREVIEW: Error {} {} {}", code, ValueText(lujson), ValueText(luname));
    // On failure the body carries the Builder's code and luname as the message.
    body = Json{{"code", code}, {"message", luname}};
  }

  const std::string text = base::DumpJson(body, base::JsonLayout::kOneLine);
  const std::string gz = base::GzipCompress(text);
  // The Builder's code is the status as is, so a timeout gives 503 with a gzip JSON body.
  reply.SendResponse(code);
  guide::SendCommonHeaders(reply);
  reply.SendHeader("Content-Type", "application/json");
  reply.SendHeader("Connection", "Close");
  reply.SendHeader("Content-Encoding", "gzip");
  reply.SendHeader("Content-Length", std::to_string(gz.size()));
  spdlog::debug("  GET lineupPreview: lulen({})  gzlen({})\n", text.size(), gz.size());
  reply.EndHeaders();
  reply.Write(gz);
}

void HandleSearch(OperatorHost& host, const base::HttpRequest& req, base::HttpReply& reply) {
  const base::QueryMap q = base::ParseQuery(req.query);
  spdlog::info("MAIN:SEARCH: Query={}", base::QueryMapText(q));
  // One schedule for the whole answer.
  const auto sched = host.Guide().Schedule();
  // An empty schedule is answered 200 with a plain message, before SearchSchedule could throw on
  // it.
  if (sched->empty()) {
    spdlog::warn("MAIN:SEARCH: Schedule is not built.  Can't search! ");
    SendPage(reply, "Schedule is not built!  Can't search - See Logs.", nullptr, false);
    return;
  }
  std::string page;
  const char* type = "text/html; charset=UTF-8";
  // A SearchError for a bad date, duration or limit, or any other exception, becomes a plain-text
  // page; the status is still 200.
  try {
    page = SearchSchedule(host.Guide(), *sched, q);
  } catch (...) {
    spdlog::warn("MAIN:SEARCH: Exception occurred! ");
    spdlog::warn("{}", TraceOf(std::current_exception()));
    page = "Search Exception! See Logs.";
    type = "text/plain; charset=UTF-8";
  }
  SendPage(reply, page, type, false);
}

void HandleShowLineup(OperatorHost& host, const base::HttpRequest& req, base::HttpReply& reply) {
  const base::QueryMap q = base::ParseQuery(req.query);
  spdlog::info("MAIN:LINEUP: Query={}", base::QueryMapText(q));
  std::string page;
  const char* type = "text/html; charset=UTF-8";
  try {
    // The catch covers exceptions raised while building the lineup page.
    page = DisplayLineup(*host.Guide().Channels(), q);
  } catch (...) {
    spdlog::warn("MAIN:LINEUP: Exception occurred! ");
    spdlog::warn("{}", TraceOf(std::current_exception()));
    page = "Lineup Exception! See Logs.";
    type = "text/plain; charset=UTF-8";
  }
  SendPage(reply, page, type, true);
}

}  // namespace operator_ui
