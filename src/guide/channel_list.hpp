// The channel-list build: the operator's lineups and their favourite rows,
// looked up in the Schedules Direct station maps, become the channel records
// the recorders receive, each with its icon address. The new list is put in
// place in one step when it is complete.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/util.hpp"
#include "clients/http_client.hpp"
#include "guide/guide_data.hpp"
#include "guide/records.hpp"

namespace guide {

using Json = nlohmann::ordered_json;

// Answer of a station-map request: status 200 with the parsed map, or another status.
struct StationMapReply {
  int status = 0;
  Json map;
};

// What the build reaches outside itself. The program wires the guide-data
// and vendor clients; tests give fakes.
struct ChannelListDeps {
  std::function<StationMapReply(const std::string& lineup)> station_map;
  // Vendor client: fetch and hold the lineup of a postal code, look up a
  // channel's image record in it, drop it.
  std::function<void(const std::string& postal)> cm_fetch_lineup;
  std::function<std::optional<Json>(const std::string& channel)> cm_image_def;
  std::function<void()> cm_dispose;
  // Plain GET of an icon address.
  std::function<clients::HttpResponse(const std::string& url)> http_get;
  // Folder holding the icon folders.
  std::filesystem::path icon_root;
  std::function<base::TimePoint()> now;
  // Whether decoding, resizing and PNG writing are available.
  bool image_library = true;
};

// Builds the channel list from `settings` and puts it in place in `guide`,
// with its status section, and saves the "ServicesList" snapshot in
// guide.dir() when `SaveSchedule` is 2. Returns the new list, or null when
// the settings hold no lineup (the list is then emptied). Throws when the
// build fails; the list served before stays in place.
std::shared_ptr<const ServiceList> BuildChannelList(const Json& settings, int service_id,
                                                    const std::string& token, GuideData& guide,
                                                    const ChannelListDeps& deps);

// Icon downloads: connection and silence limits, and the largest body kept.
inline constexpr std::chrono::milliseconds kIconConnectTimeout{10000};
inline constexpr std::chrono::milliseconds kIconReadTimeout{30000};
inline constexpr std::size_t kIconMaxBytes = 8u << 20;
clients::HttpOptions IconHttpOptions();

}  // namespace guide
