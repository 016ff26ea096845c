/*
 * Runs the program from launch to exit. Main parses the command line, then takes a fixed series of
 * steps: working folder, settings load and upgrade, alert mails, port choice, file logging,
 * network discovery, listen address, services, serve loop and shutdown. Startup carries what the
 * early steps learn to the later ones. A step that must end the program returns an exit code: 0
 * for help or update-only, 1 when the log or listen address fails, 2 for bad arguments, malformed
 * settings or no network, and 5 when serving fails. The file log exists only after StartLogging,
 * so the steps before it report through Print.
 */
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
#include "app/serve_loop.hpp"
#include "base/logging.hpp"
#include "base/network.hpp"
#include "dns/ip_text.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

// Console output before (and beside) the log.
template <typename... Args>
void Print(fmt::format_string<Args...> f, Args&&... args) {
  // Appends a newline and flushes, so each console line appears at once even when stdout is a
  // pipe.
  fmt::print(f, std::forward<Args>(args)...);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The folders are made relative to the current directory, which PrepareFolder has just moved to
// the program folder. Failures are held in ec and do not stop start-up.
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
  // PTRDIFF_MAX bounds object sizes, so a value above 2^32 means a 64-bit build; there it prints
  // 0x7fffffffffffffff and True.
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
  // BOOST_VERSION is major*100000 + minor*100 + patch, so 107400 would print 1.74.
  spdlog::info("MAIN: Server Tovo/1.40 on Boost.Beast {}.{}, protocol HTTP/1.0",
               BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000);
}

// What start-up learnt that later steps need.
struct Startup {
  // These defaults stand until LoadSettings and StartLogging fill the fields in.
  base::SettingsStore::Load settings_load = base::SettingsStore::Load::kLoaded;
  std::string settings_path;
  int64_t log_level = 20;
  std::optional<std::string> found_ip;  // this computer's address, when found
};

// Working folder and icon folders.
void PrepareFolder(const CommandLine& args) {
  Print("\nTovo Starting.  No logging until config file loaded...");
  Print("Command line args: {}", args.Describe());
  std::error_code ec;
  Print("Tovo Working Directory on launch: {}", fs::current_path(ec).string());
  // Moves to the program's folder so that relative paths resolve there. If the move fails, the
  // error is ignored and the launch folder stays current.
  fs::current_path(base::ProgramDir(), ec);
  MakeIconFolders();
}

// Loads (or creates) the settings and brings them up to this version. An
// exit code when the program must end here.
std::optional<int> LoadSettings(Context& ctx, Startup& st) {
  // A malformed file makes Main exit with 2 before anything is written, so the file on disk is
  // left as it was.
  const auto load = ctx.settings.LoadOrCreate();
  st.settings_load = load.kind;
  st.settings_path = ctx.settings.file().string();
  if (load.kind == base::SettingsStore::Load::kMalformed) {
    Print("An exception of type {} occurred. Arguments:\n('{}',)", load.error_type,
          load.error_text);
    Print(
        "If you edited tovo.json, possible syntax error (comma or quote?) - use backups "
        "tovo1-5.json?");
    return 2;
  }
  if (load.kind == base::SettingsStore::Load::kCreated) {
    Print("Config file {} not found, creating...", st.settings_path);
  }
  // The version is stamped on every start, before the upgrade runs.
  ctx.settings.Set("Tovo_Version", base::kTovoVersion);
  // The settings are saved only when the upgrade changed something. A failed save is printed, and
  // start-up goes on.
  const bool dirty = ctx.settings.Update([](Json& doc) { return base::UpgradeConfigFile(doc); });
  if (dirty) {
    Print("User Settings updated to current version.  Saving...");
    std::string err;
    if (!ctx.settings.Save(&err)) Print("Could not save {}: {}", st.settings_path, err);
  } else if (ctx.args.update) {
    Print("User Settings are up-to-date...");
  }
  // With -u the program exits with 0 after the upgrade, whether or not anything changed.
  if (ctx.args.update) {
    Print("Exit(0) due to Update Exit flag... ");
    return 0;
  }
  return std::nullopt;
}

// The web port and the lineup check, from the settings and the command line.
void ChoosePort(Context& ctx) {
  // An IDE_Port between 1 and 65535 overrides the command line unless -f is given. With IDE_Port
  // 8080, "tovo 5004" serves on 8080 but "tovo -f 5004" serves on 5004.
  ctx.port = ctx.args.port;
  const int64_t ide_port = ctx.settings.GetInt("IDE_Port");
  if (!ctx.args.force && ide_port > 0 && ide_port < 65536) {
    ctx.port = static_cast<int>(ide_port);
    Print("IDE_Port Over-ride: {}", ctx.port);
  }
  // The lineup check is skipped when either the setting is off or -v is given.
  ctx.verify_lineups = ctx.settings.GetBool("VerifyLineups") && !ctx.args.noverify;
}

