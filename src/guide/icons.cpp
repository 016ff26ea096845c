/*
 * Picks the icon address of one channel from rules tried in order: an operator file under
 * myicons/, the default icon for a station-less channel, then the vendor icon or the Schedules
 * Direct logo as IconType chooses, with the default icon as the last resort, and finally the
 * VeruZoziPos override. FromSettings reads the settings once into IconSettings, and
 * ChooseIconAddress takes them together with IconServices, which supplies the folder root, the
 * HTTP GET and the vendor image lookup. Cached files are reused unless UpdateIconCache is set.
 * Download, decode and write failures reach the caller as exceptions.
 */
#include "guide/icons.hpp"

#include "base/setting_values.hpp"

#include <cmath>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/util.hpp"
#include "base/vendor.hpp"
#include "guide/image_resize.hpp"

namespace guide {

namespace fs = std::filesystem;

// Returns a function-local static null for a missing key or a non-object, so lookups chain as
// Member(Member(a, "x"), "y") without checks.
const Json& Member(const Json& obj, std::string_view key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

namespace {

// Shortest decimal text of a number with a fraction, written as "7.1" or
// "3.0" (always with a point or an exponent).
std::string FloatText(double d) {
  std::string s = fmt::format("{}", d);
  // fmt prints 3.0 as "3", which becomes "3.0"; "7.1" and "1e+20" already qualify, and the "n"
  // leaves "inf" and "nan" as printed.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Both a transport failure and a status outside 200 to 299 throw, so callers only get the body of
// a successful answer.
std::string Download(const IconServices& services, const std::string& url) {
  if (!services.get) throw std::runtime_error("no way to download icons");
  const clients::HttpResponse r = services.get(url);
  if (!r.ok()) {
    throw std::runtime_error(
        fmt::format("icon download {} failed: {}", clients::UrlForLog(url), r.error_text));
  }
  if (r.status < 200 || r.status > 299) {
    throw std::runtime_error(
        fmt::format("icon download {} answered HTTP {}", clients::UrlForLog(url), r.status));
  }
  return r.body;
}

// The folder is made first so the first icon can land in a folder that does not exist yet; only
// the write's failure throws.
void WriteIconFile(const fs::path& path, std::string_view data) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::string err;
  if (!base::WriteFileAtomic(path, data, &err, 0644)) {
    throw std::runtime_error(fmt::format("cannot write icon file {}: {}", path.string(), err));
  }
}

bool FileExists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

struct ResizeSpec {
  int width = 0;
  int height = 0;
  int filter = 0;
  std::optional<double> gap;
};

// Runs only when a logo is actually resized, so bad values go unnoticed while icons come from
// cache. Example: [72, 54] gives 72x54, while [72] or [0, 54] throws; a null SDImReduceGap means
// no gap, and a string throws.
ResizeSpec ReadResizeSpec(const IconSettings& s) {
  ResizeSpec r;
  const Json& size = s.SDImSize;
  auto side = [](const Json& v) -> int {
    if (!v.is_number_integer() && !v.is_number_unsigned()) return 0;
    const int64_t n = v.get<int64_t>();
    return (n >= 1 && n <= kMaxImageSide) ? static_cast<int>(n) : 0;
  };
  if (size.is_array() && size.size() == 2) {
    r.width = side(size[0]);
    r.height = side(size[1]);
  }
  if (r.width == 0 || r.height == 0) {
    throw std::invalid_argument(fmt::format("SDImSize {} is not [width, height] of 1 to {} pixels",
                                            size.dump(), kMaxImageSide));
  }
  if (!s.SDImResample.is_number_integer() && !s.SDImResample.is_number_unsigned()) {
    throw std::invalid_argument("SDImResample " + s.SDImResample.dump() +
                                " is not a filter number");
  }
  const int64_t f = s.SDImResample.get<int64_t>();
  if (f < kNearest || f > kHamming) {
    throw std::invalid_argument("SDImResample " + s.SDImResample.dump() +
                                " is not a filter number");
  }
  r.filter = static_cast<int>(f);
  if (s.SDImReduceGap.is_number()) {
    r.gap = s.SDImReduceGap.get<double>();
  } else if (!s.SDImReduceGap.is_null()) {
    throw std::invalid_argument("SDImReduceGap " + s.SDImReduceGap.dump() + " is not a number");
  }
  return r;
}

// Rule 1: the operator's own file.
std::optional<std::string> OwnIcon(const IconSettings& s, const IconServices& sv,
                                   const std::string& name) {
  // Channel "7.1" looks for <root>/myicons/7.1.png and answers IconBase() + "myicons/7.1.png".
  const std::string rel = "myicons/" + name;
  if (s.UseMyIcons && FileExists(sv.root / rel)) return IconBase() + rel;
  return std::nullopt;
}

// Rule 3: the vendor's icon.
std::optional<std::string> VendorIcon(const IconSettings& s, const IconServices& sv,
                                      const IconChannel& ch, const std::string& name) {
  const std::string rel = "cmicons/" + name;
  if (!s.UpdateIconCache && FileExists(sv.root / rel)) return IconBase() + rel;
  // Without a lookup function or a record for the channel, this rule yields nothing and the
  // default icon follows.
  std::optional<Json> rec = sv.cm_image_def ? sv.cm_image_def(ch.channel) : std::nullopt;
  if (!rec) return std::nullopt;
  spdlog::info("Getting CM channel icon url for channel {}", ch.channel);
  const Json& url = Member(*rec, "ImageUrl");
  if (!url.is_string()) {
    throw std::runtime_error("vendor image record of channel " + ch.channel + " has no ImageUrl");
  }
  // Without caching, the vendor's own address is handed out; with caching, the bytes are stored
  // unchanged, with no decode or resize.
  if (!s.CacheCMIcons) return url.get<std::string>();
  WriteIconFile(sv.root / rel, Download(sv, url.get<std::string>()));
  return IconBase() + rel;
}

// Rule 4: the Schedules Direct logo.
std::optional<std::string> SdIcon(const IconSettings& s, const IconServices& sv,
                                  const IconChannel& ch, const std::string& name) {
  const std::string rel = "sdicons/" + name;
  if (!s.UpdateIconCache && FileExists(sv.root / rel)) return IconBase() + rel;
  const Json& logos = ch.station ? Member(*ch.station, "stationLogo") : Member(Json(), "");
  if (!logos.is_array() || logos.empty()) {
    spdlog::warn("No SD icons for channel {}!", ch.channel);
    return std::nullopt;
  }
  // The last logo is the fallback; the first whose category equals SdIconTheme replaces it.
  const Json* chosen = &logos.back();
  for (const Json& logo : logos) {
    const Json& cat = Member(logo, "category");
    if (cat.is_string() && cat.get<std::string>() == s.SdIconTheme) {
      spdlog::debug("Matched SD icon theme: {}!", s.SdIconTheme);
      chosen = &logo;
      break;
    }
  }
  const Json& url_value = Member(*chosen, "URL");
  if (!url_value.is_string()) {
    throw std::runtime_error("station logo of channel " + ch.channel + " has no URL");
  }
  const std::string url = url_value.get<std::string>();
  // Handing out the logo's address needs no image work, so it is used when caching is off or no
  // image library is present.
  if (!s.CacheSDIcons || !sv.image_library) return DirectLogoAddress(url);

  spdlog::info("Fetching SD icon for {}...  {}", ch.channel, url);
  const std::string body = Download(sv, url);
  const std::optional<Image> img = DecodeImage(body);
  if (!img) {
    throw std::runtime_error("SD icon of channel " + ch.channel + " (" + clients::UrlForLog(url) +
                             ") is not an image");
  }
  if (s.SaveFsSDIcons)
    WriteIconFile(sv.root / "sdicons" / (ch.channel + "fs.png"), EncodePng(*img));
  spdlog::info("Resizing SD icon for channel {}...", ch.channel);
  const ResizeSpec spec = ReadResizeSpec(s);
  const Image small = ResizeImage(*img, spec.width, spec.height, spec.filter, spec.gap);
  WriteIconFile(sv.root / rel, EncodePng(small));
  return IconBase() + rel;
}

}  // namespace

// A whole IconType smaller than 1e9 is kept, so 2.0 reads as 2, while 2.5 or a string becomes -1,
// which matches no kind; a missing IconType keeps the Schedules Direct default. The four JSON
// members are copied unchecked.
IconSettings IconSettings::FromSettings(const Json& settings) {
  IconSettings s;
  const Json& type = Member(settings, "IconType");
  if (type.is_number()) {
    const double d = type.get<double>();
    s.IconType = (d == std::floor(d) && std::fabs(d) < 1e9) ? static_cast<int64_t>(d) : -1;
  } else if (!type.is_null()) {
    s.IconType = -1;  // not a kind of icons: the default icon
  }
  s.SdIconTheme = base::SettingText(settings, "SdIconTheme", "dark");
  s.UpdateIconCache = base::SettingBool(settings, "UpdateIconCache", false);
  s.UseMyIcons = base::SettingBool(settings, "UseMyIcons", true);
  s.DefaultIcon = base::SettingText(settings, "DefaultIcon", kVeruZoziIcon);
  s.CacheCMIcons = base::SettingBool(settings, "CacheCMIcons", true);
  s.CacheSDIcons = base::SettingBool(settings, "CacheSDIcons", true);
  s.SaveFsSDIcons = base::SettingBool(settings, "SaveFsSDIcons", false);
  if (settings.is_object()) {
    if (auto it = settings.find("SDImSize"); it != settings.end()) s.SDImSize = *it;
    if (auto it = settings.find("SDImResample"); it != settings.end()) s.SDImResample = *it;
    if (auto it = settings.find("SDImReduceGap"); it != settings.end()) s.SDImReduceGap = *it;
    if (auto it = settings.find("VeruZoziPos"); it != settings.end()) s.VeruZoziPos = *it;
  }
  return s;
}

std::string IconBase() {
  return std::string("http://") + base::kVendorGuideHost + "/";
}

// "7.1" and "K-12_b" pass; "" and "7/1" fail.
bool IconFileNameSafe(std::string_view channel) {
  if (channel.empty()) return false;
  for (char c : channel) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// is_number_integer also holds for unsigned values, so the unsigned case comes first and guards
// the cast of a negative position. Positions start at 1, so the default 0 picks nothing. A value
// of 5.0 matches "5.0" but not "5".
bool VeruZoziMatches(const Json& pos, int64_t position, std::string_view channel) {
  if (pos.is_number_unsigned()) return position >= 0 && pos.get<uint64_t>() == uint64_t(position);
  if (pos.is_number_integer()) return pos.get<int64_t>() == position;
  if (pos.is_number_float()) return FloatText(pos.get<double>()) == channel;
  if (pos.is_string()) return pos.get<std::string>() == channel;
  return false;
}

std::string DirectLogoAddress(std::string_view url) {
  std::string_view rest = url;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  const size_t auth_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, auth_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view path = rest.substr(auth_end);
  path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
  return "http://" + std::string(authority) + std::string(path);
}

// The first rule that answers wins. Exceptions from the vendor and Schedules Direct rules
// propagate, and the override at the end replaces any address, including the one chosen for an
// unsafe name.
std::string ChooseIconAddress(const IconSettings& s, const IconServices& services,
                              const IconChannel& ch) {
  std::string addr;
  if (!IconFileNameSafe(ch.channel)) {
    spdlog::warn("BSL: Ch {}  is not usable in an icon file name. Default icon used.", ch.channel);
    addr = IconBase() + s.DefaultIcon;
  } else {
    const std::string name = ch.channel + ".png";
    std::optional<std::string> found = OwnIcon(s, services, name);
    if (!found && ch.lookup_callsign == kMyIconCallsign) found = IconBase() + s.DefaultIcon;
    if (!found && s.IconType == kIconVendor) found = VendorIcon(s, services, ch, name);
    if (!found && s.IconType == kIconSchedulesDirect) found = SdIcon(s, services, ch, name);
    addr = found ? std::move(*found) : IconBase() + s.DefaultIcon;
  }
  if (VeruZoziMatches(s.VeruZoziPos, ch.position, ch.channel)) {
    spdlog::info("Over-riding channel Icon due to tovo.json['VeruZoziPos']");
    addr = IconBase() + kVeruZoziIcon;
  }
  return addr;
}

}  // namespace guide
