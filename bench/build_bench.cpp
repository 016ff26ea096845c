// A full schedule build from the fake guide-data service, 60 channels x 21
// days (about 50,000 airings and 20,000 programs), answering with no added
// latency. The service runs in a child process, so the figures are those of
// the building process alone:
//   - CPU time of the first build (user + system, getrusage),
//   - peak memory (VmHWM) and memory at rest after it (VmRSS),
//   - CPU time of a second build and the program ids it requests (only what
//     the caching rule leaves to fetch).
// Targets: under 3 s of CPU, peak under 128 MB, at rest under 64 MB.
//
// Then the XMLTV export of that schedule, as the first media server's
// request makes it: CPU time and bytes (plain and gzip) of making it, memory
// at rest with it kept, and answers over loopback from the HTTP server with
// and without gzip (targets: making under 0.5 s of CPU, an answer under 20 ms).
//
//   build_bench [channels days [xmltv-file]]
//   build_bench --program [channels days]
// The second form runs the built program itself against the service instead
// and reports its memory after its build and its first XMLTV answers.
// With a file name, the XMLTV document is also written there, for the
// XMLTV tools (tv_validate_file --dtd-file /usr/share/xmltv/xmltv.dtd FILE).
// With BENCH_SNAPSHOTS_TO=<folder> in the environment, the first build's
// snapshot files are copied there (bench/fixture/ for bench/startup.sh).
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "base/http_server.hpp"
#include "clients/sd_client.hpp"
#include "guide/program_extras.hpp"
#include "guide/schedule_build.hpp"
#include "guide/snapshots.hpp"
#include "guide/xmltv.hpp"
#include "guide/xmltv_routes.hpp"
#include "support/fake_guide_service.hpp"
#include "support/program.hpp"
#include "support/support.hpp"

namespace {

using json = nlohmann::ordered_json;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/<pid>/status in MB ("VmHWM", "VmRSS"); this process's
// by default.
double StatusMB(const std::string& field, const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The head of an answer and the number of bytes of its body.
struct Answer {
  std::string head;
  size_t body = 0;
};

// One GET over loopback. The body is counted, not kept: holding a 47 MB
// plain answer would put the client's memory on the peak this bench reports.
Answer LoopbackGet(uint16_t port, const std::string& target, bool gzip) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Answer out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: tovo\r\n" +
                            (gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
    if (::send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      bool in_head = true;
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        if (!in_head) {
          out.body += static_cast<size_t>(n);
          continue;
        }
        out.head.append(buf, static_cast<size_t>(n));
        if (const size_t end = out.head.find("\r\n\r\n"); end != std::string::npos) {
          out.body = out.head.size() - end - 4;
          out.head.resize(end + 4);
          in_head = false;
        }
      }
    }
  }
  ::close(fd);
  return out;
}

