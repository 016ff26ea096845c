// The operator's search page over a schedule of about 50,000 airings
// (60 channels x 21 days, one airing every 36 minutes per channel), the
// guide grid's window over the same schedule, and the status report.
// Targets: a search page under 20 ms; a 3-hour grid window under 10 ms.
//
//   operator_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/gzip.hpp"
#include "guide/dvr_state.hpp"
#include "guide/guide_data.hpp"
#include "guide/icons.hpp"
#include "operator_ui/guide_grid.hpp"
#include "operator_ui/json_reply.hpp"
#include "operator_ui/search_pages.hpp"
#include "operator_ui/status_report.hpp"

namespace {

using namespace std::chrono;

constexpr int kChannels = 60;
constexpr int kDays = 21;
constexpr int kSlotMin = 36;

const base::TimePoint kBase = sys_days(year(2024) / 1 / 14);

std::string IsoText(base::TimePoint t) {
  const auto s = floor<seconds>(t);
  const auto d = floor<days>(s);
  const year_month_day ymd(d);
  const hh_mm_ss<seconds> hms(s - d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Airings in schedule order: by start, equal starts in channel order.
std::shared_ptr<const guide::ProgramSchedule> MakeSchedule() {
  std::vector<std::shared_ptr<const guide::AiringChannel>> chans;
  for (int c = 0; c < kChannels; ++c) {
    auto ch = std::make_shared<guide::AiringChannel>();
    ch->Channel = fmt::format("{}.1", c + 2);
    ch->CallLetters = fmt::format("W{:03}DT", c);
    chans.push_back(std::move(ch));
  }
  const int slots = kDays * 24 * 60 / kSlotMin;
  std::vector<guide::Airing> airings;
  airings.reserve(static_cast<size_t>(slots) * kChannels);
  for (int s = 0; s < slots; ++s) {
    const std::string when = IsoText(kBase + minutes(s * kSlotMin));
    for (int c = 0; c < kChannels; ++c) {
      guide::Airing a;
      a.channel = chans[static_cast<size_t>(c)];
      const int show = (s * 7 + c * 13) % 400;
      a.ProgramId = fmt::format("EP{:08}{:04}", show, s % 50);
      a.Title = fmt::format("Show number {} & friends", show);
      a.Copy = fmt::format(
          "Episode {} of a long running program about <things>; the hosts talk about the week's "
          "news, a guest or two, and what comes next on channel {}.",
          s % 50, c);
      a.AiringTime = when;
      a.Duration = kSlotMin;
      a.AiringType = show % 5 == 0 ? "New" : "Repeat";
      airings.push_back(std::move(a));
    }
  }
  return std::make_shared<const guide::ProgramSchedule>(std::move(airings));
}

// The channel list of the schedule's channels.
std::shared_ptr<const guide::ServiceList> MakeChannels() {
  auto list = std::make_shared<guide::ServiceList>();
  for (int c = 0; c < kChannels; ++c) {
    guide::ChannelRecord r;
    r.Channel = r.VirtualChannelNumber = fmt::format("{}.1", c + 2);
    r.CallLetters = r.DisplayName = fmt::format("W{:03}DT", c);
    r.ChannelImages.push_back({guide::IconBase() + "sdicons/" + r.Channel + ".png", c});
    list->push_back(std::move(r));
  }
  return list;
}

struct Fixture {
  Fixture() : data(std::filesystem::temp_directory_path()) {
    data.SetSchedule(MakeSchedule());
    data.SetChannels(MakeChannels());
  }
  guide::GuideData data;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void RunSearch(benchmark::State& state, const std::string& query) {
  Fixture& f = Shared();
  const auto sched = f.data.Schedule();
  const auto q = base::ParseQuery(query);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page = operator_ui::SearchSchedule(f.data, *sched, q);
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["airings"] = static_cast<double>(sched->size());
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

// The page the operator gets without any key: the first 100 airings.
void BM_SearchDefault(benchmark::State& state) {
  RunSearch(state, "");
}
// A title that never matches: the walk covers the whole schedule.
void BM_SearchTitleNoMatch(benchmark::State& state) {
  RunSearch(state, "title=no+such+show");
}
// Every airing of one channel (840 rows).
void BM_SearchChannelAll(benchmark::State& state) {
  RunSearch(state, "channel=31.1&limit=0");
}
// Words in the descriptions, 100 results from the middle of the schedule.
void BM_SearchCopyFromMiddle(benchmark::State& state) {
  RunSearch(state, "copy=CHANNEL+59&startdate=2024-01-24T00:00:00Z&expand=true");
}

// The grid's answer for three hours of every channel, ten days into the
// schedule: the JSON and its gzip, as a browser gets it.
void BM_GuideWindow3h(benchmark::State& state) {
  Fixture& f = Shared();
  const int64_t start =
      duration_cast<seconds>((kBase + days(10) + hours(18)).time_since_epoch()).count();
  const operator_ui::GridWindow window{start, start + 3 * 3600};
  size_t bytes = 0;
  size_t gz_bytes = 0;
  for (auto _ : state) {
    const auto sched = f.data.Schedule();
    const auto channels = f.data.Channels();
    std::string body = operator_ui::GuideWindowJson(f.data, *sched, *channels, window);
    std::string gz = base::GzipCompress(body, operator_ui::kJsonGzipLevel);
    bytes = body.size();
    gz_bytes = gz.size();
    benchmark::DoNotOptimize(gz);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.counters["gzip_bytes"] = static_cast<double>(gz_bytes);
}

void BM_StatusReport(benchmark::State& state) {
  const base::TimePoint now = base::Clock::now();
  guide::DvrStates dvrs;
  for (int i = 0; i < 20; ++i) {
    guide::DvrState s;
    s.run_start = now - hours(i * 12) - minutes(5);
    s.last_request = now - hours(i * 12);
    s.run_requests = i;
    dvrs.Put(fmt::format("192.168.1.{}", 10 + i), s);
  }
  guide::BuildStatus build;
  build.SetProgCache(21000, 23.5);
  build.SetPrograms(50400, 40.2);
  for (auto _ : state) {
    operator_ui::StatusReportParts p;
    p.generated = base::LocalTimeStr(now, true).text;
    p.dns =
        operator_ui::Json{{"_Status", "Enabled"}, {"LastReq", "15:30:45"}, {"LastErr", "None."}};
    build.SetAlive(true);
    p.build = build.Map();
    p.dvrs = dvrs.RecorderStatus(7, now);
    p.services = operator_ui::Json{{"BuildTime", "Sun 01-14 03:00:00(EST)"}, {"Channels", 60}};
    p.start_time = base::LocalTimeStr(now - hours(30), true).text;
    p.up_time = base::DurationStr(hours(30));
    p.version = "V1.40 2024-Jan-14";
    p.directory = "/opt/tovo";
    p.web_server = p.start_time;
    std::string text = operator_ui::StatusReportText(p);
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_SearchDefault)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTitleNoMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchChannelAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchCopyFromMiddle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuideWindow3h)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusReport)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The search logs a line per page; keep the figures readable.
  spdlog::set_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
