#include "app/program.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/version.hpp>

#include "app/context.hpp"
#include "app/request_router.hpp"
#include "base/http_server.hpp"
#include "base/logging.hpp"
#include "base/network.hpp"
#include "dns/ip_text.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

// Console output before (and beside) the log.
template <typename... Args>
void Print(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(f, std::forward<Args>(args)...);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void MakeIconFolders() {
  for (const char* name : {"myicons", "cmicons", "sdicons"}) {
    std::error_code ec;
    if (fs::exists(name, ec)) continue;
    Print("Folder '{}' does not exist.  Creating...", name);
    fs::create_directory(name, ec);
    ::chmod(name, 0777);
  }
}

void LogPlatform() {
  spdlog::info("MAIN: Platform Info");
  struct utsname u {};
  if (::uname(&u) != 0) {
    spdlog::warn("  Platform library not available");
    return;
  }
  const auto max_size = static_cast<unsigned long long>(PTRDIFF_MAX);
  spdlog::info("  MaxSize({:#x}), Is64-bit({})", max_size,
               max_size > 4294967296ULL ? "True" : "False");
  spdlog::info("  Achritec: ('{}bit', 'ELF')", sizeof(void*) * 8);
  spdlog::info("  System  : {}", u.sysname);
  spdlog::info("  Machine : {}", u.machine);
  spdlog::info("  Platform: {}-{}-{}", u.sysname, u.release, u.machine);
  spdlog::info("  Runtime : GCC {}.{}.{}, C++ {}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__,
               __cplusplus);
  spdlog::info("  Version : Tovo {}", base::kTovoVersion);
  spdlog::info("MAIN: Server Tovo/1.40 on Boost.Beast {}.{}, protocol HTTP/1.0",
               BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000);
}

}  // namespace

