/*
 * Routes each HTTP request by method. GET first tests the path for several route words in a fixed
 * order, and the first match wins; any other GET path is served as a static file from the program
 * directory. HEAD always goes to the static-file path with the head flag set. POST always answers
 * 404. DELETE, PATCH, OPTIONS and PUT answer 400, and any other method answers 501 through
 * SendError.
 */
#include "host/request_router.hpp"

#include <spdlog/spdlog.h>

#include "guide/dvr_routes.hpp"
#include "host/context.hpp"
#include "host/static_files.hpp"
#include "host/util.hpp"

namespace tovonc {

namespace {

void StaticGet(const HttpRequest& req, HttpReply& reply, const std::string& when, bool head) {
  spdlog::info("MAIN:GET: File ({}) from {} {}", req.path, req.ClientText(), when);
  // The close flag is set before the file is served, so the connection ends after this reply.
  reply.SetCloseFlag();
  ServeStaticFile(req, reply, ut::ProgramDir(), head);
}

// Switches the name service on or off.
void ToggleDns(Context& ctx, HttpReply& reply) {
  // The toggle follows whether the name-service thread is alive, not the stored flag; the flag is
  // then written to match the new state.
  if (!ctx.dns.TovoDnsAlive()) {
    ctx.settings.Set("TovoDoesDNS", true);
    spdlog::info("MAIN:toggledns: Starting DNS...");
    ctx.StartDns();
  } else {
    ctx.settings.Set("TovoDoesDNS", false);
    spdlog::info("MAIN:toggledns: Stopping DNS - waiting for thread to end...");
    ctx.StopDns();
    spdlog::info("MAIN:UIsettings: DNS Stopped... Alive={}",
                 ctx.dns.TovoDnsAlive() ? "True" : "False");
  }
  // The answer is a bare 200 with no body; the caller sees the outcome by re-reading the status.
  reply.SendResponse(200);
  reply.EndHeaders();
}

void DoGet(Context& ctx, const HttpRequest& req, HttpReply& reply) {
  // A word matches anywhere in the path, so a path holding two route words goes to whichever is
  // tested first below.
  const auto contains = [&](const char* word) { return req.path.find(word) != std::string::npos; };
  // The first test that holds decides.
  if (contains("toggledns")) {
    ToggleDns(ctx, reply);
  } else if (contains("postalcode")) {
    HandlePostalCode(req, reply, ctx.RecorderDeps());
  } else if (contains("servicedetails")) {
    HandleServiceDetails(req, reply, ctx.RecorderDeps());
  } else if (contains("linearschedule")) {
    HandleLinearSchedule(req, reply, ctx.RecorderDeps());
  } else {
    // The operator's pages and the channel icons.
    StaticGet(req, reply, ut::LocalTimeStr(ut::Clock::now(), true).text, false);
  }
  // This is logged after the reply has been written, whichever branch ran.
  spdlog::debug("MAIN:do_GET Path: {}\nHeaders:\n{}RequestLine:{}\nMAIN:do_GET:Done.", req.target,
                req.HeadersText(), req.request_line);
}

void DoHead(const HttpRequest& req, HttpReply& reply) {
  spdlog::info("MAIN:do_Head. Passing to parent.");
  StaticGet(req, reply, ut::LocalTimeStr(ut::Clock::now(), true).text, true);
  spdlog::debug("MAIN:do_HEAD Path: {}\nHeaders:\n{}RequestLine:{}\nMAIN:do_HEAD:Done.", req.target,
                req.HeadersText(), req.request_line);
}

void DoPost(Context& ctx, const HttpRequest& req, HttpReply& reply) {
  (void)ctx;
  spdlog::debug("MAIN:POST: CLEN: {}, Path: {} Headers: {}", req.body.size(), req.target,
                req.HeadersText());
  spdlog::warn("MAIN:POST: Unsupported command! Path: {} body: {}", req.target, req.body);
  // Every POST is refused, whatever its path or body.
  reply.SendResponse(404);
  reply.SendHeader("Connection", "Close");
  reply.EndHeaders();
}

void Refuse(const HttpRequest& req, HttpReply& reply) {
  spdlog::warn("MAIN:Unsupported Command: do_ {}", req.method);
  spdlog::warn("MAIN: Path: {}\nHeaders:{}", req.target, req.HeadersText());
  reply.SendResponse(400);
  reply.SendHeader("Connection", "Close");
  reply.EndHeaders();
}

}  // namespace

void HandleRequest(Context& ctx, const HttpRequest& req, HttpReply& reply) {
  const std::string& m = req.method;
  if (m == "GET") {
    DoGet(ctx, req, reply);
  } else if (m == "HEAD") {
    DoHead(req, reply);
  } else if (m == "POST") {
    DoPost(ctx, req, reply);
  } else if (m == "DELETE" || m == "PATCH" || m == "OPTIONS" || m == "PUT") {
    Refuse(req, reply);
  } else {
    // The method text is placed in the error message just as it was received.
    reply.SendError(501, "Unsupported method ('" + m + "')");
  }
}

}  // namespace tovonc
