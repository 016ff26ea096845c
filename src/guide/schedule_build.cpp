// Schedule build.
#include "guide/schedule_build.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/json_writer.hpp"
#include "base/setting_values.hpp"
#include "guide/description.hpp"
#include "guide/messages.hpp"
#include "guide/program_extras.hpp"
#include "guide/snapshots.hpp"

namespace guide {

namespace {

using json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

constexpr double kMB = 1024.0 * 1024.0;

// A setting as a log line shows it (booleans as True/False).
std::string SettingText(const json& settings, const char* key) {
  const auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return "None";
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string IconTypeLabel(int64_t type) {
  static const char* const kLabels[] = {"None(0)", "Schedule Direct Icons(1)", "CM/Rovi Icons(2)",
                                        "???"
                                        "(3)",
                                        "???"
                                        "(4)"};
  if (type >= 0 && type <= 4) return kLabels[type];
  return fmt::format(
      "???"
      "({})",
      type);
}

// What the build keeps of a program's details for one channel.
struct Details {
  ProgramFacts facts;
  std::string raw;  // the details as text, kept only when they have no usable title
  bool missing = false;
};

// What the build read of the cached programs it used, kept for the later
// channels that show the same programs. The entries are packed into one
// buffer rather than kept as separate strings: thousands of small blocks
// living through the whole build would sit between the blocks that outlive
// it (the cache, the new schedule's texts) and leave the heap full of holes.
class FactsMemo {
 public:
  void Put(const std::string& id, const Details& d) {
    const size_t from = bytes_.size();
    base::SnapWriter w(bytes_);
    const ProgramFacts& f = d.facts;
    w.Bool(f.has_title);
    for (const std::string* t : {&f.title, &f.episode_title, &f.air_date, &f.long_desc,
                                 &f.short_desc, &f.season, &f.episode, &d.raw}) {
      w.Str(*t);
    }
    w.Str(f.movie_year);
    w.Bool(f.has_entry);
    w.Bool(f.season_zero);
    w.Bool(d.missing);
    for (const auto* list : {&f.cast, &f.genres, &f.directors}) {
      w.U64(list->size());
      for (const auto& name : *list) w.Str(name);
    }
    at_.insert_or_assign(id, std::make_pair(from, bytes_.size() - from));
  }
  // The details kept for `id`; null when there are none.
  std::shared_ptr<const Details> Get(const std::string& id) const {
    const auto it = at_.find(id);
    if (it == at_.end()) return nullptr;
    base::SnapReader r(std::string_view(bytes_).substr(it->second.first, it->second.second));
    auto d = std::make_shared<Details>();
    ProgramFacts& f = d->facts;
    f.has_title = r.Bool();
    for (std::string* t : {&f.title, &f.episode_title, &f.air_date, &f.long_desc, &f.short_desc,
                           &f.season, &f.episode, &d->raw}) {
      *t = r.Str();
    }
    f.movie_year = r.Str();
    f.has_entry = r.Bool();
    f.season_zero = r.Bool();
    d->missing = r.Bool();
    for (auto* list : {&f.cast, &f.genres, &f.directors}) {
      list->resize(r.Count(4));
      for (auto& name : *list) name = r.Str();
    }
    return d;
  }
  void Erase(const std::string& id) { at_.erase(id); }
  void Clear() {
    at_ = {};
    bytes_ = {};
  }

 private:
  std::string bytes_;
  std::unordered_map<std::string, std::pair<size_t, size_t>> at_;  // id -> where, how long
};

// Placeholder details for a program the service failed or left out.
Details Placeholder(std::string title, std::string description) {
  Details d;
  d.facts.has_title = true;
  d.facts.title = std::move(title);
  d.facts.short_desc = std::move(description);
  return d;
}

// A text member that must be there.
const std::string& Need(const json& obj, const char* key) {
  return obj.at(key).get_ref<const std::string&>();
}

// `code` of a program record or a station-day object; 0 when absent.
int64_t CodeOf(const json& obj) {
  if (!obj.is_object()) return 0;
  const auto it = obj.find("code");
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<int64_t>();
}

bool Contains(const json& list, std::string_view text) {
  for (const auto& v : list) {
    if (v.is_string() && v.get_ref<const std::string&>() == text) return true;
  }
  return false;
}

// Seconds with six-digit microseconds: "0.001234".
std::string SecondsText(SteadyClock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return fmt::format("{}.{:06}", us / 1000000, us % 1000000);
}

double Secs(SteadyClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Whole days of a span of seconds, rounded down (as negative spans too).
int64_t FloorDays(int64_t secs) {
  return secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
}

bool ByTime(const Airing& x, const Airing& y) {
  return x.AiringTime.view() < y.AiringTime.view();
}

// The airing's JSON, for the console line of a program without a title.
std::string AiringText(const Airing& a) {
  std::string out;
  base::JsonOut w(out, base::JsonLayout::kOneLine);
  WriteAiring(w, a);
  return out;
}

// What the build read of one channel's schedule.
struct ChannelAirings {
  std::vector<Airing> airings;
  std::vector<bool> is_new;               // the service's "new" flag, per airing
  std::vector<std::string> ids;           // the channel's program ids, first seen first
  std::unordered_set<std::string> stale;  // cached programs whose details changed
};

// Which programs' details to fetch, and which of the fetched to cache.
struct LookupPlan {
  std::vector<std::string> fetch;
  std::unordered_set<std::string> to_save;
};

// The details a channel's airings take their texts from, by program id.
using DetailsTable = std::unordered_map<std::string, std::shared_ptr<const Details>>;

class Build {
 public:
  Build(const json& settings, int64_t service_id, const ScheduleBuildDeps& deps,
        const std::string& update_note)
      : settings_(settings),
        service_id_(service_id),
        deps_(deps),
        update_(update_note),
        data_(*deps.data),
        cache_(data_.ProgramsCache()),
        status_(data_.BuildRecord()) {}

  int Run();

 private:
  base::TimePoint Now() const { return deps_.now ? deps_.now() : base::Clock::now(); }
  Text In(std::string_view s) { return pool_.Intern(s); }
  // One channel; false when the build must stop (result_ says why).
  bool Channel(const ChannelRecord& ch, int64_t total);
  // The steps of a channel, in order.
  ChannelAirings ReadAirings(const ChannelRecord& ch, const json& days,
                             const std::shared_ptr<const AiringChannel>& chan);
  void ReadProperties(const ChannelRecord& ch, const json& pgm, Airing& a);
  LookupPlan PlanLookup(const ChannelAirings& read);
  bool FetchDetails(const ChannelRecord& ch, const LookupPlan& plan, DetailsTable& table);
  const Details& DetailsFor(const std::string& id, DetailsTable& table, base::TimePoint now);
  void ComposeTexts(ChannelAirings& read, DetailsTable& table);
  void AddRun(std::vector<Airing>& airings);
  void Finish();
  void MergeRuns();

  const json& settings_;
  const int64_t service_id_;
  const ScheduleBuildDeps& deps_;
  const std::string& update_;
  GuideData& data_;
  ProgramCache& cache_;
  BuildStatus& status_;

  int result_ = kBuildSuccess;
  bool aborted_ = false;
  bool published_ = false;
  base::TimePoint start_{};
  int64_t days_limit_ = 0;
  DescriptionOptions desc_options_;
  std::vector<MarkRule> rules_;
  std::unordered_set<std::string> all_prg_set_;  // AllPrgSet
  FactsMemo cached_facts_;         // what the build read of the cached programs it used
  std::vector<Airing> schedule_;   // the new schedule, one sorted run per channel
  std::vector<size_t> runs_;       // where each run starts
  TextPool pool_;                  // equal texts of the new schedule share storage
  ProgramExtras::Builder extras_;  // what the new schedule keeps of each program's details
};

int Build::Run() {
  const auto services = data_.Channels();
  if (services->empty()) {
    spdlog::warn("LS:BLS: There are no configured Stations! Nothing to do!");
    return kBuildNoServiceList;
  }
  const int64_t total = services->back().Order + 1;
  start_ = Now();
  const std::string start_text = base::LocalTimeStr(start_, true).text;
  days_limit_ = base::SettingInt(settings_, "DaysLimit", 0);

  spdlog::info("\nLS:BLS: ****** Start Schedule build {} ******",
               base::SettingText(settings_, "Tovo_Version"));
  spdlog::info("LS:BLS: Start Time : {}", start_text);
  spdlog::info("LS:BLS: SD API Version : '{}'", deps_.api_base ? deps_.api_base() : "");
  if (days_limit_ != 0) {
    spdlog::info("LS:BLS: Limiting SD request to {} days(plus yesterday).", days_limit_);
  }
  status_.reset(days_limit_, start_text, "Rebuilding... 0%");

  {
    // The new list will be about as long as the one served now.
    const size_t old = data_.Schedule()->size();
    schedule_.reserve(old + old / 8);
  }
  if (base::SettingBool(settings_, "BuildModeDelete", false)) {
    data_.SetSchedule(nullptr);
    cache_.Clear();
  }
  all_prg_set_.clear();

  desc_options_.AppendCast = base::SettingBool(settings_, "AppendCast", false);
  desc_options_.PrependEpisode = base::SettingBool(settings_, "PrependEpisode", false);
  if (auto it = settings_.find("MarkAsNew"); it != settings_.end()) rules_ = ReadMarkRules(*it);
  spdlog::info("LS:BLS: CAST List : {}", SettingText(settings_, "AppendCast"));
  spdlog::info("LS:BLS: Icon Type : {}", IconTypeLabel(base::SettingInt(settings_, "IconType", 1)));
  spdlog::info("LS:BLS: Episd Info: {}", SettingText(settings_, "PrependEpisode"));

  try {
    for (const ChannelRecord& ch : *services) {
      if (deps_.abort_requested && deps_.abort_requested()) {
        result_ = kBuildAbortEvent;
        aborted_ = true;
        break;
      }
      if (!Channel(ch, total)) {
        aborted_ = true;
        break;
      }
    }
    Finish();
  } catch (...) {
    // The Builder reports the failure; the status must not go on saying
    // "Rebuilding..." meanwhile.
    if (published_) throw;
    const std::string end_text = base::LocalTimeStr(Now(), true).text;
    status_.SetLastBuildTime("Build Aborted... Schedule not updated!");
    status_.SetBuildTime("Build Aborted at " + end_text);
    throw;
  }
  return result_;
}

bool Build::Channel(const ChannelRecord& ch, int64_t total) {
  const int64_t source_id = ch.SourceId;
  const int64_t schedule_id = ch.ScheduleId.value_or(ch.SourceId);
  if (source_id == 0) {
    spdlog::info("LS:BLS: Skipping Schedule for Channel {} (sourceID={})", ch.Channel, source_id);
    return true;
  }
  spdlog::info("  Downloading Schedule for Channel {} ({})", ch.Channel, source_id);
  const auto t1 = SteadyClock::now();

  const clients::ScheduleResult sched =
      deps_.get_schedule(std::to_string(schedule_id), static_cast<int>(days_limit_));
  if (sched.status != 200) {
    spdlog::warn("LS:BLS: SDGetStationSchedule() http Error({})- Schedule Not Updated!",
                 sched.status);
    result_ = kBuildGetPrgSchedule;
    return false;
  }
  if (!sched.body.is_array()) throw std::runtime_error("schedule answer is not a list");

  auto chan = std::make_shared<AiringChannel>();
  chan->SourceId = source_id;
  chan->ParentNetworkId = ch.ParentNetworkId;
  chan->Channel = ch.Channel;
  chan->CallLetters = ch.CallLetters;
  chan->SourceDisplayName = ch.DisplayName;
  chan->SourceLongName = ch.FullName;
  ChannelAirings read = ReadAirings(ch, sched.body, std::move(chan));

  const auto t2 = SteadyClock::now();
  const LookupPlan plan = PlanLookup(read);
  DetailsTable table;
  if (!FetchDetails(ch, plan, table)) return false;

  const auto t3 = SteadyClock::now();
  ComposeTexts(read, table);
  table.clear();
  const size_t added = read.airings.size();
  AddRun(read.airings);
  spdlog::info(
      "LS:BLS: Added {} programs, Chan {}, RfChan={} (StaID={}) CLen({}) Tm({:.1f} | {:.1f})",
      added, ch.Channel, ch.ChannelLocation, source_id, cache_.size(), Secs(t2 - t1),
      Secs(t3 - t2));
  if (added == 0) spdlog::info("LS:BLS: 0 progs: code = {}", sched.status);

  const double percent = static_cast<double>(ch.Order) / static_cast<double>(total) * 100.0;
  status_.SetBuildTime(fmt::format("Rebuilding... {}%", static_cast<int64_t>(percent)));
  return true;
}

// The airing records of the channel's schedule days, with the programs whose
// cached details are out of date (a changed md5) taken out of the cache.
ChannelAirings Build::ReadAirings(const ChannelRecord& ch, const json& days,
                                  const std::shared_ptr<const AiringChannel>& chan) {
  ChannelAirings read;
  std::unordered_set<std::string> id_set;
  for (const json& day : days) {
    if (const int64_t code = CodeOf(day); code > 0) {
      spdlog::debug("LS:Build Found code {}", code);
      continue;
    }
    for (const json& pgm : day.at("programs")) {
      Airing& a = read.airings.emplace_back();
      const std::string& id = Need(pgm, "programID");
      if (id_set.insert(id).second) read.ids.push_back(id);
      const std::string& md5 = Need(pgm, "md5");
      if (const auto cached = cache_.Md5(id); cached && *cached != md5) {
        spdlog::debug("  Removing Stale Program({}) from Cache...", id);
        read.stale.insert(id);
        cache_.Erase(id);
        cached_facts_.Erase(id);
      }
      const auto nw = pgm.find("new");
      const bool fresh = nw != pgm.end() && nw->is_boolean() && nw->get<bool>();
      read.is_new.push_back(fresh);
      a.AiringType = In(fresh ? "New" : "Unknown");
      a.ProgramId = In(id);
      a.channel = chan;
      a.ServiceId = service_id_;
      a.AiringTime = In(Need(pgm, "airDateTime"));
      a.Duration = pgm.at("duration").get<int64_t>() / 60;
      ReadProperties(ch, pgm, a);
    }
  }
  return read;
}

// Audio, video and rating properties of one airing.
void Build::ReadProperties(const ChannelRecord& ch, const json& pgm, Airing& a) {
  if (auto ap = pgm.find("audioProperties"); ap != pgm.end() && ap->is_array() && !ap->empty()) {
    a.CC = Contains(*ap, "cc");
    a.Stereo = Contains(*ap, "stereo");
    a.SAP = Contains(*ap, "SAP");
    a.DVS = Contains(*ap, "dvs");
  }
  if (auto vp = pgm.find("videoProperties"); vp != pgm.end() && vp->is_array() && !vp->empty()) {
    a.HD = Contains(*vp, "hdtv");
    static const char* const kLevels[][2] = {{"HD 480i", "480i"},
                                             {"HD 480p", "480p"},
                                             {"HD 720p", "720p"},
                                             {"HD 1080i", "1080i"},
                                             {"HD 1080p", "1080p"}};
    for (const auto& level : kLevels) {
      if (Contains(*vp, level[0])) a.HDLevel = In(level[1]);
    }
  }
  if (auto rs = pgm.find("ratings"); rs != pgm.end() && rs->is_array() && !rs->empty()) {
    if (rs->size() > 1) spdlog::info("Ch {}: has {} ratings.", ch.Channel, rs->size());
    a.TVRating = In("None");
    for (const json& r : *rs) {
      if (!r.is_object()) continue;
      const auto body = r.find("body");
      if (body == r.end() || !body->is_string() ||
          body->get_ref<const std::string&>() != "USA Parental Rating") {
        continue;
      }
      const auto code = r.find("code");
      if (code != r.end() && code->is_string()) {
        a.TVRating = In(code->get_ref<const std::string&>());
      } else {
        a.TVRating = std::nullopt;
      }
      break;
    }
  }
}

// The caching rule: fetch what is not cached; keep what this build met on an
// earlier channel, or what was found stale here.
LookupPlan Build::PlanLookup(const ChannelAirings& read) {
  LookupPlan plan;
  plan.to_save.insert(read.stale.begin(), read.stale.end());
  size_t repeat = 0;
  for (const std::string& id : read.ids) {
    const bool cached = cache_.Contains(id);
    if (!cached) plan.fetch.push_back(id);
    if (all_prg_set_.count(id) != 0) {
      ++repeat;
      if (!cached) plan.to_save.insert(id);
    }
  }
  const size_t cached_count = cache_.size();
  for (const std::string& id : read.ids) all_prg_set_.insert(id);
  if (!read.stale.empty()) {
    spdlog::info("  Removed ({}) Stale Programs from Cache...", read.stale.size());
  }
  spdlog::debug(
      "  CachedSet({}) PgmIdSet({}) RepeatSet({}) LookupSet({}) ToSaveSet({}) AllPrgSet({})",
      cached_count, read.ids.size(), repeat, plan.fetch.size(), plan.to_save.size(),
      all_prg_set_.size());
  return plan;
}

// Details of the programs to fetch, 1000 ids a request, into `table`; the
// ones the plan keeps also go into the cache. False when a request failed.
bool Build::FetchDetails(const ChannelRecord& ch, const LookupPlan& plan, DetailsTable& table) {
  const std::vector<std::string>& lookup = plan.fetch;
  spdlog::info("  Retrieving Details for {} Programs from Schedules Direct...", lookup.size());
  size_t received = 0;
  std::vector<std::string> block;
  for (size_t first = 0, n = 1; first < lookup.size(); first += kDetailsBlock, ++n) {
    if (n > 1) {
      spdlog::info("LS:BLS: Chan {} has {} programs! Fetching block {}", ch.Channel, lookup.size(),
                   n);
    }
    const size_t last = std::min(lookup.size(), first + kDetailsBlock);
    block.assign(lookup.begin() + static_cast<std::ptrdiff_t>(first),
                 lookup.begin() + static_cast<std::ptrdiff_t>(last));
    clients::RequestResult r = deps_.get_details(block);
    if (r.status != 200) {
      spdlog::warn("LS:BLS: Error retreiving program details. Code({})", r.status);
      result_ = kBuildProgramDetails;
      return false;
    }
    if (!r.body.is_array()) throw std::runtime_error("program details answer is not a list");
    received += r.body.size();
    const base::TimePoint now = Now();
    for (json& rec : r.body) {
      const std::string id = Need(rec, "programID");
      if (const int64_t code = CodeOf(rec); code != 0) {
        spdlog::warn("LS:BLS: Program {} returned code({})", id, code);
        table.insert_or_assign(
            id, std::make_shared<const Details>(
                    Placeholder(fmt::format("{}({})", id, code),
                                fmt::format("Description not available. SD Code({})", code))));
        continue;
      }
      auto d = std::make_shared<Details>();
      d->facts = FactsOf(rec);
      if (!d->facts.has_title) d->raw = rec.dump(-1, ' ', false, json::error_handler_t::replace);
      if (plan.to_save.count(id) != 0) {
        cached_facts_.Put(id, *d);
        ProgramCache::Entry e;
        e.details = rec.dump(-1, ' ', false, json::error_handler_t::replace);
        e.details.shrink_to_fit();  // the dump grew by doubling; the cache keeps it for days
        if (auto m = rec.find("md5"); m != rec.end() && m->is_string())
          e.md5 = m->get<std::string>();
        e.last_accessed = now;
        cache_.PutEntry(id, std::move(e));
      }
      table.insert_or_assign(id, std::move(d));
    }
  }
  if (received < lookup.size()) {
    spdlog::warn("LS:BLS: WARNING - Got less program ID's than requested {}/{}", lookup.size(),
                 received);
  }
  return true;
}

// The details of a program this channel did not fetch: a cached program,
// read once per build and then shared by the channels, or a placeholder.
const Details& Build::DetailsFor(const std::string& id, DetailsTable& table, base::TimePoint now) {
  auto it = table.find(id);
  if (it != table.end()) return *it->second;
  auto memo = cached_facts_.Get(id);
  if (memo && cache_.Contains(id)) {
    cache_.Touch(id, now);
    return *table.emplace(id, std::move(memo)).first->second;
  }
  if (auto text = cache_.DetailsText(id)) {
    cache_.Touch(id, now);
    auto d = std::make_shared<Details>();
    if (!FactsOfText(*text, d->facts))
      throw std::runtime_error("cached program is not JSON: " + id);
    if (!d->facts.has_title) d->raw = std::move(*text);
    cached_facts_.Put(id, *d);
    return *table.emplace(id, std::move(d)).first->second;
  }
  Details d = Placeholder("Missing Program [" + id + "]", "Missing Program ID [" + id + "]");
  d.missing = true;
  return *table.emplace(id, std::make_shared<const Details>(std::move(d))).first->second;
}

// Title, episode title, description and airing type from the details.
void Build::ComposeTexts(ChannelAirings& read, DetailsTable& table) {
  const base::TimePoint now = Now();
  for (size_t i = 0; i < read.airings.size(); ++i) {
    Airing& a = read.airings[i];
    const std::string id(a.ProgramId.view());
    const Details& details = DetailsFor(id, table, now);
    if (details.missing) spdlog::warn("LS:BLS: ProgramId ({}) not found!", id);
    std::string title;
    if (details.facts.has_title) {
      title = details.facts.title;
      a.Title = In(title);
    } else {
      spdlog::warn("LS:BLS: pd['titles'] error for ProgramId({})!", id);
      std::cout << "[AIRINGp] " << AiringText(a) << "\n[PDp]:" << details.raw << std::endl;
      title = std::string(a.Title.view());
    }
    ComposedDescription d =
        ComposeDescription(details.facts, read.is_new[i], id, title, desc_options_);
    a.EpisodeTitle = In(d.episode_part);
    const std::string type =
        ApplyMarkRules(rules_, title, read.is_new[i], d.text, d.episode_used, d.season_part);
    a.AiringType = In(type);
    a.Copy = In(d.text);
    extras_.Add(a.ProgramId, details.facts, a.Copy);
  }
}

// Each channel's airings are one run sorted by start; Finish merges the runs.
// Equal starts keep the order of the channels and of the service's answer, as
// a stable sort of the whole list would.
void Build::AddRun(std::vector<Airing>& airings) {
  const auto s0 = SteadyClock::now();
  std::stable_sort(airings.begin(), airings.end(), ByTime);
  if (!airings.empty()) runs_.push_back(schedule_.size());
  schedule_.insert(schedule_.end(), std::make_move_iterator(airings.begin()),
                   std::make_move_iterator(airings.end()));
  const auto s1 = SteadyClock::now();
  spdlog::debug("  {} airings addded. {} total items. Sort time: {}s", airings.size(),
                schedule_.size(), SecondsText(s1 - s0));
}

void Build::MergeRuns() {
  // Adjacent runs in pairs, left before right, until one is left.
  std::vector<size_t> b = runs_;
  b.push_back(schedule_.size());
  const auto at = [this](size_t i) { return schedule_.begin() + static_cast<std::ptrdiff_t>(i); };
  while (b.size() > 2) {
    std::vector<size_t> next;
    size_t i = 0;
    for (; i + 2 < b.size(); i += 2) {
      std::inplace_merge(at(b[i]), at(b[i + 1]), at(b[i + 2]), ByTime);
      next.push_back(b[i]);
    }
    if (i + 1 < b.size()) next.push_back(b[i]);
    next.push_back(b.back());
    b = std::move(next);
  }
  runs_.clear();
}

void Build::Finish() {
  const base::TimePoint end = Now();  // LastBuildAttempt
  const std::string end_text = base::LocalTimeStr(end, true).text;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(end - start_);
  const std::string elapsed_text = base::MinSecStr(elapsed);

  if (aborted_) {
    status_.SetLastBuildTime("Build Aborted... Schedule not updated!");
    status_.SetBuildTime("Build Aborted at " + end_text);
    spdlog::info("LS:BLS: Build Aborted at {}", end_text);
  } else if (!schedule_.empty()) {
    MergeRuns();
    cached_facts_.Clear();
    const std::string first = std::string(schedule_.front().AiringTime.view());
    const std::string last = std::string(schedule_.back().AiringTime.view());
    auto sched = std::make_shared<const ProgramSchedule>(
        std::move(schedule_), std::make_shared<const ProgramExtras>(extras_.Finish()), false);
    schedule_.clear();
    pool_ = TextPool();
    data_.SetLastBuiltTime(end);
    data_.SetSchedule(sched);
    published_ = true;

    int64_t first_secs = 0;
    int64_t last_secs = 0;
    ParseUtcSeconds(first, first_secs);
    ParseUtcSeconds(last, last_secs);
    const int64_t span = FloorDays(last_secs - first_secs) + 1;
    const int64_t now_secs =
        std::chrono::duration_cast<std::chrono::seconds>(end.time_since_epoch()).count();
    const int64_t ahead = FloorDays(last_secs - now_secs) + 1;
    spdlog::info("\nLS:BLS: Schedule Ends: {}  ({} / +{} days)", last, ahead - span, ahead);

    spdlog::info("LS:BLS: Calculating Program Schedule memory usage...");
    const double sched_mb = static_cast<double>(sched->ByteSize()) / kMB;
    spdlog::info("LS:BLS: ProgramSchedule[{} items] {:4.1f} MB", sched->size(), sched_mb);

    spdlog::info("LS:BLS: Checking Programs Cache for Outdated items...");
    const auto purged = cache_.Purge(end, kCachePurgeAge);
    if (!purged.empty())
      spdlog::info("  Purging {} Outdated Programs from Cache...", purged.size());
    const double cache_mb = static_cast<double>(cache_.ByteSize()) / kMB;
    spdlog::info("LS:BLS: ProgramsCache[{} items] {:4.1f} MB", cache_.size(), cache_mb);

    status_.SetProgCache(cache_.size(), cache_mb);
    status_.SetLastBuildTime(end_text);
    status_.SetPrograms(sched->size(), sched_mb);
    status_.SetSchStart(first);
    status_.SetSchEnd(last);
    status_.SetBuildTime(elapsed_text);

    const int64_t save = base::SettingInt(settings_, "SaveSchedule", 2);
    if (save == 2) {
      spdlog::info("LS:BLS: Saving Program Schedule to Disk...");
      base::SaveSnapshot(*sched, kScheduleSnapshot, data_.dir());
    }
    if (save >= 1) {
      spdlog::info("LS:BLS: Saving Program Cache to Disk...");
      base::SaveSnapshot(cache_, kCacheSnapshot, data_.dir());
    }
    if (deps_.send_alert) {
      deps_.send_alert(
          fmt::format("Build Complete {}!\r\n{} Total programs.", end_text, sched->size()), "",
          update_);
    }
    spdlog::info("LS:BLS: Build Complete at {}", end_text);
  } else {
    status_.SetLastBuildTime("No programs found.  Schedule not updated!");
    status_.SetBuildTime(elapsed_text);
    spdlog::warn("LS:BLS: Build Complete! {} total programs. Something Misconfigured?", 0);
    if (deps_.send_alert) {
      deps_.send_alert(fmt::format("Schedule Build produced 0 programs!  {}",
                                   "Something misconfigured? Check end of tovologs.txt"),
                       "", "");
    }
  }
  spdlog::info("LS:BLS: Total Build time {}\n", base::DurationStr(elapsed));
}

}  // namespace

int BuildSchedule(const nlohmann::ordered_json& settings, int64_t service_id,
                  const ScheduleBuildDeps& deps, const std::string& update_note) {
  if (!deps.data) throw std::invalid_argument("schedule build without guide data");
  Build build(settings, service_id, deps, update_note);
  return build.Run();
}

}  // namespace guide