int Main(int argc, char** argv) {
  base::InitConsoleLogging();
  std::vector<std::string> argv_list(argv, argv + argc);
  const ParseOutcome parsed = ParseCommandLine(argv_list);
  if (parsed.kind == ParseOutcome::kHelp) {
    std::fputs(parsed.text.c_str(), stdout);
    return 0;
  }
  if (parsed.kind == ParseOutcome::kError) {
    std::fputs(parsed.text.c_str(), stderr);
    return 2;
  }
  const CommandLine& args = parsed.args;

  // 1-3: banner, working folder, icon folders.
  Print("\nTovo Starting.  No logging until config file loaded...");
  Print("Command line args: {}", args.Describe());
  std::error_code ec;
  Print("Tovo Working Directory on launch: {}", fs::current_path(ec).string());
  fs::current_path(base::ProgramDir(), ec);
  MakeIconFolders();

  // 4-5: settings.
  Context ctx(base::TovoPath(base::kSettingsFile));
  ctx.args = args;
  const auto load = ctx.settings.LoadOrCreate();
  const std::string cfg_path = ctx.settings.file().string();
  if (load.kind == base::SettingsStore::Load::kMalformed) {
    Print("An exception of type {} occurred. Arguments:\n('{}',)", load.error_type,
          load.error_text);
    Print(
        "If you edited tovo.json, possible syntax error (comma or quote?) - use backups "
        "tovo1-5.json?");
    return 2;
  }
  if (load.kind == base::SettingsStore::Load::kCreated) {
    Print("Config file {} not found, creating...", cfg_path);
  }
  ctx.settings.Set("Tovo_Version", base::kTovoVersion);
  const bool dirty = ctx.settings.Update([](Json& doc) { return base::UpgradeConfigFile(doc); });
  if (dirty) {
    Print("User Settings updated to current version.  Saving...");
    std::string err;
    if (!ctx.settings.Save(&err)) Print("Could not save {}: {}", cfg_path, err);
  } else if (args.update) {
    Print("User Settings are up-to-date...");
  }
  if (args.update) {
    Print("Exit(0) due to Update Exit flag... ");
    return 0;
  }

  // 6: alert mail set-up (taken from the settings as stored).
  ctx.alerts().Initialize(ctx.settings.Snapshot());

  // 7-8: port and lineup verification.
  ctx.port = args.port;
  const int64_t ide_port = ctx.settings.GetInt("IDE_Port");
  if (!args.force && ide_port > 0 && ide_port < 65536) {
    ctx.port = static_cast<int>(ide_port);
    Print("IDE_Port Over-ride: {}", ctx.port);
  }
  ctx.verify_lineups = ctx.settings.GetBool("VerifyLineups") && !args.noverify;

  // 9: logging.
  const fs::path log_file = ctx.port == 80 ? base::TovoPath(ctx.settings.GetString("LoggingFile"))
                                           : base::TovoPath(fmt::format("tovolog{}.txt", ctx.port));
  const int64_t level = args.loglevel ? *args.loglevel : ctx.settings.GetInt("LoggingLevel");
  std::string log_err;
  if (!base::InitFileLogging(log_file, level,
                             static_cast<uint64_t>(ctx.settings.GetInt("LogFileBytes")),
                             static_cast<int>(ctx.settings.GetInt("LogFileCount")), &log_err)) {
    Print("\nError - could not open log file. Insufficient permissions.");
    Print("Start Tovo as a user who may write {} (or with administrator rights).",
          log_file.string());
    return 1;
  }
  Print("Logging to file: {}", log_file.string());
  Print("Logging Level is {}", level);

  // 10-11: banners and platform.
  ctx.start_time = base::Clock::now();
  spdlog::critical("MAIN: Tovo started at {}",
                   base::LocalTimeStr(ctx.start_time, false, true, true, false).text);
  spdlog::critical("MAIN: Logging Level is {}", level);
  spdlog::critical("MAIN: Tovo Version {}", ctx.settings.GetString("Tovo_Version"));
  spdlog::critical("MAIN: Current Working Directory {}", fs::current_path(ec).string());
  if (load.kind == base::SettingsStore::Load::kCreated) {
    spdlog::warn("MAIN: Config file {} not found, created!", cfg_path);
  }
  LogPlatform();

  // 12: network.
  const int64_t wait = args.waitnet ? *args.waitnet : ctx.settings.GetInt("NetworkWait");
  spdlog::info("MAIN: Checking Network.  Waiting up to {}s for Network ready...", wait);
  const std::optional<std::string> found =
      base::WaitForNetwork(static_cast<int>(std::max<int64_t>(wait, 0)));
  spdlog::info("MAIN: Tovo Discovered IP = {}", found ? *found : "None");
  if (!found) {
    spdlog::warn("MAIN: Computer does not appear to have an Ethernet connection.");
    if (!args.ignore) {
      std::fprintf(stderr, "%s\ntovo: error: Fix network connection and retry.\n",
                   UsageLine().c_str());
      return 2;
    }
  }
  ctx.settings.Set("Tovo_IP", found ? Json(*found) : Json(nullptr));

  // 13: listen address.
  std::string server_ip = ctx.settings.GetString("Server_IP");
  if (args.server_ip) {
    server_ip = *args.server_ip;
    spdlog::info("MAIN: Server_IP Command line Override: {}", server_ip);
  }
  if (!dns::ValidateIpAddress(server_ip)) {
    spdlog::critical("MAIN: *** Server_IP({}) Validation Error! *** ", server_ip);
    return 1;
  }
  if (server_ip != "0.0.0.0") {
    ctx.settings.Set("Tovo_IP", server_ip);
    if (!found || server_ip != *found) {
      spdlog::warn("MAIN: *** Server_IP({}) does not match discovered IP({}) *** ", server_ip,
                   found ? *found : "None");
    }
  }
  ctx.server_ip = server_ip;

  // 14-21 and the serve loop.
  ctx.StartServices();
  const bool threaded = ctx.settings.GetBool("ThreadedHTTP");
  const bool log_requests = ctx.settings.GetBool("LogHttpReq");
  ctx.SetWebServerRestartTime(base::LocalTimeStr(ctx.start_time, true).text);
  // The Builder's restart interrupts the loop the way Ctrl-C would; doing it
  // through the stop request means a signal can never arrive between two
  // servers, where it would end the program instead.
  ctx.web.SetInterruptHook([&ctx] { ctx.web.RequestStop(); });
  ctx.web.SetRestartRequest(true);
  while (ctx.web.RestartRequested()) {
    ctx.web.SetRestartRequest(false);
    ctx.web.ClearStop();
    base::HttpServer server;
    base::HttpServerOptions opt;
    opt.address = server_ip;
    opt.port = static_cast<uint16_t>(ctx.port);
    opt.threaded = threaded;
    if (!threaded) opt.poll_hook = [&ctx] { ctx.PollHook(); };
    opt.log_requests = [log_requests] { return log_requests; };
    spdlog::info("MAIN: {} Webserver binding to IP={}:{}",
                 threaded ? "Threaded" : "Single-threaded", server_ip, ctx.port);
    std::string bind_err;
    if (!server.Bind(
            opt,
            [&ctx](const base::HttpRequest& r, base::HttpReply& w) { HandleRequest(ctx, r, w); },
            &bind_err)) {
      spdlog::warn("MAIN: Could not bind Webserver to port {}. Another Tovo or Process runninng?",
                   ctx.port);
      spdlog::warn("  Ports below 1024 need administrator rights: try 'sudo ./tovo'");
      spdlog::warn("  On Linux try 'sudo lsof -i :{}' to get Process ID #", ctx.port);
      spdlog::warn("  Or start with '-s {}' to listen on this computer's own address only",
                   found ? *found : "<your IP>");
      spdlog::warn("  On Windows, check firewall.  Allow Tovo full access on ports 53 & 80");
      ctx.StopServices();
      return 5;
    }
    ctx.web.SetStopHook(server.StopFunction());
    ctx.web.SetBound(true);
    spdlog::info("MAIN: Waiting for DVR+ requests on Port {}!\n", ctx.port);
    ctx.web.ResetEvent().Set();
    if (server.Serve() == base::HttpServer::StopReason::kInterrupt) {
      spdlog::info("MAIN: Ctrl-C Keyboard Interrupt. Webserver stopped!\n");
    }
    ctx.web.SetStopHook(nullptr);
    ctx.web.SetBound(false);
    server.Close();
    if (ctx.web.RestartRequested()) {
      spdlog::info("\n******** MAIN: Restarting WebServer ********");
      ctx.SetWebServerRestartTime(base::LocalTimeStr(base::Clock::now(), true).text);
      ctx.alerts().Send("Tovo WebServer not Responding!  Restarting...\r\n .", ": Webserver");
    }
  }

  // Shutdown.
  spdlog::critical("\nMAIN: Shutting down threads and saving environment.");
  ctx.StopServices();
  spdlog::info("MAIN: Saving DVR_States...");
  ctx.SaveDvrStates();
  spdlog::critical("MAIN: Saving User Settings...");
  std::string save_err;
  if (!ctx.settings.Save(&save_err)) spdlog::warn("MAIN: Could not save settings: {}", save_err);
  spdlog::critical("MAIN: Tovo done at {}.\n",
                   base::LocalTimeStr(base::Clock::now(), false, true, true, false).text);
  // Everything is saved. Threads still busy (a timer build waiting on the
  // guide-data service, a request thread) end with the process, as daemon
  // threads do, instead of holding up the exit.
  spdlog::shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace app
