// Guide data container and the start-up loads.
#include "guide/guide_data.hpp"

#include <spdlog/spdlog.h>

#include "guide/snapshots.hpp"

namespace guide {

// Starts with an empty channel list, an empty schedule and build info holding an empty "Services
// List", so the getters never return null.
GuideData::GuideData(std::filesystem::path dir)
    : dir_(std::move(dir)),
      services_(std::make_shared<const ServiceList>()),
      svc_build_info_({{"Services List", nlohmann::ordered_json::object()}}),
      schedule_(std::make_shared<const ProgramSchedule>()),
      xmltv_(dir_) {}

// Returns the shared pointer, so the caller's list outlives a later `SetChannels`.
std::shared_ptr<const ServiceList> GuideData::Channels() const {
  std::lock_guard lk(mu_);
  return services_;
}

// Null becomes an empty list, keeping `Channels()` non-null.
void GuideData::SetChannels(std::shared_ptr<const ServiceList> list) {
  if (!list) list = std::make_shared<const ServiceList>();
  {
    std::lock_guard lk(mu_);
    services_.swap(list);
  }
  // `list` now holds the old list, freed here outside the lock.
}

nlohmann::ordered_json GuideData::ChannelsBuildInfo() const {
  std::lock_guard lk(mu_);
  return svc_build_info_;
}

void GuideData::SetChannelsBuildInfo(nlohmann::ordered_json info) {
  std::lock_guard lk(mu_);
  svc_build_info_ = std::move(info);
}

std::shared_ptr<const ProgramSchedule> GuideData::Schedule() const {
  std::lock_guard lk(mu_);
  return schedule_;
}

// `barker_mu_` is taken before `mu_`. Recording the new schedule's address and clearing `barker_`
// drops every text keyed to the old schedule's indices.
void GuideData::SetSchedule(std::shared_ptr<const ProgramSchedule> sched) {
  if (!sched) sched = std::make_shared<const ProgramSchedule>();
  {
    std::lock_guard blk(barker_mu_);
    barker_sched_ = sched.get();
    barker_.clear();
    std::lock_guard lk(mu_);
    schedule_.swap(sched);
  }
  // `sched` now holds the old schedule; it is freed here, outside the locks,
  // unless a reader still holds it.
}

std::optional<base::TimePoint> GuideData::LastBuiltTime() const {
  std::lock_guard lk(mu_);
  return last_built_;
}

void GuideData::SetLastBuiltTime(base::TimePoint t) {
  std::lock_guard lk(mu_);
  last_built_ = t;
}

// Texts aimed at a schedule that is no longer current are ignored, checked by address. All given
// indices share one `texts` object.
void GuideData::SetBarker(const ProgramSchedule* sched, const std::vector<uint32_t>& indices,
                          std::shared_ptr<const BarkerTexts> texts) {
  if (indices.empty()) return;
  std::lock_guard lk(barker_mu_);
  if (sched != barker_sched_) return;
  for (uint32_t i : indices) barker_[i] = texts;
}

// Returns null when `sched` is not the current schedule or index `i` has no texts.
std::shared_ptr<const BarkerTexts> GuideData::BarkerFor(const ProgramSchedule& sched,
                                                        size_t i) const {
  std::lock_guard lk(barker_mu_);
  if (&sched != barker_sched_) return nullptr;
  auto it = barker_.find(static_cast<uint32_t>(i));
  return it == barker_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const BarkerTexts>> GuideData::BarkersFor(
    const ProgramSchedule& sched, const std::vector<uint32_t>& indices) const {
  std::vector<std::shared_ptr<const BarkerTexts>> out;
  std::lock_guard lk(barker_mu_);
  // In these cases the result is empty rather than one null per index, so callers must check its
  // size.
  if (&sched != barker_sched_ || barker_.empty()) return out;
  out.reserve(indices.size());
  for (uint32_t i : indices) {
    auto it = barker_.find(i);
    out.push_back(it == barker_.end() ? nullptr : it->second);
  }
  return out;
}

// A copy of the airing, with Title and Copy replaced by its barker texts when there are any.
Airing GuideData::AiringAsShown(const ProgramSchedule& sched, size_t i) const {
  Airing a = sched[i];
  if (auto b = BarkerFor(sched, i)) {
    a.Title = b->title;
    a.Copy = b->copy;
  }
  return a;
}

// A missing or empty snapshot is rejected. The build time is the file's time, or now when that
// cannot be read.
bool GuideData::LoadChannelsSnapshot() {
  auto list = base::LoadSnapshot<ServiceList>(kChannelsSnapshot, dir_);
  if (!list || list->empty()) return false;
  base::TimePoint t{};
  if (!base::FileTimeUtc(base::SnapshotPath(dir_, kChannelsSnapshot), t)) t = base::Clock::now();
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["BuildTime"] = base::LocalTimeStr(t, true).text;
  info["Channels"] = list->size();
  SetChannelsBuildInfo({{"Services List", std::move(info)}});
  SetChannels(std::make_shared<const ServiceList>(std::move(*list)));
  return true;
}

// The schedule and the program cache load independently; the result reports only the schedule. The
// statistics below use whatever schedule is current, even when nothing was loaded.
bool GuideData::LoadScheduleSnapshots() {
  bool took_schedule = false;
  if (auto sched = base::LoadSnapshot<ProgramSchedule>(kScheduleSnapshot, dir_);
      sched && !sched->empty()) {
    base::TimePoint t{};
    if (!base::FileTimeUtc(base::SnapshotPath(dir_, kScheduleSnapshot), t)) t = base::Clock::now();
    SetSchedule(std::make_shared<const ProgramSchedule>(std::move(*sched)));
    SetLastBuiltTime(t);
    build_status_.SetLastBuildTime(base::LocalTimeStr(t, true).text);
    build_status_.SetBuildTime("Schedule loaded from disk.");
    took_schedule = true;
  }
  if (auto cache = base::LoadSnapshot<ProgramCache>(kCacheSnapshot, dir_);
      cache && !cache->empty()) {
    cache_.TakeFrom(*cache);
  }
  spdlog::info("  LSLoadProgramsFromDisk: Calculating memory usage...");
  constexpr double kMB = 1024.0 * 1024.0;
  const auto sched = Schedule();
  build_status_.SetProgCache(cache_.size(), static_cast<double>(cache_.ByteSize()) / kMB);
  build_status_.SetPrograms(sched->size(), static_cast<double>(sched->ByteSize()) / kMB);
  if (!sched->empty()) {
    // The times of the first and last airings in the stored order are recorded.
    build_status_.SetSchStart((*sched)[0].AiringTime);
    build_status_.SetSchEnd((*sched)[sched->size() - 1].AiringTime);
  }
  return took_schedule;
}

}  // namespace guide
