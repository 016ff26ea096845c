// guide: the recorders' guide service (routes, messages, schedule windows,
// recorder states) and the guide build (channel list, icons, schedule,
// program cache, snapshots).
//
// The guide data the recorders are served, in one object the program's
// context owns: the channel list and the schedule (immutable snapshots
// replaced in one step), the program cache, the recorders' state, the barker
// texts laid over the schedule, the build status record, the channel-list
// status section and the XMLTV document; with the start-up loads from the
// snapshot files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util.hpp"
#include "guide/build_status.hpp"
#include "guide/dvr_state.hpp"
#include "guide/messages.hpp"
#include "guide/program_cache.hpp"
#include "guide/records.hpp"
#include "guide/xmltv.hpp"

namespace guide {

class GuideData {
 public:
  // `dir` holds the snapshot files (the program folder in the program).
  explicit GuideData(std::filesystem::path dir = base::ProgramDir());
  GuideData(const GuideData&) = delete;
  GuideData& operator=(const GuideData&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // --- channel list (sv) ---
  // Never null; empty until a build or a snapshot load.
  std::shared_ptr<const ServiceList> Channels() const;
  void SetChannels(std::shared_ptr<const ServiceList> list);
  // {"Services List": {"BuildTime": ..., "Channels": n}} or {"Services List": {}}.
  nlohmann::ordered_json ChannelsBuildInfo() const;
  void SetChannelsBuildInfo(nlohmann::ordered_json info);

  // --- schedule ---
  // Never null; empty until a build or a snapshot load. A reader keeps the
  // snapshot it took for its whole answer.
  std::shared_ptr<const ProgramSchedule> Schedule() const;
  // Puts a new schedule in place; the barker texts of the old one go with it.
  void SetSchedule(std::shared_ptr<const ProgramSchedule> sched);
  // End of the last successful build, or the loaded schedule file's time.
  std::optional<base::TimePoint> LastBuiltTime() const;
  void SetLastBuiltTime(base::TimePoint t);

  // --- barker texts laid over the schedule ---
  // Gives the airings `indices` of `sched` the barker texts; ignored when
  // `sched` is no longer the current schedule.
  void SetBarker(const ProgramSchedule* sched, const std::vector<uint32_t>& indices,
                 std::shared_ptr<const BarkerTexts> texts);
  // The barker texts airing `i` of `sched` carries, or null.
  std::shared_ptr<const BarkerTexts> BarkerFor(const ProgramSchedule& sched, size_t i) const;
  // The same for each of `indices`, under one lock; empty when none of
  // `sched`'s airings carries barker texts.
  std::vector<std::shared_ptr<const BarkerTexts>> BarkersFor(
      const ProgramSchedule& sched, const std::vector<uint32_t>& indices) const;
  // The airing as readers of the schedule see it, barker texts applied.
  Airing AiringAsShown(const ProgramSchedule& sched, size_t i) const;

  // --- the XMLTV document ---
  // The document of a channel list and schedule a reader took, with icons on
  // this server under `icon_base`: made in the data folder on first demand,
  // then kept while the same ones are asked for. Null (and `error`) when it
  // cannot be written.
  std::shared_ptr<const XmltvDocument> Xmltv(const std::shared_ptr<const ServiceList>& channels,
                                             const std::shared_ptr<const ProgramSchedule>& sched,
                                             const std::string& icon_base,
                                             std::string* error = nullptr) {
    return xmltv_.Get(channels, sched, icon_base, error);
  }

  // --- the rest ---
  ProgramCache& ProgramsCache() { return cache_; }
  const ProgramCache& ProgramsCache() const { return cache_; }
  DvrStates& Recorders() { return dvrs_; }
  nlohmann::ordered_json SavedRecorderStates() const { return dvrs_.SavedRecorderStates(); }
  void RestoreRecorderStates(const nlohmann::ordered_json& saved) {
    dvrs_.RestoreRecorderStates(saved);
  }
  nlohmann::ordered_json RecorderStatus(int64_t maxdays, base::TimePoint now) const {
    return dvrs_.RecorderStatus(maxdays, now);
  }
  BuildStatus& BuildRecord() { return build_status_; }

  // --- start-up loads ---
  // The "ServicesList" snapshot, when it holds channels, becomes the channel
  // list; its file time is the build time. Returns whether it was taken.
  bool LoadChannelsSnapshot();
  // The "ProgramSched" and "ProgramCache" snapshots; returns whether a
  // schedule was taken.
  bool LoadScheduleSnapshots();

 private:
  const std::filesystem::path dir_;

  mutable std::mutex mu_;  // guards the members below
  std::shared_ptr<const ServiceList> services_;
  nlohmann::ordered_json svc_build_info_;
  std::shared_ptr<const ProgramSchedule> schedule_;
  std::optional<base::TimePoint> last_built_;

  mutable std::mutex barker_mu_;
  const ProgramSchedule* barker_sched_ = nullptr;
  std::unordered_map<uint32_t, std::shared_ptr<const BarkerTexts>> barker_;

  ProgramCache cache_;
  DvrStates dvrs_;
  BuildStatus build_status_;
  XmltvExport xmltv_;
};

}  // namespace guide