// The log file, then the start banners. False when the log cannot be written.
bool StartLogging(Context& ctx, Startup& st) {
  // Only port 80 uses the LoggingFile setting. Any other port gets its own file, e.g.
  // tovolog5004.txt for 5004, so ChoosePort must run first.
  const fs::path log_file = ctx.port == 80 ? base::TovoPath(ctx.settings.GetString("LoggingFile"))
                                           : base::TovoPath(fmt::format("tovolog{}.txt", ctx.port));
  // -l overrides LoggingLevel. Because zero counts as not given, "-l 0" falls back to the setting.
  st.log_level = ctx.args.loglevel ? *ctx.args.loglevel : ctx.settings.GetInt("LoggingLevel");
  std::string log_err;
  if (!base::InitFileLogging(log_file, st.log_level,
                             static_cast<uint64_t>(ctx.settings.GetInt("LogFileBytes")),
                             static_cast<int>(ctx.settings.GetInt("LogFileCount")), &log_err)) {
    Print("\nError - could not open log file. Insufficient permissions.");
    Print("Start Tovo as a user who may write {} (or with administrator rights).",
          log_file.string());
    return false;
  }
  Print("Logging to file: {}", log_file.string());
  Print("Logging Level is {}", st.log_level);

  // The start time is reset here, so uptime counts from the first log line rather than from when
  // the Context was built.
  ctx.start_time = base::Clock::now();
  std::error_code ec;
  spdlog::critical("MAIN: Tovo started at {}",
                   base::LocalTimeStr(ctx.start_time, false, true, true, false).text);
  spdlog::critical("MAIN: Logging Level is {}", st.log_level);
  spdlog::critical("MAIN: Tovo Version {}", ctx.settings.GetString("Tovo_Version"));
  spdlog::critical("MAIN: Current Working Directory {}", fs::current_path(ec).string());
  if (st.settings_load == base::SettingsStore::Load::kCreated) {
    spdlog::warn("MAIN: Config file {} not found, created!", st.settings_path);
  }
  LogPlatform();
  return true;
}

// This computer's address, waiting for the network as the settings say. An
// exit code when there is none and the command line does not let us go on.
std::optional<int> FindNetwork(Context& ctx, Startup& st) {
  // -w overrides NetworkWait, and a negative wait is treated as zero.
  const int64_t wait = ctx.args.waitnet ? *ctx.args.waitnet : ctx.settings.GetInt("NetworkWait");
  spdlog::info("MAIN: Checking Network.  Waiting up to {}s for Network ready...", wait);
  st.found_ip = base::WaitForNetwork(static_cast<int>(std::max<int64_t>(wait, 0)));
  spdlog::info("MAIN: Tovo Discovered IP = {}", st.found_ip ? *st.found_ip : "None");
  // With no address, the program exits with 2 and the usage line unless -i is given; with -i,
  // Tovo_IP is stored as null.
  if (!st.found_ip) {
    spdlog::warn("MAIN: Computer does not appear to have an Ethernet connection.");
    if (!ctx.args.ignore) {
      std::fprintf(stderr, "%s\ntovo: error: Fix network connection and retry.\n",
                   UsageLine().c_str());
      return 2;
    }
  }
  // Tovo_IP is rewritten on every start. StartServices reads it later to decide whether the first
  // build can run.
  ctx.settings.Set("Tovo_IP", st.found_ip ? Json(*st.found_ip) : Json(nullptr));
  return std::nullopt;
}

// The address to listen on; false when it is not an address.
bool ChooseListenAddress(Context& ctx, const Startup& st) {
  // -s overrides Server_IP. An address that fails validation makes Main return 1.
  std::string server_ip = ctx.settings.GetString("Server_IP");
  if (ctx.args.server_ip) {
    server_ip = *ctx.args.server_ip;
    spdlog::info("MAIN: Server_IP Command line Override: {}", server_ip);
  }
  if (!dns::ValidateIpAddress(server_ip)) {
    spdlog::critical("MAIN: *** Server_IP({}) Validation Error! *** ", server_ip);
    return false;
  }
  if (server_ip != "0.0.0.0") {
    ctx.settings.Set("Tovo_IP", server_ip);
    if (!st.found_ip || server_ip != *st.found_ip) {
      spdlog::warn("MAIN: *** Server_IP({}) does not match discovered IP({}) *** ", server_ip,
                   st.found_ip ? *st.found_ip : "None");
    }
  }
  ctx.server_ip = server_ip;
  return true;
}

// Stops the services and saves the recorders' states and the settings.
void Shutdown(Context& ctx) {
  spdlog::critical("\nMAIN: Shutting down threads and saving environment.");
  // The services stop first, then the recorder states are copied into the settings, so that the
  // single save below writes both.
  ctx.StopServices();
  spdlog::info("MAIN: Saving DVR_States...");
  ctx.SaveDvrStates();
  spdlog::critical("MAIN: Saving User Settings...");
  std::string save_err;
  if (!ctx.settings.Save(&save_err)) spdlog::warn("MAIN: Could not save settings: {}", save_err);
  spdlog::critical("MAIN: Tovo done at {}.\n",
                   base::LocalTimeStr(base::Clock::now(), false, true, true, false).text);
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
  PrepareFolder(parsed.args);

  // The Context is built after PrepareFolder. args is copied in before LoadSettings, which reads
  // ctx.args.update.
  Context ctx(base::TovoPath(base::kSettingsFile));
  ctx.args = parsed.args;
  Startup st;
  if (auto exit_code = LoadSettings(ctx, st)) return *exit_code;
  // Alert mails are set up from the settings as stored.
  ctx.alerts().Initialize(ctx.settings.Snapshot());
  ChoosePort(ctx);
  // This order matters: ChoosePort fixes the port that names the log file.
  if (!StartLogging(ctx, st)) return 1;
  if (auto exit_code = FindNetwork(ctx, st)) return *exit_code;
  if (!ChooseListenAddress(ctx, st)) return 1;

  ctx.StartServices();
  // When serving fails, the services are stopped but the settings are not saved, and the program
  // exits with 5.
  if (!ServeUntilStopped(ctx, st.found_ip)) {
    ctx.StopServices();
    return 5;
  }
  Shutdown(ctx);
  // Everything is saved. Threads still busy (a timer build waiting on the
  // guide-data service, a request thread) end with the process, as daemon
  // threads do, instead of holding up the exit.
  spdlog::shutdown();
  // std::_Exit runs no destructors, including the Context's, and flushes no stdio buffers, so the
  // log and both streams are closed and flushed by hand first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace app
