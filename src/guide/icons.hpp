// The icon address of a channel in the channel list: the operator's own file,
// the default icon, the vendor's icon (cached in "cmicons/" or handed out),
// or the Schedules Direct logo (downloaded, resized and cached in "sdicons/",
// or handed out), then the `VeruZoziPos` override. Addresses name the vendor
// guide host, which the name service points at this server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "clients/http_client.hpp"

namespace guide {

using Json = nlohmann::ordered_json;

// A member of a JSON object; null when it is missing or `obj` is no object.
const Json& Member(const Json& obj, std::string_view key);

// `IconType` values; any other value attaches the default icon.
inline constexpr int64_t kIconNone = 0;
inline constexpr int64_t kIconSchedulesDirect = 1;
inline constexpr int64_t kIconVendor = 2;

inline constexpr const char* kMyIconCallsign = "MYICON";
inline constexpr const char* kVeruZoziIcon = "veruzozi.png";

// The icon settings, read once per build (defaults as the settings table has them).
struct IconSettings {
  int64_t IconType = kIconSchedulesDirect;
  std::string SdIconTheme = "dark";
  bool UpdateIconCache = false;
  bool UseMyIcons = true;
  std::string DefaultIcon = kVeruZoziIcon;
  bool CacheCMIcons = true;
  bool CacheSDIcons = true;
  bool SaveFsSDIcons = false;
  Json SDImSize = Json::array({72, 54});
  Json SDImResample = 3;
  Json SDImReduceGap = nullptr;
  Json VeruZoziPos = 0;

  static IconSettings FromSettings(const Json& settings);
};

// What the icon choice reaches outside itself; tests give fakes.
struct IconServices {
  // Folder holding "myicons/", "cmicons/" and "sdicons/" (the program folder).
  std::filesystem::path root;
  // Plain GET of an icon address.
  std::function<clients::HttpResponse(const std::string& url)> get;
  // The vendor's image record of a channel from the lineup the vendor client holds.
  std::function<std::optional<Json>(const std::string& channel)> cm_image_def;
  // Whether decoding, resizing and PNG writing are available.
  bool image_library = true;
};

// One channel as the icon choice sees it.
struct IconChannel {
  std::string channel;            // channel number; names the icon files
  std::string lookup_callsign;    // "MYICON" for a channel without station
  const Json* station = nullptr;  // the station entry (its `stationLogo`), or null
  int64_t position = 0;           // 1 for the first channel of the list
};

// "http://" + vendor guide host + "/"
std::string IconBase();

// The icon address of a channel, `VeruZoziPos` applied. Throws when a
// download fails (no reply, time-out, a status outside 2xx), when a logo is
// not an image, or when a file cannot be written.
std::string ChooseIconAddress(const IconSettings& settings, const IconServices& services,
                              const IconChannel& ch);

// Whether a channel number can name an icon file: letters, digits, ".", "-"
// and "_" only, so the file stays inside its folder.
bool IconFileNameSafe(std::string_view channel);

// Whether the `VeruZoziPos` value picks this channel: a whole number by
// position, a number with a fraction by its shortest decimal text, a text by
// the channel number.
bool VeruZoziMatches(const Json& pos, int64_t position, std::string_view channel);

// "http://" + host[:port] + path of a logo address (query and fragment dropped).
std::string DirectLogoAddress(std::string_view url);

}  // namespace guide
