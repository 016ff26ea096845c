// Recorder answers and snapshots on a generated schedule of about 50,000
// airings (60 channels x 21 days) with a program cache of 20,000 programs.
//
// Prints figures first:
//   - one 240-minute window answer (JSON + gzip level 9) as a ratio to
//     zlib level 9 alone on the same body (median over the windows of a run),
//   - a whole 90-window run as a ratio to the sum of those zlib times,
//   - the same two ratios with the answers fetched over loopback from the
//     HTTP server, as a recorder fetches them,
//   - snapshot load time and memory at rest after loading (measured in a
//     fresh process of this program),
// then runs the Google Benchmark cases.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <spdlog/spdlog.h>

#include "base/gzip.hpp"
#include "base/http_server.hpp"
#include "guide/dvr_routes.hpp"
#include "guide/guide_data.hpp"
#include "guide/schedule_windows.hpp"
#include "guide/snapshots.hpp"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Sizes of the generated guide. With the slot lengths below averaging 35 minutes, each channel
// gets about 1440 / 35 ≈ 41 airings a day, so 60 x 21 x 41 ≈ 51,700 airings.
constexpr int kChannels = 60;
constexpr int kDays = 21;
constexpr int kPrograms = 20000;

const base::TimePoint kBase = sys_days(year(2026) / 12 / 1);

