/*
 * Runs the web server until a signal or a stop without a restart. Each pass of the loop binds a
 * fresh HttpServer, then publishes its stop function and bound state on ctx.web. It serves and
 * then tears the server down. The loop binds again only while TakeRestartRequest reports a pending
 * request, and RequestFirstBind arms the first pass. The threading and logging settings are read
 * once, before the first bind, and hold across every restart.
 */
#include "app/serve_loop.hpp"

#include <spdlog/spdlog.h>

#include "app/context.hpp"
#include "app/request_router.hpp"
#include "base/http_server.hpp"
#include "base/util.hpp"

namespace app {

bool ServeUntilStopped(Context& ctx, const std::optional<std::string>& found_ip) {
  const bool threaded = ctx.settings.GetBool("ThreadedHTTP");
  const bool log_requests = ctx.settings.GetBool("LogHttpReq");
  ctx.SetWebServerRestartTime(base::LocalTimeStr(ctx.start_time, true).text);
  // The Builder's restart stops the server in force through its stop hook;
  // the loop then binds a new one.
  ctx.web.RequestFirstBind();
  while (ctx.web.TakeRestartRequest()) {
    base::HttpServer server;
    base::HttpServerOptions opt;
    opt.address = ctx.server_ip;
    opt.port = static_cast<uint16_t>(ctx.port);
    opt.threaded = threaded;
    // Only a single-threaded server calls the poll hook, between requests and on its timer; a
    // threaded one never does.
    if (!threaded) opt.poll_hook = [&ctx] { ctx.PollHook(); };
    opt.log_requests = [log_requests] { return log_requests; };
    spdlog::info("MAIN: {} Webserver binding to IP={}:{}",
                 threaded ? "Threaded" : "Single-threaded", ctx.server_ip, ctx.port);
    std::string bind_err;
    // A failed bind ends the loop outright, on the first pass or after a restart.
    if (!server.Bind(
            opt,
            [&ctx](const base::HttpRequest& r, base::HttpReply& w) { HandleRequest(ctx, r, w); },
            &bind_err)) {
      spdlog::warn("MAIN: Could not bind Webserver to port {}. Another Tovo or Process runninng?",
                   ctx.port);
      spdlog::warn("  Ports below 1024 need administrator rights: try 'sudo ./tovo'");
      spdlog::warn("  On Linux try 'sudo lsof -i :{}' to get Process ID #", ctx.port);
      spdlog::warn("  Or start with '-s {}' to listen on this computer's own address only",
                   found_ip ? *found_ip : "<your IP>");
      spdlog::warn("  On Windows, check firewall.  Allow Tovo full access on ports 53 & 80");
      return false;
    }
    // The stop hook lets another thread end Serve. It is cleared after Serve returns and before
    // the server goes out of scope.
    ctx.web.SetStopHook(server.StopFunction());
    ctx.web.SetBound(true);
    spdlog::info("MAIN: Waiting for DVR+ requests on Port {}!\n", ctx.port);
    // Wakes anyone waiting for the server to be bound again.
    ctx.web.ResetEvent().Set();
    const bool interrupted = server.Serve() == base::HttpServer::StopReason::kInterrupt;
    if (interrupted) spdlog::info("MAIN: Ctrl-C Keyboard Interrupt. Webserver stopped!\n");
    ctx.web.SetStopHook(nullptr);
    ctx.web.SetBound(false);
    server.Close();
    // Ctrl-C or SIGTERM ends the program even when a restart was asked for.
    if (interrupted) break;
    if (ctx.web.RestartRequested()) {
      spdlog::info("\n******** MAIN: Restarting WebServer ********");
      ctx.SetWebServerRestartTime(base::LocalTimeStr(base::Clock::now(), true).text);
      ctx.alerts().Send("Tovo WebServer not Responding!  Restarting...\r\n .", ": Webserver");
    }
  }
  // True for every end other than a failed bind.
  return true;
}

}  // namespace app