// The XMLTV figures of the schedule in `data`; false when an answer failed.
bool XmltvFigures(guide::GuideData& data, const char* xmltv_file) {
  const auto channels = data.Channels();
  const auto sched = data.Schedule();
  const std::string icons = guide::XmltvIconBase("192.168.1.5", 80);
  // Making it: median of a few, each from nothing.
  std::vector<double> cpu;
  std::shared_ptr<const guide::XmltvDocument> doc;
  for (int i = 0; i < 3; ++i) {
    doc.reset();
    const double c0 = ThreadCpuSeconds();
    doc = guide::MakeXmltvDocument(*channels, *sched, icons, data.dir());
    cpu.push_back(ThreadCpuSeconds() - c0);
    if (!doc) {
      fmt::print("  cannot make the document in {}\n", data.dir().string());
      return false;
    }
  }
  // The writing alone, its pieces counted and dropped.
  size_t written = 0;
  const double w0 = ThreadCpuSeconds();
  guide::WriteXmltv(*channels, *sched, icons,
                    [&](std::string_view piece) { written += piece.size(); });
  const double write_cpu = ThreadCpuSeconds() - w0;
  doc.reset();
  malloc_trim(0);
  const double before = StatusMB("VmRSS");
  doc = data.Xmltv(channels, sched, icons);  // as the first request makes it
  malloc_trim(0);
  const double rest = StatusMB("VmRSS");
  fmt::print("XMLTV export: {} channels, {} programmes\n", doc->counts.channels,
             doc->counts.programmes);
  fmt::print(
      "  making it: CPU {:.3f} s median of 3 (writing the XML alone {:.3f} s)   target < "
      "0.5 s\n",
      Median(cpu), write_cpu);
  fmt::print("  bytes: {:.1f} MB plain, {:.2f} MB gzip (kept on disk){}\n", doc->text.size() / 1e6,
             doc->gz.size() / 1e6,
             written == doc->text.size() ? "" : "  (NOT the size written alone)");
  fmt::print(
      "  memory at rest with it kept (VmRSS) {:.1f} MB (without: {:.1f} MB)  target < 64 MB\n",
      rest, before);
  // VmHWM also counts the document's file pages while they are mapped to be
  // compressed: page cache the system holds anyway, not the program's heap.
  fmt::print("  peak memory so far (VmHWM, with the text's file pages mapped) {:.1f} MB\n",
             StatusMB("VmHWM"));

  if (xmltv_file) {
    std::ofstream out(xmltv_file, std::ios::binary);
    doc->text.ReadEach(1 << 20, [&](std::string_view piece) {
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      return static_cast<bool>(out);
    });
    fmt::print("  written to {}{}\n", xmltv_file, out ? "" : " (FAILED)");
  }

  guide::XmltvRouteDeps deps;
  deps.data = &data;
  deps.server_ip = [] { return std::string("192.168.1.5"); };
  deps.port = 80;
  base::HttpServer server;
  base::HttpServerOptions opt;
  opt.address = "127.0.0.1";
  opt.port = 0;
  std::string error;
  if (!server.Bind(
          opt,
          [&](const base::HttpRequest& req, base::HttpReply& reply) {
            guide::HandleXmltv(req, reply, deps);
          },
          &error)) {
    fmt::print("  loopback: cannot bind: {}\n", error);
    return false;
  }
  std::thread serving([&] { server.Serve(); });
  bool ok = true;
  for (const bool gzip : {true, false}) {
    std::vector<double> wall, cpu_answer;
    size_t bytes = 0;
    for (int i = 0; i < 9 && ok; ++i) {
      const double c0 = CpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      const Answer answer = LoopbackGet(server.port(), "/xmltv.xml", gzip);
      wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      cpu_answer.push_back(CpuSeconds() - c0);
      ok = answer.head.rfind("HTTP/1.0 200", 0) == 0 && answer.head.ends_with("\r\n\r\n");
      bytes = ok ? answer.body : 0;
    }
    if (!ok) break;
    fmt::print(
        "  answer over loopback, {}: {:.2f} MB in {:.1f} ms median of 9 (CPU of server and "
        "client {:.1f} ms)   target < 20 ms\n",
        gzip ? "gzip" : "plain", bytes / 1e6, Median(wall) * 1e3, Median(cpu_answer) * 1e3);
  }
  server.RequestStop();
  serving.join();
  server.Close();
  return ok;
}

