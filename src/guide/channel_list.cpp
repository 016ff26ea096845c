/*
 * Turns the operator's lineups in the settings into a service list. Run checks that there are
 * lineups. AddLineup fetches each lineup's station map through the injected deps and walks its
 * favourite rows. ChannelOf resolves each row to a station and a map entry and builds a
 * ChannelRecord with an icon address. Publish then hands the finished list and a status section to
 * GuideData, and may save a snapshot. ChannelListBuild carries state across all lineups: position_
 * numbers the kept channels, taken_ rejects a repeated channel number, and list_ collects records
 * until Publish.
 */
#include "guide/channel_list.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/setting_values.hpp"
#include "guide/icons.hpp"
#include "guide/image_resize.hpp"
#include "guide/snapshots.hpp"

namespace guide {

namespace {

// A settings value as the log lines show it: texts bare, True/False, None.
std::string ValueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_number_float()) {
    // fmt prints 3.0 as "3", so ".0" is appended to give "3.0"; exponent forms and "nan" or "inf"
    // already hold one of the marker letters and stay as printed.
    std::string s = fmt::format("{}", v.get<double>());
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
  }
  // Integers, arrays and objects fall back to their JSON text.
  return v.dump();
}

const Json& SettingOr(const Json& settings, std::string_view key, const Json& dflt) {
  const Json& v = Member(settings, key);
  // The default applies only when the key is absent; a key that is present but null stays null and
  // logs as None.
  return v.is_null() && !(settings.is_object() && settings.contains(key)) ? dflt : v;
}

const Json& RequiredArray(const Json& obj, std::string_view key, std::string_view what) {
  const Json& v = Member(obj, key);
  if (!v.is_array()) throw std::runtime_error(fmt::format("{} has no {} list", what, key));
  return v;
}

std::string RequiredText(const Json& obj, std::string_view key, std::string_view what) {
  const Json& v = Member(obj, key);
  if (!v.is_string()) throw std::runtime_error(fmt::format("{} has no {} text", what, key));
  return v.get<std::string>();
}

// One part of the ATSC text: the number in decimal, empty when absent.
std::string AtscPart(const Json& v) {
  if (v.is_null()) return {};
  // Integers keep their plain digits; other values go through ValueText, so a float 7.0 becomes
  // "7.0" and a string passes unchanged.
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  return ValueText(v);
}

int64_t StationIdNumber(const std::string& id) {
  int64_t n = 0;
  const char* end = id.data() + id.size();
  auto [p, ec] = std::from_chars(id.data(), end, n);
  // Rejects empty text, partly numeric ids such as "12a", and values outside int64 range, which
  // from_chars reports as an error code.
  if (ec != std::errc() || p != end || id.empty()) {
    throw std::runtime_error("station id '" + id + "' is not a number");
  }
  return n;
}

int64_t RfChannel(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
  // Floats are truncated toward zero; the 1e15 bound keeps the cast inside int64 range, and NaN
  // fails the comparison. Text and any other type give 0.
  if (v.is_number_float() && std::fabs(v.get<double>()) < 1e15) {
    return static_cast<int64_t>(v.get<double>());
  }
  return 0;
}

// Drops the vendor lineup when a lineup is done, also when it fails halfway.
class VendorLineupHold {
 public:
  explicit VendorLineupHold(const ChannelListDeps& deps) : deps_(deps) {}
  // Runs when AddLineup unwinds from a throw, so the vendor lineup is dropped even then; after
  // Dispose it does nothing.
  ~VendorLineupHold() {
    if (!released_ && deps_.cm_dispose) deps_.cm_dispose();
  }
  void Dispose() {
    // Setting released_ before the call keeps the destructor from calling cm_dispose a second
    // time.
    released_ = true;
    if (deps_.cm_dispose) deps_.cm_dispose();
  }

 private:
  // Held by reference, so the deps object must outlive the hold.
  const ChannelListDeps& deps_;
  bool released_ = false;
};

}  // namespace