// Formats a time point as a UTC ISO-8601 text to the second; fractions are floored away. Flooring
// to days splits the date from the time of day, so kBase + 20 h gives a text ending in
// "T20:00:00Z".
std::string TimeText(base::TimePoint t) {
  const auto s = floor<seconds>(t);
  const auto d = floor<days>(s);
  const year_month_day ymd(d);
  const hh_mm_ss<seconds> hms(s - d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// A description of typical length (200..480 characters), a few accents.
std::string Copy(uint32_t seed) {
  // Words made of syllables: about as repetitive as real descriptions.
  static const char* const kSyl[] = {"ta",  "ren", "mo",  "lis", "ver",        "do",   "ka",
                                     "sel", "ni",  "por", "e",   "an",         "cru",  "bel",
                                     "fa",  "gi",  "hu",  "jo",  "qu\xc3\xa9", "ster", "wil",
                                     "ox",  "ya",  "zan", "th"};
  // Two seeds in three get the "(New) " prefix: any seed with seed % 3 nonzero.
  std::string s = seed % 3 ? "(New) " : "";
  s += fmt::format("\"Episode {}.\"  S{}, E{}. ", seed % 97, seed % 9 + 1, seed % 22 + 1);
  // The goal is 200 plus a value in 0..279. Words are added until the size reaches it, so the last
  // batch can run past it, and the cast line comes on top. The uint32_t multiply wraps, which
  // keeps it deterministic.
  const size_t target = 200 + seed * 7919 % 280;
  // A linear congruential sequence seeded from the seed, so the same program number always yields
  // the same text. MakeSchedule and MakeCache both call Copy with the program number.
  uint32_t x = seed * 2654435761u + 1;
  while (s.size() < target) {
    x = x * 1103515245u + 12345u;
    // Each step adds 1 to 3 syllables, chosen from the top bits of x.
    const int n = 1 + (x >> 28) % 3;
    // Each syllable index comes from a different 5-bit slice of x, taken modulo the 25 syllables.
    for (int i = 0; i < n; ++i) s += kSyl[(x >> (4 + 5 * i)) % std::size(kSyl)];
    // About one word in nine ends a sentence.
    s += (x >> 24) % 9 == 0 ? ". " : " ";
  }
  s += "Cast: Ana L\xc3\xb3pez, John Smith.";
  return s;
}

// Channel c gets SourceId 10000 + c and the number "(2 + c/4).(1 + c%4)". For example, c = 5 gives
// "3.2", and the 60 channels span majors 2 to 16. Order and ParentNetworkId are 1-based, and
// ScheduleId equals SourceId.
std::vector<guide::ChannelRecord> MakeChannels() {
  std::vector<guide::ChannelRecord> list;
  for (int c = 0; c < kChannels; ++c) {
    guide::ChannelRecord r;
    r.SourceId = 10000 + c;
    r.Channel = r.VirtualChannelNumber = fmt::format("{}.{}", 2 + c / 4, 1 + c % 4);
    r.CallLetters = r.DisplayName = fmt::format("W{:03}DT", c);
    r.FullName = fmt::format("W{:03}-DT Station {}", c, c);
    r.SDLineupName = "USA-OTA-53703";
    r.ParentNetworkId = r.Order = c + 1;
    r.ChannelLocation = 14 + c % 36;
    r.ChannelImages.push_back(
        {fmt::format("http://epg.channelmaster.com/sdicons/{}.png", r.Channel), r.SourceId});
    r.ScheduleId = r.SourceId;
    list.push_back(std::move(r));
  }
  return list;
}

guide::ProgramSchedule MakeSchedule(const std::vector<guide::ChannelRecord>& list) {
  // Ten 30-minute and two 60-minute slots; the mean slot is 35 minutes.
  static const int kLengths[] = {30, 30, 60, 30, 30, 30, 60, 30, 30, 30, 30, 30};
  struct Item {
    int64_t start;
    int chan;
    guide::Airing a;
  };
  std::vector<Item> items;
  items.reserve(52000);
  const auto end = kBase + days(kDays);
  for (int c = 0; c < kChannels; ++c) {
    // One AiringChannel per channel, shared by pointer by every airing on it.
    auto ch = std::make_shared<guide::AiringChannel>();
    ch->SourceId = list[c].SourceId;
    ch->ParentNetworkId = list[c].ParentNetworkId;
    ch->Channel = list[c].Channel;
    ch->CallLetters = list[c].CallLetters;
    ch->SourceDisplayName = list[c].DisplayName;
    ch->SourceLongName = list[c].FullName;
    auto t = kBase;
    // Slots are laid back to back until the next start reaches kBase + 21 days, so the last airing
    // may run past that end.
    for (uint32_t k = 0; t < end; ++k) {
      // Program numbers repeat across channels and slots, so 50,000-odd airings draw on at most
      // 20,000 programs.
      const uint32_t prog = (c * 7919u + k * 31u) % kPrograms;
      guide::Airing a;
      // The id's last four digits are k % 50. MakeCache only stores ids ending in 0001, so only
      // slots with k % 50 == 1 match a cached program.
      a.ProgramId = fmt::format("EP{:08}{:04}", prog, k % 50);
      a.ServiceId = 99999;
      a.channel = ch;
      a.Title = prog % 11 ? fmt::format("Program {} Title", prog)
                          : fmt::format("Ni\xc3\xb1os {} del Mar", prog);
      a.Copy = Copy(prog);
      a.AiringTime = TimeText(t);
      // Offsetting by c shifts the slot pattern per channel, so the 60-minute slots don't line up
      // across channels.
      a.Duration = kLengths[(k + c) % std::size(kLengths)];
      a.AiringType = prog % 3 ? "New" : "Unknown";
      a.TVRating = prog % 4 ? "TV-PG" : "None";
      a.EpisodeTitle = fmt::format("\"Episode {}.\"  ", prog % 97);
      a.CC = true;
      a.Stereo = prog % 2;
      a.HD = true;
      a.HDLevel = "1080i";
      // The start in seconds is kept beside the airing for the sort below.
      items.push_back({floor<seconds>(t).time_since_epoch().count(), c, std::move(a)});
      t += minutes(items.back().a.Duration);
    }
  }
  // Orders all channels' airings by start time. The stable sort keeps equal starts in channel
  // order, since items were generated channel by channel.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& x, const Item& y) { return x.start < y.start; });
  std::vector<guide::Airing> airings;
  airings.reserve(items.size());
  for (auto& i : items) airings.push_back(std::move(i.a));
  return guide::ProgramSchedule(std::move(airings));
}

// Builds 20,000 cached programs. The descriptions come from the same Copy(p) as the airings, and
// the short one is its first 100 bytes.
guide::ProgramCache MakeCache() {
  guide::ProgramCache cache;
  for (uint32_t p = 0; p < kPrograms; ++p) {
    nlohmann::json pd = {
        {"programID", fmt::format("EP{:08}0001", p)},
        {"resourceID", std::to_string(100000 + p)},
        {"titles", {{{"title120", fmt::format("Program {} Title", p)}}}},
        {"descriptions",
         {{"description100",
           {{{"descriptionLanguage", "en"}, {"description", Copy(p).substr(0, 100)}}}},
          {"description1000", {{{"descriptionLanguage", "en"}, {"description", Copy(p)}}}}}},
        {"originalAirDate", "2019-09-01"},
        {"genres", {"Drama", "Crime"}},
        {"episodeTitle150", fmt::format("Episode {}", p % 97)},
        {"metadata", {{{"Gracenote", {{"season", p % 9 + 1}, {"episode", p % 22 + 1}}}}}},
        {"cast",
         {{{"billingOrder", "01"},
           {"role", "Actor"},
           {"name", "Ana L\xc3\xb3pez"},
           {"characterName", "Ana"}},
          {{"billingOrder", "02"},
           {"role", "Actor"},
           {"name", "John Smith"},
           {"characterName", "Jack"}},
          {{"billingOrder", "03"},
           {"role", "Actor"},
           {"name", "Mary Jones"},
           {"characterName", "Kate"}}}},
        {"entityType", "Episode"},
        {"showType", "Series"},
        {"md5", fmt::format("{:022x}", p * 2654435761ull)},
    };
    // Keyed by programID, stored with kBase as its time.
    cache.Put(pd["programID"], pd, kBase);
  }
  return cache;
}

// zlib level 9 gzip of a whole buffer: the baseline.
size_t Zlib9(const std::string& in) {
  z_stream zs{};
  // Window bits 15 + 16 make zlib write a gzip header and trailer, as the served answers have.
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound sizes the output so that the single Z_FINISH call below completes in one pass.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Only the compressed size is returned; the output is dropped, since the time is what is
  // measured.
  const size_t n = zs.total_out;
  deflateEnd(&zs);
  return n;
}

template <class F>
double Seconds(F&& f) {
  const auto t0 = steady_clock::now();
  f();
  return duration<double>(steady_clock::now() - t0).count();
}

// Takes the upper middle element: with 5 runs, index 2 is the true median.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// `key` includes the colon, as in "VmRSS:". stol skips the spaces after it and stops at " kB", so
// the value is in kB; -1 when the key is absent.
long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

// The folder holding the three snapshot files, and the guide data they were saved from.
struct Fixture {
  fs::path dir;
  std::shared_ptr<guide::GuideData> gd;
};

// A function-local static, built on first use and shared by every figure and benchmark case.
// Building it once keeps generation time out of the measurements.
Fixture& Data() {
  static Fixture f = [] {
    Fixture x;
    // The process id keeps concurrent runs from sharing a folder.
    x.dir = fs::temp_directory_path() / fmt::format("tovo-guide-bench-{}", ::getpid());
    fs::create_directories(x.dir);
    x.gd = std::make_shared<guide::GuideData>(x.dir);
    auto list = MakeChannels();
    x.gd->SetSchedule(std::make_shared<guide::ProgramSchedule>(MakeSchedule(list)));
    x.gd->SetLastBuiltTime(kBase);
    x.gd->SetChannels(std::make_shared<guide::ServiceList>(std::move(list)));
    base::SaveSnapshot(*x.gd->Channels(), guide::kChannelsSnapshot, x.dir);
    base::SaveSnapshot(*x.gd->Schedule(), guide::kScheduleSnapshot, x.dir);
    // The program cache is only written to disk, never set on gd. It reaches guide data only
    // through a snapshot load.
    base::SaveSnapshot(MakeCache(), guide::kCacheSnapshot, x.dir);
    return x;
  }();
  return f;
}

// Window n starts 4n hours after kBase and lasts 240 minutes, so windows tile without overlap.
// Window 89 ends at hour 360, meaning 90 windows cover the first 15 of the 21 days. Only window 0
// asks for in-progress airings.
guide::WindowQuery Window(int n) {
  guide::WindowQuery q;
  q.startdate = TimeText(kBase + hours(4 * n));
  q.duration = 240;
  q.inprogress = n == 0;
  q.TOR = "Tue 12-01 05:00";
  q.BarkerChan = "3.1";
  return q;
}

// Loads the snapshots in this fresh process and prints the figures.
double CpuSeconds() {
  // The process-wide CPU clock, so time spent in any thread counts.
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Run through exec in a fresh process, so VmRSS before and after reflects loading alone, not the
// generator's memory.
int LoadOnly(const fs::path& dir) {
  spdlog::set_level(spdlog::level::warn);
  const long before = StatusKb("VmRSS:");
  const double cpu0 = CpuSeconds();
  guide::GuideData gd(dir);
  const double secs = Seconds([&] {
    gd.LoadChannelsSnapshot();
    gd.LoadScheduleSnapshots();
  });
  const double cpu = CpuSeconds() - cpu0;
  // Returns freed heap to the system first, so the resident figure is what the loaded data keeps.
  malloc_trim(0);
  const long after = StatusKb("VmRSS:");
  size_t file_bytes = 0;
  // Sums the sizes of every file in the folder, not only the three snapshots.
  for (const auto& e : fs::directory_iterator(dir)) file_bytes += e.file_size();
  std::printf(
      "snapshot load: %.3f s elapsed, %.3f s CPU for %zu airings, %zu programs, %zu "
      "channels, %.1f MB of files (target < 0.5 s)\n",
      secs, cpu, gd.Schedule()->size(), gd.ProgramsCache().size(), gd.Channels()->size(),
      file_bytes / 1048576.0);
  std::printf("  schedule %.1f MB, program cache %.1f MB (estimates)\n",
              gd.Schedule()->ByteSize() / 1048576.0, gd.ProgramsCache().ByteSize() / 1048576.0);
  // The parts: each snapshot read on its own.
  for (int part = 0; part < 3; ++part) {
    // Each snapshot is loaded again on its own and discarded. DoNotOptimize keeps the load from
    // being dropped.
    const double c0 = CpuSeconds();
    if (part == 0)
      benchmark::DoNotOptimize(
          base::LoadSnapshot<guide::ServiceList>(guide::kChannelsSnapshot, dir));
    if (part == 1)
      benchmark::DoNotOptimize(
          base::LoadSnapshot<guide::ProgramSchedule>(guide::kScheduleSnapshot, dir));
    if (part == 2)
      benchmark::DoNotOptimize(base::LoadSnapshot<guide::ProgramCache>(guide::kCacheSnapshot, dir));
    std::printf("  %s: %.3f s CPU\n",
                part == 0   ? "ServicesList"
                : part == 1 ? "ProgramSched"
                            : "ProgramCache",
                CpuSeconds() - c0);
  }
  std::printf(
      "memory at rest after loading: %.1f MB resident (%.1f MB before loading; "
      "target < 64 MB)\n",
      after / 1024.0, before / 1024.0);
  return 0;
}

// One GET over loopback; returns the whole response.
std::string LoopbackGet(uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: guide\r\n\r\n";
    if (::send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
    }
  }
  ::close(fd);
  return out;
}

// The recorder's route served by the real HTTP server on 127.0.0.1: a
// 90-window run as a recorder makes it, each answer timed at the client, and
// zlib level 9 alone on each answer's JSON.
void LoopbackFigures(Fixture& f) {
  // Recorder hooks stubbed out: the lock is always granted, timers do nothing, and the clock is
  // fixed at kBase. The answers therefore match the in-process windows.
  guide::RecorderRouteDeps deps;
  deps.data = f.gd.get();
  deps.settings = [] {
    guide::RecorderSettings s;
    s.BarkerChan = "3.1";
    return s;
  };
  deps.try_resource_lock = [] { return true; };
  deps.set_dvr_build_timer = [](double) {};
  deps.dvr_timer_running = [] { return true; };
  deps.schedule_build_started = [] { return true; };
  deps.now = [] { return kBase; };
  base::HttpServer server;
  base::HttpServerOptions opt;
  opt.address = "127.0.0.1";
  // Port 0 lets the system pick a free port, which server.port() reads back below.
  opt.port = 0;
  std::string error;
  if (!server.Bind(
          opt,
          [&](const base::HttpRequest& req, base::HttpReply& reply) {
            guide::HandleLinearSchedule(req, reply, deps);
          },
          &error)) {
    std::printf("loopback: cannot bind: %s\n", error.c_str());
    return;
  }
  std::thread serving([&] { server.Serve(); });
  const uint16_t port = server.port();

  constexpr int kWindows = 90, kRuns = 5;
  std::vector<std::vector<double>> answer(kWindows), zlib(kWindows);
  bool ok = true;
  // The first failed window ends this run and skips the remaining runs.
  for (int run = 0; run < kRuns && ok; ++run) {
    for (int w = 0; w < kWindows; ++w) {
      const std::string target =
          "/cmepg/linearschedule/99999?startdate=" + TimeText(kBase + hours(4 * w)) +
          "&duration=240" + (w == 0 ? "&inprogress=true" : "");
      std::string resp;
      answer[w].push_back(Seconds([&] { resp = LoopbackGet(port, target); }));
      const size_t head = resp.find("\r\n\r\n");
      // An answer counts only with a 200 status line and a complete head.
      if (resp.rfind("HTTP/1.0 200", 0) != 0 || head == std::string::npos) {
        std::printf("loopback: window %d failed: %.80s\n", w, resp.c_str());
        ok = false;
        break;
      }
      // The baseline compresses the same JSON the server produced, not the gzip bytes.
      const std::string text = base::GunzipDecompress(std::string_view(resp).substr(head + 4));
      zlib[w].push_back(Seconds([&] { benchmark::DoNotOptimize(Zlib9(text)); }));
    }
  }
  // Stop first so Serve returns, then join the thread before closing the server it uses.
  server.RequestStop();
  serving.join();
  server.Close();
  if (!ok) return;
  std::vector<double> ratios, a_med, z_med;
  // The ratio is per window, from the median of that window's runs. For example, 2 ms against 3 ms
  // for zlib gives 0.67.
  for (int w = 0; w < kWindows; ++w) {
    a_med.push_back(Median(answer[w]));
    z_med.push_back(Median(zlib[w]));
    ratios.push_back(a_med.back() / z_med.back());
  }
  // The run figure compares sums of per-window medians, not medians of run totals.
  const double a_sum = std::accumulate(a_med.begin(), a_med.end(), 0.0);
  const double z_sum = std::accumulate(z_med.begin(), z_med.end(), 0.0);
  std::printf(
      "over loopback: window answer median %.2f ms, zlib 9 alone median %.2f ms, median ratio "
      "%.2f (target <= 0.8); 90-window run %.1f ms against %.1f ms, ratio %.2f (target <= 0.8)\n",
      Median(a_med) * 1e3, Median(z_med) * 1e3, Median(ratios), a_sum * 1e3, z_sum * 1e3,
      a_sum / z_sum);
  std::fflush(stdout);
}

// Prints in order: in-process windows, loopback windows, then the snapshot load in a child
// process.
void PrintFigures(const char* self) {
  auto& f = Data();
  spdlog::set_level(spdlog::level::warn);
  const auto sched = f.gd->Schedule();
  std::printf("schedule: %zu airings, %d channels x %d days\n", sched->size(), kChannels, kDays);

  // A 90-window run, five times; per window the answer and zlib alone.
  constexpr int kWindows = 90, kRuns = 5;
  std::vector<std::vector<double>> answer(kWindows), zlib(kWindows);
  size_t body_bytes = 0, gz_bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    for (int w = 0; w < kWindows; ++w) {
      const auto q = Window(w);
      std::string body, text;
      // The timed answer covers both building the JSON and gzip level 9. The zlib baseline is then
      // timed on the same text.
      answer[w].push_back(Seconds([&] {
        text = guide::GetLinearSchedule(*f.gd, sched, q, "192.168.1.20", kBase, 99999);
        body = base::GzipCompress(text, 9);
      }));
      zlib[w].push_back(Seconds([&] { benchmark::DoNotOptimize(Zlib9(text)); }));
      // Sizes come from the first run only, later divided by the 90 windows for averages.
      if (run == 0) body_bytes += text.size(), gz_bytes += body.size();
    }
  }
  std::vector<double> ratios, a_med, z_med;
  for (int w = 0; w < kWindows; ++w) {
    a_med.push_back(Median(answer[w]));
    z_med.push_back(Median(zlib[w]));
    ratios.push_back(a_med.back() / z_med.back());
  }
  const double a_sum = std::accumulate(a_med.begin(), a_med.end(), 0.0);
  const double z_sum = std::accumulate(z_med.begin(), z_med.end(), 0.0);
  std::printf(
      "window answer: median %.2f ms, zlib 9 alone median %.2f ms, median ratio %.2f "
      "(target <= 0.8); body %zu KB -> %zu KB gzip on average\n",
      Median(a_med) * 1e3, Median(z_med) * 1e3, Median(ratios), body_bytes / kWindows / 1024,
      gz_bytes / kWindows / 1024);
  std::printf("90-window run: %.1f ms, sum of zlib 9 alone %.1f ms, ratio %.2f (target <= 0.8)\n",
              a_sum * 1e3, z_sum * 1e3, a_sum / z_sum);
  std::fflush(stdout);

  LoopbackFigures(f);

  // Load time and memory in a fresh process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(self, self, "--load-only", f.dir.c_str(), static_cast<char*>(nullptr));
    // If exec fails, _Exit ends the child without running exit handlers or static destructors
    // copied from the parent.
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void BM_WindowAnswer(benchmark::State& state) {
  auto& f = Data();
  spdlog::set_level(spdlog::level::warn);
  const auto sched = f.gd->Schedule();
  int w = 0;
  // Cycles through the 90 windows so iterations don't repeat one answer.
  for (auto _ : state) {
    const auto text =
        guide::GetLinearSchedule(*f.gd, sched, Window(w), "192.168.1.21", kBase, 99999);
    benchmark::DoNotOptimize(base::GzipCompress(text, 9));
    w = (w + 1) % 90;
  }
}
BENCHMARK(BM_WindowAnswer)->Unit(benchmark::kMillisecond);

void BM_WindowJsonOnly(benchmark::State& state) {
  auto& f = Data();
  spdlog::set_level(spdlog::level::warn);
  const auto sched = f.gd->Schedule();
  int w = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        guide::GetLinearSchedule(*f.gd, sched, Window(w), "192.168.1.22", kBase, 99999));
    w = (w + 1) % 90;
  }
}
BENCHMARK(BM_WindowJsonOnly)->Unit(benchmark::kMillisecond);