// The real program, started in a folder of its own against the service, as
// a household runs it: its memory after its own build of the guide, and
// after its first XMLTV requests.
bool ProgramFigures(const json& info) {
  testsupport::Program p;
  const json settings = {{"TovoDoesDNS", false},
                         {"CheckVersion", false},
                         {"sdApiVersion", info["base"]},
                         {"sdusername", "bench"},
                         {"sdsha1pwd", clients::GetSha1Password("secret")},
                         {"FirstBuildDelay", 1},
                         {"IconType", 3},
                         {"UseMyIcons", false},
                         {"MyLineups", info["lineups"]}};
  p.WriteSettings(settings.dump(2));
  if (!p.Start(testsupport::kProgramArgs)) {
    fmt::print("the program did not start:\n{}\n", p.Output());
    return false;
  }
  const std::string pid = std::to_string(p.pid());
  const auto t0 = std::chrono::steady_clock::now();
  const auto done = [&] {
    const std::string out = p.Output();
    return out.find("LS:BLS: Build Complete at") != std::string::npos ||
           out.find("BUILD FAILED") != std::string::npos;
  };
  while (!done() && std::chrono::steady_clock::now() - t0 < std::chrono::minutes(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (p.Output().find("LS:BLS: Build Complete at") == std::string::npos) {
    fmt::print("the build did not complete:\n{}\n", p.Output());
    p.Stop(SIGINT);
    return false;
  }
  const double build_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the Builder settles
  fmt::print(
      "The program, its own build of {} airings done in {:.1f} s (wall, lineup and schedule)\n",
      info["airings"].get<size_t>(), build_s);
  fmt::print(
      "  memory at rest (VmRSS) {:.1f} MB, peak (VmHWM) {:.1f} MB   targets < 64 / < 128 MB\n",
      StatusMB("VmRSS", pid), StatusMB("VmHWM", pid));
  bool ok = true;
  for (const bool gzip : {true, false, true}) {
    const auto a0 = std::chrono::steady_clock::now();
    const Answer answer = LoopbackGet(static_cast<uint16_t>(p.port()), "/xmltv.xml", gzip);
    const double ms =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - a0).count() * 1e3;
    const bool answered = answer.head.rfind("HTTP/1.0 200", 0) == 0;
    ok = ok && answered;
    fmt::print("  GET /xmltv.xml {}: {:.2f} MB in {:.1f} ms{}\n", gzip ? "gzip" : "plain",
               answer.body / 1e6, ms, answered ? "" : " (FAILED: " + answer.head + ")");
  }
  fmt::print("  memory after the XMLTV requests (VmRSS) {:.1f} MB, peak (VmHWM) {:.1f} MB\n",
             StatusMB("VmRSS", pid), StatusMB("VmHWM", pid));
  return p.Stop(SIGINT) == 0 && ok;
}

// Child: serve until the parent closes its end of `done`.
[[noreturn]] void Serve(int channels, int days, int out_fd, int done_fd) {
  testsupport::FakeGuideOptions o;
  o.channels = channels;
  o.days = days;
  testsupport::FakeGuideService svc(o);
  json info = {{"base", svc.base_url()},
               {"airings", svc.AiringCount()},
               {"programs", svc.ProgramCount()},
               {"lineups", svc.MyLineups()},
               {"stations", json::array()}};
  for (const auto& st : svc.stations()) {
    info["stations"].push_back(
        {{"id", st.station_id}, {"channel", st.channel}, {"call", st.callsign}});
  }
  const std::string text = info.dump() + "\n";
  if (write(out_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
  close(out_fd);
  char c;
  while (read(done_fd, &c, 1) > 0) {
  }
  svc.http().Stop();
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const bool program = argc > 1 && std::string(argv[1]) == "--program";
  if (program) {
    --argc;
    ++argv;
  }
  const int channels = argc > 2 ? std::atoi(argv[1]) : 60;
  const int days = argc > 2 ? std::atoi(argv[2]) : 21;

  int info_pipe[2], done_pipe[2];
  if (pipe(info_pipe) != 0 || pipe(done_pipe) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(info_pipe[0]);
    close(done_pipe[1]);
    Serve(channels, days, info_pipe[1], done_pipe[0]);
  }
  close(info_pipe[1]);
  close(done_pipe[0]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(info_pipe[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(info_pipe[0]);
  const json info = json::parse(text);
  if (program) {
    const bool ok = ProgramFigures(info);
    close(done_pipe[1]);
    waitpid(child, nullptr, 0);
    return ok ? 0 : 1;
  }

  // Log lines are formatted as in the program, then dropped.
  auto logger =
      std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(logger);

  std::string sched_text, cache_text;
  double cpu_build1 = 0, cpu_build2 = 0, peak = 0, rest = 0, rest_before = 0;
  size_t airings = 0, cache_items = 0, requested1 = 0, requested2 = 0;
  int result1 = -1, result2 = -1;
  {
    testsupport::TempDir dir;
    guide::GuideData data(dir.path());
    guide::ServiceList list;
    int order = 1;
    for (const auto& st : info["stations"]) {
      guide::ChannelRecord ch;
      ch.SourceId = std::stoll(st["id"].get<std::string>());
      ch.ScheduleId = ch.SourceId;
      ch.Channel = st["channel"].get<std::string>();
      ch.CallLetters = st["call"].get<std::string>();
      ch.DisplayName = ch.CallLetters;
      ch.Order = order;
      ch.ParentNetworkId = order++;
      list.push_back(std::move(ch));
    }
    base::SaveSnapshot(list, guide::kChannelsSnapshot, dir.path());  // as a list build does
    data.SetChannels(std::make_shared<const guide::ServiceList>(std::move(list)));

    clients::SdClientOptions co;
    co.api_base = info["base"].get<std::string>();
    clients::SdClient client(co);
    client.GetToken("bench", "x", testsupport::FakeGuideService::kToken);

    size_t* requested = &requested1;
    double client_cpu = 0;  // the guide client's share: HTTP and JSON parse
    guide::ScheduleBuildDeps deps;
    deps.data = &data;
    deps.get_schedule = [&](const std::string& s, int n) {
      const double t0 = ThreadCpuSeconds();
      auto r = client.GetStationSchedule(s, n);
      client_cpu += ThreadCpuSeconds() - t0;
      return r;
    };
    deps.get_details = [&](const std::vector<std::string>& ids) {
      *requested += ids.size();
      const double t0 = ThreadCpuSeconds();
      auto r = client.GetProgramDetails(ids);
      client_cpu += ThreadCpuSeconds() - t0;
      return r;
    };
    deps.api_base = [&] { return client.ApiBase(); };
    const json settings = {{"SaveSchedule", 2},
                           {"AppendCast", true},
                           {"PrependEpisode", true},
                           {"MarkAsNew", json::array({json::array({"news", "", true}),
                                                      json::array({"café", "return", false})})}};

    rest_before = StatusMB("VmRSS");
    double c0 = CpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    result1 = guide::BuildSchedule(settings, 99999, deps, "");
    const auto w1 = std::chrono::steady_clock::now();
    cpu_build1 = CpuSeconds() - c0;
    const double client1 = client_cpu;
    peak = StatusMB("VmHWM");
    malloc_trim(0);
    rest = StatusMB("VmRSS");
    airings = data.Schedule()->size();
    const json status = data.BuildRecord().Map();
    sched_text = status["ProgSched"].get<std::string>();
    cache_text = status["ProgCache"].get<std::string>();
    cache_items = data.ProgramsCache().size();

    fmt::print("Schedule build, {} channels x {} days (+ yesterday), service in another process\n",
               channels, days);
    fmt::print("  served: {} airings, {} programs\n", info["airings"].get<size_t>(),
               info["programs"].get<size_t>());
    fmt::print("  first build:  result {}, {} airings, {} programs cached, {} ids requested\n",
               result1, airings, cache_items, requested1);
    fmt::print("  schedule {}, program cache {} (estimates); programs' extras {:.1f} MB of it\n",
               sched_text, cache_text, data.Schedule()->extras().ByteSize() / 1e6);
    fmt::print("  CPU {:.2f} s (wall {:.2f} s)                     target < 3 s\n", cpu_build1,
               std::chrono::duration<double>(w1 - w0).count());
    fmt::print("    of which the guide client (HTTP, JSON parse of the answers) {:.2f} s\n",
               client1);
    fmt::print("  peak memory (VmHWM) {:.1f} MB                    target < 128 MB\n", peak);
    fmt::print("  at rest after the build (VmRSS) {:.1f} MB (before: {:.1f} MB)  target < 64 MB\n",
               rest, rest_before);
    std::fflush(stdout);

    // The snapshots of this build, for the start-up bench (bench/startup.sh).
    if (const char* keep = std::getenv("BENCH_SNAPSHOTS_TO")) {
      std::error_code ec;
      for (const auto name :
           {guide::kChannelsSnapshot, guide::kScheduleSnapshot, guide::kCacheSnapshot}) {
        const auto from = base::SnapshotPath(dir.path(), name);
        std::filesystem::copy_file(from, base::SnapshotPath(keep, name),
                                   std::filesystem::copy_options::overwrite_existing, ec);
        fmt::print("  {} copied to {}{}\n", from.filename().string(), keep,
                   ec ? " (FAILED: " + ec.message() + ")" : "");
      }
    }

    const bool xmltv_ok = XmltvFigures(data, argc > 3 ? argv[3] : nullptr);

    const double peak_before2 = StatusMB("VmHWM");
    // The peak starts again from here (Linux: "5" to clear_refs resets VmHWM).
    const bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
    requested = &requested2;
    c0 = CpuSeconds();
    result2 = guide::BuildSchedule(settings, 99999, deps, "");
    cpu_build2 = CpuSeconds() - c0;
    fmt::print("Second build: result {}, CPU {:.2f} s, {} ids requested\n", result2, cpu_build2,
               requested2);
    fmt::print(
        "  peak memory during it, the first schedule still served {:.1f} MB{}  target < 128 MB\n",
        StatusMB("VmHWM"), reset ? "" : " (peak NOT reset: over everything so far)");
    fmt::print("  peak before it, over the first build and the export {:.1f} MB\n", peak_before2);
    if (!xmltv_ok) result2 = -1;
  }
  close(done_pipe[1]);
  int status = 0;
  waitpid(child, &status, 0);
  return result1 == 0 && result2 == 0 ? 0 : 1;
}
