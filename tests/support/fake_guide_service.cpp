/*
 * Serves a seeded, repeatable program guide through a local HTTP server so guide clients can be
 * tested end to end. The constructor fixes a day window that starts yesterday, and Generate builds
 * the stations, a pool of shared program ids and a slot list for each station and day, creating
 * program records as slots first pick them. Handle routes each request by method and the path
 * after the version prefix, and checks the token on every route after /token. Schedules and
 * Programs render answers from slots and stored program text while holding mu_. The test hooks for
 * faults, omissions, version bumps and counters share mu_ with those handlers, and an active fault
 * reshapes a finished answer through FaultAnswer.
 */
#include "support/fake_guide_service.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace testsupport {

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono;

// Scrambles a 64-bit value with an additive step and three xor-shift-multiply rounds; the
// generator chains it (s = Mix(s)) as its only source of pseudo-random numbers, so equal inputs
// always give equal outputs.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Folds each byte into h by xor then multiply, starting from a constant xored with salt, and
// finishes with Mix; the same text under different salts gives unrelated values.
uint64_t Hash(std::string_view s, uint64_t salt = 0) {
  uint64_t h = 1469598103934665603ull ^ salt;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return Mix(h);
}

// A 22-character md5 text as the service writes them (base64 of 16 bytes).
std::string Md5Text(const std::string& id, int version) {
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The version salts the hash, so each ChangeProgram bump yields a new text for the same id,
  // while version 0 gives the text stored when the program was made.
  uint64_t a = Hash(id, static_cast<uint64_t>(version) * 7919 + 1);
  uint64_t b = Mix(a + 17);
  std::string out;
  // Takes 6 bits per character, characters 0-10 from a and 11-21 from b; after ten shifts only 4
  // bits remain, so characters 10 and 21 always come from the first 16 alphabet entries.
  for (int i = 0; i < 22; ++i) {
    uint64_t& src = i < 11 ? a : b;
    out += kB64[src & 63];
    src >>= 6;
  }
  return out;
}