// Icon downloads get the header limits: 10 s to connect, 30 s of silence, and at most 8 MiB of
// body.
clients::HttpOptions IconHttpOptions() {
  clients::HttpOptions o;
  o.connect_timeout = kIconConnectTimeout;
  o.read_timeout = kIconReadTimeout;
  o.max_body_bytes = kIconMaxBytes;
  o.follow_redirects = true;  // a plain GET without credentials
  return o;
}

namespace {

// One build of the channel list, lineup by lineup and row by row.
class ChannelListBuild {
 public:
  // settings, guide and deps are held by reference and must outlive the build; the icon hooks are
  // copied into services_ once, so every row's icon choice uses the same root, fetcher and image
  // hooks.
  ChannelListBuild(const Json& settings, GuideData& guide, const ChannelListDeps& deps)
      : settings_(settings),
        guide_(guide),
        deps_(deps),
        icons_(IconSettings::FromSettings(settings)) {
    services_.root = deps.icon_root;
    services_.get = deps.http_get;
    services_.cm_image_def = deps.cm_image_def;
    services_.image_library = deps.image_library;
  }

  std::shared_ptr<const ServiceList> Run();

 private:
  void LogSettings() const;
  void AddLineup(const Json& lu);
  // The channel record of a favourite row, or nothing when it is skipped.
  std::optional<ChannelRecord> ChannelOf(const Json& row, const std::string& luname,
                                         const Json& stations, const Json& map);
  std::shared_ptr<const ServiceList> Publish();

