/*
 * Routes each HTTP request by method, then by exact paths or words in the path, to the guide
 * routes, the recorder routes or the operator's pages, with static files last. HandleRequest picks
 * DoGet, DoHead or DoPost; the other known methods get a bare 400 and unknown ones 501. Routes
 * that change settings or the name service, or hand out operator data, first pass
 * RefusedCrossSite, which writes a 403 itself when a browser shows the request came from another
 * site. Handlers write into the given reply; the router keeps no state beyond the Context it is
 * passed.
 */
#include "app/request_router.hpp"

#include <spdlog/spdlog.h>

#include "app/context.hpp"
#include "base/static_files.hpp"
#include "base/util.hpp"
#include "guide/dvr_routes.hpp"
#include "guide/xmltv_routes.hpp"
#include "operator_ui/dns_view.hpp"
#include "operator_ui/guide_grid.hpp"
#include "operator_ui/operator_routes.hpp"
#include "operator_ui/status_report.hpp"

namespace app {

namespace {

// Logs the request and marks the reply to close the connection. It then serves the file from the
// root that StaticRoot picks among the pages and program directories; with `head` set, only the
// headers are sent.
void StaticGet(const base::HttpRequest& req, base::HttpReply& reply, const std::string& when,
               bool head) {
  spdlog::info("MAIN:GET: File ({}) from {} {}", req.path, req.ClientText(), when);
  reply.SetCloseFlag();
  base::ServeStaticFile(req, reply, base::StaticRoot(req, {base::PagesDir(), base::ProgramDir()}),
                        head);
}

// A request another web site made the operator's browser send: a page
// elsewhere must not switch the name service or change settings. Browsers
// name the sender (Sec-Fetch-Site, Origin); recorders and tools send neither.
bool RefusedCrossSite(const base::HttpRequest& req, base::HttpReply& reply) {
  // Only the exact value cross-site counts, so same-site, same-origin and a missing header all
  // pass this first test.
  bool cross = req.Header("Sec-Fetch-Site") == "cross-site";
  const std::string origin = req.Header("Origin");
  if (!origin.empty()) {
    const size_t scheme = origin.find("://");
    const std::string origin_host = scheme == std::string::npos ? "" : origin.substr(scheme + 3);
    if (origin_host.empty() || origin_host != req.Header("Host")) cross = true;
  }
  // Requests with no Origin and no cross-site mark get through, as recorders and tools send
  // neither.
  if (!cross) return false;
  spdlog::warn("MAIN: Refused {} from {}: sent for another site (Origin {})", req.request_line,
               req.ClientText(), origin.empty() ? "none" : origin);
  // The 403 is already written when this returns true, so callers must skip their handler.
  reply.SendResponse(403);
  reply.SendHeader("Connection", "Close");
  reply.EndHeaders();
  return true;
}

// The guide for the media servers, by its exact paths.
bool IsXmltv(const base::HttpRequest& req) {
  // Exact matches on the path, which holds no query, so ?any=thing still reaches the guide.
  return req.path == guide::kXmltvPath || req.path == guide::kXmltvGzPath;
}

// server_ip is a callable, so the handler reads the setting when the request runs, not when the
// deps are built. It captures ctx by reference, so the deps must not outlive ctx.
guide::XmltvRouteDeps XmltvDeps(Context& ctx) {
  guide::XmltvRouteDeps d;
  d.data = &ctx.guide;
  d.server_ip = [&ctx] { return ctx.settings.GetString("Tovo_IP"); };
  d.port = ctx.port;
  return d;
}

void DoGet(Context& ctx, const base::HttpRequest& req, base::HttpReply& reply) {
  // Substring tests on the path alone. /a/postalcode/b matches postalcode, and order decides
  // overlaps: a path holding both search and showlineup goes to search.
  const auto contains = [&](const char* word) { return req.path.find(word) != std::string::npos; };
  // The first test that holds decides.
  if (IsXmltv(req)) {
    guide::HandleXmltv(req, reply, XmltvDeps(ctx));
  } else if (req.path == "/guide.json") {
    if (!RefusedCrossSite(req, reply))
      operator_ui::HandleGuideJson(ctx.operator_host(), req, reply);
  } else if (req.path == "/dnsqueries.json") {
    if (!RefusedCrossSite(req, reply))
      operator_ui::HandleDnsQueries(ctx.operator_host(), req, reply);
  } else if (contains("toggledns")) {
    if (!RefusedCrossSite(req, reply)) operator_ui::HandleToggleDns(ctx.operator_host(), reply);
  } else if (contains("postalcode")) {
    // The recorder routes take no cross-site check, since recorders send neither Origin nor
    // Sec-Fetch-Site.
    guide::HandlePostalCode(req, reply, ctx.RecorderDeps());
  } else if (contains("servicedetails")) {
    guide::HandleServiceDetails(req, reply, ctx.RecorderDeps());
  } else if (contains("linearschedule")) {
    guide::HandleLinearSchedule(req, reply, ctx.RecorderDeps());
  } else if (contains("search")) {
    operator_ui::HandleSearch(ctx.operator_host(), req, reply);
  } else if (contains("showlineup")) {
    operator_ui::HandleShowLineup(ctx.operator_host(), req, reply);
  } else if (contains("tovostatus")) {
    operator_ui::HandleTovoStatus(ctx.operator_host(), req, reply);
  } else if (contains("UIsettings")) {
    operator_ui::HandleReadSettings(ctx.operator_host(), req, reply);
  } else if (req.target.find("lineupPreview") != std::string::npos) {
    // The whole target: the preview's address may carry its word in the query.
    if (!RefusedCrossSite(req, reply))
      operator_ui::HandleLineupPreview(ctx.operator_host(), req, reply);
  } else {
    // The operator's pages and the channel icons.
    StaticGet(req, reply, base::LocalTimeStr(base::Clock::now(), true).text, false);
  }
  spdlog::debug("MAIN:do_GET Path: {}\nHeaders:\n{}RequestLine:{}\nMAIN:do_GET:Done.", req.target,
                req.HeadersText(), req.request_line);
}

// HEAD has its own handler only for the guide paths. Every other path, the JSON and operator
// routes included, is answered as a static file with headers only.
void DoHead(Context& ctx, const base::HttpRequest& req, base::HttpReply& reply) {
  if (IsXmltv(req)) {
    guide::HandleXmltv(req, reply, XmltvDeps(ctx));
    return;
  }
  spdlog::info("MAIN:do_Head. Passing to parent.");
  StaticGet(req, reply, base::LocalTimeStr(base::Clock::now(), true).text, true);
  spdlog::debug("MAIN:do_HEAD Path: {}\nHeaders:\n{}RequestLine:{}\nMAIN:do_HEAD:Done.", req.target,
                req.HeadersText(), req.request_line);
}

void DoPost(Context& ctx, const base::HttpRequest& req, base::HttpReply& reply) {
  spdlog::debug("MAIN:POST: CLEN: {}, Path: {} Headers: {}", req.body.size(), req.target,
                req.HeadersText());
  // POST routes match the whole target, query included, and both change stored state, so both pass
  // the cross-site check.
  if (req.target.find("UIsettings") != std::string::npos) {
    if (!RefusedCrossSite(req, reply))
      operator_ui::HandlePostSettings(ctx.operator_host(), req, reply);
    return;
  }
  if (req.target.find("sdlogin") != std::string::npos) {
    if (!RefusedCrossSite(req, reply)) operator_ui::HandleSdLogin(ctx.operator_host(), req, reply);
    return;
  }
  // The body may hold a password posted to the wrong place: only its size is logged.
  spdlog::warn("MAIN:POST: Unsupported command! Path: {} body: ({} bytes)", req.target,
               req.body.size());
  // Any other POST target ends in a bodiless 404 that closes the connection.
  reply.SendResponse(404);
  reply.SendHeader("Connection", "Close");
  reply.EndHeaders();
}

// Methods the server knows but does not offer get a 400 with headers only and no body.
void Refuse(const base::HttpRequest& req, base::HttpReply& reply) {
  spdlog::warn("MAIN:Unsupported Command: do_ {}", req.method);
  spdlog::warn("MAIN: Path: {}\nHeaders:{}", req.target, req.HeadersText());
  reply.SendResponse(400);
  reply.SendHeader("Connection", "Close");
  reply.EndHeaders();
}

}  // namespace

void HandleRequest(Context& ctx, const base::HttpRequest& req, base::HttpReply& reply) {
  const std::string& m = req.method;
  // Method names compare case-sensitively, so a lowercase get falls through to the 501 below.
  if (m == "GET") {
    DoGet(ctx, req, reply);
  } else if (m == "HEAD") {
    DoHead(ctx, req, reply);
  } else if (m == "POST") {
    DoPost(ctx, req, reply);
  } else if (m == "DELETE" || m == "PATCH" || m == "OPTIONS" || m == "PUT") {
    Refuse(req, reply);
  } else {
    reply.SendError(501, "Unsupported method ('" + m + "')");
  }
}

}  // namespace app