// day counts days since the system_clock epoch, and the result is a zero-padded year-month-day
// text.
std::string DateText(int64_t day) {
  const year_month_day ymd{sys_days{days{day}}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string TimeText(int64_t secs) {
  // Floors the division for negative times: secs = -1 gives day = -((1 + 86399) / 86400) = -1 and
  // rest = 86399, which prints as 23:59:59 of the day before the epoch.
  const int64_t day = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  const int64_t rest = secs - day * 86400;
  return fmt::format("{}T{:02}:{:02}:{:02}Z", DateText(day), rest / 3600, rest / 60 % 60,
                     rest % 60);
}

// Reads three dash-separated numbers, rejects impossible dates such as month 13 through ok(), and
// returns days since the epoch, the inverse of DateText.
std::optional<int64_t> ParseDate(const std::string& text) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (std::sscanf(text.c_str(), "%d-%u-%u", &y, &m, &d) != 3) return std::nullopt;
  const year_month_day ymd{year{y}, month{m}, day{d}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd}.time_since_epoch().count();
}

// Fixed text pools that the generator indexes with hash values modulo their size; several entries
// are non-ASCII UTF-8 so clients receive accented and non-Latin text.
const char* const kSeriesTitles[] = {
    "Harbor Lights",      "Café Society",     "Über Leben",        "The Ñandú Files",
    "Москва Nights",      "東京 Diaries",     "Northern Exposure", "Kitchen Rivals",
    "Garage Kings",       "Crime Lab: Miami", "Ancient Mysteries", "Weekend Handyman",
    "Les Misérables Now", "Doctor's Orders",  "Family Ties",       "Wild Coast",
    "Zoë's World",        "Smørrebrød & Co.", "Mountain Rescue",   "Space Frontier",
    "Legal Eagles",       "Quiz Bowl",        "Pet Patrol",        "Fjällräven Trails",
    "Science Now",        "Garden Hour",      "The Tinkerers",     "Night Court",
    "Café Olé",           "Road Trip USA",    "Iron Chef Duel",    "History Detectives"};
const char* const kWords[] = {
    "the",   "a",      "family", "secret", "returns", "city",    "night",  "friends", "old",
    "new",   "finds",  "during", "storm",  "village", "café",    "résumé", "after",   "before",
    "their", "team",   "plans",  "wild",   "coast",   "mystery", "river",  "naïve",   "under",
    "while", "others", "try",    "to",     "save",    "farm",    "house",  "crew",    "Zürich"};
const char* const kNames[] = {"Ann Smith",     "José Álvarez", "Li Wei",       "Mark Brown",
                              "Sophie Müller", "Raj Patel",    "Olga Ivanova", "Tom Jones",
                              "Chloé Martin",  "Sam Lee",      "Nina Berg",    "Omar Haddad"};
// Exactly 16 entries: Generate and ProgramText index this array with % 16 rather than std::size.
const char* const kCalls[] = {"WAAA", "WBBB", "WCCC", "WDDD", "WEEE", "WFFF", "WGGG", "WHHH",
                              "WIII", "WJJJ", "WKKK", "WLLL", "WMMM", "WNNN", "WOOO", "WPPP"};
const char* const kNetworks[] = {"CBS", "NBC", "ABC", "FOX", "PBS", "CW", "ION", "MeTV"};

// Picks a target length in [min_chars, max_chars] bytes and appends words until the text reaches
// it, so the result can run past the target by one word and the closing period; lengths count
// UTF-8 bytes, not characters.
std::string Words(uint64_t seed, size_t min_chars, size_t max_chars) {
  const size_t want = min_chars + Mix(seed) % (max_chars - min_chars + 1);
  std::string out;
  uint64_t s = seed;
  bool cap = true;
  while (out.size() < want) {
    s = Mix(s);
    std::string w = kWords[s % std::size(kWords)];
    // Only an ASCII lowercase first letter is raised; words that start uppercase or with a
    // multi-byte character keep their first byte as is.
    if (cap && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
    if (!out.empty()) out += ' ';
    out += w;
    cap = false;
    // About one word in eleven ends a sentence mid-text, so the next word is capitalized.
    if (s % 11 == 0) {
      out += '.';
      cap = true;
    }
  }
  // Callers that need a title drop this final period with pop_back.
  out += '.';
  return out;
}

// 5xx statuses map to 2000 plus the last two digits and all others to 4000 plus them: 503 gives
// 2003 and 404 gives 4004.
json ErrorBody(int status) {
  return json{{"response", "ERROR"},
              {"code", status >= 500 ? 2000 + status % 100 : 4000 + status % 100},
              {"serverID", "fake.1"},
              {"message", fmt::format("Fault on cue ({})", status)},
              {"datetime", "2024-01-14T12:00:00Z"}};
}

// A nonzero status wins and replaces the whole answer with an error body; otherwise malformed
// sends half the body with 200; otherwise the full body goes out with the stall, which is zero
// unless one was set.
FakeResponse FaultAnswer(const FakeFault& f, std::string body) {
  FakeResponse r;
  if (f.status != 0) return FakeResponse::Json(f.status, ErrorBody(f.status).dump());
  if (f.malformed) {
    // Cutting at half the size leaves the array's closing bracket off, so the client receives JSON
    // that does not parse.
    r = FakeResponse::Json(200, body.substr(0, body.size() / 2));
    return r;
  }
  r = FakeResponse::Json(200, std::move(body));
  r.stall_mid_body = f.stall;
  return r;
}

}  // namespace

// One generated program; seed drives every derived field and text holds the details answer for it.
struct FakeGuideService::Program {
  std::string id;
  uint64_t seed = 0;
  int kind = 0;  // 0 movie, 1 episode, 2 show, 3 sports, 4 local news
  // -1 for shared programs; for local news it is the owning station index, which picks the call
  // sign in the news title.
  int channel = 0;
  int code = 0;  // non-zero: reported as failed
  std::string text;
  // The version-0 md5; StationDayText computes a fresh one for programs listed in versions_.
  std::string md5;
};

FakeGuideService::FakeGuideService(FakeGuideOptions options) : options_(std::move(options)) {
  // Zero channels or days would leave nothing to serve, so construction refuses them.
  if (options_.channels < 1 || options_.days < 1) throw std::invalid_argument("empty guide");
  const auto today = floor<days>(options_.today ? *options_.today : system_clock::now());
  // Day index 0 is yesterday and index 1 is today, so day_count_ holds one more day than asked:
  // days = 14 gives 15 day lists.
  first_day_ = today.time_since_epoch().count() - 1;
  day_count_ = options_.days + 1;
  Generate();
  // The handler is set only after Generate, so Handle is wired up once stations, slots and
  // programs exist; it captures this.
  server_.SetHandler([this](const RecordedRequest& r) { return Handle(r); });
}

FakeGuideService::~FakeGuideService() {
  // Stops serving before the members the handler reads are destroyed.
  server_.Stop();
}

std::string FakeGuideService::base_url() const {
  // Handle strips this same version prefix before matching routes.
  return server_.base_url() + kVersion;
}

// Builds and registers a program under id; the unique_ptr keeps the Program at a fixed address, so
// the returned reference stays valid as programs_ grows. Callers check programs_ for the id first.
FakeGuideService::Program& FakeGuideService::MakeProgram(const std::string& id, uint64_t seed,
                                                         int kind, int channel) {
  auto p = std::make_unique<Program>();
  p->id = id;
  p->seed = seed;
  p->kind = kind;
  p->channel = channel;
  p->md5 = Md5Text(id, 0);
  p->text = ProgramText(*p);
  Program& ref = *p;
  programs_.emplace(id, std::move(p));
  return ref;
}

FakeGuideService::Program& FakeGuideService::SharedProgram(uint64_t index) {
  // index must be below the pool size Generate reserved.
  const std::string& id = shared_ids_[index];
  auto it = programs_.find(id);
  if (it != programs_.end()) return *it->second;
  const uint64_t seed = Mix(options_.seed * 1000003ull + index);
  // The kind follows index % 10, just as the id prefix does: 0 movie (MV), 1-6 episode (EP), 7-8
  // show (SH), 9 sports (SP).
  const int kind = index % 10 == 0 ? 0 : index % 10 <= 6 ? 1 : index % 10 <= 8 ? 2 : 3;
  Program& p = MakeProgram(id, seed, kind, -1);
  // Counting from 1, every failed_every-th index fails: with 409, indexes 408, 817 and so on get
  // code 6001, and their text becomes a queued-error object instead of details.
  if (options_.failed_every > 0 && index % static_cast<uint64_t>(options_.failed_every) ==
                                       static_cast<uint64_t>(options_.failed_every) - 1) {
    p.code = 6001;
    p.text = json{{"programID", id},
                  {"code", 6001},
                  {"response", "PROGRAMID_QUEUED"},
                  {"serverID", "fake.1"},
                  {"message", "Program ID queued for processing. Retry later."},
                  {"datetime", "2024-01-14T12:00:00Z"}}
                 .dump();
  }
  return p;
}

std::string FakeGuideService::ProgramText(const Program& p) const {
  // Computes s with the version mixed in, so a changed program gets a new resource id,
  // descriptions, cast and md5; series titles and the metadata layout use p.seed and stay the
  // same.
  int version = 0;
  if (auto it = versions_.find(p.id); it != versions_.end()) version = it->second;
  const uint64_t s = p.seed + static_cast<uint64_t>(version) * 31;
  json o = json::object();
  o["programID"] = p.id;
  o["resourceID"] = std::to_string(s % 100000);
  std::string title;
  switch (p.kind) {
    case 0:
      title = Words(s + 1, 8, 30);
      title.pop_back();
      break;
    case 1:
    case 2:
      title = kSeriesTitles[(p.seed >> 8) % std::size(kSeriesTitles)];
      break;
    case 3:
      // Sports titles pair two call signs drawn from different bits of s, so a team can play
      // itself.
      title = fmt::format("College Football: {} at {}", kCalls[s % 16], kCalls[(s >> 5) % 16]);
      break;
    default:
      // Local news titles use the owning channel's call sign and an hour from 1 to 12 taken from
      // the seed.
      title = fmt::format("{} News at {}", kCalls[p.channel % 16], p.seed % 12 + 1);
  }
  o["titles"] = json::array({json{{"title120", title}}});
  json descs = json::object();
  descs["description100"] =
      json::array({json{{"descriptionLanguage", "en"}, {"description", Words(s + 2, 40, 95)}}});
  if (p.kind != 4) {
    // Some descriptions run past what a recorder takes.
    const bool very_long = s % 7 == 0;
    // One program in seven gets 560-900 bytes; the rest get 150-420.
    descs["description1000"] = json::array(
        {json{{"descriptionLanguage", "en"},
              {"description", very_long ? Words(s + 3, 560, 900) : Words(s + 3, 150, 420)}}});
  }
  o["descriptions"] = std::move(descs);
  if (p.kind == 1 || p.kind == 3) {
    std::string ep = Words(s + 4, 6, 28);
    ep.pop_back();
    o["episodeTitle150"] = ep;
  }
  if (p.kind != 4) {
    // The air date falls 10000 to 18999 days after the epoch.
    o["originalAirDate"] = DateText(10000 + static_cast<int64_t>(s % 9000));
  }
  o["genres"] = json::array({p.kind == 0 ? "Movie" : p.kind == 3 ? "Football" : "Drama"});
  if (p.kind == 1) {
    const int season = static_cast<int>(s % 9) + 1;
    const int episode = static_cast<int>((s >> 4) % 24) + 1;
    json md = json::array();
    // A seed divisible by both 53 and 59 takes this first branch.
    if (p.seed % 53 == 0) {
      // Gracenote without a season; TVmaze has one but no episode.
      md.push_back({{"Gracenote", {{"season", 0}, {"episode", episode}}}});
      md.push_back({{"TVmaze", {{"season", season}}}});
    } else if (p.seed % 59 == 0) {
      md.push_back({{"TVmaze", {{"season", 0}, {"episode", episode}}}});
    } else {
      md.push_back(
          {{"Gracenote", {{"season", season}, {"episode", episode}, {"totalEpisodes", 24}}}});
    }
    o["metadata"] = std::move(md);
  }
  if (p.kind == 0 || p.kind == 1) {
    json cast = json::array();
    // Each cast list has 2 to 10 entries, and billing orders are zero-padded to two digits.
    const int n = static_cast<int>(s % 9) + 2;
    for (int i = 0; i < n; ++i) {
      cast.push_back({{"billingOrder", fmt::format("{:02}", i + 1)},
                      {"role", "Actor"},
                      {"nameId", std::to_string(1000 + (s >> i) % 9000)},
                      {"name", kNames[(s + static_cast<uint64_t>(i) * 5) % std::size(kNames)]},
                      {"characterName", Words(s + 10 + static_cast<uint64_t>(i), 3, 12)}});
    }
    o["cast"] = std::move(cast);
  }
  if (p.kind == 0 || (p.kind == 1 && s % 3 == 0)) {
    // A director, and a crew member in another role.
    o["crew"] = json::array({{{"billingOrder", "01"},
                              {"role", "Director"},
                              {"nameId", std::to_string(2000 + s % 7000)},
                              {"name", kNames[(s >> 3) % std::size(kNames)]}},
                             {{"billingOrder", "02"},
                              {"role", "Executive Producer"},
                              {"nameId", std::to_string(3000 + s % 5000)},
                              {"name", kNames[(s >> 6) % std::size(kNames)]}}});
  }
  // The movie year ranges from 1950 to 2019, and the duration is 5400 seconds.
  if (p.kind == 0) o["movie"] = {{"year", std::to_string(1950 + s % 70)}, {"duration", 5400}};
  o["showType"] = p.kind == 0 ? "Feature Film" : p.kind == 3 ? "Sports event" : "Series";
  o["hasImageArtwork"] = p.kind != 4;
  // Uses the current version, matching the md5 StationDayText writes into schedules.
  o["md5"] = Md5Text(p.id, version);
  return o.dump();
}

void FakeGuideService::Generate() {
  const int n = options_.channels;
  for (int i = 0; i < n; ++i) {
    FakeStation st;
    // Station ids step by 37 from 10001.
    st.station_id = std::to_string(10001 + i * 37);
    // Call signs repeat every 16 stations, so from the 17th on a suffix keeps them distinct: i =
    // 17 gives "WBBB1".
    st.callsign = fmt::format("{}{}", kCalls[i % 16], i < 16 ? "" : std::to_string(i / 16));
    // Three subchannels per major number: stations 0-2 are 2.1-2.3 and station 3 is 3.1.
    const int major = 2 + i / 3;
    st.channel = fmt::format("{}.{}", major, i % 3 + 1);
    st.uhfVhf = 7 + i / 3;
    // Every fifth station has no name; MyLineups omits the key and the lineup route falls back to
    // the call sign.
    st.name = i % 5 == 4 ? "" : fmt::format("{} {}", st.callsign, i % 3 == 0 ? "HD" : "SD");
    st.affiliate = kNetworks[i % std::size(kNetworks)];
    stations_.push_back(std::move(st));
  }

  // Shared programs: drawn at random for the slots that are not local news.
  const double slots_per_day = 38.0;
  // Shared airings per day are 38 minus the local news slots, never below 1. With 6 channels, 15
  // days and 4 news slots this gives 6*15*34 = 3060 airings, and times 0.38 the pool is 1162 ids.
  const double shared_airings =
      static_cast<double>(n) * day_count_ * std::max(1.0, slots_per_day - options_.local_slots);
  const auto pool = static_cast<uint64_t>(std::max(8.0, shared_airings * options_.shared_ratio));
  shared_ids_.reserve(pool);
  for (uint64_t k = 0; k < pool; ++k) {
    const char* prefix = k % 10 == 0 ? "MV" : k % 10 <= 6 ? "EP" : k % 10 <= 8 ? "SH" : "SP";
    // Forty ids share each eight-digit group: k = 41 gives "EP001000010002".
    shared_ids_.push_back(fmt::format("{}{:08}{:04}", prefix, 100000 + k / 40, k % 40 + 1));
  }

  // Durations: mostly half hours, some quarter and whole hours, an odd length.
  static const int kDurations[] = {1800, 1800, 1800, 1800, 3600, 900, 1800, 3600, 1800, 5430};
  slots_.assign(static_cast<size_t>(n), {});
  for (int c = 0; c < n; ++c) {
    slots_[c].resize(static_cast<size_t>(day_count_));
    for (int d = 0; d < day_count_; ++d) {
      const int64_t day_start = (first_day_ + d) * 86400;
      int64_t t = day_start;
      int news = 0;
      uint64_t rng =
          Mix(options_.seed ^ (static_cast<uint64_t>(c) << 32) ^ static_cast<uint64_t>(d));
      while (t < day_start + 86400) {
        rng = Mix(rng);
        Slot s;
        s.start = t;
        int dur = kDurations[rng % std::size(kDurations)];
        // The last slot is clipped to end exactly at midnight.
        dur = static_cast<int>(std::min<int64_t>(dur, day_start + 86400 - t));
        s.duration = dur;
        s.props = static_cast<int>((rng >> 20) % 8);
        // Local news: the first slot from 6:00, 12:00, 18:00 and 23:00 on.
        static const int kNewsHours[] = {6, 12, 18, 23};
        bool local = false;
        // Consumes every news hour already passed, so a slot that starts after two marks (after a
        // long program, say) becomes one news slot and advances news by two.
        while (news < options_.local_slots && news < 4 &&
               t - day_start >= kNewsHours[news] * 3600) {
          local = true;
          ++news;
        }
        if (local) {
          // Ids are per channel and day with the news count last: c = 2, d = 5 and news = 1 give
          // "SH200020050001".
          const std::string id =
              fmt::format("SH{:08}{:04}", 20000000 + c * 1000 + (d % 1000), news);
          if (!programs_.count(id)) {
            MakeProgram(id, Mix(Hash(id, options_.seed)), 4, c);
          }
          s.program_id = id;
          s.fresh = true;
        } else {
          // Bits above 8 pick the pool index, while the low bits already chose the duration.
          const uint64_t k = (rng >> 8) % pool;
          s.program_id = SharedProgram(k).id;
          // About one shared airing in six is flagged new; local news airings always are.
          s.fresh = (rng >> 40) % 6 == 0;
        }
        slots_[c][d].push_back(std::move(s));
        t += dur;
      }
    }
  }
}

std::string FakeGuideService::StationDayText(size_t station, size_t day) const {
  const FakeStation& st = stations_[station];
  const std::string date = DateText(first_day_ + static_cast<int64_t>(day));
  // The last day of the second station (index 1) becomes a queued-schedule entry; AiringCount and
  // ProgramsOf skip the same station-day.
  if (options_.error_entry && station == 1 && static_cast<int>(day) == day_count_ - 1) {
    return json{{"stationID", st.station_id},
                {"date", date},
                {"code", 7100},
                {"response", "SCHEDULE_QUEUED"},
                {"message", "The schedule you requested has been queued for generation."}}
        .dump();
  }
  std::string out = "{\"stationID\":\"" + st.station_id + "\",\"programs\":[";
  bool first = true;
  for (const Slot& s : slots_[station][day]) {
    if (!first) out += ',';
    first = false;
    const Program& p = *programs_.at(s.program_id);
    std::string md5 = p.md5;
    // A changed program's airings carry the md5 of its current version.
    if (auto it = versions_.find(s.program_id); it != versions_.end()) {
      md5 = Md5Text(s.program_id, it->second);
    }
    out += fmt::format(R"({{"programID":"{}","airDateTime":"{}","duration":{},"md5":"{}")",
                       s.program_id, TimeText(s.start), s.duration, md5);
    if (s.fresh) out += R"(,"new":true)";
    // props ranges over 0-7, and values 5 to 7 all take the default branch.
    switch (s.props) {
      case 0:
        break;
      case 1:
        out += R"(,"audioProperties":["stereo","cc"],"videoProperties":["hdtv","HD 720p"])";
        break;
      case 2:
        out += R"(,"audioProperties":["DD 5.1","cc","SAP"],"videoProperties":["hdtv","HD 1080i"],)"
               R"("ratings":[{"body":"USA Parental Rating","code":"TVPG"}])";
        break;
      case 3:
        out +=
            R"(,"audioProperties":["stereo","dvs"],"videoProperties":["HD 480p"],)"
            R"("ratings":[{"body":"Freiwillige Selbstkontrolle der Filmwirtschaft","code":"12"},)"
            R"({"body":"USA Parental Rating","code":"TV14"}])";
        break;
      case 4:
        out +=
            R"(,"audioProperties":[],"ratings":[{"body":"Motion Picture Association of America","code":"PG"}])";
        break;
      default:
        out += R"(,"audioProperties":["stereo"],"videoProperties":["hdtv","HD 720p","HD 1080p"])";
    }
    out += '}';
  }
  out += fmt::format(
      R"(],"metadata":{{"modified":"2024-01-14T12:00:00Z","md5":"{}","startDate":"{}"}}}})",
      Md5Text(st.station_id + date, 0), date);
  return out;
}

nlohmann::ordered_json FakeGuideService::MyLineups() const {
  json rows = json::array();
  for (const FakeStation& st : stations_) {
    json row = {{"channel", st.channel}, {"callsign", st.callsign}, {"favorite", true}};
    if (!st.name.empty()) row["name"] = st.name;
    row["affiliate"] = st.affiliate;
    rows.push_back(std::move(row));
  }
  return json::array({json{{"LineupName", options_.lineup}, {"ChannelList", std::move(rows)}}});
}

std::size_t FakeGuideService::AiringCount() const {
  // Includes yesterday (day 0), which a schedules request returns only when that date is named.
  std::size_t n = 0;
  for (size_t c = 0; c < slots_.size(); ++c) {
    for (size_t d = 0; d < slots_[c].size(); ++d) {
      if (options_.error_entry && c == 1 && static_cast<int>(d) == day_count_ - 1) continue;
      n += slots_[c][d].size();
    }
  }
  return n;
}

std::size_t FakeGuideService::ProgramCount() const {
  return programs_.size();
}

std::set<std::string> FakeGuideService::ProgramsOf(const std::string& station_id) const {
  // An unknown station id yields an empty set.
  std::set<std::string> ids;
  for (size_t c = 0; c < stations_.size(); ++c) {
    if (stations_[c].station_id != station_id) continue;
    for (size_t d = 0; d < slots_[c].size(); ++d) {
      if (options_.error_entry && c == 1 && static_cast<int>(d) == day_count_ - 1) continue;
      for (const Slot& s : slots_[c][d]) ids.insert(s.program_id);
    }
  }
  return ids;
}

std::set<std::string> FakeGuideService::FailedPrograms() const {
  std::set<std::string> ids;
  for (const auto& [id, p] : programs_) {
    if (p->code != 0) ids.insert(id);
  }
  return ids;
}

std::string FakeGuideService::ProgramJson(const std::string& program_id) const {
  std::lock_guard lock(mu_);
  // at() throws std::out_of_range for an id that was never generated.
  return programs_.at(program_id)->text;
}

void FakeGuideService::SetStationFault(const std::string& station_id,
                                       std::optional<FakeFault> fault) {
  std::lock_guard lock(mu_);
  // Passing nullopt clears the station's fault.
  if (fault) {
    station_faults_[station_id] = *fault;
  } else {
    station_faults_.erase(station_id);
  }
}

void FakeGuideService::SetDetailsFault(std::optional<FakeFault> fault) {
  std::lock_guard lock(mu_);
  details_fault_ = fault;
}

void FakeGuideService::OmitProgram(const std::string& program_id) {
  std::lock_guard lock(mu_);
  // Stays omitted: ClearCounts does not reset this set.
  omitted_.insert(program_id);
}

void FakeGuideService::ChangeProgram(const std::string& program_id) {
  std::lock_guard lock(mu_);
  // Each call bumps the version. Failed programs keep their queued-error text, yet still get the
  // new md5 in schedules.
  ++versions_[program_id];
  Program& p = *programs_.at(program_id);
  if (p.code == 0) p.text = ProgramText(p);
}

std::vector<std::string> FakeGuideService::RequestedProgramIds() const {
  std::lock_guard lock(mu_);
  return requested_;
}

std::size_t FakeGuideService::DetailsRequests() const {
  std::lock_guard lock(mu_);
  return details_requests_;
}

std::size_t FakeGuideService::ScheduleRequests() const {
  std::lock_guard lock(mu_);
  return schedule_requests_;
}

void FakeGuideService::ClearCounts() {
  std::lock_guard lock(mu_);
  requested_.clear();
  details_requests_ = 0;
  schedule_requests_ = 0;
  // Also clears the server's recorded requests; faults, omissions and versions remain.
  server_.ClearRequests();
}

FakeResponse FakeGuideService::Handle(const RecordedRequest& r) {
  const std::string prefix = kVersion;
  // rfind(prefix, 0) is a starts-with test; any path outside the version prefix gets 404.
  if (r.path.rfind(prefix, 0) != 0) return FakeResponse::Json(404, ErrorBody(404).dump());
  const std::string path = r.path.substr(prefix.size());

  // /token is the only route matched before the token check. Any object with username and password
  // keys gets kToken; their values are not checked.
  if (r.method == "POST" && path == "/token") {
    const auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("username") || !body.contains("password")) {
      return FakeResponse::Json(400, ErrorBody(400).dump());
    }
    return FakeResponse::Json(200, json{{"code", 0},
                                        {"message", "OK"},
                                        {"serverID", "fake.1"},
                                        {"datetime", "2024-01-14T12:00:00Z"},
                                        {"token", kToken}}
                                       .dump());
  }
  // The token header must match kToken exactly, or the route answers 403.
  if (r.Header("token") != kToken) {
    return FakeResponse::Json(403, json{{"response", "INVALID_USER"},
                                        {"code", 4003},
                                        {"serverID", "fake.1"},
                                        {"message", "Invalid user or token."}}
                                       .dump());
  }
  if (r.method == "GET" && path == "/status") {
    json lus = json::array();
    {
      std::lock_guard lock(mu_);
      // Lists the lineups added through PUT and not yet removed with DELETE.
      for (const auto& lu : account_lineups_) {
        lus.push_back({{"lineup", lu},
                       {"modified", "2024-01-14T12:00:00Z"},
                       {"uri", std::string(kVersion) + "/lineups/" + lu}});
      }
    }
    return FakeResponse::Json(
        200,
        json{
            {"account",
             {{"expires", "2030-01-01T00:00:00Z"}, {"messages", json::array()}, {"maxLineups", 4}}},
            {"lineups", std::move(lus)},
            {"lastDataUpdate", "2024-01-14T12:00:00Z"},
            {"notifications", json::array()},
            {"systemStatus", json::array({{{"date", "2024-01-14T00:00:00Z"},
                                           {"status", "Online"},
                                           {"message", "No known issues."}}})},
            {"serverID", "fake.1"},
            {"datetime", "2024-01-14T12:00:00Z"},
            {"code", 0}}
            .dump());
  }
  // Checked before the general /lineups/ route, which shares this prefix; 17 is the length of
  // "/lineups/preview/".
  if (path.rfind("/lineups/preview/", 0) == 0 && r.method == "GET") {
    if (path.substr(17) != options_.lineup) return FakeResponse::Json(400, ErrorBody(400).dump());
    json rows = json::array();
    for (const FakeStation& st : stations_) {
      rows.push_back({{"channel", st.channel},
                      {"name", st.name},
                      {"callsign", st.callsign},
                      {"affiliate", st.affiliate}});
    }
    return FakeResponse::Json(200, rows.dump());
  }
  if (path.rfind("/lineups/", 0) == 0) {
    // 9 is the length of "/lineups/"; PUT and DELETE accept any lineup name.
    const std::string lu = path.substr(9);
    if (r.method == "PUT" || r.method == "DELETE") {
      std::lock_guard lock(mu_);
      if (r.method == "PUT") {
        account_lineups_.insert(lu);
      } else {
        account_lineups_.erase(lu);
      }
      return FakeResponse::Json(
          200, json{{"response", "OK"},
                    {"code", 0},
                    {"serverID", "fake.1"},
                    {"message", r.method == "PUT" ? "Added lineup." : "Deleted lineup."},
                    {"changesRemaining", 5}}
                   .dump());
    }
    if (r.method == "GET") {
      // Only the configured lineup has a station map; any other name gets 400.
      if (lu != options_.lineup) return FakeResponse::Json(400, ErrorBody(400).dump());
      json map = json::array();
      json sts = json::array();
      for (const FakeStation& st : stations_) {
        // Splits the "major.minor" channel text into the two ATSC numbers.
        const auto dot = st.channel.find('.');
        map.push_back({{"stationID", st.station_id},
                       {"uhfVhf", st.uhfVhf},
                       {"atscMajor", std::stoi(st.channel.substr(0, dot))},
                       {"atscMinor", std::stoi(st.channel.substr(dot + 1))}});
        json s = {{"stationID", st.station_id},
                  {"name", st.name.empty() ? st.callsign : st.name},
                  {"callsign", st.callsign},
                  {"affiliate", st.affiliate},
                  {"broadcastLanguage", json::array({"en"})}};
        s["stationLogo"] =
            json::array({{{"URL", "http://127.0.0.1:1/logos/" + st.callsign + "_dark.png"},
                          {"height", 270},
                          {"width", 360},
                          {"md5", Md5Text(st.callsign, 0)},
                          {"source", "Gracenote"},
                          {"category", "dark"}}});
        sts.push_back(std::move(s));
      }
      return FakeResponse::Json(
          200,
          json{{"map", std::move(map)},
               {"stations", std::move(sts)},
               {"metadata",
                {{"lineup", lu}, {"modified", "2024-01-14T12:00:00Z"}, {"transport", "Antenna"}}}}
              .dump());
    }
  }
  if (r.method == "GET" && path == "/headends") {
    // The postal code is the text after the last '-' of the lineup: "USA-OTA-53703" gives "53703".
    // Any other code gets an empty list with status 200.
    const std::string postal = options_.lineup.substr(options_.lineup.rfind('-') + 1);
    json list = json::array();
    if (r.Param("postalcode") == postal) {
      list.push_back(
          {{"headend", postal},
           {"transport", "Antenna"},
           {"location", postal},
           {"lineups",
            json::array({{{"name", "Antenna"},
                          {"lineup", options_.lineup},
                          {"uri", std::string(kVersion) + "/lineups/" + options_.lineup}}})}});
    }
    return FakeResponse::Json(200, list.dump());
  }
  if (r.method == "POST" && path == "/schedules") return Schedules(r);
  if (r.method == "POST" && path == "/programs") return Programs(r);
  // Also reached by /lineups/ requests whose method is not PUT, DELETE or GET.
  return FakeResponse::Json(404, ErrorBody(404).dump());
}