void BM_Zlib9Window(benchmark::State& state) {
  auto& f = Data();
  spdlog::set_level(spdlog::level::warn);
  // The answer is built once, outside the loop, so only zlib is timed.
  const auto text =
      guide::GetLinearSchedule(*f.gd, f.gd->Schedule(), Window(5), "10.0.0.1", kBase, 99999);
  for (auto _ : state) benchmark::DoNotOptimize(Zlib9(text));
}
BENCHMARK(BM_Zlib9Window)->Unit(benchmark::kMillisecond);

void BM_SnapshotLoad(benchmark::State& state) {
  auto& f = Data();
  spdlog::set_level(spdlog::level::warn);
  for (auto _ : state) {
    guide::GuideData gd(f.dir);
    gd.LoadChannelsSnapshot();
    gd.LoadScheduleSnapshots();
  }
}
// Fixed at three iterations.
BENCHMARK(BM_SnapshotLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // The child form started by PrintFigures.
  if (argc == 3 && std::strcmp(argv[1], "--load-only") == 0) return LoadOnly(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
    // Leaves the generated snapshots in a folder, for profiling the loads.
    std::error_code ec;
    fs::create_directories(argv[2], ec);
    // Copies the fixture's three files by name, then removes the temporary folder.
    for (const char* n : {"ServicesList.pkl", "ProgramSched.pkl", "ProgramCache.pkl"}) {
      fs::copy_file(Data().dir / n, fs::path(argv[2]) / n, fs::copy_options::overwrite_existing,
                    ec);
    }
    fs::remove_all(Data().dir, ec);
    return ec ? 1 : 0;
  }
  // The figures come before Google Benchmark reads its flags from argv.
  PrintFigures("/proc/self/exe");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The fixture folder lives in the temporary directory and is removed at the end.
  fs::remove_all(Data().dir, ec);
  return 0;
}