  const Json& settings_;
  GuideData& guide_;
  const ChannelListDeps& deps_;
  const IconSettings icons_;
  IconServices services_;
  // Publish moves this out, leaving it null, so each ChannelListBuild serves a single Run.
  std::shared_ptr<ServiceList> list_ = std::make_shared<ServiceList>();
  // Rises only when a record is kept, across all lineups, so Order has no gaps and Publish takes
  // position_ - 1 as the channel count.
  int64_t position_ = 1;  // of the next channel
  // Channel numbers already kept in any lineup; a later row with the same number is skipped.
  std::unordered_set<std::string> taken_;
};

void ChannelListBuild::LogSettings() const {
  spdlog::info("BSL: Building Services List V2.");
  spdlog::info("BSL: IconType({}), IconTheme({})",
               ValueText(SettingOr(settings_, "IconType", Json(1))),
               ValueText(SettingOr(settings_, "SdIconTheme", Json("dark"))));
  if (icons_.UpdateIconCache) {
    spdlog::info("BSL: Icon Cache Update requested.  UpdateIconCache={}",
                 ValueText(Member(settings_, "UpdateIconCache")));
  }
  if (deps_.image_library) {
    spdlog::info("BSL: Image library version {}", ImageLibraryVersion());
  } else {
    spdlog::warn("BSL: Image library cannot be loaded! SD icons are handed out as direct links.");
    spdlog::warn("BSL:   Install the Debian package libstb-dev,");
    spdlog::warn("BSL:   then rebuild Tovo with stb_image and stb_image_write.");
  }
}

std::shared_ptr<const ServiceList> ChannelListBuild::Run() {
  LogSettings();
  // A build that fails on the way leaves the list served and its status
  // section as they were; only Publish replaces them.
  const Json& lineups = Member(settings_, "MyLineups");
  // An absent, non-array or empty MyLineups empties both the served list and its status section,
  // saves nothing, and returns null.
  if (!lineups.is_array() || lineups.empty()) {
    spdlog::warn("BSL: There are no Lineups!\n");
    guide_.SetChannels(std::make_shared<const ServiceList>());
    guide_.SetChannelsBuildInfo({{"Services List", Json::object()}});
    return nullptr;
  }
  // An exception from any lineup leaves this loop before Publish, so the list served before stays
  // in place.
  for (const Json& lu : lineups) AddLineup(lu);
  return Publish();
}

// The favourite rows of one lineup, looked up in its station map.
void ChannelListBuild::AddLineup(const Json& lu) {
  const std::string luname = RequiredText(lu, "LineupName", "a lineup");
  spdlog::info("BSL: Processing LU {}", luname);
  // A non-200 status skips only this lineup; the build goes on with the next one.
  const StationMapReply smap = deps_.station_map(luname);
  if (smap.status != 200) {
    spdlog::warn("BSL: LU {}, Error code = {}", luname, smap.status);
    return;
  }
  const std::string what = "station map of " + luname;
  // A 200 reply without stations or map arrays throws and ends the whole build.
  const Json& stations = RequiredArray(smap.map, "stations", what);
  const Json& map = RequiredArray(smap.map, "map", what);

  // Created whatever the IconType, so cm_dispose runs for every lineup that gets this far, also
  // when a later row throws.
  VendorLineupHold vendor(deps_);
  if (icons_.IconType == kIconVendor) {
    // The postal code is the text after the last dash: a name "USA-OTA-12345" gives "12345", and a
    // name without a dash is used whole.
    const size_t dash = luname.rfind('-');
    const std::string postal = dash == std::string::npos ? luname : luname.substr(dash + 1);
    spdlog::info("BSL: Fetching CM Images links for ({})", postal);
    if (deps_.cm_fetch_lineup) deps_.cm_fetch_lineup(postal);
  }
  for (const Json& row : RequiredArray(lu, "ChannelList", "lineup " + luname)) {
    const Json& fav = Member(row, "favorite");
    // A row whose favorite is missing or null throws; a present value other than true, such as
    // false or a number, only skips the row.
    if (fav.is_null()) {
      throw std::runtime_error("a channel row of lineup " + luname + " has no favorite member");
    }
    if (!(fav.is_boolean() && fav.get<bool>())) continue;
    if (auto rec = ChannelOf(row, luname, stations, map)) {
      // Only kept records advance position_, so skipped rows leave no gap in the numbering.
      list_->push_back(std::move(*rec));
      ++position_;
    }
  }
  vendor.Dispose();
  spdlog::info("BSL: Lineup {} Processed...", luname);
}

std::optional<ChannelRecord> ChannelListBuild::ChannelOf(const Json& row, const std::string& luname,
                                                         const Json& stations, const Json& map) {
  const std::string channel = RequiredText(row, "channel", "a channel row of " + luname);
  const std::string callsign = RequiredText(row, "callsign", "channel row " + channel);
  std::string lookup = callsign;
  const Json& remap_to = Member(row, "schedule");
  // An empty schedule text counts as no remap.
  const bool remapped = remap_to.is_string() && !remap_to.get<std::string>().empty();
  if (remapped) {
    lookup = remap_to.get<std::string>();
    spdlog::warn("BSL: Remapping Schedule for Channel {} to {} ...", channel, lookup);
  }

  const Json* station = nullptr;
  // The first station with the lookup callsign wins; later stations with the same callsign are
  // never reached.
  for (const Json& st : stations) {
    const Json& cs = Member(st, "callsign");
    if (cs.is_string() && cs.get<std::string>() == lookup) {
      station = &st;
      break;
    }
  }
  const bool myicon = lookup == kMyIconCallsign;
  // The MYICON callsign needs no station: the pointer is cleared so icon selection gets none, and
  // the row goes on with station id "0".
  if (myicon) {
    spdlog::info("BSL: Ch {}  Encountered \"MYICON\" place image file {}.png in /myicons...",
                 channel, channel);
    station = nullptr;
  } else if (!station) {
    spdlog::warn("BSL: Callsign {} for Channel {} not found in StationList!", lookup, channel);
    return std::nullopt;
  }

  const std::string station_id =
      myicon ? std::string("0") : RequiredText(*station, "stationID", "station " + lookup);
  const Json* entry = nullptr;
  // Map entries match on stationID text only; a numeric stationID in the map never matches.
  for (const Json& m : map) {
    const Json& id = Member(m, "stationID");
    if (id.is_string() && id.get<std::string>() == station_id) {
      entry = &m;
      break;
    }
  }
  if (!entry) {
    spdlog::warn("BSL: StationID {} not found in MapList! Continuing", station_id);
    // The lineup's last map entry stands in; an empty map has none, and
    // the channel then gets RF channel 0 and no ATSC test.
    if (!map.empty()) entry = &map.back();
  }
  int64_t rf = 0;
  if (entry) {
    rf = RfChannel(Member(*entry, "uhfVhf"));
    const std::string atsc =
        AtscPart(Member(*entry, "atscMajor")) + "." + AtscPart(Member(*entry, "atscMinor"));
    // With both atscMajor and atscMinor absent the text is just ".", which marks an analog channel
    // and drops the row; major 7 and minor 1 give "7.1" and the row is kept.
    if (atsc == ".") {
      spdlog::warn("BSL: Analog Channel selected.  Skipping channel {} ({})!", channel, callsign);
      return std::nullopt;
    }
  }

  // The duplicate check comes after the station and analog checks, so a row dropped there does not
  // reserve its channel number.
  if (!taken_.insert(channel).second) {
    spdlog::warn("BSL: ******* Skipping Duplicate Channel {} in Lineup: {} ******", channel,
                 luname);
    return std::nullopt;
  }

  // A stationID that is not a whole decimal number throws and ends the whole build.
  const int64_t sid = StationIdNumber(station_id);
  ChannelRecord rec;  // the template's values
  rec.SDLineupName = luname;
  rec.ScheduleId = sid;
  // A remapped channel gets a SourceId offset by its position, so station 10000 at position 3 has
  // SourceId 13000 while ScheduleId stays 10000.
  rec.SourceId = remapped ? sid + 1000 * position_ : sid;
  rec.ChannelLocation = rf;
  rec.ParentNetworkId = position_;
  rec.Channel = channel;
  rec.VirtualChannelNumber = channel;
  rec.Order = position_;
  rec.DisplayName = callsign;
  const Json& name = Member(row, "name");
  rec.FullName =
      name.is_string() ? std::optional<std::string>(name.get<std::string>()) : std::nullopt;
  const Json& affiliate = Member(row, "affiliate");
  // An empty or missing affiliate falls back to the callsign.
  rec.CallLetters = affiliate.is_string() && !affiliate.get<std::string>().empty()
                        ? affiliate.get<std::string>()
                        : callsign;
  rec.IconAvailable = true;

  const std::string url =
      ChooseIconAddress(icons_, services_, IconChannel{channel, lookup, station, position_});
  spdlog::info("BSL: Ch {}  Logo url {}", channel, url);
  // The address is always chosen and logged, but only a positive IconType attaches it; 0 or below
  // leaves ChannelImages empty.
  if (icons_.IconType > 0) rec.ChannelImages.push_back(ImageRecord{url, sid});
  return rec;
}

// Puts the finished list in place with its status section, and saves it.
std::shared_ptr<const ServiceList> ChannelListBuild::Publish() {
  const int64_t count = position_ - 1;
  spdlog::info("BSL: Build complete. {} stations in Service list.", count);
  // Moving list_ out turns it into the const list that readers share; the build keeps no mutable
  // copy.
  std::shared_ptr<const ServiceList> done = std::move(list_);
  guide_.SetChannels(done);
  Json info = Json::object();
  // An injected clock in deps_ takes precedence over the real one.
  info["BuildTime"] = base::LocalTimeStr(deps_.now ? deps_.now() : base::Clock::now(), true).text;
  info["Channels"] = count;
  guide_.SetChannelsBuildInfo({{"Services List", std::move(info)}});

  // SaveSchedule defaults to 2, so the snapshot is saved unless the setting holds another value.
  if (base::SettingInt(settings_, "SaveSchedule", 2) == 2) {
    spdlog::info("BSL: Saving Services List to Disk...");
    base::SaveSnapshot(*done, kChannelsSnapshot, guide_.dir());
  }
  return done;
}

}  // namespace

std::shared_ptr<const ServiceList> BuildChannelList(const Json& settings, int service_id,
                                                    const std::string& token, GuideData& guide,
                                                    const ChannelListDeps& deps) {
  (void)service_id;
  (void)token;
  // Each call uses a fresh ChannelListBuild, so position_ and taken_ start over.
  return ChannelListBuild(settings, guide, deps).Run();
}

}  // namespace guide