FakeResponse FakeGuideService::Schedules(const RecordedRequest& r) {
  const auto body = json::parse(r.body, nullptr, false);
  // A body that is not an array, or is empty, is rejected before the request is counted.
  if (!body.is_array() || body.empty()) return FakeResponse::Json(400, ErrorBody(400).dump());
  std::optional<FakeFault> fault;
  std::string out = "[";
  bool first = true;
  // The lock is held for the whole build, so faults and versions cannot change mid-answer.
  std::lock_guard lock(mu_);
  ++schedule_requests_;
  for (const json& req : body) {
    // One bad entry rejects the whole request with 400 and drops the answers built so far.
    if (!req.is_object() || !req.contains("stationID") || !req["stationID"].is_string()) {
      return FakeResponse::Json(400, ErrorBody(400).dump());
    }
    const std::string id = req["stationID"].get<std::string>();
    // When several listed stations have faults, the last one listed decides the answer.
    if (auto f = station_faults_.find(id); f != station_faults_.end()) fault = f->second;
    size_t station = stations_.size();
    for (size_t i = 0; i < stations_.size(); ++i) {
      if (stations_[i].station_id == id) station = i;
    }
    auto add = [&](std::string text) {
      if (!first) out += ',';
      first = false;
      out += text;
    };
    if (station == stations_.size()) {
      add(json{{"stationID", id},
               {"code", 2401},
               {"response", "STATIONID_NOT_FOUND"},
               {"message", "Station ID not found."}}
              .dump());
      continue;
    }
    std::vector<int64_t> wanted;
    // Dates that fail to parse are skipped without an entry. With no date array the request gets
    // today through the last day, not yesterday.
    if (req.contains("date") && req["date"].is_array()) {
      for (const json& d : req["date"]) {
        if (!d.is_string()) continue;
        if (auto day = ParseDate(d.get<std::string>())) wanted.push_back(*day);
      }
    } else {
      for (int d = 1; d < day_count_; ++d) wanted.push_back(first_day_ + d);
    }
    for (int64_t day : wanted) {
      const int64_t idx = day - first_day_;
      // Any day outside the held window, such as the day before yesterday (idx -1), gets a 7020
      // entry.
      if (idx < 0 || idx >= day_count_) {
        add(json{{"stationID", id},
                 {"date", DateText(day)},
                 {"code", 7020},
                 {"response", "SCHEDULE_RANGE_EXCEEDED"},
                 {"message", "Date requested is outside the range of the schedule."}}
                .dump());
        continue;
      }
      add(StationDayText(station, static_cast<size_t>(idx)));
    }
  }
  out += ']';
  // A fault shapes the whole answer, not just the faulted station's part.
  if (fault) return FaultAnswer(*fault, std::move(out));
  return FakeResponse::Json(200, std::move(out));
}

FakeResponse FakeGuideService::Programs(const RecordedRequest& r) {
  const auto body = json::parse(r.body, nullptr, false);
  if (!body.is_array()) return FakeResponse::Json(400, ErrorBody(400).dump());
  // More than 5000 ids is refused outright with 400.
  if (body.size() > 5000) return FakeResponse::Json(400, ErrorBody(400).dump());
  std::string out = "[";
  bool first = true;
  std::lock_guard lock(mu_);
  ++details_requests_;
  for (const json& v : body) {
    // Entries that are not strings are skipped and not recorded.
    if (!v.is_string()) continue;
    const std::string id = v.get<std::string>();
    // Recorded even when the id is omitted or unknown, and once for each time it appears.
    requested_.push_back(id);
    // An omitted program leaves no entry at all, not even an error.
    if (omitted_.count(id)) continue;
    if (!first) out += ',';
    first = false;
    auto it = programs_.find(id);
    // An unknown id gets a 6000 error entry in its place.
    if (it == programs_.end()) {
      out += json{{"programID", id},
                  {"code", 6000},
                  {"response", "INVALID_PROGRAMID"},
                  {"message", "Invalid program ID."}}
                 .dump();
    } else {
      out += it->second->text;
    }
  }
  out += ']';
  if (details_fault_) return FaultAnswer(*details_fault_, std::move(out));
  return FakeResponse::Json(200, std::move(out));
}

}  // namespace testsupport
